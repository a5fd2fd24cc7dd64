// Profile steps of compute work: one lowered command, a tile's whole compute
// phase, and a tile that waits through a phase in which it runs nothing.
#include "tile_walk.hpp"

#include <map>
#include <string>

namespace vorn_runtime {
namespace {

using vorn_compiler::KernelCommand;
using vorn_package::ProfileStepKind;

/// Entries of the first command's map, "label" aside, that every command of the
/// phase carries with a byte-for-byte equal value.
std::vector<std::pair<const std::string*, const std::string*>>
common_metadata(std::span<const KernelCommand> commands) {
  // The result points into the first command's metadata instead of copying it, so it must not
  // outlive `commands`. The caller must pass at least one command, since front() of an empty span
  // is undefined.
  std::vector<std::pair<const std::string*, const std::string*>> common;
  for (const auto& [key, value] : commands.front().metadata) {
    if (key == detail::LABEL_KEY) {
      continue;
    }
    bool shared = true;
    // With a single command this range is empty, so all its entries except "label" count as
    // common. With more, one command that lacks the key or holds another value is enough to drop
    // the entry. Keys that only later commands carry are not looked at, as they cannot be common.
    for (const auto& command : commands.subspan(1)) {
      const auto found = command.metadata.find(key);
      if (found == command.metadata.end() || found->second != value) {
        shared = false;
        break;
      }
    }
    if (shared) {
      common.emplace_back(&key, &value);
    }
  }
  return common;
}

} // namespace

ProfileStep compute_profile_step(std::uint64_t local_index, const LoweredComputeCommand& command) {
  const auto& specialization = command.specialization;
  std::string operation;
  // The label wins by being present, even when its text is empty. Without one, an operation "add"
  // with role "bias" reads "add (bias)", and with an empty role just "add", so that no empty
  // parentheses appear.
  if (const auto label = command.metadata.find(std::string(detail::LABEL_KEY));
      label != command.metadata.end()) {
    operation = label->second;
  } else if (specialization.role.empty()) {
    operation = specialization.operation;
  } else {
    operation = specialization.operation + " (" + specialization.role + ")";
  }

  // Inputs and addresses are matched by position, and only positions that both lists have are
  // described. With 3 inputs and 2 addresses, entries for input_0 and input_1 are written and
  // neither list is read past its end.
  const std::size_t paired_inputs = std::min(command.inputs.size(), command.input_addresses.size());
  std::vector<ProfileMetadata> metadata;
  // Six fixed entries, two for each paired input, then one for each argument and each metadata
  // entry. With 2 pairs, 1 argument and 3 metadata entries that is 6 + 4 + 1 + 3 = 14. Change the
  // sum together with the pushes below, or the vector may reallocate while it fills.
  metadata.reserve(6 + 2 * paired_inputs + command.arguments.size() + command.metadata.size());
  metadata.push_back(profile_metadata("role", specialization.role));
  metadata.push_back(profile_metadata("shape", detail::shape_text(specialization.shape)));
  metadata.push_back(profile_metadata("worker_count", specialization.worker_count));
  metadata.push_back(profile_metadata("alignment", specialization.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output.value));
  metadata.push_back(
      profile_metadata("output_address", detail::address_text(command.output_address)));
  for (std::size_t input = 0; input < paired_inputs; ++input) {
    const std::string position = detail::decimal_text(input);
    metadata.push_back(
        profile_metadata("input_" + position + "_tensor", command.inputs[input].value));
    metadata.push_back(profile_metadata("input_" + position + "_address",
                                        detail::address_text(command.input_addresses[input])));
  }
  for (std::size_t argument = 0; argument < command.arguments.size(); ++argument) {
    metadata.push_back(profile_metadata("argument_" + detail::decimal_text(argument),
                                        command.arguments[argument]));
  }
  for (const auto& [key, value] : command.metadata) {
    metadata.push_back(profile_metadata(key, value));
  }

  return ProfileStep{
      .local_index = detail::low_32_bits(local_index),
      .phase = detail::low_32_bits(command.phase),
      .epoch = 0,
      .operation = std::move(operation),
      .kind = ProfileStepKind::Compute,
      .kernel = specialization.operation,
      .metadata = std::move(metadata),
  };
}

namespace detail {

// One command stands for all that the tile runs in the phase: kernel, role, shape and metadata are
// taken from it alone, and only "active_commands" tells how many there were. Differences between
// the tile's commands do not show in the step.
ProfileStep grouped_compute_step(const KernelCommand& representative, std::uint64_t active_commands,
                                 std::uint64_t local_index, std::uint64_t phase) {
  const auto& specialization = representative.specialization;
  const auto label = representative.metadata.find(std::string(detail::LABEL_KEY));
  std::vector<ProfileMetadata> metadata;
  // Four fixed entries plus the command's own. This is one more than needed when a label is
  // present, because the loop below leaves the label out.
  metadata.reserve(4 + representative.metadata.size());
  metadata.push_back(profile_metadata("role", specialization.role));
  metadata.push_back(profile_metadata("shape", shape_text(specialization.shape)));
  metadata.push_back(profile_metadata("worker_count", specialization.worker_count));
  metadata.push_back(profile_metadata("active_commands", active_commands));
  for (const auto& [key, value] : representative.metadata) {
    if (key != detail::LABEL_KEY) {
      metadata.push_back(profile_metadata(key, value));
    }
  }
  // Without a label the operation is the bare kernel operation, not "operation (role)" as in
  // compute_profile_step; the role can still be read from the "role" entry.
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = 0,
      .operation =
          label != representative.metadata.end() ? label->second : specialization.operation,
      .kind = ProfileStepKind::Compute,
      .kernel = specialization.operation,
      .metadata = std::move(metadata),
  };
}

// Used when the phase offers no command to describe, so the op number is all that can name the
// wait: op 7 gives "idle compute op 7".
ProfileStep unscheduled_idle_step(std::uint64_t local_index, OpId op, std::uint64_t phase) {
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = 0,
      .operation = "idle compute op " + decimal_text(op.value),
      .kind = ProfileStepKind::Idle,
      .kernel = {},
      .metadata = {profile_metadata("active", false)},
  };
}

// Nothing here depends on the waiting tile except `local_index`. BoardIndex relies on that: it
// builds the step once per phase with index 0 and then only replaces the index for each tile. A
// new entry that differs by tile would break this sharing. `commands` must not be empty.
ProfileStep scheduled_idle_step(std::span<const KernelCommand> commands, std::uint64_t local_index,
                                std::uint64_t phase) {
  // Kernel, role and shape come from the first command in schedule order, without checking that
  // the others agree. Only the metadata entries are compared across all commands.
  const auto& scheduled = commands.front().specialization;
  const auto common = common_metadata(commands);
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(4 + common.size());
  metadata.push_back(profile_metadata("active", false));
  metadata.push_back(profile_metadata("scheduled_kernel", scheduled.operation));
  metadata.push_back(profile_metadata("scheduled_role", scheduled.role));
  metadata.push_back(profile_metadata("scheduled_shape", shape_text(scheduled.shape)));
  // The texts are copied here, while the commands that `common` points into are still alive, so
  // the finished step owns all its strings.
  for (const auto& [key, value] : common) {
    metadata.push_back(profile_metadata(*key, *value));
  }
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = 0,
      .operation = "idle during " + scheduled.operation + " (" + scheduled.role + ")",
      .kind = ProfileStepKind::Idle,
      .kernel = {},
      .metadata = std::move(metadata),
  };
}

// Scans the whole phase for one tile. For commands on tiles 3, 5, 3 and tile 3, `first` is the
// first of them and `count` is 2. BoardIndex::phase_commands answers the same question from its
// index, so both must keep the same order, count and exceptions. A phase out of range throws
// before the kind of phase is checked.
PhaseCommands ScheduleLookup::phase_commands(std::uint16_t tile, std::uint64_t phase) const {
  const auto* compute =
      std::get_if<vorn_compiler::Phase::Compute>(&schedule_phase(schedule_, phase));
  if (compute == nullptr) {
    throw InvariantViolation("expected a compute phase");
  }
  // The op is filled in even when the tile has no command, a case shown by a null `first` and a
  // zero `count`, so the caller still knows which op the tile waits for.
  PhaseCommands commands{.first = nullptr, .count = 0, .op = compute->op};
  for (const auto& command : compute->commands) {
    if (command.tile == tile) {
      if (commands.first == nullptr) {
        commands.first = &command;
      }
      ++commands.count;
    }
  }
  return commands;
}

ProfileStep ScheduleLookup::idle_step(std::uint64_t local_index, OpId op,
                                      std::uint64_t phase) const {
  const auto* compute =
      std::get_if<vorn_compiler::Phase::Compute>(&schedule_phase(schedule_, phase));
  // Unlike phase_commands, this does not throw for an exchange phase: it falls back to the step
  // that names only `op`. BoardIndex::idle_step does the same, since it stores an idle step just
  // for compute phases with commands.
  if (compute == nullptr || compute->commands.empty()) {
    return unscheduled_idle_step(local_index, op, phase);
  }
  return scheduled_idle_step(compute->commands, local_index, phase);
}

} // namespace detail

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile,
                                       std::uint64_t local_index, std::uint64_t phase) {
  // The look-up lives for this one call and scans the phase anew. To profile many tiles,
  // profile_board indexes each phase once instead.
  detail::ScheduleLookup lookup(schedule);
  return detail::compute_phase_step(lookup, tile, local_index, phase);
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::uint64_t local_index, OpId op,
                                      std::uint64_t phase) {
  // `op` shows in the result only if the phase has no commands; otherwise the commands themselves
  // describe the wait and `op` is ignored.
  return detail::ScheduleLookup(schedule).idle_step(local_index, op, phase);
}

} // namespace vorn_runtime
