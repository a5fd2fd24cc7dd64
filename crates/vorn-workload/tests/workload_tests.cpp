// Generated workloads are consistent with themselves, and the simulated device
// writes counters the decoder reads back as the cost model ran them.
#include <vorn/board.hpp>
#include <vorn/validation.hpp>
#include <vorn/workload.hpp>

#include <vorn/testing/catch_support.hpp>

#include <map>
#include <set>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_workload;
using vorn_package::ProfileStepKind;

namespace {

// Small enough to check every tile and step, yet with several layers, epochs and commands per
// tile. The idle share must stay above zero, as the test of the schedule fails when no tile idles.
constexpr WorkloadShape SMALL{.tiles = 24,
                              .layers = 3,
                              .gemm_commands_per_tile = 2,
                              .epochs_per_exchange = 3,
                              .transfers_per_tile = 2,
                              .idle_per_mille = 250,
                              .scratch_allocations = 1};

} // namespace

// The same seed must repeat both the graph and the lowered programs, since other tests compare
// runs of separately built data. For another seed a different graph is enough.
TEST_CASE("a workload is the same for the same seed and differs for another", "[workload]") {
  const vorn_model::Program first = generate_workload(7, SMALL);
  CHECK(generate_workload(7, SMALL).graph == first.graph);
  CHECK(generate_workload(7, SMALL).programs == first.programs);
  CHECK(generate_workload(8, SMALL).graph != first.graph);
}

TEST_CASE("every tile's program follows the schedule phase by phase", "[workload]") {
  const vorn_model::Program workload = generate_workload(3, SMALL);
  const Schedule& schedule = workload.graph.schedule;
  REQUIRE(schedule.tile_count == SMALL.tiles);
  // Each layer has two exchanges and two compute phases, so 3 layers make 12 phases.
  REQUIRE(schedule.phases.size() == 4 * SMALL.layers);
  REQUIRE(workload.programs.size() == SMALL.tiles);
  std::size_t idle_steps = 0;
  for (std::uint16_t tile = 0; tile < SMALL.tiles; ++tile) {
    const auto& program = workload.programs[tile];
    REQUIRE(program.tile == tile);
    // Per phase, the lowered steps the program holds.
    std::map<std::uint64_t, std::vector<const LoweredTileStep*>> by_phase;
    std::uint64_t previous_phase = 0;
    for (const auto& step : program.steps) {
      const auto phase = lowered_step_phase(step);
      // Steps may share a phase but must never go back to an earlier one, because a tile runs them
      // in the order they are stored.
      REQUIRE(phase >= previous_phase);
      previous_phase = phase;
      by_phase[phase].push_back(&step);
    }
    // As many distinct phases as the schedule has means that no phase is left without a step, even
    // on a tile with nothing to do.
    REQUIRE(by_phase.size() == schedule.phases.size());
    for (const auto& [phase, steps] : by_phase) {
      INFO("tile " << tile << ", phase " << phase);
      if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase])) {
        // The commands of this tile are counted in the schedule, which gives an expectation that
        // does not come from the lowered program.
        const auto commands = std::ranges::count(compute->commands, tile, &KernelCommand::tile);
        if (commands == 0) {
          // A tile without commands still gets exactly one step for the phase, which marks it as
          // idle.
          REQUIRE(steps.size() == 1);
          CHECK(std::holds_alternative<LoweredTileStep::IdleCompute>(*steps[0]));
          ++idle_steps;
        } else {
          // The count of commands is signed, so the signed size avoids mixing signs in the
          // comparison.
          CHECK(std::ssize(steps) == commands);
          for (const auto* step : steps) {
            // The get throws when the step is something other than a compute command, which fails
            // the test as well.
            const auto& command = std::get<LoweredComputeCommand>(*step);
            CHECK(command.op == compute->op);
            CHECK(command.input_addresses.size() == command.inputs.size());
          }
        }
      } else {
        // Every tile takes part in every epoch of an exchange, whether or not it moves data there:
        // 3 epochs make 3 steps.
        CHECK(steps.size() == SMALL.epochs_per_exchange);
      }
    }
  }
  // Without this, a generator that never left a tile idle would pass with the idle branch
  // unchecked.
  CHECK(idle_steps > 0);
}

TEST_CASE("allocations and bindings name real tiles", "[workload]") {
  const vorn_model::Program workload = generate_workload(5, SMALL);
  const auto& graph = workload.graph;
  // Allocations name tiles by their number in the schedule, while binding slices name physical
  // tiles. The set translates the first kind into the second so that slices can be checked against
  // it.
  std::set<std::uint32_t> physical_tiles;
  for (std::uint16_t tile = 0; tile < SMALL.tiles; ++tile) {
    physical_tiles.insert(vorn_exchange::R816.physical_tile(tile));
  }
  for (const auto& allocation : graph.schedule.allocations) {
    REQUIRE(allocation.tile < SMALL.tiles);
    REQUIRE(allocation.address >= 0x4c000u);
  }
  // Empty lists would let the loops below pass without checking a slice.
  REQUIRE_FALSE(graph.host_inputs.empty());
  REQUIRE_FALSE(graph.host_outputs.empty());
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *list) {
      for (const auto& slice : binding.slices) {
        REQUIRE(physical_tiles.contains(slice.tile));
      }
    }
  }
  // Names come from every rule: bindings, producers, staging consumers, fallbacks.
  const auto profile = testing::require_value(allocator_memory_profile(graph));
  std::set<std::string> kinds;
  for (const auto& tile : profile.tiles) {
    for (const auto& region : tile.regions) {
      // A region that bindings share over time (the input, then a later
      // layer's weights, at one address) is named after all of them.
      kinds.insert(region.name.substr(0, region.name.find_first_of(" .(,")));
    }
  }
  // The comparison is exact, so a missing kind fails and so does a new one.
  CHECK(kinds == std::set<std::string>{"GEMM", "input", "logits", "output", "tensor", "weights"});
}

TEST_CASE("the memory plan keeps every tensor live where it is used, apart from every other "
          "live tensor and within a tile's memory, up to 1000 layers",
          "[workload]") {
  // One layer is the smallest plan; the longer ones make later layers reuse memory, where an
  // allocation that ends too early or starts too late would show.
  for (const std::uint32_t layers : {1u, 100u, 1000u}) {
    INFO(layers << " layers");
    auto shape = SMALL;
    shape.tiles = 16;
    shape.layers = layers;
    vorn_model::Program workload = generate_workload(11, shape);
    // Where each tile holds each tensor, and when.
    std::map<std::pair<std::uint16_t, std::uint64_t>, std::vector<const Allocation*>> held;
    for (const auto& allocation : workload.graph.schedule.allocations) {
      held[{allocation.tile, allocation.tensor.value}].push_back(&allocation);
    }
    const auto live_at = [&](std::uint16_t tile, TensorId tensor, std::uint64_t phase) {
      const auto found = held.find({tile, tensor.value});
      return found != held.end() &&
             std::ranges::any_of(found->second, [&](const Allocation* allocation) {
               // The live range excludes its end: an allocation live from 2 until 5 covers phases
               // 2, 3 and 4.
               return allocation->live_from <= phase && phase < allocation->live_until;
             });
    };
    const auto& phases = workload.graph.schedule.phases;
    std::size_t uses = 0;
    for (std::uint64_t phase = 0; phase < phases.size(); ++phase) {
      INFO("phase " << phase);
      if (const auto* compute = std::get_if<Phase::Compute>(&phases[phase])) {
        for (const auto& command : compute->commands) {
          // The output must be live already in the phase that writes it, and every input still in
          // the phase that reads it.
          CHECK(live_at(command.tile, command.output, phase));
          for (const auto& input : command.inputs) {
            CHECK(live_at(command.tile, input, phase));
            ++uses;
          }
        }
      } else {
        for (const auto& transfer : std::get<Phase::Exchange>(phases[phase]).transfers) {
          // An exchange needs the tensor at both ends during the same phase: the source still
          // holds it while the destination already has room for it.
          CHECK(live_at(transfer.source_tile, transfer.tensor, phase));
          CHECK(live_at(transfer.destination_tile, transfer.tensor, phase));
          ++uses;
        }
      }
    }
    // Guards against a nearly empty schedule: at 1000 layers and 16 tiles there must be more than
    // 16,000 checked uses.
    CHECK(uses > layers * shape.tiles);
    // No two live allocations of a tile share a byte, and every one lies in
    // the tile's memory: validation holds the plan to both.
    const vorn_model::ProgramModel model(std::move(workload));
    const auto problems = vorn_validation::validate_program(model);
    CHECK(problems.empty());
    for (std::size_t index = 0; index < std::min<std::size_t>(problems.size(), 5); ++index) {
      UNSCOPED_INFO(problems[index].where << ": " << problems[index].what);
    }
  }
}

TEST_CASE("the device's counters decode to the cost model's timeline", "[device]") {
  const vorn_model::Program workload = generate_workload(11, SMALL);
  const auto& schedule = workload.graph.schedule;
  // The whole test runs once for each granularity, with fresh profiles each time.
  const auto granularity = GENERATE(ProfileGranularity::Phase, ProfileGranularity::Step);
  std::vector<ProfileSteps> profiles;
  for (const auto& program : workload.programs) {
    profiles.push_back(profile_steps(schedule, program, granularity));
  }
  // The last argument chooses the counter format: samples at step boundaries, or a pair of samples
  // for each step. The schedule, programs and profiles are the same, so only the encoding may
  // differ.
  const DeviceRun boundary = simulate_device(schedule, workload.programs, profiles, true);
  const DeviceRun pairs = simulate_device(schedule, workload.programs, profiles, false);
  const auto boundary_report =
      testing::require_value(boundary.layout.decode(boundary.host_result, boundary.clock_hz));
  const auto pair_report =
      testing::require_value(pairs.layout.decode(pairs.host_result, pairs.clock_hz));
  // Both formats carry the same timeline.
  CHECK(boundary_report.tiles == pair_report.tiles);
  REQUIRE(boundary_report.tiles.size() == SMALL.tiles);
  // A caller done with its profiles hands their steps over: the same run.
  auto handed = profiles;
  const DeviceRun moved =
      simulate_device(schedule, workload.programs, std::move(handed), DeviceOptions());
  // Default options must mean the boundary format with no planted delays, or neither comparison
  // would hold.
  CHECK(moved.layout == boundary.layout);
  CHECK(moved.host_result == boundary.host_result);
  // A caller that keeps only each profile's flags and step count: the same
  // counters in the same regions, and no steps in the layout.
  std::vector<ProfileShape> shapes;
  for (const auto& profile : profiles) {
    shapes.push_back({.boundaries = profile.boundaries, .steps = profile.steps.size()});
  }
  const DeviceRun shaped = simulate_device(schedule, workload.programs, shapes, DeviceOptions());
  CHECK(shaped.host_result == boundary.host_result);
  // The sizes must agree before the loop indexes both layouts by the same tile.
  REQUIRE(shaped.layout.tiles.size() == boundary.layout.tiles.size());
  for (std::size_t tile = 0; tile < shaped.layout.tiles.size(); ++tile) {
    CHECK(shaped.layout.tiles[tile].file_offset == boundary.layout.tiles[tile].file_offset);
    CHECK(shaped.layout.tiles[tile].physical_tile == boundary.layout.tiles[tile].physical_tile);
    // With shapes the layout cannot name the steps, but the offsets and physical tiles must match,
    // as they say where the counters lie.
    CHECK(shaped.layout.tiles[tile].steps.empty());
  }

  // Every tile leaves a synchronization when the slowest tile of its epoch
  // arrives: measured from each tile's own first counter value, all equal.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> releases;
  for (std::uint16_t tile = 0; tile < SMALL.tiles; ++tile) {
    const auto& samples = boundary_report.tiles[tile].samples;
    // One sample for each profiled step; the equality also lets front() below rely on the
    // profile's own length.
    REQUIRE(samples.size() == profiles[tile].steps.size());
    CHECK(boundary_report.tiles[tile].physical_tile == vorn_exchange::R816.physical_tile(tile));
    // Tiles' counters need not start at the same value, so releases are compared by their distance
    // from the tile's first sample.
    const std::uint32_t start = samples.front().start_cycle;
    for (const auto& sample : samples) {
      // The subtraction is unsigned and stays right when a counter wraps: from 0xfffffff0 to 0x10
      // is 32 cycles. An end before its start would instead give a huge number and fail.
      CHECK(sample.end_cycle - sample.start_cycle < 1'000'000u);
      if (sample.step.kind == ProfileStepKind::Synchronization) {
        // The set keeps one entry for equal distances, so its size tells whether the tiles agree.
        releases[{sample.step.phase, sample.step.epoch}].insert(sample.end_cycle - start);
      }
      if (sample.step.kind == ProfileStepKind::Compute) {
        CHECK(sample.end_cycle != sample.start_cycle);
      }
    }
  }
  // Two exchanges in each of 3 layers with 3 epochs each make 18 synchronizations, so none may be
  // missing from the samples.
  REQUIRE(releases.size() == 2 * SMALL.layers * SMALL.epochs_per_exchange);
  for (const auto& [epoch, times] : releases) {
    INFO("phase " << epoch.first << ", epoch " << epoch.second);
    CHECK(times.size() == 1);
  }
}

// Simulates the same programs twice, as records and in compact form, and expects equal counters,
// layout and synchronizations.
TEST_CASE("a run of programs held compactly is the run of their records", "[device]") {
  // 150 tiles: several batches of rebuilt records, the last one short.
  const auto workload = generate_workload(4, {.tiles = 150, .layers = 2});
  const auto& schedule = workload.graph.schedule;
  const auto compact = vorn_model::CompactPrograms::of(workload.programs);
  std::vector<ProfileSteps> profiles;
  std::vector<ProfileShape> shapes;
  for (const auto& program : workload.programs) {
    profiles.push_back(profile_steps(schedule, program, ProfileGranularity::Step));
  }
  for (const auto& profile : profiles) {
    shapes.push_back({.boundaries = profile.boundaries, .steps = profile.steps.size()});
  }
  // The kernel of phase 1, the first layer's multiply, is looked up instead of written out, so the
  // factors below name a kernel the schedule really runs. An empty name would make them
  // meaningless.
  const auto gemm = vorn_model::phase_kernel(schedule, 1);
  REQUIRE_FALSE(gemm.empty());
  // The first factor of a kernel is the one that counts.
  const DeviceOptions options{.boundary_samples = true,
                              .start_cycle = {},
                              .slow_tiles = {{.tile = 130, .phase = 1, .extra_cycles = 5000}},
                              .jitter_per_mille = 30,
                              .seed = 8,
                              .kernel_factors = {{.kernel = std::string(gemm), .factor = {3, 2}},
                                                 {.kernel = std::string(gemm), .factor = {1, 9}}},
                              .exchange_factor = {5, 4}};
  const auto expected = simulate_device(schedule, workload.programs, shapes, options);
  const auto run = simulate_device(schedule, compact, shapes, options);
  CHECK(run.host_result == expected.host_result);
  CHECK(run.layout == expected.layout);
  CHECK(run.synchronizations == expected.synchronizations);
  // The factors moved the run: it is not the plain one.
  CHECK(run.host_result != simulate_device(schedule, compact, shapes, DeviceOptions()).host_result);
}

TEST_CASE("the device refuses flags that do not match the steps", "[device]") {
  const vorn_model::Program workload = generate_workload(2, SMALL);
  std::vector<ProfileSteps> profiles;
  for (const auto& program : workload.programs) {
    profiles.push_back(profile_steps(workload.graph.schedule, program, ProfileGranularity::Phase));
  }
  // The boundary flags still mark the removed step, so the flags and the step count of tile 5
  // disagree and the device must refuse the profiles before writing counters.
  profiles[5].steps.pop_back();
  CHECK_THROWS_AS(simulate_device(workload.graph.schedule, workload.programs, profiles, true),
                  std::invalid_argument);
  profiles.pop_back();
  CHECK_THROWS_AS(simulate_device(workload.graph.schedule, workload.programs, profiles, true),
                  std::invalid_argument);
  // A shape that claims one step more than its flags mark.
  std::vector<ProfileSteps> whole;
  std::vector<ProfileShape> shapes;
  for (const auto& program : workload.programs) {
    whole.push_back(profile_steps(workload.graph.schedule, program, ProfileGranularity::Phase));
  }
  for (const auto& profile : whole) {
    shapes.push_back({.boundaries = profile.boundaries, .steps = profile.steps.size()});
  }
  // The untouched shapes must be accepted first; only then does the later exception prove that the
  // one added step caused it.
  REQUIRE_NOTHROW(
      simulate_device(workload.graph.schedule, workload.programs, shapes, DeviceOptions()));
  // A shape carries no steps to compare, only their number, so the device has to count the marks
  // in the flags to notice this.
  ++shapes[3].steps;
  CHECK_THROWS_AS(
      simulate_device(workload.graph.schedule, workload.programs, shapes, DeviceOptions()),
      std::invalid_argument);
}
