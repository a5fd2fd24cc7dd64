// The run written in the formats people keep: Chrome trace JSON, Perfetto
// traces and speedscope's own format for timeline viewers, a SQLite database
// for queries, and the decoded samples as JSON. Every writer is one function over the timeline; the
// stream writers take a sink, the database (SQLite writes a file of its own) a path.
#pragma once

#include <vorn/pod_analysis.hpp>
#include <vorn/timeline.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn_exporters {

/// Track names that sort and say both numbers: "tile 0007 · physical 0012".
[[nodiscard]] std::string tile_track_name(const vorn_timeline::TileTrack& tile);

/// The name of a board span's slice: "phase 5 · Compute · gemm",
/// "phase 6 · Exchange epoch 2".
[[nodiscard]] std::string board_span_name(const vorn_timeline::BoardSpan& span);

/// The name of lane `lane` of the track `track`: "board phases", then
/// "board phases (overlap 1)", ...
[[nodiscard]] std::string lane_name(std::string_view track, std::uint32_t lane);

/// The name of board lane `lane`'s track: "board phases", then
/// "board phases (overlap 1)", ...
[[nodiscard]] std::string board_lane_name(std::uint32_t lane);

/// The name of the critical path's track.
inline constexpr std::string_view CRITICAL_PATH_TRACK_NAME = "critical path";

/// A slice of a track of the trace's own (not a tile's), in the trace's time
/// unit, with its numbers by name.
struct TraceSlice {
  std::uint64_t start;
  std::uint64_t end;
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> args;
};

/// `slices` on lanes (vorn_timeline::Lanes): the slices of each lane in order
/// of start, none overlapping another, lane 0 first.
[[nodiscard]] std::vector<std::vector<TraceSlice>> slice_lanes(std::span<const TraceSlice> slices);

/// Chrome trace JSON written as it comes: processes (a pod's boards, each a
/// run, and tracks of the pod's own), each with its tracks, into one trace.
class ChromeTrace {
public:
  /// Writes the trace's head: its clock and time unit.
  ChromeTrace(const vorn_timeline::Sink& sink, std::uint64_t clock_hz,
              vorn_timeline::TimeUnit unit);
  /// Names process `process`; viewers order processes by `sort_index`.
  void process(std::uint64_t process, std::string_view name,
               std::optional<std::int64_t> sort_index);
  /// A track of process `process` with `slices`, events of `category`, as
  /// threads `thread`, `thread + 1`, ... for its lanes (slices that overlap
  /// go on lanes of their own), sorted from `sort_index` on. Returns how many
  /// lanes it takes, at least one.
  std::uint32_t track(std::uint64_t process, std::uint64_t thread, std::string_view name,
                      std::int64_t sort_index, std::string_view category,
                      std::span<const TraceSlice> slices);
  /// A board's run as process `process`: its phases, `path` above them, and a
  /// thread per tile, tiles in batches on all cores.
  [[nodiscard]] vorn_runtime::Result<void> board(const vorn_timeline::Timeline& timeline,
                                                 std::uint64_t process,
                                                 std::span<const vorn_timeline::PathSlice> path);
  /// Closes the trace.
  void finish();

private:
  vorn_timeline::Sink sink_;
  bool started_ = false;
};

/// speedscope's own file format written as it comes: an evented profile per
/// track (tiles, board lanes, critical paths and the trace's own tracks, a
/// profile per lane), times integers in the trace's unit from 0, and one
/// frame per name shared by the whole file.
class SpeedscopeTrace {
public:
  /// Writes the file's head; `name` is what speedscope calls the file.
  SpeedscopeTrace(const vorn_timeline::Sink& sink, std::string_view name,
                  vorn_timeline::TimeUnit unit);
  /// A track of `slices` named `name` (after `board` where it is not
  /// empty), a profile per lane.
  void track(std::string_view board, std::string_view name, std::span<const TraceSlice> slices);
  /// A board's run, its profiles named after `board` where it is not empty:
  /// `path`, its phases, and a profile per tile, tiles in batches on all
  /// cores, in the same order whatever the thread count.
  [[nodiscard]] vorn_runtime::Result<void> board(const vorn_timeline::Timeline& timeline,
                                                 std::string_view board,
                                                 std::span<const vorn_timeline::PathSlice> path);
  /// Writes the frames and closes the file.
  void finish();

private:
  /// The number of the frame named `name`, a new one the first time.
  std::uint32_t frame(std::string_view name);

  vorn_timeline::Sink sink_;
  vorn_timeline::TimeUnit unit_;
  std::size_t profiles_ = 0;
  /// Every name a frame was asked for; a deque keeps them where `frames_`
  /// sees them.
  std::deque<std::string> frame_names_;
  std::unordered_map<std::string_view, std::uint32_t> frames_;
  /// The frames' names as written, valid UTF-8, in order of number.
  std::vector<const std::string*> frames_written_;
};

/// Writes Chrome trace JSON (the object form) to `sink`, tiles in batches on
/// all cores, in the same order whatever the thread count; `path` (in run
/// order, without overlaps) becomes a track above the board's phases.
[[nodiscard]] vorn_runtime::Result<void>
write_chrome_trace(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                   std::span<const vorn_timeline::PathSlice> path = {});

/// Writes speedscope's own file format to `sink`, likewise.
[[nodiscard]] vorn_runtime::Result<void>
write_speedscope_trace(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                       std::span<const vorn_timeline::PathSlice> path = {});

/// Writes a Perfetto trace (a stream of TracePacket) to `sink`, likewise.
[[nodiscard]] vorn_runtime::Result<void>
write_perfetto_trace(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                     std::span<const vorn_timeline::PathSlice> path = {});

/// Writes a board's run as Perfetto packets to `sink`: a track named `name`
/// with its phases, `path` and its tiles under it. Boards of one trace take
/// slots 1, 2, ... (their ids kept apart); a trace of one board is slot 0.
[[nodiscard]] vorn_runtime::Result<void>
write_perfetto_board(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                     std::span<const vorn_timeline::PathSlice> path, std::uint32_t slot,
                     std::string_view name);

/// The most top-level tracks of a trace whose boards are in slots 1 and on.
inline constexpr std::uint32_t MAX_PERFETTO_TRACKS = 50'000;

/// Writes top-level Perfetto tracks of `slices` (times in the trace's unit)
/// as numbers `number`, `number + 1`, ... (from 0), one per lane (slices that
/// overlap go on lanes of their own), and returns how many, at least one.
/// Fails where the numbers would reach MAX_PERFETTO_TRACKS.
[[nodiscard]] vorn_runtime::Result<std::uint32_t>
write_perfetto_track(const vorn_timeline::Sink& sink, std::uint32_t number, std::string_view name,
                     std::string_view category, std::span<const TraceSlice> slices);

/// Writes the decoded samples of the tiles at `tiles` (positions in
/// `timeline.tiles()`) as the JSON of `vorn-profile decode --json`: the clock,
/// the granularity, and per tile every step with its raw start and end
/// counters and its cycles.
[[nodiscard]] vorn_runtime::Result<void> write_decode_json(const vorn_timeline::Timeline& timeline,
                                                           std::span<const std::size_t> tiles,
                                                           const vorn_timeline::Sink& sink);

/// Writes the database of `timeline`'s run, with `memory` its program's memory
/// profile, to `path`, a new file, in one transaction: every tile, phase, step
/// (with its cycles and nanoseconds), step metadata entry, transfer and memory
/// region, with indexes for the usual joins. Texts that are not valid UTF-8 are
/// stored with U+FFFD; numbers above 2^63 - 1 (a live range "until the end")
/// are stored as NULL.
[[nodiscard]] vorn_runtime::Result<void>
write_database(const std::string& path, const vorn_timeline::Timeline& timeline,
               const vorn_package::memory_profile::MemoryProfile& memory);

/// A memory profile given a tile at a time: calls its argument with every
/// tile, in the profile's order.
using MemoryTiles = std::function<void(
    const std::function<void(const vorn_package::memory_profile::TileMemory&)>&)>;

/// The same, the memory profile's tiles taken from `memory` one at a time, so
/// that the profile need not be held whole.
[[nodiscard]] vorn_runtime::Result<void> write_database(const std::string& path,
                                                        const vorn_timeline::Timeline& timeline,
                                                        const MemoryTiles& memory);

/// Writes board `board`'s rows of a pod's database to `path`, a new SQLite
/// file: every tile and step of `timeline`'s run in cycles, with the metadata
/// lists they use. Made where the board's files are, and taken into the pod's
/// database by PodDatabase::board_rows wherever the pod's database is written.
[[nodiscard]] vorn_runtime::Result<void> write_board_rows(const std::string& path,
                                                          std::uint32_t board,
                                                          const vorn_timeline::Timeline& timeline);

/// What a pod's database holds of the pod itself.
struct PodTables {
  const vorn_model::Pod& pod;
  const vorn_analysis::PodAlignment& alignment;
  const vorn_analysis::PodAnalysis& analysis;
  const std::vector<vorn_analysis::BoardRun>& boards;
  /// Board 0's, which the pod's cycles count.
  std::uint64_t clock_hz;
};

/// What a board's rows must fit, from what the pod's analysis holds of the
/// board (its shard, where a worker made the rows): its program's logical
/// tiles, ascending; the kernel of each of its phases (empty for a phase that
/// runs none); and its run's length in its own cycles.
struct BoardBounds {
  std::span<const std::uint16_t> tiles;
  std::span<const std::string> phase_kernels;
  std::uint64_t length;
};

/// A pod's database, written a board at a time into one new file in one
/// transaction: every board's tiles and steps (with their board; their
/// nanoseconds on the pod's time where the board's timeline places them
/// there), then the pod's tables (its boards and their clocks, its
/// synchronizations, every board's arrival at them, its critical path).
class PodDatabase {
public:
  [[nodiscard]] static vorn_runtime::Result<PodDatabase> create(const std::string& path);
  PodDatabase(PodDatabase&&) noexcept;
  ~PodDatabase();
  [[nodiscard]] vorn_runtime::Result<void> board(std::uint32_t board,
                                                 const vorn_timeline::Timeline& timeline);
  /// The board's rows from its rows file at `rows` (write_board_rows made it,
  /// maybe on another machine), the same rows board() inserts from its
  /// timeline with `placement` and `unit`. Fails, naming what is wrong, for a
  /// file that is not the board's rows, is damaged, or does not fit `bounds`
  /// (a tile or phase the program does not have, a kernel not its phase's, a
  /// step past the run's end). Gives the distinct operation names its steps
  /// use, sorted, for the caller to hold against the program's: until
  /// finish(), nothing of the database is kept.
  [[nodiscard]] vorn_runtime::Result<std::vector<std::string>>
  board_rows(std::uint32_t board, const std::string& rows, vorn_timeline::TimeUnit unit,
             const vorn_timeline::Placement& placement, const BoardBounds& bounds);
  /// The pod's tables and indexes, and the file closed.
  [[nodiscard]] vorn_runtime::Result<void> finish(const PodTables& pod);

private:
  struct State;
  explicit PodDatabase(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace vorn_exporters
