// The checks find each kind of broken program and run and say where it lies;
// a program and run as generated and simulated pass them.
#include <vorn/testing/simulated_run.hpp>
#include <vorn/timeline.hpp>
#include <vorn/validation.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <random>
#include <tuple>

namespace {

using namespace vorn_compiler;
using vorn_model::Program;
using vorn_validation::Problem;

// Fixed arguments matter here: the cases below count on this one program having 6 tiles, 4 phases
// numbered 0 to 3, exchange phases at 0 and 2, and three epochs in phase 0. Another seed or size
// can make their indexes and expected texts wrong.
Program small_program() {
  return vorn_workload::generate_workload(9, {.tiles = 6, .layers = 1});
}

// Takes the program by value because the model consumes it. The temporary model outlives the call
// that reads it, and the returned problems own their strings, so nothing refers to the model
// afterwards.
std::vector<Problem> program_problems(Program program) {
  return vorn_validation::validate_program(vorn_model::ProgramModel(std::move(program)));
}

/// The first problem of `problems`, with words its place and text contain.
void require_first(const std::vector<Problem>& problems, const std::string& where,
                   const std::string& what) {
  // Must stop the test here, as `front()` on an empty vector is undefined. Only the first problem
  // is compared, so a case may cause later ones too; the order is that of the checker: tile count,
  // phases, allocations, shared bytes, bindings, initial buffers, programs.
  REQUIRE_FALSE(problems.empty());
  CHECK_THAT(problems.front().where, Catch::Contains(where));
  CHECK_THAT(problems.front().what, Catch::Contains(what));
}

} // namespace

TEST_CASE("a generated program passes its checks", "[validation]") {
  CHECK(program_problems(small_program()).empty());
}

TEST_CASE("each broken program is found where it is broken", "[validation]") {
  // `change` damages a fresh program in place; `where` and `what` are pieces of the expected
  // problem's texts, not the whole of them.
  struct Case {
    std::string name;
    std::function<void(Program&)> change;
    std::string where;
    std::string what;
  };
  // The values sit just past a limit where they can. 1473 tiles is one more than the board has.
  // Address 0xe7f00 leaves 0x100 bytes before 0xe8000, so allocation 2 has to be larger than 256
  // bytes to be refused. A file offset of 2^64 - 2 leaves room for a size of 1, so a larger slice
  // ends too far.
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
       [](Program& p) {
         // Phase 99 is refused before the phase list is indexed with it, and the walk goes on with
         // the next step.
         p.programs[4].steps.emplace_back(LoweredTileStep::IdleCompute{OpId{1}, 99});
       },
       "tile 4, lowered step", "phase 99 is not in the schedule, which has 4 phases"},
      {"a compute step in an exchange phase",
       [](Program& p) {
         // `std::get` throws when step 0 is not an exchange step, so this line makes sure that the
         // step replaced next is one. The epoch it writes goes away with the step.
         std::get<LoweredTileStep::Exchange>(p.programs[0].steps[0]).epoch = 0;
         // Without epoch 0 the following exchange step is out of sequence as well, but the wrong
         // kind at step 0 is reported earlier and so stays the first problem.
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
         // The end, 1, lies before the start, 3. Such a range is never live, so the search for
         // shared bytes leaves this allocation out and cannot add a clash with a neighbour.
         p.graph.schedule.allocations[4].live_from = 3;
         p.graph.schedule.allocations[4].live_until = 1;
       },
       "allocation 4", "its live range ends at phase 1, before it starts at phase 3"},
      {"a slice whose end is beyond 2^64",
       [](Program& p) { p.graph.host_inputs[0].slices[0].file_offset = ~0ull - 1; },
       "host input binding 0 (input), slice 0", "end beyond 2^64 bytes"},
      {"fewer input addresses than inputs",
       [](Program& p) {
         // Only the first compute command of tile 2 loses an address, so one step is at fault.
         // That command needs at least one address, as `pop_back()` on an empty list is undefined.
         // The expected text leaves the counts out, since they depend on the command found.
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
         // The phase must be an exchange phase with at least two transfers. The source tile, which
         // is checked before the destination, stays valid, so the destination gives the first
         // problem.
         std::get<Phase::Exchange>(p.graph.schedule.phases[2]).transfers[1].destination_tile = 40;
       },
       "phase 2, transfer 1", "destination tile 40 is not below the tile count 6"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    // Made anew for each case, so that no damage carries over to the next.
    auto program = small_program();
    test.change(program);
    const auto problems = program_problems(std::move(program));
    // Tile 3 is left with epochs 0 and 2 in phase 0. The walk expects 1, finds 2 and then expects
    // 3, so one gap gives one problem. The comparison between tiles runs after all walks and adds
    // the second: 2 epochs against the most of any tile, 3.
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

TEST_CASE("live allocations that share bytes are found, naming the tile, both allocations and "
          "the bytes; apart in time, in bytes or on another tile they pass",
          "[validation]") {
  // Allocations added to a generated program above the addresses it uses:
  // tile, address, size, live from, live until.
  using Added =
      std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>;
  // The texts write `A0`, `A1` for the added allocations, as their real numbers depend on how many
  // the generated program already has.
  struct Case {
    std::string name;
    std::vector<Added> added;
    /// What the first problem says; empty when the program passes.
    std::string what;
  };
  // The cases reach both neighbours the sweep looks at. For 0xe0800 the entry below, A0, ends at
  // 0xe1000 and so covers it, although A1 lies between A0 and the end of memory. For 0xe0020 with
  // size 0x100 the entry below ends at 0xe0010, but the one above starts at 0xe0100, before the
  // new end 0xe0120. Where one range ends at phase 2 and the other starts there, the first is
  // dropped before the lookup.
  const std::vector<Case> cases{
      {"the same bytes while both are live",
       {{0, 0xe0000, 0x100, 0, 2}, {0, 0xe0080, 0x100, 1, 3}},
       "shares bytes 0xe0080 to 0xe0100 of tile 0 with allocation A0 (tensor 1000) while both "
       "are live, from phase 1"},
      {"one ends where the other starts",
       {{0, 0xe0000, 0x100, 0, 2}, {0, 0xe0080, 0x100, 2, 4}},
       ""},
      {"side by side", {{0, 0xe0000, 0x100, 0, 4}, {0, 0xe0100, 0x100, 0, 4}}, ""},
      {"inside a large one, past a small one above it",
       {{0, 0xe0000, 0x1000, 0, 4}, {0, 0xe2000, 0x10, 0, 4}, {0, 0xe0800, 0x10, 1, 2}},
       "shares bytes 0xe0800 to 0xe0810 of tile 0 with allocation A0 (tensor 1000)"},
      {"reaching into the one above",
       {{0, 0xe0000, 0x10, 0, 4}, {0, 0xe0100, 0x10, 0, 4}, {0, 0xe0020, 0x100, 3, 4}},
       "shares bytes 0xe0100 to 0xe0110 of tile 0 with allocation A1 (tensor 1001)"},
      {"live until the end, met much later",
       {{0, 0xe0000, 0x100, 0, ~0ull}, {0, 0xe00f0, 0x100, 3, 4}},
       "of tile 0 with allocation A0 (tensor 1000) while both are live, from phase 3"},
      {"empty", {{0, 0xe0000, 0x100, 0, 4}, {0, 0xe0080, 0, 0, 4}}, ""},
      {"on another tile", {{0, 0xe0000, 0x100, 0, 4}, {1, 0xe0000, 0x100, 0, 4}}, ""},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    auto program = small_program();
    auto& allocations = program.graph.schedule.allocations;
    // The number `A0` will get, read before anything is added. `allocations` refers into `program`
    // and must not be used once the program is moved away.
    const auto first = allocations.size();
    for (std::size_t index = 0; index < test.added.size(); ++index) {
      const auto& [tile, address, size, from, until] = test.added[index];
      // Tensor numbers from 1000 let the expected texts name them directly: A1 holds tensor 1001.
      allocations.push_back(Allocation{.tensor = TensorId{1000 + index},
                                       .tile = tile,
                                       .address = address,
                                       .size = size,
                                       .live_from = from,
                                       .live_until = until,
                                       .kind = AllocationKind::Home{}});
    }
    const auto problems = program_problems(std::move(program));
    if (test.what.empty()) {
      // No problem of any kind may appear, so the added allocations must also lie on tiles below 6
      // and end by 0xe8000, the end of tile memory.
      CHECK(problems.empty());
      continue;
    }
    // "A0" is the first allocation added, and so on.
    auto what = test.what;
    // With 40 allocations in the generated program, `A1` would become 41. One replacement for each
    // name is enough, as a text names an allocation once, and the lower-case hex digits of the
    // addresses cannot match the capital A.
    for (std::size_t index = 0; index < test.added.size(); ++index) {
      const auto name = "A" + std::to_string(index);
      if (const auto at = what.find(name); at != std::string::npos) {
        what.replace(at, name.size(), std::to_string(first + index));
      }
    }
    // A clash is reported once, on the allocation that comes later in the sweep. Exactly one
    // problem also shows that the added allocations break no other rule.
    REQUIRE(problems.size() == 1);
    CHECK_THAT(problems.front().where, Catch::StartsWith("allocation "));
    CHECK_THAT(problems.front().what, Catch::Contains(what));
  }
}

TEST_CASE("allocations that share bytes are listed tile after tile, each tile's in the order "
          "their ranges start",
          "[validation]") {
  // Tile, address, live from, in the order added; each 0x100 bytes, live
  // until phase 4. Tile 65535, the highest a record can name, is beyond the
  // schedule and still swept.
  using Added = std::tuple<std::uint16_t, std::uint32_t, std::uint64_t>;
  // Tile 5's second entry starts at phase 0 and is swept before its first, which starts at phase
  // 2, so the problem lies on the first. The entries of tile 0 start together, and the lower
  // number goes first. The tiles are added as 5, 0, 65535 but must be listed as 0, 5, 65535.
  const std::vector<Added> added{{5, 0xe0000, 2}, {5, 0xe0080, 0},     {0, 0xe0000, 0},
                                 {0, 0xe0000, 0}, {65535, 0xe0000, 1}, {65535, 0xe0040, 1}};
  auto program = small_program();
  auto& allocations = program.graph.schedule.allocations;
  const auto first = allocations.size();
  for (std::size_t index = 0; index < added.size(); ++index) {
    const auto& [tile, address, from] = added[index];
    allocations.push_back(Allocation{.tensor = TensorId{1000 + index},
                                     .tile = tile,
                                     .address = address,
                                     .size = 0x100,
                                     .live_from = from,
                                     .live_until = 4,
                                     .kind = AllocationKind::Home{}});
  }
  std::vector<std::string> shared;
  for (const auto& problem : program_problems(std::move(program))) {
    // The allocations on tile 65535 are also reported for a tile number that is not below 6, so
    // other problems are filtered out here.
    if (problem.what.starts_with("shares bytes")) {
      // The text is cut before " while", which leaves out the phase from which both are live.
      shared.push_back(problem.where + ": " + problem.what.substr(0, problem.what.find(" while")));
    }
  }
  const auto name = [&](std::size_t index) {
    return "allocation " + std::to_string(first + index) + " (tensor " +
           std::to_string(1000 + index) + ")";
  };
  // Each range is the overlap of two 0x100-byte allocations. On tile 5, 0xe0000 to 0xe0100 and
  // 0xe0080 to 0xe0180 share 0xe0080 to 0xe0100.
  CHECK(shared == std::vector<std::string>{
                      name(3) + ": shares bytes 0xe0000 to 0xe0100 of tile 0 with " + name(2),
                      name(0) + ": shares bytes 0xe0080 to 0xe0100 of tile 5 with " + name(1),
                      name(5) + ": shares bytes 0xe0040 to 0xe0100 of tile 65535 with " + name(4)});
}

TEST_CASE("a simulated run passes its checks and each broken run is found", "[validation]") {
  const vorn_runtime::testing::SimulatedRun simulated(
      {},
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
  // Refers to the run inside `simulated`, which has to outlive it. Every case below damages a
  // copy.
  const auto& good = simulated.run().run();
  // The hash of the undamaged run. It stays right in the case that overwrites the copy's own hash,
  // which is what makes the two differ.
  const auto& hash = good.program_sha256;
  CHECK(vorn_validation::validate_run(simulated.run(), hash).empty());

  struct Case {
    std::string name;
    std::function<void(vorn_model::Run&)> change;
    std::string where;
    std::string what;
  };
  // Each case breaks one rule. Moving tile 2's region to 4 bytes after the start of tile 1's puts
  // it one 32-bit counter further on, inside tile 1's counters. Cutting one byte off the host
  // result leaves tile 5's region too short.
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
    // Overlapping regions also read another tile's counters as their own, so
    // the problem may come after others.
    const auto found = std::any_of(problems.begin(), problems.end(), [&](const Problem& problem) {
      // Both texts must match in the same problem; a place from one and a message from another do
      // not count.
      return problem.where.find(test.where) != std::string::npos &&
             problem.what.find(test.what) != std::string::npos;
    });
    CHECK(found);
  }
}

TEST_CASE("problems as JSON: each field from its problem, with its file", "[validation][json]") {
  // The second entry holds what a JSON writer has to escape or replace: quotes in the file name, a
  // control character, and the byte 0xff, which is never valid in UTF-8.
  const std::vector<vorn_validation::FileProblem> problems{
      {"program.json", {"tile 3, lowered step 1", "epoch 2 of phase 0 where epoch 1 comes next"}},
      {"run \"1\".vrun", {"run", "name </script> \x01 \xff"}},
  };
  // The empty span covers the other value of `valid`, and an empty `problems` array.
  for (const auto& listed : {std::span<const vorn_validation::FileProblem>(problems),
                             std::span<const vorn_validation::FileProblem>()}) {
    std::string out;
    vorn_validation::write_problems_json(listed, vorn_text::append_to(out));
    // Throws on malformed JSON, so a missing escape or a raw invalid byte fails the test before
    // any field is compared.
    const auto parsed = nlohmann::json::parse(out);
    CHECK(parsed["valid"] == listed.empty());
    REQUIRE(parsed["problems"].size() == listed.size());
    for (std::size_t index = 0; index < listed.size(); ++index) {
      const auto& problem = parsed["problems"][index];
      CHECK(problem["file"] == listed[index].file);
      CHECK(problem["where"] == listed[index].problem.where);
      // The byte 0xff cannot come back unchanged, so the expected text goes through the same
      // replacement of invalid UTF-8.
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
  // A copy, taken before the run is moved into the model below.
  const auto hash = run.program_sha256;
  // Profiled at the granularity the header now claims, so that header and profile agree. Only the
  // recorded counters, taken phase by phase, do not fit them.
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

namespace {

/// A run's counters to edit word by word: the `word`th 32-bit counter of run
/// tile `tile`'s region.
struct CounterEditor {
  // Held by value, so edits leave the simulated run alone. It is moved out once the edits are
  // done.
  vorn_model::Run run;

  // The byte offset of a counter in the host result: word 3 starts 12 bytes into the tile's
  // region. Neither index is checked, so callers must stay within the host result.
  [[nodiscard]] std::size_t at(std::size_t tile, std::size_t word) const {
    return run.output_offset + run.tiles[tile].file_offset + 4 * word;
  }
  [[nodiscard]] std::uint32_t get(std::size_t tile, std::size_t word) const {
    std::uint32_t value = 0;
    for (std::size_t byte = 0; byte < 4; ++byte) {
      // Counters are stored lowest byte first: the bytes 78 56 34 12 read as 0x12345678. Each byte
      // is widened before the shift, so that the highest one fits in an unsigned value.
      value |= std::uint32_t{run.host_result[at(tile, word) + byte]} << (8 * byte);
    }
    return value;
  }
  void set(std::size_t tile, std::size_t word, std::uint32_t value) {
    for (std::size_t byte = 0; byte < 4; ++byte) {
      // The reverse of `get`: the shift brings byte 0, the lowest, out first, and the cast keeps
      // just its 8 bits.
      run.host_result[at(tile, word) + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
    }
  }
};

// Half the range of a 32-bit counter, 2^31 cycles. Counters wrap, so a read of 5 after a read of
// 10 differs by 0xfffffffb; differences from this value up count as running backwards, and a step
// must be shorter.
constexpr std::uint32_t HALF_RANGE = 0x8000'0000u;

/// The small run these tests damage, its counters in the boundary or the
/// pair format.
vorn_runtime::testing::SimulatedRun small_run(bool boundary) {
  // Only the counter format differs between the two runs. Workload and seed stay the same.
  vorn_workload::DeviceOptions device;
  device.boundary_samples = boundary;
  return vorn_runtime::testing::SimulatedRun(
      device,
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
}

} // namespace

TEST_CASE("counters that run backwards are found on their tile in both formats", "[validation]") {
  struct Case {
    std::string name;
    bool boundary;
    /// Changes run tile 2's counters.
    std::function<void(CounterEditor&)> change;
    std::string what;
  };
  // Pair format: words 2k and 2k + 1 are step k's start and end. Boundary
  // format: word k is where step k starts and step k - 1 ends.
  const std::vector<Case> cases{
      {"pairs: an end before its start", false,
       [](CounterEditor& edit) { edit.set(2, 3, edit.get(2, 3) - 1'000'000); },
       "runs backwards within step 1"},
      {"pairs: a start before the previous end", false,
       [](CounterEditor& edit) { edit.set(2, 2, edit.get(2, 2) - 5'000'000); },
       "at the start of step 1"},
      {"pairs: a step of exactly 2^31 cycles", false,
       [](CounterEditor& edit) { edit.set(2, 1, edit.get(2, 0) + HALF_RANGE); },
       "runs backwards within step 0"},
      {"boundaries: a read before the one before it", true,
       [](CounterEditor& edit) { edit.set(2, 2, edit.get(2, 1) - 1); },
       "runs backwards within step 1"},
      {"boundaries: a step of exactly 2^31 cycles", true,
       [](CounterEditor& edit) { edit.set(2, 1, edit.get(2, 0) + HALF_RANGE); },
       "2^31 cycles or more between consecutive counter reads"},
  };
  // The fixed amounts must be larger than what they undo: step 1 has to take fewer than 1,000,000
  // cycles for its end to land before its start, and moving its start back 5,000,000 has to pass
  // the end of step 0. Adding 2^31 may wrap around, which is well defined for unsigned values.
  for (const auto& test : cases) {
    INFO(test.name);
    const auto simulated = small_run(test.boundary);
    const auto& hash = simulated.run().run().program_sha256;
    // The run has to pass in this format before the damage, or the problem found later could have
    // another cause.
    REQUIRE(vorn_validation::validate_run(simulated.run(), hash).empty());
    CounterEditor edit{simulated.run().run()};
    test.change(edit);
    const auto broken = simulated.with_run(std::move(edit.run));
    const auto problems = vorn_validation::validate_run(broken, hash);
    // One problem for the tile, even when one edit upsets two steps: with boundaries, raising word
    // 1 by 2^31 makes step 0 too long and also puts word 2 behind word 1.
    REQUIRE(problems.size() == 1);
    CHECK(problems.front().where == "run tile 2 (logical tile 2)");
    CHECK_THAT(problems.front().what, Catch::Contains(test.what));
    // Whatever reads counters past validation refuses them the same way.
    const auto timeline = vorn_timeline::Timeline::build(broken, vorn_timeline::TimeUnit::Cycles);
    // Has to hold before `error()` is read, as only a failed build has an error.
    REQUIRE_FALSE(timeline.has_value());
    CHECK_THAT(to_string(timeline.error()), Catch::Contains(test.what));
  }
}

TEST_CASE("random counters are refused or read, never shown as steps of billions of cycles",
          "[validation]") {
  for (const bool boundary : {true, false}) {
    const auto simulated = small_run(boundary);
    const auto& hash = simulated.run().run().program_sha256;
    // `std::mt19937` gives the same numbers for a seed on every platform, so the seed in a failure
    // message is enough to repeat the case.
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      INFO("boundary " << boundary << ", seed " << seed);
      CounterEditor edit{simulated.run().run()};
      std::mt19937 random(seed);
      // The bytes from tile 2's first counter to the end of the host result, not just that tile's
      // region, so the random words may run on into counters stored after it.
      const auto region = edit.run.host_result.size() - edit.at(2, 0);
      // At most 8 words, and only whole ones that fit: with 20 bytes left, 5 are written. This
      // keeps `set` within the host result.
      for (std::size_t word = 0; word < std::min<std::size_t>(region / 4, 8); ++word) {
        // The generator's result type may be wider than 32 bits, hence the cast.
        edit.set(2, word, static_cast<std::uint32_t>(random()));
      }
      const auto run = simulated.with_run(std::move(edit.run));
      const auto valid = vorn_validation::validate_run(run, hash).empty();
      const auto timeline = vorn_timeline::Timeline::build(run, vorn_timeline::TimeUnit::Cycles);
      // Validation and the timeline must agree in both directions: a run that passes can be built,
      // and a run that is refused cannot.
      CHECK(valid == timeline.has_value());
      if (timeline) {
        for (std::size_t tile = 0; tile < timeline->tiles().size(); ++tile) {
          const auto spans = timeline->spans(tile);
          REQUIRE(spans.has_value());
          for (const auto& span : *spans) {
            // A step that ran back by one cycle would show as 4294967295 cycles if the unsigned
            // difference were taken as it is.
            CHECK(span.end_cycle - span.start_cycle < HALF_RANGE);
          }
        }
      }
    }
  }
}

TEST_CASE("a run whose counters never advance is named as such", "[validation]") {
  const vorn_runtime::testing::SimulatedRun simulated(
      {},
      {.seed = 9, .tiles = 6, .layers = 1, .granularity = vorn_runtime::ProfileGranularity::Phase});
  auto run = simulated.run().run();
  // A copy, as the run is moved away in the same call that reads the hash.
  const auto hash = run.program_sha256;
  // Every byte from the output offset on is the same, so each counter reads 0x5a5a5a5a wherever
  // its region starts. All differences are 0 and nothing runs backwards, so only a check for
  // counters that stand still can find it.
  std::fill(run.host_result.begin() + static_cast<std::ptrdiff_t>(run.output_offset),
            run.host_result.end(), std::uint8_t{0x5a});
  const auto problems = vorn_validation::validate_run(simulated.with_run(std::move(run)), hash);
  // One problem for the whole run, not one for each of its 6 tiles.
  REQUIRE(problems.size() == 1);
  CHECK(problems.front().where == "run");
  CHECK_THAT(problems.front().what, Catch::Contains("counters never advance"));
}
