// Small builders for the records the runtime tests feed the builder.
#pragma once

#include <vorn/testing/catch_support.hpp>

#include <vorn/runtime.hpp>

#include <map>
#include <string>
#include <vector>

namespace vorn_runtime::fixtures {

using Metadata = std::map<std::string, std::string>;
using Entries = std::vector<vorn_package::ProfileMetadata>;

// Tile and operation are enough for most cases; the defaults fill in the rest. The by-value
// parameters are moved into the record, so callers can pass temporaries without an extra copy.
inline vorn_compiler::KernelCommand kernel(std::uint16_t tile, std::string operation,
                                           std::string role = {}, Metadata metadata = {},
                                           std::uint64_t output = 0,
                                           std::vector<vorn_compiler::TensorId> inputs = {}) {
  return vorn_compiler::KernelCommand{
      .tile = tile,
      .output = vorn_compiler::TensorId{output},
      .inputs = std::move(inputs),
      .arguments = {},
      .specialization = {.operation = std::move(operation),
                         .shape = {64},
                         .worker_count = 6,
                         .role = std::move(role),
                         .alignment = 8},
      .metadata = std::move(metadata),
  };
}

// The op is 100 + phase, so phase 1 gives op 101 and the two numbers cannot be mistaken for each
// other in an expectation. Shape, worker count and alignment also differ from those in kernel(),
// which lets a test tell a lowered command from a scheduled one.
inline vorn_compiler::LoweredComputeCommand lowered(std::uint64_t phase, std::string operation,
                                                    std::string role = {}, Metadata metadata = {}) {
  return vorn_compiler::LoweredComputeCommand{
      .op = vorn_compiler::OpId{100 + phase},
      .phase = phase,
      .output = vorn_compiler::TensorId{1},
      .inputs = {},
      .output_address = 0x1000,
      .input_addresses = {},
      .arguments = {},
      .specialization = {.operation = std::move(operation),
                         .shape = {8},
                         .worker_count = 1,
                         .role = std::move(role),
                         .alignment = 4},
      .metadata = std::move(metadata),
  };
}

/// A labelled GEMM block command with every field set: two inputs with their
/// addresses, an argument and one more metadata entry beside the label.
inline vorn_compiler::LoweredComputeCommand gemm_block_command() {
  // Inputs and input addresses pair up by position: tensor 9 lies at 0x50000 and tensor 10 at
  // 0x54000.
  return vorn_compiler::LoweredComputeCommand{
      .op = vorn_compiler::OpId{4},
      .phase = 7,
      .output = vorn_compiler::TensorId{11},
      .inputs = {vorn_compiler::TensorId{9}, vorn_compiler::TensorId{10}},
      .output_address = 0x80000,
      .input_addresses = {0x50000, 0x54000},
      .arguments = {64},
      .specialization = {.operation = "gemm_f32_accumulate",
                         .shape = {64, 64, 64},
                         .worker_count = 6,
                         .role = "inner-block-3",
                         .alignment = 32},
      .metadata = {{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}},
  };
}

// Source comes before destination. Both are plain tile numbers of one type, so swapped arguments
// still compile and turn a send into a receive.
inline vorn_compiler::Transfer transfer(std::uint16_t source, std::uint16_t destination,
                                        std::uint64_t tensor, std::uint32_t bytes) {
  return vorn_compiler::Transfer{.source_tile = source,
                                 .destination_tile = destination,
                                 .tensor = vorn_compiler::TensorId{tensor},
                                 .bytes = bytes};
}

// The position in the list becomes the phase number that lowered steps refer to, so inserting a
// phase renumbers those after it.
inline vorn_compiler::Schedule schedule_of(std::vector<vorn_compiler::Phase> phases,
                                           std::uint16_t tile_count = 8) {
  return vorn_compiler::Schedule{.layouts = {},
                                 .phases = std::move(phases),
                                 .allocations = {},
                                 .tile_count = tile_count,
                                 .peak_sram = {}};
}

// Steps that share a phase but differ in epoch stand for successive parts of one exchange. The row
// defaults to a single word for cases where its content does not matter.
inline vorn_compiler::LoweredTileStep exchange_step(std::uint64_t phase, std::uint64_t epoch,
                                                    std::vector<std::uint32_t> row = {1}) {
  return vorn_compiler::LoweredTileStep::Exchange{
      .phase = phase, .epoch = epoch, .row = std::move(row)};
}

// The op comes first and the phase second, unlike exchange_step() and lowered(), which start with
// the phase. Both are 64-bit integers, so the compiler does not notice a swap.
inline vorn_compiler::LoweredTileStep idle_step(std::uint64_t op, std::uint64_t phase) {
  return vorn_compiler::LoweredTileStep::IdleCompute{.op = vorn_compiler::OpId{op}, .phase = phase};
}

/// Fails the running test unless the set boundary flags, read in program order
/// (after_sync before after_step), mark the ends of the steps one to one and
/// each set flag lies on a lowered step of its step's phase.
inline void require_boundaries_match_steps(const vorn_compiler::LoweredTileProgram& program,
                                           const ProfileSteps& profile) {
  // The loop indexes both lists with one counter, so unequal lengths must end the test here.
  REQUIRE(profile.boundaries.size() == program.steps.size());
  // Counts the set flags seen so far, which is also the index of the profile step that the next
  // flag has to close.
  std::size_t next_step = 0;
  for (std::size_t index = 0; index < program.steps.size(); ++index) {
    const auto phase = vorn_compiler::lowered_step_phase(program.steps[index]);
    // The synchronization precedes its exchange in the profile, so after_sync has to be read
    // first. With the boundaries BOTH, NONE, STEP, the first lowered step closes profile steps 0
    // and 1, the second closes none and the third closes step 2.
    for (const bool flag :
         {profile.boundaries[index].after_sync, profile.boundaries[index].after_step}) {
      if (flag) {
        INFO("lowered step " << index << ", profile step " << next_step);
        // Stops the test when there are more flags than steps, before the accesses below would run
        // past the end.
        REQUIRE(next_step < profile.steps.size());
        // The profile keeps the phase in 32 bits, so the lowered step's phase is narrowed the same
        // way before comparing.
        CHECK(profile.steps[next_step].phase == static_cast<std::uint32_t>(phase));
        CHECK(profile.steps[next_step].local_index == next_step);
        ++next_step;
      }
    }
  }
  // Catches the opposite mismatch, profile steps left over that no flag closes.
  CHECK(next_step == profile.steps.size());
}

} // namespace vorn_runtime::fixtures
