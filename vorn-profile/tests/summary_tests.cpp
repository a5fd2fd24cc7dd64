// vorn-profile end to end: summary, whatif, check and diff agree with the
// device, and what they print fits a terminal.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>

namespace fs = std::filesystem;
using vorn_profile_testing::make_demo;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

namespace {

/// `text` with every run of spaces and line breaks as one space, to find a
/// sentence however it was wrapped.
std::string words_of(const std::string& text) {
  // Extraction with >> skips spaces, tabs and line breaks alike, so "as\n  predicted" becomes "as
  // predicted". Leading and trailing blanks vanish, and blank input gives an empty string.
  std::string out;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

/// The lines of `text` wider than a 100-column terminal, but for commands,
/// which stay whole to be pasted.
std::vector<std::string> lines_wider_than_a_terminal(const std::string& text) {
  std::vector<std::string> wide;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    // The first word decides whether a long line is a command. On a blank line it stays empty,
    // which does no harm because such a line is rarely over the width.
    words >> first;
    // A line of exactly 100 still fits. The size is in bytes, so a character of several bytes
    // counts more than once. The ends_with test also accepts a command that starts with a path to
    // the executable.
    if (line.size() > 100 && first != "replay:" && !first.ends_with("vorn-profile")) {
      wide.push_back(line);
    }
  }
  return wide;
}

} // namespace

TEST_CASE("summary names the planted straggler first", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  // A plant is written tile:phase:cycles, so this makes tile 11 spend 50000 more cycles in phase
  // 5.
  REQUIRE(scratch
              .run({"simulate", scratch / "p.json", "--slow", "11:5:50000", "--jitter", "10", "-o",
                    scratch / "r.vrun"})
              .exit_code == 0);
  const auto summary = scratch.run({"summary", scratch / "p.json", scratch / "r.vrun", "--json"});
  REQUIRE(summary.exit_code == 0);
  const auto report = nlohmann::json::parse(summary.out);
  // Starts as null so that the first synchronization is taken whatever its value. The strict
  // comparison keeps the earlier one on a tie. With no synchronizations it stays null, and the
  // checks below fail.
  nlohmann::json worst;
  for (const auto& sync : report["synchronizations"]) {
    if (worst.is_null() || sync["held_back"] > worst["held_back"]) {
      worst = sync;
    }
  }
  CHECK(worst["straggler"] == 11);
  // The delay is planted in phase 5 but is felt where the other tiles wait for tile 11, so the
  // synchronization is reported under phase 6.
  CHECK(worst["phase"] == 6);
  CHECK(worst["cost"] == 120);
  for (const auto& phase : report["compute_phases"]) {
    if (phase["phase"] == 5) {
      CHECK(phase["slowest_tiles"][0] == 11);
    }
  }
  const auto table = scratch.run({"summary", scratch / "p.json", scratch / "r.vrun"});
  REQUIRE(table.exit_code == 0);
  CHECK_THAT(table.out, Catch::Contains("Bulk-synchronous efficiency"));
  // A plant without its cycles is refused as a usage error, exit 64, rather than given a default
  // delay.
  CHECK(scratch.run({"simulate", scratch / "p.json", "--slow", "11:5", "-o", scratch / "x.vrun"})
            .exit_code == 64);
}

TEST_CASE("summary's findings, whatif and check agree with the device", "[tool][diagnosis]") {
  const Scratch scratch;
  const auto program = scratch / "p.json";
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", program}).exit_code ==
          0);
  // Simulates the shared program with jitter 10 and seed 4 unless told otherwise, so two runs made
  // here differ just by the options passed. The factor section writes the same two run files once
  // per case, and --force goes with each call.
  const auto simulate = [&](const std::string& run, std::vector<std::string> options,
                            const std::string& seed = "4") {
    std::vector<std::string> arguments{"simulate", program, "--jitter", "10",     "--seed",
                                       seed,       "-o",    run,        "--force"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto result = scratch.run(arguments);
    INFO(result.err);
    REQUIRE(result.exit_code == 0);
  };
  const auto planted = scratch / "planted.vrun";
  const auto clean = scratch / "clean.vrun";
  // Catch runs the test case again from the top for each section, so each section gets a fresh
  // folder and its own pair of runs. The pair shares seed and jitter, which leaves the planted
  // 50000 cycles as their one difference.
  simulate(planted, {"--slow", "11:5:50000"});
  simulate(clean, {});
  // Reads a run's length back through summary's JSON, so the sections below compare whatif and
  // check with what summary reports for the same file.
  const auto run_cycles = [&](const std::string& run) {
    const auto summary = scratch.run({"summary", program, run, "--json"});
    REQUIRE(summary.exit_code == 0);
    return nlohmann::json::parse(summary.out)["run_cycles"].get<std::uint64_t>();
  };

  SECTION("the planted delay is the first finding, and the path covers the run") {
    const auto summary = scratch.run({"summary", program, planted, "--json"});
    REQUIRE(summary.exit_code == 0);
    const auto report = nlohmann::json::parse(summary.out);
    const auto& first = report["findings"][0];
    CHECK(first["kind"] == "slow_tile");
    CHECK(first["tile"] == 11);
    // A finding names the phase where the time was spent, 5, not the synchronization in phase 6
    // where the others waited for it.
    CHECK(first["phase"] == 5);
    CHECK(first["saving_cycles"].get<std::uint64_t>() > 0);
    const auto& path = report["critical_path"];
    CHECK(path["length"] == report["run_cycles"]);
    // Adding up the segments checks the path's parts against its stated length. Segments 0 to 40
    // and 40 to 100 cover 100 cycles; a gap would make the sum too small and an overlap too large.
    std::uint64_t covered = 0;
    for (const auto& segment : path["segments"]) {
      covered += segment["end"].get<std::uint64_t>() - segment["start"].get<std::uint64_t>();
    }
    CHECK(covered == report["run_cycles"].get<std::uint64_t>());
    const auto text = scratch.run({"summary", program, planted});
    // StartsWith, not Contains: the findings have to come before the rest of the summary.
    CHECK_THAT(text.out, Catch::StartsWith("What to fix"));
    CHECK_THAT(text.out, Catch::Contains("1. tile 11 is slow in phase 5"));
    CHECK_THAT(
        text.out,
        Catch::Contains("seed 4, jitter 10 per mille, tile 11 slow in phase 5 by 50000 cycles"));
  }

  SECTION("removing the delay predicts the run without it") {
    // The edit takes away exactly what the plant added. As both runs share seed 4, the prediction
    // must equal the clean run to the cycle, with no tolerance.
    const auto whatif = scratch.run({"whatif", program, planted, "--tile", "11:5:-50000"});
    INFO(whatif.err);
    REQUIRE(whatif.exit_code == 0);
    CHECK_THAT(whatif.out, Catch::Contains(std::to_string(run_cycles(clean)) + " predicted"));
    CHECK_THAT(whatif.out, Catch::Contains("Fixing the last tiles of every synchronization"));
    // The same replay for scripts: the prediction, the tile that now
    // releases the synchronization the planted tile held, and the ladder.
    const auto json = scratch.run(
        {"whatif", program, planted, "--tile", "11:5:-50000", "--ladder", "3", "--json"});
    REQUIRE(json.exit_code == 0);
    const auto replayed = nlohmann::json::parse(json.out);
    CHECK(replayed["predicted_cycles"] == run_cycles(clean));
    CHECK(replayed["measured_cycles"] == run_cycles(planted));
    // Both lengths are unsigned, so they are cast before the subtraction to compare with a signed
    // saving.
    CHECK(replayed["saving_cycles"].get<std::int64_t>() ==
          static_cast<std::int64_t>(run_cycles(planted)) -
              static_cast<std::int64_t>(run_cycles(clean)));
    CHECK(replayed["ladder"].size() == 3);
    CHECK(replayed["ladder"][0]["fixed"] == 1);
    // One matching row is enough, and an empty list leaves this false, so the check fails if
    // whatif reports no synchronization taken over from tile 11.
    bool released_by_11 = false;
    for (const auto& row : replayed["released_by_another"]) {
      released_by_11 = released_by_11 || row["last_tile"] == 11;
    }
    CHECK(released_by_11);
    // The measured cycles of the path, split by kernel, must add up to the whole measured run, so
    // no part of the path may be dropped or counted twice.
    std::uint64_t measured_path = 0;
    for (const auto& kernel : replayed["path_by_kernel"]) {
      measured_path += kernel["measured_cycles"].get<std::uint64_t>();
    }
    CHECK(measured_path == run_cycles(planted));
  }

  SECTION("summary's one balance figure is whatif's replay of balancing every phase") {
    const auto summary = scratch.run({"summary", program, planted, "--json"});
    REQUIRE(summary.exit_code == 0);
    // The two commands reach the figure separately, so this fails if summary's saving and whatif's
    // replay ever part ways.
    const auto balance = scratch.run({"whatif", program, planted, "--balance", "all", "--json"});
    REQUIRE(balance.exit_code == 0);
    const auto balanced = nlohmann::json::parse(summary.out)["balanced_saving_cycles"];
    CHECK(balanced == nlohmann::json::parse(balance.out)["saving_cycles"]);
    // Without this, two zeros would agree and the comparison above would prove nothing.
    CHECK(balanced.get<std::uint64_t>() > 0);
    const auto text = scratch.run({"summary", program, planted});
    CHECK_THAT(text.out,
               Catch::Contains("Balancing every compute phase saves " +
                               std::to_string(balanced.get<std::uint64_t>()) + " cycles"));
  }

  SECTION("whatif's factors compose with those the device ran at, as the device runs the two") {
    // measured holds the factors of the run given to whatif, edit the change whatif applies on
    // top, and device the factors of a real run at the product of the two.
    struct Case {
      std::vector<std::string> measured;
      std::vector<std::string> edit;
      std::vector<std::string> device;
    };
    // The device factor is the product of the other two: 1.25 * 0.9 = 1.125 for the kernel and 1.3
    // * 0.8 = 1.04 for the exchange. A new case has to keep this relation.
    const std::vector<Case> cases{
        {{"--kernel-factor", "gemm_f32_accumulate=1.25"},
         {"--kernel", "gemm_f32_accumulate=0.9"},
         {"--kernel-factor", "gemm_f32_accumulate=1.125"}},
        {{"--exchange-factor", "1.3"}, {"--exchange", "0.8"}, {"--exchange-factor", "1.04"}},
    };
    for (const auto& test : cases) {
      INFO(test.edit.back());
      auto measured = test.measured;
      // The same granularity and plant go into both runs of a case, and simulate adds the same
      // seed and jitter, so the factor alone sets them apart.
      measured.insert(measured.end(), {"--granularity", "step", "--slow", "11:5:50000"});
      simulate(scratch / "measured.vrun", measured);
      auto device = test.device;
      device.insert(device.end(), {"--granularity", "step", "--slow", "11:5:50000"});
      simulate(scratch / "device.vrun", device);
      std::vector<std::string> whatif{"whatif", program, scratch / "measured.vrun", "--json"};
      whatif.insert(whatif.end(), test.edit.begin(), test.edit.end());
      const auto replayed = scratch.run(whatif);
      INFO(replayed.err);
      REQUIRE(replayed.exit_code == 0);
      // The comparison is exact, so the replay has to round scaled cycles to the same totals as
      // the device, not merely come close.
      CHECK(nlohmann::json::parse(replayed.out)["predicted_cycles"].get<std::uint64_t>() ==
            run_cycles(scratch / "device.vrun"));
    }
  }

  SECTION("a run seeded alike is the same run") {
    simulate(scratch / "again.vrun", {"--slow", "11:5:50000"});
    // Compares the files byte for byte. They have different names, so a run file may hold neither
    // its own path nor the time it was written.
    CHECK(slurp(scratch / "again.vrun") == slurp(planted));
    // The counterpart: with seed 5 and all else equal the bytes must differ, which shows that the
    // seed reaches the run.
    simulate(scratch / "other.vrun", {"--slow", "11:5:50000"}, "5");
    CHECK(slurp(scratch / "other.vrun") != slurp(planted));
  }

  SECTION("check exits 1 on a regression beyond the bound, 0 within it") {
    // The baseline run comes first and the run under test second. The planted delay exceeds a
    // bound of 1 but not the bound of 1000 used below.
    const auto regressed = scratch.run({"check", program, clean, planted, "--max-regression", "1"});
    CHECK(regressed.exit_code == 1);
    CHECK_THAT(regressed.out, Catch::Contains("Regressed"));
    CHECK_THAT(regressed.out, Catch::Contains("phase 6 epoch 0"));
    // The stretch that grew names where it spent most: the planted phase.
    CHECK_THAT(regressed.out, Catch::Contains("phase 5 gemm_f32_accumulate"));
    CHECK(scratch.run({"check", program, clean, planted, "--max-regression", "1000"}).exit_code ==
          0);
    // With the runs swapped the second is the faster one, and a gain passes even at a bound of 0.
    CHECK(scratch.run({"check", program, planted, clean, "--max-regression", "0"}).exit_code == 0);
    // No growth at all against a bound of 0 also passes, so the bound itself is still allowed.
    CHECK(scratch.run({"check", program, planted, planted, "--max-regression", "0"}).exit_code ==
          0);
  }

  SECTION("check holds a run of another build of the model with --program-b") {
    // The same model compiled again: another program file (its bytes differ
    // in a name), the same phases.
    auto text = slurp(program);
    // 14 is the length of the quoted name with both its quotes, and the new name is as long. If
    // the generator stopped writing this name, find would return npos and replace would throw, so
    // the test cannot go on with an unchanged program.
    text.replace(text.find("\"layer 0 GeLU\""), 14, "\"layer 0 gelu\"");
    scratch.write("rebuilt.json", text);
    const auto rebuilt = scratch / "rebuilt.json";
    const auto rebuilt_run = scratch / "rebuilt.vrun";
    // Uses the seed, jitter and plant of the planted run, so check should find the same regression
    // across the two builds.
    REQUIRE(scratch
                .run({"simulate", rebuilt, "--jitter", "10", "--seed", "4", "--slow", "11:5:50000",
                      "-o", rebuilt_run})
                .exit_code == 0);
    // Without the second program the run is refused with 65, distinct from 1 for a regression and
    // 64 for a usage error.
    const auto without =
        scratch.run({"check", program, clean, rebuilt_run, "--max-regression", "1"});
    CHECK(without.exit_code == 65);
    CHECK_THAT(without.err, Catch::Contains("this run belongs to another program"));
    const auto across = scratch.run(
        {"check", program, clean, rebuilt_run, "--program-b", rebuilt, "--max-regression", "1"});
    CHECK(across.exit_code == 1);
    CHECK_THAT(across.out, Catch::Contains("phase 5 gemm_f32_accumulate"));
    // A renamed label must not keep the phases of the two builds from being matched.
    CHECK_THAT(across.out, !Catch::Contains("do not align"));
  }

  SECTION("edits and plants the program does not have are usage errors") {
    struct Case {
      std::vector<std::string> arguments;
      std::string message;
    };
    // The program has 20 tiles, numbered 0 to 19, and phases 0 to 7, so tile 20 and phase 8 are
    // the first values out of range. Phases 2 and 4 exist but are exchange phases, where a tile
    // cannot be slowed.
    const std::vector<Case> cases{
        {{"simulate", program, "--slow", "20:5:100", "-o", scratch / "x.vrun"},
         "logical tile 20 is not in the program"},
        {{"simulate", program, "--slow", "3:4:100", "-o", scratch / "x.vrun"},
         "phase 4 is an exchange phase"},
        {{"simulate", program, "--slow", "3:8:100", "-o", scratch / "x.vrun"},
         "phase 8 is beyond the schedule, whose phases are 0 to 7"},
        {{"simulate", program, "--kernel-factor", "nothing=2", "-o", scratch / "x.vrun"},
         "no command of the program runs kernel \"nothing\""},
        {{"whatif", program, planted, "--kernel", "nothing=2"}, "its kernels are"},
        {{"whatif", program, planted, "--kernel", "gelu_c16_to_a8=fast"}, "expected a factor"},
        {{"whatif", program, planted, "--tile", "3:2:100"}, "phase 2 is an exchange phase"},
        {{"whatif", program, planted, "--balance", "99"}, "beyond the schedule"},
        {{"whatif", program, planted, "--tile", "99:1:100"}, "logical tile 99 is not in"},
        {{"check", program, clean, planted}, "--max-regression is required"},
    };
    for (const auto& test : cases) {
      INFO(test.arguments[0] << " " << test.message);
      const auto result = scratch.run(test.arguments);
      // The exit code and the message are both checked, since the cases share code 64 and just the
      // message tells which argument was refused.
      CHECK(result.exit_code == 64);
      CHECK_THAT(result.err, Catch::Contains(test.message));
    }
    // This run is well formed, yet whatif turns it down with 64 because graph granularity is too
    // coarse for its replay.
    simulate(scratch / "graph.vrun", {"--granularity", "graph"});
    const auto graph = scratch.run({"whatif", program, scratch / "graph.vrun"});
    CHECK(graph.exit_code == 64);
    CHECK_THAT(graph.err, Catch::Contains("graph granularity"));
    // summary says what a planted delay at graph granularity cannot show,
    // once, instead of "no slow tile".
    simulate(scratch / "graph-planted.vrun", {"--granularity", "graph", "--slow", "11:5:20000"});
    // Unlike whatif, summary still succeeds on such a run, and says what it could not see instead
    // of reporting that there is nothing to find.
    const auto summary = scratch.run({"summary", program, scratch / "graph-planted.vrun"});
    CHECK(summary.exit_code == 0);
    CHECK_THAT(summary.out, Catch::Contains("This run was profiled at graph granularity"));
    CHECK_THAT(summary.out, !Catch::Contains("No slow tile"));
    const auto json = nlohmann::json::parse(
        scratch.run({"summary", program, scratch / "graph-planted.vrun", "--json"}).out);
    CHECK_THAT(json["unseen"].get<std::string>(), Catch::Contains("graph granularity"));
  }
}

TEST_CASE("the demo's first finding is its planted tile, confirmed by the device",
          "[tool][diagnosis]") {
  const Scratch scratch;
  const auto demo = scratch.run({"demo", "--out", scratch / "demo"});
  INFO(demo.err);
  REQUIRE(demo.exit_code == 0);
  const auto findings = demo.out.find("What to fix");
  REQUIRE(findings != std::string::npos);
  // The search starts at the heading, so the tile's line has to stand below it and not just
  // anywhere in the output.
  CHECK(demo.out.find("1. tile 981 is slow in phase 5", findings) != std::string::npos);
  // The demo wraps its sentences, so a break could fall inside the phrases looked for below;
  // joining the words first makes the checks independent of where lines end.
  const auto words = words_of(demo.out);
  CHECK_THAT(words, Catch::Contains("confirmed: the device, run again with tile 981 at its "
                                    "phase's median, saves") &&
                        Catch::Contains(", as predicted"));
  CHECK_THAT(words, Catch::Contains("Simulated device: seed 1, jitter 20 per mille"));
  // Compared with an empty list rather than tested for emptiness, so that a failure prints the
  // lines that are too wide.
  CHECK(lines_wider_than_a_terminal(demo.out) == std::vector<std::string>{});
}

TEST_CASE("summary fits a terminal however many tiles the device slowed", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  std::vector<std::string> simulate{"simulate", scratch / "p.json", "-o", scratch / "r.vrun"};
  // Plants a different delay on each of the 20 tiles, from 1000 cycles on tile 0 to 1000 + 700 *
  // 19 = 14300 on tile 19, which makes the description of the device far longer than one line.
  for (int tile = 0; tile < 20; ++tile) {
    simulate.insert(simulate.end(),
                    {"--slow", std::to_string(tile) + ":5:" + std::to_string(1000 + 700 * tile)});
  }
  REQUIRE(scratch.run(simulate).exit_code == 0);
  const auto summary =
      scratch.run({"summary", scratch / "p.json", scratch / "r.vrun", "--top", "30"});
  REQUIRE(summary.exit_code == 0);
  // Tile 19 is the last one planted, so finding it shows that the long list is wrapped and not cut
  // short.
  CHECK_THAT(summary.out, Catch::Contains("tile 19 slow in phase 5 by 14300 cycles"));
  CHECK(lines_wider_than_a_terminal(summary.out) == std::vector<std::string>{});
}

TEST_CASE("diff is all zeros for a run and itself, and names a planted slow tile first", "[tool]") {
  const Scratch scratch;
  // The generator's seed makes two different programs of the same shape: same tiles, same layers.
  // The last part of the test relies on both facts.
  for (const auto& [seed, name] : {std::pair{"1", "p.json"}, std::pair{"2", "q.json"}}) {
    REQUIRE(scratch
                .run({"generate", "--seed", seed, "--tiles", "20", "--layers", "2", "-o",
                      scratch / name})
                .exit_code == 0);
  }
  // The first plant adds 0 cycles, so both runs are made by the same command and differ just by
  // tile 11's 50000 cycles in phase 5.
  for (const auto& [slow, name] :
       {std::pair{"0:1:0", "a.vrun"}, std::pair{"11:5:50000", "b.vrun"}}) {
    REQUIRE(scratch
                .run({"simulate", scratch / "p.json", "--slow", slow, "--jitter", "10", "-o",
                      scratch / name})
                .exit_code == 0);
  }
  // Puts the subcommand in front and the shared options at the end, so callers pass the program,
  // the two runs and any further options. Groups of 4 tiles put tile 11 in the group 8-11.
  const auto diff = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "diff");
    arguments.insert(arguments.end(), {"--group-size", "4", "--json"});
    const auto outcome = scratch.run(arguments);
    INFO(outcome.err);
    REQUIRE(outcome.exit_code == 0);
    return nlohmann::json::parse(outcome.out);
  };

  const auto same = diff({scratch / "p.json", scratch / "a.vrun", scratch / "a.vrun"});
  CHECK(same["run"]["difference"] == 0);
  for (const auto* rows : {"phases", "kernels", "tile_groups"}) {
    // An empty table would let the loop below pass without checking anything.
    REQUIRE_FALSE(same[rows].empty());
    for (const auto& row : same[rows]) {
      CHECK(row["difference"] == 0);
      CHECK(row["a"] == row["b"]);
      CHECK(row["ratio"] == 1.0);
    }
  }

  const auto slower = diff({scratch / "p.json", scratch / "a.vrun", scratch / "b.vrun"});
  // Just the sign is checked here: the run grows by the part of the delay that outlasts the other
  // tiles. Had tile 11 been 30 cycles ahead of the slowest, the run would grow by 49970.
  CHECK(slower["run"]["difference"].get<std::int64_t>() > 0);
  CHECK(slower["phases"][0]["name"] == "5 Compute gemm_f32_accumulate");
  // Rows come with the largest difference first. Phase 5 accounts for the whole growth of the run,
  // and the next row is already 0.
  CHECK(slower["phases"][0]["difference"] == slower["run"]["difference"]);
  CHECK(slower["phases"][1]["difference"] == 0);
  CHECK(slower["tile_groups"][0]["name"] == "8-11");
  // Tile groups and kernels count the cycles the tiles themselves spent, so here the planted 50000
  // appears in full, whatever the run as a whole gained.
  CHECK(slower["tile_groups"][0]["difference"] == 50000);
  CHECK(slower["kernels"][0]["difference"] == 50000);

  const auto table =
      scratch.run({"diff", scratch / "p.json", scratch / "a.vrun", scratch / "b.vrun"});
  REQUIRE(table.exit_code == 0);
  // The table's heading counts the phases that changed, which is one, in line with the zero in the
  // second JSON row above.
  CHECK_THAT(table.out, Catch::Contains("Phases (cycles of the run each accounts for): 1 of"));
  CHECK_THAT(table.out, Catch::Contains("+50000"));

  // Another program with the same phases and kernels compares by name; a run
  // given with the wrong program is refused.
  REQUIRE(scratch.run({"simulate", scratch / "q.json", "-o", scratch / "c.vrun"}).exit_code == 0);
  // The second run was made from q.json, so its program has to be given with --program-b.
  const auto other = diff({scratch / "p.json", scratch / "a.vrun", scratch / "c.vrun",
                           "--program-b", scratch / "q.json"});
  CHECK(other["phases"].size() == same["phases"].size());
  for (const auto& row : other["phases"]) {
    // A null on either side would mean a phase found in just one of the programs. Together with
    // the equal row count this shows that the phases were paired by name.
    CHECK_FALSE(row["a"].is_null());
    CHECK_FALSE(row["b"].is_null());
  }
  // The same two runs as above without --program-b: c.vrun is then held against p.json and refused
  // with 65, and the message names the run file at fault.
  const auto wrong =
      scratch.run({"diff", scratch / "p.json", scratch / "a.vrun", scratch / "c.vrun"});
  CHECK(wrong.exit_code == 65);
  CHECK_THAT(wrong.err, Catch::Contains("c.vrun: this run belongs to another program"));
}
