// Building the timeline: unwrapping each tile's counters, and placing the
// board's phases from the earliest start to the latest end over all tiles.
#include <vorn/timeline.hpp>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

namespace vorn_timeline {
namespace {

using vorn_runtime::Error;

constexpr std::uint64_t HALF_COUNTER_RANGE = std::uint64_t{1} << 31;

std::string text(std::uint64_t value) {
  return std::to_string(value);
}

} // namespace

std::pair<std::string, std::string> phase_name(const vorn_compiler::Schedule& schedule,
                                               std::uint64_t phase) {
  if (phase >= schedule.phases.size()) {
    return {"Phase", ""};
  }
  if (const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase])) {
    return {"Compute", compute->commands.empty()
                           ? std::string()
                           : compute->commands.front().specialization.operation};
  }
  return {"Exchange", ""};
}

vorn_runtime::Result<Clock> Clock::make(std::uint64_t clock_hz, TimeUnit unit) {
  if (clock_hz == 0 && unit == TimeUnit::Nanoseconds) {
    return std::unexpected(
        Error("the clock frequency is 0 Hz, so cycles have no duration; use cycles as the time "
              "unit"));
  }
  return Clock(clock_hz, unit);
}

std::uint64_t Clock::time(std::uint64_t cycles) const {
  if (unit_ == TimeUnit::Cycles) {
    return cycles;
  }
  __extension__ using Wide = unsigned __int128;
  return static_cast<std::uint64_t>(Wide{cycles} * 1'000'000'000u / clock_hz_);
}

vorn_runtime::Result<std::vector<Span>>
unwrap_counters(std::span<const vorn_runtime::CounterPair> counters, const Clock& clock) {
  std::vector<Span> spans;
  spans.reserve(counters.size());
  std::uint64_t cycle = 0;
  for (std::size_t index = 0; index < counters.size(); ++index) {
    const auto& pair = counters[index];
    if (index > 0) {
      // A counter difference is taken modulo 2^32: the counter wraps.
      const std::uint32_t gap = pair.start - counters[index - 1].end;
      if (gap >= HALF_COUNTER_RANGE) {
        return std::unexpected(Error("the cycle counter runs backwards from " +
                                     text(counters[index - 1].end) + " at the end of step " +
                                     text(index - 1) + " to " + text(pair.start) +
                                     " at the start of step " + text(index)));
      }
      cycle += gap;
    }
    const std::uint32_t duration = pair.end - pair.start;
    const std::uint64_t start = cycle;
    cycle += duration;
    spans.push_back(Span{start, cycle, clock.time(start), clock.time(cycle)});
  }
  return spans;
}

std::string tile_track_name(const TileTrack& tile) {
  char name[64];
  std::snprintf(name, sizeof name, "tile %04u \xc2\xb7 physical %04u",
                static_cast<unsigned>(tile.logical_tile),
                static_cast<unsigned>(tile.physical_tile));
  return name;
}

vorn_runtime::Result<std::vector<Span>> Timeline::spans(std::size_t index) const {
  const auto& tile = tiles_.at(index);
  const auto counters =
      vorn_runtime::read_tile_counters(run_->host_result, run_->output_offset, tile.file_offset,
                                       tile.steps->size(), tile.boundary_samples);
  const auto where = [&] {
    return "tile " + text(tile.logical_tile) + " (physical " + text(tile.physical_tile) + "): ";
  };
  if (!counters) {
    return std::unexpected(Error(where() + to_string(counters.error())));
  }
  auto spans = unwrap_counters(*counters, clock_);
  if (!spans) {
    return std::unexpected(Error(where() + to_string(spans.error())));
  }
  return spans;
}

vorn_runtime::Result<Timeline> Timeline::build(const vorn_files::Program& program,
                                               const vorn_files::Run& run,
                                               std::span<const vorn_runtime::ProfileSteps> profiles,
                                               TimeUnit unit) {
  auto clock = Clock::make(run.clock_hz, unit);
  if (!clock) {
    return std::unexpected(clock.error());
  }
  Timeline timeline(run, *clock);
  std::unordered_map<std::uint16_t, std::size_t> program_of_tile;
  for (std::size_t index = 0; index < program.programs.size(); ++index) {
    program_of_tile.emplace(program.programs[index].tile, index);
  }
  timeline.tiles_.reserve(run.tiles.size());
  for (std::size_t index = 0; index < run.tiles.size(); ++index) {
    const auto& tile = run.tiles[index];
    const auto found = program_of_tile.find(tile.logical_tile);
    if (found == program_of_tile.end() || found->second >= profiles.size()) {
      return std::unexpected(Error("run tile " + text(index) + " is logical tile " +
                                   text(tile.logical_tile) + ", which has no program"));
    }
    timeline.tiles_.push_back(TileTrack{.logical_tile = tile.logical_tile,
                                        .physical_tile = tile.physical_tile,
                                        .steps = &profiles[found->second].steps,
                                        .file_offset = tile.file_offset,
                                        .boundary_samples = tile.boundary_samples});
  }

  // The board's phases: per (phase, epoch), the earliest start and latest end.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>> extent;
  for (std::size_t index = 0; index < timeline.tiles_.size(); ++index) {
    const auto spans = timeline.spans(index);
    if (!spans) {
      return std::unexpected(spans.error());
    }
    const auto& steps = *timeline.tiles_[index].steps;
    auto last = extent.end();
    for (std::size_t step = 0; step < spans->size(); ++step) {
      const std::pair key{steps[step].phase, steps[step].epoch};
      if (last == extent.end() || last->first != key) {
        last = extent.try_emplace(key, (*spans)[step].start, (*spans)[step].end).first;
      }
      last->second.first = std::min(last->second.first, (*spans)[step].start);
      last->second.second = std::max(last->second.second, (*spans)[step].end);
    }
  }
  for (const auto& [key, times] : extent) {
    auto [kind, label] = phase_name(program.graph.schedule, key.first);
    timeline.board_.push_back(BoardSpan{.phase = key.first,
                                        .epoch = key.second,
                                        .kind = std::move(kind),
                                        .label = std::move(label),
                                        .start = times.first,
                                        .end = times.second,
                                        .lane = 0});
  }
  // Spans overlap where fast tiles enter a phase before slow ones leave the
  // last; each goes to the first lane that is free by its start.
  std::sort(timeline.board_.begin(), timeline.board_.end(),
            [](const BoardSpan& a, const BoardSpan& b) {
              return std::tie(a.start, a.phase, a.epoch) < std::tie(b.start, b.phase, b.epoch);
            });
  std::vector<std::uint64_t> lane_ends;
  for (auto& span : timeline.board_) {
    std::size_t lane = 0;
    while (lane < lane_ends.size() && lane_ends[lane] > span.start) {
      ++lane;
    }
    if (lane == lane_ends.size()) {
      lane_ends.push_back(0);
    }
    lane_ends[lane] = span.end;
    span.lane = static_cast<std::uint32_t>(lane);
  }
  timeline.board_lanes_ = static_cast<std::uint32_t>(lane_ends.size());
  return timeline;
}

} // namespace vorn_timeline
