// The self-check executable's registry: six named cases, each building its own
// fixture, calling one builder operation and checking what comes back.
#pragma once

#include <source_location>
#include <span>
#include <string_view>

namespace vorn_runtime::tests {

struct CheckCase {
  /// "tests::" and the case function's name.
  std::string_view name;
  void (*run)();
  std::source_location location;
};

void boundary_profile_reuses_adjacent_timestamps();
void compute_profile_preserves_kernel_semantics();
void phase_profile_groups_commands_and_keeps_compact_semantics();
void exchange_profile_separates_sync_exchange_and_idle_compute();
void allocator_profile_covers_every_tile_and_labels_bindings();
void host_phase_count_defers_the_last_rendezvous();

/// The cases in ascending byte order of their names.
[[nodiscard]] std::span<const CheckCase> check_registry();

} // namespace vorn_runtime::tests
