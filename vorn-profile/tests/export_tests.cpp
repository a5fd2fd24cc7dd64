// vorn-profile end to end: the traces and the database the viewers and SQL
// read, valid whatever the names hold.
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
using vorn_profile_testing::query;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

namespace {} // namespace

// Puts one awkward name into tile 0's program twice, as a step label and as a host input's name,
// then follows it through the steps, memory, SQLite and speedscope outputs. JSON and the database
// must replace invalid UTF-8, while the plain tables must show such bytes as escapes.
TEST_CASE("names full of quotes, control characters and invalid UTF-8 give valid outputs",
          "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "4", "--layers", "1", "-o", scratch / "p.json"})
              .exit_code == 0);
  auto program = vorn_files::read_program(slurp(scratch / "p.json"));
  REQUIRE(program.has_value());
  // Two different UTF-8 errors are in here: \xff can never start a character, and \xc3 is a lead
  // byte followed by \x28, an opening parenthesis, instead of a continuation byte. The final
  // \xc3\xa9 is a valid two-byte character and has to survive unchanged.
  const std::string hostile =
      "q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m\xff\xc3\x28 \xc3\xa9";
  // std::get throws if the fourth step of the first program holds another kind of command, so this
  // test depends on where the generator puts its compute steps. The outputs below are asked for
  // tile 0 because this is the program that was changed.
  auto& command = std::get<vorn_compiler::LoweredComputeCommand>(program->programs[0].steps[3]);
  command.metadata["label"] = hostile;
  // Reaches the output by another way than the label: it is looked for in the name of tile 0's
  // first memory region.
  program->graph.host_inputs.front().name = hostile;
  std::string text;
  vorn_files::write_program(*program, text);
  scratch.write("hostile.json", text);

  const auto steps = scratch.run(
      {"steps", scratch / "hostile.json", "--tile", "0", "--granularity", "step", "--json"});
  REQUIRE(steps.exit_code == 0);
  const auto listed = nlohmann::json::parse(steps.out);
  // What a JSON reader must get back. Each invalid byte becomes one U+FFFD (\xef\xbf\xbd), so \xff
  // and the lone \xc3 give two in a row, and the parenthesis after them is kept. Quotes, the
  // backslash and control characters come back as they were, since JSON escapes them.
  const std::string shown =
      "q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m\xef\xbf\xbd\xef\xbf\xbd( \xc3\xa9";
  bool found = false;
  for (const auto& step : listed["steps"]) {
    found = found || step["operation"] == shown;
  }
  CHECK(found);

  const auto memory = scratch.run({"memory", scratch / "hostile.json", "--tile", "0", "--json"});
  REQUIRE(memory.exit_code == 0);
  // Contains rather than equality, so the region's name may hold more than the input's name.
  CHECK_THAT(nlohmann::json::parse(memory.out)["tiles"][0]["regions"][0]["name"].get<std::string>(),
             Catch::Contains("</script>"));

  // Without --json the same two commands print text for a terminal, where a raw \x1b would start
  // an escape sequence. Newline is the one control character below 0x20 that may appear.
  for (const auto& table :
       {scratch.run({"steps", scratch / "hostile.json", "--tile", "0", "--granularity", "step"}),
        scratch.run({"memory", scratch / "hostile.json", "--tile", "0"})}) {
    REQUIRE(table.exit_code == 0);
    for (const char c : table.out) {
      // char may be signed, in which case a byte such as \xc3 would be negative and fail the
      // comparison with 0x20.
      const auto byte = static_cast<unsigned char>(c);
      CHECK((byte >= 0x20 || c == '\n'));
    }
    // The tables write the invalid byte as a visible \xff, not as the U+FFFD of the JSON output,
    // so the original value can still be read.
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
  // The name is pasted into a single-quoted SQL literal, which works only while it holds no single
  // quote. Adding one to the hostile name means doubling it here.
  CHECK(query(database, "SELECT COUNT(*) FROM steps WHERE tile = 0 AND operation = '" +
                            std::string("q\"b\\s</script><img onerror=alert(1)>\x01\x1b[31m"
                                        "\xef\xbf\xbd\xef\xbf\xbd( \xc3\xa9") +
                            "'")[0][0] == "1");
  // Other steps of tile 0 may have labels too. The LIKE pattern picks out the changed one by its
  // first letter, and exactly one row must remain.
  const auto labels = query(database, "SELECT value FROM step_metadata WHERE tile = 0 AND name = "
                                      "'label' AND value LIKE 'q%'");
  REQUIRE(labels.size() == 1);
  CHECK(labels[0][0] == shown);

  // The speedscope profile is valid JSON with the name (with U+FFFD) as one
  // frame, opened on tile 0's profile.
  const auto profiles = scratch.run({"export", scratch / "hostile.json", scratch / "hostile.vrun",
                                     "--format", "speedscope", "-o", "-"});
  REQUIRE(profiles.exit_code == 0);
  const auto file = nlohmann::json::parse(profiles.out);
  const auto& frames = file["shared"]["frames"];
  const auto frame = std::find_if(frames.begin(), frames.end(),
                                  [&](const auto& entry) { return entry["name"] == shown; });
  REQUIRE(frame != frames.end());
  // Speedscope events refer to a frame by its position in the shared list, so the iterator's
  // distance from the start is the number to look for.
  const auto number = static_cast<std::size_t>(frame - frames.begin());
  bool opened = false;
  for (const auto& profile : file["profiles"]) {
    // The space after the padded number makes the match end there, so a longer number that starts
    // with the same digits is not taken for tile 0.
    if (profile["name"].get<std::string>().starts_with("tile 0000 ")) {
      for (const auto& event : profile["events"]) {
        opened = opened || event["frame"] == number;
      }
    }
  }
  CHECK(opened);
}

// Checks the Chrome trace of a demo run against what summary and decode report for the same files,
// then rewrites the run with other clock rates. Only clock_hz changes between those copies, so any
// difference in the exports comes from turning cycles into time.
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
  std::size_t slices = 0;
  std::uint64_t path_cycles = 0;
  bool path_track = false;
  // Board and critical path events are left out of the count, so that it can equal the number of
  // decoded samples. The event's phase is tested before its category because operator[] on a const
  // JSON object requires the key to exist.
  for (const auto& event : trace["traceEvents"]) {
    // A step that takes no time is an instant event.
    slices += (event["ph"] == "X" || event["ph"] == "i") && event["cat"] != "Board" &&
                      event["cat"] != "Critical path"
                  ? 1u
                  : 0u;
    // Adds up the integer cycle counts in args rather than the durations, so the sum can be
    // compared exactly with run_cycles. A missing or doubled stretch would change it.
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
  CHECK(slices == samples);

  // slurp gives chars and the run is read from unsigned bytes, so the lambda copies them into a
  // vector of the right type.
  auto read = vorn_files::read_run([&] {
    const auto bytes = slurp(run);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  REQUIRE(read.has_value());
  read->clock_hz = 0;
  std::string bytes;
  vorn_files::write_run(*read, bytes);
  scratch.write("zero.vrun", bytes);
  // At 0 Hz a cycle has no length in seconds, so the default time unit cannot be used.
  // --no-validate leaves the refusal to the export itself, which must also leave no output file
  // behind.
  const auto refused = scratch.run(
      {"--no-validate", "export", program, scratch / "zero.vrun", "-o", scratch / "zero.json"});
  CHECK(refused.exit_code == 65);
  CHECK_THAT(refused.err, Catch::Contains("0 Hz") && Catch::Contains("cycles"));
  CHECK_FALSE(fs::exists(scratch / "zero.json"));
  // The same file exports once times are given in cycles, as no division by the clock is needed.
  const auto in_cycles = scratch.run({"--no-validate", "export", program, scratch / "zero.vrun",
                                      "--time-unit", "cycles", "-o", scratch / "zero.json"});
  CHECK(in_cycles.exit_code == 0);
  CHECK(nlohmann::json::parse(slurp(scratch / "zero.json"))["otherData"]["time_unit"] == "cycles");

  // Clocks outside the range are refused by validation; past it, times are
  // exact or refused, never wrapped, and the export ends.
  for (const std::uint64_t clock_hz : {std::uint64_t{1}, std::uint64_t{3}, ~std::uint64_t{0}}) {
    INFO("clock " << clock_hz);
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
    // Where the last slice of each thread ended. A new thread starts at 0, so its first slice may
    // not have a negative time. After a slice at 10 lasting 5 the entry is 15: a next slice at 15
    // passes and one at 14 fails, as a wrapped time would.
    std::map<std::int64_t, double> thread_end;
    for (const auto& event : nlohmann::json::parse(exported.out)["traceEvents"]) {
      if (event["ph"] == "X") {
        const auto thread = event["tid"].get<std::int64_t>();
        CHECK(event["ts"].get<double>() >= thread_end[thread]);
        thread_end[thread] = event["ts"].get<double>() + event["dur"].get<double>();
      }
    }
    // clock.db is still there from the previous pass on the second and third clocks, hence
    // --force.
    CHECK(scratch
              .run({"--no-validate", "export", program, scratch / "clock.vrun", "--format",
                    "sqlite", "-o", scratch / "clock.db", "--force"})
              .exit_code == 0);
  }
}

// Exports one simulated run to SQLite and recomputes in SQL what summary, decode and steps report
// as JSON. query returns cells as text, so the numbers from JSON go through std::to_string before
// they are compared.
TEST_CASE("the SQLite export holds every sample, and SQL agrees with the summary", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "16", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  // Tile 9 is slowed on purpose, so the README's straggler query has a known answer further down.
  REQUIRE(scratch
              .run({"simulate", scratch / "p.json", "--slow", "9:1:40000", "--jitter", "30", "-o",
                    scratch / "r.vrun"})
              .exit_code == 0);
  const auto database = scratch / "r.db";
  const auto exported = scratch.run(
      {"export", scratch / "p.json", scratch / "r.vrun", "--format", "sqlite", "-o", database});
  INFO(exported.err);
  REQUIRE(exported.exit_code == 0);
  // The sizes of the summary's lists are compared with SQL row counts below, so --top is set well
  // above the few entries this small program gives.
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
  // GROUP BY gives each kernel name once. With equal sizes and every row found in the summary,
  // neither side can hold a kernel the other lacks.
  REQUIRE(kernels.size() == summary["kernels"].size());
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
    // SUM over no rows is NULL, and COALESCE turns it into 0 so that a kind without steps still
    // compares with the summary's number.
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
    // In the column order of the query above, since whole rows are compared.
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
  // 7 is the length of the opening fence with its newline. With the fence at 100 and the closing
  // one at 180, the text starts at 107 and is 73 characters long. Only the first sql block of the
  // README is read.
  const auto sql = readme.substr(sql_start + 7, readme.find("```", sql_start + 7) - sql_start - 7);
  std::vector<std::vector<std::vector<std::string>>> answers;
  // Cuts the block at each semicolon and drops what follows the last one, so a README query
  // without a closing semicolon is not run, and one with a semicolon inside a string or comment
  // would be split.
  for (std::size_t at = 0; sql.find(';', at) != std::string::npos; at = sql.find(';', at) + 1) {
    answers.push_back(query(database, sql.substr(at, sql.find(';', at) - at)));
  }
  // The checks below go by position: kernels first, stragglers second, phases third. Reordering
  // the README's queries, or the straggler query's columns, means changing them here too.
  REQUIRE(answers.size() == 3);
  CHECK(answers[0].size() == summary["kernels"].size());
  REQUIRE_FALSE(answers[1].empty());
  std::uint64_t most_held_back = 0;
  for (const auto& sync : summary["synchronizations"]) {
    most_held_back = std::max(most_held_back, sync["held_back"].get<std::uint64_t>());
  }
  // The first row must be the worst straggler, with the tile in the third column and the largest
  // held_back in the fourth.
  CHECK(answers[1][0][2] == "9");
  CHECK(answers[1][0][3] == std::to_string(most_held_back));
  CHECK(answers[2].size() == summary["phases"].size());
  // Phases are named as in every other output.
  for (const auto& phase : summary["phases"]) {
    // A phase without a kernel may be NULL in the database but is an empty string in the summary,
    // so COALESCE brings both to the same form.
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
    // The listing comes from the program alone, without the run or the database. A step's index in
    // it must equal the step column, and an entry's index the position column.
    const auto steps = scratch.run({"steps", scratch / "p.json", "--tile", tile, "--json"});
    REQUIRE(steps.exit_code == 0);
    std::vector<std::vector<std::string>> expected;
    const auto listed = nlohmann::json::parse(steps.out)["steps"];
    for (std::size_t step = 0; step < listed.size(); ++step) {
      for (std::size_t position = 0; position < listed[step]["metadata"].size(); ++position) {
        const auto& entry = listed[step]["metadata"][position];
        expected.push_back({std::to_string(step), std::to_string(position),
                            entry["name"].get<std::string>(), entry["value"].get<std::string>()});
      }
    }
    // Two empty lists would compare equal and prove nothing.
    REQUIRE_FALSE(expected.empty());
    CHECK(query(database, std::string("SELECT step, position, name, value FROM step_metadata "
                                      "WHERE tile = ") +
                              tile + " ORDER BY step, position") == expected);
  }
  // Compared as numbers, because as text "9" would not be less than "10".
  CHECK(std::stoul(query(database, "SELECT COUNT(*) FROM metadata")[0][0]) <
        std::stoul(query(database, "SELECT COUNT(*) FROM steps")[0][0]));
  // Each list once, though the profile keeps every tile's lists apart: tiles
  // with the same entries share a list.
  CHECK(query(database, "SELECT COUNT(*) = COUNT(DISTINCT entries) FROM metadata")[0][0] == "1");
  // Counts the lists that steps of more than one tile refer to; at least one is needed to show
  // that sharing across tiles happens.
  CHECK(query(database, "SELECT COUNT(*) FROM (SELECT metadata FROM steps GROUP BY metadata "
                        "HAVING COUNT(DISTINCT tile) > 1)")[0][0] != "0");
  // At least one region must have NULL here, so queries on this column need IS NULL: a comparison
  // with = or < never matches such a row.
  CHECK(query(database, "SELECT COUNT(*) FROM memory_regions WHERE live_until IS NULL")[0][0] !=
        "0");

  // Unlike the chrome and speedscope formats above, a database is not written to standard output.
  // The exit code also differs from the 65 given for a run with an unusable clock.
  CHECK(
      scratch
          .run({"export", scratch / "p.json", scratch / "r.vrun", "--format", "sqlite", "-o", "-"})
          .exit_code == 64);
}
