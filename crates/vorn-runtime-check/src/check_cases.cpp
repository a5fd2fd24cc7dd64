// The six check cases of the self-check executable. Each builds its fixture,
// calls one builder operation and stops at the first check that does not hold,
// with a message that names the check and shows both sides.
#include "check_cases.hpp"

#include <vorn/board.hpp>
#include <vorn/testing/catch_support.hpp>
#include <vorn/testing/fixtures.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <ranges>

namespace vorn_runtime::tests {
namespace {

using namespace vorn_compiler;
using vorn_package::Binding;
using vorn_package::ProfileStepKind;
using vorn_package::RegionSlice;
using vorn_runtime::testing::little_endian_words;
using vorn_runtime::testing::require_value;

// Both parts must match within the same entry, exactly and case-sensitively; a name in one entry
// and the value in another do not count. A step without metadata gives false.
bool has_entry(const ProfileStep& step, std::string_view name, std::string_view value) {
  return std::ranges::any_of(step.metadata, [&](const ProfileMetadata& entry) {
    return entry.name == name && entry.value == value;
  });
}

// Ignores the value, so a negated check proves that the name is absent altogether, not merely that
// it carries some other value.
bool has_entry_named(const ProfileStep& step, std::string_view name) {
  return std::ranges::any_of(step.metadata,
                             [&](const ProfileMetadata& entry) { return entry.name == name; });
}

} // namespace

// In the boundary format n steps take n + 1 counters, so two steps need three words. The middle
// reading, 23, has to appear twice: as the end of step 0 and as the start of step 1.
void boundary_profile_reuses_adjacent_timestamps() {
  const auto make_step = [](std::uint32_t index) {
    return ProfileStep{
        .local_index = index,
        .phase = index,
        .epoch = 0,
        .operation = "step-" + std::to_string(index),
        .kind = ProfileStepKind::Compute,
        .kernel = "test_kernel",
        .metadata = {},
    };
  };
  // With both offsets zero the tile's region starts at the first byte and takes (2 + 1) x 4 = 12
  // bytes, exactly what the three words below supply. Adding a step here without a word there
  // makes the region overrun the output, and the decode returns an error.
  const ProfileLayout layout{
      .output_offset = 0,
      .tiles = {ProfileTileLayout{.physical_tile = 7,
                                  .file_offset = 0,
                                  .steps = {make_step(0), make_step(1)},
                                  .boundary_samples = true}},
  };
  const auto output = little_endian_words({11, 23, 47});

  const ProfileReport report = require_value(layout.decode(output, 1'500'000'000));

  // This reference points into `report`, which therefore has to stay a named local. `at` throws
  // when a tile or sample is missing, so a short report fails the case instead of being read out
  // of bounds.
  const auto& samples = report.tiles.at(0).samples;
  REQUIRE(samples.at(0).start_cycle == 11u);
  REQUIRE(samples.at(0).end_cycle == 23u);
  REQUIRE(samples.at(1).start_cycle == 23u);
  REQUIRE(samples.at(1).end_cycle == 47u);
}

void compute_profile_preserves_kernel_semantics() {
  // The expected strings below repeat what the shared fixture command holds, so a change to that
  // fixture has to be matched here.
  const ProfileStep step = compute_profile_step(8, fixtures::gemm_block_command());

  REQUIRE(step.kernel == "gemm_f32_accumulate");
  REQUIRE(step.operation == "GEMM block (2, 5) inner block 3");
  REQUIRE(has_entry(step, "shape", "64x64x64"));
  REQUIRE(has_entry(step, "output_block_row", "2"));
}

// Two commands of tile 7 in one compute phase come back as one step. The first command's label
// names the step, the number of commands becomes an entry of its own, and the shared layer is
// kept.
void phase_profile_groups_commands_and_keeps_compact_semantics() {
  // The two commands built from this differ only in their label, so the operation text shows which
  // of them named the step.
  const auto make_command = [](std::uint16_t tile, std::string label) {
    return KernelCommand{
        .tile = tile,
        .output = TensorId{3},
        .inputs = {TensorId{1}, TensorId{2}},
        .arguments = {64},
        .specialization = {.operation = "gelu_c16_to_a8",
                           .shape = {64, 64},
                           .worker_count = 6,
                           .role = "activation",
                           .alignment = 32},
        .metadata = {{"label", std::move(label)}, {"layer", "3"}},
    };
  };
  const Schedule schedule{
      .layouts = {},
      .phases = {Phase::Compute{
          .op = OpId{9},
          .commands = {make_command(7, "layer 3 GeLU"), make_command(7, "second command")}}},
      .allocations = {},
      .tile_count = 8,
      .peak_sram = {},
  };

  const ProfileStep step = phase_compute_profile_step(schedule, 7, 0, 0);

  REQUIRE(step.operation == "layer 3 GeLU");
  REQUIRE(step.kernel == "gelu_c16_to_a8");
  REQUIRE(has_entry(step, "active_commands", "2"));
  REQUIRE(has_entry(step, "layer", "3"));
  // The label's text has already become the step's operation, so it must not be repeated as
  // metadata.
  REQUIRE_FALSE(has_entry_named(step, "label"));
}

void exchange_profile_separates_sync_exchange_and_idle_compute() {
  // The only command belongs to tile 1 while the program below is tile 0's; that is what leaves
  // tile 0 idle in the compute phase.
  const KernelCommand scheduled_command{
      .tile = 1,
      .output = TensorId{3},
      .inputs = {TensorId{1}, TensorId{2}},
      .arguments = {},
      .specialization = {.operation = "add_u32",
                         .shape = {64},
                         .worker_count = 6,
                         .role = "elementwise",
                         .alignment = 8},
      .metadata = {},
  };
  const Schedule schedule{
      .layouts = {},
      .phases = {Phase::Exchange{.transfers = {}},
                 Phase::Compute{.op = OpId{2}, .commands = {scheduled_command}}},
      .allocations = {},
      .tile_count = 2,
      .peak_sram = {},
  };
  // The phase numbers index the schedule's phases above: 0 is the exchange, 1 the compute phase,
  // whose op must match too. The exchange row holds nothing but the inactive word, which is why
  // the exchange step is expected to report "active" as "false".
  const LoweredTileProgram program{
      .tile = 0,
      .steps = {LoweredTileStep::Exchange{.phase = 0, .epoch = 0, .row = {INACTIVE_EXCHANGE_WORD}},
                LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 1}},
  };

  // Two lowered steps become three profile steps, because the exchange is split into its
  // synchronization and the exchange proper.
  const auto [steps, boundaries] = profile_steps(schedule, program, ProfileGranularity::Phase);

  const auto kinds = steps | std::views::transform(&ProfileStep::kind);
  const std::vector<ProfileStepKind> step_kinds(kinds.begin(), kinds.end());
  const std::vector<ProfileStepKind> expected_kinds{
      ProfileStepKind::Synchronization, ProfileStepKind::Exchange, ProfileStepKind::Idle};
  REQUIRE(step_kinds == expected_kinds);
  // Boundaries follow the lowered steps, not the profile steps: entry 0 covers the whole exchange
  // with a reading after the synchronization and another after the step, and entry 1 is the idle
  // compute. Index 1 of `steps`, by contrast, is the exchange.
  REQUIRE(boundaries.at(0).after_sync);
  REQUIRE(boundaries.at(0).after_step);
  REQUIRE(boundaries.at(1).after_step);
  REQUIRE(has_entry(steps.at(1), "active", "false"));
}

void allocator_profile_covers_every_tile_and_labels_bindings() {
  // Allocations name tiles by logical number and binding slices by physical number, so logical
  // tile 0 is translated first. Without this the slice could land on another tile and the region
  // would not be called "left".
  const std::uint32_t slice_tile = require_value(vorn_exchange::Topology::r816().physical(0));
  // The slice and the allocation cover the same range: 1024 f32 values of 4 bytes are 0x1000 bytes
  // at 0xa0000.
  const ExecutableGraph graph{
      .schedule = {.layouts = {},
                   .phases = {},
                   .allocations = {Allocation{.tensor = TensorId{3},
                                              .tile = 0,
                                              .address = 0xa0000,
                                              .size = 0x1000,
                                              .live_from = 0,
                                              .live_until =
                                                  std::numeric_limits<std::uint64_t>::max(),
                                              .kind = AllocationKind::Home{}}},
                   .tile_count = vorn_exchange::R816.tile_count,
                   .peak_sram = {}},
      .initial_buffers = {},
      .outputs = {},
      .host_inputs = {Binding{
          .name = "left",
          .dtype = "f32",
          .shape = {1024},
          .slices = {RegionSlice{
              .tile = slice_tile, .tile_address = 0xa0000, .file_offset = 0, .size = 0x1000}}}},
      .host_outputs = {},
  };

  const auto profile = require_value(allocator_memory_profile(graph));

  REQUIRE(profile.tiles.size() == vorn_exchange::R816.tile_count);
  REQUIRE(profile.tiles[0].regions.size() == 1u);
  REQUIRE(profile.tiles[0].regions[0].name == "left");
  // Tiles without allocations must still be listed, with no regions; tile 0 is skipped because it
  // holds the one allocation.
  for (const auto& tile : profile.tiles | std::views::drop(1)) {
    INFO("logical tile " << tile.logical_tile);
    REQUIRE(tile.regions.empty());
  }
}

void host_phase_count_defers_the_last_rendezvous() {
  REQUIRE(require_value(host_transfer_phase_count(0)) == 0u);
  // Starts at 1 because zero transfers give zero phases, an even number that the oddness check
  // would reject.
  for (std::uint32_t transfers = 1; transfers < 1024; ++transfers) {
    INFO("transfers = " << transfers);
    const std::uint32_t phases = require_value(host_transfer_phase_count(transfers));
    // Halving and rounding up must give back the transfers, which leaves two candidates; oddness
    // then picks 2n - 1. For 3 transfers, both 5 and 6 round up to 3, and only 5 is odd.
    REQUIRE(phases / 2u + phases % 2u == transfers);
    REQUIRE((phases & 1u) == 1u);
  }
}

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const CheckCase> check_registry() {
  // Entries are sorted by name, not by the order of the definitions above, and a new case goes in
  // at its sorted place. The size must grow with it: too small does not compile, too large leaves
  // entries with a null function. Each location is that of the entry in this table, so Catch
  // reports a case at its row here rather than at its function.
  static constexpr std::array<CheckCase, 6> registry{{
      {"tests::allocator_profile_covers_every_tile_and_labels_bindings",
       &allocator_profile_covers_every_tile_and_labels_bindings, std::source_location::current()},
      {"tests::boundary_profile_reuses_adjacent_timestamps",
       &boundary_profile_reuses_adjacent_timestamps, std::source_location::current()},
      {"tests::compute_profile_preserves_kernel_semantics",
       &compute_profile_preserves_kernel_semantics, std::source_location::current()},
      {"tests::exchange_profile_separates_sync_exchange_and_idle_compute",
       &exchange_profile_separates_sync_exchange_and_idle_compute, std::source_location::current()},
      {"tests::host_phase_count_defers_the_last_rendezvous",
       &host_phase_count_defers_the_last_rendezvous, std::source_location::current()},
      {"tests::phase_profile_groups_commands_and_keeps_compact_semantics",
       &phase_profile_groups_commands_and_keeps_compact_semantics, std::source_location::current()},
  }};
  return registry;
}

} // namespace vorn_runtime::tests
