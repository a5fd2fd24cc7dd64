// vorn-profile end to end: a program's index answers as the program does,
// and a stale or damaged one is rebuilt.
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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>

namespace fs = std::filesystem;
using vorn_profile_testing::check_same_without_index;
using vorn_profile_testing::make_demo;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

TEST_CASE("a program's index answers as the program does; a stale or damaged one is rebuilt",
          "[tool][index]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const auto indexes = [&] {
    std::vector<fs::path> found;
    if (fs::exists(scratch / "cache/vorn")) {
      for (const auto& entry : fs::directory_iterator(scratch / "cache/vorn")) {
        found.push_back(entry.path());
      }
    }
    return found;
  };
  const std::vector<std::string> decode{"decode", program, run, "--json"};

  const auto first = scratch.run(decode);
  REQUIRE(first.exit_code == 0);
  CHECK(first.err.empty());
  REQUIRE(indexes().size() == 1);
  const auto index = indexes().front().string();
  CHECK(index.ends_with("-step.vidx"));

  // Read through the index, the run decodes and exports as from the program.
  const auto again = scratch.run(decode);
  REQUIRE(again.exit_code == 0);
  CHECK(again.out == first.out);
  CHECK(again.err.empty());
  for (const auto* format : {"chrome", "perfetto", "speedscope"}) {
    INFO(format);
    REQUIRE(scratch.run({"export", program, run, "--format", format, "-o", scratch / "indexed"})
                .exit_code == 0);
    REQUIRE(scratch
                .run({"--no-index", "export", program, run, "--format", format, "-o",
                      scratch / "direct"})
                .exit_code == 0);
    CHECK(slurp(scratch / "indexed") == slurp(scratch / "direct"));
    fs::remove(scratch / "indexed");
    fs::remove(scratch / "direct");
  }
  // What summarises or compares runs or lays out the memory needs nothing
  // the index lacks: the summary, the run page, the database, the
  // comparison and the memory profile read through it are the program's,
  // byte for byte, with nothing said on standard error.
  const std::vector<std::vector<std::string>> whole_run{
      {"summary", program, run},
      {"summary", program, run, "--json"},
      {"report", program, run, "-o", scratch / "out"},
      {"export", program, run, "--format", "sqlite", "-o", scratch / "out"},
      {"diff", program, run, run},
      {"check", program, run, run, "--max-regression", "1"},
      {"validate", program, run},
      {"memory", program},
      {"memory", program, "--tile", "3"},
      {"memory", program, "--json"},
      {"memory", program, "--html", "-o", scratch / "out"},
  };
  for (const auto& command : whole_run) {
    INFO(command.front() << " " << command.back());
    // Each reads the index (marking it used: its time moves on).
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(index, long_ago);
    check_same_without_index(scratch, command, scratch / "out");
    CHECK(fs::last_write_time(index) > long_ago);
  }

  // steps reads the index that decode kept, at its granularity.
  for (const bool json : {true, false}) {
    std::vector<std::string> steps{"steps", program, "--tile", "5", "--granularity", "step"};
    if (json) {
      steps.emplace_back("--json");
    }
    auto direct = steps;
    direct.insert(direct.begin(), "--no-index");
    const auto indexed = scratch.run(steps);
    REQUIRE(indexed.exit_code == 0);
    CHECK(indexed.err.empty());
    CHECK(indexed.out == scratch.run(direct).out);
  }

  struct Damage {
    const char* what;
    std::function<void()> apply;
    const char* note;
  };
  const auto bytes = slurp(index);
  const std::vector<Damage> damages{
      {"a byte changed",
       [&] {
         auto changed = bytes;
         changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x40);
         scratch.write("cache/vorn/" + fs::path(index).filename().string(), changed);
       },
       "the checksum does not match"},
      {"cut short",
       [&] {
         scratch.write("cache/vorn/" + fs::path(index).filename().string(),
                       bytes.substr(0, bytes.size() / 3));
       },
       "the payload is"},
      {"the program file written again",
       [&] {
         const auto text = slurp(program);
         fs::remove(program);
         scratch.write("demo/program.json", text);
       },
       "is stale: the program file changed since"},
  };
  for (const auto& damage : damages) {
    INFO(damage.what);
    damage.apply();
    const auto rebuilt = scratch.run(decode);
    REQUIRE(rebuilt.exit_code == 0);
    CHECK(rebuilt.out == first.out);
    CHECK_THAT(rebuilt.err, Catch::Contains(damage.note) && Catch::Contains("rebuilding it"));
    const auto after = scratch.run(decode);
    CHECK(after.out == first.out);
    CHECK(after.err.empty());
  }

  // An index does not make a run of another program pass for this one's.
  const auto other = scratch.run({"demo", "--tiles", "12", "--layers", "2", "--granularity", "step",
                                  "--seed", "9", "--out", scratch / "other"});
  REQUIRE(other.exit_code == 0);
  const auto foreign = scratch.run({"decode", program, scratch / "other/run.vrun"});
  CHECK(foreign.exit_code == 65);
  CHECK_THAT(foreign.err, Catch::Contains("this run belongs to another program"));
  // Nor does the first run of a comparison, whose program the second shares.
  for (const bool indexed : {true, false}) {
    for (const auto* command : {"diff", "check"}) {
      INFO(command << (indexed ? "" : " --no-index"));
      std::vector<std::string> words{command, program, run, scratch / "other/run.vrun"};
      if (std::string_view(command) == "check") {
        words.insert(words.end(), {"--max-regression", "1"});
      }
      if (!indexed) {
        words.insert(words.begin(), "--no-index");
      }
      const auto compared = scratch.run(words);
      CHECK(compared.exit_code == 65);
      CHECK_THAT(compared.err, Catch::Contains("other/run.vrun") &&
                                   Catch::Contains("this run belongs to another program"));
    }
  }
  // A second run at another granularity is profiled at its own.
  REQUIRE(scratch.run({"simulate", program, "--granularity", "phase", "-o", scratch / "phase.vrun"})
              .exit_code == 0);
  check_same_without_index(scratch, {"diff", program, run, scratch / "phase.vrun"},
                           scratch / "none");
  const auto across =
      scratch.run({"check", program, scratch / "phase.vrun", run, "--max-regression", "100"});
  CHECK(across.exit_code == 0);
  CHECK(across.err.empty());

  // --no-index keeps none; a cache that cannot be made is noted and passed by.
  fs::remove_all(scratch / "cache");
  REQUIRE(scratch.run({"--no-index", "decode", program, run}).exit_code == 0);
  CHECK(indexes().empty());
  scratch.write("cache", "a file where the cache folder would be");
  const auto unkept = scratch.run(decode);
  CHECK(unkept.exit_code == 0);
  CHECK(unkept.out == first.out);
  CHECK_THAT(unkept.err,
             Catch::Contains("cannot be made") && Catch::Contains("going on without an index"));
}

TEST_CASE("the first command to keep a program's index answers as one that reads no index, and "
          "keeps the same index",
          "[tool][index]") {
  // Each lays memory out into the index's field before it profiles the
  // board, keeps the field aside meanwhile and takes what it asks of memory
  // (all of it, the peaks alone, none) on the way.
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const auto out = scratch / "out";
  const auto kept = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(scratch / "cache/vorn")) {
      found.push_back(entry.path());
    }
    REQUIRE(found.size() == 1);
    return found.front();
  };
  REQUIRE(scratch.run({"decode", program, run, "--tile", "3"}).exit_code == 0);
  const auto reference = slurp(kept());
  REQUIRE_FALSE(reference.empty());
  const std::vector<std::vector<std::string>> commands{
      {"summary", program, run},
      {"summary", program, run, "--json"},
      {"report", program, run, "-o", out},
      {"export", program, run, "--format", "sqlite", "-o", out},
      {"export", program, run, "--format", "chrome", "-o", out},
      {"diff", program, run, run},
      {"check", program, run, run, "--max-regression", "1"},
  };
  for (const auto& command : commands) {
    INFO(command.front() << " " << command.back());
    fs::remove_all(scratch / "cache");
    fs::remove(out);
    const auto keeping = scratch.run(command);
    INFO(keeping.err);
    REQUIRE(keeping.exit_code == 0);
    const auto keeping_file = fs::exists(out) ? slurp(out) : "";
    CHECK(slurp(kept()) == reference);
    fs::remove(out);
    auto direct_command = command;
    direct_command.insert(direct_command.begin(), "--no-index");
    const auto direct = scratch.run(direct_command);
    REQUIRE(direct.exit_code == 0);
    CHECK(keeping.out == direct.out);
    CHECK(keeping_file == (fs::exists(out) ? slurp(out) : ""));
  }

  // Without an index, the database's field waits where temporary files go
  // and leaves nothing there; with nowhere to wait, it is held, and the
  // database is the same.
  fs::create_directories(scratch / "tmp");
  const std::vector<std::string> database{"--no-index", "export", program, run,      "--format",
                                          "sqlite",     "-o",     out,     "--force"};
  REQUIRE(scratch.run(database, true, "TMPDIR='" + (scratch / "tmp") + "'").exit_code == 0);
  const auto parked = slurp(out);
  CHECK(fs::is_empty(scratch / "tmp"));
  REQUIRE(scratch.run(database, true, "TMPDIR='" + (scratch / "missing") + "'").exit_code == 0);
  CHECK(slurp(out) == parked);
  CHECK_FALSE(parked.empty());
}
