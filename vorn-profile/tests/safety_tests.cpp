// vorn-profile against hostile and damaged inputs and outputs: counters that
// run backwards, device records no device made, writes that fail, a cache
// that others could have touched, outputs that are the command's inputs, and
// paths that would do something when a printed command is pasted.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>

#include <catch2/catch.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Drives the built vorn-profile program as a child process and judges it by its exit code, its
// printed text and the files it leaves. Each test case works in a Scratch of its own and fills it
// with make_demo; damaged runs are made by reading the good run, editing it in memory and writing
// it under a new name. Expected codes are 65 for bad input data, 64 for a refused command line, 74
// for a failed write, and 0 where just the index cache is unusable. Commands within one test case
// share that cache, so their order matters.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorn_profile_testing::make_demo;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

// The span is a view of the string's own storage, so the string must outlive it. Callers keep the
// text in a named local for that reason.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// Writes `name` in `scratch`: the run at `run` changed by `change`.
void write_changed_run(const Scratch& scratch, const std::string& run, const std::string& name,
                       const std::function<void(vorn_model::Run&)>& change) {
  const auto bytes = slurp(run);
  auto read = vorn_files::read_run(bytes_of(bytes));
  REQUIRE(read.has_value());
  change(*read);
  // The edited run goes back through the writer instead of being patched in the file's bytes, so
  // the damage lies in the values the run holds.
  std::string out;
  vorn_files::write_run(*read, out);
  scratch.write(name, out);
}

/// The `word`th 32-bit counter of run tile `tile`.
std::uint32_t counter(const vorn_model::Run& run, std::size_t tile, std::size_t word) {
  // `tile` is a position in run.tiles, not a logical tile number. Word 3 starts 12 bytes past the
  // tile's own offset within the output. The caller keeps both indexes inside the run.
  const auto at = run.output_offset + run.tiles[tile].file_offset + 4 * word;
  std::uint32_t value = 0;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    // Counters are stored low byte first: bytes 01 02 00 00 read as 0x0201, or 513. Each byte is
    // widened before the shift so that a top byte of 0x80 or more does not reach the sign bit of
    // an int.
    value |= std::uint32_t{run.host_result[at + byte]} << (8 * byte);
  }
  return value;
}

// The inverse of counter(), with the same offset and byte order: 513 is stored as 01 02 00 00. The
// two must change together, since the damages below read one word to work out the next.
void set_counter(vorn_model::Run& run, std::size_t tile, std::size_t word, std::uint32_t value) {
  const auto at = run.output_offset + run.tiles[tile].file_offset + 4 * word;
  for (std::size_t byte = 0; byte < 4; ++byte) {
    run.host_result[at + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
  }
}

/// Runs vorn-profile with `arguments` writing into a pipe whose reader has
/// gone; returns its exit code and leaves its standard error in `err`.
int run_into_closed_pipe(const std::vector<std::string>& arguments, const std::string& err) {
  int ends[2];
  // The read end is closed before the child exists, so the child's first write to the pipe already
  // fails and the outcome does not depend on timing.
  REQUIRE(::pipe(ends) == 0);
  ::close(ends[0]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // argv will hold pointers into these strings, so the list has to be complete before the loop
  // below. A later insertion could move the strings and leave the pointers dangling.
  std::vector<std::string> words{VORN_PROFILE_EXECUTABLE, "--quiet", "--no-index"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) {
    argv.push_back(word.data());
  }
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, VORN_PROFILE_EXECUTABLE, &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(ends[1]);
  // Checked after the file actions and the write end are released, because a failed REQUIRE leaves
  // the function at once.
  REQUIRE(spawned == 0);
  int status = 0;
  REQUIRE(::waitpid(child, &status, 0) == child);
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. A child
  // that ended that way has no exit code and fails here, so the program has to turn the condition
  // into an ordinary error.
  REQUIRE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

// Looks at the names directly inside `folder` and does not descend, so a caller has to pass the
// folder where the partial file would lie.
bool any_partial_file(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".vorn-partial-")) {
      return true;
    }
  }
  return false;
}

} // namespace

TEST_CASE("counters that run backwards are refused by every command, in both formats",
          "[tool][safety]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // The demo writes boundary counters; this run has a start and an end a step.
  const auto pairs = scratch / "pairs.vrun";
  REQUIRE(scratch.run({"simulate", program, "--granularity", "step", "--pair-samples", "-o", pairs})
              .exit_code == 0);
  // `pairs` picks the run that gets damaged: the demo's boundary counters by default, or the one
  // with a start and an end for each step.
  struct Damage {
    std::string name;
    std::function<void(vorn_model::Run&)> change;
    std::string words;
    bool pairs = false;
  };
  // The same edit lands in different steps. With boundary counters, step 2 runs from word 2 to
  // word 3; with pairs, words 2 and 3 are the start and end of step 1. Setting word 3 to word 2
  // minus 1 makes the 32-bit difference 4294967295. The "half" edits make it exactly 2^31, the
  // smallest difference that must be refused.
  const std::vector<Damage> damages{
      {"backwards.vrun",
       [](vorn_model::Run& edit) { set_counter(edit, 2, 3, counter(edit, 2, 2) - 1); },
       "runs backwards within step 2"},
      {"half.vrun",
       [](vorn_model::Run& edit) { set_counter(edit, 2, 1, counter(edit, 2, 0) + 0x8000'0000u); },
       "2^31 cycles or more"},
      {"pairs-backwards.vrun",
       [](vorn_model::Run& edit) { set_counter(edit, 2, 3, counter(edit, 2, 2) - 1); },
       "runs backwards within step 1", true},
      {"pairs-half.vrun",
       [](vorn_model::Run& edit) { set_counter(edit, 2, 1, counter(edit, 2, 0) + 0x8000'0000u); },
       "2^31 cycles or more", true},
      {"random.vrun",
       [](vorn_model::Run& edit) {
         // A fixed seed gives the same sixteen words on every test run. The unsigned arithmetic
         // wraps modulo 2^32, so the first word is 3429651764.
         std::uint32_t value = 7;
         for (std::size_t word = 0; word < 16; ++word) {
           value = value * 1'103'515'245u + 12'345u;
           set_counter(edit, 4, word, value);
         }
       },
       "runs backwards"},
      {"still.vrun",
       [](vorn_model::Run& edit) {
         // Clears from the output's offset to the end and leaves what comes before it. Every
         // counter is then equal, so nothing runs backwards and a check of its own has to notice.
         std::fill(edit.host_result.begin() + static_cast<std::ptrdiff_t>(edit.output_offset),
                   edit.host_result.end(), std::uint8_t{0});
       },
       "counters never advance"},
  };
  for (const auto& damage : damages) {
    write_changed_run(scratch, damage.pairs ? pairs : run, damage.name, damage.change);
  }
  const auto baseline = scratch / "demo/run.vrun";
  for (const auto& damage : damages) {
    const auto damaged = scratch / damage.name;
    const std::vector<std::vector<std::string>> commands{
        {"validate", program, damaged},
        {"decode", program, damaged},
        {"summary", program, damaged},
        {"export", program, damaged, "-o", scratch / "never.json"},
        {"whatif", program, damaged, "--exchange", "0.5"},
        // (check keeps the sound baseline's index but for --no-index.)
        {"--no-index", "check", program, baseline, damaged, "--max-regression", "5"},
    };
    for (const auto& command : commands) {
      INFO(damage.name << ": " << command.front());
      const auto outcome = scratch.run(command);
      CHECK(outcome.exit_code == 65);
      // validate lists its problems on standard output while a refusal elsewhere may go to
      // standard error, so both are searched.
      CHECK_THAT(outcome.out + outcome.err, Catch::Contains(damage.words));
      // Commands that read the program for want of an index keep none for a
      // run they refused.
      CHECK_THAT(scratch.run({"cache"}).out, Catch::Contains("\n0 indexes, "));
    }
    // Past --no-validate, a counter that runs backwards is still no step of
    // four billion cycles.
    if (damage.name != "still.vrun") {
      // All-zero counters are left out of this loop: their differences are 0, so no step in them
      // runs backwards.
      for (const auto* command : {"decode", "summary"}) {
        INFO(damage.name << ": --no-validate " << command);
        const auto outcome = scratch.run({"--no-validate", command, program, damaged});
        CHECK(outcome.exit_code == 65);
        CHECK_THAT(outcome.err, Catch::Contains(damage.words));
      }
    }
  }
  CHECK_FALSE(fs::exists(scratch / "never.json"));
  // With the program's index kept, validate takes the profile from it and
  // lists the same problems.
  REQUIRE(scratch.run({"decode", program, baseline}).exit_code == 0);
  for (const auto& damage : damages) {
    INFO(damage.name << ": validate beside a kept index");
    const auto damaged = scratch / damage.name;
    const auto outcome = scratch.run({"validate", program, damaged});
    CHECK(outcome.exit_code == 65);
    CHECK_THAT(outcome.out, Catch::Contains(damage.words));
    // The listing has to be identical whether the profile came from the index or from the program,
    // not merely contain the expected words.
    CHECK(outcome.out == scratch.run({"--no-index", "validate", program, damaged}).out);
  }
}

TEST_CASE("a run's device record is held to the simulated device's rules", "[tool][safety]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  struct Case {
    std::string name;
    std::function<void(vorn_model::DeviceRecord&)> change;
    std::vector<std::string> words;
  };
  // New slow tiles are appended behind the one the demo already records, so the message names
  // index 1. The demo records no kernel factor, so the one added there is index 0.
  const std::vector<Case> cases{
      {"tile.vrun",
       [](vorn_model::DeviceRecord& device) { device.slow_tiles.push_back({65535, 5, 10}); },
       {"device: slow_tiles[1]", "logical tile 65535 is not in the program"}},
      {"phase.vrun",
       [](vorn_model::DeviceRecord& device) {
         device.slow_tiles.push_back({1, ~std::uint64_t{0}, 10});
       },
       {"device: slow_tiles[1]", "beyond the schedule"}},
      {"factor.vrun",
       [](vorn_model::DeviceRecord& device) {
         device.kernel_factors.push_back({"gemm_f32_accumulate", {0, 1}});
       },
       {"device: kernel_factors[0]", "is 0; a factor is above zero"}},
      {"exchange.vrun",
       [](vorn_model::DeviceRecord& device) { device.exchange_factor = {0, 1}; },
       {"device: exchange_factor"}},
      {"many.vrun",
       [](vorn_model::DeviceRecord& device) { device.slow_tiles.assign(100'000, {1, 5, 10}); },
       {"device: slow_tiles", "100000 entries, more than the 4096"}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    // The change is applied inside write_changed_run, before `test` goes out of scope, so
    // capturing by reference is sound. The device record is optional and must be present before it
    // is dereferenced.
    write_changed_run(scratch, run, test.name, [&](vorn_model::Run& edit) {
      REQUIRE(edit.device.has_value());
      test.change(*edit.device);
    });
    for (const auto* command : {"validate", "summary"}) {
      const auto outcome = scratch.run({command, program, scratch / test.name});
      CHECK(outcome.exit_code == 65);
      for (const auto& word : test.words) {
        CHECK_THAT(outcome.out + outcome.err, Catch::Contains(word));
      }
      // A refusal is a few lines, not the record again.
      CHECK(outcome.out.size() + outcome.err.size() < 4096);
    }
  }
  // simulate holds its options to the same rules.
  const auto zero =
      scratch.run({"simulate", program, "--exchange-factor", "0", "-o", scratch / "never.vrun"});
  // The bad factor comes from the command line here, not from a file, so the code is 64 and not
  // 65.
  CHECK(zero.exit_code == 64);
  CHECK_THAT(zero.err, Catch::Contains("--exchange-factor: the factor is 0"));
  CHECK_FALSE(fs::exists(scratch / "never.vrun"));
}

TEST_CASE("a write that fails is 74 with the path, and leaves nothing behind", "[tool][safety]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const std::vector<std::vector<std::string>> writers{
      {"generate", "--tiles", "64", "--layers", "2"},
      {"simulate", program},
      {"decode", program, run},
      {"summary", program, run},
      {"export", program, run},
      {"export", program, run, "--format", "perfetto"},
      {"export", program, run, "--format", "speedscope"},
      {"memory", program},
      {"steps", program, "--tile", "1"},
  };
  for (const auto& writer : writers) {
    INFO(writer.front() << " " << writer.back());
    auto full = writer;
    // /dev/full opens normally and then fails writes with "No space left on device", so this
    // exercises the write itself and not the opening of the output.
    full.insert(full.end(), {"-o", "/dev/full"});
    const auto outcome = scratch.run(full);
    CHECK(outcome.exit_code == 74);
    CHECK_THAT(outcome.err, Catch::Contains("/dev/full: cannot write: No space left on device"));

    // The same command again with standard output as its target, which takes the other way of
    // failing: a reader that has gone.
    auto piped = writer;
    piped.insert(piped.end(), {"-o", "-"});
    CHECK(run_into_closed_pipe(piped, scratch / "pipe-error.txt") == 74);
    CHECK_THAT(slurp(scratch / "pipe-error.txt"),
               Catch::Contains("standard output: cannot write: Broken pipe"));
  }
  CHECK_FALSE(any_partial_file(scratch / ""));
}

TEST_CASE("an output that is an input of the command is refused, and the input kept",
          "[tool][safety]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // Both inputs are copied into memory before any command runs, so the comparisons below are
  // against untouched bytes.
  const auto program_bytes = slurp(program);
  const auto run_bytes = slurp(run);
  // Neither link shares a path with the file it stands for, so comparing path strings would miss
  // both. The symbolic link resolves to the program, and the hard link is a second name for the
  // run.
  fs::create_symlink(program, scratch / "link.json");
  fs::create_hard_link(run, scratch / "hard.vrun");
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
  };
  // The cases cover several commands and output options, each with --force, which must not
  // override the refusal. The last one leaves --force out and must still get this message.
  const std::vector<Case> cases{
      {{"simulate", program, "-o", program, "--force"}, program},
      {{"export", program, run, "-o", run, "--force"}, run},
      {{"export", program, run, "-o", program, "--force"}, program},
      {{"export", program, run, "--format", "sqlite", "-o", run, "--force"}, run},
      {{"report", program, run, "-o", program, "--force"}, program},
      {{"memory", program, "--html", program, "--force"}, program},
      {{"summary", program, run, "-o", scratch / "link.json", "--force"}, program},
      {{"decode", program, run, "-o", scratch / "hard.vrun", "--force"}, run},
      {{"simulate", program, "-o", program}, program},
  };
  for (const auto& test : cases) {
    INFO(test.arguments.front() << " -o " << test.arguments.at(test.arguments.size() - 2));
    const auto outcome = scratch.run(test.arguments);
    CHECK(outcome.exit_code == 64);
    // The message has to name the input at risk, even where the command was given a link to it.
    CHECK_THAT(outcome.err, Catch::Contains("of the command, which writing it would destroy") &&
                                Catch::Contains(test.input));
    // Compared after every case, so damage shows up under the case that did it.
    CHECK(slurp(program) == program_bytes);
    CHECK(slurp(run) == run_bytes);
  }
  CHECK(fs::is_symlink(scratch / "link.json"));
  CHECK_FALSE(any_partial_file(scratch / "demo"));

  // A link that points nowhere yet stays a link, to the file now made.
  fs::create_symlink(scratch / "made.json", scratch / "dangling.json");
  const auto made =
      scratch.run({"summary", program, run, "--json", "-o", scratch / "dangling.json", "--force"});
  CHECK(made.exit_code == 0);
  // Replacing the link with a new file would also leave readable output at this path; the next two
  // checks tell that apart from writing through the link.
  CHECK(fs::is_symlink(scratch / "dangling.json"));
  CHECK(fs::is_regular_file(scratch / "made.json"));
}

TEST_CASE("the cache is the tool's own: links, FIFOs, others' folders and tampered indexes",
          "[tool][safety][index]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  const std::vector<std::string> decode{"decode", program, run};
  // Made without an index, so the cache cannot influence it. Each stage below disturbs the cache,
  // runs the same decode and must print exactly this.
  const auto expected = scratch.run({"--no-index", "decode", program, run});
  REQUIRE(expected.exit_code == 0);
  REQUIRE(scratch.run(decode).exit_code == 0);
  const fs::path folder = scratch / "cache/vorn";
  CHECK((fs::status(folder).permissions() & fs::perms::all) == fs::perms::owner_all);
  // Exactly one entry is required because the next line takes the first one as the index, and the
  // later stages plant things at its path.
  REQUIRE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1);
  const auto index = fs::directory_iterator(folder)->path();
  const auto index_bytes = slurp(index);
  CHECK((fs::status(index).permissions() & fs::perms::all) ==
        (fs::perms::owner_read | fs::perms::owner_write));

  // A link at the index's path: the file it points to stays as it was.
  scratch.write("victim.txt", "precious");
  ::chmod((scratch / "victim.txt").c_str(), 0600);
  // The path has to be free, since creating a link fails where something already exists.
  fs::remove(index);
  fs::create_symlink(scratch / "victim.txt", index);
  auto outcome = scratch.run(decode);
  CHECK(outcome.exit_code == 0);
  CHECK(outcome.out == expected.out);
  CHECK_THAT(outcome.err, Catch::Contains("it is a link"));
  CHECK(slurp(scratch / "victim.txt") == "precious");
  CHECK((fs::status(scratch / "victim.txt").permissions() & fs::perms::all) ==
        (fs::perms::owner_read | fs::perms::owner_write));
  // symlink_status does not follow links. Plain status would report a regular file even if the
  // link were still there, because its target is one.
  CHECK(fs::is_regular_file(fs::symlink_status(index)));

  // A FIFO at the index's path neither blocks the command nor stays.
  fs::remove(index);
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a careless
  // open would hang the test.
  REQUIRE(::mkfifo(index.c_str(), 0600) == 0);
  outcome = scratch.run(decode);
  CHECK(outcome.exit_code == 0);
  CHECK(outcome.out == expected.out);
  CHECK_THAT(outcome.err, Catch::Contains("not a regular file"));
  CHECK(fs::is_regular_file(fs::symlink_status(index)));

  // An index that disagrees with the run (a tile of the program's outline
  // changed, its checksum made good again): the program decides.
  {
    // Starts from the bytes saved before the first stage, so the one difference from a genuine
    // index is the tile changed below.
    auto read = vorn_files::read_profile_index(bytes_of(index_bytes));
    REQUIRE(read.has_value());
    // The outline is copied because the altered tile list has to be handed to a new
    // ProgramOutline. The stamp and the program's hash are carried over unchanged, so they do not
    // give the change away.
    std::vector<std::uint16_t> tiles(read->outline.logical_tiles().begin(),
                                     read->outline.logical_tiles().end());
    tiles[3] = 999;
    const vorn_model::ProgramOutline changed(
        tiles, {read->outline.phase_kinds().begin(), read->outline.phase_kinds().end()},
        {read->outline.phase_kernels().begin(), read->outline.phase_kernels().end()});
    std::string tampered;
    vorn_files::write_profile_index({.stamp = read->stamp,
                                     .program_sha256 = read->program_sha256,
                                     .granularity = read->granularity,
                                     .outline = changed,
                                     .profile = read->profile,
                                     .lowered_steps = read->lowered_steps,
                                     .memory = read->memory},
                                    vorn_text::append_to(tampered));
    // Shows that the altered index still reads as well formed. The refusal that follows therefore
    // comes from comparing it with the run, not from a damaged file.
    REQUIRE(vorn_files::read_profile_index(bytes_of(tampered)).has_value());
    scratch.write("cache/vorn/" + index.filename().string(), tampered);
  }
  outcome = scratch.run(decode);
  CHECK(outcome.exit_code == 0);
  CHECK(outcome.out == expected.out);
  CHECK_THAT(outcome.err, Catch::Contains("does not agree with") &&
                              Catch::Contains("reading the program, which decides"));
  // A second decode without any message shows that the previous one replaced the altered index
  // with one that agrees.
  outcome = scratch.run(decode);
  CHECK(outcome.err.empty());

  // Partial indexes a killed command left are swept once nobody can be
  // writing them; a fresh one may be another command's, and stays.
  const fs::path abandoned = folder / ".vorn-partial-abandoned.vidx.AbCdEf";
  const fs::path fresh = folder / ".vorn-partial-fresh.vidx.GhIjKl";
  scratch.write("cache/vorn/" + abandoned.filename().string(), "old");
  scratch.write("cache/vorn/" + fresh.filename().string(), "new");
  // Both files were written a moment ago. Moving one back two hours makes age the difference
  // between them that matters.
  fs::last_write_time(abandoned, fs::file_time_type::clock::now() - std::chrono::hours(2));
  // With the index gone, the next decode has to keep a new one instead of using what is there.
  fs::remove(index);
  REQUIRE(scratch.run(decode).exit_code == 0);
  CHECK_FALSE(fs::exists(abandoned));
  CHECK(fs::exists(fresh));
  fs::remove(fresh);

  // A cache folder that others may write in, or that is a link, is not used.
  ::chmod(folder.c_str(), 0777);
  outcome = scratch.run(decode);
  CHECK(outcome.exit_code == 0);
  CHECK(outcome.out == expected.out);
  CHECK_THAT(outcome.err, Catch::Contains("can be written by others") &&
                              Catch::Contains("going on without an index"));
  ::chmod(folder.c_str(), 0700);
  fs::rename(folder, scratch / "elsewhere");
  fs::create_directory_symlink(scratch / "elsewhere", folder);
  // The link now leads to an existing, empty folder, so anything written through it would show up
  // in the emptiness check at the end.
  fs::remove_all(scratch / "elsewhere");
  fs::create_directory(scratch / "elsewhere");
  outcome = scratch.run(decode);
  CHECK(outcome.exit_code == 0);
  CHECK(outcome.out == expected.out);
  CHECK_THAT(outcome.err, Catch::Contains("is a link"));
  CHECK(fs::is_empty(scratch / "elsewhere"));
}

TEST_CASE("commands printed for pasting quote their paths for the shell and the terminal",
          "[tool][safety]") {
  const Scratch scratch;
  make_demo(scratch);
  // The space and the semicolon would split the command in a shell, and the escape character would
  // start a colour change in a terminal.
  const std::string odd = "my runs; \x1b[31mred";
  fs::create_directories(scratch / odd);
  fs::copy_file(scratch / "demo/program.json", scratch / (odd + "/program.json"));
  fs::copy_file(scratch / "demo/run.vrun", scratch / (odd + "/run.vrun"));
  const auto outcome =
      scratch.run({"summary", scratch / (odd + "/program.json"), scratch / (odd + "/run.vrun")});
  REQUIRE(outcome.exit_code == 0);
  CHECK(outcome.out.find('\x1b') == std::string::npos);
  const auto replay = outcome.out.find("replay: ");
  REQUIRE(replay != std::string::npos);
  // "replay: " is 8 characters long. With it at position 100 and the newline at 160, this takes 52
  // characters from position 108, which is the command without its label or line end.
  const auto line = outcome.out.substr(replay + 8, outcome.out.find('\n', replay) - replay - 8);
  // The line, run by bash with whatif swapped for an echo of its words, gives
  // back the paths as they are.
  const auto words_at = line.find(" whatif ");
  REQUIRE(words_at != std::string::npos);
  const auto echoed = scratch / "echoed.txt";
  // " whatif " is also 8 characters, so what is left is the quoted paths and the options after
  // them. printf prints one word a line, so a path that was split would come out as several lines.
  const std::string command = "printf '%s\\n' " + line.substr(words_at + 8) + " > '" + echoed + "'";
  scratch.write("echo.sh", command);
  // The words are put in a script for bash because std::system itself starts sh, which need not
  // understand the same quoting.
  REQUIRE(std::system(("/bin/bash '" + scratch / "echo.sh" + "'").c_str()) == 0);
  const auto words = slurp(echoed);
  // The closing "--" shows that an option follows the second path directly, with no stray word
  // between them.
  CHECK_THAT(words, Catch::StartsWith(scratch / (odd + "/program.json") + "\n" +
                                      scratch / (odd + "/run.vrun") + "\n--"));
}

TEST_CASE("messages quote a long value in part, and a short run file is called truncated",
          "[tool][safety]") {
  const Scratch scratch;
  // 2^20 characters, the 1048576 that the messages must report.
  const std::string huge(1 << 20, 'x');
  scratch.write("huge.json", "{\"format\":\"" + huge + "\",\"version\":1}");
  scratch.write("unknown.json", "{\"" + huge + "\":1}");
  // The length is given because the text ends in a zero byte: eight letters and signs plus two
  // bytes make 10. Without it, the string would stop at the zero and hold 9.
  scratch.write("short.vrun", std::string("VORN-RUN\x01\x00", 10));
  struct Case {
    std::vector<std::string> arguments;
    std::string words;
  };
  const std::vector<Case> cases{
      {{"validate", scratch / "huge.json"}, "...\" (1048576 bytes)"},
      {{"validate", scratch / "unknown.json"}, "...\" (1048576 bytes)"},
  };
  for (const auto& test : cases) {
    const auto outcome = scratch.run(test.arguments);
    // Cut to 500 characters so that a failure here does not itself print a megabyte.
    INFO(outcome.err.substr(0, 500));
    CHECK(outcome.exit_code == 65);
    CHECK_THAT(outcome.err + outcome.out, Catch::Contains(test.words));
    CHECK(outcome.err.size() + outcome.out.size() < 2048);
  }
  make_demo(scratch);
  const auto short_run =
      scratch.run({"decode", scratch / "demo/program.json", scratch / "short.vrun"});
  CHECK(short_run.exit_code == 65);
  CHECK_THAT(short_run.err, Catch::Contains("the file is truncated: it holds 10 bytes"));
  // The file does begin with the right eight characters, so a complaint about its start would
  // mislead the reader.
  CHECK_THAT(short_run.err, !Catch::Contains("does not start with"));
}

TEST_CASE("the index cache is bounded, least recently used first, and can be cleared",
          "[tool][index]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // A second program file with the same bytes has an index of its own.
  fs::copy_file(program, scratch / "copy.json");
  REQUIRE(scratch.run({"decode", program, run, "-o", "/dev/null"}).exit_code == 0);
  const auto cache = scratch.run({"cache"});
  REQUIRE(cache.exit_code == 0);
  CHECK_THAT(cache.out, Catch::Contains("1 index,"));
  // Read for its size, from which the cache limit below is worked out.
  const auto first =
      slurp(scratch / "cache/vorn/" +
            fs::directory_iterator(scratch / "cache/vorn")->path().filename().string());
  // A bound below two indexes: keeping the second evicts the first.
  const auto bound = "VORN_INDEX_CACHE_LIMIT=" + std::to_string(first.size() + first.size() / 2);
  // If the first index were 1000 bytes, the limit would be 1500: room for one index, but not for
  // two of about that size. Keeping the copy's index therefore has to push the first one out.
  REQUIRE(scratch.run({"decode", scratch / "copy.json", run, "-o", "/dev/null"}, true, bound)
              .exit_code == 0);
  const auto after = scratch.run({"cache"});
  CHECK_THAT(after.out, Catch::Contains("1 index,"));
  // The index left is the copy's: the demo's program is read again, and keeps
  // its index (evicting the copy's).
  const auto again = scratch.run({"decode", program, run, "-o", "/dev/null"}, false, bound);
  CHECK(again.exit_code == 0);
  // The notice appears because the index was made anew. Had the demo's index survived the
  // eviction, there would have been nothing to keep.
  CHECK_THAT(again.err, Catch::StartsWith("vorn-profile: kept an index of " + program));
  const auto cleared = scratch.run({"cache", "--clear"});
  CHECK(cleared.exit_code == 0);
  // One file, not two: keeping the demo's index again pushed out the copy's under the same limit.
  CHECK_THAT(cleared.out, Catch::Contains("Removed 1 file ("));
  CHECK(fs::is_empty(scratch / "cache/vorn"));
}
