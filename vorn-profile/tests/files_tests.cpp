// vorn-profile end to end: the demo's files read back, the JSON outputs equal
// the libraries' records, and bad invocations and bad files fail with their
// exit code and a message.
#include "tool_fixture.hpp"

#include <vorn/board.hpp>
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

// Every command works on the same demo files in a fresh scratch folder. The JSON outputs are
// checked against each other, so a change that shifts decode and steps alike would pass here; the
// next test compares steps with the library itself.
TEST_CASE("the demo's files validate and decode", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const auto validate = scratch.run({"validate", program, run, "--json"});
  // REQUIRE ends the test here, because parsing the output of a failed command would only bury the
  // real failure under a JSON error.
  REQUIRE(validate.exit_code == 0);
  const auto verdict = nlohmann::json::parse(validate.out);
  CHECK(verdict["valid"] == true);
  CHECK(verdict["problems"].empty());

  const auto decoded = scratch.run({"decode", program, run, "--tile", "5", "--json"});
  REQUIRE(decoded.exit_code == 0);
  const auto report = nlohmann::json::parse(decoded.out);
  CHECK(report["granularity"] == "step");
  // --tile narrows the report to one entry, so tile 5 sits at index 0 of the list and not at index
  // 5.
  REQUIRE(report["tiles"].size() == 1);
  const auto& tile = report["tiles"][0];
  CHECK(tile["logical_tile"] == 5);
  // The physical number comes from the exchange library's own mapping, so the test holds no second
  // copy of that table.
  CHECK(tile["physical_tile"] == vorn_exchange::R816.physical_tile(5));

  // The granularity has to be the one the run was recorded at, which the report above gave as
  // step. At another one the list could differ in length and its entries would no longer pair with
  // the samples by index.
  const auto steps =
      scratch.run({"steps", program, "--tile", "5", "--granularity", "step", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  // Equal lengths are required before the loop, since it indexes both lists with the same counter.
  REQUIRE(listed["steps"].size() == tile["samples"].size());
  for (std::size_t index = 0; index < tile["samples"].size(); ++index) {
    const auto& sample = tile["samples"][index];
    const auto& step = listed["steps"][index];
    CHECK(sample["local_index"] == index);
    CHECK(sample["kind"] == step["kind"]);
    CHECK(sample["operation"] == step["operation"]);
    CHECK(sample["phase"] == step["phase"]);
    // Both cycles are read as unsigned 32-bit values, so the difference is taken modulo 2^32 and
    // holds even if the counter wraps between them: a start of 4294967290 and an end of 10 give
    // 16. Wider or signed types would give a negative or huge number there.
    const std::uint32_t cycles =
        sample["end_cycle"].get<std::uint32_t>() - sample["start_cycle"].get<std::uint32_t>();
    CHECK(sample["cycles"] == cycles);
  }

  // The demo's memory map page is the one `memory --html` writes, which
  // replaces a file only with --force.
  const auto page = scratch / "page.html";
  REQUIRE(scratch.run({"memory", program, "--html", page}).exit_code == 0);
  const auto demo_page = slurp(scratch / "demo/memory.html");
  CHECK(slurp(page) == demo_page);
  CHECK_THAT(demo_page, Catch::Contains("id=\"memory-data\""));
  // The same command succeeded a moment ago; it fails now because its own page is in the way. The
  // order of these runs matters.
  CHECK(scratch.run({"memory", program, "--html", page}).exit_code == 73);
  CHECK(scratch.run({"memory", program, "--html", page, "--force"}).exit_code == 0);
  // The page still exists and --force is absent, yet the code is 64 and not 73: the clash of
  // --html with --json is reported ahead of the existing file.
  CHECK(scratch.run({"memory", program, "--html", page, "--json"}).exit_code == 64);
}

TEST_CASE("the JSON outputs equal the library's records", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program_path = scratch / "demo/program.json";
  const auto program = vorn_files::read_program(slurp(program_path));
  REQUIRE(program.has_value());

  // No --granularity is given, so this also pins the command's default: the records it must equal
  // are built with Phase below.
  const auto steps = scratch.run({"steps", program_path, "--tile", "7", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  // The command takes a logical tile number while programs is indexed by position. The two agree
  // as long as the demo keeps its programs in tile order, with tile 7 at index 7.
  const auto expected = vorn_runtime::profile_steps(program->graph.schedule, program->programs[7],
                                                    vorn_runtime::ProfileGranularity::Phase);
  REQUIRE(listed["steps"].size() == expected.steps.size());
  for (std::size_t index = 0; index < expected.steps.size(); ++index) {
    const auto& step = expected.steps[index];
    const auto& json = listed["steps"][index];
    CHECK(json["operation"] == step.operation);
    CHECK(json["kernel"] == step.kernel);
    CHECK(json["epoch"] == step.epoch);
    REQUIRE(json["metadata"].size() == step.metadata.size());
    for (std::size_t entry = 0; entry < step.metadata.size(); ++entry) {
      CHECK(json["metadata"][entry]["name"] == step.metadata[entry].name);
      CHECK(json["metadata"][entry]["value"] == step.metadata[entry].value);
    }
  }
  REQUIRE(listed["boundaries"].size() == expected.boundaries.size());
  for (std::size_t index = 0; index < expected.boundaries.size(); ++index) {
    CHECK(listed["boundaries"][index]["after_sync"] == expected.boundaries[index].after_sync);
    CHECK(listed["boundaries"][index]["after_step"] == expected.boundaries[index].after_step);
  }

  const auto memory = scratch.run({"memory", program_path, "--tile", "2", "--json"});
  REQUIRE(memory.exit_code == 0);
  // The parsed document is a temporary that dies at the end of this statement. Plain auto copies
  // the regions out of it; a reference would dangle.
  const auto regions = nlohmann::json::parse(memory.out)["tiles"][0]["regions"];
  const auto profile = vorn_runtime::allocator_memory_profile(program->graph);
  REQUIRE(profile.has_value());
  // The library's profile covers the whole program, so tile 2 is at index 2 here, while the
  // filtered JSON above has it at index 0.
  const auto& tile = profile->tiles[2];
  REQUIRE(regions.size() == tile.regions.size());
  for (std::size_t index = 0; index < regions.size(); ++index) {
    CHECK(regions[index]["name"] == tile.regions[index].name);
    CHECK(regions[index]["address"] == tile.regions[index].address);
    CHECK(regions[index]["live_until"] == tile.regions[index].live_until);
  }
}

TEST_CASE("bad invocations and bad files fail with their exit code and a message", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const std::string text = slurp(program);
  // Changes the first match alone. If the text is not found, find gives npos and replace throws
  // std::out_of_range, so a change in the file's layout fails the test instead of quietly writing
  // an undamaged file.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  scratch.write("truncated.json", text.substr(0, text.size() / 3));
  scratch.write("version.json", replaced("\"version\":1", "\"version\":7"));
  // 65536 is one more than 65535, the largest value 16 bits hold, so the number is refused while
  // reading, before any check of the program as a whole.
  scratch.write("range.json", replaced("\"tile_count\":12", "\"tile_count\":65536"));
  // A line break inside an empty array leaves the JSON value the same but changes the file's
  // bytes, which is enough for the run to count as another program's.
  scratch.write("other.json", replaced("\"layouts\":[]", "\"layouts\":[\n]"));
  // The twelve programs stay, numbered 0 to 11, so with a count of 11 the last one is no longer
  // below it.
  scratch.write("bad.json", replaced("\"tile_count\":12", "\"tile_count\":11"));
  // Tile 3 runs a phase the schedule does not have: only the builder, past
  // --no-validate, meets it.
  scratch.write("beyond.json", replaced("{\"tile\":3,\"steps\":[",
                                        "{\"tile\":3,\"steps\":[\n"
                                        "{\"kind\":\"idle_compute\",\"op\":1,\"phase\":99},"));
  // A tensor placed over half of tile 0's input while the input is live.
  scratch.write("overlap.json",
                replaced("\"allocations\":[",
                         "\"allocations\":[{\"tensor\":99999,\"tile\":0,\"address\":311808,"
                         "\"size\":1024,\"live_from\":0,\"live_until\":2,\"kind\":\"home\"},"));
  const std::string run_bytes = slurp(run);
  scratch.write("short.vrun", run_bytes.substr(0, run_bytes.size() - 5));
  // Known content, compared again at the end to show that a refused generate left the file alone.
  scratch.write("exists.json", "keep me");

  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    // Each of these must appear somewhere in the output, in no set order.
    std::vector<std::string> words;
  };
  // The codes follow sysexits.h: 64 for a bad command line, 65 for bad contents, 66 for an input
  // that cannot be opened, 73 for an output that cannot be created. In the overlap case, address
  // 311808 is 0x4c200 and 1024 bytes reach 0x4c600; the shared range stops at 0x4c400, where the
  // input ends, so 512 bytes clash. The added tensor goes in front and becomes allocation 0, which
  // makes tensor 1 allocation 1.
  const std::vector<Case> cases{
      {{"decode", scratch / "missing.json", run}, 66, {"missing.json: no such file"}},
      {{"validate", scratch / "demo"}, 66, {"is a directory"}},
      {{"validate", scratch / "truncated.json"}, 65, {"truncated.json: at ", "line"}},
      {{"steps", scratch / "version.json", "--tile", "0"},
       65,
       {"unsupported program file version 7"}},
      {{"memory", scratch / "range.json"}, 65, {"at /schedule/tile_count", "out of range"}},
      {{"decode", scratch / "other.json", run},
       65,
       {"run.vrun: this run belongs to another program"}},
      {{"decode", program, scratch / "short.vrun"}, 65, {"short.vrun", "truncated"}},
      {{"validate", scratch / "bad.json"},
       65,
       {"bad.json: program 11: is for tile 11, which is not below the tile count 11"}},
      {{"decode", scratch / "bad.json", run}, 65, {"refused; --no-validate goes on regardless"}},
      {{"validate", scratch / "overlap.json"},
       65,
       {"overlap.json: allocation 1 (tensor 1): shares bytes 0x4c200 to 0x4c400 of tile 0 with "
        "allocation 0 (tensor 99999) while both are live, from phase 0"}},
      {{"generate", "--tiles", "4", "-o", scratch / "exists.json"},
       73,
       {"exists.json: already exists; give --force to replace it"}},
      {{"simulate", scratch / "bad.json", "-o", scratch / "never.vrun"}, 65, {"bad.json"}},
      {{"steps", program, "--tile", "999"},
       64,
       {"logical tile 999 is not in the program, whose 12 tiles are numbered up to 11"}},
      {{"decode", program, run, "--tile", "12"},
       64,
       {"logical tile 12 is not in the program, whose 12 tiles are numbered up to 11"}},
      {{"decode", program, run, "--tile", "abc"},
       64,
       {"expected a logical tile number, got \"abc\""}},
      {{"validate", scratch / "beyond.json"}, 65, {"tile 3, lowered step 0", "phase 99"}},
      {{"--no-validate", "steps", scratch / "beyond.json", "--tile", "3"},
       65,
       {"beyond.json: tile 3 (program 3): the profile builder failed: ", "99"}},
      {{"--no-validate", "simulate", scratch / "beyond.json", "-o", scratch / "never.vrun"},
       65,
       {"beyond.json: tile 3 (program 3): the profile builder failed: ", "99"}},
      {{"steps", program}, 64, {"--tile is required"}},
      {{"frobnicate"}, 64, {"unknown subcommand \"frobnicate\""}},
      {{"sumary", program, run}, 64, {"unknown subcommand \"sumary\"; did you mean \"summary\"?"}},
      {{"summary", run, program},
       65,
       {"program.json: this looks like a program file (JSON), where a run file is expected",
        "comes first: ", " summary PROGRAM RUN"}},
      {{"decode", program, program},
       65,
       {"program.json: this looks like a program file (JSON), where a run file is expected",
        " decode PROGRAM RUN"}},
      {{"check", run, program, run, "--max-regression", "1"},
       65,
       {"where a run file is expected", " check PROGRAM BASELINE CANDIDATE"}},
      {{"steps", program, "--tile", "99999"}, 64, {"--tile", "99999", "0 to 65535"}},
      {{"demo", "--granularity", "epoch"}, 64, {"epoch"}},
  };
  for (const auto& test : cases) {
    // A case may have a single argument, as frobnicate does: 1 % 1 is 0, so the first word is
    // shown twice instead of at() throwing. With two or more arguments the index is 1.
    INFO(test.arguments.front() << " " << test.arguments.at(1 % test.arguments.size()));
    const auto outcome = scratch.run(test.arguments);
    INFO(outcome.err);
    // CHECK, unlike REQUIRE, lets the remaining cases run after a mismatch.
    CHECK(outcome.exit_code == test.exit_code);
    // validate lists a program's problems as its output; every failure to read
    // is a message on standard error.
    for (const auto& word : test.words) {
      CHECK_THAT(outcome.err + outcome.out, Catch::Contains(word));
    }
    // Standard error may be empty when the findings went to standard output, so the prefix is
    // asked for only when something was written there.
    if (!outcome.err.empty()) {
      CHECK_THAT(outcome.err, Catch::StartsWith("vorn-profile: "));
    }
  }
  // Nothing failed half-way into a file.
  CHECK(slurp(scratch / "exists.json") == "keep me");
  CHECK_FALSE(fs::exists(scratch / "never.vrun"));
  // A leftover temporary file with a dot name would show up here. The iterator skips the "." and
  // ".." entries itself and does not go into subfolders, so this covers the folder the refused
  // outputs were aimed at.
  for (const auto& entry : fs::directory_iterator(scratch / "")) {
    CHECK_FALSE(entry.path().filename().string().starts_with("."));
  }
}
