// Profile steps of exchange phases: for every lowered exchange step of a tile, a
// synchronization step followed by an exchange step that tells what the tile
// sends, receives and computes next.
#include "tile_walk.hpp"

#include <algorithm>

namespace vorn_runtime {
namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_compiler::Transfer;
using vorn_package::ProfileStepKind;

// Gives, for example, "tensor=4,source_tile=7,bytes=256". The caller picks the peer, because the
// other end of a transfer is its destination for a send and its source for a receive.
std::string transfer_text(const Transfer& transfer, std::string_view peer_name,
                          std::uint16_t peer) {
  return "tensor=" + detail::decimal_text(transfer.tensor.value) + "," + std::string(peer_name) +
         "=" + detail::decimal_text(peer) + ",bytes=" + detail::decimal_text(transfer.bytes);
}

// The sum is kept in 64 bits and is 0 for a tile without transfers.
std::uint64_t total_bytes(std::span<const Transfer* const> transfers) {
  std::uint64_t total = 0;
  for (const Transfer* transfer : transfers) {
    total += transfer->bytes;
  }
  return total;
}

/// The summary part: whether the tile takes part, how much it sends and receives.
void append_summary(std::vector<ProfileMetadata>& metadata, const detail::ExchangeView& view,
                    bool active) {
  // The names are taken by position, so the order of the table must stay in step with the values
  // below: taking part, number of sends, number of receives, bytes sent, bytes received.
  // compact_exchange_profile uses the same table to recognize the entries it keeps.
  const auto& names = detail::EXCHANGE_SUMMARY_NAMES;
  metadata.push_back(profile_metadata(names[0], active));
  metadata.push_back(profile_metadata(names[1], view.sends.size()));
  metadata.push_back(profile_metadata(names[2], view.receives.size()));
  metadata.push_back(profile_metadata(names[3], total_bytes(view.sends)));
  metadata.push_back(profile_metadata(names[4], total_bytes(view.receives)));
}

/// The per-transfer part: one entry per send, then one per receive.
void append_transfers(std::vector<ProfileMetadata>& metadata, const detail::ExchangeView& view) {
  // Sends and receives are numbered separately, each from 0 in the order of the view. The prefixes
  // "send_" and "receive_" matter: compact_exchange_profile drops entries whose names are neither
  // in the summary table nor start with "next_".
  for (std::size_t send = 0; send < view.sends.size(); ++send) {
    const Transfer& transfer = *view.sends[send];
    metadata.push_back(
        profile_metadata("send_" + detail::decimal_text(send),
                         transfer_text(transfer, "destination_tile", transfer.destination_tile)));
  }
  for (std::size_t receive = 0; receive < view.receives.size(); ++receive) {
    const Transfer& transfer = *view.receives[receive];
    metadata.push_back(
        profile_metadata("receive_" + detail::decimal_text(receive),
                         transfer_text(transfer, "source_tile", transfer.source_tile)));
  }
}

/// Which of the next command's own entries a step looks ahead to.
enum class LookAhead : std::uint8_t {
  /// All but its "label".
  All,
  /// Those that read as the next kernel, role or layer: "kernel", "role" and
  /// every key that starts with "layer".
  KernelRoleAndLayer,
};

// The narrow choice matches "layer" as a prefix, so "layer" and "layer_name" both pass, while
// "kernel" and "role" must match in full. "label" fails both choices. look_ahead_size counts by
// the same rules without calling this function, so a change here needs one there too.
bool looks_ahead_to(std::string_view key, LookAhead which) {
  return which == LookAhead::All ? key != detail::LABEL_KEY
                                 : key == "kernel" || key == "role" || key.starts_with("layer");
}

/// How many entries the look-ahead part of `next` holds: the keys looks_ahead_to
/// takes, found by look-ups in the sorted entries rather than by a pass over them.
std::size_t look_ahead_size(const KernelCommand* next, LookAhead which) {
  // Both assemble functions append a look-ahead only when there is a next command, so null takes
  // no room.
  if (next == nullptr) {
    return 0;
  }
  const auto& entries = next->metadata;
  // The 2 stands for "next_kernel" and "next_role", which are written for any next command. With
  // entries "label", "layer" and "mode" the result is 2 + 3 - 1 = 4; without a label nothing is
  // subtracted.
  if (which == LookAhead::All) {
    return 2 + entries.size() - entries.count(std::string(detail::LABEL_KEY));
  }
  // The keys that start with "layer" stand together from lower_bound("layer").
  std::size_t layers = 0;
  // Because the keys are sorted, the walk can stop at the first one without the prefix. For
  // "kernel", "layer", "layer_name" and "role" it counts 2 layers, and the function returns 2 + 1
  // + 1 + 2 = 6.
  for (auto entry = entries.lower_bound("layer");
       entry != entries.end() && entry->first.starts_with("layer"); ++entry) {
    ++layers;
  }
  return 2 + entries.count("kernel") + entries.count("role") + layers;
}

/// The look-ahead part: the next command's kernel and role, then its own
/// entries, each name prefixed with "next_".
void append_look_ahead(std::vector<ProfileMetadata>& metadata, const KernelCommand& next,
                       LookAhead which) {
  const auto& specialization = next.specialization;
  metadata.push_back(profile_metadata("next_kernel", specialization.operation));
  metadata.push_back(profile_metadata("next_role", specialization.role));
  // Names are not made unique: a command whose own metadata has "kernel" or "role" adds a second
  // "next_kernel" or "next_role" after the one from its specialization. look_ahead_size counts
  // both.
  for (const auto& [key, value] : next.metadata) {
    if (looks_ahead_to(key, which)) {
      metadata.push_back(profile_metadata("next_" + key, value));
    }
  }
}

// Without a next command the phase number is the only name left, as in "exchange phase 12". The
// text shows the full 64-bit number, while the step's `phase` field keeps the low 32 bits.
std::string exchange_operation(const KernelCommand* next, std::uint64_t phase) {
  if (next == nullptr) {
    return "exchange phase " + detail::decimal_text(phase);
  }
  return "exchange for " + next->specialization.operation + " (" + next->specialization.role + ")";
}

} // namespace

namespace detail {

// The entries go in a fixed order: summary, transfers, look-ahead. With `compact` the transfers
// are never built, which gives the same entries as building the full step and passing it to
// compact_exchange_profile. The byte totals and counts in the summary still cover all transfers.
ProfileStep assemble_exchange_step(const ExchangeView& view, std::uint64_t local_index,
                                   std::uint64_t phase, std::uint64_t epoch, bool active,
                                   bool compact) {
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(EXCHANGE_SUMMARY_NAMES.size() +
                   (compact ? 0 : view.sends.size() + view.receives.size()) +
                   look_ahead_size(view.next, LookAhead::All));
  append_summary(metadata, view, active);
  if (!compact) {
    append_transfers(metadata, view);
  }
  if (view.next != nullptr) {
    append_look_ahead(metadata, *view.next, LookAhead::All);
  }
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = low_32_bits(epoch),
      .operation = exchange_operation(view.next, phase),
      .kind = ProfileStepKind::Exchange,
      .kernel = {},
      .metadata = std::move(metadata),
  };
}

// Of the view only `next` is used here; the transfers are left to the exchange step. The operation
// is the exchange's own text behind "sync before ", so the two steps of one exchange can be
// matched by name.
ProfileStep assemble_synchronization_step(const ExchangeView& view, std::uint64_t local_index,
                                          std::uint64_t phase, std::uint64_t epoch, bool active) {
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(1 + look_ahead_size(view.next, LookAhead::KernelRoleAndLayer));
  metadata.push_back(profile_metadata(EXCHANGE_SUMMARY_NAMES[ACTIVE_ENTRY], active));
  if (view.next != nullptr) {
    append_look_ahead(metadata, *view.next, LookAhead::KernelRoleAndLayer);
  }
  return ProfileStep{
      .local_index = low_32_bits(local_index),
      .phase = low_32_bits(phase),
      .epoch = low_32_bits(epoch),
      .operation = "sync before " + exchange_operation(view.next, phase),
      .kind = ProfileStepKind::Synchronization,
      .kernel = {},
      .metadata = std::move(metadata),
  };
}

// The returned view refers to the lists held in this object. The next call clears and refills
// them, so a view must be used up before another is asked for, and must not outlive the look-up.
ExchangeView ScheduleLookup::exchange_view(std::uint16_t tile, std::uint64_t phase) {
  const auto* exchange = std::get_if<Phase::Exchange>(&schedule_phase(schedule_, phase));
  sends_.clear();
  receives_.clear();
  // A compute phase is no error here: it gives a view without sends or receives, just as the empty
  // buckets of BoardIndex do. Only a phase out of range throws.
  if (exchange != nullptr) {
    for (const auto& transfer : exchange->transfers) {
      // Two separate tests rather than a choice: a transfer from a tile to itself is listed both
      // as a send and as a receive, as index_phase does as well.
      if (transfer.source_tile == tile) {
        sends_.push_back(&transfer);
      }
      if (transfer.destination_tile == tile) {
        receives_.push_back(&transfer);
      }
    }
  }
  const KernelCommand* next =
      next_command(schedule_, phase, [&](const Phase::Compute& compute) -> const KernelCommand* {
        // Takes the tile's first command in schedule order, or null if it runs none. This must
        // pick the same command as the front of the tile's bucket in BoardIndex, or single-tile
        // and whole-board profiles would differ.
        const auto own = std::ranges::find(compute.commands, tile, &KernelCommand::tile);
        return own != compute.commands.end() ? &*own : nullptr;
      });
  return ExchangeView{.sends = sends_, .receives = receives_, .next = next};
}

} // namespace detail

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                  std::uint64_t local_index, std::uint64_t phase,
                                  std::uint64_t epoch, bool active) {
  // The look-up needs a name of its own because the view points into it; it stays alive until the
  // step has been assembled and its texts copied.
  detail::ScheduleLookup lookup(schedule);
  return detail::assemble_exchange_step(lookup.exchange_view(tile, phase), local_index, phase,
                                        epoch, active, false);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                         std::uint64_t local_index, std::uint64_t phase,
                                         std::uint64_t epoch, bool active) {
  detail::ScheduleLookup lookup(schedule);
  return detail::assemble_synchronization_step(lookup.exchange_view(tile, phase), local_index,
                                               phase, epoch, active);
}

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::uint64_t step_index, bool compact) {
  // The index is checked before the step is read, as the subscript below does no check. The kind
  // of step is tested next, so a compute step at a valid index throws InvariantViolation.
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
  detail::ScheduleLookup lookup(schedule);
  detail::append_exchange_steps(lookup, program.tile, *lowered, compact, steps);
  // The flags are set last, so they stay untouched if building the steps throws. They are indexed
  // by lowered step, not by position in `steps`, which grows by two entries for this one lowered
  // step.
  boundaries[step_index].after_sync = true;
  boundaries[step_index].after_step = true;
}

void compact_exchange_profile(ProfileStep& step) {
  const auto& summary = detail::EXCHANGE_SUMMARY_NAMES;
  // Summary names must match in full, look-ahead names by prefix: of "send_0", "receive_0" and
  // "next_kernel" only the last stays. The step's kind is not checked, so the caller must pass an
  // exchange step. A second call changes nothing.
  std::erase_if(step.metadata, [&](const ProfileMetadata& entry) {
    return std::ranges::find(summary, entry.name) == summary.end() &&
           !entry.name.starts_with("next_");
  });
}

} // namespace vorn_runtime
