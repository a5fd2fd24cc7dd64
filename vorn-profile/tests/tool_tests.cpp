// vorn-profile end to end: the built executable run as a user runs it, its exit
// codes and messages, and its JSON outputs parsed and compared field by field
// with what the libraries give.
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
  // Extraction with >> skips whitespace of every kind, so blanks at either end vanish as well:
  // "a\n   b " becomes "a b". A blank or empty text gives an empty string.
  std::string out;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The output is empty only before the first word, so the separator goes before each later word
    // and none trails at the end.
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

/// The lines of `text` wider than a 100-column terminal, but for commands,
/// which stay whole to be pasted.
std::vector<std::string> lines_wider_than_a_terminal(const std::string& text) {
  // The lines themselves are returned, not a count or a flag, so a test that compares the result
  // with an empty vector prints the offending lines when it fails.
  std::vector<std::string> wide;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    // The width is counted in bytes, so a multi-byte UTF-8 character weighs more than its one
    // column and the limit errs on the strict side. A line of exactly 100 bytes passes. The first
    // word is read past indentation, and matching its end lets a command given by its full path
    // through as well.
    if (line.size() > 100 && first != "replay:" && !first.ends_with("vorn-profile")) {
      wide.push_back(line);
    }
  }
  return wide;
}

} // namespace

// The first decode's output is the yardstick for the whole test: the index may change how the
// program is read, but not a byte of what is printed. The steps build on each other, each starting
// from the index the one before left in the scratch cache folder.
TEST_CASE("a program's index answers as the program does; a stale or damaged one is rebuilt",
          "[tool][index]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // The folder is listed afresh at each call. The existence test is needed because
  // directory_iterator throws on a missing folder, and one of the later checks runs after the
  // whole cache was removed.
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
  // Exactly one index must be there, or front() below could pick the wrong file to damage.
  REQUIRE(indexes().size() == 1);
  const auto index = indexes().front().string();
  // The granularity is part of the file name; make_demo ran the demo at step granularity, and
  // decode is expected to keep its index at the run's own.
  CHECK(index.ends_with("-step.vidx"));

  // Read through the index, the run decodes and exports as from the program.
  const auto again = scratch.run(decode);
  REQUIRE(again.exit_code == 0);
  CHECK(again.out == first.out);
  CHECK(again.err.empty());
  // Both output files are removed at the end of each round, since an export replaces an existing
  // file only with --force and the second format would otherwise be refused.
  for (const auto* format : {"chrome", "perfetto"}) {
    INFO(format);
    REQUIRE(scratch.run({"export", program, run, "--format", format, "-o", scratch / "indexed"})
                .exit_code == 0);
    // The same export with the index switched off writes to a second file, so that the two can be
    // compared byte for byte.
    REQUIRE(scratch
                .run({"--no-index", "export", program, run, "--format", format, "-o",
                      scratch / "direct"})
                .exit_code == 0);
    CHECK(slurp(scratch / "indexed") == slurp(scratch / "direct"));
    fs::remove(scratch / "indexed");
    fs::remove(scratch / "direct");
  }
  // steps reads the index that decode kept, at its granularity.
  for (const bool json : {true, false}) {
    // The granularity must be given here, as steps lists phases by default and would then not
    // match the step index that decode kept.
    std::vector<std::string> steps{"steps", program, "--tile", "5", "--granularity", "step"};
    if (json) {
      steps.emplace_back("--json");
    }
    // A copy of the same command with --no-index put before the subcommand, so that the two runs
    // differ in nothing but the index.
    auto direct = steps;
    direct.insert(direct.begin(), "--no-index");
    const auto indexed = scratch.run(steps);
    REQUIRE(indexed.exit_code == 0);
    CHECK(indexed.err.empty());
    CHECK(indexed.out == scratch.run(direct).out);
  }

  // One way to spoil the index: a label for failure messages, the action that does the damage, and
  // the words the tool must use to say why it rebuilds.
  struct Damage {
    const char* what;
    std::function<void()> apply;
    const char* note;
  };
  // The intact bytes are read once, before any damage, and the first two cases derive from them,
  // so neither depends on what the case before it left on disk.
  const auto bytes = slurp(index);
  const std::vector<Damage> damages{
      {"a byte changed",
       [&] {
         auto changed = bytes;
         // Flipping a single bit makes the byte differ whatever its value was, and the file keeps
         // its length. Only its content can give it away, which is what the expected checksum note
         // says.
         changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x40);
         scratch.write("cache/vorn/" + fs::path(index).filename().string(), changed);
       },
       "the checksum does not match"},
      {"cut short",
       [&] {
         // Scratch::write takes a name relative to the scratch folder, so the index's full path is
         // cut down to its file name and joined to the cache folder again.
         scratch.write("cache/vorn/" + fs::path(index).filename().string(),
                       bytes.substr(0, bytes.size() / 3));
       },
       "the payload is"},
      {"the program file written again",
       [&] {
         // The text must be read before the file is removed. The new file holds the same bytes, so
         // the index has to be called stale although the content is unchanged, and the decode
         // after it must still print what the first one did.
         const auto text = slurp(program);
         fs::remove(program);
         scratch.write("demo/program.json", text);
       },
       "is stale: the program file changed since"},
  };
  // Each damage is followed by two decodes. The first must say why it rebuilds and still answer
  // correctly; the second must be silent, which shows that the rebuilt index was kept and is
  // accepted. That also hands the next case an intact index to start from.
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

  // --no-index keeps none; a cache that cannot be made is noted and passed by.
  fs::remove_all(scratch / "cache");
  REQUIRE(scratch.run({"--no-index", "decode", program, run}).exit_code == 0);
  CHECK(indexes().empty());
  // A regular file now sits where XDG_CACHE_HOME points, so no folder can be made below it. Unlike
  // a permission bit, this stops any user, root included. The decode must go on, print the same
  // output and exit 0, with the trouble told on standard error.
  scratch.write("cache", "a file where the cache folder would be");
  const auto unkept = scratch.run(decode);
  CHECK(unkept.exit_code == 0);
  CHECK(unkept.out == first.out);
  CHECK_THAT(unkept.err,
             Catch::Contains("cannot be made") && Catch::Contains("going on without an index"));
}

// The demo's program and run are read back through three subcommands whose answers have to agree
// with each other: validate finds no problems, decode gives the measured samples and steps gives
// what the program alone says should have been measured.
TEST_CASE("the demo's files validate and decode", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const auto validate = scratch.run({"validate", program, run, "--json"});
  REQUIRE(validate.exit_code == 0);
  const auto verdict = nlohmann::json::parse(validate.out);
  CHECK(verdict["valid"] == true);
  CHECK(verdict["problems"].empty());

  const auto decoded = scratch.run({"decode", program, run, "--tile", "5", "--json"});
  REQUIRE(decoded.exit_code == 0);
  const auto report = nlohmann::json::parse(decoded.out);
  CHECK(report["granularity"] == "step");
  // The filter --tile 5 leaves one tile in the report, so it stands at position 0 and not at 5.
  // The size is a REQUIRE because the next line indexes the array.
  REQUIRE(report["tiles"].size() == 1);
  const auto& tile = report["tiles"][0];
  CHECK(tile["logical_tile"] == 5);
  // The expected number comes from the library's own mapping and not from a literal, so the test
  // follows that mapping if it changes.
  CHECK(tile["physical_tile"] == vorn_exchange::r816_logical_to_physical(5));

  // The list is made from the program without the run. It needs the run's granularity spelled out,
  // or its entries would not pair one to one with the decoded samples.
  const auto steps =
      scratch.run({"steps", program, "--tile", "5", "--granularity", "step", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  REQUIRE(listed["steps"].size() == tile["samples"].size());
  for (std::size_t index = 0; index < tile["samples"].size(); ++index) {
    const auto& sample = tile["samples"][index];
    const auto& step = listed["steps"][index];
    CHECK(sample["local_index"] == index);
    CHECK(sample["kind"] == step["kind"]);
    CHECK(sample["operation"] == step["operation"]);
    CHECK(sample["phase"] == step["phase"]);
    // The subtraction is done in 32 bits, so it stays right when the cycle counter wraps between
    // the two readings: from 0xFFFFFFF0 to 0x10 gives 0x20, which is 32 cycles. In a wider type
    // the same pair would give a wrong result.
    const std::uint32_t cycles =
        sample["end_cycle"].get<std::uint32_t>() - sample["start_cycle"].get<std::uint32_t>();
    CHECK(sample["cycles"] == cycles);
  }

  // The demo's memory map page is the one `memory --html` writes, which
  // replaces a file only with --force.
  const auto page = scratch / "page.html";
  // The calls on this page depend on their order. The first creates the file, so the second is
  // refused with 73 and the third needs --force. The last has no --force either and yet must exit
  // 64, so the clash of --html with --json has to be reported ahead of the existing file.
  REQUIRE(scratch.run({"memory", program, "--html", page}).exit_code == 0);
  const auto demo_page = slurp(scratch / "demo/memory.html");
  CHECK(slurp(page) == demo_page);
  CHECK_THAT(demo_page, Catch::Contains("id=\"memory-data\""));
  CHECK(scratch.run({"memory", program, "--html", page}).exit_code == 73);
  CHECK(scratch.run({"memory", program, "--html", page, "--force"}).exit_code == 0);
  CHECK(scratch.run({"memory", program, "--html", page, "--json"}).exit_code == 64);
}

// The library is called on the same program file and its records are compared with the printed
// JSON entry by entry, so a field dropped, renamed or reordered on the way out shows up here.
TEST_CASE("the JSON outputs equal the library's records", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program_path = scratch / "demo/program.json";
  const auto program = vorn_files::read_program(slurp(program_path));
  REQUIRE(program.has_value());

  const auto steps = scratch.run({"steps", program_path, "--tile", "7", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  // The command line above gives no --granularity, while the library is asked for Phase. The
  // comparison therefore also pins down the default of steps.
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
    // Metadata is compared position by position, so its order counts as well as its names and
    // values.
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
  // The array is copied out of the parsed document, which is a temporary that dies at the end of
  // this statement; a reference into it would dangle.
  const auto regions = nlohmann::json::parse(memory.out)["tiles"][0]["regions"];
  const auto profile = vorn_runtime::allocator_memory_profile(program->graph);
  REQUIRE(profile.has_value());
  // The command was asked for tile 2 alone and lists it at position 0, while the library's profile
  // covers all tiles and is indexed by the tile number.
  const auto& tile = profile->tiles[2];
  REQUIRE(regions.size() == tile.regions.size());
  for (std::size_t index = 0; index < regions.size(); ++index) {
    CHECK(regions[index]["name"] == tile.regions[index].name);
    CHECK(regions[index]["address"] == tile.regions[index].address);
    CHECK(regions[index]["live_until"] == tile.regions[index].live_until);
  }
}

// All the spoiled files are derived from one good demo, each with a single thing wrong, so that an
// exit code and a message can be traced to that one cause. The checks after the table then make
// sure that the refused commands left nothing behind.
TEST_CASE("bad invocations and bad files fail with their exit code and a message", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const std::string text = slurp(program);
  // Replaces the first occurrence in a fresh copy of the good text. If the pattern is missing,
  // find gives npos and replace throws std::out_of_range, so a change of the file format fails the
  // test loudly instead of leaving a file that isn't spoiled at all.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  scratch.write("truncated.json", text.substr(0, text.size() / 3));
  scratch.write("version.json", replaced("\"version\":1", "\"version\":7"));
  // 65536 is one more than 16 bits can hold, so the value must be refused as out of range and not
  // wrap to 0.
  scratch.write("range.json", replaced("\"tile_count\":12", "\"tile_count\":65536"));
  // A line break inside the empty array leaves the JSON's meaning as it was and changes only the
  // bytes. The run must still be refused, so a run is tied to the exact bytes of its program file
  // and not to what they say.
  scratch.write("other.json", replaced("\"layouts\":[]", "\"layouts\":[\n]"));
  // The file still holds 12 programs, for tiles 0 to 11. With a count of 11 the last of them, for
  // tile 11, is no longer below the count, which is what the expected message says.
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
  // Five bytes are missing at the end, so the file starts like a proper run and the lack can be
  // noticed only while reading on.
  const std::string run_bytes = slurp(run);
  scratch.write("short.vrun", run_bytes.substr(0, run_bytes.size() - 5));
  // The content is a marker: a generate command without --force is aimed at this file below, and
  // the marker must still be there afterwards.
  scratch.write("exists.json", "keep me");

  // One command line with its exit code and the pieces of text its output must contain, each
  // looked for on its own and in no set order.
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> words;
  };
  // In this table 64 stands for a bad command line, 65 for a file whose content can't be used, 66
  // for an input that can't be read as a file and 73 for an output that already exists. In the
  // overlap case the inserted tensor becomes allocation 0 and pushes the original first one to 1.
  // It starts at 311808, which is 0x4c200, and shares the 512 bytes up to 0x4c400 with it.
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
       {"run.vrun: this is a run file, where a program file is expected",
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
    // The second word is shown too, as it often names the file. The remainder keeps the index
    // valid for a command of one word: 1 % 1 is 0, so that word is shown twice, while for longer
    // commands the index is 1.
    INFO(test.arguments.front() << " " << test.arguments.at(1 % test.arguments.size()));
    const auto outcome = scratch.run(test.arguments);
    INFO(outcome.err);
    CHECK(outcome.exit_code == test.exit_code);
    // validate lists a program's problems as its output; every failure to read
    // is a message on standard error.
    for (const auto& word : test.words) {
      CHECK_THAT(outcome.err + outcome.out, Catch::Contains(word));
    }
    // The output may be on standard output alone, as when validate lists problems, so the prefix
    // is required only when something was written to standard error.
    if (!outcome.err.empty()) {
      CHECK_THAT(outcome.err, Catch::StartsWith("vorn-profile: "));
    }
  }
  // Nothing failed half-way into a file.
  CHECK(slurp(scratch / "exists.json") == "keep me");
  CHECK_FALSE(fs::exists(scratch / "never.vrun"));
  // The tool's temporary files have names that start with a dot, as the signal test's
  // .vorn-partial- shows, so a leftover of a refused command would be found here. Joining an empty
  // name gives the scratch folder itself.
  for (const auto& entry : fs::directory_iterator(scratch / "")) {
    CHECK_FALSE(entry.path().filename().string().starts_with("."));
  }
}

// The output path need not be a plain file. Replacing one by renaming a finished temporary file
// over it would destroy a device, a link or a FIFO, so each is checked for being the same kind of
// thing after the write.
TEST_CASE("devices, FIFOs and links as outputs; diff of a file with itself says so", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // /dev/null takes the output as it is, without --force, and stays a device.
  CHECK(scratch.run({"summary", program, run, "-o", "/dev/null"}).exit_code == 0);
  CHECK(fs::is_character_file("/dev/null"));
  // A link stays a link; the file it points to is replaced.
  scratch.write("target.json", "old");
  // The target exists before the link is made, so the command has something to replace and needs
  // --force.
  fs::create_symlink(scratch / "target.json", scratch / "link.json");
  REQUIRE(scratch.run({"summary", program, run, "--json", "-o", scratch / "link.json", "--force"})
              .exit_code == 0);
  CHECK(fs::is_symlink(scratch / "link.json"));
  // The old content was no JSON, so parsing the target shows that the output went through the link
  // to the file behind it.
  CHECK(nlohmann::json::parse(slurp(scratch / "target.json"))["run_cycles"].is_number());
  // A FIFO is written as the reader reads it.
  const auto fifo = scratch / "pipe";
  // Only the owner may read and write the pipe, which is enough as both ends are run by this test.
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  // The reader goes to the background before the tool is run, since opening a FIFO for writing
  // waits until somebody reads from it. The status tells only that the shell started the reader,
  // not that cat succeeded.
  const auto piped =
      std::system(("cat '" + fifo + "' > '" + scratch / "from_pipe.txt" + "' &").c_str());
  REQUIRE(piped == 0);
  CHECK(scratch.run({"summary", program, run, "-o", fifo}).exit_code == 0);
  // The tool may exit before cat has written its copy, so the file is polled for up to 100 times
  // 20 ms, or two seconds, before its content is judged.
  for (int wait = 0; wait < 100 && slurp(scratch / "from_pipe.txt").empty(); ++wait) {
    ::usleep(20'000);
  }
  CHECK_THAT(slurp(scratch / "from_pipe.txt"), Catch::Contains("Bulk-synchronous efficiency"));
  CHECK(fs::is_fifo(fifo));
  // A SQLite database needs a file of its own.
  CHECK(scratch.run({"export", program, run, "--format", "sqlite", "-o", "/dev/null"}).exit_code ==
        64);

  // The same path is given for both runs, and the output has to open by saying so rather than
  // leave the reader with tables of zeros.
  const auto same = scratch.run({"diff", program, run, run});
  CHECK(same.exit_code == 0);
  CHECK_THAT(same.out, Catch::StartsWith("A and B are the same file: every difference is 0"));
}

// A program of 1472 tiles makes the export last long enough to be caught in the middle. The signal
// is sent once the temporary file has been seen, and for each signal at least one attempt must
// really have been interrupted.
TEST_CASE("a signal during an export leaves no temporary file behind", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch
              .run({"demo", "--tiles", "1472", "--layers", "2", "--granularity", "step", "--out",
                    scratch / "big"})
              .exit_code == 0);
  const auto output = scratch / "out.json";
  // Looks for the partial file by its prefix in the scratch folder, next to the output. It serves
  // two ends: to tell that the export is under way, and afterwards that nothing of it was left.
  const auto temporary_left = [&] {
    for (const auto& entry : fs::directory_iterator(scratch / "")) {
      if (entry.path().filename().string().starts_with(".vorn-partial-")) {
        return true;
      }
    }
    return false;
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    INFO("signal " << signal);
    // An export that ends before the signal reaches it proves nothing: try
    // again, a few times.
    bool interrupted = false;
    // At most five attempts are made, and the loop ends with the first that was cut short.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      // An attempt that finished before its signal leaves a complete file. The export is started
      // without --force, so the next attempt would be refused if that file stayed.
      fs::remove(output);
      // The tool is started by fork and exec and not through Scratch::run, whose shell and timeout
      // would stand between the test and the process to be signalled. Here the child's process id
      // is the tool's own.
      const auto child = ::fork();
      REQUIRE(child >= 0);
      // A successful execl does not return. If it fails, _exit ends the child at once, so that a
      // second copy of the test runner does not carry on from here.
      if (child == 0) {
        ::execl(VORN_PROFILE_EXECUTABLE, VORN_PROFILE_EXECUTABLE, "--quiet", "export",
                (scratch / "big/program.json").c_str(), (scratch / "big/run.vrun").c_str(), "-o",
                output.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Signalled once its temporary file is there, mid-export.
      bool writing = false;
      // Polls for up to 2000 times 2 ms, about four seconds. If no temporary file is seen by then,
      // writing stays false and the attempt does not count.
      for (int wait = 0; wait < 2000 && !writing; ++wait) {
        writing = temporary_left();
        if (!writing) {
          ::usleep(2'000);
        }
      }
      ::kill(child, signal);
      // The child may have ended before the signal was sent. That does no harm, since its process
      // id stays reserved until waitpid collects it, so the signal can't have reached another
      // process.
      int status = 0;
      REQUIRE(::waitpid(child, &status, 0) == child);
      // The tool has to catch the signal, clean up and exit by itself. A process killed by the
      // signal would fail here, as it does not count as having exited.
      REQUIRE(WIFEXITED(status));
      // The exit code follows the shells' custom of 128 plus the signal's number: 130 for SIGINT,
      // 143 for SIGTERM and 129 for SIGHUP. Both conditions are needed, as a signal sent when no
      // file was being written proves nothing about cleaning up.
      interrupted = writing && WEXITSTATUS(status) == 128 + signal;
      // This holds for every attempt, interrupted or not, because a finished export must not leave
      // its temporary file either.
      CHECK_FALSE(temporary_left());
      // The absence of the output can be asked only of an interrupted export; one that ended in
      // time has rightly written it.
      if (interrupted) {
        CHECK_FALSE(fs::exists(output));
      }
    }
    CHECK(interrupted);
  }
}

// Covers where output goes and when it may go there: replacing a file, saying what was written,
// and naming the memory page's file in one place.
TEST_CASE("outputs are replaced only with --force, and help and version exit 0", "[tool]") {
  const Scratch scratch;
  const auto first =
      scratch.run({"generate", "--tiles", "3", "--seed", "4", "-o", scratch / "p.json"});
  REQUIRE(first.exit_code == 0);
  const auto forced =
      scratch.run({"generate", "--tiles", "5", "--seed", "4", "-o", scratch / "p.json", "--force"});
  REQUIRE(forced.exit_code == 0);
  const auto program = vorn_files::read_program(slurp(scratch / "p.json"));
  REQUIRE(program.has_value());
  // The first file was made with 3 tiles and the second with 5, so the count tells that the file
  // was really replaced and not merely accepted.
  CHECK(program->graph.schedule.tile_count == 5);

  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"demo", "--help"}, {"decode", "--help"}}) {
    const auto outcome = scratch.run(arguments);
    CHECK(outcome.exit_code == 0);
    CHECK_FALSE(outcome.out.empty());
  }
  CHECK_THAT(scratch.run({"--help"}).out, Catch::Contains("Exit codes"));

  // Without --quiet, a command says what file it wrote; standard output is
  // no file.
  const auto loud = scratch.run({"generate", "--tiles", "3", "-o", scratch / "q.json"}, false);
  CHECK(loud.exit_code == 0);
  CHECK_THAT(loud.err, Catch::Contains("vorn-profile: wrote " + scratch / "q.json" + " ("));
  // The second argument of run is false here as well, since with --quiet the missing note would
  // prove nothing.
  const auto piped = scratch.run({"memory", scratch / "q.json"}, false);
  CHECK_THAT(piped.err, !Catch::Contains("wrote"));

  // The memory page goes where --html or -o names it, not to both.
  CHECK(scratch.run({"memory", scratch / "q.json", "--html", "-o", scratch / "m.html"}).exit_code ==
        0);
  CHECK(fs::is_regular_file(scratch / "m.html"));
  // Two different files are named for one page, which is refused and not settled by picking one.
  // The check after it covers the opposite lack: a bare --html with no -o names no file at all and
  // is a usage error too.
  const auto both = scratch.run(
      {"memory", scratch / "q.json", "--html", scratch / "a.html", "-o", scratch / "b.html"});
  CHECK(both.exit_code == 64);
  CHECK_THAT(both.err, Catch::Contains("both name the page's file"));
  CHECK(scratch.run({"memory", scratch / "q.json", "--html"}).exit_code == 64);
}

namespace {

/// The rows of `sql` on the database at `path`, each cell as text.
std::vector<std::vector<std::string>> query(const std::string& path, const std::string& sql) {
  // Opening read-only means that a wrong path fails here, where the default way of opening would
  // create an empty database.
  sqlite3* database = nullptr;
  REQUIRE(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  char* error = nullptr;
  const int status = sqlite3_exec(
      database, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        // The callback captures nothing, as it must convert to the plain function pointer SQLite
        // takes. The row table therefore travels through the void pointer that sqlite3_exec hands
        // back for each row.
        auto& table = *static_cast<std::vector<std::vector<std::string>>*>(out);
        table.emplace_back();
        for (int column = 0; column < columns; ++column) {
          // SQLite passes a NULL cell as a null pointer, which must not reach std::string. It is
          // written as the text NULL, so a cell holding that very text looks the same.
          table.back().emplace_back(values[column] != nullptr ? values[column] : "NULL");
        }
        return 0;
      },
      &rows, &error);
  // The message is copied before its buffer is freed, and the database is closed before the status
  // is checked, because a failing REQUIRE throws and would skip whatever comes after it.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(database);
  INFO(message);
  REQUIRE(status == SQLITE_OK);
  return rows;
}

} // namespace

// One awkward name is planted as a step's label and as a host input's name, then followed through
// the JSON, the plain tables and the SQLite export, each of which has its own way of keeping such
// text valid.
TEST_CASE("names full of quotes, control characters and invalid UTF-8 give valid outputs",
          "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "4", "--layers", "1", "-o", scratch / "p.json"})
              .exit_code == 0);
  // The program is changed through the library and written out by it, so the file's structure
  // stays right and only the names are unusual.
  auto program = vorn_files::read_program(slurp(scratch / "p.json"));
  REQUIRE(program.has_value());
  // The name holds a double quote, a backslash, a closing script tag, the control bytes 0x01 and
  // 0x1b, and broken UTF-8: 0xff can't occur in UTF-8 at all, and 0xc3 opens a two-byte character
  // that 0x28, a plain parenthesis, does not complete. The last two bytes are a valid é, which
  // must come through unharmed.
  const std::string hostile =
      "q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m\xff\xc3\x28 \xc3\xa9";
  // Step 3 of the first program has to be a compute command; std::get throws if the generator ever
  // puts something else there.
  auto& command = std::get<vorn_compiler::LoweredComputeCommand>(program->programs[0].steps[3]);
  command.metadata["label"] = hostile;
  program->graph.host_inputs.front().name = hostile;
  std::string text;
  vorn_files::write_program(*program, text);
  scratch.write("hostile.json", text);

  const auto steps = scratch.run(
      {"steps", scratch / "hostile.json", "--tile", "0", "--granularity", "step", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  // Each of the two invalid bytes turns into a U+FFFD of its own, written as the bytes ef bf bd,
  // and the parenthesis after them is kept. The control characters stand as they are, because
  // parsing has already undone the JSON's escapes.
  const std::string shown =
      "q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m\xef\xbf\xbd\xef\xbf\xbd( \xc3\xa9";
  bool found = false;
  for (const auto& step : listed["steps"]) {
    found = found || step["operation"] == shown;
  }
  CHECK(found);

  const auto memory = scratch.run({"memory", scratch / "hostile.json", "--tile", "0", "--json"});
  REQUIRE(memory.exit_code == 0);
  CHECK_THAT(nlohmann::json::parse(memory.out)["tiles"][0]["regions"][0]["name"].get<std::string>(),
             Catch::Contains("</script>"));

  // Both plain tables go to a terminal, so they must show control and invalid bytes as visible
  // text such as \x1b instead of sending them on.
  for (const auto& table :
       {scratch.run({"steps", scratch / "hostile.json", "--tile", "0", "--granularity", "step"}),
        scratch.run({"memory", scratch / "hostile.json", "--tile", "0"})}) {
    REQUIRE(table.exit_code == 0);
    for (const char c : table.out) {
      // The cast matters where char is signed: a byte such as 0xc3 would be negative there and
      // fail the comparison with 0x20.
      const auto byte = static_cast<unsigned char>(c);
      CHECK((byte >= 0x20 || c == '\n'));
    }
    CHECK_THAT(table.out, Catch::Contains("\\x01\\x1b[31m\\xff"));
  }

  // A run of it exports as a database whose texts are valid UTF-8, holding
  // the name (with U+FFFD) as step operation and as metadata value.
  REQUIRE(scratch
              .run({"simulate", scratch / "hostile.json", "--granularity", "step", "-o",
                    scratch / "hostile.vrun"})
              .exit_code == 0);
  REQUIRE(scratch
              .run({"export", scratch / "hostile.json", scratch / "hostile.vrun", "--format",
                    "sqlite", "-o", scratch / "hostile.db"})
              .exit_code == 0);
  const auto database = scratch / "hostile.db";
  // The name can stand in a quoted SQL text as it is, since it holds no single quote. A count
  // yields one row in any case, so taking the first cell needs no check of the size.
  CHECK(query(database, "SELECT COUNT(*) FROM steps WHERE tile = 0 AND operation = '" +
                            std::string("q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m"
                                        "\xef\xbf\xbd\xef\xbf\xbd( \xc3\xa9") +
                            "'")[0][0] == "1");
  // The tile's other labels are left out by asking for those that begin with q, as the planted
  // name does.
  const auto labels = query(database, "SELECT value FROM step_metadata WHERE tile = 0 AND name = "
                                      "'label' AND value LIKE 'q%'");
  REQUIRE(labels.size() == 1);
  CHECK(labels[0][0] == shown);
}

// The Chrome trace is checked against summary and decode, which report the same run by other
// routes. The second half changes the run's clock, because turning cycles into times depends on
// it.
TEST_CASE("export writes traces the viewers read, and a 0 Hz run only in cycles", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  CHECK(fs::file_size(scratch / "demo/trace.json") > 0);
  CHECK(fs::file_size(scratch / "demo/trace.pftrace") > 0);

  const auto chrome = scratch.run({"export", program, run, "--format", "chrome", "-o", "-"});
  REQUIRE(chrome.exit_code == 0);
  const auto trace = nlohmann::json::parse(chrome.out);
  // Three things are gathered in one pass: the slices that stand for samples, the cycles on the
  // critical path's track, and whether that track is named. The phase letter is tested first in
  // each condition, since events of other kinds may lack the fields read next, and a const json
  // must not be asked for a missing key.
  std::size_t slices = 0;
  std::uint64_t path_cycles = 0;
  bool path_track = false;
  for (const auto& event : trace["traceEvents"]) {
    // A step that takes no time is an instant event.
    slices += (event["ph"] == "X" || event["ph"] == "i") && event["cat"] != "Board" &&
                      event["cat"] != "Critical path"
                  ? 1u
                  : 0u;
    if (event["ph"] == "X" && event["cat"] == "Critical path") {
      path_cycles += event["args"]["cycles"].get<std::uint64_t>();
    }
    path_track = path_track || (event["ph"] == "M" && event["args"]["name"] == "critical path");
  }
  // The critical path's track covers the run, stretch after stretch.
  CHECK(path_track);
  const auto summary = scratch.run({"summary", program, run, "--json"});
  REQUIRE(summary.exit_code == 0);
  CHECK(path_cycles == nlohmann::json::parse(summary.out)["run_cycles"].get<std::uint64_t>());
  const auto decoded = scratch.run({"decode", program, run, "--json"});
  REQUIRE(decoded.exit_code == 0);
  std::size_t samples = 0;
  const auto report = nlohmann::json::parse(decoded.out);
  for (const auto& tile : report["tiles"]) {
    samples += tile["samples"].size();
  }
  // Each decoded sample must appear as one event, neither lost nor drawn twice. The board's and
  // the critical path's tracks were left out of the count, as they show the same time again.
  CHECK(slices == samples);

  // slurp gives text while read_run is handed unsigned bytes, so the lambda converts them on the
  // spot.
  auto read = vorn_files::read_run([&] {
    const auto bytes = slurp(run);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  REQUIRE(read.has_value());
  // With a clock of 0 Hz cycles can't be turned into seconds. The rest of the run is untouched, so
  // an export in cycles must still work.
  read->clock_hz = 0;
  std::string bytes;
  vorn_files::write_run(*read, bytes);
  scratch.write("zero.vrun", bytes);
  // The option --no-validate leads past the validation, so that the exporter itself has to deal
  // with the clock.
  const auto refused = scratch.run(
      {"--no-validate", "export", program, scratch / "zero.vrun", "-o", scratch / "zero.json"});
  CHECK(refused.exit_code == 65);
  CHECK_THAT(refused.err, Catch::Contains("0 Hz") && Catch::Contains("cycles"));
  CHECK_FALSE(fs::exists(scratch / "zero.json"));
  // The same output name is used again without --force, which works because the refused export
  // left no file there.
  const auto in_cycles = scratch.run({"--no-validate", "export", program, scratch / "zero.vrun",
                                      "--time-unit", "cycles", "-o", scratch / "zero.json"});
  CHECK(in_cycles.exit_code == 0);
  CHECK(nlohmann::json::parse(slurp(scratch / "zero.json"))["otherData"]["time_unit"] == "cycles");

  // Clocks outside the range are refused by validation; past it, times are
  // exact or refused, never wrapped, and the export ends.
  for (const std::uint64_t clock_hz : {std::uint64_t{1}, std::uint64_t{3}, ~std::uint64_t{0}}) {
    INFO("clock " << clock_hz);
    // The clocks are two far below the range validation allows and the largest 64-bit value, far
    // above it. At 3 Hz a cycle lasts a third of a second, which no decimal fraction gives
    // exactly.
    read->clock_hz = clock_hz;
    bytes.clear();
    vorn_files::write_run(*read, bytes);
    scratch.write("clock.vrun", bytes);
    const auto validated = scratch.run({"validate", program, scratch / "clock.vrun"});
    CHECK(validated.exit_code == 65);
    CHECK_THAT(validated.out,
               Catch::Contains(std::to_string(clock_hz) +
                               " Hz, outside the range of 1000 to 1000000000000 Hz"));
    const auto exported =
        scratch.run({"--no-validate", "export", program, scratch / "clock.vrun", "-o", "-"});
    REQUIRE(exported.exit_code == 0);
    // Keeps the end of the last slice on each thread. A thread not seen before starts at 0, so its
    // first slice can't begin at a negative time either. After a slice at 10 lasting 5, the next
    // on that thread must begin at 15 or later; a time that wrapped would fall behind and fail.
    std::map<std::int64_t, double> thread_end;
    for (const auto& event : nlohmann::json::parse(exported.out)["traceEvents"]) {
      if (event["ph"] == "X") {
        const auto thread = event["tid"].get<std::int64_t>();
        CHECK(event["ts"].get<double>() >= thread_end[thread]);
        thread_end[thread] = event["ts"].get<double>() + event["dur"].get<double>();
      }
    }
    // The database of the clock before is still there, hence --force. The SQLite export of such a
    // clock has to end and succeed as well.
    CHECK(scratch
              .run({"--no-validate", "export", program, scratch / "clock.vrun", "--format",
                    "sqlite", "-o", scratch / "clock.db", "--force"})
              .exit_code == 0);
  }
}

// A delay with a known place is put into the simulated run, tile 11 in phase 5 by 50000 cycles,
// and the summary has to find it without being told.
TEST_CASE("summary names the planted straggler first", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  REQUIRE(scratch
              .run({"simulate", scratch / "p.json", "--slow", "11:5:50000", "--jitter", "10", "-o",
                    scratch / "r.vrun"})
              .exit_code == 0);
  const auto summary = scratch.run({"summary", scratch / "p.json", scratch / "r.vrun", "--json"});
  REQUIRE(summary.exit_code == 0);
  const auto report = nlohmann::json::parse(summary.out);
  // The search starts from a null value, which the first synchronization replaces. The comparison
  // is strict, so on a tie the earlier one stays.
  nlohmann::json worst;
  for (const auto& sync : report["synchronizations"]) {
    if (worst.is_null() || sync["held_back"] > worst["held_back"]) {
      worst = sync;
    }
  }
  CHECK(worst["straggler"] == 11);
  // The delay was planted in compute phase 5, but the waiting it causes shows in the
  // synchronization after it, which is phase 6.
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
  // The delay needs all three parts, tile, phase and cycles; with the last one missing the command
  // line is refused.
  CHECK(scratch.run({"simulate", scratch / "p.json", "--slow", "11:5", "-o", scratch / "x.vrun"})
            .exit_code == 64);
}

TEST_CASE("summary's findings, whatif and check agree with the device", "[tool][diagnosis]") {
  const Scratch scratch;
  const auto program = scratch / "p.json";
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", program}).exit_code ==
          0);
  // Every run shares the program, the jitter and, unless a seed is given, the seed. Whatever else
  // a run should have is passed as options, so two runs differ exactly by those. With --force a
  // section may write a run again under the same name.
  const auto simulate = [&](const std::string& run, std::vector<std::string> options,
                            const std::string& seed = "4") {
    std::vector<std::string> arguments{"simulate", program, "--jitter", "10",     "--seed",
                                       seed,       "-o",    run,        "--force"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto result = scratch.run(arguments);
    INFO(result.err);
    REQUIRE(result.exit_code == 0);
  };
  // The two runs share seed and jitter, so they differ in the planted delay alone, and the clean
  // one is the exact answer to what the planted one would have been without it.
  const auto planted = scratch / "planted.vrun";
  const auto clean = scratch / "clean.vrun";
  simulate(planted, {"--slow", "11:5:50000"});
  simulate(clean, {});
  const auto run_cycles = [&](const std::string& run) {
    const auto summary = scratch.run({"summary", program, run, "--json"});
    REQUIRE(summary.exit_code == 0);
    return nlohmann::json::parse(summary.out)["run_cycles"].get<std::uint64_t>();
  };

  // Catch runs the test case anew for each section, so each gets its own scratch folder and
  // freshly simulated runs, and none depends on what another wrote.
  SECTION("the planted delay is the first finding, and the path covers the run") {
    const auto summary = scratch.run({"summary", program, planted, "--json"});
    REQUIRE(summary.exit_code == 0);
    const auto report = nlohmann::json::parse(summary.out);
    const auto& first = report["findings"][0];
    CHECK(first["kind"] == "slow_tile");
    CHECK(first["tile"] == 11);
    CHECK(first["phase"] == 5);
    CHECK(first["saving_cycles"].get<std::uint64_t>() > 0);
    const auto& path = report["critical_path"];
    CHECK(path["length"] == report["run_cycles"]);
    // The lengths of the path's segments are added up. A gap or an overlap would make the sum
    // differ from the run's length.
    std::uint64_t covered = 0;
    for (const auto& segment : path["segments"]) {
      covered += segment["end"].get<std::uint64_t>() - segment["start"].get<std::uint64_t>();
    }
    CHECK(covered == report["run_cycles"].get<std::uint64_t>());
    const auto text = scratch.run({"summary", program, planted});
    CHECK_THAT(text.out, Catch::StartsWith("What to fix"));
    CHECK_THAT(text.out, Catch::Contains("1. tile 11 is slow in phase 5"));
    CHECK_THAT(
        text.out,
        Catch::Contains("seed 4, jitter 10 per mille, tile 11 slow in phase 5 by 50000 cycles"));
  }

  SECTION("removing the delay predicts the run without it") {
    // The edit takes away exactly the 50000 cycles that were planted. The prediction is therefore
    // compared for equality with the clean run's measured length and not within a tolerance.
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
    // The saving is signed, as an edit may also make a run longer, so both lengths are converted
    // before they are subtracted.
    CHECK(replayed["saving_cycles"].get<std::int64_t>() ==
          static_cast<std::int64_t>(run_cycles(planted)) -
              static_cast<std::int64_t>(run_cycles(clean)));
    // The ladder has as many rows as --ladder asks for, and its first row stands for one fixed
    // tile.
    CHECK(replayed["ladder"].size() == 3);
    CHECK(replayed["ladder"][0]["fixed"] == 1);
    bool released_by_11 = false;
    for (const auto& row : replayed["released_by_another"]) {
      released_by_11 = released_by_11 || row["last_tile"] == 11;
    }
    CHECK(released_by_11);
    // Split by kernel, the measured path still has to add up to the whole run, so no stretch is
    // left without a kernel or counted under two.
    std::uint64_t measured_path = 0;
    for (const auto& kernel : replayed["path_by_kernel"]) {
      measured_path += kernel["measured_cycles"].get<std::uint64_t>();
    }
    CHECK(measured_path == run_cycles(planted));
  }

  SECTION("summary's one balance figure is whatif's replay of balancing every phase") {
    const auto summary = scratch.run({"summary", program, planted, "--json"});
    REQUIRE(summary.exit_code == 0);
    const auto balance = scratch.run({"whatif", program, planted, "--balance", "all", "--json"});
    REQUIRE(balance.exit_code == 0);
    // The value is copied out of a temporary document, so it stays valid for the checks below.
    const auto balanced = nlohmann::json::parse(summary.out)["balanced_saving_cycles"];
    CHECK(balanced == nlohmann::json::parse(balance.out)["saving_cycles"]);
    // Without this check the equality above would also hold if both commands said 0.
    CHECK(balanced.get<std::uint64_t>() > 0);
    const auto text = scratch.run({"summary", program, planted});
    CHECK_THAT(text.out,
               Catch::Contains("Balancing every compute phase saves " +
                               std::to_string(balanced.get<std::uint64_t>()) + " cycles"));
  }

  SECTION("a run seeded alike is the same run") {
    // Runs are compared as files, byte for byte, so the simulation may depend on nothing but the
    // program, the options and the seed. The second pair shows that the seed does matter.
    simulate(scratch / "again.vrun", {"--slow", "11:5:50000"});
    CHECK(slurp(scratch / "again.vrun") == slurp(planted));
    simulate(scratch / "other.vrun", {"--slow", "11:5:50000"}, "5");
    CHECK(slurp(scratch / "other.vrun") != slurp(planted));
  }

  SECTION("check exits 1 on a regression beyond the bound, 0 within it") {
    // The baseline comes first and the candidate second. With clean as the baseline the planted
    // delay is a regression.
    const auto regressed = scratch.run({"check", program, clean, planted, "--max-regression", "1"});
    CHECK(regressed.exit_code == 1);
    CHECK_THAT(regressed.out, Catch::Contains("Regressed"));
    CHECK_THAT(regressed.out, Catch::Contains("phase 6 epoch 0"));
    // The stretch that grew names where it spent most: the planted phase.
    CHECK_THAT(regressed.out, Catch::Contains("phase 5 gemm_f32_accumulate"));
    CHECK(scratch.run({"check", program, clean, planted, "--max-regression", "1000"}).exit_code ==
          0);
    // A bound of 0 still lets a faster candidate pass, and in the next check an equal one too, so
    // the run must be longer than the bound allows to fail.
    CHECK(scratch.run({"check", program, planted, clean, "--max-regression", "0"}).exit_code == 0);
    CHECK(scratch.run({"check", program, planted, planted, "--max-regression", "0"}).exit_code ==
          0);
  }

  SECTION("check holds a run of another build of the model with --program-b") {
    // The same model compiled again: another program file (its bytes differ
    // in a name), the same phases.
    auto text = slurp(program);
    // The pattern with its two quotes is 14 characters long, and so is the replacement. If the
    // name is not in the file, replace throws, so the test can't go on with an unchanged program.
    text.replace(text.find("\"layer 0 GeLU\""), 14, "\"layer 0 gelu\"");
    scratch.write("rebuilt.json", text);
    const auto rebuilt = scratch / "rebuilt.json";
    const auto rebuilt_run = scratch / "rebuilt.vrun";
    REQUIRE(scratch
                .run({"simulate", rebuilt, "--jitter", "10", "--seed", "4", "--slow", "11:5:50000",
                      "-o", rebuilt_run})
                .exit_code == 0);
    // The same comparison is first made without naming the second program. It must be refused, or
    // the success below would not show that --program-b is what makes it possible.
    const auto without =
        scratch.run({"check", program, clean, rebuilt_run, "--max-regression", "1"});
    CHECK(without.exit_code == 65);
    CHECK_THAT(without.err, Catch::Contains("this run belongs to another program"));
    const auto across = scratch.run(
        {"check", program, clean, rebuilt_run, "--program-b", rebuilt, "--max-regression", "1"});
    CHECK(across.exit_code == 1);
    CHECK_THAT(across.out, Catch::Contains("phase 5 gemm_f32_accumulate"));
    CHECK_THAT(across.out, !Catch::Contains("do not align"));
  }

  SECTION("edits and plants the program does not have are usage errors") {
    struct Case {
      std::vector<std::string> arguments;
      std::string message;
    };
    // Each command is well formed and wrong only in what it names. Phase 8 is the first one past a
    // schedule numbered 0 to 7, tile 20 the first past 20 tiles, and phases 2 and 4 exist but are
    // exchanges, where a tile can't be given compute time.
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
      CHECK(result.exit_code == 64);
      CHECK_THAT(result.err, Catch::Contains(test.message));
    }
    // A run at graph granularity has no single phases to edit, so whatif must refuse it, although
    // the file itself is in order.
    simulate(scratch / "graph.vrun", {"--granularity", "graph"});
    const auto graph = scratch.run({"whatif", program, scratch / "graph.vrun"});
    CHECK(graph.exit_code == 64);
    CHECK_THAT(graph.err, Catch::Contains("graph granularity"));
    // summary says what a planted delay at graph granularity cannot show,
    // once, instead of "no slow tile".
    simulate(scratch / "graph-planted.vrun", {"--granularity", "graph", "--slow", "11:5:20000"});
    const auto summary = scratch.run({"summary", program, scratch / "graph-planted.vrun"});
    CHECK(summary.exit_code == 0);
    CHECK_THAT(summary.out, Catch::Contains("This run was profiled at graph granularity"));
    // The delay is in the run but can't be seen at this granularity. Saying that there is no slow
    // tile would be wrong, so the summary has to state the limit instead, in the text and in the
    // JSON.
    CHECK_THAT(summary.out, !Catch::Contains("No slow tile"));
    const auto json = nlohmann::json::parse(
        scratch.run({"summary", program, scratch / "graph-planted.vrun", "--json"}).out);
    CHECK_THAT(json["unseen"].get<std::string>(), Catch::Contains("graph granularity"));
  }
}

// The demo is run with its defaults here and not through make_demo, whose 12 tiles could not hold
// the planted tile 981.
TEST_CASE("the demo's first finding is its planted tile, confirmed by the device",
          "[tool][diagnosis]") {
  const Scratch scratch;
  const auto demo = scratch.run({"demo", "--out", scratch / "demo"});
  INFO(demo.err);
  REQUIRE(demo.exit_code == 0);
  const auto findings = demo.out.find("What to fix");
  REQUIRE(findings != std::string::npos);
  // The search starts at the heading, so the line counts only if it stands below it.
  CHECK(demo.out.find("1. tile 981 is slow in phase 5", findings) != std::string::npos);
  // The sentence may be broken across lines at any width, so it is looked for in the text with its
  // line breaks taken out.
  const auto words = words_of(demo.out);
  CHECK_THAT(words, Catch::Contains("confirmed: the device, run again with tile 981 at its "
                                    "phase's median, saves") &&
                        Catch::Contains(", as predicted"));
  CHECK_THAT(words, Catch::Contains("Simulated device: seed 1, jitter 20 per mille"));
  CHECK(lines_wider_than_a_terminal(demo.out) == std::vector<std::string>{});
}

TEST_CASE("summary fits a terminal however many tiles the device slowed", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "20", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  std::vector<std::string> simulate{"simulate", scratch / "p.json", "-o", scratch / "r.vrun"};
  // Each of the 20 tiles gets its own delay, growing by 700 cycles from 1000, so the last one has
  // 1000 + 700 * 19 = 14300, the number looked for below. A description naming all of them has to
  // be wrapped to fit.
  for (int tile = 0; tile < 20; ++tile) {
    simulate.insert(simulate.end(),
                    {"--slow", std::to_string(tile) + ":5:" + std::to_string(1000 + 700 * tile)});
  }
  REQUIRE(scratch.run(simulate).exit_code == 0);
  const auto summary =
      scratch.run({"summary", scratch / "p.json", scratch / "r.vrun", "--top", "30"});
  REQUIRE(summary.exit_code == 0);
  CHECK_THAT(summary.out, Catch::Contains("tile 19 slow in phase 5 by 14300 cycles"));
  CHECK(lines_wider_than_a_terminal(summary.out) == std::vector<std::string>{});
}

TEST_CASE("diff is all zeros for a run and itself, and names a planted slow tile first", "[tool]") {
  const Scratch scratch;
  // The two programs have the same shape and differ in their seeds, so their files differ while
  // their phases and kernels can be matched by name.
  for (const auto& [seed, name] : {std::pair{"1", "p.json"}, std::pair{"2", "q.json"}}) {
    REQUIRE(scratch
                .run({"generate", "--seed", seed, "--tiles", "20", "--layers", "2", "-o",
                      scratch / name})
                .exit_code == 0);
  }
  // Both runs are simulated with the same options. A delay of 0 cycles makes the first the plain
  // run, so the 50000 cycles on tile 11 are all that sets them apart.
  for (const auto& [slow, name] :
       {std::pair{"0:1:0", "a.vrun"}, std::pair{"11:5:50000", "b.vrun"}}) {
    REQUIRE(scratch
                .run({"simulate", scratch / "p.json", "--slow", slow, "--jitter", "10", "-o",
                      scratch / name})
                .exit_code == 0);
  }
  // Puts the subcommand in front and the shared options behind, then returns the parsed output.
  // Groups of 4 place tile 11 in the third one, tiles 8 to 11.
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
    // An empty list would let the loop below pass without checking a thing.
    REQUIRE_FALSE(same[rows].empty());
    for (const auto& row : same[rows]) {
      CHECK(row["difference"] == 0);
      CHECK(row["a"] == row["b"]);
      CHECK(row["ratio"] == 1.0);
    }
  }

  const auto slower = diff({scratch / "p.json", scratch / "a.vrun", scratch / "b.vrun"});
  CHECK(slower["run"]["difference"].get<std::int64_t>() > 0);
  CHECK(slower["phases"][0]["name"] == "5 Compute gemm_f32_accumulate");
  // The board's growth is put down to one phase alone: the first row equals the whole run's
  // difference and the next one is 0.
  CHECK(slower["phases"][0]["difference"] == slower["run"]["difference"]);
  CHECK(slower["phases"][1]["difference"] == 0);
  CHECK(slower["tile_groups"][0]["name"] == "8-11");
  // The group's own work grows by the full 50000. The run's growth is checked only for being above
  // 0, since it may be smaller: part of the delay can vanish in time the tile would have spent
  // waiting for others.
  CHECK(slower["tile_groups"][0]["difference"] == 50000);
  CHECK(slower["kernels"][0]["difference"] == 50000);

  const auto table =
      scratch.run({"diff", scratch / "p.json", scratch / "a.vrun", scratch / "b.vrun"});
  REQUIRE(table.exit_code == 0);
  CHECK_THAT(table.out, Catch::Contains("Phases (cycles of the run each accounts for): 1 of"));
  CHECK_THAT(table.out, Catch::Contains("+50000"));

  // Another program with the same phases and kernels compares by name; a run
  // given with the wrong program is refused.
  REQUIRE(scratch.run({"simulate", scratch / "q.json", "-o", scratch / "c.vrun"}).exit_code == 0);
  const auto other = diff({scratch / "p.json", scratch / "a.vrun", scratch / "c.vrun",
                           "--program-b", scratch / "q.json"});
  CHECK(other["phases"].size() == same["phases"].size());
  // A null on either side would mean that a phase found no partner in the other program.
  for (const auto& row : other["phases"]) {
    CHECK_FALSE(row["a"].is_null());
    CHECK_FALSE(row["b"].is_null());
  }
  const auto wrong =
      scratch.run({"diff", scratch / "p.json", scratch / "a.vrun", scratch / "c.vrun"});
  CHECK(wrong.exit_code == 65);
  CHECK_THAT(wrong.err, Catch::Contains("c.vrun: this run belongs to another program"));
}

// The database is queried with plain SQL and the results are compared with decode, summary and
// steps, so an error would have to be made in both places to go unnoticed.
TEST_CASE("the SQLite export holds every sample, and SQL agrees with the summary", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "16", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  REQUIRE(scratch
              .run({"simulate", scratch / "p.json", "--slow", "9:1:40000", "--jitter", "30", "-o",
                    scratch / "r.vrun"})
              .exit_code == 0);
  const auto database = scratch / "r.db";
  const auto exported = scratch.run(
      {"export", scratch / "p.json", scratch / "r.vrun", "--format", "sqlite", "-o", database});
  INFO(exported.err);
  REQUIRE(exported.exit_code == 0);
  // A generous --top keeps the summary's lists from being cut short, as their sizes are compared
  // with row counts below.
  const auto summary_run =
      scratch.run({"summary", scratch / "p.json", scratch / "r.vrun", "--json", "--top", "100"});
  REQUIRE(summary_run.exit_code == 0);
  const auto summary = nlohmann::json::parse(summary_run.out);

  // Every decoded sample is a row.
  const auto decoded = scratch.run({"decode", scratch / "p.json", scratch / "r.vrun", "--json"});
  const auto report = nlohmann::json::parse(decoded.out);
  std::size_t samples = 0;
  for (const auto& tile : report["tiles"]) {
    samples += tile["samples"].size();
  }
  CHECK(query(database, "SELECT COUNT(*) FROM steps")[0][0] == std::to_string(samples));

  // Kernel totals and counts, computed twice independently.
  const auto kernels = query(database, "SELECT kernel, COUNT(*), SUM(end_cycle - start_cycle) "
                                       "FROM steps WHERE kind = 'Compute' GROUP BY kernel");
  REQUIRE(kernels.size() == summary["kernels"].size());
  // Cells come back as text, so the numbers from the JSON are turned into text before comparing.
  // The two lists may be ordered differently, hence the search by name; the sizes were checked
  // above, so none is left over.
  for (const auto& row : kernels) {
    bool found = false;
    for (const auto& kernel : summary["kernels"]) {
      if (kernel["name"] == row[0]) {
        found = true;
        CHECK(std::to_string(kernel["cycles"]["count"].get<std::uint64_t>()) == row[1]);
        CHECK(std::to_string(kernel["cycles"]["total"].get<std::uint64_t>()) == row[2]);
      }
    }
    CHECK(found);
  }
  // Board time by kind.
  for (const auto& [kind, field] :
       std::vector<std::pair<std::string, std::string>>{{"Compute", "compute"},
                                                        {"Exchange", "exchange"},
                                                        {"Synchronization", "synchronization"},
                                                        {"Idle", "idle"}}) {
    // SUM over no rows is NULL, which query would return as the text NULL. COALESCE turns it into
    // the 0 that the summary reports.
    const auto rows = query(database, "SELECT COALESCE(SUM(end_cycle - start_cycle), 0) FROM "
                                      "steps WHERE kind = '" +
                                          kind + "'");
    CHECK(rows[0][0] == std::to_string(summary["board_cycles"][field].get<std::uint64_t>()));
  }
  // The last tile at every synchronization, and the run's length.
  const auto last = query(database, "SELECT phase, epoch, tile, start_cycle FROM steps a WHERE "
                                    "kind = 'Synchronization' AND NOT EXISTS (SELECT 1 FROM steps "
                                    "b WHERE b.kind = a.kind AND b.phase = a.phase AND b.epoch = "
                                    "a.epoch AND (b.start_cycle > a.start_cycle OR (b.start_cycle "
                                    "= a.start_cycle AND b.tile > a.tile)))");
  REQUIRE(last.size() == summary["synchronizations"].size());
  for (const auto& sync : summary["synchronizations"]) {
    const std::vector<std::string> expected{
        std::to_string(sync["phase"].get<std::uint64_t>()),
        std::to_string(sync["epoch"].get<std::uint64_t>()),
        std::to_string(sync["straggler"].get<std::uint64_t>()),
        std::to_string(sync["latest_arrival"].get<std::uint64_t>())};
    CHECK(std::find(last.begin(), last.end(), expected) != last.end());
  }
  CHECK(query(database, "SELECT MAX(end_cycle) FROM steps")[0][0] ==
        std::to_string(summary["run_cycles"].get<std::uint64_t>()));
  // The README's queries run, and its stragglers agree with the summary.
  const auto readme = slurp(VORN_SOURCE_DIR "/README.md");
  const auto sql_start = readme.find("```sql\n");
  REQUIRE(sql_start != std::string::npos);
  // The opening fence with its line break is 7 characters long, so the text begins right after it
  // and ends before the next fence.
  const auto sql = readme.substr(sql_start + 7, readme.find("```", sql_start + 7) - sql_start - 7);
  std::vector<std::vector<std::vector<std::string>>> answers;
  // Cuts the block at each semicolon and runs the pieces one by one; what follows the last
  // semicolon is dropped. A semicolon inside a quoted text or a comment would cut there too, so
  // the README's queries must do without them.
  for (std::size_t at = 0; sql.find(';', at) != std::string::npos; at = sql.find(';', at) + 1) {
    answers.push_back(query(database, sql.substr(at, sql.find(';', at) - at)));
  }
  REQUIRE(answers.size() == 3);
  CHECK(answers[0].size() == summary["kernels"].size());
  REQUIRE_FALSE(answers[1].empty());
  std::uint64_t most_held_back = 0;
  for (const auto& sync : summary["synchronizations"]) {
    most_held_back = std::max(most_held_back, sync["held_back"].get<std::uint64_t>());
  }
  // The checks go by position: the second query must put the worst straggler first, with the tile
  // in its third column and the cycles held back in its fourth. Reordering the README's queries or
  // columns means changing these lines as well.
  CHECK(answers[1][0][2] == "9");
  CHECK(answers[1][0][3] == std::to_string(most_held_back));
  CHECK(answers[2].size() == summary["phases"].size());
  // Phases are named as in every other output.
  for (const auto& phase : summary["phases"]) {
    // Phases without a kernel hold NULL in the database and an empty text in the summary, so the
    // query maps one to the other.
    const auto row =
        query(database, "SELECT kind, COALESCE(kernel, '') FROM phases WHERE phase = " +
                            std::to_string(phase["phase"].get<std::uint64_t>()));
    REQUIRE(row.size() == 1);
    CHECK(row[0][0] == phase["kind"].get<std::string>());
    CHECK(row[0][1] == phase["kernel"].get<std::string>());
  }

  // Every step's metadata entries, in order, through the view over the
  // deduplicated lists; the epochs of a phase share most of theirs.
  for (const auto* tile : {"0", "9"}) {
    const auto steps = scratch.run({"steps", scratch / "p.json", "--tile", tile, "--json"});
    REQUIRE(steps.exit_code == 0);
    // The expected rows are built in the order the view is asked for, by step and then by
    // position, since the two tables are compared as a whole, order included.
    std::vector<std::vector<std::string>> expected;
    const auto listed = nlohmann::json::parse(steps.out)["steps"];
    for (std::size_t step = 0; step < listed.size(); ++step) {
      for (std::size_t position = 0; position < listed[step]["metadata"].size(); ++position) {
        const auto& entry = listed[step]["metadata"][position];
        expected.push_back({std::to_string(step), std::to_string(position),
                            entry["name"].get<std::string>(), entry["value"].get<std::string>()});
      }
    }
    REQUIRE_FALSE(expected.empty());
    CHECK(query(database, std::string("SELECT step, position, name, value FROM step_metadata "
                                      "WHERE tile = ") +
                              tile + " ORDER BY step, position") == expected);
  }
  // The lists are stored once and shared, so there must be fewer of them than steps. The texts are
  // converted to numbers first, as "9" would sort after "10".
  CHECK(std::stoul(query(database, "SELECT COUNT(*) FROM metadata")[0][0]) <
        std::stoul(query(database, "SELECT COUNT(*) FROM steps")[0][0]));
  CHECK(query(database, "SELECT COUNT(*) FROM memory_regions WHERE live_until IS NULL")[0][0] !=
        "0");

  CHECK(
      scratch
          .run({"export", scratch / "p.json", scratch / "r.vrun", "--format", "sqlite", "-o", "-"})
          .exit_code == 64);
}

namespace {

// Capitals, underscores and dots alone make a placeholder, such as PROGRAM or an ellipsis, while
// README.md has small letters and does not. The length is checked because all_of holds for an
// empty word.
bool is_placeholder(const std::string& word) {
  return word.size() >= 1 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
         });
}

/// A command line a document shows, if `text` is one that can be run as it
/// stands: it starts with vorn-profile or ./run and holds no placeholder.
std::optional<std::vector<std::string>> runnable(std::string text) {
  // A comment is cut off only where a blank stands before the sign, so a # within a word stays.
  if (const auto comment = text.find(" #"); comment != std::string::npos) {
    text.resize(comment);
  }
  // Words are split at blanks with no regard to quotes, so a documented argument that holds a
  // blank would fall apart into two.
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (words.empty() || (words[0] != "vorn-profile" && words[0] != "./run")) {
    return std::nullopt;
  }
  // Square brackets and bars belong to a usage line or a pipeline, which can't be run as a plain
  // list of arguments. A single such word rules out the whole line.
  for (const auto& word : words) {
    if (is_placeholder(word) || word.find_first_of("[|") != std::string::npos) {
      return std::nullopt;
    }
  }
  if (words[0] == "./run" && words.size() == 1) {
    // What ./run runs without arguments.
    words = {"./run", "demo", "--out", "vorn-demo"};
  }
  // The program's name is dropped, since the caller puts the built executable in its place:
  // "vorn-profile demo --out x # try it" becomes demo, --out, x. A lone word is kept if it is an
  // option, such as --version.
  words.erase(words.begin());
  // A subcommand named alone in prose ("`vorn-profile steps`") is a mention,
  // not a command line.
  if (words.empty() || (words.size() == 1 && !words[0].starts_with("-"))) {
    return std::nullopt;
  }
  return words;
}

/// Every command line of the README and docs/, in code blocks and inline, and
/// the examples every subcommand's --help shows.
std::vector<std::vector<std::string>> documented_commands(const Scratch& scratch) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& document : {std::string("README.md"), std::string("docs/file-formats.md"),
                               std::string("docs/json-outputs.md"), std::string("docs/scale.md")}) {
    std::istringstream lines(slurp(std::string(VORN_SOURCE_DIR) + "/" + document));
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
      // A fence line flips the state and is not itself looked at. Fences are recognised only at
      // the very start of a line.
      if (line.starts_with("```")) {
        fenced = !fenced;
        continue;
      }
      if (fenced) {
        if (auto command = runnable(line)) {
          commands.push_back(std::move(*command));
        }
        continue;
      }
      // Outside a block, backticks are taken in pairs within the line, and the search goes on
      // after each closing one. An opening backtick without a partner ends the line, so a command
      // wrapped over two lines isn't found.
      for (auto open = line.find('`'); open != std::string::npos;) {
        const auto close = line.find('`', open + 1);
        if (close == std::string::npos) {
          break;
        }
        if (auto command = runnable(line.substr(open + 1, close - open - 1))) {
          commands.push_back(std::move(*command));
        }
        open = line.find('`', close + 1);
      }
    }
  }
  // The list is written out by hand, so a new subcommand's examples are tested only once its name
  // is added here.
  for (const auto* subcommand :
       {"demo", "generate", "simulate", "steps", "decode", "memory", "validate", "export",
        "summary", "diff", "whatif", "check", "cache", "import"}) {
    std::istringstream help(scratch.run({subcommand, "--help"}).out);
    for (std::string line; std::getline(help, line);) {
      if (auto command = runnable(line)) {
        commands.push_back(std::move(*command));
      }
    }
  }
  return commands;
}

} // namespace

// One program and one run of it are simulated first, and copies of them stand in under whatever
// names the documented commands use. As all are copies of the same pair, any program named in a
// command fits any run beside it.
TEST_CASE("every command line the documents and the help show runs as shown", "[tool][docs]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "16", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  REQUIRE(scratch.run({"simulate", scratch / "p.json", "-o", scratch / "r.vrun"}).exit_code == 0);
  const auto commands = documented_commands(scratch);
  // The README's first command, each subcommand's example, the JSON outputs'.
  CHECK(commands.size() >= 12);
  // The lower bound above guards against a search that finds too little, in which case this loop
  // would pass without having tried the documents.
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const auto& words = commands[index];
    std::string shown;
    for (const auto& word : words) {
      shown += " " + word;
    }
    INFO("vorn-profile" << shown);
    // Each in a directory of its own, with the files it reads: every .json a
    // program file, every .vrun its run and every .bin that run's host result
    // (as a board's runtime hands it back), but for the files it writes.
    const auto directory = scratch / ("command-" + std::to_string(index));
    fs::create_directories(directory);
    for (std::size_t at = 0; at < words.size(); ++at) {
      // The word after one of these options is an output. It must not be created beforehand, as
      // the command would then find the file in place and refuse to replace it without --force.
      const bool written = at > 0 && (words[at - 1] == "-o" || words[at - 1] == "--html" ||
                                      words[at - 1] == "--out");
      const auto& word = words[at];
      if (written ||
          !(word.ends_with(".json") || word.ends_with(".vrun") || word.ends_with(".bin"))) {
        continue;
      }
      const fs::path input = fs::path(directory) / word;
      // A documented path may lie in a folder, such as the demo's, which has to exist before the
      // file can be put there.
      fs::create_directories(input.parent_path());
      if (word.ends_with(".bin")) {
        // The host result is taken from the same run that the .vrun names are copied from, so the
        // two belong together.
        const auto bytes = slurp(scratch / "r.vrun");
        const auto run = vorn_files::read_run(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        REQUIRE(run.has_value());
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(run->host_result.data()),
                   static_cast<std::streamsize>(run->host_result.size()));
        continue;
      }
      // A command may name the same input twice, as when it compares a run with itself, so copying
      // over an existing file must not be an error.
      fs::copy_file(word.ends_with(".json") ? scratch / "p.json" : scratch / "r.vrun", input,
                    fs::copy_options::overwrite_existing);
    }
    // The command is run from within its own folder, so that the relative names work as they would
    // for a reader. Scratch::run does not change the folder, hence the command line is put
    // together here.
    std::string command = "cd '" + directory + "' && '" VORN_PROFILE_EXECUTABLE "' --quiet";
    for (const auto& word : words) {
      command += " '" + word + "'";
    }
    command += " >/dev/null 2>'" + directory + "/stderr.txt' </dev/null";
    const int status = std::system(command.c_str());
    // The tool's messages are read back before the checks, so that a failing command shows its
    // reason next to its text.
    INFO(slurp(directory + "/stderr.txt"));
    REQUIRE(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
  }
}
