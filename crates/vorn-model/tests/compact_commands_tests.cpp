// The compact kernel commands give back every command exactly (generated,
// random and hand-made schedules, texts of any bytes, numbers at their limits),
// a batch of tiles' commands with the phase's first ahead of them, and the
// metadata every command of a phase shares; the model that holds them profiles
// as the records do.
#include <vorn/compact_commands.hpp>
#include <vorn/model.hpp>
#include <vorn/testing/random_inputs.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_compiler::Schedule;
using vorn_model::CompactCommands;
using vorn_runtime::ProfileGranularity;
using vorn_runtime::testing::SeededSource;

constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();

/// Commands a generated workload does not make: texts of any bytes, empty
/// lists and metadata, numbers at their limits, a compute phase without
/// commands, tiles out of order and one tile twice.
Schedule unusual_schedule() {
  const KernelCommand bare{};
  // Tile 65535 is the highest a 16-bit number holds. The operation text is built with an explicit
  // length of 6 because it has a zero byte inside; without the length it would end after "op". The
  // text "same" is both the role here and a metadata value, so one text serves two fields.
  const KernelCommand full{
      .tile = 65535,
      .output = {MOST},
      .inputs = {{0}, {MOST}},
      .arguments = {std::numeric_limits<std::uint32_t>::max(), 0},
      .specialization = {.operation = std::string("op\0\"<\xff", 6),
                         .shape = {MOST, 0, 3},
                         .worker_count = 255,
                         .role = "same",
                         .alignment = std::numeric_limits<std::uint32_t>::max()},
      .metadata = {{"", ""}, {"label", "same"}, {"\x01\x7f", "\xc3\x28 not UTF-8"}}};
  auto second = full;
  second.tile = 2;
  // Now second differs from full only in its tile and in this one value, which tells apart
  // commands that agree in nearly everything else.
  second.metadata["label"] = "other";
  auto third = bare;
  // Tile 2 now has two commands in the same phase. With the order full, bare, second, third, the
  // phase lists tiles 65535, 0, 2, 2, so neither sorted nor unique tiles can be assumed.
  third.tile = 2;
  // The phases mix the cases by index: 0 an exchange, 1 four commands, 2 a compute phase with
  // none, 3 an exchange without transfers, 4 a single command. The tile count of 3 is lower than
  // tile 65535 named by a command, and the commands still have to come back unchanged.
  return Schedule{
      .layouts = {},
      .phases =
          {Phase::Exchange{
               .transfers = {{.source_tile = 1, .destination_tile = 2, .tensor = {3}, .bytes = 4}}},
           Phase::Compute{.op = {MOST}, .commands = {full, bare, second, third}},
           Phase::Compute{.op = {1}, .commands = {}}, Phase::Exchange{.transfers = {}},
           Phase::Compute{.op = {0}, .commands = {second}}},
      .allocations = {},
      .tile_count = 3,
      .peak_sram = {}};
}

std::vector<std::pair<std::string, Schedule>> schedules() {
  std::vector<std::pair<std::string, Schedule>> made{
      {"empty", Schedule{}},
      {"unusual", unusual_schedule()},
      {"generated",
       vorn_workload::generate_workload(7, {.tiles = 70, .layers = 2, .gemm_commands_per_tile = 2})
           .graph.schedule}};
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    SeededSource source(seed);
    // The seed goes into the name, which the tests print through INFO, so a failing case can be
    // told from its neighbours.
    made.emplace_back("random, seed " + std::to_string(seed),
                      vorn_runtime::testing::random_schedule(source, 8, 6, 16));
  }
  return made;
}

const std::vector<KernelCommand>& commands_of(const Schedule& schedule, std::size_t phase) {
  // The function returns a reference, so phases that are not compute phases need an empty list
  // that outlives the call; a local one would dangle. Callers therefore cannot tell an exchange
  // from a compute phase without commands, and do not need to.
  static const std::vector<KernelCommand> none;
  const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase]);
  return compute != nullptr ? compute->commands : none;
}

TEST_CASE("the compact commands give back every command exactly", "[compact]") {
  for (const auto& [name, original] : schedules()) {
    INFO(name);
    // take_from empties the schedule it is given, so it works on a copy and the original stays as
    // the reference to compare with.
    auto bare = original;
    const auto commands = CompactCommands::take_from(bare);
    REQUIRE(commands.phase_count() == original.phases.size());
    // Asking for a phase past the end gives nothing instead of failing. The first such index and
    // the largest possible one are both tried, the latter to catch arithmetic that would overflow
    // on the index.
    CHECK(commands.size(original.phases.size()) == 0);
    CHECK(commands.tiles(MOST).empty());
    for (std::size_t phase = 0; phase < original.phases.size(); ++phase) {
      INFO("phase " << phase);
      const auto& expected = commands_of(original, phase);
      // Taking the commands out leaves the phase itself in place with its op, so phase indexes
      // still mean the same in the bare schedule. Phases of other kinds must not change at all.
      if (const auto* compute = std::get_if<Phase::Compute>(&bare.phases[phase])) {
        CHECK(compute->commands.empty());
        CHECK(compute->op == std::get<Phase::Compute>(original.phases[phase]).op);
      } else {
        CHECK(bare.phases[phase] == original.phases[phase]);
      }
      // This stops the test on a mismatch, because the loop below indexes the compact side by the
      // expected count.
      REQUIRE(commands.size(phase) == expected.size());
      for (std::size_t index = 0; index < expected.size(); ++index) {
        CHECK(commands.tiles(phase)[index] == expected[index].tile);
        CHECK(commands.command(phase, index) == expected[index]);
        CHECK(commands.operation(phase, index) == expected[index].specialization.operation);
      }
    }
    CHECK(bare.allocations == original.allocations);
    // Putting the commands back has to restore the schedule completely, including the order of
    // commands within a phase.
    commands.put_back(bare);
    CHECK(bare == original);
  }
}

TEST_CASE("a batch of tiles gets its own commands after the phase's first", "[compact]") {
  for (const auto& [name, original] : schedules()) {
    auto bare = original;
    const auto commands = CompactCommands::take_from(bare);
    // Each batch is in ascending order, which the binary searches below rely on. Among them are an
    // empty batch, a tile number that only the hand-made schedule uses (65535) and one far above
    // the small tile numbers (9999).
    const std::vector<std::vector<std::uint16_t>> batches{
        {}, {0}, {2}, {1, 2}, {0, 1, 2, 3, 4, 5}, {3, 65535}, {9999}};
    for (const auto& tiles : batches) {
      for (std::size_t phase = 0; phase < original.phases.size(); ++phase) {
        INFO(name << ", phase " << phase << ", " << tiles.size() << " tiles from "
                  << (tiles.empty() ? -1 : tiles.front()));
        const auto& all = commands_of(original, phase);
        std::vector<KernelCommand> expected;
        for (const auto& command : all) {
          if (std::ranges::binary_search(tiles, command.tile)) {
            expected.push_back(command);
          }
        }
        // The first command leads the list even when its tile is outside the batch, and is not
        // repeated when it is inside. In phase 1 of the hand-made schedule, batch {2} expects
        // full, second, third; batch {3, 65535} expects full once; the empty batch expects full
        // alone. A phase without commands adds nothing.
        if (!all.empty() && !std::ranges::binary_search(tiles, all.front().tile)) {
          expected.insert(expected.begin(), all.front());
        }
        // What is in the list already stays.
        KernelCommand before{};
        before.tile = 7;
        // The list starts with one command of its own, so a call that cleared or overwrote the
        // list instead of appending to it would be caught.
        std::vector<KernelCommand> got{before};
        commands.commands_for(phase, tiles, got);
        REQUIRE_FALSE(got.empty());
        CHECK(got.front() == before);
        CHECK(std::vector(got.begin() + 1, got.end()) == expected);
      }
    }
  }
}

TEST_CASE("an idle tile is described by the metadata all of a phase's commands share",
          "[compact]") {
  // Commands made here differ only in tile, output and metadata, so the metadata is what decides
  // the shared part.
  const auto command = [](std::uint16_t tile, std::map<std::string, std::string> metadata) {
    return KernelCommand{.tile = tile,
                         .output = {tile},
                         .inputs = {},
                         .arguments = {},
                         .specialization = {.operation = "matmul",
                                            .shape = {4},
                                            .worker_count = 6,
                                            .role = "worker",
                                            .alignment = 8},
                         .metadata = std::move(metadata)};
  };
  // Only "layer" survives the comparison with the two commands below: "label" and "x" have other
  // values in the second command, "y" is absent from the second, and "z" is never in the first. An
  // entry has to match in name and value in each command to be kept.
  const auto first = command(4, {{"label", "a"}, {"layer", "3"}, {"x", "1"}, {"y", "9"}});
  Schedule schedule{
      .layouts = {},
      .phases = {Phase::Compute{
                     .op = {1},
                     .commands = {first,
                                  command(1,
                                          {{"label", "b"}, {"layer", "3"}, {"x", "2"}, {"z", "9"}}),
                                  command(2, {{"layer", "3"}, {"y", "9"}})}},
                 Phase::Compute{.op = {2}, .commands = {first}}, Phase::Exchange{},
                 Phase::Compute{.op = {3}, .commands = {}}},
      .allocations = {},
      .tile_count = 5,
      .peak_sram = {}};
  const auto commands = CompactCommands::take_from(schedule);
  // The second idle command is the phase's first one with its metadata cut down to the shared
  // entries; tile, output and specialization stay those of the first, here tile 4.
  auto shared = first;
  shared.metadata = {{"layer", "3"}};
  CHECK(commands.idle_commands(0) == std::vector{first, shared});
  // A lone command shares its whole metadata with itself, so both results are the same command.
  CHECK(commands.idle_commands(1) == std::vector{first, first});
  // Three ways to have no commands give an empty list: an exchange, a compute phase without
  // commands, and index 4, one past the last phase.
  CHECK(commands.idle_commands(2).empty());
  CHECK(commands.idle_commands(3).empty());
  CHECK(commands.idle_commands(4).empty());
}

TEST_CASE("the model profiles random programs as their records do, failures included",
          "[compact][model]") {
  for (std::uint64_t seed = 0; seed < 30; ++seed) {
    SeededSource source(seed);
    vorn_model::Program program;
    // Over two batches of tiles, so that some tiles idle in phases whose first
    // command another batch's tile runs.
    const std::uint16_t tiles = seed % 3 == 0 ? 140 : 6;
    program.graph.schedule = vorn_runtime::testing::random_schedule(source, 8, tiles, 16);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      // The phase count is handed over so that the programs are made for this schedule. Tiles are
      // added in order, so a program's position equals its tile number here.
      program.programs.push_back(vorn_runtime::testing::random_program(
          source, tile, program.graph.schedule.phases.size()));
    }
    const vorn_model::ProgramModel model(program);
    // The model keeps the commands in compact form, so this checks that the schedule it rebuilds
    // equals the records it was made from.
    CHECK(model.schedule_records() == program.graph.schedule);
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      INFO("seed " << seed << ", granularity " << static_cast<int>(granularity));
      // The reference result comes straight from the records. It may be an error, and then the
      // model has to fail as well, at the same position and with the same message.
      const auto expected =
          vorn_runtime::try_profile_board(program.graph.schedule, program.programs, granularity);
      const auto built = model.profile(granularity);
      REQUIRE(built.has_value() == expected.has_value());
      if (built) {
        CHECK(*built == *expected);
      } else {
        CHECK(built.error().program == expected.error().position);
        CHECK(built.error().message == expected.error().message);
      }
      // A stride of 17 takes positions 0, 17, up to 136 when there are 140 programs, and only
      // position 0 when there are 6, which keeps the cost down while still reaching several
      // batches.
      for (std::size_t position = 0; position < program.programs.size(); position += 17) {
        const auto alone = vorn_runtime::try_profile_board(
            program.graph.schedule, std::span(&program.programs[position], 1), granularity);
        const auto tile = model.profile_tile(position, granularity);
        REQUIRE(tile.has_value() == alone.has_value());
        if (tile) {
          CHECK(*tile == alone->front());
        } else {
          // The reference was given a span of one program, so only the message is compared and not
          // a position within the whole list.
          CHECK(tile.error().message == alone.error().message);
        }
      }
    }
  }
}

/// What laying out memory gives: the profile, the error or what it threw.
template <class LayOut>
std::string laid_out(LayOut&& lay_out,
                     std::optional<vorn_package::memory_profile::MemoryProfile>& profile) {
  // Three outcomes become one text, so that two ways of laying out can be compared even when one
  // returns an error and the other throws. The profile is set only on success; otherwise the
  // caller's optional stays as it was.
  try {
    auto made = lay_out();
    if (!made) {
      return "error: " + to_string(made.error());
    }
    profile = std::move(*made);
    return "laid out";
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  }
}

TEST_CASE("the model lays out memory as its records do, a batch of tiles at a time",
          "[compact][model]") {
  std::vector<std::pair<std::string, vorn_model::Program>> programs;
  programs.emplace_back("generated",
                        vorn_workload::generate_workload(
                            3, {.tiles = 150, .layers = 2, .gemm_commands_per_tile = 2}));
  // Tiles of the schedule past the last with allocations, which have no
  // regions but are tiles of the profile all the same.
  programs.emplace_back("generated, 200 tiles scheduled",
                        vorn_workload::generate_workload(3, {.tiles = 150, .layers = 1}));
  programs.back().second.graph.schedule.tile_count = 200;
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    SeededSource source(seed);
    vorn_model::Program program;
    program.graph = vorn_runtime::testing::random_graph(source);
    // Enough occupied tiles for several batches, some named after commands.
    auto& schedule = program.graph.schedule;
    for (int index = 0; index < 120; ++index) {
      schedule.allocations.push_back(vorn_runtime::testing::random_allocation(
          source, std::min<std::uint16_t>(schedule.tile_count, 100), schedule.phases.size()));
    }
    // The program is moved only here, after the loop, because schedule is a reference into it.
    programs.emplace_back("random, seed " + std::to_string(seed), std::move(program));
  }
  std::size_t failures = 0;
  for (const auto& [name, program] : programs) {
    INFO(name);
    const vorn_model::ProgramModel model(program);
    std::optional<vorn_package::memory_profile::MemoryProfile> expected;
    std::optional<vorn_package::memory_profile::MemoryProfile> built;
    const auto expected_outcome =
        laid_out([&] { return vorn_runtime::allocator_memory_profile(program.graph); }, expected);
    CHECK(laid_out([&] { return model.memory_profile(); }, built) == expected_outcome);
    // On failure both optionals are still empty and so compare equal; on success this compares the
    // whole profiles.
    CHECK(built == expected);
    // Handed on a tile at a time: the same tiles in tile order and the same
    // outcome; on a failure, the tiles before it, still in order.
    std::vector<vorn_package::memory_profile::TileMemory> streamed;
    std::optional<vorn_package::memory_profile::MemoryProfile> frame;
    // The callback takes the tiles over one by one, while the value returned holds the rest of the
    // profile. Tiles handed on before a failure stay in streamed, since nothing takes them back.
    CHECK(laid_out(
              [&] {
                return model.memory_tiles([&](vorn_package::memory_profile::TileMemory&& tile) {
                  streamed.push_back(std::move(tile));
                });
              },
              frame) == expected_outcome);
    for (std::size_t position = 0; position < streamed.size(); ++position) {
      // Logical tiles must arrive as 0, 1, 2 and so on without a gap, so a failure leaves an
      // unbroken run from tile 0.
      CHECK(streamed[position].logical_tile == position);
    }
    if (expected) {
      REQUIRE(frame);
      CHECK(frame->tiles.empty());
      // With the streamed tiles put back, the frame must equal the profile made in one piece,
      // which shows that nothing but the tiles was left out of it.
      frame->tiles = std::move(streamed);
      CHECK(frame == expected);
    }
    failures += expected ? 0U : 1U;
  }
  // Both kinds of outcome were compared.
  CHECK(failures > 0);
  CHECK(failures < programs.size());
}

} // namespace
