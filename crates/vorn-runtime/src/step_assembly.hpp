// Assembly of profile steps from what has already been looked up: the commands
// of a tile in a phase, its sends and receives, its next command. The per-tile
// builders find these by scanning the schedule, the whole-board profile through
// its per-phase indexes; both assemble with these functions, so their steps are
// equal by construction.
#pragma once

#include "builder_support.hpp"

#include <span>

namespace vorn_runtime::detail {

/// The step standing for all `active_commands` commands of a tile in a compute
/// phase, described by the first of them.
[[nodiscard]] ProfileStep grouped_compute_step(const vorn_compiler::KernelCommand& representative,
                                               std::uint64_t active_commands,
                                               std::uint64_t local_index, std::uint64_t phase);

/// The idle step of a phase that schedules no command anywhere.
[[nodiscard]] ProfileStep unscheduled_idle_step(std::uint64_t local_index, OpId op,
                                                std::uint64_t phase);

/// The idle step of a tile that waits while the phase runs `commands` (not
/// empty) on other tiles.
[[nodiscard]] ProfileStep
scheduled_idle_step(std::span<const vorn_compiler::KernelCommand> commands,
                    std::uint64_t local_index, std::uint64_t phase);

/// What one tile does in one exchange epoch and what it runs next.
struct ExchangeView {
  std::span<const vorn_compiler::Transfer* const> sends;
  std::span<const vorn_compiler::Transfer* const> receives;
  /// The command the tile runs next, or null.
  const vorn_compiler::KernelCommand* next;
};

/// The exchange step; `compact` leaves out the per-transfer entries, which is
/// what compaction would remove.
[[nodiscard]] ProfileStep assemble_exchange_step(const ExchangeView& view,
                                                 std::uint64_t local_index, std::uint64_t phase,
                                                 std::uint64_t epoch, bool active, bool compact);

/// The synchronisation step derived from its exchange step.
[[nodiscard]] ProfileStep synchronization_from_exchange(const ProfileStep& exchange,
                                                        std::uint64_t local_index);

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

} // namespace vorn_runtime::detail
