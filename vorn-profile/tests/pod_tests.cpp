// Pods from the command line: a generated pod simulated board by board and
// summarised on its aligned time, and pods that are wrong refused, naming the
// board, with nothing written.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>
#include <vorn/testing/sealed_shard.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn_profile_testing::check_same_without_index;
using vorn_profile_testing::query;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

/// A generated pod of `boards` replicas in scratch/pod, simulated with `plants`.
void make_pod(const Scratch& scratch, std::uint32_t boards, std::vector<std::string> plants) {
  const auto generated =
      scratch.run({"generate", "--boards", std::to_string(boards), "--pod", "replicas", "--tiles",
                   "32", "--layers", "3", "-o", scratch / "pod"});
  INFO(generated.err);
  REQUIRE(generated.exit_code == 0);
  std::vector<std::string> simulate{
      "simulate", scratch / "pod/pod.json", "--granularity", "step", "--jitter", "20", "--seed",
      "4"};
  simulate.insert(simulate.end(), plants.begin(), plants.end());
  const auto simulated = scratch.run(simulate);
  INFO(simulated.err);
  REQUIRE(simulated.exit_code == 0);
}

/// The pod at `pod_file` simulated again with `plants` (step granularity,
/// jitter 20), and its summary's JSON.
nlohmann::json simulated_summary(const Scratch& scratch, const std::string& pod_file,
                                 const std::vector<std::string>& plants) {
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
std::string unwrapped(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\n') {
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

TEST_CASE("a simulated pod's summary names the board and tile that held it back", "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  const auto pod = vorn_files::read_pod(slurp(scratch / "pod/pod.json"));
  REQUIRE(pod.has_value());
  REQUIRE(pod->boards.size() == 3);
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
  CHECK(parsed["synchronizations"][2]["last_board"] == 1);
  CHECK(parsed["synchronizations"][2]["last_tile"] == 7);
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
  const std::string good = slurp(pod_file);
  // A run of another program, for a board to name.
  REQUIRE(scratch.run({"generate", "--tiles", "32", "--layers", "2", "-o", scratch / "other.json"})
              .exit_code == 0);
  REQUIRE(scratch.run({"simulate", scratch / "other.json", "-o", scratch / "pod/other.vrun"})
              .exit_code == 0);
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    scratch.write("pod/pod.json", text.replace(at, from.size(), to));
  };
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"a board without its run",
       "\"run\":\"run-1.vrun\"",
       "\"run\":null",
       {"summary", pod_file},
       66,
       {"board 1 has no run yet"}},
      {"a missing program file",
       "{\"program\":\"program.json\",\"run\":\"run-1.vrun\"}",
       "{\"program\":\"gone.json\",\"run\":\"run-1.vrun\"}",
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
       {"board 1's run has no synchronization at phase 6 epoch 9"}},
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

TEST_CASE("whatif on a pod predicts the pod the device runs with the edit, to the cycle",
          "[tool][pod]") {
  const Scratch scratch;
  struct Case {
    std::string name;
    std::vector<std::string> measured;
    std::vector<std::string> edits;
    std::vector<std::string> simulated;
  };
  const std::vector<Case> cases{
      {"the plant taken away", {"--slow", "1/7:5:40000"}, {"--tile", "1/7:5:-40000"}, {}},
      {"a tile of another board slowed",
       {"--slow", "1/7:5:40000"},
       {"--tile", "2/3:9:25000"},
       {"--slow", "1/7:5:40000", "--slow", "2/3:9:25000"}},
      {"a board slowed all through", {}, {"--board", "1=1.3"}, {"--slow-board", "1=1.3"}},
      {"slow links halved",
       {"--slow", "1/7:5:40000", "--link-factor", "2"},
       {"--link", "0.5"},
       {"--slow", "1/7:5:40000"}},
  };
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
      CHECK(parsed["predicted_cycles"].get<std::uint64_t>() == pod_cycles(test.simulated));
      CHECK(parsed["synchronizations"].size() == 4);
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
  REQUIRE(findings.size() == 1);
  CHECK(findings[0]["kind"] == "slow_board");
  CHECK(findings[0]["board"] == 1);
  const auto alone = findings[0]["figures"]["alone_cycles"].get<std::uint64_t>();
  const auto median = findings[0]["figures"]["median_cycles"].get<std::uint64_t>();
  CHECK(alone * 10 > median * 12);
  // Its edit, replayed by whatif, saves what the finding says.
  const auto edit = findings[0]["edit"].get<std::string>();
  REQUIRE(edit.starts_with("--board 1="));
  const auto replayed =
      scratch.run({"whatif", scratch / "pod/pod.json", "--board", edit.substr(8), "--json"});
  REQUIRE(replayed.exit_code == 0);
  CHECK(nlohmann::json::parse(replayed.out)["saving_cycles"] == findings[0]["saving_cycles"]);
}

TEST_CASE("check and diff hold one pod's run against another's, stretch by stretch",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  fs::copy(scratch / "pod", scratch / "fixed", fs::copy_options::recursive);
  const auto resimulated = scratch.run({"simulate", scratch / "fixed/pod.json", "--granularity",
                                        "step", "--jitter", "20", "--seed", "4", "--force"});
  REQUIRE(resimulated.exit_code == 0);
  const auto planted = scratch / "pod/pod.json";
  const auto fixed = scratch / "fixed/pod.json";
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
  bool planted = false;
  for (const auto& event : trace["traceEvents"]) {
    const auto process = event["pid"].get<std::uint64_t>();
    if (event["ph"] == "M" && event["name"] == "process_name") {
      processes[process] = event["args"]["name"].get<std::string>();
      continue;
    }
    if (event["ph"] != "X") {
      continue;
    }
    const auto start = event["ts"].get<double>();
    const auto end = start + event["dur"].get<double>();
    auto& last = ends[{process, event["tid"].get<std::uint64_t>()}];
    CHECK(start >= last);
    last = end;
    CHECK(end <= static_cast<double>(pod_cycles) / 1000.0 + 0.001);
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
  CHECK(query(database, "SELECT COUNT(DISTINCT board) FROM steps")[0][0] == "3");
  CHECK(query(database, "SELECT pod_cycles FROM pod")[0][0] == std::to_string(pod_cycles));
  CHECK(query(database, "SELECT SUM(end_cycle - start_cycle) FROM pod_path")[0][0] ==
        std::to_string(pod_cycles));
  CHECK(query(database, "SELECT last_board, last_tile FROM pod_synchronizations WHERE "
                        "synchronization = 2")[0] == std::vector<std::string>{"1", "7"});
  CHECK(query(database, "SELECT COUNT(*) FROM pod_arrivals")[0][0] ==
        std::to_string(3 * summary["synchronizations"].size()));
  // The planted step, found by board, tile and phase.
  CHECK(std::stoull(query(database, "SELECT MAX(end_cycle - start_cycle) FROM steps WHERE board = "
                                    "1 AND tile = 7 AND phase = 5 AND kind = 'Compute'")[0][0]) >
        40000);
  const auto to_stdout = scratch.run({"export", pod, "--format", "sqlite", "-o", "-"});
  CHECK(to_stdout.exit_code == 64);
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
    fs::last_write_time(indexes.front(), long_ago);
    check_same_without_index(scratch, command, scratch / "out");
    CHECK(fs::last_write_time(indexes.front()) > long_ago);
  }
}

TEST_CASE("the pod page shows who held the pod back and links every board's run page",
          "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 3, {"--slow", "1/7:5:40000"});
  // A pod file whose name is markup: the page shows it as text.
  const auto hostile = scratch / "pod/we<ird\"&.json";
  fs::copy_file(scratch / "pod/pod.json", hostile);
  const auto report = scratch.run({"report", hostile, "-o", scratch / "pod.html"});
  INFO(report.err);
  REQUIRE(report.exit_code == 0);
  const auto page = slurp(scratch / "pod.html");
  CHECK_THAT(page, Catch::Contains("<title>we&lt;ird&quot;&amp;.json"));
  CHECK_THAT(page, !Catch::Contains("we<ird"));
  CHECK_THAT(page, Catch::Contains("<b>tile 1/7 is slow in phase 5 (gemm_f32_accumulate)</b>"));
  // One row a board, one last board (a dot) a pod synchronization, each
  // board's page written beside the pod's and linked.
  const auto count = [&](std::string_view what) {
    std::size_t found = 0;
    for (auto at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) {
      ++found;
    }
    return found;
  };
  CHECK(count("●") == 4);
  for (int board = 0; board < 3; ++board) {
    const auto name = "pod-board-" + std::to_string(board) + ".html";
    CHECK(count("<a href=\"" + name + "\">board " + std::to_string(board) + "</a>") == 2);
    CHECK(fs::file_size(scratch / name) > 10'000);
  }
}

TEST_CASE("the demo of a pod names the tile that held it back, confirmed by the device",
          "[tool][pod]") {
  const Scratch scratch;
  const auto demo = scratch.run(
      {"demo", "--boards", "4", "--tiles", "32", "--layers", "3", "--out", scratch / "demo"});
  INFO(demo.err);
  REQUIRE(demo.exit_code == 0);
  const auto text = unwrapped(demo.out);
  CHECK_THAT(text, Catch::Contains("planted: tile 2/21 slow by 30000 cycles in phase 5"));
  CHECK_THAT(text, Catch::Contains("1. tile 2/21 is slow in phase 5"));
  CHECK_THAT(text, Catch::Contains("confirmed: the device, running the pod again with tile 2/21"));
  CHECK_THAT(text, Catch::Contains(", as predicted"));
  for (const auto* file : {"pod.json", "program.json", "run-0.vrun", "run-3.vrun", "trace.json",
                           "trace.pftrace", "report.html", "report-board-3.html"}) {
    CHECK(fs::exists(scratch / ("demo/" + std::string(file))));
  }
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
  pod_cycles({"--slow", "1/7:5:40000"});
  const auto without_plant = predicted({"--tile", "1/7:5:-40000"});
  const auto slower_links = predicted({"--link", "2"});
  CHECK(pod_cycles({}) == without_plant);
  CHECK(pod_cycles({"--slow", "1/7:5:40000", "--link-factor", "2"}) == slower_links);
  const auto too_few = scratch.run(
      {"generate", "--boards", "4", "--pod", "pipeline", "--layers", "3", "-o", scratch / "few"});
  CHECK(too_few.exit_code == 64);
  CHECK_THAT(too_few.err, Catch::Contains("a pipeline of 4 boards needs a layer for each board"));
}

TEST_CASE("a pipeline's heaviest stage is out of balance; moving its work replays as the device "
          "runs it",
          "[tool][pod]") {
  const Scratch scratch;
  REQUIRE(scratch
              .run({"generate", "--boards", "3", "--pod", "pipeline", "--tiles", "32", "--layers",
                    "6", "-o", scratch / "pipe"})
              .exit_code == 0);
  const auto pod_file = scratch / "pipe/pod.json";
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
    CHECK(findings[0]["figures"]["alone_cycles"].get<std::uint64_t>() * 10 >
          findings[0]["figures"]["median_cycles"].get<std::uint64_t>() * 13);
    const auto edit = findings[0]["edit"].get<std::string>();
    REQUIRE((edit.starts_with("--move 1:0=") || edit.starts_with("--move 1:2=")));
    CHECK(whatif(edit.substr(7))["saving_cycles"] == findings[0]["saving_cycles"]);
  }
  SECTION("a move predicts the pod the device runs with the two stages scaled, to the cycle") {
    simulate({});
    const auto replayed = whatif("1:2=0.1");
    // "0.1 of stage 1's work moved to stage 2 (board 1 x0.9, board 2 x1.07)"
    const auto edits = replayed["edits"].get<std::string>();
    const auto second = edits.find("board 2 x");
    REQUIRE(edits.find("(board 1 x0.9, ") != std::string::npos);
    REQUIRE(second != std::string::npos);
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
    make_pod(scratch, 3, {});
    const auto replicas = scratch.run({"whatif", scratch / "pod/pod.json", "--move", "0:1=0.1"});
    CHECK(replicas.exit_code == 64);
    CHECK_THAT(replicas.err, Catch::Contains("this pod is of replicas"));
  }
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
  const auto again = scratch.run({"summary", pod_file, "--json", "--shards", scratch / "shards"});
  INFO(again.err);
  CHECK(again.exit_code == 0);
  CHECK(again.out == local.out);
  auto bytes = slurp(scratch / "shards/1.shard");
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
  REQUIRE(body["findings"].size() == 1);
  using Edit = std::function<void(nlohmann::ordered_json&)>;
  // Board 1's kept shard with `edit` made to its body, resealed.
  const auto keep_edited = [&](const Edit& edit) {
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
    const auto line = summary.out.substr(replay, summary.out.find('\n', replay) - replay);
    CHECK_THAT(line, Catch::Matches(R"( whatif \S+ --tile 1/3:1:-\d+)"));
    // Its title and saving are the board's as before, its kernel apart.
    CHECK_THAT(local.out, Catch::Contains("1. tile 1/3 is slow in phase " + std::to_string(phase) +
                                          " (gemm_f32_accumulate)"));
  }

  SECTION("a shard that names another program than its run records is refused") {
    keep_edited([](auto& shard) { shard["program_sha256"] = std::string(64, '0'); });
    const auto refused = scratch.run({"summary", pod_file, "--shards", shards.string()});
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err, Catch::Contains("1.shard: board 1's shard names program SHA-256 " +
                                            std::string(64, '0') + ", but ") &&
                                Catch::Contains("run-1.vrun records a run of program " +
                                                body["program_sha256"].get<std::string>()));
  }

  SECTION("a shard of another pod file is made again, not trusted") {
    keep_edited([](auto& shard) { shard["pod_sha256"] = std::string(64, '0'); });
    const auto again = scratch.run({"summary", pod_file, "--shards", shards.string()});
    CHECK(again.exit_code == 0);
    CHECK(again.out == local.out);
    CHECK(slurp(shards / "1.shard") == original);
  }
}

TEST_CASE("a worker's vorn-profile refuses a pod file that is not the client's", "[tool][pod]") {
  const Scratch scratch;
  make_pod(scratch, 2, {});
  const auto pod_file = scratch / "pod/pod.json";
  const auto sha256 =
      shard_body([&] {
        REQUIRE(
            scratch.run({"shard", pod_file, "--board", "0", "-o", scratch / "0.shard"}).exit_code ==
            0);
        return scratch / "0.shard";
      }())["pod_sha256"]
          .get<std::string>();
  CHECK(sha256 == vorn_files::sha256_hex(
                      std::span(reinterpret_cast<const std::uint8_t*>(slurp(pod_file).data()),
                                slurp(pod_file).size())));
  const auto same = scratch.run(
      {"shard", pod_file, "--board", "0", "--pod-sha256", sha256, "-o", scratch / "same.shard"});
  CHECK(same.exit_code == 0);
  const auto other = std::string(64, 'f');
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
  };
  for (const auto& test : cases) {
    INFO(test.address);
    const auto refused = scratch.run({"summary", pod_file, "--scheduler", test.address});
    CHECK(refused.exit_code == 64);
    CHECK_THAT(refused.err,
               Catch::StartsWith("vorn-profile: --scheduler: ") && Catch::Contains(test.message));
    CHECK_THAT(refused.err, !Catch::Contains("Traceback"));
  }
}
