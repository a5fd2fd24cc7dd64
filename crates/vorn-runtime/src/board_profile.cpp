// Whole-board profiles: every tile's profile steps from per-phase indexes built
// once and shared by all tiles, with tiles spread over the cores. Each tile gets
// exactly what profile_steps gives it, failures included.
#include "step_assembly.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <exception>
#include <optional>

namespace vorn_runtime {
namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::LoweredTileStep;
using vorn_compiler::Phase;
using vorn_compiler::Transfer;

/// Items grouped by tile, each tile's items in their original order.
template <class Item> class ByTile {
public:
  void add(std::uint16_t tile, Item item) {
    pending_.push_back({tile, pending_.size(), std::move(item)});
  }

  void finish() {
    std::ranges::sort(pending_, {}, [](const Pending& pending) {
      return std::pair(pending.tile, pending.order);
    });
    items_.reserve(pending_.size());
    for (auto& [tile, order, item] : pending_) {
      if (runs_.empty() || runs_.back().tile != tile) {
        runs_.push_back({tile, items_.size(), items_.size()});
      }
      items_.push_back(std::move(item));
      ++runs_.back().end;
    }
    pending_ = {};
  }

  [[nodiscard]] std::span<const Item> of(std::uint16_t tile) const {
    const auto run = std::ranges::lower_bound(runs_, tile, {}, &Run::tile);
    if (run == runs_.end() || run->tile != tile) {
      return {};
    }
    return std::span<const Item>(items_).subspan(run->begin, run->end - run->begin);
  }

private:
  struct Pending {
    std::uint16_t tile;
    /// Position among the added items, so that each tile keeps their order.
    std::size_t order;
    Item item;
  };
  struct Run {
    std::uint16_t tile;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Pending> pending_;
  std::vector<Item> items_;
  std::vector<Run> runs_;
};

/// What every tile needs to know about one phase.
struct PhaseIndex {
  /// Compute phases: each tile's commands in schedule order.
  ByTile<const KernelCommand*> commands;
  /// Compute phases with commands: the idle step of a tile that has none there,
  /// the same for every tile but for its position.
  std::optional<ProfileStep> idle;
  /// Exchange phases: each tile's sends and receives in transfer order.
  ByTile<const Transfer*> sends;
  ByTile<const Transfer*> receives;
};

PhaseIndex index_phase(const Phase& phase, std::uint64_t number) {
  PhaseIndex index;
  if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
    for (const auto& command : compute->commands) {
      index.commands.add(command.tile, &command);
    }
    if (!compute->commands.empty()) {
      index.idle = detail::scheduled_idle_step(compute->commands, 0, number);
    }
  } else {
    for (const auto& transfer : std::get<Phase::Exchange>(phase).transfers) {
      index.sends.add(transfer.source_tile, &transfer);
      index.receives.add(transfer.destination_tile, &transfer);
    }
  }
  index.commands.finish();
  index.sends.finish();
  index.receives.finish();
  return index;
}

class BoardIndex {
public:
  explicit BoardIndex(const Schedule& schedule)
      : schedule_(schedule), phases_(schedule.phases.size()) {
    tbb::parallel_for(std::size_t{0}, phases_.size(), [&](std::size_t phase) {
      phases_[phase] = index_phase(schedule.phases[phase], phase);
    });
  }

  [[nodiscard]] const Schedule& schedule() const { return schedule_; }

  /// The phase's index, after the same range check as the per-tile builders.
  [[nodiscard]] const PhaseIndex& phase(std::uint64_t phase) const {
    static_cast<void>(detail::schedule_phase(schedule_, phase));
    return phases_[phase];
  }

  [[nodiscard]] detail::ExchangeView exchange_view(std::uint16_t tile, std::uint64_t phase) const {
    const PhaseIndex& index = this->phase(phase);
    detail::ExchangeView view{
        .sends = index.sends.of(tile), .receives = index.receives.of(tile), .next = nullptr};
    if (phase + 1 < phases_.size()) {
      const auto* next = std::get_if<Phase::Compute>(&schedule_.phases[phase + 1]);
      if (next != nullptr && !next->commands.empty()) {
        const auto own = phases_[phase + 1].commands.of(tile);
        view.next = own.empty() ? &next->commands.front() : own.front();
      }
    }
    return view;
  }

  [[nodiscard]] ProfileStep idle_step(std::uint64_t local_index, vorn_compiler::OpId op,
                                      std::uint64_t phase) const {
    const PhaseIndex& index = this->phase(phase);
    if (!index.idle) {
      return detail::unscheduled_idle_step(local_index, op, phase);
    }
    ProfileStep step = *index.idle;
    step.local_index = detail::low_32_bits(local_index);
    return step;
  }

private:
  const Schedule& schedule_;
  std::vector<PhaseIndex> phases_;
};

/// Builds one tile's profile the way profile_steps does, from the board index.
class TileProfiler {
public:
  TileProfiler(const BoardIndex& index, const LoweredTileProgram& program)
      : index_(index), program_(program) {
    profile_.boundaries.resize(program.steps.size());
  }

  ProfileSteps run(ProfileGranularity granularity) && {
    switch (granularity) {
    case ProfileGranularity::Graph:
      break;
    case ProfileGranularity::Step:
      each_step();
      break;
    case ProfileGranularity::Phase:
      each_phase();
      break;
    }
    return std::move(profile_);
  }

private:
  void each_step() {
    for (std::size_t position = 0; position < program_.steps.size(); ++position) {
      const LoweredTileStep& step = program_.steps[position];
      if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) {
        append_exchange(position, *exchange, false);
      } else if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) {
        profile_.steps.push_back(compute_profile_step(profile_.steps.size(), *command));
        profile_.boundaries[position].after_step = true;
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(step);
        profile_.steps.push_back(index_.idle_step(profile_.steps.size(), idle.op, idle.phase));
        profile_.boundaries[position].after_step = true;
      }
    }
  }

  void each_phase() {
    detail::for_each_phase_run(
        program_.steps,
        [&](std::size_t position, const LoweredTileStep::Exchange& exchange) {
          append_exchange(position, exchange, true);
        },
        [&](std::uint64_t phase, std::size_t last_position) {
          append_compute_phase(phase);
          profile_.boundaries[last_position].after_step = true;
        });
  }

  void append_compute_phase(std::uint64_t phase) {
    const PhaseIndex& index = index_.phase(phase);
    const auto* compute = std::get_if<Phase::Compute>(&index_.schedule().phases[phase]);
    if (compute == nullptr) {
      throw InvariantViolation("expected a compute phase");
    }
    const std::uint64_t local_index = profile_.steps.size();
    const auto commands = index.commands.of(program_.tile);
    if (commands.empty()) {
      profile_.steps.push_back(index_.idle_step(local_index, compute->op, phase));
    } else {
      profile_.steps.push_back(
          detail::grouped_compute_step(*commands.front(), commands.size(), local_index, phase));
    }
  }

  void append_exchange(std::size_t position, const LoweredTileStep::Exchange& lowered,
                       bool compact) {
    const std::uint64_t local_index = profile_.steps.size();
    const bool active = exchange_row_is_active(lowered.row);
    // Later epochs of a phase differ from the tile's previous epoch of it only in
    // position, epoch and activity: copy and patch instead of assembling anew.
    if (previous_exchange_ && previous_exchange_->phase == lowered.phase) {
      const std::size_t previous = previous_exchange_->synchronization_position;
      for (std::size_t offset = 0; offset < 2; ++offset) {
        ProfileStep step = profile_.steps[previous + offset];
        step.local_index = detail::low_32_bits(local_index + offset);
        step.epoch = detail::low_32_bits(lowered.epoch);
        step.metadata.front().value = active ? "true" : "false";
        profile_.steps.push_back(std::move(step));
      }
    } else {
      ProfileStep exchange = detail::assemble_exchange_step(
          index_.exchange_view(program_.tile, lowered.phase), local_index + 1, lowered.phase,
          lowered.epoch, active, compact);
      profile_.steps.push_back(detail::synchronization_from_exchange(exchange, local_index));
      profile_.steps.push_back(std::move(exchange));
    }
    previous_exchange_ = PreviousExchange{lowered.phase, profile_.steps.size() - 2};
    profile_.boundaries[position].after_sync = true;
    profile_.boundaries[position].after_step = true;
  }

  struct PreviousExchange {
    std::uint64_t phase;
    /// Where its synchronisation step stands; the exchange step follows it.
    std::size_t synchronization_position;
  };

  const BoardIndex& index_;
  const LoweredTileProgram& program_;
  ProfileSteps profile_;
  std::optional<PreviousExchange> previous_exchange_;
};

} // namespace

std::vector<ProfileSteps> profile_board(const Schedule& schedule,
                                        std::span<const LoweredTileProgram> programs,
                                        ProfileGranularity granularity) {
  std::vector<ProfileSteps> profiles(programs.size());
  if (granularity == ProfileGranularity::Graph) {
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      profiles[tile].boundaries.resize(programs[tile].steps.size());
    }
    return profiles;
  }
  const BoardIndex index(schedule);
  // A failing tile must not hide another's result, and the failure reported must
  // not depend on thread timing: each tile keeps its own, the first one wins.
  std::vector<std::exception_ptr> failures(programs.size());
  tbb::parallel_for(std::size_t{0}, programs.size(), [&](std::size_t tile) {
    try {
      profiles[tile] = TileProfiler(index, programs[tile]).run(granularity);
    } catch (...) {
      failures[tile] = std::current_exception();
    }
  });
  for (const auto& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
  return profiles;
}

} // namespace vorn_runtime
