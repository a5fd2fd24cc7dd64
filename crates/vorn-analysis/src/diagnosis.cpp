// The run's shape, its replay with edits and its critical path. A replay walks
// the synchronizations in run order: each participant arrives after its leg's
// (edited) steps, the synchronization releases at the last arrival plus its
// measured cost, and every participant leaves at the release.
#include <vorn/diagnosis.hpp>

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

namespace vorn_analysis {
namespace {

using vorn_package::ProfileStepKind;

std::uint64_t sum(const std::vector<std::uint64_t>& cycles, std::size_t from, std::size_t to) {
  return std::accumulate(cycles.begin() + static_cast<std::ptrdiff_t>(from),
                         cycles.begin() + static_cast<std::ptrdiff_t>(to), std::uint64_t{0});
}

/// `start` plus a leg of `cycles` and `extra`, never before `start`.
std::uint64_t after_leg(std::uint64_t start, std::uint64_t cycles, std::int64_t extra) {
  const auto end = static_cast<std::int64_t>(start + cycles) + extra;
  return end < static_cast<std::int64_t>(start) ? start : static_cast<std::uint64_t>(end);
}

/// Adds `cycles` to the first of `steps` (positions in `durations`), or takes
/// them from the steps in order, down to zero.
void add_cycles(std::vector<std::uint64_t>& durations, const std::vector<std::uint32_t>& steps,
                std::int64_t cycles) {
  if (steps.empty()) {
    return;
  }
  if (cycles >= 0) {
    durations[steps.front()] += static_cast<std::uint64_t>(cycles);
    return;
  }
  auto remove = static_cast<std::uint64_t>(-cycles);
  for (const auto step : steps) {
    const auto taken = std::min(remove, durations[step]);
    durations[step] -= taken;
    remove -= taken;
  }
}

/// The positions of a tile's compute (and, with `idle`, idle) steps in `phase`.
std::vector<std::uint32_t> steps_in_phase(const std::vector<ShapeStep>& steps, std::uint32_t phase,
                                          bool idle) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t index = 0; index < steps.size(); ++index) {
    if (steps[index].phase == phase && (steps[index].kind == ProfileStepKind::Compute ||
                                        (idle && steps[index].kind == ProfileStepKind::Idle))) {
      found.push_back(index);
    }
  }
  return found;
}

/// Each tile's compute steps as (phase, position), by phase and, within a
/// phase, in step order: what balancing many phases looks up, found once
/// rather than by a pass over the tile's steps for every phase.
using PhaseSteps = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::vector<PhaseSteps> compute_steps_by_phase(const RunShape& shape) {
  std::vector<PhaseSteps> tiles(shape.tiles().size());
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const auto& steps = shape.tiles()[tile];
    for (std::uint32_t index = 0; index < steps.size(); ++index) {
      if (steps[index].kind == ProfileStepKind::Compute) {
        tiles[tile].emplace_back(steps[index].phase, index);
      }
    }
    // (phase, position) pairs are distinct: sorted whole, a phase's steps keep
    // their order.
    std::ranges::sort(tiles[tile]);
  }
  return tiles;
}

/// The positions of a tile's compute steps in `phase`, in step order.
std::vector<std::uint32_t> compute_steps_in(const PhaseSteps& steps, std::uint32_t phase) {
  const auto [first, last] =
      std::ranges::equal_range(steps, phase, {}, &std::pair<std::uint32_t, std::uint32_t>::first);
  std::vector<std::uint32_t> found;
  found.reserve(static_cast<std::size_t>(last - first));
  for (auto at = first; at != last; ++at) {
    found.push_back(at->second);
  }
  return found;
}

void balance_phase(const std::vector<PhaseSteps>& by_phase,
                   std::vector<std::vector<std::uint64_t>>& durations, std::uint32_t phase) {
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> working;
  std::vector<std::uint64_t> busy;
  for (std::size_t tile = 0; tile < by_phase.size(); ++tile) {
    auto steps = compute_steps_in(by_phase[tile], phase);
    if (steps.empty()) {
      continue;
    }
    std::uint64_t cycles = 0;
    for (const auto step : steps) {
      cycles += durations[tile][step];
    }
    busy.push_back(cycles);
    working.emplace_back(tile, std::move(steps));
  }
  if (busy.empty()) {
    return;
  }
  const auto median = statistics(busy).median;
  for (std::size_t index = 0; index < working.size(); ++index) {
    auto& [tile, steps] = working[index];
    add_cycles(durations[tile], steps,
               static_cast<std::int64_t>(median) - static_cast<std::int64_t>(busy[index]));
  }
}

} // namespace

vorn_runtime::Result<RunShape> RunShape::of(const vorn_timeline::Timeline& timeline) {
  RunShape shape(timeline);
  const auto tile_count = timeline.tiles().size();
  shape.tiles_.resize(tile_count);
  shape.measured_.cycles.resize(tile_count);
  shape.measured_.timing.ends.assign(tile_count, 0);
  // Per synchronization: participants with their arrival and the end of their
  // synchronization step.
  struct Seen {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> participants;
    std::vector<std::uint64_t> arrivals;
    std::uint64_t release = 0;
  };
  std::map<std::pair<std::uint32_t, std::uint32_t>, Seen> seen;
  std::vector<std::vector<std::uint64_t>> tile_starts(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto spans = timeline.spans(tile);
    if (!spans) {
      return std::unexpected(spans.error());
    }
    const auto& track = timeline.tiles()[tile];
    auto& steps = shape.tiles_[tile];
    auto& cycles = shape.measured_.cycles[tile];
    steps.reserve(spans->size());
    cycles.reserve(spans->size());
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_sync;
    std::size_t index = 0;
    for (const auto& step : track.steps) {
      const auto& span = (*spans)[index];
      steps.push_back(
          ShapeStep{span.end_cycle - span.start_cycle, step.phase, step.epoch, step.kind});
      cycles.push_back(span.end_cycle - span.start_cycle);
      if (step.kind == ProfileStepKind::Synchronization) {
        const std::pair key{step.phase, step.epoch};
        if (last_sync && key <= *last_sync) {
          return std::unexpected(vorn_runtime::Error(
              "logical tile " + std::to_string(track.logical_tile) + " synchronizes at phase " +
              std::to_string(key.first) + " epoch " + std::to_string(key.second) + " after phase " +
              std::to_string(last_sync->first) + " epoch " + std::to_string(last_sync->second) +
              ": its synchronizations are not in run order"));
        }
        last_sync = key;
        auto& entry = seen[key];
        entry.participants.emplace_back(static_cast<std::uint32_t>(tile),
                                        static_cast<std::uint32_t>(index));
        entry.arrivals.push_back(span.start_cycle);
        entry.release = std::max(entry.release, span.end_cycle);
      }
      shape.measured_.timing.ends[tile] = span.end_cycle;
      ++index;
    }
  }
  auto& timing = shape.measured_.timing;
  for (auto& [key, entry] : seen) {
    const auto last = static_cast<std::uint32_t>(
        std::max_element(entry.arrivals.rbegin(), entry.arrivals.rend()).base() -
        entry.arrivals.begin() - 1);
    shape.synchronizations_.push_back(ShapeSynchronization{key.first, key.second,
                                                           entry.release - entry.arrivals[last],
                                                           std::move(entry.participants)});
    timing.arrivals.push_back(std::move(entry.arrivals));
    timing.releases.push_back(entry.release);
    timing.releasers.push_back(last);
  }
  timing.length = std::accumulate(timing.ends.begin(), timing.ends.end(), std::uint64_t{0},
                                  [](std::uint64_t a, std::uint64_t b) { return std::max(a, b); });

  // Each leg's cycles beyond its steps: from the release before it (or the
  // start) to its arrival (or the tile's end).
  shape.extras_.resize(tile_count);
  std::vector<std::uint64_t> left(tile_count, 0);
  std::vector<std::uint32_t> cursor(tile_count, 0);
  for (std::size_t sync = 0; sync < shape.synchronizations_.size(); ++sync) {
    const auto& participants = shape.synchronizations_[sync].participants;
    for (std::size_t at = 0; at < participants.size(); ++at) {
      const auto [tile, step] = participants[at];
      const auto steps = sum(shape.measured_.cycles[tile], cursor[tile], step);
      shape.extras_[tile].push_back(static_cast<std::int64_t>(timing.arrivals[sync][at]) -
                                    static_cast<std::int64_t>(left[tile] + steps));
      cursor[tile] = step + 1;
      left[tile] = timing.releases[sync];
    }
  }
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto& cycles = shape.measured_.cycles[tile];
    const auto steps = sum(cycles, cursor[tile], cycles.size());
    shape.extras_[tile].push_back(static_cast<std::int64_t>(timing.ends[tile]) -
                                  static_cast<std::int64_t>(left[tile] + steps));
  }
  return shape;
}

Replay replay(const RunShape& shape, const Edits& edits) {
  Replay result;
  result.cycles = shape.measured().cycles;
  auto& durations = result.cycles;
  const auto& tiles = shape.tiles();
  for (const auto& edit : edits.tiles) {
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      if (shape.logical_tile(tile) == edit.tile) {
        add_cycles(durations[tile], steps_in_phase(tiles[tile], edit.phase, true), edit.cycles);
      }
    }
  }
  std::vector<std::uint32_t> balanced = edits.balance;
  if (edits.balance_all) {
    for (const auto& steps : tiles) {
      for (const auto& step : steps) {
        if (step.kind == ProfileStepKind::Compute) {
          balanced.push_back(step.phase);
        }
      }
    }
  }
  std::sort(balanced.begin(), balanced.end());
  balanced.erase(std::unique(balanced.begin(), balanced.end()), balanced.end());
  if (!balanced.empty()) {
    const auto by_phase = compute_steps_by_phase(shape);
    for (const auto phase : balanced) {
      balance_phase(by_phase, durations, phase);
    }
  }
  if (!edits.kernels.empty() || edits.exchange) {
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      const auto& views = shape.timeline().tiles()[tile].steps;
      for (std::size_t step = 0; step < tiles[tile].size(); ++step) {
        const auto kind = tiles[tile][step].kind;
        if (kind == ProfileStepKind::Exchange && edits.exchange) {
          durations[tile][step] = edits.exchange->apply(durations[tile][step]);
        } else if (kind == ProfileStepKind::Compute && !edits.kernels.empty()) {
          const auto kernel = views[step].kernel;
          for (const auto& edit : edits.kernels) {
            if (edit.kernel == kernel) {
              durations[tile][step] = edit.factor.apply(durations[tile][step]);
            }
          }
        }
      }
    }
  }

  auto& timing = result.timing;
  const auto& syncs = shape.synchronizations();
  const auto& extras = shape.leg_extras();
  std::vector<std::uint64_t> time(tiles.size(), 0);
  std::vector<std::uint32_t> cursor(tiles.size(), 0);
  std::vector<std::uint32_t> leg(tiles.size(), 0);
  std::vector<std::uint32_t> order;
  for (const auto& sync : syncs) {
    std::vector<std::uint64_t> arrivals;
    arrivals.reserve(sync.participants.size());
    for (const auto& [tile, step] : sync.participants) {
      arrivals.push_back(
          after_leg(time[tile], sum(durations[tile], cursor[tile], step), extras[tile][leg[tile]]));
      cursor[tile] = step + 1;
      ++leg[tile];
    }
    // The participant that releases it: the last to arrive (the last in run
    // order of equals), or with fix_slowest the one K places before it.
    order.resize(arrivals.size());
    std::iota(order.begin(), order.end(), 0);
    const bool fixed_here = edits.fix_synchronization == timing.releases.size();
    const auto rank = std::min<std::size_t>(std::size_t{edits.fix_slowest} + (fixed_here ? 1 : 0),
                                            arrivals.size() - 1);
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(rank), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) {
                       return std::pair{arrivals[a], a} > std::pair{arrivals[b], b};
                     });
    const auto releaser = order[rank];
    const bool free = std::find(edits.free_synchronization_phases.begin(),
                                edits.free_synchronization_phases.end(),
                                sync.phase) != edits.free_synchronization_phases.end();
    std::uint64_t cost = free ? 0 : sync.cost;
    for (const auto& [position, cycles] : edits.synchronization_costs) {
      if (position == timing.releases.size()) {
        cost = cycles;
      }
    }
    const auto release = arrivals[releaser] + cost;
    for (const auto& [tile, step] : sync.participants) {
      time[tile] = release;
    }
    timing.arrivals.push_back(std::move(arrivals));
    timing.releases.push_back(release);
    timing.releasers.push_back(releaser);
  }
  timing.ends.resize(tiles.size());
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    timing.ends[tile] =
        after_leg(time[tile], sum(durations[tile], cursor[tile], tiles[tile].size()),
                  extras[tile][leg[tile]]);
    timing.length = std::max(timing.length, timing.ends[tile]);
  }
  return result;
}

CriticalPath critical_path(const RunShape& shape, const Replay& replayed) {
  CriticalPath path;
  const auto& timing = replayed.timing;
  const auto& syncs = shape.synchronizations();
  const auto& tiles = shape.tiles();
  path.length = timing.length;
  if (tiles.empty()) {
    return path;
  }
  // Each tile's synchronizations, in order, to find the one before a leg.
  std::vector<std::vector<std::uint32_t>> tile_syncs(tiles.size());
  for (std::uint32_t sync = 0; sync < syncs.size(); ++sync) {
    for (const auto& [tile, step] : syncs[sync].participants) {
      tile_syncs[tile].push_back(sync);
    }
  }
  // Walked from the end back to the start, then reversed.
  std::vector<PathSegment> segments;
  std::vector<std::vector<PathItem>> segment_items;
  const auto add_leg = [&](std::uint32_t tile, std::size_t leg, std::uint64_t end,
                           std::optional<std::uint32_t> ends_at) {
    const auto& syncs_of_tile = tile_syncs[tile];
    const std::uint64_t start = leg == 0 ? 0 : timing.releases[syncs_of_tile[leg - 1]];
    std::uint32_t from = 0;
    if (leg > 0) {
      const auto& participants = syncs[syncs_of_tile[leg - 1]].participants;
      const auto found = std::find_if(participants.begin(), participants.end(),
                                      [&](const auto& entry) { return entry.first == tile; });
      from = found->second + 1;
    }
    std::uint32_t to = static_cast<std::uint32_t>(tiles[tile].size());
    if (ends_at) {
      const auto& participants = syncs[*ends_at].participants;
      const auto found = std::find_if(participants.begin(), participants.end(),
                                      [&](const auto& entry) { return entry.first == tile; });
      to = found->second;
    }
    std::vector<PathItem> items;
    std::uint64_t covered = 0;
    for (std::uint32_t step = from; step < to; ++step) {
      const auto& shape_step = tiles[tile][step];
      const auto cycles = replayed.cycles[tile][step];
      if (cycles != 0) {
        items.push_back(
            PathItem{tile, step, shape_step.kind, shape_step.phase, shape_step.epoch, cycles});
        covered += cycles;
      }
    }
    const std::uint64_t length = end - start;
    if (covered < length) {
      const auto kind = ends_at ? ProfileStepKind::Synchronization : ProfileStepKind::Compute;
      const auto phase = ends_at ? syncs[*ends_at].phase : items.empty() ? 0 : items.back().phase;
      const auto epoch = ends_at ? syncs[*ends_at].epoch : 0;
      items.push_back(PathItem{tile, std::nullopt, kind, phase, epoch, length - covered});
    }
    // Steps that overlap the leg's end (counters read out of step) are cut.
    while (covered > length) {
      auto& last = items.back();
      const auto cut = std::min(last.cycles, covered - length);
      last.cycles -= cut;
      covered -= cut;
      if (last.cycles == 0) {
        items.pop_back();
      }
    }
    segments.push_back(PathSegment{tile, start, end, ends_at, false, 0, items.size()});
    segment_items.push_back(std::move(items));
    return leg == 0 ? std::optional<std::uint32_t>() : syncs_of_tile[leg - 1];
  };

  std::uint32_t last_tile = 0;
  for (std::uint32_t tile = 0; tile < tiles.size(); ++tile) {
    if (timing.ends[tile] >= timing.ends[last_tile]) {
      last_tile = tile;
    }
  }
  auto before = add_leg(last_tile, tile_syncs[last_tile].size(), timing.ends[last_tile], {});
  while (before) {
    const auto sync = *before;
    const auto releaser = timing.releasers[sync];
    const auto [tile, step] = syncs[sync].participants[releaser];
    const auto arrival = timing.arrivals[sync][releaser];
    std::vector<PathItem> items;
    if (timing.releases[sync] > arrival) {
      items.push_back(PathItem{tile, step, ProfileStepKind::Synchronization, syncs[sync].phase,
                               syncs[sync].epoch, timing.releases[sync] - arrival});
    }
    segments.push_back(
        PathSegment{tile, arrival, timing.releases[sync], sync, true, 0, items.size()});
    segment_items.push_back(std::move(items));
    const auto& syncs_of_tile = tile_syncs[tile];
    const auto leg = static_cast<std::size_t>(
        std::find(syncs_of_tile.begin(), syncs_of_tile.end(), sync) - syncs_of_tile.begin());
    before = add_leg(tile, leg, arrival, sync);
  }
  std::reverse(segments.begin(), segments.end());
  std::reverse(segment_items.begin(), segment_items.end());
  std::map<std::string, std::uint64_t> kernels;
  std::map<std::uint32_t, std::uint64_t> phases;
  std::map<std::uint16_t, std::uint64_t> tile_cycles;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    segments[index].first_item = path.items.size();
    for (const auto& item : segment_items[index]) {
      kernels[path_item_name(shape, item)] += item.cycles;
      phases[item.phase] += item.cycles;
      tile_cycles[shape.logical_tile(item.position)] += item.cycles;
      path.items.push_back(item);
    }
  }
  path.segments = std::move(segments);
  for (auto& [name, cycles] : kernels) {
    path.kernels.push_back(PathTotal{name, cycles});
  }
  std::sort(path.kernels.begin(), path.kernels.end(), [](const auto& a, const auto& b) {
    return std::tie(b.cycles, a.name) < std::tie(a.cycles, b.name);
  });
  // Most cycles first, then by number.
  const auto most_first = [](const auto& a, const auto& b) {
    return std::tie(b.second, a.first) < std::tie(a.second, b.first);
  };
  path.phases.assign(phases.begin(), phases.end());
  std::sort(path.phases.begin(), path.phases.end(), most_first);
  path.tiles.assign(tile_cycles.begin(), tile_cycles.end());
  std::sort(path.tiles.begin(), path.tiles.end(), most_first);
  return path;
}

SegmentFocus segment_focus(const RunShape& shape, const CriticalPath& path,
                           const PathSegment& segment) {
  if (segment.is_synchronization) {
    return {shape.synchronizations()[*segment.synchronization].phase, "synchronization"};
  }
  std::map<std::pair<std::uint32_t, std::string>, std::uint64_t> spent;
  for (std::size_t index = 0; index < segment.item_count; ++index) {
    const auto& item = path.items[segment.first_item + index];
    spent[{item.phase, path_item_name(shape, item)}] += item.cycles;
  }
  const auto most = std::max_element(
      spent.begin(), spent.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == spent.end()) {
    return {0, "nothing"};
  }
  return {most->first.first, most->first.second};
}

std::vector<vorn_timeline::PathSlice> path_slices(const RunShape& shape, const CriticalPath& path) {
  std::vector<vorn_timeline::PathSlice> slices;
  slices.reserve(path.segments.size());
  for (const auto& segment : path.segments) {
    const auto tile = shape.logical_tile(segment.position);
    const auto focus = segment_focus(shape, path, segment);
    std::string name = "tile " + std::to_string(tile) + " \u00b7 phase " +
                       std::to_string(focus.phase) + " \u00b7 ";
    if (segment.is_synchronization) {
      name += "synchronization epoch " +
              std::to_string(shape.synchronizations()[*segment.synchronization].epoch);
    } else {
      name += focus.name;
    }
    slices.push_back({segment.start, segment.end, tile, std::move(name)});
  }
  return slices;
}

std::string path_item_name(const RunShape& shape, const PathItem& item) {
  if (!item.step) {
    return "between counter reads";
  }
  switch (item.kind) {
  case ProfileStepKind::Compute:
    return std::string(shape.timeline().tiles()[item.position].steps[*item.step].kernel);
  case ProfileStepKind::Exchange:
    return "exchange";
  case ProfileStepKind::Synchronization:
    return "synchronization";
  case ProfileStepKind::Idle:
    return "idle";
  }
  return {};
}

} // namespace vorn_analysis
