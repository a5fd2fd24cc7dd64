// Building the timeline: unwrapping each tile's counters, and placing the
// board's phases from the earliest start to the latest end over all tiles.
#include <vorn/timeline.hpp>

#include <vorn/numbers.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <tuple>

namespace vorn_timeline {
namespace {

using vorn_exchange::number_text;
using vorn_runtime::Error;

// Half of the counter's 2^32 values. A difference below it is read as a step forward, possibly
// across a wrap; one at or above it as a step back.
constexpr std::uint64_t HALF_COUNTER_RANGE = std::uint64_t{1} << 31;

} // namespace

namespace {

// A 64-bit cycle count times 10^9 needs up to 94 bits, so products are taken in 128. The keyword
// keeps pedantic compilers quiet about the non-standard type.
__extension__ using Wide = unsigned __int128;
constexpr Wide NANOSECONDS_PER_SECOND = 1'000'000'000u;
constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();

} // namespace

std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz) {
  const auto whole = nanoseconds(cycles, clock_hz);
  return whole ? vorn_text::microseconds_text(*whole) : "?";
}

std::optional<std::uint64_t> nanoseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) {
    return std::nullopt;
  }
  const Wide result = Wide{cycles} * NANOSECONDS_PER_SECOND / clock_hz;
  if (result > MOST) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(result);
}

std::optional<std::string> clock_problem(std::uint64_t clock_hz) {
  // Zero is also below the minimum, so it is tested first to get its own message. Clock::make
  // relies on a problem being returned for 0 Hz, since it dereferences the result.
  if (clock_hz == 0) {
    return "the clock frequency is 0 Hz, so cycles have no duration";
  }
  // Both limits are themselves allowed.
  if (clock_hz < MIN_CLOCK_HZ || clock_hz > MAX_CLOCK_HZ) {
    return "the clock frequency is " + number_text(clock_hz) + " Hz, outside the range of " +
           number_text(MIN_CLOCK_HZ) + " to " + number_text(MAX_CLOCK_HZ) + " Hz a run may have";
  }
  return std::nullopt;
}

vorn_runtime::Result<Clock> Clock::make(std::uint64_t clock_hz, TimeUnit unit,
                                        Placement placement) {
  // NaN compares false with 0, so the finite test is what refuses a NaN scale. A scale above 0
  // keeps cycles in their order on the longer time.
  if (placement.scale <= 0 || !std::isfinite(placement.scale) || !std::isfinite(placement.offset)) {
    return std::unexpected(Error("a placement on a pod's time needs a finite offset and a scale "
                                 "above 0"));
  }
  // Cycles need no conversion, so this branch comes before the 0 Hz test and accepts any clock,
  // with the full 64-bit range.
  if (unit == TimeUnit::Cycles) {
    return Clock(clock_hz, unit, MOST, placement);
  }
  if (clock_hz == 0) {
    return std::unexpected(Error(*clock_problem(clock_hz) + "; use cycles as the time unit"));
  }
  // The most cycles c with c * 10^9 / clock_hz (rounded down) below 2^64.
  const Wide most = (Wide{MOST} + 1) * clock_hz / NANOSECONDS_PER_SECOND;
  // The estimate is one too high when the division above is exact. At 1 GHz it gives 2^64 cycles,
  // whose time is 2^64 ns and just does not fit, so one is taken off; otherwise rounding down has
  // already left it below the limit.
  const Wide below = most * NANOSECONDS_PER_SECOND / clock_hz > MOST ? most - 1 : most;
  // Above 1 GHz a cycle is shorter than a nanosecond, so the limit can pass 64 bits and is capped
  // at the largest count the type holds.
  return Clock(clock_hz, unit, below > MOST ? MOST : static_cast<std::uint64_t>(below), placement);
}

std::uint64_t Clock::time(std::uint64_t cycles) const {
  // With the default placement the floating-point step is skipped, so counts stay exact integers.
  // Otherwise the cycle is moved first and converted to the unit afterwards.
  if (!(placement_ == Placement{})) {
    const long double at = static_cast<long double>(placement_.offset) +
                           static_cast<long double>(placement_.scale) * cycles;
    // A position before the start of the longer time is held at 0. With offset 100 and scale 1.5,
    // cycle 3 lies at 104.5 and rounds to 105.
    cycles = at <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(at));
  }
  return unit_ == TimeUnit::Cycles ? cycles : *nanoseconds(cycles, clock_hz_);
}

vorn_runtime::Result<std::vector<Span>>
unwrap_counters(std::span<const vorn_runtime::CounterPair> counters, CounterFormat format,
                const Clock& clock) {
  std::vector<Span> spans;
  spans.reserve(counters.size());
  // The running position in 64 bits, 0 at the tile's first start. Only differences are added to
  // it, so the raw value of the first counter has no effect and a run may last longer than one
  // turn of the counter.
  std::uint64_t cycle = 0;
  for (std::size_t index = 0; index < counters.size(); ++index) {
    const auto& pair = counters[index];
    if (index > 0) {
      // A counter difference is taken modulo 2^32: the counter wraps.
      const std::uint32_t gap = pair.start - counters[index - 1].end;
      // From an end of 0xfffffff0 to a start of 0x10 the gap is 32, a wrap. From 100 to 90 it is
      // 4294967286, which is refused.
      if (gap >= HALF_COUNTER_RANGE) {
        return std::unexpected(Error("the cycle counter runs backwards from " +
                                     number_text(counters[index - 1].end) + " at the end of step " +
                                     number_text(index - 1) + " to " + number_text(pair.start) +
                                     " at the start of step " + number_text(index)));
      }
      cycle += gap;
    }
    // In the boundary format a step's end is the next step's start, so a
    // counter that runs backwards shows here, as a step of 2^31 cycles or more.
    const std::uint32_t duration = pair.end - pair.start;
    // A duration of 0 passes, so a span may be empty.
    if (duration >= HALF_COUNTER_RANGE) {
      return std::unexpected(Error(
          "the cycle counter runs backwards within step " + number_text(index) + ", from " +
          number_text(pair.start) + " at its start to " + number_text(pair.end) +
          " at its end (a difference of 2^31 cycles or more" +
          (format == CounterFormat::Boundary ? std::string(" between consecutive counter reads)")
                                             : std::string(")"))));
    }
    const std::uint64_t start = cycle;
    cycle += duration;
    // Checked before any conversion. The start is not later than the end, so this one test covers
    // both times of the step.
    if (cycle > clock.max_cycles()) {
      return std::unexpected(Error("step " + number_text(index) + " ends " + number_text(cycle) +
                                   " cycles into the run, a time beyond 2^64 nanoseconds at " +
                                   number_text(clock.clock_hz()) + " Hz"));
    }
    // Times come from the running count, not from each duration, so rounding does not add up. At
    // 1.33 GHz, three steps of one cycle end at 0, 1 and 2 ns; rounding each duration alone would
    // leave them all at 0.
    spans.push_back(Span{start, cycle, clock.time(start), clock.time(cycle)});
  }
  return spans;
}

vorn_runtime::Result<std::vector<Span>> Timeline::spans(std::size_t index) const {
  // The raw counters are read as well and dropped here; a caller that needs both should use
  // samples() to avoid a second read.
  auto read = samples(index);
  if (!read) {
    return std::unexpected(std::move(read.error()));
  }
  return std::move(read->spans);
}

vorn_runtime::Result<Timeline::Samples> Timeline::samples(std::size_t index) const {
  // An index past the end throws instead of returning an error. The same index addresses the run's
  // tiles, because build() adds one track for each run tile in order.
  const auto& tile = tiles_.at(index);
  const auto where = [&] {
    return "tile " + number_text(tile.logical_tile) + " (physical " +
           number_text(tile.physical_tile) + "): ";
  };
  auto counters = run_->counters(index);
  if (!counters) {
    return std::unexpected(Error(where() + to_string(counters.error())));
  }
  auto spans = unwrap_counters(
      *counters, run_->tile(index).boundary_samples ? CounterFormat::Boundary : CounterFormat::Pair,
      clock_);
  if (!spans) {
    return std::unexpected(Error(where() + to_string(spans.error())));
  }
  return Samples{std::move(*counters), std::move(*spans)};
}

vorn_runtime::Result<Timeline> Timeline::build(const vorn_model::RunModel& run, TimeUnit unit,
                                               Placement placement) {
  auto clock = Clock::make(run.run().clock_hz, unit, placement);
  if (!clock) {
    return std::unexpected(clock.error());
  }
  Timeline timeline(run, *clock);
  timeline.tiles_.reserve(run.tile_count());
  for (std::size_t index = 0; index < run.tile_count(); ++index) {
    const auto& tile = run.tile(index);
    // Tested before the steps are asked for, so a tile without a program ends the build with its
    // number in the message.
    if (!run.program_index(index)) {
      return std::unexpected(Error("run tile " + number_text(index) + " is logical tile " +
                                   number_text(tile.logical_tile) + ", which has no program"));
    }
    timeline.tiles_.push_back(TileTrack{.logical_tile = tile.logical_tile,
                                        .physical_tile = tile.physical_tile,
                                        .steps = run.steps(index)});
  }

  // The board's phases: per (phase, epoch), the earliest start and latest end.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>> extent;
  // This needs the tile list filled by the loop above, since spans() looks tiles up in it. Each
  // tile's spans are released before the next is read.
  for (std::size_t index = 0; index < timeline.tiles_.size(); ++index) {
    const auto spans = timeline.spans(index);
    if (!spans) {
      return std::unexpected(spans.error());
    }
    const auto steps = timeline.tiles_[index].steps;
    // Remembers the entry of the previous step, so consecutive steps of one phase and epoch skip
    // the map lookup. Inserting into a map leaves its iterators valid.
    auto last = extent.end();
    for (std::size_t step = 0; step < spans->size(); ++step) {
      const std::pair key{steps[step].phase, steps[step].epoch};
      if (last == extent.end() || last->first != key) {
        // An entry made by an earlier tile is left as it is, so the minimum and maximum below must
        // follow. Spans 10 to 20 and 5 to 18 together give 5 to 20.
        last = extent.try_emplace(key, (*spans)[step].start, (*spans)[step].end).first;
      }
      last->second.first = std::min(last->second.first, (*spans)[step].start);
      last->second.second = std::max(last->second.second, (*spans)[step].end);
    }
    if (!spans->empty()) {
      // Positions do not decrease within a tile, so the last span holds its latest end. This is in
      // cycles of the run itself, without unit or placement.
      timeline.run_cycles_ = std::max(timeline.run_cycles_, spans->back().end_cycle);
    }
  }
  const auto& outline = run.outline();
  for (const auto& [key, times] : extent) {
    timeline.board_.push_back(BoardSpan{.phase = key.first,
                                        .epoch = key.second,
                                        .kind = outline.phase_kind(key.first),
                                        .kernel = std::string(outline.phase_kernel(key.first)),
                                        .start = times.first,
                                        .end = times.second,
                                        .lane = 0});
  }
  // Spans overlap where fast tiles enter a phase before slow ones leave the
  // last; each goes to the first lane that is free by its start.
  std::sort(timeline.board_.begin(), timeline.board_.end(),
            [](const BoardSpan& a, const BoardSpan& b) {
              // Lanes need their intervals in order of start. Phase and epoch, unique as a pair,
              // break ties so that the lanes come out the same each time.
              return std::tie(a.start, a.phase, a.epoch) < std::tie(b.start, b.phase, b.epoch);
            });
  Lanes lanes;
  for (auto& span : timeline.board_) {
    span.lane = lanes.place(span.start, span.end);
  }
  timeline.board_lanes_ = lanes.count();
  return timeline;
}

std::uint32_t Lanes::place(std::uint64_t start, std::uint64_t end) {
  std::size_t lane = 0;
  // A lane that ends exactly at the start is free. Intervals 0 to 10, 5 to 12 and 10 to 15 go to
  // lanes 0, 1 and 0. Only the last end of each lane is kept, which is enough because starts
  // arrive in order.
  while (lane < ends_.size() && ends_[lane] > start) {
    ++lane;
  }
  // No lane is free, so one is added; its 0 is overwritten at once by the interval's end.
  if (lane == ends_.size()) {
    ends_.push_back(0);
  }
  ends_[lane] = end;
  return static_cast<std::uint32_t>(lane);
}

} // namespace vorn_timeline
