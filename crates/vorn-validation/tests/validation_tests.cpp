// The checks find each kind of broken program and run and say where it lies;
// a program and run as generated and simulated pass them.
#include <vorn/testing/simulated_run.hpp>
#include <vorn/validation.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <functional>

namespace {

using namespace vorn_compiler;
using vorn_model::Program;
using vorn_validation::Problem;

Program small_program() {
  return vorn_workload::generate_workload(9, {.tiles = 6, .layers = 1});
}

std::vector<Problem> program_problems(Program program) {
  return vorn_validation::validate_program(vorn_model::ProgramModel(std::move(program)));
}

/// The first problem of `problems`, with words its place and text contain.
void require_first(const std::vector<Problem>& problems, const std::string& where,
                   const std::string& what) {
  REQUIRE_FALSE(problems.empty());
  CHECK_THAT(problems.front().where, Catch::Contains(where));
  CHECK_THAT(problems.front().what, Catch::Contains(what));
}

} // namespace

TEST_CASE("a generated program passes its checks", "[validation]") {
  CHECK(program_problems(small_program()).empty());
}

TEST_CASE("each broken program is found where it is broken", "[validation]") {
  struct Case {
    std::string name;
    std::function<void(Program&)> change;
    std::string where;
    std::string what;
  };
  const std::vector<Case> cases{
      {"a board too large", [](Program& p) { p.graph.schedule.tile_count = 1473; }, "schedule",
       "the r816 board has 1472 tiles"},
      {"a program for tile 65535", [](Program& p) { p.programs[5].tile = 65535; }, "program 5",
       "tile 65535, which is not below the tile count 6"},
      {"two programs for one tile", [](Program& p) { p.programs.push_back(p.programs[2]); },
       "program 6", "second program for tile 2 (program 2 is the first)"},
      {"a tile without a program", [](Program& p) { p.programs.pop_back(); }, "programs",
       "1 tile of the schedule have no lowered program: 5"},
      {"a dropped epoch",
       [](Program& p) { p.programs[3].steps.erase(p.programs[3].steps.begin() + 1); },
       "tile 3, lowered step 1", "epoch 2 of phase 0 where epoch 1 comes next"},
      {"a trailing step back in phase 0",
       [](Program& p) { p.programs[1].steps.push_back(p.programs[1].steps.front()); },
       "tile 1, lowered step", "phase 0 comes again after phase 3"},
      {"a step of a phase that does not exist",
       [](Program& p) { p.programs[4].steps.push_back(LoweredTileStep::IdleCompute{OpId{1}, 99}); },
       "tile 4, lowered step", "phase 99 is not in the schedule, which has 4 phases"},
      {"a compute step in an exchange phase",
       [](Program& p) {
         std::get<LoweredTileStep::Exchange>(p.programs[0].steps[0]).epoch = 0;
         p.programs[0].steps[0] = LoweredTileStep::IdleCompute{OpId{1}, 0};
       },
       "tile 0, lowered step 0", "a compute step in phase 0, which is an exchange phase"},
      {"an allocation beyond the board",
       [](Program& p) { p.graph.schedule.allocations[7].tile = 6; }, "allocation 7",
       "tile 6 is not below the tile count 6"},
      {"an allocation past tile memory",
       [](Program& p) { p.graph.schedule.allocations[2].address = 0xe7f00; }, "allocation 2",
       "outside tile memory (0x4c000 to 0xe8000)"},
      {"a slice on tile 99999", [](Program& p) { p.graph.host_inputs[0].slices[0].tile = 99999; },
       "host input binding 0 (input), slice 0", "physical tile 99999 is not on the r816 board"},
      {"a reversed live range",
       [](Program& p) {
         p.graph.schedule.allocations[4].live_from = 3;
         p.graph.schedule.allocations[4].live_until = 1;
       },
       "allocation 4", "its live range ends at phase 1, before it starts at phase 3"},
      {"a slice whose end is beyond 2^64",
       [](Program& p) { p.graph.host_inputs[0].slices[0].file_offset = ~0ull - 1; },
       "host input binding 0 (input), slice 0", "end beyond 2^64 bytes"},
      {"fewer input addresses than inputs",
       [](Program& p) {
         for (auto& step : p.programs[2].steps) {
           if (auto* command = std::get_if<LoweredComputeCommand>(&step)) {
             command->input_addresses.pop_back();
             return;
           }
         }
       },
       "tile 2, lowered step", "inputs but"},
      {"a transfer to a tile beyond the schedule",
       [](Program& p) {
         std::get<Phase::Exchange>(p.graph.schedule.phases[2]).transfers[1].destination_tile = 40;
       },
       "phase 2, transfer 1", "destination tile 40 is not below the tile count 6"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    auto program = small_program();
    test.change(program);
    const auto problems = program_problems(std::move(program));
    if (test.name == "a dropped epoch") {
      // The tile also runs one epoch fewer than the others.
      REQUIRE(problems.size() == 2);
      CHECK_THAT(problems[1].what,
                 Catch::Contains("runs 2 exchange epochs where other tiles run 3"));
      CHECK_THAT(problems[0].what, Catch::Contains(test.what));
      continue;
    }
    require_first(problems, test.where, test.what);
  }
}

TEST_CASE("a simulated run passes its checks and each broken run is found", "[validation]") {
  const vorn_runtime::testing::SimulatedRun simulated(
      {},
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
  const auto& good = simulated.run().run();
  const auto& hash = good.program_sha256;
  CHECK(vorn_validation::validate_run(simulated.run(), hash).empty());

  struct Case {
    std::string name;
    std::function<void(vorn_model::Run&)> change;
    std::string where;
    std::string what;
  };
  const std::vector<Case> cases{
      {"another program", [](vorn_model::Run& run) { run.program_sha256 = std::string(64, 'd'); },
       "run", "recorded for the program with SHA-256 dddd"},
      {"a 0 Hz clock", [](vorn_model::Run& run) { run.clock_hz = 0; }, "run",
       "clock frequency is 0 Hz"},
      {"a 1 Hz clock", [](vorn_model::Run& run) { run.clock_hz = 1; }, "run",
       "1 Hz, outside the range of 1000 to 1000000000000 Hz"},
      {"the largest clock", [](vorn_model::Run& run) { run.clock_hz = ~0ull; }, "run",
       "18446744073709551615 Hz, outside the range"},
      {"no tiles", [](vorn_model::Run& run) { run.tiles.clear(); }, "run",
       "6 of the program's 6 tiles are not in the run: 0, 1, 2, 3, 4, 5"},
      {"a tile dropped in the middle",
       [](vorn_model::Run& run) { run.tiles.erase(run.tiles.begin() + 3); }, "run",
       "1 of the program's 6 tiles are not in the run: 3"},
      {"a short host result",
       [](vorn_model::Run& run) { run.host_result.resize(run.host_result.size() - 1); },
       "run tile 5 (logical tile 5)", "need"},
      {"a wrong physical tile", [](vorn_model::Run& run) { run.tiles[1].physical_tile = 7; },
       "run tile 1", "logical tile 1 is physical tile 2 on the r816 board"},
      {"a tile twice", [](vorn_model::Run& run) { run.tiles[3].logical_tile = 2; }, "run tile 3",
       "logical tile 2 is already run tile 2"},
      {"overlapping regions",
       [](vorn_model::Run& run) { run.tiles[2].file_offset = run.tiles[1].file_offset + 4; },
       "run tile", "overlap those of run tile"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    auto run = good;
    test.change(run);
    const auto problems = vorn_validation::validate_run(simulated.with_run(std::move(run)), hash);
    REQUIRE_FALSE(problems.empty());
    CHECK_THAT(problems.front().where, Catch::Contains(test.where));
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
  }
}

TEST_CASE("problems as JSON: each field from its problem, with its file", "[validation][json]") {
  const std::vector<vorn_validation::FileProblem> problems{
      {"program.json", {"tile 3, lowered step 1", "epoch 2 of phase 0 where epoch 1 comes next"}},
      {"run \"1\".vrun", {"run", "name </script> \x01 \xff"}},
  };
  for (const auto& listed : {std::span<const vorn_validation::FileProblem>(problems),
                             std::span<const vorn_validation::FileProblem>()}) {
    std::string out;
    vorn_validation::write_problems_json(listed, vorn_text::append_to(out));
    const auto parsed = nlohmann::json::parse(out);
    CHECK(parsed["valid"] == listed.empty());
    REQUIRE(parsed["problems"].size() == listed.size());
    for (std::size_t index = 0; index < listed.size(); ++index) {
      const auto& problem = parsed["problems"][index];
      CHECK(problem["file"] == listed[index].file);
      CHECK(problem["where"] == listed[index].problem.where);
      CHECK(problem["what"] == vorn_text::replace_invalid_utf8(listed[index].problem.what));
    }
  }
}

TEST_CASE("a header that says a coarser granularity than was recorded is found", "[validation]") {
  const vorn_runtime::testing::SimulatedRun simulated(
      {},
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
  auto run = simulated.run().run();
  run.granularity = vorn_runtime::ProfileGranularity::Graph;
  const auto hash = run.program_sha256;
  auto profiles = simulated.program().profile(run.granularity);
  REQUIRE(profiles.has_value());
  const vorn_model::RunModel coarser(simulated.program(), std::move(run),
                                     vorn_model::CompactProfile::of(*profiles));
  const auto problems = vorn_validation::validate_run(coarser, hash);
  REQUIRE(problems.size() == 1);
  CHECK(problems.front().where == "run");
  CHECK_THAT(problems.front().what, Catch::Contains("at graph granularity take") &&
                                        Catch::Contains("another granularity"));
}

TEST_CASE("pair counters out of order are found on their tile", "[validation]") {
  vorn_workload::DeviceOptions pairs;
  pairs.boundary_samples = false;
  const vorn_runtime::testing::SimulatedRun simulated(
      pairs,
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
  const auto& good = simulated.run().run();
  REQUIRE(vorn_validation::validate_run(simulated.run(), good.program_sha256).empty());
  // The counter at `word` of run tile 2's region: a start/end pair per step.
  const auto with_counter = [&](std::size_t word, std::int64_t change) {
    auto run = good;
    const auto at = run.output_offset + run.tiles[2].file_offset + 4 * word;
    std::uint32_t value = 0;
    for (std::size_t byte = 0; byte < 4; ++byte) {
      value |= std::uint32_t{run.host_result[at + byte]} << (8 * byte);
    }
    value = static_cast<std::uint32_t>(static_cast<std::int64_t>(value) + change);
    for (std::size_t byte = 0; byte < 4; ++byte) {
      run.host_result[at + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
    }
    return simulated.with_run(std::move(run));
  };
  struct Case {
    std::string name;
    std::size_t word;
    std::int64_t change;
    std::string what;
  };
  const std::vector<Case> cases{
      {"an end before its start", 3, -1'000'000, "runs backwards within step 1"},
      {"a start before the previous end", 2, -5'000'000, "at the start of step 1"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto problems =
        vorn_validation::validate_run(with_counter(test.word, test.change), good.program_sha256);
    REQUIRE(problems.size() == 1);
    CHECK(problems.front().where == "run tile 2 (logical tile 2)");
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
  }
}
