// The walk of one tile's lowered program that both profile_steps and the
// whole-board profile make. What a tile does in a phase comes from a look-up:
// the per-tile builders scan the schedule (ScheduleLookup), the board reads its
// per-phase indexes. Every rule of the walk (which steps a lowered step becomes,
// which boundary flags it sets, how a phase is grouped) lives here once.
//
// A look-up provides:
//   PhaseCommands phase_commands(tile, phase)
//   ProfileStep idle_step(local_index, op, phase)
//   ExchangeView exchange_view(tile, phase)   (valid until the next call)
#pragma once

#include "step_assembly.hpp"

#include <optional>
#include <utility>

namespace vorn_runtime::detail {

/// Walks a lowered program in runs of neighbouring steps of one phase. Each step
/// of a run that opens with an exchange step goes to `on_exchange(position,
/// step)`; a run that opens with a compute or idle step goes once to
/// `on_compute_run(phase, last_position)`, whatever kinds its other steps have.
/// An exchange run that holds another kind of step is a broken invariant.
template <class OnExchange, class OnComputeRun>
void for_each_phase_run(std::span<const vorn_compiler::LoweredTileStep> steps,
                        OnExchange&& on_exchange, OnComputeRun&& on_compute_run) {
  using Exchange = vorn_compiler::LoweredTileStep::Exchange;
  std::size_t start = 0;
  while (start < steps.size()) {
    const std::uint64_t phase = vorn_compiler::lowered_step_phase(steps[start]);
    std::size_t end = start + 1;
    while (end < steps.size() && vorn_compiler::lowered_step_phase(steps[end]) == phase) {
      ++end;
    }
    if (std::holds_alternative<Exchange>(steps[start])) {
      for (std::size_t position = start; position < end; ++position) {
        const auto* exchange = std::get_if<Exchange>(&steps[position]);
        if (exchange == nullptr) {
          throw InvariantViolation("one phase lowered to mixed step kinds");
        }
        on_exchange(position, *exchange);
      }
    } else {
      on_compute_run(phase, end - 1);
    }
    start = end;
  }
}

/// The compute step of a tile's whole compute phase: the grouped step of its
/// commands there, or the idle step when it runs none.
template <class Lookup>
[[nodiscard]] ProfileStep compute_phase_step(Lookup& lookup, std::uint16_t tile,
                                             std::uint64_t local_index, std::uint64_t phase) {
  const PhaseCommands commands = lookup.phase_commands(tile, phase);
  if (commands.first == nullptr) {
    return lookup.idle_step(local_index, commands.op, phase);
  }
  return grouped_compute_step(*commands.first, commands.count, local_index, phase);
}

/// Appends the synchronization and exchange steps of one lowered exchange step.
template <class Lookup>
void append_exchange_steps(Lookup& lookup, std::uint16_t tile,
                           const vorn_compiler::LoweredTileStep::Exchange& lowered, bool compact,
                           std::vector<ProfileStep>& steps) {
  const std::uint64_t local_index = steps.size();
  const bool active = exchange_row_is_active(lowered.row);
  const ExchangeView view = lookup.exchange_view(tile, lowered.phase);
  ProfileStep synchronization =
      assemble_synchronization_step(view, local_index, lowered.phase, lowered.epoch, active);
  ProfileStep exchange =
      assemble_exchange_step(view, local_index + 1, lowered.phase, lowered.epoch, active, compact);
  steps.push_back(std::move(synchronization));
  steps.push_back(std::move(exchange));
}

/// One tile's profile at `granularity`, from what `lookup` finds.
template <class Lookup> class TileWalk {
public:
  TileWalk(Lookup& lookup, const LoweredTileProgram& program) : lookup_(lookup), program_(program) {
    profile_.boundaries.resize(program.steps.size());
  }

  [[nodiscard]] ProfileSteps run(ProfileGranularity granularity) && {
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
  using LoweredTileStep = vorn_compiler::LoweredTileStep;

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
        profile_.steps.push_back(lookup_.idle_step(profile_.steps.size(), idle.op, idle.phase));
        profile_.boundaries[position].after_step = true;
      }
    }
  }

  void each_phase() {
    for_each_phase_run(
        program_.steps,
        [&](std::size_t position, const LoweredTileStep::Exchange& exchange) {
          append_exchange(position, exchange, true);
        },
        [&](std::uint64_t phase, std::size_t last_position) {
          profile_.steps.push_back(
              compute_phase_step(lookup_, program_.tile, profile_.steps.size(), phase));
          profile_.boundaries[last_position].after_step = true;
        });
  }

  void append_exchange(std::size_t position, const LoweredTileStep::Exchange& lowered,
                       bool compact) {
    // A later epoch of a phase differs from the tile's previous epoch of it only
    // in position, epoch and the "active" entry: copy and patch instead of
    // assembling anew.
    if (previous_exchange_ && previous_exchange_->phase == lowered.phase) {
      const std::uint64_t local_index = profile_.steps.size();
      const bool active = exchange_row_is_active(lowered.row);
      const std::size_t previous = previous_exchange_->synchronization_position;
      for (std::size_t offset = 0; offset < 2; ++offset) {
        ProfileStep step = profile_.steps[previous + offset];
        step.local_index = low_32_bits(local_index + offset);
        step.epoch = low_32_bits(lowered.epoch);
        step.metadata[ACTIVE_ENTRY].value = active ? "true" : "false";
        profile_.steps.push_back(std::move(step));
      }
    } else {
      append_exchange_steps(lookup_, program_.tile, lowered, compact, profile_.steps);
    }
    previous_exchange_ = PreviousExchange{lowered.phase, profile_.steps.size() - 2};
    profile_.boundaries[position].after_sync = true;
    profile_.boundaries[position].after_step = true;
  }

  struct PreviousExchange {
    std::uint64_t phase;
    /// Where its synchronization step stands; the exchange step follows it.
    std::size_t synchronization_position;
  };

  Lookup& lookup_;
  const LoweredTileProgram& program_;
  ProfileSteps profile_;
  std::optional<PreviousExchange> previous_exchange_;
};

} // namespace vorn_runtime::detail
