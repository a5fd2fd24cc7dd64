// The loaded program and run: tiles found by logical number, a builder failure
// that names its tile, run tiles matched to their programs' steps, and
// counters read one tile at a time.
#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>

namespace {

using vorn_model::PhaseKind;
using vorn_model::ProgramModel;
using vorn_model::RunModel;
using vorn_runtime::ProfileGranularity;

// A fresh program on every call, so a test may reorder or break its programs without another test
// seeing it. The cases below count on its eight tiles, which makes 8 the first logical number it
// does not have.
vorn_model::Program small_program() {
  return vorn_workload::generate_workload(3, {.tiles = 8, .layers = 1});
}

// Reversing the programs puts logical tile t at position 7 - t, so a lookup that took the number
// for the position would fail. The front program, tile 7's, is then appended again at position 8,
// which leaves two candidates for tile 7.
TEST_CASE("a program finds each tile's program by logical tile, the first of two", "[model]") {
  auto program = small_program();
  std::reverse(program.programs.begin(), program.programs.end());
  program.programs.push_back(program.programs.front());
  const ProgramModel model(std::move(program));
  for (std::uint16_t tile = 0; tile < 8; ++tile) {
    const auto position = model.program_of(tile);
    REQUIRE(position);
    CHECK(model.tile_programs().tile(*position) == tile);
    // For tile 7 this expects 0, though position 8 holds the same tile.
    CHECK(*position == 7u - tile);
  }
  // One past the last tile, then the largest 16-bit number: a miss is an empty result.
  CHECK_FALSE(model.program_of(8));
  CHECK_FALSE(model.program_of(65535));
}

TEST_CASE("phase kinds and kernels come from the schedule", "[model]") {
  const ProgramModel model(small_program());
  const auto schedule = model.schedule_records();
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    // The pointer is null for a phase that is not a compute phase, and every such phase is
    // expected to be an exchange.
    const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase]);
    CHECK(vorn_model::phase_kind(schedule, phase) ==
          (compute != nullptr ? PhaseKind::Compute : PhaseKind::Exchange));
    // The kernel is the operation of the phase's first command. A compute phase without commands
    // has none, and front() must not be reached for it.
    CHECK(vorn_model::phase_kernel(schedule, phase) ==
          (compute != nullptr && !compute->commands.empty()
               ? compute->commands.front().specialization.operation
               : ""));
    // The outline answers by phase number alone and must agree with the functions that read the
    // schedule.
    CHECK(model.outline().phase_kind(phase) == vorn_model::phase_kind(schedule, phase));
    CHECK(model.outline().phase_kernel(phase) == vorn_model::phase_kernel(schedule, phase));
  }
  // One past the last phase is a valid question: the kind is Unknown, whose display name is
  // "Phase", and the kernel is empty.
  CHECK(vorn_model::phase_kind(schedule, schedule.phases.size()) == PhaseKind::Unknown);
  CHECK(vorn_model::to_string(PhaseKind::Unknown) == "Phase");
  CHECK(vorn_model::to_string(PhaseKind::Compute) == "Compute");
  CHECK(vorn_model::phase_kernel(schedule, schedule.phases.size()).empty());
}

TEST_CASE("granularities read back from their names", "[model]") {
  for (const auto granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    CHECK(vorn_model::granularity_from_name(vorn_model::granularity_name(granularity)) ==
          granularity);
  }
  // Names match exactly, so the capitalised form is refused.
  CHECK_FALSE(vorn_model::granularity_from_name("Step"));
}

TEST_CASE("a builder failure names the first failing tile and its program", "[model]") {
  auto program = small_program();
  // Phases count from 0, so their number is the first index that names none. It is read here
  // because the program is moved into the model below.
  const auto beyond = program.graph.schedule.phases.size();
  // Programs 5 and 2 name a phase beyond the schedule; program 2 comes first.
  for (const std::size_t broken : {5u, 2u}) {
    program.programs[broken].steps.push_back(
        vorn_compiler::LoweredTileStep::IdleCompute{vorn_compiler::OpId{1}, beyond});
  }
  const ProgramModel model(std::move(program));
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    const auto profiles = model.profile(granularity);
    REQUIRE_FALSE(profiles);
    // The lowest position wins, not the program that was broken first.
    CHECK(profiles.error().program == 2);
    CHECK(profiles.error().logical_tile == model.tile_programs().tile(2));
    CHECK_THAT(vorn_model::to_string(profiles.error()),
               Catch::StartsWith("tile " + std::to_string(model.tile_programs().tile(2)) +
                                 " (program 2): the profile builder failed: "));
    // Asked for alone, program 5 reports its own failure, as program 2 is not consulted. Both
    // broken steps are identical, so the builder's message is the same and only the fields beside
    // it tell the tiles apart.
    const auto tile = model.profile_tile(5, granularity);
    REQUIRE_FALSE(tile);
    CHECK(tile.error().program == 5);
    CHECK(tile.error().message == profiles.error().message);
  }
}

TEST_CASE("a run's tiles take their programs' steps and their own counters", "[model]") {
  const auto program = small_program();
  // The model gets a copy, since the program's schedule and tile programs are used again below for
  // the expected profiles and the simulated device.
  const ProgramModel model(program);
  const auto profiles = vorn_runtime::profile_board(program.graph.schedule, program.programs,
                                                    ProfileGranularity::Step);
  const auto device =
      vorn_workload::simulate_device(program.graph.schedule, program.programs, profiles, false);
  auto run =
      vorn_model::make_run(device.layout, model.outline().logical_tiles(), device.host_result,
                           device.clock_hz, ProfileGranularity::Step, std::string(64, 'a'));
  // A run tile of a tile the program does not have.
  run.tiles.push_back(
      {.logical_tile = 99, .physical_tile = 1, .file_offset = 0, .boundary_samples = false});
  const auto made = RunModel::make(model, run);
  REQUIRE(made);
  const RunModel& loaded = *made;
  REQUIRE(loaded.tile_count() == 9);
  for (std::size_t index = 0; index < 8; ++index) {
    const auto position = loaded.program_index(index);
    REQUIRE(position);
    CHECK(model.tile_programs().tile(*position) == loaded.tile(index).logical_tile);
    // The empty braces keep plain equality, and record_of is the first projection: it is applied
    // to the loaded steps, which are then compared with the profile's.
    CHECK(std::ranges::equal(loaded.steps(index), profiles[*position].steps, {},
                             vorn_model::record_of));
    const auto counters = loaded.counters(index);
    REQUIRE(counters);
    // The device's own layout decodes the same bytes, which gives a reference for the counters
    // that does not pass through RunModel.
    const auto decoded = device.layout.decode(device.host_result, device.clock_hz);
    REQUIRE(decoded);
    const auto& samples = decoded->tiles[index].samples;
    REQUIRE(counters->size() == samples.size());
    for (std::size_t step = 0; step < samples.size(); ++step) {
      CHECK((*counters)[step].start == samples[step].start_cycle);
      CHECK((*counters)[step].end == samples[step].end_cycle);
    }
  }
  // The run tile 99 does not make the load fail. It stays in the run at position 8, with no
  // program and no steps.
  CHECK_FALSE(loaded.program_index(8));
  CHECK(loaded.steps(8).empty());
  // The way back from a logical tile to its position in the run.
  CHECK(loaded.run_tile_of(loaded.tile(3).logical_tile) == 3u);
  CHECK_FALSE(loaded.run_tile_of(200));
}

} // namespace
