// Profile steps of exchange phases: for every lowered exchange step of a tile, a
// synchronisation step followed by an exchange step that tells what the tile
// sends, receives and computes next.
#include "step_assembly.hpp"

#include <algorithm>
#include <array>

namespace vorn_runtime {
namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_compiler::Transfer;
using vorn_package::ProfileStepKind;

/// The command a tile runs after exchange phase `phase`: its own first command
/// of the next phase, else that phase's first command. None when the next phase
/// is missing, is an exchange or has no commands.
const KernelCommand* next_command(const Schedule& schedule, std::uint16_t tile,
                                  std::uint64_t phase) {
  if (phase + 1 >= schedule.phases.size()) {
    return nullptr;
  }
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase + 1]);
  if (compute == nullptr || compute->commands.empty()) {
    return nullptr;
  }
  const auto own = std::ranges::find(compute->commands, tile, &KernelCommand::tile);
  return own != compute->commands.end() ? &*own : &compute->commands.front();
}

std::string transfer_text(const Transfer& transfer, std::string_view peer_name,
                          std::uint16_t peer) {
  return "tensor=" + detail::decimal_text(transfer.tensor.value) + "," + std::string(peer_name) +
         "=" + detail::decimal_text(peer) + ",bytes=" + detail::decimal_text(transfer.bytes);
}

std::uint64_t total_bytes(std::span<const Transfer* const> transfers) {
  std::uint64_t total = 0;
  for (const Transfer* transfer : transfers) {
    total += transfer->bytes;
  }
  return total;
}

/// Exchange step of a tile found by scanning the phase's transfers.
ProfileStep scanned_exchange_step(const Schedule& schedule, std::uint16_t tile,
                                  std::uint64_t local_index, std::uint64_t phase,
                                  std::uint64_t epoch, bool active, bool compact) {
  const auto* exchange = std::get_if<Phase::Exchange>(&detail::schedule_phase(schedule, phase));
  std::vector<const Transfer*> sends;
  std::vector<const Transfer*> receives;
  if (exchange != nullptr) {
    for (const auto& transfer : exchange->transfers) {
      if (transfer.source_tile == tile) {
        sends.push_back(&transfer);
      }
      if (transfer.destination_tile == tile) {
        receives.push_back(&transfer);
      }
    }
  }
  return detail::assemble_exchange_step(
      {.sends = sends, .receives = receives, .next = next_command(schedule, tile, phase)},
      local_index, phase, epoch, active, compact);
}

} // namespace

namespace detail {

ProfileStep assemble_exchange_step(const ExchangeView& view, std::uint64_t local_index,
                                   std::uint64_t phase, std::uint64_t epoch, bool active,
                                   bool compact) {
  const KernelCommand* next = view.next;
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(7 + (compact ? 0 : view.sends.size() + view.receives.size()) +
                   (next != nullptr ? next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", view.sends.size()));
  metadata.push_back(profile_metadata("receive_count", view.receives.size()));
  metadata.push_back(profile_metadata("send_bytes", total_bytes(view.sends)));
  metadata.push_back(profile_metadata("receive_bytes", total_bytes(view.receives)));
  if (!compact) {
    for (std::size_t send = 0; send < view.sends.size(); ++send) {
      const Transfer& transfer = *view.sends[send];
      metadata.push_back(
          profile_metadata("send_" + decimal_text(send),
                           transfer_text(transfer, "destination_tile", transfer.destination_tile)));
    }
    for (std::size_t receive = 0; receive < view.receives.size(); ++receive) {
      const Transfer& transfer = *view.receives[receive];
      metadata.push_back(
          profile_metadata("receive_" + decimal_text(receive),
                           transfer_text(transfer, "source_tile", transfer.source_tile)));
    }
  }

  std::string operation;
  if (next != nullptr) {
    const auto& specialization = next->specialization;
    operation = "exchange for " + specialization.operation + " (" + specialization.role + ")";
    metadata.push_back(profile_metadata("next_kernel", specialization.operation));
    metadata.push_back(profile_metadata("next_role", specialization.role));
    for (const auto& [key, value] : next->metadata) {
      if (key != "label") {
        metadata.push_back(profile_metadata("next_" + key, value));
      }
    }
  } else {
    operation = "exchange phase " + decimal_text(phase);
  }

  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = low_32_bits(epoch),
      .operation = std::move(operation),
      .kind = ProfileStepKind::Exchange,
      .kernel = {},
      .metadata = std::move(metadata),
  };
}

ProfileStep synchronization_from_exchange(const ProfileStep& exchange, std::uint64_t local_index) {
  std::vector<ProfileMetadata> metadata;
  for (const auto& entry : exchange.metadata) {
    if (entry.name == "active" || entry.name == "next_kernel" || entry.name == "next_role" ||
        entry.name.starts_with("next_layer")) {
      metadata.push_back(entry);
    }
  }
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = exchange.phase,
      .epoch = exchange.epoch,
      .operation = "sync before " + exchange.operation,
      .kind = ProfileStepKind::Synchronization,
      .kernel = {},
      .metadata = std::move(metadata),
  };
}

} // namespace detail

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                  std::uint64_t local_index, std::uint64_t phase,
                                  std::uint64_t epoch, bool active) {
  return scanned_exchange_step(schedule, tile, local_index, phase, epoch, active, false);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                         std::uint64_t local_index, std::uint64_t phase,
                                         std::uint64_t epoch, bool active) {
  return detail::synchronization_from_exchange(
      exchange_profile_step(schedule, tile, local_index, phase, epoch, active), local_index);
}

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::uint64_t step_index, bool compact) {
  if (step_index >= program.steps.size()) {
    throw std::out_of_range("lowered step " + detail::decimal_text(step_index) +
                            " is out of range of a program with " +
                            detail::decimal_text(program.steps.size()) + " steps");
  }
  const auto* lowered =
      std::get_if<vorn_compiler::LoweredTileStep::Exchange>(&program.steps[step_index]);
  if (lowered == nullptr) {
    throw InvariantViolation("expected a lowered exchange step");
  }
  // Checked before anything is appended, so that a failed call leaves the step
  // list and the boundaries as they were.
  if (step_index >= boundaries.size()) {
    throw std::out_of_range("lowered step " + detail::decimal_text(step_index) +
                            " is out of range of " + detail::decimal_text(boundaries.size()) +
                            " profile boundaries");
  }
  const std::uint64_t local_index = steps.size();
  // The synchronisation step keeps only summary and look-ahead entries, so it is
  // the same whether or not the exchange step is compacted.
  ProfileStep exchange =
      scanned_exchange_step(schedule, program.tile, local_index + 1, lowered->phase, lowered->epoch,
                            exchange_row_is_active(lowered->row), compact);
  ProfileStep synchronization = detail::synchronization_from_exchange(exchange, local_index);
  steps.push_back(std::move(synchronization));
  steps.push_back(std::move(exchange));
  boundaries[step_index].after_sync = true;
  boundaries[step_index].after_step = true;
}

void compact_exchange_profile(ProfileStep& step) {
  static constexpr std::array<std::string_view, 5> summary{"active", "send_count", "receive_count",
                                                           "send_bytes", "receive_bytes"};
  std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
    return std::ranges::find(summary, entry.name) == summary.end() &&
           !entry.name.starts_with("next_");
  });
}

} // namespace vorn_runtime
