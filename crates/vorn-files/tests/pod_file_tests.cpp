// The pod file keeps a pod exactly, refuses what is not one saying where, and
// the pod's own rules name each problem's synchronization and board.
#include <vorn/files.hpp>
#include <vorn/pod.hpp>

#include <catch2/catch.hpp>

#include <string>

namespace {

using namespace vorn_model;

// Checks the pod file's reader and writer and the pod's own rules, all starting from one valid pod
// of two boards. The round trip writes a pod, reads it and writes it again; the refusal tests edit
// either the written JSON, for read_pod, or the struct, for pod_problems. The fixture's details
// carry those edits: the second board has no run, participants stand in board order, and only the
// second synchronization has transfers. A change to it can move the paths and indices the cases
// expect.
Pod two_boards() {
  return Pod{
      .kind = PodKind::Replicas,
      .boards = {{"program.json", "run-0.vrun"}, {"program.json", std::nullopt}},
      .synchronizations = {{{{0, 0, 0}, {1, 0, 0}}, {}},
                           {{{0, 2, 0}, {1, 2, 0}}, {{0, 1, 4096}, {1, 0, 4096}}}},
  };
}

std::string written(const Pod& pod) {
  std::string text;
  vorn_files::write_pod(pod, text);
  return text;
}

} // namespace

TEST_CASE("a pod file reads back equal to what was written", "[files][pod]") {
  // Covers what a text format easily loses: a quote, a newline and a byte that is not UTF-8 in a
  // name, and the largest 64-bit number, which a double could not hold exactly.
  Pod hostile = two_boards();
  hostile.kind = PodKind::Pipeline;
  hostile.boards[0].program = "stage \"0\"\n</script>\xff.json";
  hostile.synchronizations[1].transfers[0].bytes = ~std::uint64_t{0};
  // The empty pod must read back too. Having no boards is a matter for pod_problems, not for the
  // reader.
  for (const Pod& pod : {two_boards(), hostile, Pod{}}) {
    const auto text = written(pod);
    const auto read = vorn_files::read_pod(text);
    REQUIRE(read.has_value());
    CHECK(*read == pod);
    // Equal text on the second writing shows that the output depends on the pod's value alone.
    CHECK(written(*read) == text);
  }
  // A missing run is written as null, not left out; the "run":null replacement in the next test
  // relies on it.
  CHECK_THAT(written(two_boards()), Catch::Contains("\"run\":null"));
}

TEST_CASE("reading a pod file refuses what is not one, saying where", "[files][pod]") {
  const std::string valid = written(two_boards());
  // Changes the first match only. The REQUIRE stops a case whose pattern has gone from the text,
  // which would otherwise test the unedited pod.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> words;
  };
  // Where a path is expected, it follows from the first match: the first "board":1, in the text
  // belongs to the second participant of synchronization 0, hence
  // /synchronizations/0/participants/1.
  const std::vector<Case> cases{
      {"a program file",
       "{\"format\":\"vorn-program\",\"version\":1}",
       {"at /format", "not a pod file", "expected \"vorn-pod\""}},
      {"a later version",
       replaced("\"version\":1", "\"version\":7"),
       {"unsupported pod file version 7"}},
      {"an unknown kind",
       replaced("\"replicas\"", "\"ring\""),
       {"at /kind", "unknown pod kind \"ring\"", "\"replicas\" or \"pipeline\""}},
      {"a run that is a number",
       replaced("\"run\":null", "\"run\":3"),
       {"at /boards/1/run", "expected a string"}},
      {"a missing board",
       replaced("\"board\":1,", ""),
       {"at /synchronizations/0/participants/1", "missing field \"board\""}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto read = vorn_files::read_pod(test.text);
    REQUIRE_FALSE(read.has_value());
    for (const auto& word : test.words) {
      CHECK_THAT(to_string(read.error()), Catch::Contains(word));
    }
  }
}

TEST_CASE("a pod's own rules name the synchronization and the board", "[files][pod]") {
  // The untouched pod has no problems, so whatever a case below reports comes from its change.
  CHECK(pod_problems(two_boards()).empty());
  struct Case {
    std::string name;
    // A plain function pointer, so a change must be a lambda without captures.
    void (*change)(Pod&);
    std::string where;
    std::string what;
  };
  // The case without boards clears the synchronizations as well, since their participants would
  // name boards that are gone and add problems. "out of order" sets board 1's second meeting to
  // phase 0 epoch 0, the same as its first, so even a repeat is refused: a board's meetings must
  // strictly advance.
  const std::vector<Case> cases{
      {"no boards",
       [](Pod& pod) {
         pod.boards.clear();
         pod.synchronizations.clear();
       },
       "boards", "no board"},
      {"nobody takes part", [](Pod& pod) { pod.synchronizations[1].participants.clear(); },
       "pod synchronization 1", "no board takes part"},
      {"a board the pod lacks", [](Pod& pod) { pod.synchronizations[0].participants[1].board = 5; },
       "pod synchronization 0", "board 5 is not in the pod"},
      {"a board twice", [](Pod& pod) { pod.synchronizations[0].participants[1].board = 0; },
       "pod synchronization 0", "board 0 is listed twice or out of order"},
      {"out of order", [](Pod& pod) { pod.synchronizations[1].participants[1].phase = 0; },
       "pod synchronization 1", "board 1 meets phase 0 epoch 0 after phase 0 epoch 0"},
      {"two boards with one run", [](Pod& pod) { pod.boards[1].run = "run-0.vrun"; }, "board 1",
       "its run file is board 0's too"},
      {"a transfer to a board the pod lacks",
       [](Pod& pod) { pod.synchronizations[1].transfers[0].destination_board = 9; },
       "pod synchronization 1, a transfer", "board 9 is not in the pod"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    Pod pod = two_boards();
    test.change(pod);
    const auto problems = pod_problems(pod);
    // Exactly one problem: a rule that also fires on another case's change fails here.
    REQUIRE(problems.size() == 1);
    CHECK(problems.front().where == test.where);
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
  }
}
