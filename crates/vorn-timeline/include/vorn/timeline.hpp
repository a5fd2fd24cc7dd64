// The timeline of a run: every tile's samples as spans on one time axis, and
// the board's phases as spans over all tiles. Built once from a program's
// profile steps and a run, and shared by every writer (Chrome trace JSON,
// Perfetto protobuf). Counters are 32-bit and wrap; here they are unwrapped per
// tile, each step taken as shorter than 2^32 cycles. Every tile's first counter
// read is time 0: the tiles start the program together.
//
// The timeline reads a tile's counters only when asked for that tile, so that
// writers can stream a whole board a batch of tiles at a time.
#pragma once

#include <vorn/files.hpp>
#include <vorn/runtime.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vorn_timeline {

/// The unit of timeline times.
enum class TimeUnit : std::uint8_t { Nanoseconds, Cycles };

/// Turns cycles into times without drift: every time is computed from the
/// cycle count itself, in integers.
class Clock {
public:
  /// Fails for a clock of 0 Hz unless times are in cycles.
  [[nodiscard]] static vorn_runtime::Result<Clock> make(std::uint64_t clock_hz, TimeUnit unit);

  /// Nanoseconds (rounded down) or cycles.
  [[nodiscard]] std::uint64_t time(std::uint64_t cycles) const;
  [[nodiscard]] TimeUnit unit() const { return unit_; }
  [[nodiscard]] std::uint64_t clock_hz() const { return clock_hz_; }

private:
  Clock(std::uint64_t clock_hz, TimeUnit unit) : clock_hz_(clock_hz), unit_(unit) {}
  std::uint64_t clock_hz_;
  TimeUnit unit_;
};

/// One sample on the time axis, in cycles since the tile's first counter read
/// and in the clock's unit.
struct Span {
  std::uint64_t start_cycle;
  std::uint64_t end_cycle;
  std::uint64_t start;
  std::uint64_t end;
  friend bool operator==(const Span&, const Span&) = default;
};

/// Unwraps one tile's raw counters. Fails when the counter runs backwards: in
/// the pair format, a step's start more than 2^31 cycles before the previous
/// step's end (read as a wrap, that would be a gap of over 2^31 cycles).
[[nodiscard]] vorn_runtime::Result<std::vector<Span>>
unwrap_counters(std::span<const vorn_runtime::CounterPair> counters, const Clock& clock);

/// What the board calls a phase of `schedule`: its kind ("Compute" or
/// "Exchange"; "Phase" beyond the schedule) and, for a compute phase, the
/// kernel its commands run (its first command's; empty without commands).
[[nodiscard]] std::pair<std::string, std::string>
phase_name(const vorn_compiler::Schedule& schedule, std::uint64_t phase);

/// A phase (and epoch) on the board: from the earliest start to the latest
/// end of its samples over all tiles.
struct BoardSpan {
  std::uint32_t phase;
  std::uint32_t epoch;
  /// "Compute", "Exchange", "Synchronization" or "Idle" for a one-step phase;
  /// the kind of the schedule's phase otherwise ("Compute" or "Exchange").
  std::string kind;
  /// The phase's name: its kernel for a compute phase.
  std::string label;
  std::uint64_t start;
  std::uint64_t end;
  /// The lane of the board track it is drawn on: spans that overlap in time
  /// (tiles are not in step) go to different lanes, so every lane nests.
  std::uint32_t lane;
  friend bool operator==(const BoardSpan&, const BoardSpan&) = default;
};

/// One tile of the timeline.
struct TileTrack {
  std::uint16_t logical_tile;
  std::uint32_t physical_tile;
  /// The tile's profile steps, owned by the caller's profiles.
  const std::vector<vorn_package::ProfileStep>* steps;
  /// Where its counters are in the run.
  std::uint64_t file_offset;
  bool boundary_samples;
};

class Timeline {
public:
  /// The timeline of `run`, whose tiles take their steps from `profiles`
  /// (`profiles[i]` belongs to `program.programs[i]`). Reads every tile's
  /// counters once, to place the board's phases; both `run` and `profiles`
  /// must outlive the timeline.
  [[nodiscard]] static vorn_runtime::Result<Timeline>
  build(const vorn_files::Program& program, const vorn_files::Run& run,
        std::span<const vorn_runtime::ProfileSteps> profiles, TimeUnit unit);

  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] std::span<const TileTrack> tiles() const { return tiles_; }
  [[nodiscard]] std::span<const BoardSpan> board() const { return board_; }
  [[nodiscard]] std::uint32_t board_lanes() const { return board_lanes_; }

  /// The spans of tile `index` (of `tiles()`), one per step, read now.
  [[nodiscard]] vorn_runtime::Result<std::vector<Span>> spans(std::size_t index) const;

private:
  Timeline(const vorn_files::Run& run, Clock clock) : run_(&run), clock_(clock) {}

  const vorn_files::Run* run_;
  Clock clock_;
  std::vector<TileTrack> tiles_;
  std::vector<BoardSpan> board_;
  std::uint32_t board_lanes_ = 0;
};

/// Track names that sort and say both numbers: "tile 0007 · physical 0012".
[[nodiscard]] std::string tile_track_name(const TileTrack& tile);

/// Where a writer's bytes go, block by block.
using Sink = std::function<void(std::string_view)>;

/// Writes Chrome trace JSON (the object form) to `sink`, tiles in batches on
/// all cores, in the same order whatever the thread count.
[[nodiscard]] vorn_runtime::Result<void> write_chrome_trace(const Timeline& timeline,
                                                            const Sink& sink);

/// Writes a Perfetto trace (a stream of TracePacket) to `sink`, likewise.
[[nodiscard]] vorn_runtime::Result<void> write_perfetto_trace(const Timeline& timeline,
                                                              const Sink& sink);

} // namespace vorn_timeline
