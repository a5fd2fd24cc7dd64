// The timeline of a run: the one road from a run's counters to times. Every
// tile's samples become spans on one time axis, and the board's phases spans
// over all tiles. Built once from a loaded run and shared by every writer and
// reader of times (decode, the traces, the database, the analysis). Counters
// are 32-bit and wrap; here they are unwrapped per tile, each step taken as
// shorter than 2^32 cycles. Every tile's first counter read is time 0: the
// tiles start the program together. The clock's rule lives here too.
//
// The timeline reads a tile's counters only when asked for that tile, so that
// writers can stream a whole board a batch of tiles at a time.
#pragma once

#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vorn_timeline {

/// The unit of timeline times.
enum class TimeUnit : std::uint8_t { Nanoseconds, Cycles };

/// Where a writer's bytes go, block by block.
using vorn_text::Sink;

/// The clocks a run may have: from 1 kHz to 1 THz. The r816 runs at 1.33 GHz;
/// a clock outside the range is a damaged header, not a device.
inline constexpr std::uint64_t MIN_CLOCK_HZ = 1'000;
inline constexpr std::uint64_t MAX_CLOCK_HZ = 1'000'000'000'000;

/// `cycles` at `clock_hz` in microseconds with three decimals, from the whole
/// nanoseconds below: "206.939"; "?" where those are empty.
[[nodiscard]] std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz);

/// `cycles` in nanoseconds at `clock_hz`, rounded down; empty at 0 Hz, where
/// cycles have no duration, and when the nanoseconds do not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> nanoseconds(std::uint64_t cycles,
                                                       std::uint64_t clock_hz);

/// The clock's rule, stated here once: a run's clock lies in [MIN_CLOCK_HZ,
/// MAX_CLOCK_HZ]. Validation refuses a run whose clock does not with this
/// problem. Past --no-validate, a 0 Hz run is drawn only in cycles (its
/// durations show as unknown), and a run whose times do not fit in 64-bit
/// nanoseconds is refused where it is unwrapped.
[[nodiscard]] std::optional<std::string> clock_problem(std::uint64_t clock_hz);

/// Turns cycles into times without drift: every time is computed from the
/// cycle count itself, in integers.
/// Where a board's cycles lie on a longer time, a pod's, whose boards count
/// from their own starts at their own rates: the board's cycle `c` is cycle
/// `offset + scale * c` of that time, rounded to the nearest.
struct Placement {
  double offset = 0;
  double scale = 1;
  friend bool operator==(const Placement&, const Placement&) = default;
};

class Clock {
public:
  /// Fails for a clock of 0 Hz unless times are in cycles.
  [[nodiscard]] static vorn_runtime::Result<Clock> make(std::uint64_t clock_hz, TimeUnit unit,
                                                        Placement placement = {});

  /// Nanoseconds (rounded down) or cycles, for cycles up to `max_cycles()`.
  [[nodiscard]] std::uint64_t time(std::uint64_t cycles) const;
  [[nodiscard]] TimeUnit unit() const { return unit_; }
  [[nodiscard]] std::uint64_t clock_hz() const { return clock_hz_; }
  /// The most cycles whose time fits in 64 bits.
  [[nodiscard]] std::uint64_t max_cycles() const { return max_cycles_; }

private:
  Clock(std::uint64_t clock_hz, TimeUnit unit, std::uint64_t max_cycles, Placement placement)
      : clock_hz_(clock_hz), unit_(unit), max_cycles_(max_cycles), placement_(placement) {}
  std::uint64_t clock_hz_;
  TimeUnit unit_;
  std::uint64_t max_cycles_;
  Placement placement_;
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

/// How a tile's counters were written.
enum class CounterFormat : std::uint8_t {
  /// n + 1 shared timestamps: a step ends where the next begins.
  Boundary,
  /// A start and an end per step.
  Pair,
};

/// Unwraps one tile's raw counters. Counter differences are taken modulo 2^32
/// (the counter wraps), so a difference of 2^31 or more between consecutive
/// reads is a counter that runs backwards, and an error, in both formats: a
/// step that starts before the previous one ended, or a step that ends before
/// it starts. Fails as well when a time does not fit in 64 bits.
[[nodiscard]] vorn_runtime::Result<std::vector<Span>>
unwrap_counters(std::span<const vorn_runtime::CounterPair> counters, CounterFormat format,
                const Clock& clock);

/// A phase (and epoch) on the board: from the earliest start to the latest
/// end of its samples over all tiles.
struct BoardSpan {
  std::uint32_t phase;
  std::uint32_t epoch;
  vorn_model::PhaseKind kind;
  /// The kernel of a compute phase; empty otherwise.
  std::string kernel;
  std::uint64_t start;
  std::uint64_t end;
  /// The lane of the board track it is drawn on: spans that overlap in time
  /// (tiles are not in step) go to different lanes, so every lane nests.
  std::uint32_t lane;
  friend bool operator==(const BoardSpan&, const BoardSpan&) = default;
};

/// Lays time intervals on lanes: each, taken in order of start, goes to the
/// first lane free by its start, so that no two intervals of a lane overlap
/// and a viewer that nests slices by time draws each with its own start and
/// end. The board's phases and a pod's synchronizations are laid out so.
class Lanes {
public:
  /// The lane of [start, end), intervals given in order of start.
  [[nodiscard]] std::uint32_t place(std::uint64_t start, std::uint64_t end);
  /// How many lanes the intervals placed so far take.
  [[nodiscard]] std::uint32_t count() const { return static_cast<std::uint32_t>(ends_.size()); }

private:
  /// Where each lane's last interval ends.
  std::vector<std::uint64_t> ends_;
};

/// One tile of the timeline.
struct TileTrack {
  std::uint16_t logical_tile;
  std::uint32_t physical_tile;
  /// The tile's profile steps, owned by the run model.
  vorn_model::TileSteps steps;
};

class Timeline {
public:
  /// The timeline of `run`, which must outlive it. Reads every tile's counters
  /// once, to place the board's phases and find the run's length. Fails for a
  /// run tile without a program, a counter region outside the host result, a
  /// counter that runs backwards, or a 0 Hz clock with times in nanoseconds.
  /// `placement` puts the run's cycles on a pod's time.
  [[nodiscard]] static vorn_runtime::Result<Timeline>
  build(const vorn_model::RunModel& run, TimeUnit unit, Placement placement = {});

  [[nodiscard]] const vorn_model::RunModel& run() const { return *run_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] std::span<const TileTrack> tiles() const { return tiles_; }
  [[nodiscard]] std::span<const BoardSpan> board() const { return board_; }
  [[nodiscard]] std::uint32_t board_lanes() const { return board_lanes_; }
  /// The run's length: from the start to the last tile's last counter read.
  [[nodiscard]] std::uint64_t run_cycles() const { return run_cycles_; }

  /// The spans of tile `index` (of `tiles()`), one per step, read now.
  [[nodiscard]] vorn_runtime::Result<std::vector<Span>> spans(std::size_t index) const;

  /// A tile's raw counters and the spans unwrapped from them.
  struct Samples {
    std::vector<vorn_runtime::CounterPair> counters;
    std::vector<Span> spans;
  };

  /// The counters and spans of tile `index`, read once, for what shows both.
  [[nodiscard]] vorn_runtime::Result<Samples> samples(std::size_t index) const;

private:
  Timeline(const vorn_model::RunModel& run, Clock clock) : run_(&run), clock_(clock) {}

  const vorn_model::RunModel* run_;
  Clock clock_;
  std::vector<TileTrack> tiles_;
  std::vector<BoardSpan> board_;
  std::uint32_t board_lanes_ = 0;
  std::uint64_t run_cycles_ = 0;
};

/// One stretch of a run's critical path, in cycles since the run started,
/// drawn on a "critical path" track above the board's phases.
struct PathSlice {
  std::uint64_t start_cycle;
  std::uint64_t end_cycle;
  std::uint16_t tile;
  /// "tile 981 · phase 5 · gemm_f32_accumulate".
  std::string name;
};

} // namespace vorn_timeline
