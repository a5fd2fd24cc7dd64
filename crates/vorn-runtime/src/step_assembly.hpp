// Assembly of profile steps from what has already been looked up: the commands
// of a tile in a phase, its sends and receives, its next command. The per-tile
// builders find these by scanning the schedule, the whole-board profile through
// its per-phase indexes; both assemble with these functions, so their steps are
// equal by construction.
#pragma once

#include "builder_support.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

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

/// What one tile runs in one compute phase.
struct PhaseCommands {
  /// The tile's first command there, or null when it runs none.
  const vorn_compiler::KernelCommand* first;
  /// How many commands the tile runs there.
  std::uint64_t count;
  /// The phase's operation.
  OpId op;
};

/// What one tile does in one exchange epoch and what it runs next.
struct ExchangeView {
  std::span<const vorn_compiler::Transfer* const> sends;
  std::span<const vorn_compiler::Transfer* const> receives;
  /// The command the tile runs next, or null.
  const vorn_compiler::KernelCommand* next;
};

/// Entries of the summary part: they open every exchange step, in this order, and
/// are the only entries compaction keeps besides the look-ahead ("next_...") ones.
inline constexpr std::array<std::string_view, 5> EXCHANGE_SUMMARY_NAMES{
    "active", "send_count", "receive_count", "send_bytes", "receive_bytes"};

/// Where the "active" entry stands in both the exchange and the synchronization
/// step: first, so that a later epoch of the same phase changes only it.
inline constexpr std::size_t ACTIVE_ENTRY = 0;

/// The exchange step: the summary entries, the per-transfer entries unless
/// `compact`, then the look-ahead entries of the next command.
[[nodiscard]] ProfileStep assemble_exchange_step(const ExchangeView& view,
                                                 std::uint64_t local_index, std::uint64_t phase,
                                                 std::uint64_t epoch, bool active, bool compact);

/// The synchronization step before that exchange: "active", then the look-ahead
/// entries that name the next kernel, role and layer.
[[nodiscard]] ProfileStep assemble_synchronization_step(const ExchangeView& view,
                                                        std::uint64_t local_index,
                                                        std::uint64_t phase, std::uint64_t epoch,
                                                        bool active);

/// Finds what a tile does in a phase by scanning the schedule: what the per-tile
/// builders use. Look-ups fail as the board's indexes do: a phase beyond the
/// schedule throws std::out_of_range, a compute look-up in an exchange phase
/// InvariantViolation.
class ScheduleLookup {
public:
  explicit ScheduleLookup(const Schedule& schedule) : schedule_(schedule) {}

  [[nodiscard]] PhaseCommands phase_commands(std::uint16_t tile, std::uint64_t phase) const;
  [[nodiscard]] ProfileStep idle_step(std::uint64_t local_index, OpId op,
                                      std::uint64_t phase) const;
  /// Valid until the next call.
  [[nodiscard]] ExchangeView exchange_view(std::uint16_t tile, std::uint64_t phase);

private:
  const Schedule& schedule_;
  std::vector<const vorn_compiler::Transfer*> sends_;
  std::vector<const vorn_compiler::Transfer*> receives_;
};

/// The command a tile runs after exchange phase `phase`: its own first command of
/// the next phase (`own_first(compute phase)`, null when it has none), else that
/// phase's first command. None when the next phase is missing, is an exchange or
/// has no commands.
template <class OwnFirst>
[[nodiscard]] const vorn_compiler::KernelCommand*
next_command(const Schedule& schedule, std::uint64_t phase, OwnFirst&& own_first) {
  if (phase + 1 >= schedule.phases.size()) {
    return nullptr;
  }
  const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase + 1]);
  if (compute == nullptr || compute->commands.empty()) {
    return nullptr;
  }
  const vorn_compiler::KernelCommand* own = own_first(*compute);
  return own != nullptr ? own : &compute->commands.front();
}

} // namespace vorn_runtime::detail
