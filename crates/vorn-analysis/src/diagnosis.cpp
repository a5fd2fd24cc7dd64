// The run's shape, its replay with edits and its critical path. A replay walks
// the synchronizations in run order: each participant arrives after its leg's
// (edited) steps, the synchronization releases at the last arrival plus its
// measured cost, and every participant leaves at the release.
#include <vorn/diagnosis.hpp>

#include "near_entry.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>
#include <unordered_map>

namespace vorn_analysis {
namespace {

using vorn_package::ProfileStepKind;

// Adds the half-open range from `from` up to but not including `to`. Equal bounds give 0, and
// `from` must not exceed `to`.
std::uint64_t sum(const std::vector<std::uint64_t>& cycles, std::size_t from, std::size_t to) {
  return std::accumulate(cycles.begin() + static_cast<std::ptrdiff_t>(from),
                         cycles.begin() + static_cast<std::ptrdiff_t>(to), std::uint64_t{0});
}

/// `start` plus a leg of `cycles` and `extra`, never before `start`.
std::uint64_t after_leg(std::uint64_t start, std::uint64_t cycles, std::int64_t extra) {
  // The arithmetic is signed because `extra` can be negative. From start 100 with 50 cycles, an
  // extra of -20 ends at 130, while -200 would end before the start and is held at 100.
  const auto end = static_cast<std::int64_t>(start + cycles) + extra;
  return end < static_cast<std::int64_t>(start) ? start : static_cast<std::uint64_t>(end);
}

/// The cycles of every step as an edit leaves them: all of them copied (for
/// edits of every step), or only those an edit touched, kept apart from the
/// measured ones.
class EditedCycles {
public:
  // Keeps a pointer into the shape, so the shape has to outlive this object. Without a copy, reads
  // fall through to the measured cycles and only edited steps take memory of their own.
  EditedCycles(const RunShape& shape, bool copied)
      : measured_(&shape.measured().cycles), copied_(copied) {
    if (copied) {
      all_ = *measured_;
    }
  }

  [[nodiscard]] bool copied() const { return copied_; }
  /// A tile's cycles, when they are all copied.
  [[nodiscard]] const std::vector<std::uint64_t>& copied_cycles(std::size_t tile) const {
    // Valid only when `copied()` is true; otherwise `all_` holds no tiles to index.
    return all_[tile];
  }

  // Hands out a step's cycles for changing. In the sparse form the first call seeds the entry with
  // the measured value, and later calls return what earlier edits left, so edits build on each
  // other. The step counts as touched even if the caller leaves it as it was. References into an
  // unordered_map survive its growth, so one entry can be held while others are added.
  std::uint64_t& at(std::size_t tile, std::uint32_t step) {
    if (copied_) {
      return all_[tile][step];
    }
    touched_.emplace_back(static_cast<std::uint32_t>(tile), step);
    return changed_.try_emplace(key(tile, step), (*measured_)[tile][step]).first->second;
  }

  // Reads without recording a touch, so looking at a step does not make its leg count as changed.
  [[nodiscard]] std::uint64_t get(std::size_t tile, std::uint32_t step) const {
    if (copied_) {
      return all_[tile][step];
    }
    const auto found = changed_.find(key(tile, step));
    return found == changed_.end() ? (*measured_)[tile][step] : found->second;
  }

  /// The touched steps as (tile, position), sorted, each once.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> touched() const {
    // Sorting by tile and then by position puts the steps of one leg next to each other, which
    // LegCycles relies on to gather them into a single entry.
    auto steps = touched_;
    std::ranges::sort(steps);
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    return steps;
  }

  /// Every step's cycles.
  [[nodiscard]] std::vector<std::vector<std::uint64_t>> take() && {
    if (copied_) {
      return std::move(all_);
    }
    // `touched_` may list a step several times here. That does no harm, since each repeat writes
    // the same final value from `changed_`.
    auto all = *measured_;
    for (const auto& [tile, step] : touched_) {
      all[tile][step] = changed_.at(key(tile, step));
    }
    return all;
  }

private:
  // The tile goes in the upper 32 bits and the step in the lower, so two steps never share a key
  // while the tile index fits in 32 bits. Tile 2, step 5 becomes 2 * 2^32 + 5.
  static std::uint64_t key(std::size_t tile, std::uint32_t step) {
    return (std::uint64_t{tile} << 32U) | step;
  }
  const std::vector<std::vector<std::uint64_t>>* measured_;
  bool copied_;
  std::vector<std::vector<std::uint64_t>> all_;
  std::unordered_map<std::uint64_t, std::uint64_t> changed_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> touched_;
};

/// Adds `cycles` to the first of a tile's `steps`, or takes them from the
/// steps in order, down to zero.
void add_cycles(EditedCycles& durations, std::size_t tile, const std::vector<std::uint32_t>& steps,
                std::int64_t cycles) {
  // A tile with no matching steps has nowhere to put the cycles, so the edit leaves it unchanged.
  if (steps.empty()) {
    return;
  }
  if (cycles >= 0) {
    durations.at(tile, steps.front()) += static_cast<std::uint64_t>(cycles);
    return;
  }
  // Taking 40 from steps of 30 and 50 empties the first and leaves 40 in the second. Whatever
  // exceeds the sum of the steps is dropped, so no duration wraps below zero.
  auto remove = static_cast<std::uint64_t>(-cycles);
  for (const auto step : steps) {
    auto& duration = durations.at(tile, step);
    const auto taken = std::min(remove, duration);
    duration -= taken;
    remove -= taken;
  }
}

// Moves each tile that computes in the phase to the median of their busy cycles. All tiles are
// summed before one is changed, so the median does not depend on the order of the tiles. It is a
// nearest-rank median: busy cycles of 10, 20, 30 and 50 give 20, and the tiles change by +10, 0,
// -10 and -30.
void balance_phase(const RunShape& shape, EditedCycles& durations, std::uint32_t phase) {
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> working;
  std::vector<std::uint64_t> busy;
  for (std::size_t tile = 0; tile < shape.tiles().size(); ++tile) {
    // Idle steps are left out, so a tile that only idles in the phase neither counts towards the
    // median nor receives work.
    auto steps = shape.steps_in_phase(tile, phase, false);
    if (steps.empty()) {
      continue;
    }
    std::uint64_t cycles = 0;
    // Summed through `get` rather than from the measured cycles, so that edits of single tiles
    // made earlier are part of what gets balanced.
    for (const auto step : steps) {
      cycles += durations.get(tile, step);
    }
    busy.push_back(cycles);
    working.emplace_back(tile, std::move(steps));
  }
  if (busy.empty()) {
    return;
  }
  const auto median = statistics(busy).median;
  for (std::size_t index = 0; index < working.size(); ++index) {
    const auto& [tile, steps] = working[index];
    add_cycles(durations, tile, steps,
               static_cast<std::int64_t>(median) - static_cast<std::int64_t>(busy[index]));
  }
}

/// Whether the edits change steps all through the run, not a phase's.
bool edits_every_step(const Edits& edits) {
  // Decides between the copied and the sparse form of EditedCycles, and also makes
  // `replayed_length` do a full replay. A new kind of edit that reaches steps throughout the run
  // has to be added here.
  return !edits.kernels.empty() || edits.exchange || edits.balance_all;
}

/// Applies `edits`' changes to step durations, in their order.
EditedCycles edited_cycles(const RunShape& shape, const Edits& edits) {
  // The order matters: tile edits come first, balancing then evens out their result, and kernel
  // and exchange factors scale what balancing left.
  EditedCycles durations(shape, edits_every_step(edits));
  const auto& tiles = shape.tiles();
  for (const auto& edit : edits.tiles) {
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      // Edits name a logical tile, while everything else here indexes tiles by position, so the
      // position is searched for. An edit naming a tile that is not in the run changes nothing.
      if (shape.logical_tile(tile) == edit.tile) {
        // Idle steps are included, so a tile without compute in the phase can still be given
        // cycles.
        add_cycles(durations, tile, shape.steps_in_phase(tile, edit.phase, true), edit.cycles);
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
  // A phase that is both listed and found by `balance_all`, or found on many tiles, is balanced
  // once.
  std::sort(balanced.begin(), balanced.end());
  balanced.erase(std::unique(balanced.begin(), balanced.end()), balanced.end());
  for (const auto phase : balanced) {
    balance_phase(shape, durations, phase);
  }
  if (!edits.kernels.empty() || edits.exchange) {
    // A factor the simulated device already ran the run at composes with
    // the edit's, as the device would run the two: each step at their
    // product, from its cycles before the first.
    const auto& device = shape.timeline().run().run().device;
    // The factor the run was recorded at for a kernel. Without a simulated device, or without an
    // entry for the kernel, it is a default-constructed Factor.
    const auto recorded_kernel = [&](std::string_view kernel) {
      if (device) {
        const auto found =
            std::ranges::find(device->kernel_factors, kernel, &vorn_model::KernelFactor::kernel);
        if (found != device->kernel_factors.end()) {
          return found->factor;
        }
      }
      return vorn_model::Factor{};
    };
    const auto recorded_exchange = device ? device->exchange_factor : vorn_model::Factor{};
    // Per kernel, its edits composed into one factor.
    std::map<std::string_view, std::pair<vorn_model::Factor, vorn_model::Factor>> kernels;
    // Each map entry pairs the recorded factor with the edits' factor. The first edit of a kernel
    // creates the pair, and a further edit of the same kernel is composed into the second half,
    // leaving the recorded half alone.
    for (const auto& edit : edits.kernels) {
      const auto [entry, added] =
          kernels.try_emplace(edit.kernel, recorded_kernel(edit.kernel), edit.factor);
      if (!added) {
        entry->second.second = vorn_model::composed(entry->second.second, edit.factor);
      }
    }
    for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
      const auto& views = shape.timeline().tiles()[tile].steps;
      for (std::uint32_t step = 0; step < tiles[tile].size(); ++step) {
        const auto kind = tiles[tile][step].kind;
        // This block runs only with kernel or exchange edits, for which the durations are copied.
        // Asking for every step therefore adds nothing to the touched list. Idle and
        // synchronization steps pass through without being scaled.
        auto& duration = durations.at(tile, step);
        if (kind == ProfileStepKind::Exchange && edits.exchange) {
          duration = vorn_model::rescaled(duration, recorded_exchange, *edits.exchange);
        } else if (kind == ProfileStepKind::Compute && !kernels.empty()) {
          if (const auto found = kernels.find(views[step].kernel); found != kernels.end()) {
            duration = vorn_model::rescaled(duration, found->second.first, found->second.second);
          }
        }
      }
    }
  }
  return durations;
}

/// Each leg's cycles under edits: every leg summed again from copied
/// durations, or the measured ones with those of the touched legs changed.
class LegCycles {
public:
  // With copied durations each leg is summed afresh. Otherwise only the legs holding touched steps
  // get an entry, so the work follows the size of the edit and not that of the run.
  LegCycles(const RunShape& shape, const EditedCycles& durations) : measured_(&shape.leg_cycles()) {
    const auto& ends = shape.leg_ends();
    if (durations.copied()) {
      all_ = *measured_;
      for (std::size_t tile = 0; tile < all_.size(); ++tile) {
        std::size_t from = 0;
        for (std::size_t leg = 0; leg < all_[tile].size(); ++leg) {
          // A leg stops just before its synchronization step and the next one starts just after
          // it; the last leg runs to the tile's final step. With 10 steps and synchronizations at
          // steps 3 and 7, the legs cover steps 0 to 2, 4 to 6 and 8 to 9.
          const auto to = leg < ends[tile].size() ? std::size_t{ends[tile][leg].step}
                                                  : shape.tiles()[tile].size();
          all_[tile][leg] = sum(durations.copied_cycles(tile), from, to);
          from = to + 1;
        }
      }
      return;
    }
    const auto& measured_steps = shape.measured().cycles;
    for (const auto& [tile, step] : durations.touched()) {
      const auto& tile_ends = ends[tile];
      // The leg's number is how many synchronizations the tile has at or before the step. With
      // synchronizations at steps 3 and 7, step 5 lies in leg 1. In the sparse form only compute
      // and idle steps are touched, so the step is never a synchronization itself.
      const auto leg = static_cast<std::uint32_t>(
          std::ranges::upper_bound(tile_ends, step, {}, &LegEnd::step) - tile_ends.begin());
      // Comparing with the last entry is enough because the touched steps come sorted. The entries
      // end up sorted by tile and leg as well, as the binary search in the call operator needs.
      if (changed_.empty() || changed_.back().tile != tile || changed_.back().leg != leg) {
        changed_.push_back({tile, leg, (*measured_)[tile][leg]});
      }
      // The edited cycles go in before the measured ones come out. The sum still contains the
      // step's measured cycles at that point, so the unsigned value does not pass below zero.
      changed_.back().cycles += durations.get(tile, step);
      changed_.back().cycles -= measured_steps[tile][step];
    }
  }

  std::uint64_t operator()(std::uint32_t tile, std::uint32_t leg) const {
    return (*this)(tile, leg, (*measured_)[tile][leg]);
  }

  /// The cycles of a leg that measured `measured`.
  std::uint64_t operator()(std::uint32_t tile, std::uint32_t leg, std::uint64_t measured) const {
    // Callers that already hold the leg's measured cycles pass them in, which spares a lookup when
    // nothing about the leg changed.
    if (!all_.empty()) {
      return all_[tile][leg];
    }
    if (changed_.empty()) {
      return measured;
    }
    const auto found =
        std::ranges::lower_bound(changed_, std::pair{tile, leg}, {},
                                 [](const Changed& at) { return std::pair{at.tile, at.leg}; });
    return found != changed_.end() && found->tile == tile && found->leg == leg ? found->cycles
                                                                               : measured;
  }

  // One entry for each leg with a touched step. Its cycles can equal the measured ones if the
  // edits cancel out or took nothing.
  struct Changed {
    std::uint32_t tile;
    std::uint32_t leg;
    std::uint64_t cycles;
  };
  /// The legs whose cycles changed, by tile and leg; none when summed again.
  [[nodiscard]] const std::vector<Changed>& changed() const { return changed_; }

private:
  const std::vector<std::vector<std::uint64_t>>* measured_;
  std::vector<std::vector<std::uint64_t>> all_;
  std::vector<Changed> changed_;
};

/// A replay's walk over the synchronizations, in run order: where each tile
/// stands (the release it left last, the leg it is on).
class Walk {
public:
  // Begins with all tiles at cycle 0 on their first leg. The shape, edits and leg cycles are held
  // by pointer and have to outlive the walk.
  Walk(const RunShape& shape, const Edits& edits, const LegCycles& legs)
      : shape_(&shape), edits_(&edits), legs_(&legs), time_(shape.tiles().size(), 0),
        leg_(shape.tiles().size(), 0) {}

  /// Stands every tile where the measured run had it before synchronization
  /// `first`.
  void start_at(std::size_t first) {
    // Counts the tile's synchronizations before `first`; that count is also the leg it stands on.
    // A tile taking part in 0, 2 and 5 with `first` at 3 is on leg 2 and left at the release of 2.
    // This holds only if nothing before `first` is edited. Passing the number of synchronizations
    // puts each tile on its last leg.
    const auto& releases = shape_->measured().timing.releases;
    for (std::size_t tile = 0; tile < time_.size(); ++tile) {
      const auto& ends = shape_->leg_ends()[tile];
      const auto before = static_cast<std::uint32_t>(
          std::ranges::lower_bound(ends, first, {}, &LegEnd::synchronization) - ends.begin());
      leg_[tile] = before;
      time_[tile] = before == 0 ? 0 : releases[ends[before - 1].synchronization];
    }
  }

  /// Stands every tile after its last synchronization, `offset` cycles after
  /// its measured release.
  void finish_shifted(std::int64_t offset) {
    // Used once the rest of the run merely moves in time, which saves replaying it. With a
    // measured last release of 900 and an offset of -50, the tile stands at 850, on the leg that
    // leads to its end.
    const auto& releases = shape_->measured().timing.releases;
    for (std::size_t tile = 0; tile < time_.size(); ++tile) {
      const auto& ends = shape_->leg_ends()[tile];
      leg_[tile] = static_cast<std::uint32_t>(ends.size());
      time_[tile] =
          ends.empty()
              ? time_[tile]
              : static_cast<std::uint64_t>(
                    static_cast<std::int64_t>(releases[ends.back().synchronization]) + offset);
    }
  }

  /// Replays synchronization `position`: each participant's arrival, and which
  /// of them released it; returns its release.
  std::uint64_t release(std::size_t position, std::vector<std::uint64_t>& arrivals,
                        std::uint32_t& releaser) {
    const auto& sync = shape_->synchronizations()[position];
    const auto& arriving = shape_->arriving_legs()[position];
    arrivals.clear();
    arrivals.reserve(sync.participants.size());
    for (std::size_t at = 0; at < sync.participants.size(); ++at) {
      const auto tile = sync.participants[at].first;
      // Taking the leg also advances the tile to its next one. Positions therefore have to be
      // released in rising order, without skipping a synchronization the tile takes part in.
      const auto leg = leg_[tile]++;
      arrivals.push_back(
          after_leg(time_[tile], (*legs_)(tile, leg, arriving[at].cycles), arriving[at].extra));
    }
    // The participant that releases it: the last to arrive (the last in run
    // order of equals), or with fix_slowest the one K places before it.
    const auto& edits = *edits_;
    // `fix_synchronization` is optional, and an empty one compares unequal to every position.
    const bool fixed_here = edits.fix_synchronization == position;
    // The rank is capped at the earliest arrival: with 3 participants and `fix_slowest` at 5 it is
    // 2. There has to be at least one participant, or the subtraction would wrap; `RunShape::of`
    // creates a synchronization only when a tile takes part in it.
    const auto rank = std::min<std::size_t>(std::size_t{edits.fix_slowest} + (fixed_here ? 1 : 0),
                                            arrivals.size() - 1);
    if (rank == 0) {
      releaser = 0;
      for (std::uint32_t at = 1; at < arrivals.size(); ++at) {
        if (arrivals[at] >= arrivals[releaser]) {
          releaser = at;
        }
      }
    } else {
      order_.resize(arrivals.size());
      std::iota(order_.begin(), order_.end(), 0);
      // Orders by latest arrival and then by highest index, the same tie rule as the scan above.
      // Arrivals of 10, 40 and 40 with rank 1 pick index 1, since index 2 holds rank 0. A partial
      // ordering is enough because only the one at `rank` is wanted.
      std::nth_element(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(rank),
                       order_.end(), [&](std::uint32_t a, std::uint32_t b) {
                         return std::pair{arrivals[a], a} > std::pair{arrivals[b], b};
                       });
      releaser = order_[rank];
    }
    // With a rank above 0, slower participants can arrive after this release. They are still set
    // to it below, so their lateness is not carried into the next leg.
    const auto release = arrivals[releaser] + cost(position);
    for (const auto& participant : sync.participants) {
      time_[participant.first] = release;
    }
    return release;
  }

  /// When a tile ends, from where it stands.
  [[nodiscard]] std::uint64_t end(std::uint32_t tile) const {
    // Meaningful only when the tile stands on its last leg, after its final synchronization was
    // released or `finish_shifted` was called. Only then do the leg and its extra describe the way
    // to the tile's end.
    return after_leg(time_[tile], (*legs_)(tile, leg_[tile]),
                     shape_->leg_extras()[tile][leg_[tile]]);
  }

  /// What synchronization `position` costs under the edits.
  [[nodiscard]] std::uint64_t cost(std::size_t position) const {
    const auto& edits = *edits_;
    const auto& sync = shape_->synchronizations()[position];
    std::uint64_t cost = std::ranges::find(edits.free_synchronization_phases, sync.phase) !=
                                 edits.free_synchronization_phases.end()
                             ? 0
                             : sync.cost;
    // A cost set for this position takes precedence over a free phase, and the last entry wins if
    // a position is listed twice.
    for (const auto& [at, cycles] : edits.synchronization_costs) {
      if (at == position) {
        cost = cycles;
      }
    }
    return cost;
  }

private:
  const RunShape* shape_;
  const Edits* edits_;
  const LegCycles* legs_;
  std::vector<std::uint64_t> time_;
  std::vector<std::uint32_t> leg_;
  std::vector<std::uint32_t> order_;
};

} // namespace

// Builds the shape in two passes. The first walks each tile's steps and gathers the
// synchronizations with their measured arrivals and releases. The second splits each tile into
// legs and records how far each leg's measured span differs from the sum of its steps, so that a
// replay without edits gives back the measured times. Fails if a tile's spans cannot be read or
// its synchronizations are out of order.
vorn_runtime::Result<RunShape> RunShape::of(const vorn_timeline::Timeline& timeline) {
  RunShape shape(timeline);
  const auto tile_count = timeline.tiles().size();
  shape.tiles_.resize(tile_count);
  shape.phase_ordered_.resize(tile_count);
  shape.measured_.cycles.resize(tile_count);
  shape.measured_.timing.ends.assign(tile_count, 0);
  // Per synchronization: participants with their arrival and the end of their
  // synchronization step.
  struct Seen {
    // Each participant is a tile position and the index of its synchronization step, and
    // `arrivals` runs parallel to it. Tiles are visited in rising order, so participants are
    // sorted by tile.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> participants;
    std::vector<std::uint64_t> arrivals;
    std::uint64_t release = 0;
  };
  // The map's order by phase and epoch becomes the run order of the synchronizations, which
  // positions refer to from here on.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Seen> seen;
  NearEntry seen_next(seen);
  std::vector<std::vector<std::uint64_t>> tile_starts(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto spans = timeline.spans(tile);
    if (!spans) {
      return std::unexpected(spans.error());
    }
    const auto& track = timeline.tiles()[tile];
    auto& steps = shape.tiles_[tile];
    bool ordered = true;
    auto& cycles = shape.measured_.cycles[tile];
    steps.reserve(spans->size());
    cycles.reserve(spans->size());
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_sync;
    std::size_t index = 0;
    for (const auto& step : track.steps.packed()) {
      const auto& span = (*spans)[index];
      steps.push_back(ShapeStep{step.phase, step.epoch, step.kind});
      cycles.push_back(span.end_cycle - span.start_cycle);
      // Remembers whether phases never decrease along the tile, because `steps_in_phase` may use a
      // binary search only then.
      ordered = ordered && (steps.size() < 2 || steps[steps.size() - 2].phase <= step.phase);
      if (step.kind == ProfileStepKind::Synchronization) {
        const std::pair key{step.phase, step.epoch};
        // Keys have to rise strictly. A repeated or falling key would put the tile twice into one
        // synchronization, or make the map's order disagree with the tile's own, and the legs cut
        // below would then run backwards.
        if (last_sync && key <= *last_sync) {
          return std::unexpected(vorn_runtime::Error(
              "logical tile " + std::to_string(track.logical_tile) + " synchronizes at phase " +
              std::to_string(key.first) + " epoch " + std::to_string(key.second) + " after phase " +
              std::to_string(last_sync->first) + " epoch " + std::to_string(last_sync->second) +
              ": its synchronizations are not in run order"));
        }
        last_sync = key;
        auto& entry = seen_next[key];
        entry.participants.emplace_back(static_cast<std::uint32_t>(tile),
                                        static_cast<std::uint32_t>(index));
        entry.arrivals.push_back(span.start_cycle);
        entry.release = std::max(entry.release, span.end_cycle);
      }
      // Overwritten at each step, so the end of the last step remains. A tile without steps keeps
      // 0.
      shape.measured_.timing.ends[tile] = span.end_cycle;
      ++index;
    }
    shape.phase_ordered_[tile] = ordered;
  }
  auto& timing = shape.measured_.timing;
  for (auto& [key, entry] : seen) {
    // Searching backwards finds the last of equal latest arrivals, matching the tie rule in
    // `Walk::release`. For arrivals 5, 9, 9 and 4 the result is index 2: `base()` points one past
    // the found element, hence the minus 1.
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
  shape.leg_cycles_.resize(tile_count);
  shape.leg_ends_.resize(tile_count);
  // `left` is the release each tile left last, and `cursor` is its first step after that
  // synchronization.
  std::vector<std::uint64_t> left(tile_count, 0);
  std::vector<std::uint32_t> cursor(tile_count, 0);
  shape.arriving_.resize(shape.synchronizations_.size());
  for (std::size_t sync = 0; sync < shape.synchronizations_.size(); ++sync) {
    const auto& participants = shape.synchronizations_[sync].participants;
    auto& arriving = shape.arriving_[sync];
    arriving.reserve(participants.size());
    for (std::size_t at = 0; at < participants.size(); ++at) {
      const auto [tile, step] = participants[at];
      const auto steps = sum(shape.measured_.cycles[tile], cursor[tile], step);
      // A tile that left at 100, ran 50 cycles of steps and arrived at 160 has an extra of 10. Had
      // it arrived at 145, the extra would be -5.
      const auto extra = static_cast<std::int64_t>(timing.arrivals[sync][at]) -
                         static_cast<std::int64_t>(left[tile] + steps);
      shape.extras_[tile].push_back(extra);
      shape.leg_cycles_[tile].push_back(steps);
      arriving.push_back({steps, extra});
      shape.leg_ends_[tile].push_back({step, static_cast<std::uint32_t>(sync)});
      // An arrival before the release the tile left last cannot be reproduced, because `after_leg`
      // never goes back before its start. One such leg clears the flag, and `replayed_length` then
      // stops relying on measured times.
      shape.replays_as_measured_ =
          shape.replays_as_measured_ && timing.arrivals[sync][at] >= left[tile];
      cursor[tile] = step + 1;
      left[tile] = timing.releases[sync];
    }
  }
  // What remains after a tile's last synchronization is one more leg, up to the tile's end. Each
  // tile thus has one leg more than it has synchronizations, and a tile with none has a single
  // leg.
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const auto& cycles = shape.measured_.cycles[tile];
    const auto steps = sum(cycles, cursor[tile], cycles.size());
    shape.extras_[tile].push_back(static_cast<std::int64_t>(timing.ends[tile]) -
                                  static_cast<std::int64_t>(left[tile] + steps));
    shape.leg_cycles_[tile].push_back(steps);
    shape.replays_as_measured_ = shape.replays_as_measured_ && timing.ends[tile] >= left[tile];
  }
  return shape;
}

std::vector<std::uint32_t> RunShape::steps_in_phase(std::size_t tile, std::uint32_t phase,
                                                    bool idle) const {
  const auto& steps = tiles_[tile];
  // On a tile whose phases are not in order the range is the whole track, which is why the loop
  // still compares the phase.
  const auto range = phase_ordered_[tile]
                         ? std::ranges::equal_range(steps, phase, {}, &ShapeStep::phase)
                         : std::ranges::subrange(steps.begin(), steps.end());
  std::vector<std::uint32_t> found;
  for (auto at = range.begin(); at != range.end(); ++at) {
    if (at->phase == phase &&
        (at->kind == ProfileStepKind::Compute || (idle && at->kind == ProfileStepKind::Idle))) {
      found.push_back(static_cast<std::uint32_t>(at - steps.begin()));
    }
  }
  return found;
}

// Replays the whole run and keeps all the arrivals, releases, releasers and step cycles, which
// `critical_path` needs. Where only the length matters, `replayed_length` can often do less.
Replay replay(const RunShape& shape, const Edits& edits) {
  auto durations = edited_cycles(shape, edits);
  const LegCycles legs(shape, durations);
  Replay result;
  auto& timing = result.timing;
  const auto sync_count = shape.synchronizations().size();
  timing.arrivals.resize(sync_count);
  timing.releases.reserve(sync_count);
  timing.releasers.reserve(sync_count);
  Walk walk(shape, edits, legs);
  for (std::size_t position = 0; position < sync_count; ++position) {
    std::uint32_t releaser = 0;
    timing.releases.push_back(walk.release(position, timing.arrivals[position], releaser));
    timing.releasers.push_back(releaser);
  }
  const auto tile_count = static_cast<std::uint32_t>(shape.tiles().size());
  timing.ends.resize(tile_count);
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    timing.ends[tile] = walk.end(tile);
    timing.length = std::max(timing.length, timing.ends[tile]);
  }
  result.cycles = std::move(durations).take();
  return result;
}

std::uint64_t replayed_length(const RunShape& shape, const Edits& edits) {
  // The shortcut below starts from measured times and jumps over unedited stretches. That does not
  // work when edits reach steps or synchronizations all through the run, or when the measured
  // times do not replay exactly.
  if (edits_every_step(edits) || edits.fix_slowest > 0 || !shape.replays_as_measured()) {
    return replay(shape, edits).timing.length;
  }
  const auto durations = edited_cycles(shape, edits);
  const LegCycles legs(shape, durations);
  // The synchronizations the edits reach: those a changed leg ends at, and
  // those whose own rules or costs they change.
  const auto& syncs = shape.synchronizations();
  // These bounds mean that nothing was reached. The loop over positions then does not run, and
  // each tile goes from its last measured release straight to its end.
  std::size_t first = syncs.size();
  std::size_t last = 0;
  const auto reach = [&](std::size_t position) {
    first = std::min(first, position);
    last = std::max(last, position);
  };
  for (const auto& changed : legs.changed()) {
    const auto& ends = shape.leg_ends()[changed.tile];
    // A tile's last leg leads to no synchronization. A change there affects only that tile's end,
    // which `walk.end` accounts for.
    if (changed.leg < ends.size()) {
      reach(ends[changed.leg].synchronization);
    }
  }
  if (edits.fix_synchronization && *edits.fix_synchronization < syncs.size()) {
    reach(*edits.fix_synchronization);
  }
  Walk walk(shape, edits, legs);
  // Comparing costs covers both free phases and costs set by position, and an edit that repeats
  // the measured cost reaches nothing.
  for (std::size_t position = 0; position < syncs.size(); ++position) {
    if (walk.cost(position) != syncs[position].cost) {
      reach(position);
    }
  }
  const auto& measured = shape.measured().timing;
  const auto tile_count = static_cast<std::uint32_t>(shape.tiles().size());
  walk.start_at(first);
  std::vector<std::uint64_t> arrivals;
  for (auto position = first; position < syncs.size(); ++position) {
    std::uint32_t releaser = 0;
    const auto release = walk.release(position, arrivals, releaser);
    // A tile takes part in a synchronization at most once, so equal counts mean that all tiles are
    // present. If this one releases at 1200 instead of 1150, the later releases move by 50 too.
    // Without such a synchronization the replay goes on to the last one.
    if (position >= last && syncs[position].participants.size() == tile_count) {
      // Every tile leaves here by the same cycles off its measured time, and
      // nothing after it is edited.
      walk.finish_shifted(static_cast<std::int64_t>(release) -
                          static_cast<std::int64_t>(measured.releases[position]));
      break;
    }
  }
  std::uint64_t length = 0;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    length = std::max(length, walk.end(tile));
  }
  return length;
}

// Starts at the tile that ends last and steps back in time. Each leg leads to the synchronization
// it started from, and that one leads to the participant that released it and to that tile's leg
// before. The segments join without gaps from cycle 0 to the run's end, so the cycles of their
// items add up to the length.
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
  // Adds the segment for one leg of a tile and returns the synchronization it started from, or
  // nothing for the first leg, which ends the walk. `ends_at` is empty for a leg that runs to the
  // tile's end.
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
      // Steps without cycles are skipped, so each item holds at least one cycle and the cutting
      // loop below makes progress on each round.
      if (cycles != 0) {
        items.push_back(
            PathItem{tile, step, shape_step.kind, shape_step.phase, shape_step.epoch, cycles});
        covered += cycles;
      }
    }
    const std::uint64_t length = end - start;
    // Time that no step accounts for becomes an item without a step: a leg of 60 cycles whose
    // steps cover 50 gets one of 10. It is booked to the synchronization the leg ends at or, on a
    // tile's last leg, to the phase of its last item.
    if (covered < length) {
      const auto kind = ends_at ? ProfileStepKind::Synchronization : ProfileStepKind::Compute;
      const auto phase = ends_at ? syncs[*ends_at].phase : items.empty() ? 0 : items.back().phase;
      const auto epoch = ends_at ? syncs[*ends_at].epoch : 0;
      items.push_back(PathItem{tile, std::nullopt, kind, phase, epoch, length - covered});
    }
    // Steps that overlap the leg's end (counters read out of step) are cut.
    while (covered > length) {
      // Cuts from the end backwards. With 70 cycles covered in a leg of 60 and last items of 20
      // and 4, the 4 goes entirely and the 20 shrinks to 14.
      auto& last = items.back();
      const auto cut = std::min(last.cycles, covered - length);
      last.cycles -= cut;
      covered -= cut;
      if (last.cycles == 0) {
        items.pop_back();
      }
    }
    // The first item is 0 for now. It can be set only once the segments are in forward order and
    // their items are joined into one list.
    segments.push_back(PathSegment{tile, start, end, ends_at, false, 0, items.size()});
    segment_items.push_back(std::move(items));
    return leg == 0 ? std::optional<std::uint32_t>() : syncs_of_tile[leg - 1];
  };

  std::uint32_t last_tile = 0;
  for (std::uint32_t tile = 0; tile < tiles.size(); ++tile) {
    // Among tiles that end together the last one is taken, as with equal arrivals at a
    // synchronization.
    if (timing.ends[tile] >= timing.ends[last_tile]) {
      last_tile = tile;
    }
  }
  auto before = add_leg(last_tile, tile_syncs[last_tile].size(), timing.ends[last_tile], {});
  // Each round adds the synchronization and then the leg of the tile that released it. A leg
  // always starts from an earlier synchronization than the one it ends at, so the walk comes to an
  // end.
  while (before) {
    const auto sync = *before;
    const auto releaser = timing.releasers[sync];
    const auto [tile, step] = syncs[sync].participants[releaser];
    const auto arrival = timing.arrivals[sync][releaser];
    std::vector<PathItem> items;
    // A synchronization that costs nothing still gets its segment, with equal start and end and no
    // items.
    if (timing.releases[sync] > arrival) {
      items.push_back(PathItem{tile, step, ProfileStepKind::Synchronization, syncs[sync].phase,
                               syncs[sync].epoch, timing.releases[sync] - arrival});
    }
    segments.push_back(
        PathSegment{tile, arrival, timing.releases[sync], sync, true, 0, items.size()});
    segment_items.push_back(std::move(items));
    const auto& syncs_of_tile = tile_syncs[tile];
    // Leg k of a tile ends at its synchronization k, so the place in the tile's list is the leg's
    // number.
    const auto leg = static_cast<std::size_t>(
        std::find(syncs_of_tile.begin(), syncs_of_tile.end(), sync) - syncs_of_tile.begin());
    before = add_leg(tile, leg, arrival, sync);
  }
  // Both lists are reversed together, because a segment finds its items by having the same index.
  std::reverse(segments.begin(), segments.end());
  std::reverse(segment_items.begin(), segment_items.end());
  std::map<std::string, std::uint64_t> kernels;
  std::map<std::uint32_t, std::uint64_t> phases;
  std::map<std::uint16_t, std::uint64_t> tile_cycles;
  for (std::size_t index = 0; index < segments.size(); ++index) {
    segments[index].first_item = path.items.size();
    for (const auto& item : segment_items[index]) {
      // Totals go by item name, so the kernel list also holds entries such as "exchange", "idle"
      // and "synchronization". The totals by name, by phase and by tile each add up to the length
      // of the path.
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
    // Swapping `a` and `b` in the first place alone sorts by falling cycles and then by rising
    // name, which keeps the order the same from run to run.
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

// Names what a segment mostly consists of: the phase and item name with the most cycles in it. The
// cycles are added up first, so two steps of one kernel at 30 each outweigh a single exchange of
// 50 in the same phase.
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
  // The first of equal entries wins, which is the lowest phase and then the first name in order.
  const auto most = std::max_element(
      spent.begin(), spent.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // A leg of no length has no items and so nothing to name.
  if (most == spent.end()) {
    return {0, "nothing"};
  }
  return {most->first.first, most->first.second};
}

// Turns each path segment into one labelled slice, in the same order. A leg is labelled with its
// main item and a synchronization with its epoch.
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
  // Has to come before the switch: an item without a step still carries a kind, and a Compute one
  // would otherwise look up a step that does not exist.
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
