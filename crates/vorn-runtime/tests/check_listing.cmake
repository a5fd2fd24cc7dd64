# Runs the self-check executable's listing and compares it with the registry's
# six names in ascending byte order.
execute_process(COMMAND "${CHECK_EXECUTABLE}" --list-test-names-only
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
set(expected
"tests::allocator_profile_covers_every_tile_and_labels_bindings
tests::boundary_profile_reuses_adjacent_timestamps
tests::compute_profile_preserves_kernel_semantics
tests::exchange_profile_separates_sync_exchange_and_idle_compute
tests::host_phase_count_defers_the_last_rendezvous
tests::phase_profile_groups_commands_and_keeps_compact_semantics
")
if(NOT listing STREQUAL expected)
  message(FATAL_ERROR "the check listing differs from the registry:\n${listing}")
endif()
