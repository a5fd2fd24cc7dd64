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

} // namespace vorn_runtime::detail
