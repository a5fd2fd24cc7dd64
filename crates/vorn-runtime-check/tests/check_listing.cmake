# Runs the self-check executable's listing and compares it with the registry's
# six names in ascending byte order; every listing exits 0, and a filter that
# matches nothing does not.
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
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the checks exited with ${status}")
endif()
foreach(option --list-tests --list-tags --list-reporters)
  execute_process(COMMAND "${CHECK_EXECUTABLE}" ${option} OUTPUT_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${option} exited with ${status}")
  endif()
endforeach()
# A filter that selects no case is a failure, not a pass with nothing run.
execute_process(COMMAND "${CHECK_EXECUTABLE}" "tests::no_such_case" OUTPUT_QUIET ERROR_QUIET
                RESULT_VARIABLE status)
if(status EQUAL 0)
  message(FATAL_ERROR "a filter that matches no case exited with 0")
endif()
