// The pod file keeps a pod exactly, refuses what is not one saying where, and
// the pod's own rules name each problem's synchronization and board.
#include <vorn/files.hpp>
#include <vorn/pod.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace vorn_model;

// The valid pod that the tests below start from and change by index. A participant is a board, a
// phase and an epoch. Board 0 has a run and board 1 has none, so the text holds one null run. The
// boards meet at phase 0 and then at phase 2, so setting one phase back to 0 is enough to break
// the order.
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
  Pod hostile = two_boards();
  hostile.kind = PodKind::Pipeline;
  // Text that JSON has to escape or that is awkward in it: quotes, a line break, a closing tag and
  // a byte that is not valid UTF-8. The dot after the hexadecimal escape ends it; a hexadecimal
  // digit there would be taken into the same escape.
  hostile.boards[0].program = "stage \"0\"\n</script>\xff.json";
  // The largest 64-bit count, 18446744073709551615. A number that passed through a double on its
  // way would come back changed, since a double is exact only up to 2^53.
  hostile.synchronizations[1].transfers[0].bytes = ~std::uint64_t{0};
  Pod hashed = two_boards();
  hashed.boards[0].run_sha256 = std::string(64, 'e');
  // The default pod has no boards, which pod_problems reports as a problem, yet it must read back.
  // Reading checks the file's form and leaves the pod's own rules to pod_problems.
  for (const Pod& pod : {two_boards(), hostile, hashed, Pod{}}) {
    const auto text = written(pod);
    const auto read = vorn_files::read_pod(text);
    REQUIRE(read.has_value());
    CHECK(*read == pod);
    // Writing the pod that was read must give the same text again, so equal pods do not hide a
    // difference in the file.
    CHECK(written(*read) == text);
  }
  // A missing run is written as an explicit null and not left out, which the replacements in the
  // refusal test below rely on.
  CHECK_THAT(written(two_boards()), Catch::Contains("\"run\":null"));
}

TEST_CASE("a pod file that records no run hashes reads as one that records none", "[files][pod]") {
  // As written before runs' hashes were recorded, or assembled by hand.
  std::string text = written(two_boards());
  // The comma before the field goes with it, so the object stays valid JSON. The loop searches
  // from the start after each removal until no board has the field left.
  for (auto at = text.find(",\"run_sha256\":null"); at != std::string::npos;
       at = text.find(",\"run_sha256\":null")) {
    text.erase(at, std::string_view(",\"run_sha256\":null").size());
  }
  // Stops the test if the writer ever spells the field another way. The loop would then remove
  // nothing and the comparison below would pass without testing an absent field.
  REQUIRE(text.find("run_sha256") == std::string::npos);
  const auto read = vorn_files::read_pod(text);
  REQUIRE(read.has_value());
  CHECK(*read == two_boards());
}

TEST_CASE("reading a pod file refuses what is not one, saying where", "[files][pod]") {
  const std::string valid = written(two_boards());
  // Changes the first match only, which decides the path a case expects. The first null hash is
  // board 0's, the one null run is board 1's, and the first "board":1 is participant 1 of
  // synchronization 0. A pattern that is not found stops the test, so no case runs on unchanged
  // text.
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
  // Paths count from 0. The two wrong hashes differ from a good one in a single respect: 64 digits
  // in capitals, and 63 digits in lower case. A field given twice is reported at the board that
  // holds it, not at the field.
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
      {"a run's hash in capitals",
       replaced("\"run_sha256\":null", "\"run_sha256\":\"" + std::string(64, 'E') + "\""),
       {"at /boards/0/run_sha256", "expected a SHA-256 in 64 lower-case hexadecimal digits"}},
      {"a run's hash cut short",
       replaced("\"run_sha256\":null", "\"run_sha256\":\"" + std::string(63, 'e') + "\""),
       {"at /boards/0/run_sha256", "expected a SHA-256"}},
      {"a run's hash that is a number",
       replaced("\"run_sha256\":null", "\"run_sha256\":0"),
       {"at /boards/0/run_sha256", "expected a string"}},
      {"a run's hash twice",
       replaced("\"run_sha256\":null", "\"run_sha256\":null,\"run_sha256\":null"),
       {"at /boards/0", "run_sha256"}},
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
  // The unchanged pod must have no problems, or the count of exactly one for every case below
  // would not show what its change caused.
  CHECK(pod_problems(two_boards()).empty());
  struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; whatever a
    // change needs is written in its body.
    void (*change)(Pod&);
    std::string where;
    std::string what;
  };
  const std::vector<Case> cases{
      {"no boards",
       [](Pod& pod) {
         pod.boards.clear();
         // The synchronizations go too. Their participants would otherwise name boards the pod
         // lacks, and the case would report more than the one problem it is about.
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
    // Each change must give one problem and no others that follow from it. For example, board 0
    // listed twice in synchronization 0 is not also reported as meeting the same phase again.
    REQUIRE(problems.size() == 1);
    CHECK(problems.front().where == test.where);
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
  }
}

TEST_CASE("a pod's problems are kept up to a bound and counted whole", "[files][pod]") {
  // Every synchronization the first, a transfer to a board the pod lacks in
  // each: a problem of each board after the first copy, and the transfer's.
  constexpr std::size_t COPIES = 40;
  Pod pod = two_boards();
  pod.synchronizations.resize(1);
  pod.synchronizations[0].transfers = {{0, 7, 64}};
  // Copies of synchronization 0 fill the pod up to 40. Both boards then meet phase 0 epoch 0 again
  // in every copy, which is not later than the meeting before it.
  pod.synchronizations.resize(COPIES, pod.synchronizations[0]);
  const auto all = pod_problems(pod);
  // The first copy gives one problem, its transfer to board 7. Each of the 39 others gives three:
  // the transfer and both boards. That is 40 + 2 * 39 = 118.
  REQUIRE(all.size() == COPIES + 2 * (COPIES - 1));
  // Index 0 is the first copy's transfer, so index 1 opens the second copy. This fixes the order:
  // synchronization by synchronization, with a synchronization's participants before its
  // transfers.
  CHECK(all[1] ==
        PodProblem{"pod synchronization 1",
                   "board 0 meets phase 0 epoch 0 after phase 0 epoch 0 of an earlier pod "
                   "synchronization"});
  // The bounds lie on both sides of the total of 118: nothing kept, a few, one short, exactly all,
  // one more and far more.
  for (const std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{5}, all.size() - 1,
                                 all.size(), all.size() + 1, std::size_t{1000}}) {
    INFO("kept " << kept);
    const auto first = pod_problems(pod, kept);
    CHECK(first.count == all.size());
    // What is kept is the beginning of the full list in the same order. The bound is cut to the
    // list's size, so the iterator never goes past its end.
    const std::vector<PodProblem> expected(
        all.begin(),
        std::next(all.begin(), static_cast<std::ptrdiff_t>(std::min(kept, all.size()))));
    CHECK(first.first == expected);
  }
  // A pod without problems has none to keep.
  const auto none = pod_problems(two_boards(), 3);
  CHECK(none.count == 0);
  CHECK(none.first.empty());
}

namespace {

/// Three boards: board 1 meets the pod at four synchronizations, the last
/// two of them with one other board each.
Pod three_boards() {
  // Board 1 is listed at phase 0, phase 2, phase 6 epoch 1 and phase 10. The holds in
  // board_1_record() repeat these places in this order, so the two must be changed together.
  return Pod{
      .kind = PodKind::Pipeline,
      .boards = {{"program.json", "run-0.vrun"},
                 {"program.json", "run-1.vrun"},
                 {"program.json", "run-2.vrun"}},
      .synchronizations = {{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {}},
                           {{{0, 2, 0}, {1, 2, 0}}, {}},
                           {{{1, 6, 1}, {2, 4, 0}}, {}},
                           {{{0, 6, 0}, {1, 10, 0}}, {}}},
  };
}

/// What the simulated pod records of board 1 of three_boards().
PodBoardRecord board_1_record() {
  // A hold begins with its phase and epoch, which are matched with the board's places in the pod.
  // The third hold has epoch 1, so that a case can differ in the epoch alone.
  return PodBoardRecord{
      .board = 1,
      .start = 0,
      .drift_ppm = 0,
      .holds = {{0, 0, 500, 0}, {2, 0, 900, 0}, {6, 1, 1400, 0}, {10, 0, 2000, 0}}};
}

} // namespace

TEST_CASE("a board's run must be the board's own, held where the pod says", "[files][pod]") {
  CHECK(board_record_problems(three_boards(), 1, board_1_record()).empty());
  // A device's own run records nothing of the pod: its program's
  // synchronizations are checked where the run is read.
  CHECK(board_record_problems(three_boards(), 1, std::nullopt).empty());
  struct Case {
    std::string name;
    void (*change)(Pod&, PodBoardRecord&);
    std::string what;
  };
  // In the messages holds count from 1 and synchronizations from 0, so hold 3 belongs to
  // synchronization 2.
  const std::vector<Case> cases{
      {"another board's run", [](Pod&, PodBoardRecord& record) { record.board = 2; },
       "the run is board 2's, not board 1's: its device record names board 2"},
      {"dropped from the first",
       [](Pod& pod, PodBoardRecord&) {
         auto& participants = pod.synchronizations[0].participants;
         participants.erase(participants.begin() + 1);
       },
       "the pod held board 1 at phase 0 epoch 0 (hold 1 of the 4 its run records), but pod "
       "synchronization 0 does not list board 1"},
      {"dropped from one in the middle",
       [](Pod& pod, PodBoardRecord&) {
         // Board 1 comes first in this synchronization, unlike in the others. Its holds 2 and 4
         // still match synchronizations 1 and 3, which leaves only synchronization 2 for hold 3,
         // so the message can name it.
         auto& participants = pod.synchronizations[2].participants;
         participants.erase(participants.begin());
       },
       "the pod held board 1 at phase 6 epoch 1 (hold 3 of the 4 its run records), but pod "
       "synchronization 2 does not list board 1"},
      {"dropped from the last",
       [](Pod& pod, PodBoardRecord&) { pod.synchronizations[3].participants.pop_back(); },
       "the pod held board 1 at phase 10 epoch 0 (hold 4 of the 4 its run records), but pod "
       "synchronization 3 does not list board 1"},
      {"dropped where two others could have held it",
       [](Pod& pod, PodBoardRecord&) {
         // A meeting of boards 0 and 2 goes in at index 2 and moves the old synchronization 2 to
         // index 3, where board 1 is then removed. Two synchronizations now lie between those of
         // holds 2 and 4, so the message gives a range.
         pod.synchronizations.insert(pod.synchronizations.begin() + 2,
                                     {{{0, 4, 0}, {2, 2, 0}}, {}});
         auto& participants = pod.synchronizations[3].participants;
         participants.erase(participants.begin());
       },
       "(hold 3 of the 4 its run records), but none of pod synchronizations 2 to 3 lists board 1"},
      {"added",
       [](Pod& pod, PodBoardRecord&) {
         // Phase 4 lies between the board's phases 2 and 6. The pod now lists board 1 five times
         // against four holds, and the extra one must be named without the later ones being
         // reported as shifted.
         pod.synchronizations.insert(pod.synchronizations.begin() + 2, {{{1, 4, 0}}, {}});
       },
       "pod synchronization 2 lists board 1 at phase 4 epoch 0, but its run records no hold there "
       "(4 in all)"},
      {"added after the last",
       [](Pod& pod, PodBoardRecord&) { pod.synchronizations.push_back({{{1, 12, 0}}, {}}); },
       "pod synchronization 4 lists board 1 at phase 12 epoch 0, but its run records no hold "
       "there"},
      {"at another synchronization of its program",
       [](Pod& pod, PodBoardRecord&) { pod.synchronizations[2].participants[0].epoch = 2; },
       "pod synchronization 2 lists board 1 at phase 6 epoch 2, but its hold 3 of the 4 its run "
       "records is at phase 6 epoch 1"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    Pod pod = three_boards();
    auto record = board_1_record();
    test.change(pod, record);
    const auto problems = board_record_problems(pod, 1, record);
    // A place dropped or added moves everything after it by one. Comparing by position would
    // report each later hold as well, so one problem shows that the rest were matched again.
    REQUIRE(problems.size() == 1);
    CHECK(problems.front().where == "board 1");
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
  }
}

TEST_CASE("two boards' runs that are one file or the same bytes are named", "[files][pod]") {
  // Board `board`'s run, the file `inode` of device 1 (none for 0: a shard's
  // run, known by its hash alone).
  const auto run = [](BoardNumber board, std::uint64_t inode, std::optional<std::string> sha256) {
    // The device is the same for every file here, so the inode alone decides whether two runs are
    // one file.
    return BoardRunFile{
        .board = board,
        .file = inode == 0 ? std::nullopt
                           : std::optional(std::pair<std::uint64_t, std::uint64_t>{1, inode}),
        .sha256 = std::move(sha256)};
  };
  struct Case {
    std::string name;
    std::vector<BoardRunFile> files;
    std::vector<PodProblem> problems;
  };
  const std::string own = "every board records a run of its own";
  // The later board is the one reported, and it names the earlier. A missing hash matches nothing,
  // not even another missing one, as boards 0 and 1 of the hard link case show. One file with
  // equal hashes is reported once, as one file.
  const std::vector<Case> cases{
      {"every run its own", {run(0, 10, "aa"), run(1, 11, "bb"), run(2, 12, std::nullopt)}, {}},
      {"a hard link or a second path",
       {run(0, 10, std::nullopt), run(1, 11, std::nullopt), run(2, 10, std::nullopt)},
       {{"board 2", "its run file is board 0's too (one file under two names): " + own}}},
      {"a copy",
       {run(0, 10, "aa"), run(1, 11, "bb"), run(2, 12, "bb")},
       {{"board 2", "its run is a copy of board 1's (the same bytes): " + own}}},
      {"one file is not a copy of itself too",
       {run(0, 10, "aa"), run(1, 10, "aa")},
       {{"board 1", "its run file is board 0's too (one file under two names): " + own}}},
      {"shards of one run",
       {run(0, 0, "aa"), run(1, 0, "aa")},
       {{"board 1", "its run is a copy of board 0's (the same bytes): " + own}}},
      {"a hash where only one was taken", {run(0, 10, std::nullopt), run(1, 11, "aa")}, {}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    CHECK(shared_run_problems(test.files) == test.problems);
  }
}
