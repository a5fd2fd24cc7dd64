// Pods from the command line: a generated pod simulated board by board and
// summarised on its aligned time, and pods that are wrong refused, naming the
// board, with nothing written.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>
#include <vorn/pod_analysis.hpp>
#include <vorn/shard_file.hpp>
#include <vorn/testing/perfetto_tracks.hpp>
#include <vorn/testing/sealed_shard.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn_profile_testing::check_same_without_index;
using vorn_profile_testing::query;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

/// A generated pod of `boards` replicas in scratch/pod, simulated with `plants`.
void make_pod(const Scratch& scratch, std::uint32_t boards, std::vector<std::string> plants) {
  // The size is fixed because the callers count on what it gives. Three layers make 4 pod
  // synchronizations, phase 5 runs gemm_f32_accumulate, and 32 tiles are numbered 0 to 31, so a
  // plant such as 1/7:5:40000 names a tile and a phase that exist. Other values here would break
  // the numbers the tests spell out.
  const auto generated =
      scratch.run({"generate", "--boards", std::to_string(boards), "--pod", "replicas", "--tiles",
                   "32", "--layers", "3", "-o", scratch / "pod"});
  // Catch keeps this text until the scope ends and prints it if an assertion fails, so it has to
  // stand before the REQUIRE it explains.
  INFO(generated.err);
  REQUIRE(generated.exit_code == 0);
  // The jitter makes the tiles differ a little, as on a device, and the fixed seed makes the run
  // repeatable: simulated again with the same words and no plant, the pod differs from this one by
  // the plant alone. Tests that compare two simulations to the cycle repeat these options with
  // seed 4.
  std::vector<std::string> simulate{
      "simulate", scratch / "pod/pod.json", "--granularity", "step", "--jitter", "20", "--seed",
      "4"};
  // Plants are separate words, an option and then its value, as in {"--slow", "1/7:5:40000"}. An
  // empty list leaves a pod with jitter and no planted delay.
  simulate.insert(simulate.end(), plants.begin(), plants.end());
  const auto simulated = scratch.run(simulate);
  INFO(simulated.err);
  REQUIRE(simulated.exit_code == 0);
}

/// The pod in scratch/pod copied to scratch/again and run there with another
/// seed: runs of the same boards, each valid for its board, none of them the
/// runs scratch/pod/pod.json records.
void simulate_again(const Scratch& scratch) {
  // The copy keeps the file names, so both folders hold run-0.vrun and so on with different
  // contents. The copied runs are already there, hence --force below. Call this while scratch/pod
  // is still as it was generated, because whatever is wrong in it by then is copied too.
  fs::copy(scratch / "pod", scratch / "again", fs::copy_options::recursive);
  REQUIRE(scratch
              .run({"simulate", scratch / "again/pod.json", "--granularity", "step", "--seed", "9",
                    "--force"})
              .exit_code == 0);
}

/// The pod at `pod_file` simulated again with `plants` (step granularity,
/// jitter 20), and its summary's JSON.
nlohmann::json simulated_summary(const Scratch& scratch, const std::string& pod_file,
                                 const std::vector<std::string>& plants) {
  // No seed is given here, so a caller that needs one passes it among the plants. With --force the
  // function can be called again and again on one pod. Each call replaces the pod's runs, so a
  // replay of the runs from an earlier call has to be made before the next one.
  std::vector<std::string> words{"simulate", pod_file, "--granularity", "step",
                                 "--jitter", "20",     "--force"};
  words.insert(words.end(), plants.begin(), plants.end());
  const auto simulated = scratch.run(words);
  INFO(simulated.err);
  REQUIRE(simulated.exit_code == 0);
  const auto summary = scratch.run({"summary", pod_file, "--json"});
  REQUIRE(summary.exit_code == 0);
  return nlohmann::json::parse(summary.out);
}

/// `text` with its lines joined, as the words were before they were wrapped.
/// A generated pipeline of 3 stages in scratch/pipe, not yet run; its pod
/// file.
std::string make_pipeline(const Scratch& scratch) {
  // Six layers give each of the 3 stages work of its own, and each stage gets its own program
  // file, program-0.json to program-2.json, where replicas share one. No run exists yet, so a
  // caller has to simulate before a summary, a report or a whatif can read the pod.
  REQUIRE(scratch
              .run({"generate", "--boards", "3", "--pod", "pipeline", "--tiles", "32", "--layers",
                    "6", "-o", scratch / "pipe"})
              .exit_code == 0);
  return scratch / "pipe/pod.json";
}

/// The data a run page embeds, parsed.
nlohmann::json page_data(const std::string& page) {
  // The data lies between this exact opening tag and the next closing tag. The search for the
  // closing tag starts at the opening one, so a script earlier in the page does not end it too
  // soon. A change to the tag's attributes or their order makes the first REQUIRE fail.
  const std::string open = "<script type=\"application/json\" id=\"run-data\">";
  const auto begin = page.find(open);
  REQUIRE(begin != std::string::npos);
  const auto end = page.find("</script>", begin);
  REQUIRE(end != std::string::npos);
  return nlohmann::json::parse(page.substr(begin + open.size(), end - begin - open.size()));
}

// Each newline, with the spaces that indent the next line, becomes one space: "arrived last\n   at
// pod" becomes "arrived last at pod". A sentence can then be looked for whole, wherever the tool
// broke it. Other runs of spaces stay as they are, and a final newline turns into a final space.
std::string unwrapped(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n') {
      // The loop stops with `at` on the last space of the indent, and the step of the outer loop
      // then moves to the first letter after it. The bound keeps text that ends in a newline or in
      // spaces from being read past its end.
      while (at + 1 < text.size() && text[at + 1] == ' ') {
        ++at;
      }
      out += ' ';
    } else {
      out += text[at];
    }
  }
  return out;
}

} // namespace

// One planted delay is followed through what the tool says of it: the pod file, the text, the JSON
// and the summary of the board alone. The plant sits in phase 5, so it shows at the next meeting
// of the boards, pod synchronization 2 at phase 6.
TEST_CASE("a simulated pod's summary names the board and tile that held it back", "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  const auto pod = vorn_files::read_pod(slurp(scratch / "pod/pod.json"));
  REQUIRE(pod.has_value());
  REQUIRE(pod->boards.size() == 3);
  // Replicas share one program file, while each board has a run of its own. The names in the pod
  // file are relative to the folder the pod file is in, so the existence check adds "pod/" in
  // front.
  for (std::size_t board = 0; board < 3; ++board) {
    CHECK(pod->boards[board].program == "program.json");
    CHECK(pod->boards[board].run == "run-" + std::to_string(board) + ".vrun");
    CHECK(fs::exists(scratch / ("pod/run-" + std::to_string(board) + ".vrun")));
  }
  const auto summary = scratch.run({"summary", scratch / "pod/pod.json"});
  INFO(summary.err);
  REQUIRE(summary.exit_code == 0);
  const auto text = unwrapped(summary.out);
  CHECK_THAT(text, Catch::Contains("Pod: 3 boards (replicas), 4 pod synchronizations"));
  CHECK_THAT(text, Catch::Contains("Held the pod back most: board 1, tile 1/7 arrived last at pod "
                                   "synchronization 2 (its phase 6 epoch 0)"));
  CHECK_THAT(text, Catch::Contains("board 1, mostly tile 1/7 phase 5: gemm_f32_accumulate"));
  // The first thing to fix is the planted tile, with the replay that weighs it.
  CHECK_THAT(text, Catch::Contains("1. tile 1/7 is slow in phase 5 (gemm_f32_accumulate); saves "
                                   "the pod "));
  CHECK_THAT(text, Catch::Contains("whatif " + (scratch / "pod/pod.json") + " --tile 1/7:5:-"));
  const auto json = scratch.run({"summary", scratch / "pod/pod.json", "--json"});
  REQUIRE(json.exit_code == 0);
  const auto parsed = nlohmann::json::parse(json.out);
  CHECK(parsed["kind"] == "replicas");
  CHECK(parsed["alignment"]["boards"].size() == 3);
  CHECK(parsed["alignment"]["disagreement_cycles"].get<double>() <= 1.0);
  // The position in this array is the number of the synchronization, so entry 2 is the "pod
  // synchronization 2" of the text. The JSON gives board and tile as two numbers where the text
  // writes 1/7.
  CHECK(parsed["synchronizations"][2]["last_board"] == 1);
  CHECK(parsed["synchronizations"][2]["last_tile"] == 7);
  // The stretches of the critical path have to cover the pod's time without a gap or an overlap.
  // The first starts at 0, each later one starts where the one before it ended, and the last ends
  // at pod_cycles. With an empty path `at` would stay 0 and the comparison after the loop would
  // fail.
  std::uint64_t at = 0;
  for (const auto& stretch : parsed["path"]) {
    CHECK(stretch["start_cycle"].get<std::uint64_t>() == at);
    at = stretch["end_cycle"].get<std::uint64_t>();
  }
  CHECK(at == parsed["pod_cycles"].get<std::uint64_t>());
  REQUIRE_FALSE(parsed["findings"].empty());
  const auto& first = parsed["findings"][0];
  CHECK(first["board"] == 1);
  CHECK(first["kind"] == "slow_tile");
  CHECK(first["tile"] == 7);
  // The plant is 40000 cycles, but its removal need not save that much: once tile 7 is no longer
  // the slowest, the board waits for its next slowest tile. The bound of 30000 leaves room for
  // that and still shows that the saving comes from the plant.
  CHECK(first["saving_cycles"].get<std::uint64_t>() > 30000);
  CHECK_THAT(first["edit"].get<std::string>(), Catch::StartsWith("--tile 1/7:5:-"));
  // One slow tile does not make its board slow all through.
  for (const auto& finding : parsed["findings"]) {
    CHECK(finding["kind"] != "slow_board");
  }
  // A board's run is a run of its program like any other.
  const auto board =
      scratch.run({"summary", scratch / "pod/program.json", scratch / "pod/run-1.vrun"});
  CHECK(board.exit_code == 0);
}

TEST_CASE("pods that are wrong are refused, naming the board, and nothing is written",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 2, {});
  const auto pod_file = scratch / "pod/pod.json";
  // The text of the valid pod file is kept in memory because the cases below overwrite the file
  // itself.
  const std::string good = slurp(pod_file);
  // A run of another program, for a board to name.
  REQUIRE(scratch.run({"generate", "--tiles", "32", "--layers", "2", "-o", scratch / "other.json"})
              .exit_code == 0);
  // This run is valid, but of a program with 2 layers instead of 3. It lies in the pod's folder so
  // that a board can name it by a plain file name.
  REQUIRE(scratch.run({"simulate", scratch / "other.json", "-o", scratch / "pod/other.vrun"})
              .exit_code == 0);
  // Writes the pod file with the first occurrence of `from` replaced. It starts from the good text
  // and not from the file, so the edits of two cases do not add up. The REQUIRE catches a change
  // in how pod files are laid out, which would otherwise leave a case running on a valid pod.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    scratch.write("pod/pod.json", text.replace(at, from.size(), to));
  };
  struct Case {
    std::string name;
    // Empty when the pod file stays valid and the mistake is in the arguments. The loop below then
    // writes the good text back instead of calling `with`.
    std::string from;
    std::string to;
    std::vector<std::string> arguments;
    // Among these cases 66 goes with a run or a file that is not there, 65 with contents that
    // contradict each other, 64 with arguments that make no sense for the pod, and 73 with an
    // output that exists already.
    int exit_code;
    // Pieces that must all appear in the error output. A message can hold the scratch folder's
    // path, so it is matched in parts instead of as a whole.
    std::vector<std::string> words;
  };
  // Where a participant is edited, the text to replace carries its phase, because board 1 takes
  // part in several synchronizations. Phase 2 picks number 1 and phase 6 picks number 2.
  // Synchronizations are numbered from 0 but a run's holds are counted from 1, which is why pod
  // synchronization 2 is reported beside hold 3 of the 4.
  const std::vector<Case> cases{
      {"a board without its run",
       "\"run\":\"run-1.vrun\"",
       "\"run\":null",
       {"summary", pod_file},
       66,
       {"board 1 has no run yet"}},
      {"a missing program file",
       "{\"program\":\"program.json\",\"run\":\"run-1.vrun\"",
       "{\"program\":\"gone.json\",\"run\":\"run-1.vrun\"",
       {"summary", pod_file},
       66,
       {"gone.json"}},
      {"a run of another program",
       "\"run\":\"run-1.vrun\"",
       "\"run\":\"other.vrun\"",
       {"summary", pod_file},
       65,
       {"other.vrun: board 1: this run belongs to another program"}},
      {"a board the pod lacks",
       "{\"board\":1,\"phase\":2",
       "{\"board\":7,\"phase\":2",
       {"summary", pod_file},
       65,
       {"pod synchronization 1", "board 7 is not in the pod"}},
      {"a synchronization the board's program lacks",
       "{\"board\":1,\"phase\":6,\"epoch\":0}",
       "{\"board\":1,\"phase\":6,\"epoch\":9}",
       {"summary", pod_file},
       65,
       {"run-1.vrun: board 1: pod synchronization 2 lists board 1 at phase 6 epoch 9, but its "
        "hold 3 of the 4 its run records is at phase 6 epoch 0"}},
      {"two boards with one run",
       "\"run\":\"run-0.vrun\"",
       "\"run\":\"run-1.vrun\"",
       {"summary", pod_file},
       65,
       {"board 1: its run file is board 0's too"}},
      {"a plant on a board the pod lacks",
       "",
       "",
       {"simulate", pod_file, "--slow", "5/1:1:10", "--force"},
       64,
       {"board 5 is not in the pod"}},
      {"two factors for one board",
       "",
       "",
       {"simulate", pod_file, "--slow-board", "1=1.3", "--slow-board", "1=0.886", "--force"},
       64,
       {"--slow-board: board 1 is given two factors, 1.3 and 0.886"}},
      {"runs that exist without --force",
       "",
       "",
       {"simulate", pod_file},
       73,
       {"run-0.vrun", "exists; --force replaces it"}},
      {"a pod's tile without its board",
       "",
       "",
       {"whatif", pod_file, "--tile", "7:5:-3"},
       64,
       {"a pod's tiles are named by board, as BOARD/TILE:PHASE:CYCLES"}},
      {"a pod's tile on a board the pod lacks",
       "",
       "",
       {"whatif", pod_file, "--tile", "9/7:5:-3"},
       64,
       {"the pod has no board 9"}},
      {"a tile its board lacks",
       "",
       "",
       {"whatif", pod_file, "--tile", "1/4000:5:-3"},
       64,
       {"--tile 1/4000:5:-3: logical tile 4000 is not in the program"}},
      {"an edit of one board's run on a pod",
       "",
       "",
       {"whatif", pod_file, "--balance", "5"},
       64,
       {"--balance and --fix-slowest replay one board's run"}},
      {"links on one board's run",
       "",
       "",
       {"whatif", scratch / "pod/program.json", scratch / "pod/run-0.vrun", "--link", "2"},
       64,
       {"--link: a pod's; this is one board's run"}},
      {"a pod's summary with a run",
       "",
       "",
       {"summary", pod_file, scratch / "pod/run-0.vrun"},
       64,
       {"vorn-profile summary POD"}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    if (test.from.empty()) {
      scratch.write("pod/pod.json", good);
    } else {
      with(test.from, test.to);
    }
    // Read just before the command, so the comparison after it shows whether this one command
    // touched the run. It matters most for the cases that pass --force to simulate: they may
    // replace runs, and still have to be refused before the first one is written.
    const auto before = slurp(scratch / "pod/run-0.vrun");
    const auto outcome = scratch.run(test.arguments);
    INFO(outcome.err);
    CHECK(outcome.exit_code == test.exit_code);
    for (const auto& word : test.words) {
      CHECK_THAT(outcome.err, Catch::Contains(word));
    }
    CHECK(slurp(scratch / "pod/run-0.vrun") == before);
  }
}

TEST_CASE("pods that lie about their boards' runs are refused by every pod command",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  // The copy has to be taken before the cases below damage the pod file and board 2's run, so that
  // scratch/again stays a valid pod to compare with.
  simulate_again(scratch);
  const auto pod_file = scratch / "pod/pod.json";
  const std::string good = slurp(pod_file);
  const std::string run_2 = slurp(scratch / "pod/run-2.vrun");
  // A hard link has a path of its own that does not resolve to run-0.vrun, so comparing paths
  // cannot show that the two names are one file. The case that uses it expects a message of its
  // own, apart from the one for a copy with equal bytes.
  fs::create_hard_link(scratch / "pod/run-0.vrun", scratch / "pod/linked.vrun");
  // Returns an edited copy and leaves `good` alone, so each case starts from the valid pod file.
  // As above, a text that is not found stops the test instead of giving a case that changes
  // nothing.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    return text.replace(at, from.size(), to);
  };
  // Each case sets both the pod file and board 2's run, including the one of them it leaves valid,
  // so nothing is carried over from the case before.
  struct Case {
    std::string name;
    std::string pod;
    /// Board 2's run file's bytes.
    std::string run_2;
    std::vector<std::string> words;
  };
  // The edits keep the JSON valid, so the refusal is about what it says: the dropped participant
  // goes with the comma before it. The added one gets a synchronization of its own at phase 4, put
  // before the one at phase 6, and so becomes number 2. In the first case the recorded hash no
  // longer fits board 2's run either, yet the message has to name the more telling reason, the
  // copy.
  const std::vector<Case> cases{
      {"a copy of another board's run",
       good,
       slurp(scratch / "pod/run-1.vrun"),
       {"board 2: its run is a copy of board 1's (the same bytes)"}},
      {"a hard link to another board's run",
       replaced("\"run\":\"run-2.vrun\"", "\"run\":\"linked.vrun\""),
       run_2,
       {"board 2: its run file is board 0's too (one file under two names)"}},
      {"another board's run by another path",
       replaced("\"run\":\"run-2.vrun\"", "\"run\":\"./run-0.vrun\""),
       run_2,
       {"board 2: its run file is board 0's too"}},
      {"a run of another board",
       replaced("\"run\":\"run-2.vrun\"", "\"run\":\"../again/run-1.vrun\""),
       run_2,
       {"run-1.vrun", "board 2: the run is board 1's, not board 2's"}},
      {"a participant dropped",
       replaced(",\n{\"board\":2,\"phase\":6,\"epoch\":0}", ""),
       run_2,
       {"run-2.vrun: board 2: the pod held board 2 at phase 6 epoch 0",
        "but pod synchronization 2 does not list board 2"}},
      {"a participant added",
       replaced("{\"participants\":[\n{\"board\":0,\"phase\":6",
                "{\"participants\":[{\"board\":2,\"phase\":4,\"epoch\":0}],\"transfers\":[]},"
                "\n{\"participants\":[\n{\"board\":0,\"phase\":6"),
       run_2,
       {"run-2.vrun: board 2: pod synchronization 2 lists board 2 at phase 4 epoch 0, but its run "
        "records no hold there"}},
  };
  // This name has no extension, and report derives the names of its board pages from it, which is
  // why the loop below also looks for out-board-0.html.
  const auto out = scratch / "out";
  // The damaged pod is the first argument of diff and the second of check, so both places are
  // covered. Commands that print and commands that write a file are both here, because a refusal
  // has to leave standard output empty and the output file unmade.
  const std::vector<std::vector<std::string>> commands{
      {"summary", pod_file},
      {"summary", pod_file, "--json"},
      {"report", pod_file, "-o", out},
      {"export", pod_file, "--format", "chrome", "-o", out},
      {"export", pod_file, "--format", "sqlite", "-o", out},
      {"whatif", pod_file, "--board", "1=0.9"},
      {"diff", pod_file, scratch / "again/pod.json"},
      {"check", scratch / "again/pod.json", pod_file, "--max-regression", "5"},
      {"shard", pod_file, "--board", "2", "-o", out},
  };
  for (const auto& test : cases) {
    scratch.write("pod/pod.json", test.pod);
    scratch.write("pod/run-2.vrun", test.run_2);
    for (const auto& command : commands) {
      INFO(test.name << ": " << command.front() << " " << command.back());
      const auto outcome = scratch.run(command);
      INFO(outcome.err);
      CHECK(outcome.exit_code == 65);
      for (const auto& word : test.words) {
        CHECK_THAT(outcome.err, Catch::Contains(word));
      }
      CHECK(outcome.out.empty());
      CHECK_FALSE(fs::exists(out));
      CHECK_FALSE(fs::exists(scratch / "out-board-0.html"));
    }
  }
  // A run that records nothing of a pod (as a device's own does not), in a
  // pod file assembled by hand (no hash recorded of it), is held to its
  // program's synchronizations.
  REQUIRE(scratch
              .run({"simulate", scratch / "pod/program.json", "--granularity", "step", "-o",
                    scratch / "pod/alone.vrun"})
              .exit_code == 0);
  // The ordered form of the JSON type keeps the fields in the order of the file. The plain one
  // sorts them by name, which would write "epoch" before "phase", and the participant searched for
  // below would not be found.
  auto hand_made = nlohmann::ordered_json::parse(good);
  // alone.vrun is not the run whose hash simulate recorded. With the hash left in, the pod could
  // be refused for that, and the check on the program's synchronizations would not be the one
  // tested.
  hand_made["boards"][2].erase("run_sha256");
  hand_made["boards"][2]["run"] = "alone.vrun";
  std::string alone = hand_made.dump();
  const std::string participant = "{\"board\":2,\"phase\":6,\"epoch\":0}";
  // The dump has no spaces or line breaks, so the participant appears exactly as written above. If
  // it were missing, find would give npos and replace would throw, which fails the test at once.
  alone.replace(alone.find(participant), participant.size(),
                "{\"board\":2,\"phase\":6,\"epoch\":9}");
  scratch.write("pod/pod.json", alone);
  const auto unheld = scratch.run({"summary", pod_file});
  CHECK(unheld.exit_code == 65);
  CHECK_THAT(unheld.err,
             Catch::Contains("board 2's run has no synchronization at phase 6 epoch 9"));
  // The pod as it was reads again.
  scratch.write("pod/pod.json", good);
  // Both files have to be put back, since the loop left the last case's pair there. The summary
  // that then succeeds shows that the refusals came from the files' contents and not from
  // something an earlier command left behind.
  scratch.write("pod/run-2.vrun", run_2);
  const auto summary = scratch.run({"summary", pod_file});
  INFO(summary.err);
  CHECK(summary.exit_code == 0);
}

TEST_CASE("a pod file names its boards' runs by their hashes: runs of another simulation, or a "
          "hash edited, are refused by every pod command",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  simulate_again(scratch);
  const auto pod_file = scratch / "pod/pod.json";
  const std::string good = slurp(pod_file);
  const auto recorded = nlohmann::json::parse(good);
  // The library takes bytes as unsigned numbers, so the string's buffer is viewed as such without
  // a copy. The view is used only during the call, while `bytes` is alive.
  const auto sha256_of = [](const std::string& bytes) {
    return vorn_files::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  // What simulate recorded is each run's hash, as the other simulation's is.
  std::vector<std::string> runs, other_runs;
  // Reads both simulations' runs into memory, by board number, before a case overwrites them.
  // Checking the recorded hashes here first means that a refusal below can be put down to the
  // change the case makes.
  for (std::uint32_t board = 0; board < 3; ++board) {
    const auto name = "run-" + std::to_string(board) + ".vrun";
    runs.push_back(slurp(scratch / ("pod/" + name)));
    other_runs.push_back(slurp(scratch / ("again/" + name)));
    CHECK(recorded["boards"][board]["run"] == name);
    CHECK(recorded["boards"][board]["run_sha256"] == sha256_of(runs.back()));
    CHECK(nlohmann::json::parse(slurp(scratch / "again/pod.json"))["boards"][board]["run_sha256"] ==
          sha256_of(other_runs.back()));
  }
  // The output for the untouched pod, taken before the first case changes a file. The case without
  // recorded hashes has to print exactly this.
  const auto local = scratch.run({"summary", pod_file, "--json"});
  REQUIRE(local.exit_code == 0);
  // Calls `change` on each board's entry in a copy of the parsed pod file and returns the new
  // text. The board number is passed along so that a case can alter one board and leave the
  // others.
  const auto with_boards = [&](const std::function<void(nlohmann::json&, std::uint32_t)>& change) {
    auto pod = recorded;
    for (std::uint32_t board = 0; board < 3; ++board) {
      change(pod["boards"][board], board);
    }
    return pod.dump();
  };
  // This has the form of a hash, 64 hexadecimal digits, so it passes the check of the form and is
  // refused by the comparison with the run. The case with the "SHA256:" prefix fails earlier, and
  // its message gives the place in the JSON instead of a board's run.
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    std::string pod;
    std::vector<std::string> runs;
    int exit_code;
    std::vector<std::string> words;
  };
  // The last two cases show that the hash is optional: a missing field and a null both mean that
  // none is recorded. Without one there is nothing to hold the runs against, so even runs of the
  // other simulation are accepted. They are valid runs of the same boards.
  const std::vector<Case> cases{
      {"runs of another simulation",
       good,
       other_runs,
       65,
       {"run-0.vrun: board 0: not the run the pod records: its SHA-256 is " +
        sha256_of(other_runs[0]) + ", the pod records " + sha256_of(runs[0])}},
      {"a recorded hash edited",
       with_boards([&](nlohmann::json& board, std::uint32_t number) {
         if (number == 1) {
           board["run_sha256"] = zeros;
         }
       }),
       runs,
       65,
       {"run-1.vrun: board 1: not the run the pod records: its SHA-256 is " + sha256_of(runs[1]) +
        ", the pod records " + zeros}},
      {"a recorded hash that is none",
       with_boards([&](nlohmann::json& board, std::uint32_t number) {
         if (number == 2) {
           board["run_sha256"] = "SHA256:" + sha256_of(runs[2]);
         }
       }),
       runs,
       65,
       {"at /boards/2/run_sha256: expected a SHA-256 in 64 lower-case hexadecimal digits"}},
      {"a pod file that records no hashes",
       with_boards([](nlohmann::json& board, std::uint32_t) { board.erase("run_sha256"); }),
       runs,
       0,
       {}},
      {"no hashes, and runs of another simulation",
       with_boards([](nlohmann::json& board, std::uint32_t) { board["run_sha256"] = nullptr; }),
       other_runs,
       0,
       {}},
  };
  const auto out = scratch / "out";
  const std::vector<std::vector<std::string>> commands{
      {"summary", pod_file, "--json"},
      {"report", pod_file, "-o", out},
      {"export", pod_file, "--format", "sqlite", "-o", out},
      {"whatif", pod_file, "--board", "1=0.9"},
      {"summary", pod_file, "--json", "--shards", scratch / "shards"},
  };
  for (const auto& test : cases) {
    scratch.write("pod/pod.json", test.pod);
    for (std::uint32_t board = 0; board < 3; ++board) {
      scratch.write("pod/run-" + std::to_string(board) + ".vrun", test.runs[board]);
    }
    for (const auto& command : commands) {
      INFO(test.name << ": " << command.front() << " " << command.back());
      // Shards kept by the command before could answer in place of the runs, so the folder is
      // emptied first. It also makes the check for 0.shard below tell of this command alone.
      fs::remove_all(scratch / "shards");
      const auto outcome = scratch.run(command);
      INFO(outcome.err);
      CHECK(outcome.exit_code == test.exit_code);
      for (const auto& word : test.words) {
        CHECK_THAT(outcome.err, Catch::Contains(word));
      }
      // A refused command must leave nothing at all. Board 0's shard is looked for even where the
      // fault is in board 1 or 2, so a command that writes the shards of the good boards before it
      // reaches the bad one fails here.
      if (test.exit_code != 0) {
        CHECK(outcome.out.empty());
        CHECK_FALSE(fs::exists(out));
        CHECK_FALSE(fs::exists(scratch / "shards/0.shard"));
      } else if (command.front() == "summary" && test.runs == runs) {
        // Without hashes the pod reads as before they were recorded.
        CHECK(outcome.out == local.out);
      }
      // The outputs of a command that succeeded: the page, or the database,
      // and report's board pages beside it.
      for (const auto& entry : fs::directory_iterator(fs::path(scratch / "."))) {
        // The prefix matches `out` itself and the pages named after it, such as out-board-0.html.
        // The commands write there without --force, so a file left by one of them would make the
        // next be refused for the wrong reason.
        if (entry.path().filename().string().starts_with("out")) {
          fs::remove_all(entry.path());
        }
      }
    }
  }
  // The workers' side: `shard` refuses the board's run as the client does.
  scratch.write("pod/pod.json", good);
  // Board 2 alone gets a run of the other simulation, and the pod file is the valid one again, so
  // the recorded hash is what tells them apart.
  scratch.write("pod/run-2.vrun", other_runs[2]);
  const auto refused = scratch.run({"shard", pod_file, "--board", "2", "-o", out});
  CHECK(refused.exit_code == 65);
  CHECK_THAT(refused.err, Catch::Contains("board 2: not the run the pod records"));
  CHECK_FALSE(fs::exists(out));
  scratch.write("pod/run-2.vrun", runs[2]);
}

TEST_CASE("whatif on a pod predicts the pod the device runs with the edit, to the cycle",
          "[tool][pod]") {
  const Scratch scratch;
  // `measured` holds the plants of the pod that whatif reads, `edits` what whatif is asked, and
  // `simulated` the plants that give the edited pod when the simulator runs it. The last is the
  // truth the prediction is compared with.
  struct Case {
    std::string name;
    std::vector<std::string> measured;
    std::vector<std::string> edits;
    std::vector<std::string> simulated;
  };
  // Edits combine with what is already planted. Cycles add up, so -40000 on a tile planted with
  // 40000 leaves no plant. Factors multiply: a board at 1.3 with an edit of 0.8 is 1.3 x 0.8 =
  // 1.04, and links at 2 with an edit of 0.5 are back at 1, so that case's last list has no link
  // factor.
  const std::vector<Case> cases{
      {"the plant taken away", {"--slow", "1/7:5:40000"}, {"--tile", "1/7:5:-40000"}, {}},
      {"a tile of another board slowed",
       {"--slow", "1/7:5:40000"},
       {"--tile", "2/3:9:25000"},
       {"--slow", "1/7:5:40000", "--slow", "2/3:9:25000"}},
      {"a board slowed all through", {}, {"--board", "1=1.3"}, {"--slow-board", "1=1.3"}},
      {"a board already slowed, slowed again",
       {"--slow-board", "1=1.3"},
       {"--board", "1=0.8"},
       {"--slow-board", "1=1.04"}},
      {"slow links halved",
       {"--slow", "1/7:5:40000", "--link-factor", "2"},
       {"--link", "0.5"},
       {"--slow", "1/7:5:40000"}},
  };
  // Runs the pod in place and returns its length. The seed and the jitter are the same for both
  // calls of a case, so the two pods differ by their plants alone and the comparison can be exact.
  const auto pod_cycles = [&](const std::vector<std::string>& plants) {
    std::vector<std::string> simulate{"simulate",      scratch / "pod/pod.json",
                                      "--granularity", "step",
                                      "--jitter",      "20",
                                      "--seed",        "4",
                                      "--force"};
    simulate.insert(simulate.end(), plants.begin(), plants.end());
    const auto simulated = scratch.run(simulate);
    INFO(simulated.err);
    REQUIRE(simulated.exit_code == 0);
    const auto summary = scratch.run({"summary", scratch / "pod/pod.json", "--json"});
    REQUIRE(summary.exit_code == 0);
    return nlohmann::json::parse(summary.out)["pod_cycles"].get<std::uint64_t>();
  };
  // Catch runs the test case from its start for each section, so this makes a new pod in a new
  // scratch folder for each case.
  make_pod(scratch, 3, {});
  for (const auto& test : cases) {
    SECTION(test.name) {
      const auto measured = pod_cycles(test.measured);
      std::vector<std::string> whatif{"whatif", scratch / "pod/pod.json", "--json"};
      whatif.insert(whatif.end(), test.edits.begin(), test.edits.end());
      const auto replayed = scratch.run(whatif);
      INFO(replayed.err);
      REQUIRE(replayed.exit_code == 0);
      const auto parsed = nlohmann::json::parse(replayed.out);
      CHECK(parsed["measured_cycles"].get<std::uint64_t>() == measured);
      // The second simulation happens inside this check and replaces the runs that whatif read. It
      // must stay after the replay: if it ran earlier, whatif would start from a pod that already
      // has the edit.
      CHECK(parsed["predicted_cycles"].get<std::uint64_t>() == pod_cycles(test.simulated));
      CHECK(parsed["synchronizations"].size() == 4);
    }
  }
}

TEST_CASE("whatif's simulate command, run as printed, makes the pod it predicts", "[tool][pod]") {
  struct Case {
    std::string name;
    std::vector<std::string> generate;
    std::vector<std::string> plants;
    std::vector<std::string> edits;
  };
  // The printed command has to join the pod's own plants with the edits, because simulate refuses
  // two factors for one board. In the second case board 1 comes to 1.3 x 0.7692 = 0.99996 and the
  // links to 2.5 x 0.5 = 1.25. The odd factor tests that the printed number keeps enough decimals
  // to give the same cycles.
  const std::vector<Case> cases{
      {"a stage's work moved onto a board already slowed",
       {"--pod", "pipeline", "--boards", "4", "--layers", "4"},
       {"--slow-board", "3=1.25"},
       {"--move", "2:3=0.1"}},
      {"a board already slowed, slowed again, on slow links",
       {"--pod", "replicas", "--boards", "3", "--layers", "3"},
       {"--slow", "1/7:5:40000", "--slow-board", "1=1.3", "--link-factor", "2.5"},
       {"--board", "1=0.7692", "--link", "0.5"}},
      {"a board slowed beside one already slow",
       {"--pod", "replicas", "--boards", "3", "--layers", "3"},
       {"--slow-board", "1=1.3"},
       {"--board", "2=1.17"}},
  };
  for (const auto& test : cases) {
    SECTION(test.name) {
      // The pod is generated inside the section because the cases differ in kind, boards and
      // layers.
      const Scratch scratch;
      const auto pod_file = scratch / "pod/pod.json";
      std::vector<std::string> generate{"generate", "--tiles", "32", "-o", scratch / "pod"};
      generate.insert(generate.end(), test.generate.begin(), test.generate.end());
      REQUIRE(scratch.run(generate).exit_code == 0);
      std::vector<std::string> simulate{"simulate", pod_file, "--granularity", "step",
                                        "--jitter", "20",     "--seed",        "4"};
      simulate.insert(simulate.end(), test.plants.begin(), test.plants.end());
      REQUIRE(scratch.run(simulate).exit_code == 0);
      std::vector<std::string> whatif{"whatif", pod_file};
      whatif.insert(whatif.end(), test.edits.begin(), test.edits.end());
      const auto text = scratch.run(whatif);
      INFO(text.out << text.err);
      REQUIRE(text.exit_code == 0);
      // The same words are run again with --json, so the number compared and the printed command
      // describe the same replay. Both are read before the simulation below, which replaces the
      // runs they were made from.
      whatif.emplace_back("--json");
      const auto predicted = nlohmann::json::parse(scratch.run(whatif).out)["predicted_cycles"];
      // The command's words, the tool's own first: the scratch folder's
      // paths need no quotes.
      const auto at = text.out.find(" simulate ");
      REQUIRE(at != std::string::npos);
      // `at` is the space before the word simulate, so the line starts one after it and leaves out
      // the tool's name, which the fixture supplies. From "vorn-profile simulate POD --seed 4" it
      // keeps "simulate POD --seed 4".
      const auto line = text.out.substr(at + 1, text.out.find('\n', at) - at - 1);
      std::vector<std::string> device;
      for (std::size_t from = 0; from < line.size();) {
        // After the last word find gives npos, and min turns that into the end of the line. For "a
        // bc" the words start at 0 and 2; the second ends at 4, `from` becomes 5, and the loop
        // stops.
        const auto space = std::min(line.find(' ', from), line.size());
        device.push_back(line.substr(from, space - from));
        from = space + 1;
      }
      // The pod already has runs, and simulate refuses to replace them without this option.
      device.emplace_back("--force");
      const auto rerun = scratch.run(device);
      INFO(line);
      INFO(rerun.err);
      REQUIRE(rerun.exit_code == 0);
      const auto summary = scratch.run({"summary", pod_file, "--json"});
      CHECK(nlohmann::json::parse(summary.out)["pod_cycles"] == predicted);
    }
  }
}

TEST_CASE("a board slowed all through is one slow-board finding, its saving replayed",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow-board", "1=1.3"});
  const auto summary = scratch.run({"summary", scratch / "pod/pod.json", "--json"});
  INFO(summary.err);
  REQUIRE(summary.exit_code == 0);
  const auto parsed = nlohmann::json::parse(summary.out);
  const auto& findings = parsed["findings"];
  // Exactly one finding: the slowness of the whole board must not also be reported tile by tile.
  REQUIRE(findings.size() == 1);
  CHECK(findings[0]["kind"] == "slow_board");
  CHECK(findings[0]["board"] == 1);
  const auto alone = findings[0]["figures"]["alone_cycles"].get<std::uint64_t>();
  const auto median = findings[0]["figures"]["median_cycles"].get<std::uint64_t>();
  // The board alone has to take more than 1.2 times the median, written without division so that
  // nothing is rounded. With a median of 1000 and a board at 1300 it reads 13000 > 12000. The
  // plant is 1.3, so the bound leaves room for the jitter.
  CHECK(alone * 10 > median * 12);
  // Its edit, replayed by whatif, saves what the finding says.
  const auto edit = findings[0]["edit"].get<std::string>();
  REQUIRE(edit.starts_with("--board 1="));
  // "--board " is 8 characters long, so the rest of the edit, "1=" and a factor, is passed as the
  // option's value.
  const auto replayed =
      scratch.run({"whatif", scratch / "pod/pod.json", "--board", edit.substr(8), "--json"});
  REQUIRE(replayed.exit_code == 0);
  CHECK(nlohmann::json::parse(replayed.out)["saving_cycles"] == findings[0]["saving_cycles"]);
}

TEST_CASE("check and diff hold one pod's run against another's, stretch by stretch",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  // The copy is run again with the same seed and jitter but without the plant, so the two pods
  // differ by that one tile's delay. The boards and programs have to be the same, or check and
  // diff would refuse the pair.
  fs::copy(scratch / "pod", scratch / "fixed", fs::copy_options::recursive);
  const auto resimulated = scratch.run({"simulate", scratch / "fixed/pod.json", "--granularity",
                                        "step", "--jitter", "20", "--seed", "4", "--force"});
  REQUIRE(resimulated.exit_code == 0);
  const auto planted = scratch / "pod/pod.json";
  const auto fixed = scratch / "fixed/pod.json";
  // The first pod is the baseline and the second is held against it. From planted to fixed the pod
  // gets shorter and the check passes. With the two swapped below it ends with 1, which a script
  // can tell from the 65 of pods that cannot be compared.
  const auto better = scratch.run({"check", planted, fixed, "--max-regression", "1"});
  INFO(better.err);
  CHECK(better.exit_code == 0);
  CHECK_THAT(better.out, Catch::Contains("Within the bound of 1.00%"));
  const auto worse = scratch.run({"check", fixed, planted, "--max-regression", "1"});
  CHECK(worse.exit_code == 1);
  CHECK_THAT(worse.out, Catch::Contains("Regressed"));
  // The stretch that grew most is the one the plant is in, released by it.
  const auto first_row = worse.out.substr(worse.out.find("last after\n") + 11);
  CHECK_THAT(first_row.substr(0, first_row.find('\n')),
             Catch::StartsWith("to pod sync 2") && Catch::EndsWith("1/7"));
  const auto diff = scratch.run({"diff", fixed, planted});
  CHECK(diff.exit_code == 0);
  CHECK_THAT(diff.out, Catch::Contains("to pod sync 2"));
  // A scratch folder of its own, because make_pod writes to a fixed place and would run into the
  // 3-board pod that is still needed here.
  const Scratch elsewhere;
  make_pod(elsewhere, 2, {});
  const auto other =
      scratch.run({"check", fixed, elsewhere / "pod/pod.json", "--max-regression", "1"});
  CHECK(other.exit_code == 65);
  CHECK_THAT(other.err, Catch::Contains("the pods differ: 3 boards"));
}

TEST_CASE("a pod exports as one trace and one database, every board on the pod's time",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  const auto pod = scratch / "pod/pod.json";
  const auto exported =
      scratch.run({"export", pod, "--format", "chrome", "--time-unit", "cycles", "-o", "-"});
  INFO(exported.err);
  REQUIRE(exported.exit_code == 0);
  const auto trace = nlohmann::json::parse(exported.out);
  const auto summary = nlohmann::json::parse(scratch.run({"summary", pod, "--json"}).out);
  const auto pod_cycles = summary["pod_cycles"].get<std::uint64_t>();
  std::map<std::uint64_t, std::string> processes;
  std::uint64_t path_cycles = 0;
  std::size_t synchronizations = 0;
  // Per process and thread, where its last event ended: a track's events
  // never overlap, on every board's time alike.
  std::map<std::pair<std::uint64_t, std::uint64_t>, double> ends;
  // Process 1 is the pod itself, so board N is process N + 2, and a tile's thread is its number
  // plus one. The planted tile 1/7 is therefore process 3, thread 8. Its step lasts its own work
  // plus the 40000 planted cycles, hence the strict comparison below.
  bool planted = false;
  for (const auto& event : trace["traceEvents"]) {
    const auto process = event["pid"].get<std::uint64_t>();
    // Metadata events have no start or duration, so they are handled before those are read.
    // Metadata of other names falls to the next test and is skipped there.
    if (event["ph"] == "M" && event["name"] == "process_name") {
      processes[process] = event["args"]["name"].get<std::string>();
      continue;
    }
    if (event["ph"] != "X") {
      continue;
    }
    const auto start = event["ts"].get<double>();
    const auto end = start + event["dur"].get<double>();
    // The first look at a track creates its entry with 0, so the check also holds that nothing
    // starts before the pod's time does. It compares an event with the one before it in the file,
    // and so needs each track's events written in the order of time.
    auto& last = ends[{process, event["tid"].get<std::uint64_t>()}];
    CHECK(start >= last);
    last = end;
    // Chrome's trace times are in microseconds, and in cycle units one cycle is written as a
    // thousandth of that: cycle 50000 stands at 50.0. The 0.001 allowed on top is one cycle, for
    // the fractions in the file.
    CHECK(end <= static_cast<double>(pod_cycles) / 1000.0 + 0.001);
    // The cycles are summed from the event's arguments, which are whole numbers, and not from the
    // durations, so the total can be compared exactly with the pod's length.
    if (event["cat"] == "Critical path") {
      path_cycles += event["args"]["cycles"].get<std::uint64_t>();
    }
    synchronizations += event["cat"] == "Pod synchronization" ? 1u : 0u;
    // The planted tile's slow multiply, on board 1's process.
    planted = planted || (process == 3 && event["tid"] == 8 && event["args"]["phase"] == 5 &&
                          event["args"]["cycles"].get<std::uint64_t>() > 40000);
  }
  CHECK(processes == std::map<std::uint64_t, std::string>{
                         {1, "pod of 3 boards"}, {2, "board 0"}, {3, "board 1"}, {4, "board 2"}});
  CHECK(path_cycles == pod_cycles);
  CHECK(synchronizations == summary["synchronizations"].size());
  CHECK(planted);
  const auto perfetto =
      scratch.run({"export", pod, "--format", "perfetto", "-o", scratch / "pod.pftrace"});
  CHECK(perfetto.exit_code == 0);
  CHECK(fs::file_size(scratch / "pod.pftrace") > 10'000);
  // The database: every board's steps with their board, the pod's tables
  // agreeing with its summary.
  REQUIRE(scratch.run({"export", pod, "--format", "sqlite", "-o", scratch / "pod.db"}).exit_code ==
          0);
  const auto database = scratch / "pod.db";
  // The query gives rows of text, so numbers are compared as strings, and [0][0] is the one value
  // of the one row.
  CHECK(query(database, "SELECT COUNT(DISTINCT board) FROM steps")[0][0] == "3");
  CHECK(query(database, "SELECT pod_cycles FROM pod")[0][0] == std::to_string(pod_cycles));
  CHECK(query(database, "SELECT SUM(end_cycle - start_cycle) FROM pod_path")[0][0] ==
        std::to_string(pod_cycles));
  CHECK(query(database, "SELECT last_board, last_tile FROM pod_synchronizations WHERE "
                        "synchronization = 2")[0] == std::vector<std::string>{"1", "7"});
  // In a pod of replicas all the boards meet at each synchronization, so there is one arrival for
  // each pair of board and synchronization: 3 x 4 = 12.
  CHECK(query(database, "SELECT COUNT(*) FROM pod_arrivals")[0][0] ==
        std::to_string(3 * summary["synchronizations"].size()));
  // The planted step, found by board, tile and phase.
  CHECK(std::stoull(query(database, "SELECT MAX(end_cycle - start_cycle) FROM steps WHERE board = "
                                    "1 AND tile = 7 AND phase = 5 AND kind = 'Compute'")[0][0]) >
        40000);
  // The Chrome trace above could go to standard output, but a database is refused there as a
  // mistake in the arguments.
  const auto to_stdout = scratch.run({"export", pod, "--format", "sqlite", "-o", "-"});
  CHECK(to_stdout.exit_code == 64);
}

TEST_CASE("every pod trace nests on every track in every format, its synchronizations on lanes "
          "with their own starts and ends",
          "[tool][pod]") {
  using vorn_runtime::testing::DrawnSlice;
  struct Case {
    std::string kind;
    std::string boards;
    std::string layers;
    /// Whether synchronizations between different boards run at once.
    bool overlapping;
  };
  // With 4 stages in a row, boards 0 and 1 can meet while 2 and 3 do, so their synchronizations
  // need more than one lane to be drawn without overlap. Replicas meet all together, one
  // synchronization after another, and one lane is enough.
  for (const auto& pod_case :
       {Case{"pipeline", "4", "4", true}, Case{"replicas", "3", "3", false}}) {
    INFO(pod_case.kind);
    const Scratch scratch;
    REQUIRE(scratch
                .run({"generate", "--boards", pod_case.boards, "--pod", pod_case.kind, "--tiles",
                      "32", "--layers", pod_case.layers, "-o", scratch / "pod"})
                .exit_code == 0);
    const auto pod = scratch / "pod/pod.json";
    // This simulates the pod and has to come before the exports, which read the runs it makes.
    const auto summary = simulated_summary(scratch, pod, {"--seed", "7"});
    // Each synchronization from its first arrival to its release, on the
    // pod's cycles.
    std::vector<DrawnSlice> synchronizations;
    for (const auto& sync : summary["synchronizations"]) {
      // Starts from the release and takes the smallest arrival, so the slice covers the whole
      // wait, from the first board to arrive until all may go on.
      std::uint64_t first = sync["release_cycle"];
      for (const auto& arrival : sync["arrivals"]) {
        first = std::min(first, arrival["arrival_cycle"].get<std::uint64_t>());
      }
      synchronizations.push_back(
          {first, sync["release_cycle"],
           "pod synchronization " + std::to_string(sync["synchronization"].get<int>()) +
               " \u00b7 last " + std::to_string(sync["last_board"].get<int>()) + "/" +
               std::to_string(sync["last_tile"].get<int>())});
    }
    // Both lists are sorted before they are compared, because the drawn ones are collected lane by
    // lane and not in the order of time.
    std::sort(synchronizations.begin(), synchronizations.end());
    const auto exported = [&](const std::string& format) {
      const auto file = scratch / ("pod." + format);
      const auto run =
          scratch.run({"export", pod, "--format", format, "--time-unit", "cycles", "-o", file});
      INFO(run.err);
      REQUIRE(run.exit_code == 0);
      return slurp(file);
    };
    perfetto::protos::Trace decoded;
    REQUIRE(decoded.ParseFromString(exported("perfetto")));
    const auto tracks = vorn_runtime::testing::perfetto_tracks(decoded);
    std::vector<DrawnSlice> drawn_synchronizations;
    std::size_t lanes = 0;
    for (const auto& [name, slices] : tracks) {
      // The plural is the name of the lanes; the slices on them are called "pod synchronization
      // N". The slices of all the lanes go into one list, since which lane holds a synchronization
      // is not part of what is checked.
      if (name.starts_with("pod synchronizations")) {
        ++lanes;
        drawn_synchronizations.insert(drawn_synchronizations.end(), slices.begin(), slices.end());
      }
    }
    std::sort(drawn_synchronizations.begin(), drawn_synchronizations.end());
    CHECK(drawn_synchronizations == synchronizations);
    CHECK((lanes > 1) == pod_case.overlapping);
    // Every board's tiles, every lane and every track of the pod's, drawn
    // alike by the three formats.
    const auto slices = vorn_runtime::testing::every_slice(tracks);
    // A lower bound of 960 slices, so that the comparisons below cannot pass because the readers
    // found little or nothing in the files.
    CHECK(slices.size() > 32 * 3 * 10);
    // The pod's time starts at 0, where its critical path does, so that a
    // viewer that shifts the whole file to 0 shifts it by nothing.
    CHECK(slices.front().start == 0);
    CHECK(vorn_runtime::testing::every_slice(vorn_runtime::testing::speedscope_tracks(
              nlohmann::json::parse(exported("speedscope")))) == slices);
    vorn_runtime::testing::check_drawn_as(
        vorn_runtime::testing::every_slice(
            vorn_runtime::testing::chrome_tracks(nlohmann::json::parse(exported("chrome")))),
        slices);
  }
}

TEST_CASE("a pod's boards are read through their program's index, as without it", "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  const auto pod = scratch / "pod/pod.json";
  // The first board reads the replicas' program and keeps its index.
  REQUIRE(scratch.run({"summary", pod}).exit_code == 0);
  std::vector<fs::path> indexes;
  for (const auto& entry : fs::directory_iterator(scratch / "cache/vorn")) {
    if (entry.path().extension() == ".vidx") {
      indexes.push_back(entry.path());
    }
  }
  // The three replicas share one program, so there is one index and not one for each board. The
  // cache folder lies inside the scratch folder, so an index of another test cannot be counted
  // here.
  REQUIRE(indexes.size() == 1);
  const std::vector<std::vector<std::string>> commands{
      {"summary", pod, "--json"},
      {"whatif", pod, "--tile", "1/7:5:-40000"},
      {"check", pod, pod, "--max-regression", "1"},
      {"export", pod, "--format", "sqlite", "-o", scratch / "out"},
      {"export", pod, "--format", "chrome", "-o", scratch / "out"},
      {"report", pod, "--force", "-o", scratch / "out"},
  };
  for (const auto& command : commands) {
    INFO(command.front() << " " << command.back());
    // An index read and found current is marked used: its time moves on
    // (--no-index reads none).
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    // Set back anew for each command, so a time that has moved on afterwards is the work of this
    // command and not of an earlier one. Equal output alone would not show it, because a command
    // that ignored the index would print the same.
    fs::last_write_time(indexes.front(), long_ago);
    check_same_without_index(scratch, command, scratch / "out");
    CHECK(fs::last_write_time(indexes.front()) > long_ago);
  }
}

TEST_CASE("the pod page shows who held the pod back and links every board's run page",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  // A pod file whose name is markup and a command: the page shows it as
  // text, and its replay line as words a shell reads back as they are.
  const auto hostile = scratch / "pod/we<ird\"&;touch owned.json";
  // The copy lies in the same folder as the original, so the relative names of the program and the
  // runs in it still lead to the files.
  fs::copy_file(scratch / "pod/pod.json", hostile);
  const auto report = scratch.run({"report", hostile, "-o", scratch / "pod.html"});
  INFO(report.err);
  REQUIRE(report.exit_code == 0);
  const auto page = slurp(scratch / "pod.html");
  CHECK_THAT(page,
             Catch::Contains("<title>\u2068we&lt;ird&quot;&amp;;touch owned.json\u2069 · pod run"));
  CHECK_THAT(page, !Catch::Contains("we<ird"));
  CHECK_THAT(
      page, Catch::Contains("<b><bdi>tile 1/7 is slow in phase 5 (gemm_f32_accumulate)</bdi></b>"));
  // One row a board, one last board (a dot) a pod synchronization, each
  // board's page written beside the pod's and linked.
  const auto count = [&](std::string_view what) {
    std::size_t found = 0;
    for (auto at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) {
      ++found;
    }
    return found;
  };
  // One dot for each of the 4 pod synchronizations of a replica pod with 3 layers.
  CHECK(count("●") == 4);
  for (int board = 0; board < 3; ++board) {
    const auto name = "pod-board-" + std::to_string(board) + ".html";
    CHECK(count("<a href=\"./" + name + "\">board " + std::to_string(board) + "</a>") == 2);
    // Each board's page says whose board it is and links back.
    const auto data = page_data(slurp(scratch / name));
    // The data holds the name as it is, because JSON needs no HTML escapes for it; the page's
    // title above shows the same name with them.
    CHECK(data["pod"] == nlohmann::json{{"title", "we<ird\"&;touch owned.json"},
                                        {"board", board},
                                        {"page", "./pod.html"}});
  }
  // The replay line, pasted into a shell beside the pod file, runs whatif on
  // it and nothing else.
  const auto code = page.find("<code>");
  REQUIRE(code != std::string::npos);
  auto line = page.substr(code + 6, page.find("</code>", code) - code - 6);
  // The ampersand has to be decoded last. If it came first, the text "&amp;lt;" would become
  // "&lt;" and then "<", which is not what the page shows.
  for (const auto& [entity, character] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // The search goes on one character after the replacement, so a decoded ampersand is not taken
    // as the start of another entity.
    for (auto at = line.find(entity); at != std::string::npos; at = line.find(entity, at + 1)) {
      line.replace(at, entity.size(), character);
    }
  }
  scratch.write("pod/replay.sh",
                "vorn-profile() { printf '%s\\n' \"$@\" > words.txt; }\n" + line + "\n");
  // In the script a shell function stands in for the tool and writes its arguments to words.txt,
  // one to a line, so the test sees exactly how the shell splits the replay line. Bash is called
  // by name because a function name with a hyphen is not portable to other shells. The line names
  // the pod file without its folder, hence the cd.
  REQUIRE(std::system(("cd '" + std::string(scratch / "pod") + "' && bash replay.sh").c_str()) ==
          0);
  // Four words are expected, the file name among them unbroken. The number of cycles depends on
  // the run, so it is taken from the line itself: after the last colon comes the minus sign, and +
  // 2 skips both.
  CHECK(slurp(scratch / "pod/words.txt") == "whatif\nwe<ird\"&;touch owned.json\n--tile\n1/7:5:-" +
                                                line.substr(line.rfind(':') + 2) + "\n");
  CHECK_FALSE(fs::exists(scratch / "pod/owned"));
}

TEST_CASE("a pipeline stage's page names its pod synchronizations as the wait for its neighbours",
          "[tool][pod]") {
  const Scratch scratch;
  const auto pod_file = make_pipeline(scratch);
  REQUIRE(
      scratch.run({"simulate", pod_file, "--granularity", "step", "--jitter", "20"}).exit_code ==
      0);
  // A name that must be a file's, not a link's scheme or fragment.
  const auto report = scratch.run({"report", pod_file, "-o", scratch / "pod#1:x.html"});
  INFO(report.err);
  REQUIRE(report.exit_code == 0);
  const auto pod = vorn_files::read_pod(slurp(pod_file));
  REQUIRE(pod.has_value());
  for (vorn_model::BoardNumber board = 0; board < 3; ++board) {
    INFO("board " << board);
    const auto data =
        page_data(slurp(scratch / ("pod#1:x-board-" + std::to_string(board) + ".html")));
    // In a link "#" would start a fragment and ":" could end a scheme, so they are written %23 and
    // %3A. The file on disk keeps the plain characters, as the path read just above shows.
    CHECK(data["pod"]["page"] == "./pod%231%3Ax.html");
    // Whom the stage waits for: the stage before it and the one after.
    std::set<std::string> neighbours;
    for (const auto& finding : data["findings"]) {
      CHECK(finding["kind"] != "synchronization_cost");
      if (finding["kind"] == "pod_wait") {
        // "waiting for board " and one digit are 19 characters, so the cut keeps the board and
        // drops the rest of the title. With ten boards or more the length would have to change.
        // The set joins several waits for the same neighbour.
        neighbours.insert(finding["title"].get<std::string>().substr(0, 19));
        CHECK(finding["saving"] == -1);
      }
    }
    std::set<std::string> expected;
    // The first and the last stage have one neighbour. For board 0, board - 1 wraps round to a
    // very large number, and the test below drops it just as it drops 3 for the last stage.
    for (const vorn_model::BoardNumber other : {board - 1, board + 1}) {
      if (other < 3) {
        expected.insert("waiting for board " + std::to_string(other));
      }
    }
    CHECK(neighbours == expected);
    // Each of its pod synchronizations is marked on the heatmap's columns.
    std::size_t marked = 0;
    // A synchronization is an array in the page's data, and its entry 7 is not negative where the
    // pod holds the board. The count has to equal the board's places in the pod file, so an
    // unmarked one and a wrongly marked one both show, unless they cancel out.
    for (const auto& sync : data["syncs"]) {
      marked += sync[7].get<std::int64_t>() >= 0 ? 1U : 0U;
    }
    std::size_t in_pod = 0;
    for (const auto& sync : pod->synchronizations) {
      for (const auto& participant : sync.participants) {
        in_pod += participant.board == board ? 1U : 0U;
      }
    }
    CHECK(marked == in_pod);
  }
}

TEST_CASE("a pipeline stage's own run is diagnosed with its pod synchronizations as the pod's "
          "wait, on every command; a run without the pod's record keeps them as its own",
          "[tool][pod]") {
  const Scratch scratch;
  const auto pod_file = make_pipeline(scratch);
  REQUIRE(
      scratch.run({"simulate", pod_file, "--granularity", "step", "--jitter", "20", "--seed", "3"})
          .exit_code == 0);
  const auto pod = vorn_files::read_pod(slurp(pod_file));
  REQUIRE(pod.has_value());
  // The phases at which a board meets others, each once. Several microbatches can meet at the same
  // phase in different epochs, so this set can be smaller than the count that `participations`
  // gives.
  const auto pod_phases = [&](vorn_model::BoardNumber board) {
    std::set<std::uint64_t> phases;
    for (const auto& sync : pod->synchronizations) {
      for (const auto& participant : sync.participants) {
        if (participant.board == board) {
          phases.insert(participant.phase);
        }
      }
    }
    return phases;
  };
  // Counts the meetings themselves. The pod has 2 neighbouring pairs with 3 handoffs each, 6 in
  // all, so the outer stages take part in 3 and the middle one in 6.
  const auto participations = [&](vorn_model::BoardNumber board) {
    std::size_t count = 0;
    for (const auto& sync : pod->synchronizations) {
      count += static_cast<std::size_t>(
          std::ranges::count(sync.participants, board, &vorn_model::PodParticipant::board));
    }
    return count;
  };
  struct Diagnosed {
    /// Phases of synchronization-cost findings, and pod waits' titles.
    std::set<std::uint64_t> costly;
    std::vector<std::string> waits;
  };
  // A pod wait saves nothing of the board's: the summary's null, the page's -1.
  const auto diagnosed = [](const nlohmann::json& findings, const std::string& saving,
                            const nlohmann::json& no_saving) {
    // Works on the findings of the summary and on those of the page. They name the saving
    // differently and write "no saving" differently, so both the key and that value are
    // parameters. Findings of other kinds are passed over.
    Diagnosed out;
    for (const auto& finding : findings) {
      if (finding.at("kind") == "synchronization_cost") {
        out.costly.insert(finding.at("phase").get<std::uint64_t>());
      } else if (finding.at("kind") == "pod_wait") {
        out.waits.push_back(finding.at("title"));
        CHECK(finding.at(saving) == no_saving);
      }
    }
    return out;
  };
  const auto board_files = [&](vorn_model::BoardNumber board) {
    return std::pair{scratch / ("pipe/program-" + std::to_string(board) + ".json"),
                     scratch / ("pipe/run-" + std::to_string(board) + ".vrun")};
  };
  for (vorn_model::BoardNumber board = 0; board < 3; ++board) {
    INFO("board " << board);
    const auto [program, run] = board_files(board);
    const auto json = scratch.run({"summary", program, run, "--json"});
    REQUIRE(json.exit_code == 0);
    const auto summary =
        diagnosed(nlohmann::json::parse(json.out).at("findings"), "saving_cycles", nullptr);
    for (const auto phase : pod_phases(board)) {
      CHECK_FALSE(summary.costly.contains(phase));
    }
    // The run alone gives one wait, "for the pod", where the pod's own report names the
    // neighbours: a single board's run does not say which board kept it waiting.
    REQUIRE(summary.waits.size() == 1);
    CHECK_THAT(summary.waits.front(), Catch::StartsWith("waiting for the pod at "));
    // The text says whose board the run is, and names the wait as the json.
    const auto text = scratch.run({"summary", program, run});
    REQUIRE(text.exit_code == 0);
    const auto lines = unwrapped(text.out);
    CHECK_THAT(lines,
               Catch::Contains("board " + std::to_string(board) + " of a pod, meeting it at " +
                               std::to_string(participations(board)) + " pod synchronizations") &&
                   Catch::Contains(summary.waits.front()));
    // The colon after the number keeps phase 1 from matching a line about phase 10 or 12.
    for (const auto phase : pod_phases(board)) {
      CHECK_THAT(lines, !Catch::Contains("synchronizations dominate exchange phase " +
                                         std::to_string(phase) + ":"));
    }
    // The run's page finds the same.
    const auto report =
        scratch.run({"report", program, run, "-o", scratch / "board.html", "--force"});
    REQUIRE(report.exit_code == 0);
    const auto page =
        diagnosed(page_data(slurp(scratch / "board.html")).at("findings"), "saving", -1);
    // The page and the summary must agree finding by finding, not just in how many there are.
    CHECK(page.costly == summary.costly);
    CHECK(page.waits == summary.waits);
  }
  // The middle stage's run without the pod's record: the same cycles, and
  // its pod synchronizations are the board's own costs again.
  const auto [program, run] = board_files(1);
  const auto bytes = slurp(run);
  auto read = vorn_files::read_run(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  REQUIRE(read.has_value());
  REQUIRE(read->device.has_value());
  // Only the record of the pod is removed, and the rest of the run is written back as it was read.
  // The different diagnosis below can therefore come from nothing but that record.
  read->device->pod.reset();
  std::string unheld;
  vorn_files::write_run(*read, unheld);
  scratch.write("pipe/unheld.vrun", unheld);
  const auto json = scratch.run({"summary", program, scratch / "pipe/unheld.vrun", "--json"});
  REQUIRE(json.exit_code == 0);
  const auto own =
      diagnosed(nlohmann::json::parse(json.out).at("findings"), "saving_cycles", nullptr);
  CHECK(own.waits.empty());
  // Phase 0 is one whose synchronizations cost the board enough to be reported. With the pod's
  // record they were counted as a wait for others; without it nothing says that the time was spent
  // waiting for another board.
  CHECK(own.costly.contains(0));
  const auto text = scratch.run({"summary", program, scratch / "pipe/unheld.vrun"});
  CHECK_THAT(text.out, Catch::Contains("synchronizations dominate exchange phase 0") &&
                           !Catch::Contains("of a pod"));
}

TEST_CASE("report POD writes its pages beside the pod page, together or not at all",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {});
  const auto pod_file = scratch / "pod/pod.json";
  // Temporary files are made beside the output they will become, so for an output such as
  // /dev/null a leftover would lie in /dev. Both folders are searched for board pages and
  // temporaries. The pod's own page is not matched and has to be checked apart.
  const auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& folder : {scratch.path(), fs::path("/dev")}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.find("-board-") != std::string::npos || name.starts_with(".vorn-partial")) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  };
  // Nothing reads this FIFO. Opening it for writing would block until a reader came, so the
  // command has to see what kind of file it is before it opens it, or the test would hang here.
  REQUIRE(::mkfifo((scratch / "fifo.html").c_str(), 0600) == 0);
  fs::create_symlink("/dev/null", scratch / "null.html");
  struct Case {
    std::string output;
    std::string error;
  };
  const std::vector<Case> streams{
      {"-", "report POD cannot write to standard output"},
      {"/dev/null", "/dev/null: not a regular file"},
      {"/dev/full", "/dev/full: not a regular file"},
      {scratch / "fifo.html", "fifo.html: not a regular file"},
      {scratch / "null.html", "null.html: not a regular file"},
  };
  for (const auto& test : streams) {
    const auto refused = scratch.run({"report", pod_file, "-o", test.output});
    INFO(test.output << ": " << refused.err);
    CHECK(refused.exit_code == 64);
    CHECK_THAT(refused.err, Catch::Contains(test.error));
    CHECK_THAT(refused.err, Catch::Contains("give -o FILE.html"));
    CHECK(leftovers().empty());
  }

  // A board's page in the way is refused before anything is made.
  scratch.write("pod-board-1.html", "mine");
  // The board pages take their names from the pod page, so pod.html brings pod-board-0.html to
  // pod-board-2.html. Board 1's page, in the middle, is the one in the way: had the tool written
  // in order without looking first, board 0's page would be left behind.
  const auto in_the_way = scratch.run({"report", pod_file, "-o", scratch / "pod.html"});
  CHECK(in_the_way.exit_code == 73);
  CHECK_THAT(in_the_way.err, Catch::Contains("pod-board-1.html: already exists"));
  // The file put in the way has a board page's name and is found as well, so the list holds just
  // that one.
  CHECK(leftovers() == std::vector<std::string>{scratch / "pod-board-1.html"});
  CHECK_FALSE(fs::exists(scratch / "pod.html"));
  CHECK(slurp(scratch / "pod-board-1.html") == "mine");
  fs::remove(scratch / "pod-board-1.html");

  // A report ended by a signal while it writes the pages leaves none of them,
  // and the next one is written whole.
  const auto pod_page = scratch / "pod.html";
  const std::vector<fs::path> pages{pod_page, scratch / "pod-board-0.html",
                                    scratch / "pod-board-1.html", scratch / "pod-board-2.html"};
  bool caught = false;
  // The signal can come too late, when the pages are already in place. Such an attempt shows only
  // that they are complete, so up to five are made until one is stopped in time.
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    const pid_t child = ::fork();
    REQUIRE(child >= 0);
    if (child == 0) {
      const auto cache = "XDG_CACHE_HOME=" + (scratch / "cache");
      ::execl("/usr/bin/env", "env", cache.c_str(), VORN_PROFILE_EXECUTABLE, "--quiet", "report",
              pod_file.c_str(), "-o", pod_page.c_str(), nullptr);
      ::_exit(127);
    }
    // Until the first board's page is written to its temporary file
    // (bounded: the report takes well under a second), then SIGTERM.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool signalled = false;
    int status = 0;
    bool ended = false;
    // Looks for the temporary file without sleeping, because the time in which the signal can
    // strike is short. If the report ends first, the waitpid that does not block collects it and
    // the loop stops.
    while (!signalled && !ended && std::chrono::steady_clock::now() < until) {
      for (const auto& entry : fs::directory_iterator(scratch.path())) {
        signalled =
            signalled || entry.path().filename().string().starts_with(".vorn-partial-pod-board-0");
      }
      if (signalled) {
        ::kill(child, SIGTERM);
      } else {
        ended = ::waitpid(child, &status, WNOHANG) == child;
      }
    }
    // A child can be collected once only, so this is skipped when the loop already did. After the
    // signal, or after the time limit, it blocks until the child has ended.
    if (!ended) {
      REQUIRE(::waitpid(child, &status, 0) == child);
    }
    // The pages are all there (the signal came as they were put in place,
    // which it waits for) or none is.
    const auto there = std::count_if(pages.begin(), pages.end(),
                                     [](const fs::path& page) { return fs::exists(page); });
    // Four are the pod's page and the three boards'. Any number between would be a report half put
    // in place, the state this test is here to rule out.
    CHECK((there == 0 || there == 4));
    caught = signalled && there == 0;
    if (caught) {
      // The command handles the signal, clears up and exits by itself, so the status is an exit
      // and not a death by signal. SIGTERM is 15, so the code is 143.
      CHECK(WIFEXITED(status));
      CHECK(WEXITSTATUS(status) == 128 + SIGTERM);
    }
    // Must come before the check below, which counts finished board pages as leftovers too, and
    // before the next attempt, which has no --force. Removing a page that is not there is no
    // error.
    for (const auto& page : pages) {
      fs::remove(page);
    }
    CHECK(leftovers().empty());
  }
  REQUIRE(caught);
  const auto retried = scratch.run({"report", pod_file, "-o", pod_page});
  INFO(retried.err);
  CHECK(retried.exit_code == 0);
  for (int board = 0; board < 3; ++board) {
    CHECK(fs::file_size(scratch / ("pod-board-" + std::to_string(board) + ".html")) > 10'000);
  }
  CHECK(fs::file_size(pod_page) > 1'000);
}

TEST_CASE("the demo of a pod names the tile that held it back, confirmed by the device",
          "[tool][pod]") {
  const Scratch scratch;
  const auto demo = scratch.run(
      {"demo", "--boards", "4", "--tiles", "32", "--layers", "3", "--out", scratch / "demo"});
  INFO(demo.err);
  REQUIRE(demo.exit_code == 0);
  const auto text = unwrapped(demo.out);
  // No plant is given, so tile 2/21 and its 30000 cycles are the demo's own choice for these
  // sizes. The later lines have to find that same tile, weigh it, and have it confirmed by a
  // second run.
  CHECK_THAT(text, Catch::Contains("planted: tile 2/21 slow by 30000 cycles in phase 5"));
  CHECK_THAT(text, Catch::Contains("1. tile 2/21 is slow in phase 5"));
  CHECK_THAT(text, Catch::Contains("confirmed: the device, running the pod again with tile 2/21"));
  CHECK_THAT(text, Catch::Contains(", as predicted"));
  for (const auto* file :
       {"pod.json", "program.json", "run-0.vrun", "run-3.vrun", "trace.json", "trace.pftrace",
        "trace.speedscope.json", "report.html", "report-board-3.html"}) {
    CHECK(fs::exists(scratch / ("demo/" + std::string(file))));
  }
  // Without --boards the demo has one board, number 0, so a plant on board 1 names none of its
  // boards. The same option with a board is accepted in a demo of several.
  const auto refused =
      scratch.run({"demo", "--tiles", "32", "--slow", "1/3:5:100", "--out", scratch / "one"});
  CHECK(refused.exit_code == 64);
  CHECK_THAT(refused.err, Catch::Contains("--slow: board 1 is not in the demo's 1 board"));
}

TEST_CASE("a pipeline's stages hand on their microbatches, aligned and replayed as the device runs",
          "[tool][pod]") {
  const Scratch scratch;
  const auto generated = scratch.run({"generate", "--boards", "3", "--pod", "pipeline", "--tiles",
                                      "32", "--layers", "6", "-o", scratch / "pipe"});
  INFO(generated.err);
  REQUIRE(generated.exit_code == 0);
  const auto pod_file = scratch / "pipe/pod.json";
  const auto pod = vorn_files::read_pod(slurp(pod_file));
  REQUIRE(pod.has_value());
  // A program of its own for every stage, and every neighbour pair sharing
  // the handoffs of all microbatches but the last.
  CHECK(pod->kind == vorn_model::PodKind::Pipeline);
  for (std::size_t board = 0; board < 3; ++board) {
    CHECK(pod->boards[board].program == "program-" + std::to_string(board) + ".json");
  }
  // Two pairs of neighbours, 0 with 1 and 1 with 2, and 3 handoffs each. Since the last microbatch
  // has none, that is a pipeline of 4 microbatches.
  CHECK(pod->synchronizations.size() == 2 * 3);
  const auto pod_cycles = [&](const std::vector<std::string>& plants) {
    const auto parsed = simulated_summary(scratch, pod_file, plants);
    CHECK(parsed["alignment"]["disagreement_cycles"].get<double>() <= 1.0);
    return parsed["pod_cycles"].get<std::uint64_t>();
  };
  const auto predicted = [&](std::vector<std::string> edits) {
    std::vector<std::string> whatif{"whatif", pod_file, "--json"};
    whatif.insert(whatif.end(), edits.begin(), edits.end());
    const auto replayed = scratch.run(whatif);
    REQUIRE(replayed.exit_code == 0);
    return nlohmann::json::parse(replayed.out)["predicted_cycles"].get<std::uint64_t>();
  };
  // Called for the runs it leaves behind; the length is not needed. Both predictions below start
  // from this planted pod and must be made before the next simulation replaces it.
  pod_cycles({"--slow", "1/7:5:40000"});
  const auto without_plant = predicted({"--tile", "1/7:5:-40000"});
  const auto slower_links = predicted({"--link", "2"});
  // Compares the prediction without the plant with a pod that was run without one. The next line
  // does the same for links twice as slow, with the plant kept, because that edit left it in.
  CHECK(pod_cycles({}) == without_plant);
  CHECK(pod_cycles({"--slow", "1/7:5:40000", "--link-factor", "2"}) == slower_links);
  // Every start and end with how far it may lie off, and the summary says so
  // where that is more than a few cycles.
  const auto json = simulated_summary(scratch, pod_file, {});
  // The largest uncertainty among the pod's length and the boards' starts. The summary's warning
  // is checked against it further down: the text has an "Uncertain" line exactly when this is
  // above the library's limit. The ends have only to be not negative.
  double most = json["alignment"]["length_uncertainty_cycles"].get<double>();
  for (const auto& board : json["alignment"]["boards"]) {
    most = std::max(most, board["start_uncertainty_cycles"].get<double>());
    CHECK(board["end_uncertainty_cycles"].get<double>() >= 0);
  }
  CHECK(json["alignment"]["length_uncertainty_cycles"].get<double>() > 0);
  const auto text = unwrapped(scratch.run({"summary", pod_file}).out);
  CHECK_THAT(text, Catch::Contains("the pod's length is good to +-"));
  CHECK((text.find("Uncertain: board ") != std::string::npos) ==
        (most > vorn_analysis::ALIGNMENT_UNCERTAINTY_CYCLES));
  // The pipeline filling is told apart from a stage holding the others back:
  // the synchronization named is none that a stage meets first.
  CHECK(json["pipeline"]["last_filled_board"] == 2);
  CHECK_THAT(
      text, Catch::Contains("Filling: until pod cycle " +
                            std::to_string(json["pipeline"]["filled_cycle"].get<std::uint64_t>())));
  CHECK_THAT(text, Catch::Contains("Draining: from pod cycle "));
  const std::string held = "arrived last at pod synchronization ";
  // The inner search finds the sentence about what held the pod back, so the same words earlier in
  // the text are not taken. The number after them is then used as an index into the JSON's
  // synchronizations.
  const auto named = text.find(held, text.find("Held the pod back most: "));
  REQUIRE(named != std::string::npos);
  const auto index = std::stoul(text.substr(named + held.size()));
  // A stage's first meeting comes late because the pipeline is still filling, whatever the stages'
  // speed. Naming it as what held the pod back would blame a stage for the normal start.
  CHECK_FALSE(json["synchronizations"][index]["first_meeting"].get<bool>());
  const auto too_few = scratch.run(
      {"generate", "--boards", "4", "--pod", "pipeline", "--layers", "3", "-o", scratch / "few"});
  CHECK(too_few.exit_code == 64);
  CHECK_THAT(too_few.err, Catch::Contains("a pipeline of 4 boards needs a layer for each board"));
}

TEST_CASE("a pipeline's heaviest stage is out of balance; moving its work replays as the device "
          "runs it",
          "[tool][pod]") {
  const Scratch scratch;
  const auto pod_file = make_pipeline(scratch);
  const auto simulate = [&](const std::vector<std::string>& plants) {
    return simulated_summary(scratch, pod_file, plants);
  };
  const auto whatif = [&](const std::string& move) {
    const auto replayed = scratch.run({"whatif", pod_file, "--move", move, "--json"});
    INFO(replayed.err);
    REQUIRE(replayed.exit_code == 0);
    return nlohmann::json::parse(replayed.out);
  };

  SECTION("the stage slowed all through is the finding, its move's saving replayed") {
    const auto summary = simulate({"--slow-board", "1=1.5"});
    const auto& findings = summary["findings"];
    REQUIRE_FALSE(findings.empty());
    CHECK(findings[0]["kind"] == "stage_out_of_balance");
    CHECK(findings[0]["board"] == 1);
    // More than 1.3 times the median, in whole numbers. The plant is 1.5, so there is room for the
    // stages being unequal from the start.
    CHECK(findings[0]["figures"]["alone_cycles"].get<std::uint64_t>() * 10 >
          findings[0]["figures"]["median_cycles"].get<std::uint64_t>() * 13);
    const auto edit = findings[0]["edit"].get<std::string>();
    // Work can go to a neighbouring stage only, and stage 1 has two of them, so either direction
    // is right. "--move " is 7 characters, and what follows is passed to whatif as it stands.
    REQUIRE((edit.starts_with("--move 1:0=") || edit.starts_with("--move 1:2=")));
    CHECK(whatif(edit.substr(7))["saving_cycles"] == findings[0]["saving_cycles"]);
  }
  SECTION("a move predicts the pod the device runs with the two stages scaled, to the cycle") {
    // The pipeline has only been generated so far, and whatif replays runs, so it has to be
    // simulated first. The other sections do the same.
    simulate({});
    const auto replayed = whatif("1:2=0.1");
    // "0.1 of stage 1's work moved to stage 2 (board 1 x0.9, board 2 x1.07)"
    const auto edits = replayed["edits"].get<std::string>();
    const auto second = edits.find("board 2 x");
    REQUIRE(edits.find("(board 1 x0.9, ") != std::string::npos);
    REQUIRE(second != std::string::npos);
    // The first stage's factor is plain, 1 - 0.1 = 0.9, but the second depends on how the two
    // stages' work compares, so it is read from the tool's own words. "board 2 x" is 9 characters,
    // and the factor runs up to the closing bracket.
    const auto factor = edits.substr(second + 9, edits.find(')', second) - second - 9);
    CHECK(simulate({"--slow-board", "1=0.9", "--slow-board", "2=" + factor})["pod_cycles"] ==
          replayed["predicted_cycles"]);
  }
  SECTION("moves the replay cannot make are refused") {
    simulate({});
    struct Case {
      std::vector<std::string> words;
      std::string error;
    };
    // The shares 0 and 1 are the two ends that are not allowed. A move edits both of its boards,
    // so a second edit of either is refused: the tile edit is on the receiving board 2, and the
    // two moves share board 1.
    const std::vector<Case> cases{
        {{"--move", "0:2=0.1"}, "are not neighbouring stages"},
        {{"--move", "1:3=0.1"}, "the pod has boards 0 to 2 only"},
        {{"--move", "1:2=0"}, "the share moved is above 0 and below 1"},
        {{"--move", "1:2=1"}, "the share moved is above 0 and below 1"},
        {{"--move", "1-2=0.1"}, "expected FROM:TO=SHARE"},
        {{"--move", "1:2=0.1", "--tile", "2/3:5:-100"}, "give no other edit of board 2"},
        {{"--move", "1:2=0.1", "--move", "0:1=0.1"}, "give no other edit of board 1"},
        {{"--move", "1:2=0.1", "--exchange", "0.5"}, "without --kernel and --exchange"},
    };
    for (const auto& test : cases) {
      std::vector<std::string> words{"whatif", pod_file};
      words.insert(words.end(), test.words.begin(), test.words.end());
      const auto refused = scratch.run(words);
      INFO(test.words.back() << ": " << refused.err);
      CHECK(refused.exit_code == 64);
      CHECK_THAT(refused.err, Catch::Contains(test.error));
    }
    // The replicas go into a folder of their own beside the pipeline. They run copies of one
    // program and have no stages to move work between.
    make_pod(scratch, 3, {});
    const auto replicas = scratch.run({"whatif", scratch / "pod/pod.json", "--move", "0:1=0.1"});
    CHECK(replicas.exit_code == 64);
    CHECK_THAT(replicas.err, Catch::Contains("this pod is of replicas"));
  }
}

TEST_CASE("a pipeline's slowed stage is found whenever its fix saves the pod the floor, and none "
          "is found without one",
          "[tool][pod]") {
  const Scratch scratch;
  // Small pipelines of stages of one layer each, one stage slowed by the
  // plant; the device, run again with the finding's fix composed with the
  // plant (or with the plant taken away where nothing is found), is the
  // truth the finding is held against.
  struct Case {
    std::uint32_t seed;
    std::uint32_t boards;
    std::optional<vorn_model::Factor> plant;
  };
  std::vector<Case> cases;
  // The slowed stage is the seed's remainder by the number of boards. Seeds 31 and 32 with 4
  // boards give stages 3 and 0, the last and the first, and seed 33 with 6 boards gives stage 3,
  // in the middle. Each pipeline is run without a plant and at 1.15 and 1.25.
  for (const std::uint32_t seed : {31U, 32U, 33U}) {
    for (const auto& plant : std::vector<std::optional<vorn_model::Factor>>{
             std::nullopt, vorn_model::Factor{115, 100}, vorn_model::Factor{125, 100}}) {
      cases.push_back({seed, seed == 33 ? 6U : 4U, plant});
    }
  }
  for (const auto& test : cases) {
    const auto folder = scratch / ("pipe-" + std::to_string(test.seed));
    const auto pod_file = folder + "/pod.json";
    // The folder is named by the seed alone, so the three cases of a seed share one generated
    // pipeline and differ only in how it is simulated.
    if (!fs::exists(pod_file)) {
      REQUIRE(scratch
                  .run({"generate", "--seed", std::to_string(test.seed), "--boards",
                        std::to_string(test.boards), "--pod", "pipeline", "--tiles", "32",
                        "--layers", std::to_string(test.boards), "-o", folder})
                  .exit_code == 0);
    }
    const auto stage = test.seed % test.boards;
    const auto slowed = [&](const vorn_model::Factor& factor) {
      return std::vector<std::string>{"--seed", std::to_string(test.seed), "--slow-board",
                                      std::to_string(stage) + "=" +
                                          vorn_model::factor_text(factor)};
    };
    const auto measured = simulated_summary(
        scratch, pod_file, test.plant ? slowed(*test.plant) : std::vector<std::string>{});
    const auto length = measured["pod_cycles"].get<std::uint64_t>();
    std::vector<nlohmann::json> slow;
    for (const auto& finding : measured["findings"]) {
      if (finding["kind"] == "slow_board") {
        slow.push_back(finding);
      }
    }
    INFO("seed " << test.seed << ", stage " << stage << " x"
                 << (test.plant ? vorn_model::factor_text(*test.plant) : "1") << ": "
                 << measured["findings"].dump());
    // With no plant a finding would be a false alarm, however unequal the stages are, and there is
    // no fix to run.
    if (!test.plant) {
      CHECK(slow.empty());
      continue;
    }
    REQUIRE(slow.size() <= 1);
    // The fix the device runs: the plant composed with the finding's factor,
    // to the six decimals the device reads.
    vorn_model::Factor fixed{1, 1};
    // Without a finding the factor stays 1, and the device is then run with the plant taken away.
    // That is the best a fix of this stage could do, and it has to save less than the floor for
    // the silence to be right.
    if (!slow.empty()) {
      CHECK(slow[0]["board"] == stage);
      CHECK(slow[0]["title"] == "stage " + std::to_string(stage) + " is slow all through");
      const auto edit = slow[0]["edit"].get<std::string>();
      const auto prefix = "--board " + std::to_string(stage) + "=";
      REQUIRE(edit.starts_with(prefix));
      const auto factor = vorn_model::parse_factor(edit.substr(prefix.size()));
      REQUIRE(factor.has_value());
      // All the products are formed before the one division, which cuts off after six decimals. A
      // plant of 1.15 with a fix of 0.87 gives 115 x 87 x 1000000 / 10000 = 1000500 millionths, a
      // factor of 1.0005.
      constexpr std::uint64_t MILLION = 1'000'000;
      fixed = {.numerator = test.plant->numerator * factor->numerator * MILLION /
                            (test.plant->denominator * factor->denominator),
               .denominator = MILLION};
    }
    const auto device_saving =
        length -
        simulated_summary(scratch, pod_file, slowed(fixed))["pod_cycles"].get<std::uint64_t>();
    INFO("the device saves " << device_saving << " of " << length);
    // The floor is a share in thousandths of the pod's length. Multiplying both sides instead of
    // dividing keeps a saving just under the floor from being rounded up to it or down with it.
    const bool saves_the_floor =
        device_saving * 1000 >= length * vorn_analysis::DEFECT_FLOOR_PER_MILLE;
    // Holds in both directions: a finding whose fix saves less than the floor fails, and so does a
    // missing finding where the fix would have saved enough.
    CHECK(slow.empty() != saves_the_floor);
    if (!slow.empty()) {
      // The replay that weighs it is the device's run of the fix, within the
      // cycles the fix's six decimals leave.
      const auto saving = slow[0]["saving_cycles"].get<std::uint64_t>();
      // The two numbers may differ by 16 cycles either way. Both checks add instead of
      // subtracting, because the numbers are unsigned and a difference below 0 would wrap round.
      CHECK(saving + 16 >= device_saving);
      CHECK(saving <= device_saving + 16);
    }
  }
}

TEST_CASE("a pod's summary tells a finding from its numbers whatever text a kept shard holds",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 2, {"--slow", "1/5:5:30000"});
  const auto pod_file = scratch / "pod/pod.json";
  REQUIRE(scratch.run({"summary", pod_file, "--shards", scratch / "shards"}).exit_code == 0);
  // A kept shard whose finding says what a hostile or broken worker wrote:
  // a terminal title sequence and a right-to-left override.
  const auto shard_file = scratch / "shards/1.shard";
  const auto bytes = slurp(shard_file);
  // The shard is read, changed and written through the library, so the result is a well-formed
  // file that the tool accepts. The text in it is what the summary must not repeat.
  auto shard =
      vorn_files::read_shard({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  REQUIRE(shard.has_value());
  REQUIRE_FALSE(shard->findings.empty());
  auto& finding = shard->findings.front().finding;
  finding.title = "tile 1/5 is slow \x1b]0;owned\x07 in \u202ephase 5";
  finding.evidence = "busy \x1b[2J\u2067 cycles";
  finding.edit = "--tile 1/5:5:-1; touch owned";
  std::string written;
  vorn_files::write_shard(*shard, written);
  std::ofstream(shard_file, std::ios::binary | std::ios::trunc) << written;
  const auto summary = scratch.run({"summary", pod_file, "--shards", scratch / "shards"});
  INFO(summary.err);
  REQUIRE(summary.exit_code == 0);
  const auto text = unwrapped(summary.out);
  CHECK_THAT(text, Catch::Contains("1. tile 1/5 is slow in phase 5 (gemm_f32_accumulate); "
                                   "saves the pod "));
  // Matches has to fit the whole text, hence the wildcards at both ends. The text has to be
  // unwrapped first, because a dot does not match a newline. After the number there must be a
  // space, so the "; touch owned" of the shard's edit cannot follow it.
  CHECK_THAT(text, Catch::Matches(R"(.* --tile 1/5:5:-\d+ .*)"));
  CHECK(text.find("owned") == std::string::npos);
  // Looked for in the raw output and not in the unwrapped copy, since this is what would reach the
  // terminal.
  for (const std::string raw : {"\x1b", "\x07", "\u202e", "\u2067"}) {
    CHECK(summary.out.find(raw) == std::string::npos);
  }
}

TEST_CASE("a pod of one board finds what its board's summary finds", "[tool][pod]") {
  const Scratch scratch;
  struct Case {
    const char* name;
    std::vector<std::string> plants;
  };
  // Together the cases cover slow tiles, work split unevenly, an imbalanced
  // phase and a kernel that dominates the critical path.
  const std::vector<Case> cases{
      {"no plant", {}},
      {"a slow tile", {"--slow", "0/5:5:30000"}},
      {"too many tiles slow to be slow tiles: an imbalanced phase",
       {"--slow", "0/5:7:30000", "--slow", "0/6:7:30000", "--slow", "0/7:7:30000", "--slow",
        "0/8:7:30000", "--slow", "0/9:7:30000"}},
      {"a slow tile beside uneven work", {"--slow", "0/3:5:9000"}},
  };
  REQUIRE(scratch
              .run({"generate", "--boards", "1", "--pod", "replicas", "--tiles", "32", "--layers",
                    "3", "-o", scratch / "one"})
              .exit_code == 0);
  const auto pod_file = scratch / "one/pod.json";
  const auto program = scratch / "one/program.json";
  const auto run = scratch / "one/run-0.vrun";
  std::set<std::string> seen;
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& test = cases[index];
    INFO(test.name);
    std::vector<std::string> plants{"--seed", "3"};
    plants.insert(plants.end(), test.plants.begin(), test.plants.end());
    // The pod is simulated first, and the board's summary below reads the run this has just
    // written, so both speak of the same run.
    const auto pod = simulated_summary(scratch, pod_file, plants);
    const auto board = scratch.run({"summary", program, run, "--json"});
    REQUIRE(board.exit_code == 0);
    const auto board_summary = nlohmann::json::parse(board.out);
    // Every finding of the board, of every kind, with the board's saving and
    // the board's own texts.
    using Told = std::tuple<std::string, std::uint64_t, std::string, std::string, std::string>;
    // A multiset, so two findings with equal contents count twice and a lost duplicate is noticed.
    std::multiset<Told> on_board;
    for (const auto& finding : board_summary["findings"]) {
      on_board.insert({finding["kind"], finding["saving_cycles"].get<std::uint64_t>(),
                       finding["title"], finding["evidence"], finding["edit"]});
      seen.insert(finding["kind"]);
    }
    std::multiset<Told> in_pod;
    for (const auto& finding : pod["findings"]) {
      CHECK(finding["board"] == 0);
      // The pod wraps a board's finding in the kind "board" and keeps the original kind in
      // board_kind. Such a finding is compared in full, texts included.
      if (finding["kind"] == "board") {
        // Its fix is the board's own edit, with its options.
        CHECK_THAT(finding["edit"].get<std::string>(), Catch::StartsWith("--"));
        in_pod.insert({finding["board_kind"], finding["saving_cycles"].get<std::uint64_t>(),
                       finding["title"], finding["evidence"], finding["edit"]});
      } else {
        // A slow tile is named by board and tile in the pod: its kind and
        // saving are the board's.
        const auto same = std::ranges::find_if(on_board, [&](const Told& told) {
          // A slow tile is worded differently for a pod, as tile 0/5 instead of tile 5, so it is
          // matched by kind and saving. The board's own version is then inserted, which lets the
          // two sets be compared as wholes.
          return std::get<0>(told) == finding["board_kind"].get<std::string>() &&
                 std::get<1>(told) == finding["saving_cycles"].get<std::uint64_t>();
        });
        REQUIRE(same != on_board.end());
        in_pod.insert(*same);
      }
    }
    CHECK(in_pod == on_board);
    CHECK_FALSE(on_board.empty());
    // The same summary when its shards are kept, and again from the kept
    // shards alone, which carry the board's findings as numbers.
    const auto shards = scratch / ("shards-" + std::to_string(index));
    // The first round writes the shards and the second finds them there. The folder carries the
    // case's number, because the runs change from case to case and older shards would not belong
    // to them.
    for (const auto* road : {"made and kept", "read from the kept shards"}) {
      INFO(road);
      const auto kept = scratch.run({"summary", pod_file, "--json", "--shards", shards});
      INFO(kept.err);
      REQUIRE(kept.exit_code == 0);
      CHECK(nlohmann::json::parse(kept.out) == pod);
    }
    const auto text = scratch.run({"summary", pod_file, "--shards", shards});
    REQUIRE(text.exit_code == 0);
    CHECK(text.out == scratch.run({"summary", pod_file}).out);
  }
  // Guards the cases themselves: if a change in the tool or in the programs made one of these
  // kinds disappear, the comparison in the loop would still pass but would cover less.
  CHECK(seen ==
        std::set<std::string>{"slow_tile", "uneven_work", "imbalanced_phase", "path_kernel"});
  // The text gives a board finding's replay on the board's own files (the
  // last case's kernel on the path).
  const auto text = unwrapped(scratch.run({"summary", pod_file}).out);
  CHECK_THAT(text, Catch::Contains("whatif " + program + " " + run + " --kernel "));
}

TEST_CASE("a pod's summary from its kept shards needs no program, and a damaged one is refused",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow-board", "1=1.3"});
  const auto pod_file = scratch / "pod/pod.json";
  const auto local = scratch.run({"summary", pod_file, "--json"});
  REQUIRE(local.exit_code == 0);
  const auto kept = scratch.run({"summary", pod_file, "--json", "--shards", scratch / "shards"});
  INFO(kept.err);
  REQUIRE(kept.exit_code == 0);
  CHECK(kept.out == local.out);
  CHECK(nlohmann::json::parse(kept.out)["findings"][0]["kind"] == "slow_board");
  // The program gone, the shards (the slow board's replay among them) answer.
  fs::rename(scratch / "pod/program.json", scratch / "program.away");
  // The shards have to answer here, since the program they were made from can no longer be read.
  // The output must be the same to the byte, including the saving that a replay gave.
  const auto again = scratch.run({"summary", pod_file, "--json", "--shards", scratch / "shards"});
  INFO(again.err);
  CHECK(again.exit_code == 0);
  CHECK(again.out == local.out);
  auto bytes = slurp(scratch / "shards/1.shard");
  // One bit flipped in the middle leaves the length and the start of the file as they were, so the
  // checksum is what has to notice it.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(scratch / "shards/1.shard", std::ios::binary) << bytes;
  const auto damaged = scratch.run({"summary", pod_file, "--shards", scratch / "shards"});
  CHECK(damaged.exit_code == 65);
  CHECK_THAT(damaged.err, Catch::Contains("1.shard") && Catch::Contains("checksum"));
  const auto one_run = scratch.run({"summary", scratch / "program.away", scratch / "pod/run-0.vrun",
                                    "--shards", scratch / "shards"});
  CHECK(one_run.exit_code == 64);
}

namespace {

/// The JSON body of the shard file at `path`, its fields in their order.
nlohmann::ordered_json shard_body(const fs::path& path) {
  return nlohmann::ordered_json::parse(vorn_runtime::testing::shard_body_text(slurp(path)));
}

} // namespace

TEST_CASE("a kept shard rewritten with its checksum made good is refused, naming the board and "
          "the field, and nothing is written",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/3:1:20000"});
  const auto pod_file = scratch / "pod/pod.json";
  const fs::path shards = scratch / "shards";
  const auto local = scratch.run({"summary", pod_file});
  REQUIRE(scratch.run({"summary", pod_file, "--shards", shards.string()}).exit_code == 0);
  const auto original = slurp(shards / "1.shard");
  const auto body = shard_body(shards / "1.shard");
  // The cases below count on a single finding: they repeat findings[0] and expect the refusal to
  // name findings[1].
  REQUIRE(body["findings"].size() == 1);
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // Board 1's kept shard with `edit` made to its body, resealed.
  const auto keep_edited = [&](const Edit& edit) {
    // A copy is edited, so the changes of one case are gone in the next. The checksum is made to
    // fit the new body, which means that a refusal has to come from the field's value and not from
    // a damaged file.
    auto edited = body;
    edit(edited);
    scratch.write("shards/1.shard", vorn_runtime::testing::sealed_shard(original, edited.dump()));
  };
  struct Case {
    std::string name;
    Edit edit;
    /// What the message says after the board, from the field on.
    std::string field;
    std::string also = {};
  };
  // The field named is where the contradiction shows, not always the one edited. A repeated
  // stretch at path[1] pushes a second copy to path[2], which then starts where path[1] starts and
  // not where it ends. A length cut by one cycle no longer reaches the end of the path.
  const std::vector<Case> cases{
      {"an arrival after its release",
       [](auto& shard) {
         auto& sync = shard["run"]["synchronizations"][1];
         sync["arrival"] = sync["release"].template get<std::uint64_t>() + 1;
       },
       "run.synchronizations[1].arrival"},
      {"a last tile 60000 on a 32-tile board",
       [](auto& shard) { shard["run"]["synchronizations"][0]["last_tile"] = 60000; },
       "run.synchronizations[0].last_tile is tile 60000"},
      {"a run shorter than its path",
       [](auto& shard) {
         shard["run"]["length"] = shard["run"]["length"].template get<std::uint64_t>() - 1;
       },
       "run.length"},
      {"a path stretch repeated",
       [](auto& shard) {
         auto& path = shard["run"]["path"];
         for (int copy = 0; copy < 1000; ++copy) {
           path.insert(path.begin() + 1, path[1]);
         }
       },
       "run.path[2].start"},
      {"a finding repeated",
       [](auto& shard) {
         for (int copy = 0; copy < 1000; ++copy) {
           shard["findings"].push_back(shard["findings"][0]);
         }
       },
       "findings[1].members[0].tile"},
      {"a fixed length of 2^32-1", [](auto& shard) { shard["fixed_length"] = 4294967295U; },
       "fixed_length is 4294967295"},
      {"a kernel renamed on the path",
       [](auto& shard) {
         for (auto& stretch : shard["run"]["path"]) {
           if (stretch["name"] == "gemm_f32_accumulate") {
             stretch["name"] = "renamed";
           }
         }
       },
       "run.path[", "].name is \"renamed\", neither a kernel of the board's program"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    keep_edited(test.edit);
    // The database is written to a file, so a refusal that came too late would leave one behind.
    // The shard's fields have to be checked before the output is made.
    const auto refused = scratch.run({"export", pod_file, "--format", "sqlite", "--shards",
                                      shards.string(), "-o", scratch / "pod.db"});
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err,
               Catch::Contains("1.shard") &&
                   Catch::Contains("not a shard vorn can read: board 1: " + test.field));
    CHECK_FALSE(fs::exists(scratch / "pod.db"));
  }

  SECTION("a shard of an older vorn-profile is refused, saying so") {
    auto older = original;
    // Only this byte is changed and the checksum is not renewed. The message must still speak of
    // the version, which tells the user what to do, and not of a damaged file.
    older[8] = 1;
    scratch.write("shards/1.shard", older);
    const auto refused = scratch.run({"summary", pod_file, "--shards", shards.string()});
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err, Catch::Contains("version 1; this vorn reads version 2 (made by an "
                                            "older vorn-profile: make it again with this one)"));
  }

  SECTION("a kernel's name that acts on the terminal is shown escaped; the replay is numbers") {
    // A kernel's name comes from the board's program, which anyone may
    // write: the finding's title names it, escaped, and its fix is numbers.
    const auto phase = body["findings"][0]["phase"].get<std::size_t>();
    keep_edited([&](auto& shard) {
      shard["program"]["phase_kernels"][phase] = "gemm\x1b[2J\u202e; touch FILE";
    });
    const auto summary = scratch.run({"summary", pod_file, "--shards", shards.string()});
    INFO(summary.err);
    REQUIRE(summary.exit_code == 0);
    CHECK(summary.out.find('\x1b') == std::string::npos);
    CHECK(summary.out.find("\u202e") == std::string::npos);
    CHECK_THAT(summary.out, Catch::Contains("(gemm\\x1b[2J\\u202e; touch FILE)"));
    const auto replay = summary.out.find(" whatif ");
    REQUIRE(replay != std::string::npos);
    // The line is taken up to its end and matched as a whole, so nothing may follow the number of
    // cycles. The kernel's name with its "; touch FILE" belongs in the title, not in a command
    // meant to be pasted.
    const auto line = summary.out.substr(replay, summary.out.find('\n', replay) - replay);
    CHECK_THAT(line, Catch::Matches(R"( whatif \S+ --tile 1/3:1:-\d+)"));
    // Its title and saving are the board's as before, its kernel apart.
    CHECK_THAT(local.out, Catch::Contains("1. tile 1/3 is slow in phase " + std::to_string(phase) +
                                          " (gemm_f32_accumulate)"));
  }

  SECTION("a shard that names another program than its run records is refused") {
    // The shard and the run file now name different programs. The message gives both, with the
    // run's taken from the shard as it was before the edit.
    keep_edited([](auto& shard) { shard["program_sha256"] = std::string(64, '0'); });
    const auto refused = scratch.run({"summary", pod_file, "--shards", shards.string()});
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err, Catch::Contains("1.shard: board 1's shard names program SHA-256 " +
                                            std::string(64, '0') + ", but ") &&
                                Catch::Contains("run-1.vrun records a run of program " +
                                                body["program_sha256"].get<std::string>()));
  }

  SECTION("a shard of another pod file is made again, not trusted") {
    // Unlike the edits before, this one is no error: the shard simply belongs to another pod file.
    // The runs are here, so it is made again, and the file ends up the same, byte for byte, as the
    // first time.
    keep_edited([](auto& shard) { shard["pod_sha256"] = std::string(64, '0'); });
    const auto again = scratch.run({"summary", pod_file, "--shards", shards.string()});
    CHECK(again.exit_code == 0);
    CHECK(again.out == local.out);
    CHECK(slurp(shards / "1.shard") == original);
  }
}

TEST_CASE("a kept shard of another run than the pod records is refused where the client has no "
          "run to read",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {});
  simulate_again(scratch);
  const auto pod_file = scratch / "pod/pod.json";
  const fs::path shards = scratch / "shards";
  REQUIRE(scratch.run({"summary", pod_file, "--shards", shards.string()}).exit_code == 0);
  REQUIRE(scratch.run({"summary", scratch / "again/pod.json", "--shards", scratch / "other"})
              .exit_code == 0);
  // Board 1's shard of the other simulation, claiming this pod file: only
  // the run's hash the pod records tells it apart.
  const auto mine = slurp(shards / "1.shard");
  const auto other = slurp(scratch / "other/1.shard");
  auto body = shard_body(scratch / "other/1.shard");
  // Without this the shard would count as one of another pod file and not as board 1's for this
  // one. With it, the run's hash is the one thing that does not fit.
  body["pod_sha256"] = shard_body(shards / "1.shard")["pod_sha256"];
  scratch.write("shards/1.shard", vorn_runtime::testing::sealed_shard(other, body.dump()));
  const auto kept = slurp(shards / "1.shard");
  for (std::uint32_t board = 0; board < 3; ++board) {
    // With its run file gone a board's shard cannot be made again, so the tool has to judge the
    // kept one by what the pod file records.
    fs::remove(scratch / ("pod/run-" + std::to_string(board) + ".vrun"));
  }
  const auto refused = scratch.run({"summary", pod_file, "--shards", shards.string()});
  INFO(refused.err);
  CHECK(refused.exit_code == 65);
  CHECK_THAT(refused.err, Catch::Contains("1.shard: board 1's shard was made from another run "
                                          "than the pod records (its run's SHA-256 is " +
                                          body["run_sha256"].get<std::string>()));
  CHECK(refused.out.empty());
  // The refused shard stays on disk unchanged, so the user can still look at what was refused.
  CHECK(slurp(shards / "1.shard") == kept);
  // Its own shard back, the pod reads from its shards alone.
  scratch.write("shards/1.shard", mine);
  const auto own = scratch.run({"summary", pod_file, "--shards", shards.string()});
  INFO(own.err);
  CHECK(own.exit_code == 0);
}

TEST_CASE("a worker's vorn-profile refuses a pod file that is not the client's", "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 2, {});
  const auto pod_file = scratch / "pod/pod.json";
  // The block passed as argument is run at once: it makes board 0's shard, stops the test if that
  // fails, and returns the path for shard_body to read.
  const auto sha256 =
      shard_body([&] {
        REQUIRE(
            scratch.run({"shard", pod_file, "--board", "0", "-o", scratch / "0.shard"}).exit_code ==
            0);
        return scratch / "0.shard";
      }())["pod_sha256"]
          .get<std::string>();
  // Both strings read here last until the end of the whole expression, long enough for the hash to
  // be computed. A span kept in a variable would outlive the bytes it points to.
  CHECK(sha256 == vorn_files::sha256_hex(
                      std::span(reinterpret_cast<const std::uint8_t*>(slurp(pod_file).data()),
                                slurp(pod_file).size())));
  const auto same = scratch.run(
      {"shard", pod_file, "--board", "0", "--pod-sha256", sha256, "-o", scratch / "same.shard"});
  CHECK(same.exit_code == 0);
  const auto other = std::string(64, 'f');
  // Each part a worker can make has to refuse the wrong pod file, since any one of them could be
  // asked for by itself. The hash passed has the right form and simply belongs to no file here.
  for (const auto* part : {"shard", "page", "rows"}) {
    INFO(part);
    const auto refused = scratch.run({"shard", pod_file, "--board", "0", "--part", part,
                                      "--pod-sha256", other, "-o", scratch / "refused.out"});
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err, Catch::Contains("pod.json: not the pod the client analyses: its "
                                            "SHA-256 is " +
                                            sha256));
    CHECK_FALSE(fs::exists(scratch / "refused.out"));
  }
}

TEST_CASE("a scheduler's address is tcp:// or tls:// with a port, checked before Python starts",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 2, {});
  const auto pod_file = scratch / "pod/pod.json";
  struct Case {
    std::string address;
    std::string message;
  };
  // The ports stand just outside the range at both ends, 0 and 65536, beside one with a letter and
  // one with a leading zero. The hosts are empty, hold a space, leave a bracket open, start with a
  // hyphen as an option would, or are 254 characters long.
  const std::vector<Case> cases{
      {"", "expected a Dask scheduler's address, tcp://HOST:PORT or tls://HOST:PORT, got \"\""},
      {"127.0.0.1:8786", "got \"127.0.0.1:8786\""},
      {"http://127.0.0.1:8786", "got \"http://127.0.0.1:8786\""},
      {"tcp://127.0.0.1", "with a port"},
      {"tcp://:8786", "expected a host name or address"},
      {"tcp://127.0.0.1:0", "a port from 1 to 65535"},
      {"tcp://127.0.0.1:65536", "a port from 1 to 65535"},
      {"tcp://127.0.0.1:87x6", "a port from 1 to 65535"},
      {"tcp://host name:8786", "expected a host name or address"},
      {"tcp://[::1:8786", "expected a host name or address"},
      {"tcp://-e:8786", "expected a host name or address"},
      {"tcp://" + std::string(254, 'a') + ":8786", "expected a host name or address"},
      {"tcp://127.0.0.1:08786", "a port from 1 to 65535"},
  };
  for (const auto& test : cases) {
    INFO(test.address);
    const auto refused = scratch.run({"summary", pod_file, "--scheduler", test.address});
    CHECK(refused.exit_code == 64);
    // The message has to be the first thing printed. Together with the missing traceback this
    // shows that the address was judged by the tool itself and not by a Python process that failed
    // on it.
    CHECK_THAT(refused.err,
               Catch::StartsWith("vorn-profile: --scheduler: ") && Catch::Contains(test.message));
    CHECK_THAT(refused.err, !Catch::Contains("Traceback"));
  }
}
