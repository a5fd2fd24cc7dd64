// The analysis of a run: one pass over every tile's samples collects where
// time went, the arrivals at each synchronization, the busy cycles of each
// compute phase and the kernels' step times; the figures follow from those.
#include <vorn/analysis.hpp>

#include "near_entry.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

namespace vorn_analysis {
namespace {

using vorn_package::ProfileStepKind;

/// The position of the nearest-rank percentile among `count` values in order.
std::size_t nearest_rank(std::size_t count, unsigned percent) {
  return std::max<std::size_t>((count * percent + 99) / 100, 1) - 1;
}

/// A compute step's cycles and where it ran.
struct StepCycles {
  std::uint64_t cycles;
  Place place;
};

std::vector<Group> groups(std::map<std::string_view, std::vector<StepCycles>> steps) {
  std::vector<Group> result;
  for (auto& [name, list] : steps) {
    std::vector<std::uint64_t> values;
    values.reserve(list.size());
    for (const auto& step : list) {
      values.push_back(step.cycles);
    }
    auto cycles = statistics(std::move(values));
    // A group's steps are in run order: the place of a figure is the first
    // step of that many cycles.
    const auto first_of = [&list](std::uint64_t figure) {
      return std::ranges::find(list, figure, &StepCycles::cycles)->place;
    };
    result.push_back(
        Group{std::string(name), cycles, first_of(cycles.maximum), first_of(cycles.p99)});
  }
  std::sort(result.begin(), result.end(), [](const Group& a, const Group& b) {
    return std::tie(b.cycles.total, a.name) < std::tie(a.cycles.total, b.name);
  });
  return result;
}

} // namespace

MemoryPeak memory_peak(const vorn_package::memory_profile::TileMemory& tile, std::uint64_t phases) {
  // The bytes that come live and go at each phase; the peak is the first
  // phase after whose changes the most is live (between changes it stays).
  std::vector<std::int64_t> changes(static_cast<std::size_t>(phases), 0);
  for (const auto& region : tile.regions) {
    if (region.live_from >= region.live_until || region.live_from >= phases) {
      continue;
    }
    changes[region.live_from] += region.size;
    if (region.live_until < phases) {
      changes[region.live_until] -= region.size;
    }
  }
  MemoryPeak peak{tile.logical_tile, 0, 0};
  std::int64_t live = 0;
  for (std::uint64_t phase = 0; phase < phases; ++phase) {
    live += changes[phase];
    if (live > 0 && static_cast<std::uint64_t>(live) > peak.bytes) {
      peak.bytes = static_cast<std::uint64_t>(live);
      peak.phase = phase;
    }
  }
  return peak;
}

MemoryPeaks memory_peaks(const vorn_package::memory_profile::MemoryProfile& memory,
                         std::uint64_t phases) {
  MemoryAtPeak at_peak(phases);
  for (const auto& tile : memory.tiles) {
    at_peak.add(tile);
  }
  return at_peak.peaks();
}

void MemoryAtPeak::add(const vorn_package::memory_profile::TileMemory& tile) {
  peaks_.tiles.push_back(memory_peak(tile, phases_));
  const auto& peak = peaks_.tiles.back();
  if (peaks_.fullest && peak.bytes <= peaks_.tiles[*peaks_.fullest].bytes) {
    return;
  }
  peaks_.fullest = peaks_.tiles.size() - 1;
  fullest_regions_.clear();
  for (const auto& region : tile.regions) {
    if (region.live_from <= peak.phase && peak.phase < region.live_until) {
      fullest_regions_.push_back(region);
    }
  }
}

Statistics statistics(std::vector<std::uint64_t> values) {
  Statistics result;
  if (values.empty()) {
    return result;
  }
  // The percentiles in rising order, each put in place among the values
  // after the one before it: no value needs sorting.
  const auto [minimum, maximum] = std::ranges::minmax(values);
  result.count = values.size();
  result.total = std::accumulate(values.begin(), values.end(), std::uint64_t{0});
  result.mean = static_cast<double>(result.total) / static_cast<double>(result.count);
  result.minimum = minimum;
  result.maximum = maximum;
  auto from = values.begin();
  for (auto [percent, figure] :
       {std::pair{50U, &result.median}, std::pair{90U, &result.p90}, std::pair{99U, &result.p99}}) {
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(nearest_rank(values.size(), percent));
    std::nth_element(from, at, values.end());
    *figure = *at;
    from = at;
  }
  return result;
}

namespace {

/// What one pass over every tile's samples collects, keyed for the sections
/// that follow from it.
struct Samples {
  using PhaseEpoch = std::pair<std::uint32_t, std::uint32_t>;
  std::map<PhaseEpoch, Synchronization> synchronizations;
  std::map<std::uint32_t, ComputePhase> compute;
  std::map<std::string_view, std::vector<StepCycles>> kernels;
  std::map<std::string_view, std::vector<StepCycles>> operations;
  /// Per exchange phase and epoch, the longest exchange; per phase, each
  /// tile's exchange cycles in tile order.
  std::map<PhaseEpoch, std::uint64_t> epoch_cycles;
  std::map<std::uint32_t, std::vector<std::pair<std::uint16_t, std::uint64_t>>>
      tile_exchange_cycles;
  /// Per phase and epoch, its latest end over all tiles.
  std::map<PhaseEpoch, std::uint64_t> phase_ends;
};

/// Sorts (tile, cycles) entries by tile, adding up a tile's entries.
void in_tile_order(std::vector<std::pair<std::uint16_t, std::uint64_t>>& tiles) {
  constexpr auto tile = &std::pair<std::uint16_t, std::uint64_t>::first;
  if (!std::ranges::is_sorted(tiles, std::less<>{}, tile)) {
    std::ranges::sort(tiles, std::less<>{}, tile);
  }
  std::size_t kept = 0;
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    if (kept > 0 && tiles[kept - 1].first == tiles[index].first) {
      tiles[kept - 1].second += tiles[index].second;
    } else {
      tiles[kept++] = tiles[index];
    }
  }
  tiles.resize(kept);
}

/// Walks every tile's samples once: each tile's time by kind (into
/// `analysis`) and what the other sections need.
vorn_runtime::Result<Samples> collect(const vorn_timeline::Timeline& timeline, Analysis& analysis) {
  Samples samples;
  NearEntry phase_ends(samples.phase_ends);
  NearEntry kernels(samples.kernels);
  NearEntry operations(samples.operations);
  NearEntry epoch_cycles(samples.epoch_cycles);
  NearEntry synchronizations(samples.synchronizations);
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto& track = timeline.tiles()[index];
    const auto spans = timeline.spans(index);
    if (!spans) {
      return std::unexpected(spans.error());
    }
    TileTime time{.tile = track.logical_tile};
    std::map<std::uint32_t, std::uint64_t> busy_by_phase;
    std::map<std::uint32_t, std::uint64_t> exchange_by_phase;
    NearEntry busy(busy_by_phase);
    NearEntry exchanged(exchange_by_phase);
    for (std::size_t step_index = 0; step_index < spans->size(); ++step_index) {
      // Texts are looked up for compute steps alone.
      const auto& step = track.steps.packed()[step_index];
      const auto& span = (*spans)[step_index];
      const std::uint64_t cycles = span.end_cycle - span.start_cycle;
      auto& phase_end = phase_ends[{step.phase, step.epoch}];
      phase_end = std::max(phase_end, span.end_cycle);
      switch (step.kind) {
      case ProfileStepKind::Compute: {
        time.compute += cycles;
        busy[step.phase] += cycles;
        const auto view = track.steps[step_index];
        for (auto* group : {&kernels[view.kernel], &operations[view.operation]}) {
          group->push_back({cycles, {track.logical_tile, step.phase, step.epoch}});
        }
        break;
      }
      case ProfileStepKind::Idle:
        time.idle += cycles;
        samples.compute.try_emplace(step.phase);
        break;
      case ProfileStepKind::Synchronization: {
        time.synchronization += cycles;
        auto& sync = synchronizations[{step.phase, step.epoch}];
        sync.phase = step.phase;
        sync.epoch = step.epoch;
        sync.arrivals.push_back(Arrival{track.logical_tile, span.start_cycle, cycles});
        sync.release = std::max(sync.release, span.end_cycle);
        break;
      }
      case ProfileStepKind::Exchange:
        time.exchange += cycles;
        auto& longest = epoch_cycles[{step.phase, step.epoch}];
        longest = std::max(longest, cycles);
        exchanged[step.phase] += cycles;
        break;
      }
    }
    for (const auto& [phase, cycles] : busy_by_phase) {
      samples.compute[phase].busy.emplace_back(track.logical_tile, cycles);
    }
    for (const auto& [phase, cycles] : exchange_by_phase) {
      samples.tile_exchange_cycles[phase].emplace_back(track.logical_tile, cycles);
    }
    analysis.board.compute += time.compute;
    analysis.board.exchange += time.exchange;
    analysis.board.synchronization += time.synchronization;
    analysis.board.idle += time.idle;
    analysis.tiles.push_back(time);
  }
  for (auto& [phase, tiles] : samples.tile_exchange_cycles) {
    in_tile_order(tiles);
  }
  return samples;
}

/// The part of the run each phase accounts for: from the end of what came
/// before on the board to its own latest end, so that the phases add up to
/// the run.
std::vector<PhaseTime>
phase_times(const std::map<Samples::PhaseEpoch, std::uint64_t>& phase_ends,
            const std::map<std::uint32_t, const vorn_timeline::BoardSpan*>& board_phases) {
  // `board_end` is the latest end seen so far, and a phase is charged only for moving it forward.
  // Ends of 100 for phase 0, 150 and 180 for two epochs of phase 1 and 170 for phase 2 give 100,
  // 80 and 0 cycles, which add up to 180.
  std::vector<PhaseTime> phases;
  std::uint64_t board_end = 0;
  for (const auto& [key, end] : phase_ends) {
    // The entry is made at the phase's first epoch, before knowing whether it moves the end, so a
    // phase wholly overlapped by earlier ones is listed with 0 cycles.
    if (phases.empty() || phases.back().phase != key.first) {
      const auto* span = board_phases.at(key.first);
      phases.push_back(PhaseTime{key.first, span->kind, span->kernel, 0});
    }
    if (end > board_end) {
      phases.back().cycles += end - board_end;
      board_end = end;
    }
  }
  return phases;
}

/// Each synchronization's last tile, what it held back and everyone's wait
/// (into `analysis.synchronizations`), and the tiles that arrived last most,
/// most held back first (into `analysis.stragglers`).
void synchronizations_and_stragglers(
    std::map<Samples::PhaseEpoch, Synchronization> synchronizations, Analysis& analysis) {
  std::map<std::uint16_t, Straggler> stragglers;
  for (auto& [key, sync] : synchronizations) {
    // Tracks the two latest arrivals in one pass. Arrivals 40, 70, 55 leave 70 as the latest and
    // 55 as the second, so 15 cycles were held back. On a tie the later entry becomes the
    // straggler and `second` equals the latest, which gives 0.
    std::uint64_t second = 0;
    for (const auto& arrival : sync.arrivals) {
      if (arrival.arrival >= sync.latest_arrival) {
        second = sync.latest_arrival;
        sync.latest_arrival = arrival.arrival;
        sync.straggler = arrival.tile;
      } else {
        second = std::max(second, arrival.arrival);
      }
    }
    // A lone arrival has no other to compare with; `second` would then be just its starting value
    // and the difference meaningless.
    sync.held_back = sync.arrivals.size() > 1 ? sync.latest_arrival - second : 0;
    sync.cost = sync.release - sync.latest_arrival;
    // Waits need the final release, so they are set only after all arrivals are in. They include
    // the synchronization's own cost, and even the straggler waits that long.
    for (auto& arrival : sync.arrivals) {
      arrival.wait = sync.release - arrival.arrival;
    }
    auto& straggler = stragglers[sync.straggler];
    straggler.tile = sync.straggler;
    straggler.synchronizations.emplace_back(sync.phase, sync.epoch);
    straggler.held_back += sync.held_back;
    analysis.synchronizations.push_back(std::move(sync));
  }
  for (auto& [tile, straggler] : stragglers) {
    analysis.stragglers.push_back(std::move(straggler));
  }
  // Most cycles held back first, then most synchronizations arrived last at, then the lower tile
  // number.
  std::sort(analysis.stragglers.begin(), analysis.stragglers.end(),
            [](const Straggler& a, const Straggler& b) {
              return std::tuple{b.held_back, b.synchronizations.size(), a.tile} <
                     std::tuple{a.held_back, a.synchronizations.size(), b.tile};
            });
}

/// Each compute phase's busy cycles per working tile: slowest, median, mean,
/// imbalance and the `top` slowest tiles.
std::vector<ComputePhase>
compute_phases(std::map<std::uint32_t, ComputePhase> compute,
               const std::map<std::uint32_t, const vorn_timeline::BoardSpan*>& board_phases,
               std::size_t top) {
  std::vector<ComputePhase> phases;
  for (auto& [phase, entry] : compute) {
    entry.phase = phase;
    entry.kernel = board_phases.at(phase)->kernel;
    std::vector<std::uint64_t> values;
    for (const auto& [tile, cycles] : entry.busy) {
      values.push_back(cycles);
    }
    const auto stats = statistics(values);
    entry.slowest = stats.maximum;
    entry.median = stats.median;
    entry.mean = stats.mean;
    entry.imbalance = stats.maximum - stats.median;
    // For busy times 10, 10, 10 and 30 the mean is 15 and the ratio 2, while the imbalance against
    // the median is 20. A phase where no tile was busy has a mean of 0 and counts as balanced, at
    // 1.
    entry.imbalance_ratio = stats.mean == 0 ? 1 : static_cast<double>(stats.maximum) / stats.mean;
    // Sorts a copy, which leaves `busy` in the timeline's tile order. Equal times go by tile
    // number.
    auto order = entry.busy;
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return std::tie(b.second, a.first) < std::tie(a.second, b.first);
    });
    for (std::size_t rank = 0; rank < std::min(top, order.size()); ++rank) {
      entry.slowest_tiles.push_back(order[rank].first);
    }
    phases.push_back(std::move(entry));
  }
  return phases;
}

/// Each exchange phase's bytes (from the schedule's transfers), its epochs'
/// cycles, the board's bytes per cycle and the tile that moved most of its
/// own bytes per cycle.
std::vector<ExchangePhase> exchange_phases(const vorn_model::PhaseTransfers& transfers,
                                           const Samples& samples) {
  std::vector<ExchangePhase> exchanges;
  for (const auto& [phase, tiles] : samples.tile_exchange_cycles) {
    ExchangePhase entry{.phase = phase,
                        .bytes = 0,
                        .epoch_cycles = {},
                        .board_bytes_per_cycle = 0,
                        .fastest_tile = 0,
                        .fastest_tile_bytes_per_cycle = 0};
    std::map<std::uint16_t, std::uint64_t> tile_bytes;
    for (const auto& transfer : transfers.of_phase(phase)) {
      entry.bytes += transfer.bytes;
      tile_bytes[transfer.source_tile] += transfer.bytes;
      tile_bytes[transfer.destination_tile] += transfer.bytes;
    }
    std::uint64_t cycles = 0;
    for (auto at = samples.epoch_cycles.lower_bound({phase, 0});
         at != samples.epoch_cycles.end() && at->first.first == phase; ++at) {
      entry.epoch_cycles.push_back(at->second);
      cycles += at->second;
    }
    entry.board_bytes_per_cycle =
        cycles == 0 ? 0 : static_cast<double>(entry.bytes) / static_cast<double>(cycles);
    for (const auto& [tile, tile_cycles] : tiles) {
      const double rate = tile_cycles == 0 ? 0
                                           : static_cast<double>(tile_bytes[tile]) /
                                                 static_cast<double>(tile_cycles);
      if (rate > entry.fastest_tile_bytes_per_cycle) {
        entry.fastest_tile_bytes_per_cycle = rate;
        entry.fastest_tile = tile;
      }
    }
    exchanges.push_back(std::move(entry));
  }
  return exchanges;
}

/// Every tile's memory peak, and the fullest tile's regions live at its peak.
void memory_section(const MemoryAtPeak& memory, Analysis& analysis) {
  const auto& peaks = memory.peaks();
  analysis.memory = peaks.tiles;
  analysis.highest_memory = MemoryPeak{0, 0, 0};
  if (peaks.fullest) {
    analysis.highest_memory = analysis.memory[*peaks.fullest];
    analysis.highest_memory_regions = memory.fullest_regions();
  }
}

} // namespace

vorn_runtime::Result<Analysis> analyse(const vorn_timeline::Timeline& timeline,
                                       const vorn_package::memory_profile::MemoryProfile& memory,
                                       std::size_t top) {
  MemoryAtPeak at_peak(timeline.run().outline().phase_count());
  for (const auto& tile : memory.tiles) {
    at_peak.add(tile);
  }
  return analyse(timeline, at_peak, top);
}

vorn_runtime::Result<Analysis> analyse(const vorn_timeline::Timeline& timeline,
                                       const MemoryAtPeak& memory, std::size_t top) {
  Analysis analysis{};
  analysis.clock_hz = timeline.clock().clock_hz();
  analysis.run_cycles = timeline.run_cycles();
  auto samples = collect(timeline, analysis);
  if (!samples) {
    return std::unexpected(samples.error());
  }
  const auto tile_count = analysis.tiles.size();
  analysis.efficiency =
      analysis.run_cycles == 0 || tile_count == 0
          ? 0
          : static_cast<double>(analysis.board.compute) /
                (static_cast<double>(tile_count) * static_cast<double>(analysis.run_cycles));
  std::map<std::uint32_t, const vorn_timeline::BoardSpan*> board_phases;
  for (const auto& span : timeline.board()) {
    board_phases.try_emplace(span.phase, &span);
  }
  analysis.phases = phase_times(samples->phase_ends, board_phases);
  synchronizations_and_stragglers(std::move(samples->synchronizations), analysis);
  analysis.compute_phases = compute_phases(std::move(samples->compute), board_phases, top);
  analysis.kernels = groups(std::move(samples->kernels));
  analysis.operations = groups(std::move(samples->operations));
  const auto& outline = timeline.run().outline();
  analysis.exchanges = exchange_phases(outline.transfers(), *samples);
  memory_section(memory, analysis);
  return analysis;
}

} // namespace vorn_analysis
