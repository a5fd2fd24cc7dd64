// The SQLite export: the schema, and every row inserted with prepared
// statements inside one transaction; and a board's rows file, from which a
// pod's database written on another host takes the board's rows exactly as
// it would from the board's timeline.
#include <vorn/exporters.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/text.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_exporters {

// The writers work on the time model's records throughout.
using namespace vorn_timeline;
namespace {

// The inserts name no columns, so a table's column order here is the order in which the code binds
// its values; a column moved or added needs the same change in the matching insert and its count
// of question marks. The tables without a rowid are stored in primary key order, which is the
// order their rows arrive in. The view unpacks each JSON list with json_each, so it costs nothing
// until it is queried, and a step with an empty list has no rows in it.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE tiles (
  tile INTEGER PRIMARY KEY,    -- logical tile
  physical INTEGER NOT NULL,
  steps INTEGER NOT NULL
);
CREATE TABLE phases (
  phase INTEGER PRIMARY KEY,   -- position in the schedule
  kind TEXT NOT NULL,          -- 'Compute' or 'Exchange'
  kernel TEXT                  -- what a compute phase's commands run
);
CREATE TABLE steps (
  tile INTEGER NOT NULL,
  step INTEGER NOT NULL,       -- position in the tile's profile steps
  phase INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  kind TEXT NOT NULL,          -- 'Compute', 'Exchange', 'Synchronization' or 'Idle'
  operation TEXT NOT NULL,
  kernel TEXT NOT NULL,
  start_cycle INTEGER NOT NULL, -- since the run started, counters unwrapped
  end_cycle INTEGER NOT NULL,
  start_ns INTEGER,            -- NULL when the clock is 0 Hz
  end_ns INTEGER,
  metadata INTEGER NOT NULL REFERENCES metadata (id),
  PRIMARY KEY (tile, step)
) WITHOUT ROWID;
-- Each distinct list of metadata entries once: steps of a phase's epochs
-- mostly share theirs.
CREATE TABLE metadata (
  id INTEGER PRIMARY KEY,
  entries TEXT NOT NULL        -- JSON: [[name, value], ...] in order
);
-- One row per metadata entry of a step; a name may repeat within a step.
CREATE VIEW step_metadata (tile, step, position, name, value) AS
  SELECT s.tile, s.step, CAST(e.key AS INTEGER), json_extract(e.value, '$[0]'),
         json_extract(e.value, '$[1]')
  FROM steps s JOIN metadata m ON m.id = s.metadata, json_each(m.entries) e;
CREATE TABLE transfers (
  phase INTEGER NOT NULL,
  source_tile INTEGER NOT NULL,
  destination_tile INTEGER NOT NULL,
  tensor INTEGER,
  bytes INTEGER NOT NULL
);
CREATE TABLE memory_regions (
  tile INTEGER NOT NULL,
  address INTEGER NOT NULL,
  size INTEGER NOT NULL,
  category TEXT NOT NULL,
  name TEXT NOT NULL,
  tensor INTEGER,
  live_from INTEGER,
  live_until INTEGER           -- NULL: until the end of the run
);
CREATE TABLE run (
  clock_hz INTEGER,            -- NULL beyond 2^63 - 1, as every number here
  tiles INTEGER NOT NULL,
  phases INTEGER NOT NULL
);
)sql";

/// A pod's database: the boards' tiles and steps with their board, and the
/// pod's own tables on its aligned time.
constexpr const char* POD_SCHEMA = R"sql(
CREATE TABLE pod (
  clock_hz INTEGER,            -- board 0's clock, which the pod's cycles count
  boards INTEGER NOT NULL,
  synchronizations INTEGER NOT NULL,
  pod_cycles INTEGER NOT NULL  -- from the earliest board's start to the latest board's end
);
CREATE TABLE boards (
  board INTEGER PRIMARY KEY,
  program TEXT NOT NULL,       -- the pod file's paths
  run TEXT,
  start_cycle INTEGER NOT NULL, -- on the pod's time
  end_cycle INTEGER NOT NULL,
  drift_ppm REAL NOT NULL      -- how fast its clock runs against board 0's
);
CREATE TABLE pod_synchronizations (
  synchronization INTEGER PRIMARY KEY,
  release_cycle INTEGER NOT NULL,
  last_board INTEGER NOT NULL,
  last_tile INTEGER NOT NULL,
  held_back_cycles INTEGER NOT NULL
);
CREATE TABLE pod_arrivals (
  synchronization INTEGER NOT NULL,
  board INTEGER NOT NULL,
  phase INTEGER NOT NULL,      -- the board's synchronization that takes part
  epoch INTEGER NOT NULL,
  arrival_cycle INTEGER NOT NULL,
  wait_cycles INTEGER NOT NULL,
  PRIMARY KEY (synchronization, board)
) WITHOUT ROWID;
CREATE TABLE pod_path (
  stretch INTEGER PRIMARY KEY, -- in time order; the cycles add up to pod_cycles
  kind TEXT NOT NULL,          -- 'start', 'board' or 'synchronization'
  board INTEGER NOT NULL,
  start_cycle INTEGER NOT NULL,
  end_cycle INTEGER NOT NULL,
  synchronization INTEGER,
  tile INTEGER,                -- a board stretch's tile, phase and name with the most cycles
  phase INTEGER,
  name TEXT
);
CREATE TABLE tiles (
  board INTEGER NOT NULL,
  tile INTEGER NOT NULL,       -- logical tile
  physical INTEGER NOT NULL,
  steps INTEGER NOT NULL,
  PRIMARY KEY (board, tile)
) WITHOUT ROWID;
CREATE TABLE steps (
  board INTEGER NOT NULL,
  tile INTEGER NOT NULL,
  step INTEGER NOT NULL,
  phase INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  kind TEXT NOT NULL,
  operation TEXT NOT NULL,
  kernel TEXT NOT NULL,
  start_cycle INTEGER NOT NULL, -- the board's own cycles since its start
  end_cycle INTEGER NOT NULL,
  start_ns INTEGER,            -- on the pod's time; NULL when exported in cycles
  end_ns INTEGER,
  metadata INTEGER NOT NULL REFERENCES metadata (id),
  PRIMARY KEY (board, tile, step)
) WITHOUT ROWID;
CREATE TABLE metadata (
  id INTEGER PRIMARY KEY,
  entries TEXT NOT NULL
);
CREATE VIEW step_metadata (board, tile, step, position, name, value) AS
  SELECT s.board, s.tile, s.step, CAST(e.key AS INTEGER), json_extract(e.value, '$[0]'),
         json_extract(e.value, '$[1]')
  FROM steps s JOIN metadata m ON m.id = s.metadata, json_each(m.entries) e;
)sql";

// Created only in finish, after the last board's rows, so that the inserts do not have to keep
// these trees up to date row by row.
constexpr const char* POD_INDEXES = R"sql(
CREATE INDEX steps_by_phase ON steps (board, phase, epoch);
CREATE INDEX arrivals_by_board ON pod_arrivals (board);
)sql";

/// One board's tiles and steps as a pod's database takes them, made where the
/// board's files are: tiles in the run's order, metadata lists numbered from 1
/// in the order of their first use, steps in cycles alone (the pod's time is
/// placed on them when they are taken).
constexpr const char* ROWS_SCHEMA = R"sql(
PRAGMA application_id = 1448234578;
PRAGMA user_version = 1;
CREATE TABLE board (
  board INTEGER NOT NULL,
  clock_hz INTEGER NOT NULL,
  tiles INTEGER NOT NULL
);
CREATE TABLE tiles (
  position INTEGER PRIMARY KEY, -- in the run's tile order, from 0
  tile INTEGER NOT NULL,
  physical INTEGER NOT NULL,
  steps INTEGER NOT NULL
);
CREATE TABLE steps (
  position INTEGER NOT NULL,
  step INTEGER NOT NULL,
  phase INTEGER NOT NULL,
  epoch INTEGER NOT NULL,
  kind TEXT NOT NULL,
  operation TEXT NOT NULL,
  kernel TEXT NOT NULL,
  start_cycle INTEGER NOT NULL,
  end_cycle INTEGER NOT NULL,
  metadata INTEGER NOT NULL,
  PRIMARY KEY (position, step)
) WITHOUT ROWID;
CREATE TABLE metadata (
  id INTEGER PRIMARY KEY,
  entries TEXT NOT NULL
);
)sql";

/// "VRNR", which marks a board's rows file among SQLite files.
constexpr std::int64_t ROWS_APPLICATION_ID = 1448234578;
// Must equal the user_version that ROWS_SCHEMA writes, as the number above must equal its
// application_id: the schema is a plain string and does not use these constants. The reader takes
// this version alone, so a change to the layout of the rows tables needs both numbers raised
// together.
constexpr std::int64_t ROWS_VERSION = 1;

// Run after the rows are in and before COMMIT, since building an index once over a full table is
// cheaper than updating it at each insert. The steps' primary key begins with the tile, so a
// search by phase needs an index of its own.
constexpr const char* INDEXES = R"sql(
CREATE INDEX steps_by_phase ON steps (phase, epoch);
CREATE INDEX transfers_by_phase ON transfers (phase);
CREATE INDEX memory_by_tile ON memory_regions (tile, address);
)sql";

// Serves the paths that give up on a database, where the result of closing no longer matters. The
// successful path goes through close() below, which looks at the result.
struct CloseDatabase {
  void operator()(sqlite3* database) const { sqlite3_close(database); }
};
// sqlite3_close refuses to close a connection that still has statements, so the owner of a
// statement has to go before the owner of its connection. The code keeps to this by making inserts
// and queries in scopes inside the one that holds the database.
struct FinishStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinishStatement>;

/// A failure of SQLite, with its message.
struct Failure {
  // Also carries failures that SQLite did not raise, such as counters that could not be read or a
  // rows file that does not fit its board. The exported functions catch it and turn it into an
  // Error, so it does not leave this source file.
  std::string message;
};

// Takes the three statuses that mean success: OK from binding and preparing, ROW and DONE from
// stepping. sqlite3_errmsg describes the connection's latest call, so this has to run before
// another call is made on the same connection.
void check(sqlite3* database, int status, const char* doing) {
  if (status != SQLITE_OK && status != SQLITE_DONE && status != SQLITE_ROW) {
    throw Failure{std::string(doing) + ": " + sqlite3_errmsg(database)};
  }
}

void execute(sqlite3* database, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(database, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is SQLite's own allocation: it is copied into a string first and then given back
    // with sqlite3_free, because the throw leaves no later chance to do so.
    std::string text = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw Failure{std::move(text)};
  }
}

// Compiling a statement looks up its tables, so the schema must have been executed on this
// connection, or be in the file already, before an Insert or Query is made. When preparing fails
// SQLite leaves the pointer null, so the throw leaks nothing.
Statement prepare(sqlite3* database, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  check(database, sqlite3_prepare_v2(database, sql, -1, &statement, nullptr), "preparing");
  return Statement(statement);
}

/// One prepared insert, bound column by column and run.
class Insert {
public:
  Insert(sqlite3* database, const char* sql)
      : database_(database), statement_(prepare(database, sql)) {}

  // SQLite's integers are signed, so a value above 2^63 - 1 is stored as NULL instead of turning
  // negative: 2^63 becomes NULL, 2^63 - 1 is kept. In a column declared NOT NULL such a value
  // makes run() throw.
  Insert& number(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // null() moves on to the next column itself, so the values bound after this one still land
      // in their places.
      return null();
    }
    check(database_,
          sqlite3_bind_int64(statement_.get(), ++column_, static_cast<sqlite3_int64>(value)),
          "binding");
    return *this;
  }
  /// Binds `value`, which must stay alive until run(); text that is not
  /// valid UTF-8 is copied with U+FFFD in place of its bad bytes.
  Insert& text(std::string_view value) {
    // Valid text is bound without a copy, which matters for the several texts of each step. SQLite
    // then reads the caller's bytes when the statement runs, hence the demand on their lifetime.
    if (vorn_text::is_valid_utf8(value)) {
      check(database_,
            sqlite3_bind_text(statement_.get(), ++column_, value.data(),
                              static_cast<int>(value.size()), SQLITE_STATIC),
            "binding");
      return *this;
    }
    // The repaired string dies when this function returns, so it is bound as SQLITE_TRANSIENT,
    // which makes SQLite take its own copy at once. With SQLITE_STATIC the statement would read
    // freed memory in run().
    const std::string valid = vorn_text::replace_invalid_utf8(value);
    check(database_,
          sqlite3_bind_text(statement_.get(), ++column_, valid.data(),
                            static_cast<int>(valid.size()), SQLITE_TRANSIENT),
          "binding");
    return *this;
  }
  Insert& real(double value) {
    check(database_, sqlite3_bind_double(statement_.get(), ++column_, value), "binding");
    return *this;
  }
  Insert& null() {
    check(database_, sqlite3_bind_null(statement_.get(), ++column_), "binding");
    return *this;
  }
  // The statement must be reset before it can be bound again, and the column count goes back to 0
  // so that the next chain of calls starts at the first column. A reset keeps the old bindings, so
  // a column left out of the next row would silently repeat its last value; that is why absent
  // values are bound with null().
  void run() {
    check(database_, sqlite3_step(statement_.get()), "inserting");
    sqlite3_reset(statement_.get());
    column_ = 0;
  }

private:
  sqlite3* database_;
  Statement statement_;
  // How many columns of the current row are bound. SQLite numbers parameters from 1, so the
  // binding methods raise it before they use it.
  int column_ = 0;
};

// Writes what does not depend on the measured steps: the phases, the transfers of each phase, and
// the memory regions. A phase's position in the outline is its key, which the transfers repeat. A
// phase without a kernel gets NULL in place of an empty text.
void insert_program(sqlite3* database, const vorn_model::ProgramOutline& outline,
                    const MemoryTiles& memory) {
  Insert phase(database, "INSERT INTO phases VALUES (?, ?, ?)");
  Insert transfer(database, "INSERT INTO transfers VALUES (?, ?, ?, ?, ?)");
  for (std::size_t index = 0; index < outline.phase_count(); ++index) {
    phase.number(index).text(vorn_model::to_string(outline.phase_kind(index)));
    if (const auto kernel = outline.phase_kernel(index); kernel.empty()) {
      phase.null();
    } else {
      phase.text(kernel);
    }
    phase.run();
    for (const auto& item : outline.transfers().of_phase(index)) {
      transfer.number(index)
          .number(item.source_tile)
          .number(item.destination_tile)
          .number(item.tensor.value)
          .number(item.bytes)
          .run();
    }
  }
  Insert region(database, "INSERT INTO memory_regions VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // `memory` is a function that calls the one given to it with a tile at a time, so the regions of
  // the tiles need not all be in memory together. The statement is prepared once outside and
  // reused by the calls.
  memory([&](const vorn_package::memory_profile::TileMemory& tile) {
    for (const auto& item : tile.regions) {
      region.number(tile.logical_tile).number(item.address).number(item.size).text(item.category);
      region.text(item.name);
      if (item.tensor) {
        region.number(*item.tensor);
      } else {
        region.null();
      }
      // number() turns a value beyond 2^63 - 1 into NULL, and that is the one way in which
      // live_until gets the NULL that the schema reads as the end of the run.
      region.number(item.live_from).number(item.live_until).run();
    }
  });
}

/// One tile's rows, made ready on another thread than the one writing them.
struct TileRows {
  std::vector<vorn_timeline::Span> spans;
  /// Per step, the id of its metadata entries.
  std::vector<std::uint64_t> metadata;
  /// The lists of metadata entries first seen on this tile, with their ids.
  std::vector<std::pair<std::uint64_t, std::string>> new_metadata;
};

/// Hands tiles' rows from the thread that makes them to the one that writes
/// them, holding a bounded number so that the board is never held whole.
class Channel {
public:
  /// Waits for room; false when the reader has gone.
  bool push(std::expected<TileRows, std::string> rows) {
    // Waits on two conditions, because a maker held up by a full queue must also wake when the
    // reader gives up. Closing wins over room: once closed, rows are dropped even if the queue
    // could take them, and the false result tells the maker to stop.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || queue_.size() < CAPACITY; });
    if (closed_) {
      return false;
    }
    queue_.push_back(std::move(rows));
    changed_.notify_all();
    return true;
  }

  // Waits for an entry without looking at closed_, since it is the reader itself that closes. It
  // therefore must not be called more often than the maker pushes: make_rows pushes one entry a
  // tile, or an error as its last, and for_each_tile pops once a tile and stops at an error.
  std::expected<TileRows, std::string> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty(); });
    auto rows = std::move(queue_.front());
    queue_.pop_front();
    // Both sides wait on the one condition variable, so taking an entry has to signal too: the
    // maker may be waiting for the room it leaves.
    changed_.notify_all();
    return rows;
  }

  // Called from the reader's side when it is done or has failed. It releases a maker blocked in
  // push(); entries still queued are left and go with the channel.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

private:
  // Counts tiles, not bytes. Together with the tile being made and the one being written, at most
  // 34 tiles' rows exist at a time.
  static constexpr std::size_t CAPACITY = 32;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::expected<TileRows, std::string>> queue_;
  bool closed_ = false;
};

/// Numbers the distinct metadata lists of a timeline's steps in the order
/// they are first seen: the profile keeps a tile's lists once, and the same
/// entries on two tiles are one list to the database. There may be a list a
/// step, so a list is held as where it was first seen, in a flat table of 16
/// bytes a slot, not as its text or a node of its own.
class MetadataIds {
public:
  explicit MetadataIds(const vorn_timeline::Timeline& timeline)
      : timeline_(timeline), slots_(std::size_t{1} << INITIAL_BITS) {}

  /// The number (from 0) of the list of `tile`'s step `step`, and whether it
  /// is seen here first.
  std::pair<std::uint64_t, bool> number(std::uint32_t tile, std::uint32_t step) {
    // `tile` is the position in the timeline's tiles, not the logical tile, as list_at uses it as
    // an index. The search starts at the hash's home slot and walks on, wrapping at the end, until
    // it meets the same list or an empty slot, which proves that the list is new. The table is
    // never full, so the walk ends.
    const auto list = list_at(tile, step);
    const auto hash = hash_of(list);
    for (auto index = home(hash);; index = (index + 1) & mask()) {
      auto& slot = slots_[index];
      if (slot.number_and_one == 0) {
        // The number is stored plus one so that 0 can mean empty: the first list gets number 0 and
        // is stored as 1.
        slot = Slot{hash, static_cast<std::uint32_t>(count_ + 1), tile, step};
        const auto number = count_++;
        // Grows once more than three quarters of the slots are used. With the first 1024 slots
        // that is at the 769th list, as 769 * 4 = 3076 is over 3072. Growing replaces the slots,
        // so `slot` must not be used after this; the number was taken before.
        if (count_ * 4 > slots_.size() * 3) {
          grow();
        }
        return {number, true};
      }
      // The stored hash rules out nearly all other lists cheaply. Equal hashes do not prove equal
      // lists, so the entries are then compared, in order: the same entries in another order are a
      // different list.
      if (slot.hash == hash && std::ranges::equal(list_at(slot.tile, slot.step), list)) {
        return {slot.number_and_one - 1, false};
      }
    }
  }

private:
  static constexpr unsigned INITIAL_BITS = 10;
  struct Slot {
    std::uint32_t hash = 0;
    /// The list's number and one; 0 for an empty slot.
    std::uint32_t number_and_one = 0;
    std::uint32_t tile = 0;
    std::uint32_t step = 0;
  };

  [[nodiscard]] vorn_model::MetadataList list_at(std::uint32_t tile, std::uint32_t step) const {
    return timeline_.tiles()[tile].steps[step].metadata;
  }
  // Starts from the length and mixes in names and values in turn, so their order counts. The 64
  // bits are folded to 32 to keep a slot small. std::hash may differ between standard libraries,
  // but only the place in the table hangs on it: the numbers follow the order of first sight.
  static std::uint32_t hash_of(const vorn_model::MetadataList& list) {
    std::uint64_t hash = list.size();
    for (const auto& entry : list) {
      for (const auto text : {entry.name, entry.value}) {
        hash = hash * 1'000'003U ^ std::hash<std::string_view>{}(text);
      }
    }
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  // Works as a remainder only because the number of slots is a power of two: 1024 slots give the
  // mask 1023, and slot 1023 is followed by slot 0.
  [[nodiscard]] std::size_t mask() const { return slots_.size() - 1; }
  [[nodiscard]] std::size_t home(std::uint32_t hash) const {
    // Fibonacci hashing spreads the hash's bits over the table's size.
    return static_cast<std::size_t>((std::uint64_t{hash} * 0x9E3779B97F4A7C15U) >> (64 - bits_));
  }
  // The slots and bits_ must change together, since home() takes its range from bits_ and mask()
  // from the number of slots. The top bits of the product pick the slot: a hash of 1 has its home
  // at 632 with 10 bits and at 1265 with 11. The stored hashes are enough to place the slots
  // again, and as the lists are already known to differ, none are compared.
  void grow() {
    auto old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
    ++bits_;
    for (const auto& slot : old) {
      if (slot.number_and_one != 0) {
        auto index = home(slot.hash);
        while (slots_[index].number_and_one != 0) {
          index = (index + 1) & mask();
        }
        slots_[index] = slot;
      }
    }
  }

  // The slots hold only positions in this timeline, so it must outlive the table and its steps
  // must not change meanwhile.
  const vorn_timeline::Timeline& timeline_;
  std::vector<Slot> slots_;
  unsigned bits_ = INITIAL_BITS;
  std::uint64_t count_ = 0;
};

/// Reads every tile's counters and gathers its steps' metadata entries, each
/// distinct list once as JSON, and hands the rows over tile by tile.
void make_rows(const vorn_timeline::Timeline& timeline, std::uint64_t first_id, Channel& channel) {
  // Lives for the whole timeline, so a list met on one tile is recognised on the later ones. It is
  // used on the making thread alone and needs no lock.
  MetadataIds metadata_ids(timeline);
  std::string metadata;
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto steps = timeline.tiles()[index].steps;
    auto spans = timeline.spans(index);
    if (!spans) {
      // The error takes the place of this tile's rows and is the last entry. The reader throws
      // when it pops it, after it has written the tiles queued before.
      channel.push(std::unexpected(to_string(spans.error())));
      return;
    }
    TileRows rows{std::move(*spans), {}, {}};
    rows.metadata.reserve(steps.size());
    for (std::size_t position = 0; position < steps.size(); ++position) {
      const auto step = steps[position];
      const auto [number, added] = metadata_ids.number(static_cast<std::uint32_t>(index),
                                                       static_cast<std::uint32_t>(position));
      // The number counts from 0 within this timeline and first_id places it in the database: with
      // first_id 8 the third distinct list, number 2, gets id 10. Each step gets its id, whether
      // or not its list is new.
      rows.metadata.push_back(first_id + number);
      if (!added) {
        continue;
      }
      // One buffer is reused for the lists, and emplace_back below copies it. Two entries a=1 and
      // b=2 become [["a","1"],["b","2"]], and a step without entries gives [].
      metadata.clear();
      metadata.push_back('[');
      for (const auto& entry : step.metadata) {
        // Only the opening bracket is there before the first entry, so a length above 1 means that
        // an entry came before and a comma is due.
        if (metadata.size() > 1) {
          metadata.push_back(',');
        }
        metadata.push_back('[');
        vorn_text::append_json_string(metadata, entry.name, vorn_text::InvalidUtf8::Replace);
        metadata.push_back(',');
        vorn_text::append_json_string(metadata, entry.value, vorn_text::InvalidUtf8::Replace);
        metadata.push_back(']');
      }
      metadata.push_back(']');
      rows.new_metadata.emplace_back(first_id + number, metadata);
    }
    // False means that the reader has stopped, so reading the counters of the remaining tiles
    // would be wasted work.
    if (!channel.push(std::move(rows))) {
      return;
    }
  }
}

/// Calls `each` with every tile of `timeline` and its rows, made on another
/// thread (metadata ids from `first_id` on), in the timeline's tile order.
template <typename Each>
void for_each_tile(const vorn_timeline::Timeline& timeline, std::uint64_t first_id, Each&& each) {
  Channel channel;
  // Joined before the channel goes, also when an insert throws.
  const std::jthread maker([&] { make_rows(timeline, first_id, channel); });
  // Declared after the thread so that it is destroyed first: it closes the channel, which frees a
  // maker waiting in push(), and only then is the thread joined. Without it, an exception from
  // `each` while the queue is full would leave the join waiting forever.
  const struct Closing {
    Channel& channel;
    ~Closing() { channel.close(); }
  } closing{channel};
  // Tiles and entries pair up by order alone: the maker walks the same list from its start, so the
  // n-th entry popped belongs to the n-th tile.
  for (const auto& tile : timeline.tiles()) {
    const auto rows = channel.pop();
    if (!rows) {
      throw Failure{rows.error()};
    }
    each(tile, *rows);
  }
}

/// The inserts of a database's tiles, steps and metadata lists, the steps'
/// nanoseconds on `clock`'s time unless it counts cycles.
class StepInserts {
public:
  // Whether `board` is given decides the shape of the rows: 13 values for a step with it, 12
  // without. It must match the schema in the database, POD_SCHEMA with a board and SCHEMA without,
  // or preparing the inserts fails.
  StepInserts(sqlite3* database, std::optional<std::uint64_t> board,
              const vorn_timeline::Clock& clock)
      : board_(board), clock_(clock),
        tile_(database, board ? "INSERT INTO tiles VALUES (?, ?, ?, ?)"
                              : "INSERT INTO tiles VALUES (?, ?, ?)"),
        step_(database, board ? "INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                              : "INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
        metadata_(database, "INSERT INTO metadata VALUES (?, ?)") {}

  void metadata(std::uint64_t id, std::string_view entries) {
    metadata_.number(id).text(entries).run();
  }

  // The board, when there is one, is bound first because the pod's tables lead with it; step()
  // does the same.
  void tile(std::uint64_t logical, std::uint64_t physical, std::uint64_t steps) {
    if (board_) {
      tile_.number(*board_);
    }
    tile_.number(logical).number(physical).number(steps).run();
  }

  /// A step's row; its texts need only live until this returns.
  void step(std::uint64_t logical_tile, std::uint64_t step, std::uint64_t phase,
            std::uint64_t epoch, std::string_view kind, std::string_view operation,
            std::string_view kernel, std::uint64_t start_cycle, std::uint64_t end_cycle,
            std::uint64_t metadata) {
    if (board_) {
      step_.number(*board_);
    }
    step_.number(logical_tile)
        .number(step)
        .number(phase)
        .number(epoch)
        .text(kind)
        .text(operation)
        .text(kernel)
        .number(start_cycle)
        .number(end_cycle);
    // The two times are filled or left NULL together. The cycles are stored either way, so an
    // export in cycles loses no step.
    if (clock_.unit() == vorn_timeline::TimeUnit::Nanoseconds) {
      step_.number(clock_.time(start_cycle)).number(clock_.time(end_cycle));
    } else {
      step_.null().null();
    }
    step_.number(metadata).run();
  }

private:
  std::optional<std::uint64_t> board_;
  vorn_timeline::Clock clock_;
  Insert tile_;
  Insert step_;
  Insert metadata_;
};

/// Every tile and step of `timeline`'s run, rows of `board` in a pod's
/// database (whose tables lead with the board), and the metadata lists they
/// use, numbered from `next_metadata_id` on (which it moves past them).
void insert_steps(sqlite3* database, const vorn_timeline::Timeline& timeline,
                  std::optional<std::uint64_t> board, std::uint64_t& next_metadata_id) {
  // Both ways into a pod's database, this one and take_rows, write through StepInserts, which is
  // what keeps their rows alike.
  StepInserts inserts(database, board, timeline.clock());
  for_each_tile(timeline, next_metadata_id, [&](const TileTrack& tile, const TileRows& rows) {
    // The lists new on this tile are written before the steps that refer to them, so an id used by
    // a step is already in the table.
    for (const auto& [id, entries] : rows.new_metadata) {
      inserts.metadata(id, entries);
      // Moves the caller's counter past the highest id written, so that the next board starts
      // after it: with ids 1 to 7 written it stands at 8.
      next_metadata_id = std::max(next_metadata_id, id + 1);
    }
    inserts.tile(tile.logical_tile, tile.physical_tile, rows.spans.size());
    for (std::size_t index = 0; index < rows.spans.size(); ++index) {
      const auto& step = tile.steps[index];
      const auto& span = rows.spans[index];
      inserts.step(tile.logical_tile, step.local_index, step.phase, step.epoch,
                   vorn_package::to_string(step.kind), step.operation, step.kernel,
                   span.start_cycle, span.end_cycle, rows.metadata[index]);
    }
  });
}

/// Every tile and step of `timeline`'s run into a board's rows file.
void insert_rows(sqlite3* database, std::uint32_t board, const vorn_timeline::Timeline& timeline) {
  // A temporary insert, whose statement is finalized at the end of this expression. The board's
  // number and tile count are kept so that the reader can refuse another board's file or one that
  // lacks tiles.
  Insert(database, "INSERT INTO board VALUES (?, ?, ?)")
      .number(board)
      .number(timeline.clock().clock_hz())
      .number(timeline.tiles().size())
      .run();
  Insert tile_row(database, "INSERT INTO tiles VALUES (?, ?, ?, ?)");
  Insert step_row(database, "INSERT INTO steps VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  Insert metadata_row(database, "INSERT INTO metadata VALUES (?, ?)");
  // The rows are keyed by the tile's place in the run and not by its logical number, so that the
  // reader can go through the tiles in the same order as the timeline does.
  std::uint64_t position = 0;
  // Ids start at 1 in this file, whichever board it is. take_rows relies on that, and on the ids
  // rising without gaps in tile order, when it moves them into the pod's numbering.
  for_each_tile(timeline, 1, [&](const TileTrack& tile, const TileRows& rows) {
    for (const auto& [id, entries] : rows.new_metadata) {
      metadata_row.number(id).text(entries).run();
    }
    tile_row.number(position).number(tile.logical_tile).number(tile.physical_tile);
    tile_row.number(rows.spans.size()).run();
    for (std::size_t index = 0; index < rows.spans.size(); ++index) {
      const auto& step = tile.steps[index];
      step_row.number(position)
          .number(step.local_index)
          .number(step.phase)
          .number(step.epoch)
          .text(vorn_package::to_string(step.kind))
          .text(step.operation)
          .text(step.kernel)
          .number(rows.spans[index].start_cycle)
          .number(rows.spans[index].end_cycle)
          .number(rows.metadata[index])
          .run();
    }
    ++position;
  });
}

/// A query of a board's rows file, read column by column; a value of another
/// type than the file's tables hold is a damaged file.
class Query {
public:
  Query(sqlite3* database, const char* sql)
      : database_(database), statement_(prepare(database, sql)) {}
  // Fills the next parameter, counted from 1, while the columns of a result are read from 0. The
  // count starts again once the query has run out of rows or been reset.
  Query& bind(std::uint64_t value) {
    check(database_,
          sqlite3_bind_int64(statement_.get(), ++bound_, static_cast<sqlite3_int64>(value)),
          "binding");
    return *this;
  }
  /// The next row; false after the last, when the query is ready to bind again.
  bool next() {
    const int status = sqlite3_step(statement_.get());
    if (status == SQLITE_DONE) {
      sqlite3_reset(statement_.get());
      bound_ = 0;
      return false;
    }
    check(database_, status, "reading");
    return true;
  }
  /// Done with the rows before the last: ready to bind again.
  void reset() {
    sqlite3_reset(statement_.get());
    bound_ = 0;
  }
  [[nodiscard]] std::int64_t integer(int column) const {
    return sqlite3_column_int64(statement_.get(), column);
  }
  // SQLite columns may hold values of another type than they declare, so the schema alone proves
  // nothing about a file from elsewhere. NULL, texts and negative numbers are refused here;
  // unchecked, a -1 would become 2^64 - 1 in the cast.
  [[nodiscard]] std::uint64_t number(int column, const char* what) const {
    const auto value = sqlite3_column_int64(statement_.get(), column);
    if (sqlite3_column_type(statement_.get(), column) != SQLITE_INTEGER || value < 0) {
      throw Failure{std::string("a board's rows: ") + what + " is not a number of 0 or more"};
    }
    return static_cast<std::uint64_t>(value);
  }
  /// Valid until the next row.
  [[nodiscard]] std::string_view text(int column, const char* what) const {
    if (sqlite3_column_type(statement_.get(), column) != SQLITE_TEXT) {
      throw Failure{std::string("a board's rows: ") + what + " is not a text"};
    }
    const auto* bytes = sqlite3_column_text(statement_.get(), column);
    return {reinterpret_cast<const char*>(bytes),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column))};
  }

private:
  sqlite3* database_;
  Statement statement_;
  int bound_ = 0;
};

/// Opens the file at `path` with `flags`.
vorn_runtime::Result<Database> open_file(const std::string& path, int flags) {
  sqlite3* opened = nullptr;
  // One connection on one thread: SQLite's own locking is not needed.
  const int status = sqlite3_open_v2(path.c_str(), &opened, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands out a connection even when opening fails. It is owned from here on,
  // before the status is looked at, so it is closed on the error path too, after its message has
  // been copied.
  Database database(opened);
  if (status != SQLITE_OK) {
    return std::unexpected(
        vorn_runtime::Error(std::string("cannot open the database: ") +
                            (opened != nullptr ? sqlite3_errmsg(opened) : "out of memory")));
  }
  return database;
}

/// Opens an existing file read-only, trusting nothing in its schema.
vorn_runtime::Result<Database> open_existing(const std::string& path) {
  auto database = open_file(path, SQLITE_OPEN_READONLY);
  if (database) {
    // Both settings belong to the connection and not to the file, so they are made here, before
    // the first query. A file may define views under the names of the expected tables, and the
    // second setting limits which functions and virtual tables such a schema may use.
    sqlite3_db_config(database->get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(database->get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
  return database;
}

/// One setting of the file, `PRAGMA name`.
std::int64_t pragma(sqlite3* database, const char* sql) {
  Query query(database, sql);
  std::int64_t value = -1;
  while (query.next()) {
    value = query.integer(0);
  }
  return value;
}

/// The rows of `board` in the rows file `source` inserted into a pod's
/// database exactly as insert_steps inserts them from the board's timeline:
/// the same rows in the same order, their metadata ids moved past those of
/// the boards before, their nanoseconds placed by `clock`.
std::vector<std::string> take_rows(sqlite3* target, std::uint32_t board, sqlite3* source,
                                   const vorn_timeline::TimeUnit unit,
                                   const vorn_timeline::Placement& placement,
                                   const BoardBounds& bounds, std::uint64_t& next_metadata_id) {
  // The mark and the version are checked before a table is queried, so a foreign file gets a clear
  // message instead of a complaint about a missing table. An ordinary SQLite file has the
  // application id 0 unless it sets one.
  if (pragma(source, "PRAGMA application_id") != ROWS_APPLICATION_ID) {
    throw Failure{"not a board's rows file (vorn-profile shard --part rows writes them)"};
  }
  if (const auto version = pragma(source, "PRAGMA user_version"); version != ROWS_VERSION) {
    throw Failure{"a board's rows file of version " + std::to_string(version) + ", not " +
                  std::to_string(ROWS_VERSION)};
  }
  Query header(source, "SELECT board, clock_hz, tiles FROM board");
  if (!header.next()) {
    throw Failure{"a board's rows: no board"};
  }
  const auto of_board = header.number(0, "the board");
  const auto clock_hz = header.number(1, "the clock");
  const auto tile_count = header.number(2, "the number of tiles");
  // A second row is looked for because the values above were read from the first. They were copied
  // out as numbers, so moving on does not disturb them.
  if (header.next()) {
    throw Failure{"a board's rows: more than one board"};
  }
  if (of_board != board) {
    throw Failure{"the rows of board " + std::to_string(of_board) + ", not board " +
                  std::to_string(board)};
  }
  // The nanoseconds depend on the board's place on the pod's time, which the rows file cannot
  // know. Its clock rate and the caller's placement make them here.
  const auto clock = vorn_timeline::Clock::make(clock_hz, unit, placement);
  if (!clock) {
    throw Failure{to_string(clock.error())};
  }
  StepInserts inserts(target, board, *clock);
  Query tiles(source, "SELECT position, tile, physical, steps FROM tiles ORDER BY position");
  // The counts and the span of list ids in one pass over a tile's steps. The steps are keyed by
  // position first, so this reads only the rows of that tile.
  Query extent(source,
               "SELECT count(*), min(metadata), max(metadata) FROM steps WHERE position = ?");
  Query lists(source, "SELECT id, entries FROM metadata WHERE id > ? AND id <= ? ORDER BY id");
  Query steps(source, "SELECT step, phase, epoch, kind, operation, kernel, start_cycle, end_cycle, "
                      "metadata FROM steps WHERE position = ? ORDER BY step");
  // The file's ids start at 1 and the pod's continue from the boards before. With next_metadata_id
  // at 8 the offset is 7: the file's list 1 becomes 8 and its list 3 becomes 10.
  const std::uint64_t id_offset = next_metadata_id - 1;
  std::uint64_t position = 0;
  // The highest list id taken so far. As ids are required to follow without gaps, it is also the
  // number of lists taken.
  std::uint64_t highest = 0;
  const std::array<std::string_view, 4> kinds{"Compute", "Exchange", "Synchronization", "Idle"};
  // The bounds' tiles are logical tiles, so any tile past them is refused
  // before it is looked up here.
  std::vector<bool> taken_tiles(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  // The transparent comparison lets find() take a text view, so a string is built only for an
  // operation not seen before.
  std::set<std::string, std::less<>> operations;
  for (; tiles.next(); ++position) {
    const auto where = [&] { return "a board's rows: tile at " + std::to_string(position) + ": "; };
    // The query is ordered, so comparing with a running count finds both a gap and a wrong start.
    // Positions 0, 1, 3 fail at the third tile.
    if (tiles.number(0, "a tile's position") != position) {
      throw Failure{where() + "the tiles' positions do not count from 0"};
    }
    const auto logical = tiles.number(1, "a tile");
    // The bounds' tiles must be sorted in ascending order for this search. The comparison works on
    // 64-bit numbers, so a tile of 65536 from the file stays 65536 and cannot pass for tile 0.
    if (!std::binary_search(bounds.tiles.begin(), bounds.tiles.end(), logical,
                            [](std::uint64_t a, std::uint64_t b) { return a < b; })) {
      throw Failure{where() + "tile " + std::to_string(logical) + ", which the board's program (" +
                    std::to_string(bounds.tiles.size()) + " tiles) does not have"};
    }
    if (taken_tiles[logical]) {
      throw Failure{where() + "tile " + std::to_string(logical) + " again"};
    }
    taken_tiles[logical] = true;
    const auto physical = tiles.number(2, "a physical tile");
    const auto step_count = tiles.number(3, "a tile's steps");
    extent.bind(position);
    if (!extent.next()) {
      throw Failure{where() + "its steps cannot be counted"};
    }
    const auto counted = extent.number(0, "a count");
    // A count without grouping gives one row even for a tile without steps, but min and max are
    // then NULL and reading one as a number would throw. Such a tile uses no lists, so the highest
    // id stays as it was.
    const auto last_list = counted == 0 ? highest : extent.number(2, "a metadata id");
    // List ids start at 1. An id of 0 has to be refused, as the offset would turn it into the last
    // list of the board before: with the offset 7 it would become 7.
    if (counted != step_count || (counted > 0 && extent.number(1, "a metadata id") == 0)) {
      throw Failure{where() + "its steps are not the " + std::to_string(step_count) +
                    " it says, each with its metadata"};
    }
    extent.reset();
    // The lists first used on this tile are the ones numbered past those of
    // the tiles before, up to the highest its steps use.
    lists.bind(highest).bind(last_list);
    while (lists.next()) {
      const auto id = lists.number(0, "a metadata id");
      if (id != highest + 1) {
        throw Failure{where() + "metadata list " + std::to_string(highest + 1) + " is missing"};
      }
      inserts.metadata(id + id_offset, lists.text(1, "a metadata list"));
      highest = id;
    }
    // The loop finds a gap between lists; this finds lists missing at the end. After it, the ids
    // that this tile's steps use are known to lie between 1 and `highest`, and those lists are in
    // the pod's database.
    if (highest < last_list) {
      throw Failure{where() + "metadata list " + std::to_string(highest + 1) + " is missing"};
    }
    inserts.tile(logical, physical, step_count);
    std::uint64_t expected = 0;
    // Binding is part of the loop's start, and the query resets itself when next() returns false,
    // so it is ready for the next tile.
    for (steps.bind(position); steps.next(); ++expected) {
      if (steps.number(0, "a step") != expected) {
        throw Failure{where() + "its steps do not count from 0"};
      }
      // This view, like the operation and the kernel below, points into the current row and is
      // valid until steps.next(). inserts.step runs its insert within the same pass, so the texts
      // need no copies.
      const auto kind = steps.text(3, "a step's kind");
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        throw Failure{where() + "step " + std::to_string(expected) + " is of no known kind"};
      }
      const auto start_cycle = steps.number(6, "a step's start");
      const auto end_cycle = steps.number(7, "a step's end");
      // Done before inserts.step converts the cycles with the clock, as a cycle beyond max_cycles
      // would give a time that does not fit 64 bits. A step of no length, with its start equal to
      // its end, is allowed.
      if (end_cycle < start_cycle || end_cycle > clock->max_cycles()) {
        throw Failure{where() + "step " + std::to_string(expected) +
                      " ends before it starts or beyond 2^64 nanoseconds"};
      }
      const auto step_where = [&] { return where() + "step " + std::to_string(expected) + " "; };
      if (end_cycle > bounds.length) {
        throw Failure{step_where() + "ends at cycle " + std::to_string(end_cycle) +
                      ", past the board's run of " + std::to_string(bounds.length) + " cycles"};
      }
      // Must come before the kernel check, which uses the phase as an index.
      const auto phase = steps.number(1, "a step's phase");
      if (phase >= bounds.phase_kernels.size()) {
        throw Failure{step_where() + "is in phase " + std::to_string(phase) +
                      "; the board's program has " + std::to_string(bounds.phase_kernels.size()) +
                      " phases"};
      }
      const auto kernel = steps.text(5, "a step's kernel");
      // A step may name no kernel, whatever its phase runs. One that it does name has to be the
      // phase's.
      if (!kernel.empty() && kernel != bounds.phase_kernels[phase]) {
        throw Failure{step_where() + "runs kernel " + vorn_text::quoted_text(kernel) +
                      ", not its phase's (" + vorn_text::quoted_text(bounds.phase_kernels[phase]) +
                      ")"};
      }
      const auto operation = steps.text(4, "a step's operation");
      if (operations.find(operation) == operations.end()) {
        operations.emplace(operation);
      }
      inserts.step(logical, expected, phase, steps.number(2, "a step's epoch"), kind, operation,
                   kernel, start_cycle, end_cycle,
                   steps.number(8, "a step's metadata") + id_offset);
    }
  }
  // Each tile read was found whole, but tiles cut from the end of the table would go unnoticed
  // without the count in the header.
  if (position != tile_count) {
    throw Failure{"a board's rows: " + std::to_string(position) + " tiles where the board has " +
                  std::to_string(tile_count)};
  }
  // Lists 1 to `highest` have been taken, so a larger count means lists with ids that the steps
  // never reach. insert_steps would not have written those.
  Query all_lists(source, "SELECT count(*) FROM metadata");
  if (!all_lists.next() || all_lists.number(0, "a count") != highest) {
    throw Failure{"a board's rows: metadata lists that no step uses"};
  }
  // Set only once the whole file has passed. With the offset 7 and 3 lists taken it becomes 11,
  // one past the last id, 10.
  next_metadata_id = id_offset + highest + 1;
  // The distinct operations of the board's steps, in sorted order, which is how the set keeps
  // them.
  return {operations.begin(), operations.end()};
}

/// Opens the new file at `path` for one transaction, without a journal.
vorn_runtime::Result<Database> open_new(const std::string& path) {
  auto database = open_file(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!database) {
    return database;
  }
  try {
    // The file is new and written whole or not at all by the caller, so
    // SQLite's journal would only slow it down.
    execute(database->get(), "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                             "PRAGMA locking_mode = EXCLUSIVE; PRAGMA cache_size = -32768;");
    // The transaction stays open when this returns, and the schema and the rows all go into it.
    // The caller has to COMMIT before it closes the database, or the rows are lost.
    execute(database->get(), "BEGIN");
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return database;
}

// Takes the database over and releases it from its owner, so that it is not closed a second time.
// Closing is the last chance for SQLite to report a failure, for example that a statement is still
// open.
vorn_runtime::Result<void> close(Database database) {
  if (sqlite3_close(database.release()) != SQLITE_OK) {
    return std::unexpected(vorn_runtime::Error("SQLite: the database could not be closed"));
  }
  return {};
}

} // namespace

vorn_runtime::Result<void>
write_database(const std::string& path, const vorn_timeline::Timeline& timeline,
               const vorn_package::memory_profile::MemoryProfile& memory) {
  // Wraps a memory profile that is already loaded as a function that hands out its tiles, which
  // picks the overload below. The reference to `memory` is good, as the wrapper is used only
  // during this call.
  return write_database(path, timeline, [&](const auto& each) {
    for (const auto& tile : memory.tiles) {
      each(tile);
    }
  });
}

vorn_runtime::Result<void> write_database(const std::string& path,
                                          const vorn_timeline::Timeline& timeline,
                                          const MemoryTiles& memory) {
  const auto& outline = timeline.run().outline();
  auto database = open_new(path);
  if (!database) {
    return std::unexpected(database.error());
  }
  try {
    // The order matters: the schema before the inserts that are prepared against it, the indexes
    // after the rows, COMMIT last. A failure on the way returns an error and closes the database
    // without a COMMIT.
    execute(database->get(), SCHEMA);
    Insert(database->get(), "INSERT INTO run VALUES (?, ?, ?)")
        .number(timeline.clock().clock_hz())
        .number(timeline.tiles().size())
        .number(outline.phase_count())
        .run();
    insert_program(database->get(), outline, memory);
    std::uint64_t next_metadata_id = 1;
    insert_steps(database->get(), timeline, std::nullopt, next_metadata_id);
    execute(database->get(), INDEXES);
    execute(database->get(), "COMMIT");
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return close(std::move(*database));
}

vorn_runtime::Result<void> write_board_rows(const std::string& path, std::uint32_t board,
                                            const vorn_timeline::Timeline& timeline) {
  auto database = open_new(path);
  if (!database) {
    return std::unexpected(database.error());
  }
  try {
    // No indexes are added here. take_rows reads tiles by position, steps by position and step,
    // and lists by id, which the primary keys already serve.
    execute(database->get(), ROWS_SCHEMA);
    insert_rows(database->get(), board, timeline);
    execute(database->get(), "COMMIT");
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return close(std::move(*database));
}

// Held apart so that the header does not need SQLite. The id counter lasts from board to board:
// lists are told apart within one timeline only, so a list used on two boards is stored once for
// each of them.
struct PodDatabase::State {
  Database database;
  std::uint64_t next_metadata_id = 1;
};

PodDatabase::PodDatabase(std::unique_ptr<State> state) : state_(std::move(state)) {}
PodDatabase::PodDatabase(PodDatabase&&) noexcept = default;
// Defined here, like the move, because the unique_ptr must see the whole State to destroy it, and
// it is only declared in the header.
PodDatabase::~PodDatabase() = default;

// Leaves the database with its tables made and its transaction open. The boards are added to that
// transaction, and finish() commits it.
vorn_runtime::Result<PodDatabase> PodDatabase::create(const std::string& path) {
  auto database = open_new(path);
  if (!database) {
    return std::unexpected(database.error());
  }
  try {
    execute(database->get(), POD_SCHEMA);
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return PodDatabase(std::make_unique<State>(State{std::move(*database), 1}));
}

// Adds one board straight from its timeline. Each board can be given once, as the tiles' primary
// key begins with the board. Rows written before a failure stay in the open transaction, so after
// an error the database is to be dropped and not finished.
vorn_runtime::Result<void> PodDatabase::board(std::uint32_t board,
                                              const vorn_timeline::Timeline& timeline) {
  try {
    insert_steps(state_->database.get(), timeline, board, state_->next_metadata_id);
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return {};
}

vorn_runtime::Result<std::vector<std::string>>
PodDatabase::board_rows(std::uint32_t board, const std::string& rows, vorn_timeline::TimeUnit unit,
                        const vorn_timeline::Placement& placement, const BoardBounds& bounds) {
  // Opened for this call alone and closed when it returns, after the queries in take_rows have
  // been finalized. Boards may come from files and from timelines in one pod, as both use the same
  // id counter.
  auto source = open_existing(rows);
  if (!source) {
    return std::unexpected(source.error());
  }
  try {
    return take_rows(state_->database.get(), board, source->get(), unit, placement, bounds,
                     state_->next_metadata_id);
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
}

// The last call on a pod's database: it commits and hands the connection over to be closed, so the
// object can only be destroyed afterwards. The rows of the boards are expected to be in by then,
// as the indexes are built here.
vorn_runtime::Result<void> PodDatabase::finish(const PodTables& pod) {
  auto* database = state_->database.get();
  const auto& analysis = pod.analysis;
  try {
    Insert(database, "INSERT INTO pod VALUES (?, ?, ?, ?)")
        .number(pod.clock_hz)
        .number(pod.pod.boards.size())
        .number(pod.pod.synchronizations.size())
        .number(analysis.length)
        .run();
    {
      Insert row(database, "INSERT INTO boards VALUES (?, ?, ?, ?, ?, ?)");
      for (std::uint32_t board = 0; board < pod.pod.boards.size(); ++board) {
        // The files, the alignments and the analysed boards are three lists indexed by the same
        // board number, so they must have the same length and order.
        const auto& files = pod.pod.boards[board];
        const auto& alignment = pod.alignment.boards[board];
        row.number(board).text(files.program);
        if (files.run) {
          row.text(*files.run);
        } else {
          row.null();
        }
        // A board's own cycles run from 0 to its length. Both ends are carried over to the pod's
        // time by its alignment, which is how boards that started apart or drift become
        // comparable.
        row.number(alignment.pod_cycle(0))
            .number(alignment.pod_cycle(pod.boards[board].length))
            .real(alignment.drift_ppm)
            .run();
      }
    }
    Insert sync_row(database, "INSERT INTO pod_synchronizations VALUES (?, ?, ?, ?, ?)");
    Insert arrival_row(database, "INSERT INTO pod_arrivals VALUES (?, ?, ?, ?, ?, ?)");
    for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
      const auto& sync = analysis.synchronizations[index];
      sync_row.number(index)
          .number(sync.release)
          .number(sync.last_board)
          .number(sync.last_tile)
          .number(sync.held_back)
          .run();
      // The phase and epoch come from the pod's description and the times from the analysis. They
      // are matched by place alone: synchronization by synchronization, and within one, arrival
      // `at` with participant `at`.
      const auto& participants = pod.pod.synchronizations[index].participants;
      for (std::size_t at = 0; at < sync.arrivals.size(); ++at) {
        arrival_row.number(index)
            .number(sync.arrivals[at].board)
            .number(participants[at].phase)
            .number(participants[at].epoch)
            .number(sync.arrivals[at].arrival)
            .number(sync.arrivals[at].wait)
            .run();
      }
    }
    Insert path_row(database, "INSERT INTO pod_path VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (std::size_t index = 0; index < analysis.path.size(); ++index) {
      const auto& stretch = analysis.path[index];
      using Kind = vorn_analysis::PodStretch::Kind;
      path_row.number(index)
          .text(stretch.kind == Kind::Start   ? "start"
                : stretch.kind == Kind::Board ? "board"
                                              : "synchronization")
          .number(stretch.board)
          .number(stretch.start)
          .number(stretch.end);
      // The row has nine columns whatever the stretch is, so the parts that it lacks are bound as
      // NULL: one for the synchronization, three together for the focus.
      if (stretch.synchronization) {
        path_row.number(*stretch.synchronization);
      } else {
        path_row.null();
      }
      if (stretch.focus) {
        path_row.number(stretch.focus->tile).number(stretch.focus->phase).text(stretch.focus->name);
      } else {
        path_row.null().null().null();
      }
      path_row.run();
    }
    // This and the COMMIT run while the row inserts above still exist. That is allowed, since
    // run() has reset them; they are finalized at the end of the try block, before the database is
    // closed.
    execute(database, POD_INDEXES);
    execute(database, "COMMIT");
  } catch (const Failure& failure) {
    return std::unexpected(vorn_runtime::Error("SQLite: " + failure.message));
  }
  return close(std::move(state_->database));
}

} // namespace vorn_exporters
