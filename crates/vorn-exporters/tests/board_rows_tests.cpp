// A pod's database put together from its boards' rows files, as a cluster's
// workers make them: the same file, byte for byte, as the one written from
// the boards' timelines, and rows files that are damaged or not rows refused
// before they reach the pod's database.
#include <vorn/exporters.hpp>
#include <vorn/testing/scratch_folder.hpp>
#include <vorn/testing/timeline_fixture.hpp>

#include <sqlite3.h>

#include <catch2/catch.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

namespace fs = std::filesystem;
using vorn_timeline::Placement;
using vorn_timeline::TimeUnit;
using Fixture = vorn_runtime::testing::TimelineFixture;
using Folder = vorn_runtime::testing::ScratchFolder;

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened reads as
// an empty string, so two missing files would compare equal; callers that compare files need a
// check on the size as well.
std::string bytes_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs `sql` on the database at `path`. The message is copied into INFO before sqlite3_free
// releases it, and the connection is closed before the status is required, since a failed REQUIRE
// throws and would leave the file open.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* database = nullptr;
  REQUIRE(sqlite3_open(path.c_str(), &database) == SQLITE_OK);
  char* error = nullptr;
  const int status = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
  INFO((error != nullptr ? error : ""));
  sqlite3_free(error);
  sqlite3_close(database);
  REQUIRE(status == SQLITE_OK);
}

/// Two boards of one program, the second placed later and running slower on
/// the pod's time, with no pod synchronization between them.
struct TwoBoards {
  // Declared first because members are initialized in order of declaration, and the tiles,
  // kernels, length and operations below are all read from it.
  Fixture fixture;
  vorn_model::Pod pod{.kind = vorn_model::PodKind::Replicas,
                      .boards = {{.program = "program.json", .run = "run-0.vrun"},
                                 {.program = "program.json", .run = "run-1.vrun"}},
                      .synchronizations = {}};
  // Board 0 lies on the pod's time unchanged; board 1 has a fractional offset and a scale other
  // than 1, so its rows match the direct ones only if both ways round its times alike.
  vorn_analysis::PodAlignment alignment{
      .boards = {{.offset = 0, .scale = 1, .drift_ppm = 0},
                 {.offset = 1234.5, .scale = 1.0001, .drift_ppm = -100}},
      .disagreement = 0,
      .disagreement_board = 0,
      .disagreement_synchronization = 0};
  vorn_analysis::PodAnalysis analysis;
  // Both ways of writing pass these same runs to finish, so the lengths cannot make the two files
  // differ.
  std::vector<vorn_analysis::BoardRun> runs{{.length = 1000, .synchronizations = {}, .path = {}},
                                            {.length = 1000, .synchronizations = {}, .path = {}}};

  /// What the pod knows of each board: the fixture's program and run.
  std::vector<std::uint16_t> tiles = [this] {
    std::vector<std::uint16_t> numbers;
    const auto timeline = fixture.timeline(TimeUnit::Cycles);
    for (const auto& tile : timeline.tiles()) {
      numbers.push_back(tile.logical_tile);
    }
    // Sorted by tile number, whatever the order in which the timeline lists its tiles.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }();
  std::vector<std::string> phase_kernels = [this] {
    const auto timeline = fixture.timeline(TimeUnit::Cycles);
    const auto kernels = timeline.run().outline().phase_kernels();
    // Copied into strings of their own, as the timeline they are read from ends with this lambda.
    return std::vector<std::string>(kernels.begin(), kernels.end());
  }();
  // In cycles and without a placement, as the rows files count, so a step's end can be held
  // against it directly.
  std::uint64_t length = fixture.timeline(TimeUnit::Cycles).run_cycles();
  std::vector<std::string> operations = [this] {
    std::set<std::string> names;
    const auto timeline = fixture.timeline(TimeUnit::Cycles);
    for (const auto& tile : timeline.tiles()) {
      for (const auto& step : tile.steps) {
        names.emplace(step.operation);
      }
    }
    // The set has dropped repeats and sorted the names; the comparison with what board_rows
    // returns goes element by element, so both matter.
    return std::vector<std::string>(names.begin(), names.end());
  }();

  // What a rows file is held against. The refusals of tile 60000, of phase 9999, of a renamed
  // kernel and of a step past the run's end rest on these three values.
  [[nodiscard]] vorn_exporters::BoardBounds bounds() const {
    return {.tiles = tiles, .phase_kernels = phase_kernels, .length = length};
  }

  [[nodiscard]] Placement placement(std::uint32_t board) const {
    return {.offset = alignment.boards[board].offset, .scale = alignment.boards[board].scale};
  }

  /// The pod's database at `path`, each board's rows given by `add`.
  template <typename Add> void write(const std::string& path, Add&& add) const {
    // Boards go in by number and finish comes last, whichever way `add` supplies the rows. The
    // files are compared byte for byte, and the order of inserts can change how SQLite lays out
    // its pages.
    auto database = vorn_exporters::PodDatabase::create(path);
    REQUIRE(database.has_value());
    for (std::uint32_t board = 0; board < 2; ++board) {
      const auto added = add(*database, board);
      // The error is asked for only when the result holds one.
      INFO((added ? "" : to_string(added.error())));
      REQUIRE(added.has_value());
    }
    REQUIRE(database
                ->finish({.pod = pod,
                          .alignment = alignment,
                          .analysis = analysis,
                          .boards = runs,
                          .clock_hz = fixture.run.clock_hz})
                .has_value());
  }

  /// Board `board`'s rows file, as a worker writes it.
  void write_rows(const std::string& path, std::uint32_t board) const {
    // Written in cycles and without a placement: unit and placement are given when the rows are
    // taken into the pod's database, so one rows file serves any unit and any place on the pod's
    // time.
    REQUIRE(vorn_exporters::write_board_rows(path, board, fixture.timeline(TimeUnit::Cycles))
                .has_value());
  }
};

} // namespace

// For each unit the pod is written twice, once from timelines already placed on the pod's time and
// once from rows files that board_rows places itself, and the two databases must be identical.
TEST_CASE("a pod's database from its boards' rows files is the one from their timelines",
          "[database][pod]") {
  const TwoBoards pod;
  const Folder folder("vorn-board-rows-");
  for (const auto unit : {TimeUnit::Nanoseconds, TimeUnit::Cycles}) {
    pod.write(folder / "direct.db",
              [&](vorn_exporters::PodDatabase& database, std::uint32_t board) {
                return database.board(board, pod.fixture.timeline(unit, pod.placement(board)));
              });
    pod.write(folder / "rows.db", [&](vorn_exporters::PodDatabase& database, std::uint32_t board) {
      const auto rows = folder / ("board-" + std::to_string(board) + ".rows");
      pod.write_rows(rows, board);
      auto taken = database.board_rows(board, rows, unit, pod.placement(board), pod.bounds());
      // The operations the rows name, for the caller to hold against the
      // program's: those of the board's steps, each once, in order.
      if (taken) {
        // Checked only on success; a failure is returned and reported by `write`, which requires
        // the result.
        CHECK(*taken == pod.operations);
      }
      return taken;
    });
    const auto direct = bytes_of(folder / "direct.db");
    // Keeps the comparison below from passing on two empty or missing files, which bytes_of reads
    // as equal.
    CHECK(direct.size() > 10'000);
    CHECK(bytes_of(folder / "rows.db") == direct);
    // The second unit writes the same names, so it starts from a folder without the first one's
    // files.
    for (const auto* name : {"direct.db", "rows.db", "board-0.rows", "board-1.rows"}) {
      fs::remove(folder / name);
    }
  }
}

// Catch runs the test case from the top for each section, so every case starts from a newly
// written good file and damage never adds up.
TEST_CASE("a rows file that is damaged, another board's or no rows file is refused",
          "[database][pod]") {
  const TwoBoards pod;
  const Folder folder("vorn-board-rows-");
  const auto good = folder / "good.rows";
  pod.write_rows(good, 0);
  // What taking the rows file at `rows` into a new pod's database says.
  const auto refusal = [&](const std::string& rows) {
    // Removing a file that is not there is no error, so the first call needs no special case.
    fs::remove(folder / "pod.db");
    auto database = vorn_exporters::PodDatabase::create(folder / "pod.db");
    REQUIRE(database.has_value());
    const auto taken =
        database->board_rows(0, rows, TimeUnit::Nanoseconds, pod.placement(0), pod.bounds());
    REQUIRE_FALSE(taken.has_value());
    return to_string(taken.error());
  };
  // `message` is a part of the error's text, not the whole of it.
  struct Case {
    const char* what;
    const char* sql;
    const char* message;
  };
  // Each statement breaks one rule and leaves the rest intact, so that the message shows which
  // check refused the file. Of 6 tiles, losing position 0 leaves 1 to 5, which do not count from
  // 0; losing the last leaves 0 to 4, which count correctly but are one too few, and only the
  // board's own number of tiles shows it.
  const Case cases[] = {
      {"another board's", "UPDATE board SET board = 1", "the rows of board 1, not board 0"},
      {"another version", "PRAGMA user_version = 2", "version 2, not 1"},
      {"another application's", "PRAGMA application_id = 7", "not a board's rows file"},
      {"a step lost", "DELETE FROM steps WHERE position = 2 AND step = 3",
       "tile at 2: its steps are not the"},
      {"a tile lost", "DELETE FROM tiles WHERE position = 0",
       "the tiles' positions do not count from 0"},
      {"a tile too few", "DELETE FROM tiles WHERE position = (SELECT MAX(position) FROM tiles)",
       "tiles where the board has 6"},
      {"a metadata list lost", "DELETE FROM metadata WHERE id = 2", "metadata list 2 is missing"},
      {"a metadata list no step uses", "INSERT INTO metadata VALUES (100000, '[]')",
       "metadata lists that no step uses"},
      {"a step of no kind", "UPDATE steps SET kind = 'Bogus' WHERE position = 1 AND step = 0",
       "step 0 is of no known kind"},
      {"a negative cycle", "UPDATE steps SET start_cycle = -5 WHERE position = 0 AND step = 1",
       "a step's start is not a number of 0 or more"},
      {"a text for a number", "UPDATE steps SET phase = 'x' WHERE position = 0 AND step = 1",
       "a step's phase is not a number"},
      {"a step that ends before it starts",
       "UPDATE steps SET end_cycle = start_cycle - 1 WHERE position = 0 AND step = 2",
       "step 2 ends before it starts"},
      {"bytes for a text", "UPDATE metadata SET entries = x'00ff' WHERE id = 1",
       "a metadata list is not a text"},
      // Rows that are a file of rows but not of this board's program and run.
      {"a tile the program does not have", "UPDATE tiles SET tile = 60000 WHERE position = 1",
       "tile at 1: tile 60000, which the board's program (6 tiles) does not have"},
      {"a tile twice",
       "UPDATE tiles SET tile = (SELECT tile FROM tiles WHERE position = 0) "
       "WHERE position = 1",
       "tile at 1: tile 0 again"},
      {"a step past the run's end",
       "UPDATE steps SET end_cycle = end_cycle + 1000000 WHERE position = 0 AND step = 1",
       "tile at 0: step 1 ends at cycle"},
      {"a phase the program does not have",
       "UPDATE steps SET phase = 9999 WHERE position = 0 AND step = 1",
       "step 1 is in phase 9999; the board's program has"},
      {"a kernel renamed",
       "UPDATE steps SET kernel = 'renamed' WHERE kernel <> '' AND position = 2",
       "runs kernel \"renamed\", not its phase's"},
  };
  for (const auto& item : cases) {
    SECTION(item.what) {
      const auto damaged = folder / "damaged.rows";
      fs::copy_file(good, damaged, fs::copy_options::overwrite_existing);
      execute(damaged, item.sql);
      CHECK_THAT(refusal(damaged), Catch::Contains(item.message));
    }
  }
  SECTION("a run's database") {
    // A sound SQLite database of another kind, refused with the same words as a rows file whose
    // application_id was changed.
    REQUIRE(vorn_exporters::write_database(folder / "run.db", pod.fixture.timeline(),
                                           vorn_package::memory_profile::MemoryProfile{})
                .has_value());
    CHECK_THAT(refusal(folder / "run.db"), Catch::Contains("not a board's rows file"));
  }
  SECTION("no database at all") {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // `refusal` opens the file.
    std::ofstream(folder / "text.rows") << "board,tile\n0,0\n";
    CHECK_THAT(refusal(folder / "text.rows"), Catch::Contains("not a database"));
  }
}
