// Whole-board operations against the per-tile operations they stand for: the
// board profile against profile_steps tile by tile (and a profiler that keeps
// its schedule's index against the board profile, batch by batch), the parallel decode against
// ProfileLayout::decode, and the indexed memory profile against its direct
// reference, on generated workloads and on random, often broken, inputs.
#include <vorn/runtime/reference.hpp>
#include <vorn/workload.hpp>

#include <vorn/testing/catch_support.hpp>
#include <vorn/testing/outcome.hpp>
#include <vorn/testing/random_inputs.hpp>

#include <map>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_workload;
using vorn_runtime::testing::Outcome;
using vorn_runtime::testing::outcome_of;
using vorn_runtime::testing::random_graph;
using vorn_runtime::testing::random_program;
using vorn_runtime::testing::random_schedule;
using vorn_runtime::testing::SeededSource;

namespace {

/// The board's outcome as the per-tile operations give it: every tile's
/// profile, or the failure of the first tile that fails.
Outcome<std::vector<ProfileSteps>> per_tile(const Schedule& schedule,
                                            std::span<const LoweredTileProgram> programs,
                                            ProfileGranularity granularity) {
  Outcome<std::vector<ProfileSteps>> expected{.value = std::vector<ProfileSteps>{}, .failure = {}};
  for (const auto& program : programs) {
    auto tile = outcome_of([&] { return profile_steps(schedule, program, granularity); });
    if (!tile.value) {
      return {.value = std::nullopt, .failure = tile.failure};
    }
    expected.value->push_back(std::move(*tile.value));
  }
  return expected;
}

void require_same_memory_profile(const ExecutableGraph& graph) {
  const auto fast = outcome_of([&] { return allocator_memory_profile(graph); });
  const auto direct = outcome_of([&] { return reference::allocator_memory_profile(graph); });
  REQUIRE(fast.failure == direct.failure);
  if (fast.value) {
    REQUIRE(fast.value->has_value() == direct.value->has_value());
    if (fast.value->has_value()) {
      REQUIRE(**fast.value == **direct.value);
    } else {
      REQUIRE(fast.value->error() == direct.value->error());
    }
  }
}

/// Whether every synchronization and exchange step was built with exactly the
/// room its entries need (they are most of a board's steps).
bool exact_room(const std::vector<ProfileSteps>& profiles) {
  return std::ranges::all_of(profiles, [](const ProfileSteps& profile) {
    return std::ranges::all_of(profile.steps, [](const ProfileStep& step) {
      return step.kind == vorn_package::ProfileStepKind::Compute ||
             step.metadata.capacity() == step.metadata.size();
    });
  });
}

constexpr WorkloadShape BOARD{.tiles = 1472,
                              .layers = 2,
                              .gemm_commands_per_tile = 3,
                              .epochs_per_exchange = 3,
                              .transfers_per_tile = 2,
                              .idle_per_mille = 125,
                              .scratch_allocations = 2};

} // namespace

TEST_CASE("the board profile equals profile_steps tile by tile on a whole board", "[board]") {
  const vorn_model::Program workload = generate_workload(1, BOARD);
  const auto granularity =
      GENERATE(ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step);
  const auto board = outcome_of(
      [&] { return profile_board(workload.graph.schedule, workload.programs, granularity); });
  REQUIRE(board.failure.empty());
  REQUIRE(board == per_tile(workload.graph.schedule, workload.programs, granularity));
  CHECK(exact_room(*board.value));
}

TEST_CASE("the board profile equals profile_steps on random programs", "[board]") {
  std::map<std::string, int> seen;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    SeededSource source(seed);
    const Schedule schedule = random_schedule(source, 6, 4, 16);
    std::vector<LoweredTileProgram> programs;
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
      programs.push_back(random_program(source, tile, schedule.phases.size()));
    }
    // One profiler for every granularity and batch of the seed's tiles.
    const BoardProfiler profiler(schedule);
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      INFO("seed " << seed << ", granularity " << static_cast<int>(granularity));
      const auto expected = per_tile(schedule, programs, granularity);
      REQUIRE(outcome_of([&] { return profile_board(schedule, programs, granularity); }) ==
              expected);
      CHECK(profiler.try_profile(programs, granularity) ==
            try_profile_board(schedule, programs, granularity));
      // Each tile alone, so that a failing tile does not hide the others.
      for (const auto& program : programs) {
        const auto tile = per_tile(schedule, std::span(&program, 1), granularity);
        REQUIRE(outcome_of([&] {
                  return profile_board(schedule, std::span(&program, 1), granularity);
                }) == tile);
        CHECK(profiler.try_profile(std::span(&program, 1), granularity) ==
              try_profile_board(schedule, std::span(&program, 1), granularity));
        ++seen[tile.failure.starts_with("out of range") ? "out of range" : tile.failure];
        if (tile.value) {
          CHECK(exact_room(*tile.value));
        }
      }
    }
  }
  // The random programs reach every outcome the driver has.
  CHECK(seen.contains(""));
  CHECK(seen.contains("invariant: one phase lowered to mixed step kinds"));
  CHECK(seen.contains("invariant: expected a compute phase"));
  CHECK(seen.contains("out of range"));
}
TEST_CASE("the parallel decode equals the sequential decode", "[board][decode]") {
  const vorn_model::Program workload = generate_workload(4, BOARD);
  const auto profiles =
      profile_board(workload.graph.schedule, workload.programs, ProfileGranularity::Phase);
  const bool boundary_samples = GENERATE(true, false);
  DeviceRun run =
      simulate_device(workload.graph.schedule, workload.programs, profiles, boundary_samples);
  const auto decode = [&] { return run.layout.decode(run.host_result, run.clock_hz); };
  const auto board = [&] { return decode_board(run.layout, run.host_result, run.clock_hz); };
  REQUIRE(decode().has_value());
  CHECK(board() == decode());

  run.host_result.pop_back();
  REQUIRE_FALSE(decode().has_value());
  CHECK(board() == decode());
  run.layout.output_offset = run.host_result.size() + 1;
  CHECK(board() == decode());
  run.layout.output_offset = 0;
  run.layout.tiles[3].file_offset = std::numeric_limits<std::uint64_t>::max() - 2;
  CHECK_THROWS_AS(decode_board(run.layout, run.host_result, run.clock_hz), std::overflow_error);
}

TEST_CASE("the indexed memory profile equals the direct scans on a workload", "[board][memory]") {
  const vorn_model::Program workload = generate_workload(9, BOARD);
  require_same_memory_profile(workload.graph);
}

TEST_CASE("the indexed memory profile equals the direct scans on random graphs",
          "[board][memory]") {
  std::map<std::string, int> seen;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    INFO("seed " << seed);
    SeededSource source(seed);
    const ExecutableGraph graph = random_graph(source);
    require_same_memory_profile(graph);
    const auto result = outcome_of([&] { return allocator_memory_profile(graph); });
    if (!result.value) {
      ++seen[result.failure.substr(0, result.failure.find(':'))];
    } else {
      ++seen[result.value->has_value() ? "profile" : debug_string(result.value->error())];
    }
  }
  // Most graphs profile; the rest end in the error of a tile beyond the board
  // or the overflow of a staging phase at the largest index.
  CHECK(seen["profile"] > 200);
  CHECK(seen.contains("Tile(1472)"));
  CHECK(seen.contains("overflow"));
}
