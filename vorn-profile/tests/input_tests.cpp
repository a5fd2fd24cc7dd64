// vorn-profile against careless inputs: a pod file laid out by another tool,
// files that are empty, cut or folders, devices and FIFOs where a file is
// read, numbers that are negative, out of range or not numbers, and lists of
// problems too long to print.
#include "tool_fixture.hpp"

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

/// A FIFO or a device blocks or never ends where a regular file is read: each
/// command is given this long before it counts as hung (exit 124).
constexpr int SECONDS_BEFORE_HUNG = 30;

/// A simulated pod of two boards in scratch/pod, and the paths the cases use.
struct SmallPod {
  Scratch scratch;
  std::string pod = scratch / "pod/pod.json";
  std::string program = scratch / "pod/program.json";
  std::string run = scratch / "pod/run-0.vrun";
  /// Where a refused command would have written.
  std::string never = scratch / "never";

  SmallPod() {
    REQUIRE(scratch
                .run({"generate", "--boards", "2", "--pod", "replicas", "--tiles", "8", "--layers",
                      "2", "-o", scratch / "pod"})
                .exit_code == 0);
    REQUIRE(scratch.run({"simulate", pod, "--granularity", "step"}).exit_code == 0);
  }
};

/// The text of `json` with `change` made to it, as the pod's file beside it.
void write_changed_pod(const Scratch& scratch, const std::string& name,
                       const std::function<void(nlohmann::json&)>& change) {
  auto pod = nlohmann::json::parse(slurp(scratch / "pod/pod.json"));
  change(pod);
  scratch.write("pod/" + name, pod.dump());
}

struct Case {
  std::vector<std::string> arguments;
  int exit_code;
  std::vector<std::string> words;
};

/// Runs each case, bounded in time, checking its exit code and the words of
/// its message, and that no output was written.
void check_cases(const Scratch& scratch, const std::vector<Case>& cases) {
  for (const auto& test : cases) {
    std::string line;
    for (const auto& word : test.arguments) {
      line += word + " ";
    }
    INFO(line);
    const auto outcome = scratch.run(test.arguments, true, {}, SECONDS_BEFORE_HUNG);
    INFO(outcome.err);
    CHECK(outcome.exit_code == test.exit_code);
    for (const auto& word : test.words) {
      CHECK_THAT(outcome.err, Catch::Contains(word));
    }
    CHECK_FALSE(fs::exists(scratch / "never"));
  }
}

} // namespace

TEST_CASE("a pod file laid out by another tool is a pod file to every command", "[tool][inputs]") {
  const SmallPod small;
  const auto& scratch = small.scratch;
  const auto text = slurp(small.pod);
  // As `python3 -m json.tool` writes it, and with a space after every colon
  // and comma.
  scratch.write("pod/pretty.json", nlohmann::json::parse(text).dump(4));
  std::string spaced;
  for (const char c : text) {
    spaced += c;
    if (c == ':' || c == ',') {
      spaced += ' ';
    }
  }
  scratch.write("pod/spaced.json", spaced);
  const auto summary = [&](const std::string& pod) {
    const auto outcome = scratch.run({"summary", pod, "--json"});
    INFO(outcome.err);
    REQUIRE(outcome.exit_code == 0);
    return nlohmann::json::parse(outcome.out);
  };
  const auto expected = summary(small.pod);
  for (const auto* name : {"pod/pretty.json", "pod/spaced.json"}) {
    const auto pod = scratch / name;
    INFO(name);
    CHECK(summary(pod) == expected);
    const std::vector<std::vector<std::string>> commands{
        {"export", pod, "-o", scratch / "trace.json", "--force"},
        {"report", pod, "-o", scratch / "page.html", "--force"},
        {"whatif", pod, "--link", "0.5"},
        {"check", pod, small.pod, "--max-regression", "0"},
        {"diff", small.pod, pod},
        {"shard", pod, "--board", "1", "-o", scratch / "board.shard", "--force"},
    };
    for (const auto& command : commands) {
      INFO(command.front());
      const auto outcome = scratch.run(command);
      INFO(outcome.err);
      CHECK(outcome.exit_code == 0);
    }
  }
  // simulate reads the pod laid out so, and records its boards' runs in it.
  const auto simulated =
      scratch.run({"simulate", scratch / "pod/pretty.json", "--granularity", "step", "--force"});
  INFO(simulated.err);
  CHECK(simulated.exit_code == 0);
  CHECK(summary(scratch / "pod/pretty.json") == expected);
}

TEST_CASE("an input that is empty, cut, a folder, a device or a FIFO is told what it is, at once",
          "[tool][inputs]") {
  const SmallPod small;
  const auto& [scratch, pod, program, run, never] = small;
  const auto text = slurp(pod);
  const auto run_bytes = slurp(run);
  scratch.write("empty.json", "");
  scratch.write("pod/cut.json", text.substr(0, text.size() / 2));
  scratch.write("other.json", "{\"format\": \"vorn-trace\", \"version\": 1}");
  const auto fifo = scratch / "fifo";
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  REQUIRE(::mkfifo((scratch / "pod/fifo").c_str(), 0600) == 0);

  // Where a program or a pod file may come: what the file is decides, and a
  // file that is neither says what it is instead.
  struct Input {
    std::string path;
    int exit_code;
    std::vector<std::string> words;
  };
  const std::vector<Input> inputs{
      {scratch / "empty.json", 65, {"empty.json: not a program file nor a pod file: it is empty"}},
      {scratch / "other.json",
       65,
       {"not a program file nor a pod file: its format is \"vorn-trace\""}},
      {scratch / "pod/cut.json", 65, {"cut.json: at /", "(line "}},
      {scratch / "pod", 66, {"pod: is a directory, not a file"}},
      {fifo, 66, {"fifo: not a regular file (a FIFO)"}},
      {"/dev/zero", 66, {"/dev/zero: not a regular file (a character device)"}},
      {"/dev/null", 66, {"/dev/null: not a regular file (a character device)"}},
  };
  std::vector<Case> cases;
  for (const auto& input : inputs) {
    const auto& file = input.path;
    for (auto arguments : std::vector<std::vector<std::string>>{
             {"summary", file},
             {"export", file, "-o", never},
             {"report", file, "-o", never},
             {"whatif", file, "--link", "0.5"},
             {"simulate", file},
             {"check", file, pod, "--max-regression", "1"},
             {"diff", file, pod},
         }) {
      cases.push_back({std::move(arguments), input.exit_code, input.words});
    }
  }
  // Every other input: a program, a run, a host result, a pod's boards'
  // files, a kept shard.
  write_changed_pod(scratch, "fifo-run.json",
                    [](nlohmann::json& edit) { edit["boards"][1]["run"] = "fifo"; });
  write_changed_pod(scratch, "zero-program.json",
                    [](nlohmann::json& edit) { edit["boards"][0]["program"] = "/dev/zero"; });
  fs::create_directories(scratch / "fifo-shards");
  REQUIRE(::mkfifo((scratch / "fifo-shards/0.shard").c_str(), 0600) == 0);
  fs::create_directories(scratch / "zero-shards");
  fs::create_symlink("/dev/zero", scratch / "zero-shards/0.shard");
  // Files larger than their kind may be, holes all through (none takes room
  // on the disk, nor memory: the bound is checked before anything is read).
  constexpr std::uintmax_t GIB = std::uintmax_t{1} << 30;
  const auto sparse = [&](const std::string& name, std::uintmax_t bytes) {
    scratch.write(name, "");
    fs::resize_file(scratch / name, bytes);
    return scratch / name;
  };
  const auto huge_pod = sparse("pod/huge.json", 2 * GIB);
  const auto huge_run = sparse("huge.vrun", 17 * GIB);
  fs::create_directories(scratch / "huge-shards");
  sparse("huge-shards/0.shard", 2 * GIB);
  const std::vector<Case> others{
      {{"validate", fifo}, 66, {"fifo: not a regular file (a FIFO)"}},
      {{"steps", "/dev/zero", "--tile", "0"}, 66, {"/dev/zero: not a regular file"}},
      {{"memory", fifo}, 66, {"fifo: not a regular file (a FIFO)"}},
      {{"decode", program, fifo}, 66, {"fifo: not a regular file (a FIFO)"}},
      {{"decode", pod}, 64, {"is a pod file: decode reads one board's program and run"}},
      {{"decode", fifo}, 66, {"fifo: not a regular file (a FIFO)"}},
      {{"summary", program, "/dev/zero"}, 66, {"/dev/zero: not a regular file"}},
      {{"diff", program, run, "/dev/null"}, 66, {"/dev/null: not a regular file"}},
      {{"import", program, "/dev/zero", "-o", never}, 66, {"/dev/zero: not a regular file"}},
      {{"import", program, fifo, "-o", never}, 66, {"fifo: not a regular file (a FIFO)"}},
      {{"summary", scratch / "pod/fifo-run.json"},
       66,
       {"pod/fifo: board 1: not a regular file (a FIFO)"}},
      {{"report", scratch / "pod/fifo-run.json", "-o", never},
       66,
       {"pod/fifo: board 1: not a regular file (a FIFO)"}},
      {{"summary", scratch / "pod/zero-program.json"},
       66,
       {"/dev/zero: board 0: not a regular file (a character device)"}},
      {{"simulate", scratch / "pod/zero-program.json", "--force"},
       66,
       {"/dev/zero: not a regular file (a character device)"}},
      {{"shard", scratch / "pod/fifo-run.json", "--board", "1", "-o", never},
       66,
       {"not a regular file (a FIFO)"}},
      {{"summary", pod, "--shards", scratch / "fifo-shards"},
       66,
       {"0.shard: not a regular file (a FIFO)"}},
      {{"summary", pod, "--shards", scratch / "zero-shards"},
       66,
       {"0.shard: not a regular file (a character device)"}},
      {{"shard", huge_pod, "--board", "0", "-o", never},
       65,
       {"huge.json: holds 2.0 GiB, more than a pod file may (1.0 GiB)"}},
      {{"decode", program, huge_run},
       65,
       {"huge.vrun: holds 17.0 GiB, more than a run file may (16.0 GiB)"}},
      {{"import", program, huge_run, "-o", never}, 65, {"huge.vrun: holds 17.0 GiB"}},
      {{"summary", pod, "--shards", scratch / "huge-shards"},
       65,
       {"0.shard: holds 2.0 GiB, more than a shard may (1.0 GiB)"}},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  const auto started = std::chrono::steady_clock::now();
  check_cases(scratch, cases);
  // None waited for a writer or read on: together well inside one command's
  // bound.
  CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(SECONDS_BEFORE_HUNG));
  // The pod's own files were left as they were.
  CHECK(slurp(pod) == text);
  CHECK(slurp(run) == run_bytes);
}

TEST_CASE("a number that is negative, out of range or no number is refused, naming it",
          "[tool][inputs]") {
  const SmallPod small;
  const auto& [scratch, pod, program, run, never] = small;
  const std::vector<Case> cases{
      {{"import", program, run, "--output-offset", "-1", "-o", never},
       64,
       {"--output-offset: expected a whole number from 0 to 18446744073709551615, got \"-1\""}},
      {{"import", program, run, "--clock-hz", "0", "-o", never},
       64,
       {"--clock-hz: expected a whole number from 1 to "}},
      {{"check", pod, pod, "--max-regression", "5%"},
       64,
       {"--max-regression: expected a number from 0 to 1000000", "got \"5%\""}},
      {{"check", pod, pod, "--max-regression", "-0.5"}, 64, {"--max-regression", "\"-0.5\""}},
      {{"check", pod, pod, "--max-regression", "1e3"}, 64, {"--max-regression", "\"1e3\""}},
      {{"check", pod, pod, "--max-regression", "nan"}, 64, {"--max-regression", "\"nan\""}},
      {{"summary", pod, "--top", "0"}, 64, {"--top: expected a whole number from 1 to 100000"}},
      {{"summary", pod, "--top", "+5"}, 64, {"--top", "got \"+5\""}},
      {{"summary", pod, "--top", " 5"}, 64, {"--top", "got \" 5\""}},
      {{"summary", pod, "--top", "0x10"}, 64, {"--top", "got \"0x10\""}},
      {{"diff", program, run, run, "--group-size", "65537"},
       64,
       {"--group-size: expected a whole number from 1 to 65536, got \"65537\""}},
      {{"--threads", "0", "summary", pod},
       64,
       {"--threads: expected a whole number from 1 to 1024"}},
      {{"generate", "--tiles", "-8", "-o", never}, 64, {"--tiles", "got \"-8\""}},
      {{"generate", "--layers", "1001", "-o", never}, 64, {"--layers", "1 to 1000"}},
      {{"generate", "--seed", "18446744073709551616", "-o", never},
       64,
       {"--seed: expected a whole number from 0 to 18446744073709551615"}},
      {{"generate", "--boards", "2.5", "-o", never}, 64, {"--boards", "got \"2.5\""}},
      {{"simulate", program, "--jitter", "-1", "-o", never}, 64, {"--jitter", "0 to 999"}},
      {{"simulate", program, "--start-cycle", "4294967296", "-o", never},
       64,
       {"--start-cycle: expected a whole number from 0 to 4294967295"}},
      {{"simulate", program, "--slow", "1:-1:500", "-o", never}, 64, {"--slow", "\"1:-1:500\""}},
      {{"simulate", pod, "--slow-board", "-1=2"}, 64, {"--slow-board", "\"-1=2\""}},
      {{"whatif", program, run, "--tile", "1:-2:100"}, 64, {"--tile 1:-2:100", "TILE:PHASE"}},
      {{"whatif", program, run, "--balance", "-1"},
       64,
       {"--balance: expected a phase number, got \"-1\""}},
      {{"whatif", program, run, "--fix-slowest", "-1"}, 64, {"--fix-slowest", "0 to 65535"}},
      {{"whatif", pod, "--tile", "-1/1:2:100"}, 64, {"BOARD/TILE:PHASE:CYCLES", "-1/1:2:100"}},
      {{"whatif", program, run, "--tile", "1:5:9223372036854775807"},
       64,
       {"--tile 1:5:9223372036854775807: CYCLES must be from -281474976710656 to 281474976710656"}},
      {{"whatif", pod, "--tile", "1/1:5:-281474976710657"}, 64, {"CYCLES must be from"}},
      {{"whatif", pod, "--board", "-1=0.5"}, 64, {"--board: expected BOARD=FACTOR", "\"-1=0.5\""}},
      {{"whatif", pod, "--move", "0:-1=0.1"}, 64, {"--move", "\"0:-1=0.1\""}},
      {{"decode", program, run, "--tile", "-1"},
       64,
       {"expected a logical tile number, got \"-1\""}},
      {{"shard", pod, "--board", "-1", "-o", never}, 64, {"--board", "got \"-1\""}},
  };
  check_cases(scratch, cases);

  // The variable is read as strictly, by every command.
  struct Setting {
    std::string value;
    std::vector<std::string> command;
  };
  const std::vector<Setting> settings{
      {"-1", {"cache"}},
      {"abc", {"summary", pod}},
      {"4GiB", {"decode", program, run}},
      {"18446744073709551616", {"cache"}},
      {"", {"cache"}},
  };
  for (const auto& setting : settings) {
    INFO("VORN_INDEX_CACHE_LIMIT=" << setting.value);
    const auto outcome =
        scratch.run(setting.command, true, "VORN_INDEX_CACHE_LIMIT='" + setting.value + "'");
    CHECK(outcome.exit_code == 64);
    CHECK_THAT(outcome.err, Catch::Contains("VORN_INDEX_CACHE_LIMIT: expected a number of bytes"));
    CHECK_THAT(outcome.err, Catch::Contains("got \"" + setting.value + "\""));
  }
  const auto bounded = scratch.run({"cache"}, true, "VORN_INDEX_CACHE_LIMIT=1000");
  CHECK(bounded.exit_code == 0);
  CHECK_THAT(bounded.out, Catch::Contains("(at most 1000 B are kept"));
  // Numbers in their range still read, a fraction where one is taken too.
  const auto within = scratch.run({"check", pod, pod, "--max-regression", "0.5", "--top", "3"});
  INFO(within.err);
  CHECK(within.exit_code == 0);
  CHECK_THAT(within.out, Catch::Contains("Within the bound of 0.50%"));
}

TEST_CASE("a list of problems shows the first 100 and counts the rest", "[tool][inputs]") {
  const SmallPod small;
  const auto& scratch = small.scratch;
  // Every synchronization the same: each board meets each after itself.
  constexpr std::size_t COPIES = 5000;
  write_changed_pod(scratch, "repeated.json", [&](nlohmann::json& edit) {
    const auto first = edit["synchronizations"][0];
    edit["synchronizations"] = nlohmann::json::array();
    for (std::size_t copy = 0; copy < COPIES; ++copy) {
      edit["synchronizations"].push_back(first);
    }
  });
  const auto lines_of = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto repeated = scratch.run({"summary", scratch / "pod/repeated.json"});
  CHECK(repeated.exit_code == 65);
  CHECK(lines_of(repeated.err) == 101);
  CHECK_THAT(repeated.err, Catch::Contains("pod synchronization 1: board 0 meets phase"));
  // Two problems a copy after the first, the first 100 shown.
  CHECK_THAT(repeated.err,
             Catch::Contains("repeated.json: and " + std::to_string(2 * (COPIES - 1) - 100) +
                             " more problems\n"));

  // A program whose tiles are all beyond its tile count.
  REQUIRE(
      scratch.run({"generate", "--tiles", "24", "--layers", "1", "-o", scratch / "program.json"})
          .exit_code == 0);
  auto text = slurp(scratch / "program.json");
  const std::string count = "\"tile_count\":24";
  text.replace(text.find(count), count.size(), "\"tile_count\":1");
  scratch.write("beyond.json", text);
  const auto all = scratch.run({"validate", scratch / "beyond.json", "--all"});
  CHECK(all.exit_code == 65);
  const auto problems = lines_of(all.out) - 1;
  REQUIRE(problems > 200);
  CHECK_THAT(all.out, Catch::EndsWith("\n" + std::to_string(problems) + " problems\n"));
  const auto shown = scratch.run({"validate", scratch / "beyond.json"});
  CHECK(shown.exit_code == 65);
  CHECK(lines_of(shown.out) == 102);
  // The first 100 lines are --all's first 100.
  CHECK(all.out.starts_with(shown.out.substr(0, shown.out.find("and "))));
  CHECK_THAT(shown.out, Catch::Contains("\nand " + std::to_string(problems - 100) +
                                        " more problems (--all lists them all)\n" +
                                        std::to_string(problems) + " problems\n"));
  // --json lists every one, for scripts.
  const auto json = scratch.run({"validate", scratch / "beyond.json", "--json"});
  CHECK(nlohmann::json::parse(json.out)["problems"].size() == problems);
  // A command that refuses the program shows as many, and where to see all.
  const auto refused = scratch.run({"steps", scratch / "beyond.json", "--tile", "0"});
  CHECK(refused.exit_code == 65);
  CHECK(lines_of(refused.err) == 102);
  CHECK_THAT(refused.err, Catch::Contains("and " + std::to_string(problems - 100) +
                                          " more problems (vorn-profile validate --all lists "
                                          "them all)"));
}
