// Whole-board operations against the per-tile operations they stand for: the
// board profile against profile_steps tile by tile, the parallel decode against
// ProfileLayout::decode, and the indexed memory profile against its direct
// reference, on generated workloads and on random, often broken, inputs.
#include <vorn/runtime/reference.hpp>
#include <vorn/workload.hpp>

#include <vorn/testing/catch_support.hpp>
#include <vorn/testing/outcome.hpp>

#include <map>
#include <random>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_workload;
using vorn_runtime::testing::Outcome;
using vorn_runtime::testing::outcome_of;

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

/// Random schedules, programs and graphs on a few tiles, with phase numbers,
/// step kinds and addresses that well-formed compiler output would not hold.
class RandomInputs {
public:
  explicit RandomInputs(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }

  Schedule schedule(std::uint16_t tiles) {
    Schedule made{
        .layouts = {}, .phases = {}, .allocations = {}, .tile_count = tiles, .peak_sram = {}};
    const auto phases = below(7);
    for (std::uint64_t phase = 0; phase < phases; ++phase) {
      if (below(2) == 0) {
        Phase::Exchange exchange;
        for (auto transfer = below(6); transfer > 0; --transfer) {
          exchange.transfers.push_back(Transfer{.source_tile = tile(tiles),
                                                .destination_tile = tile(tiles),
                                                .tensor = TensorId{below(6)},
                                                .bytes = static_cast<std::uint32_t>(engine_())});
        }
        made.phases.emplace_back(std::move(exchange));
      } else {
        Phase::Compute compute{.op = OpId{below(5)}, .commands = {}};
        for (auto command = below(6); command > 0; --command) {
          compute.commands.push_back(KernelCommand{
              .tile = tile(tiles),
              .output = TensorId{below(6)},
              .inputs = {TensorId{below(6)}, TensorId{below(6)}},
              .arguments = {},
              .specialization = {.operation = below(2) == 0 ? "gemm_f32" : "add_u32",
                                 .shape = {below(4) + 1},
                                 .worker_count = 6,
                                 .role = below(2) == 0 ? "" : "elementwise",
                                 .alignment = 8},
              .metadata = metadata(),
          });
        }
        made.phases.emplace_back(std::move(compute));
      }
    }
    return made;
  }

  LoweredTileProgram program(std::uint16_t tile, std::size_t phases) {
    LoweredTileProgram made{.tile = tile, .steps = {}};
    // Mostly ascending phases, so that runs form; now and then a phase beyond
    // the schedule or a step of the wrong kind.
    std::uint64_t phase = 0;
    for (auto step = below(10); step > 0; --step) {
      phase = below(4) == 0 ? below(phases + 2) : std::min<std::uint64_t>(phase + below(2), phases);
      switch (below(3)) {
      case 0:
        made.steps.emplace_back(
            LoweredTileStep::Exchange{.phase = phase,
                                      .epoch = below(3),
                                      .row = {below(2) == 0 ? INACTIVE_EXCHANGE_WORD : 7u}});
        break;
      case 1:
        made.steps.emplace_back(LoweredComputeCommand{.op = OpId{1},
                                                      .phase = phase,
                                                      .output = TensorId{below(6)},
                                                      .inputs = {TensorId{1}},
                                                      .output_address = 0x1000,
                                                      .input_addresses = {0x2000},
                                                      .arguments = {},
                                                      .specialization = {.operation = "add_u32",
                                                                         .shape = {4},
                                                                         .worker_count = 1,
                                                                         .role = "",
                                                                         .alignment = 4},
                                                      .metadata = metadata()});
        break;
      default:
        made.steps.emplace_back(LoweredTileStep::IdleCompute{.op = OpId{below(4)}, .phase = phase});
      }
    }
    return made;
  }

  ExecutableGraph graph() {
    const std::uint16_t tiles = below(8) == 0 ? static_cast<std::uint16_t>(1470 + below(5))
                                              : static_cast<std::uint16_t>(below(6));
    ExecutableGraph made{.schedule = schedule(tiles),
                         .initial_buffers = {},
                         .outputs = bindings(),
                         .host_inputs = bindings(),
                         .host_outputs = bindings()};
    const auto phases = made.schedule.phases.size();
    for (auto allocation = below(12); allocation > 0; --allocation) {
      AllocationKind kind = AllocationKind::Home{};
      if (below(2) == 0) {
        kind = AllocationKind::ExchangeStaging{
            below(20) == 0 ? std::numeric_limits<std::uint64_t>::max() : below(phases + 2)};
      }
      made.schedule.allocations.push_back(
          Allocation{.tensor = TensorId{below(6)},
                     .tile = below(4) == 0 ? static_cast<std::uint16_t>(1468 + below(6)) : tile(6),
                     .address = address(),
                     .size = below(3) == 0 ? static_cast<std::uint32_t>(engine_()) : 0x40,
                     .live_from = below(3),
                     .live_until = below(3),
                     .kind = kind});
    }
    return made;
  }

private:
  std::uint16_t tile(std::uint16_t tiles) {
    return static_cast<std::uint16_t>(below(std::uint64_t{tiles} + 1));
  }

  std::uint32_t address() {
    return below(4) == 0 ? 0xffffffffu - static_cast<std::uint32_t>(below(0x80))
                         : 0x1000 + 0x20 * static_cast<std::uint32_t>(below(8));
  }

  std::map<std::string, std::string> metadata() {
    static constexpr std::array<const char*, 6> keys{
        "label", "labels", "layer", "group", "output_block_row", "output_block_column"};
    std::map<std::string, std::string> made;
    for (auto entry = below(4); entry > 0; --entry) {
      made[keys[below(keys.size())]] = std::to_string(below(3));
    }
    return made;
  }

  std::vector<vorn_package::Binding> bindings() {
    std::vector<vorn_package::Binding> made;
    for (auto binding = below(3); binding > 0; --binding) {
      made.push_back(
          {.name = below(2) == 0 ? "left" : "right", .dtype = "f32", .shape = {}, .slices = {}});
      for (auto slice = below(3); slice > 0; --slice) {
        made.back().slices.push_back(
            vorn_package::RegionSlice{.tile = vorn_exchange::r816_logical_to_physical(tile(6)),
                                      .tile_address = address(),
                                      .file_offset = 0,
                                      .size = below(4) == 0 ? std::uint64_t{1} << 33 : 0x30});
      }
    }
    return made;
  }

  std::mt19937_64 engine_;
};

constexpr WorkloadShape BOARD{.tiles = 1472,
                              .layers = 2,
                              .gemm_commands_per_tile = 3,
                              .epochs_per_exchange = 3,
                              .transfers_per_tile = 2,
                              .idle_per_mille = 125,
                              .scratch_allocations = 2};

} // namespace

TEST_CASE("the board profile equals profile_steps tile by tile on a whole board", "[board]") {
  const Workload workload = generate_workload(1, BOARD);
  const auto granularity =
      GENERATE(ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step);
  const auto board = outcome_of(
      [&] { return profile_board(workload.graph.schedule, workload.programs, granularity); });
  REQUIRE(board.failure.empty());
  REQUIRE(board == per_tile(workload.graph.schedule, workload.programs, granularity));
}

TEST_CASE("the board profile equals profile_steps on random programs", "[board]") {
  std::map<std::string, int> seen;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    RandomInputs random(seed);
    const Schedule schedule = random.schedule(4);
    std::vector<LoweredTileProgram> programs;
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
      programs.push_back(random.program(tile, schedule.phases.size()));
    }
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      INFO("seed " << seed << ", granularity " << static_cast<int>(granularity));
      const auto expected = per_tile(schedule, programs, granularity);
      REQUIRE(outcome_of([&] { return profile_board(schedule, programs, granularity); }) ==
              expected);
      // Each tile alone, so that a failing tile does not hide the others.
      for (const auto& program : programs) {
        const auto tile = per_tile(schedule, std::span(&program, 1), granularity);
        REQUIRE(outcome_of([&] {
                  return profile_board(schedule, std::span(&program, 1), granularity);
                }) == tile);
        ++seen[tile.failure.starts_with("out of range") ? "out of range" : tile.failure];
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
  const Workload workload = generate_workload(4, BOARD);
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
  const Workload workload = generate_workload(9, BOARD);
  require_same_memory_profile(workload.graph);
}

TEST_CASE("the indexed memory profile equals the direct scans on random graphs",
          "[board][memory]") {
  int profiles = 0;
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    INFO("seed " << seed);
    RandomInputs random(seed);
    const ExecutableGraph graph = random.graph();
    require_same_memory_profile(graph);
    const auto result = outcome_of([&] { return allocator_memory_profile(graph); });
    profiles += result.value && result.value->has_value() ? 1 : 0;
  }
  // Most graphs profile; the rest end in the board-size error or the overflow.
  CHECK(profiles > 200);
  CHECK(profiles < 400);
}
