// The compact lowered programs give back every record exactly (generated,
// random and hand-made programs, texts of any bytes, numbers at their limits),
// in any order they were set and a batch at a time.
#include <vorn/compact_program.hpp>
#include <vorn/testing/random_inputs.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace {

using vorn_compiler::LoweredComputeCommand;
using vorn_compiler::LoweredTileProgram;
using vorn_compiler::LoweredTileStep;
using vorn_model::CompactPrograms;

constexpr auto MOST = std::numeric_limits<std::uint64_t>::max();

/// Programs a generated workload does not make: no steps, empty lists and
/// metadata, texts of any bytes (one shared by two fields and two tiles),
/// numbers at their limits.
std::vector<LoweredTileProgram> unusual_programs() {
  // Left at its defaults, so its lists, texts and metadata are empty and its numbers are zero
  // unless the type says otherwise.
  LoweredComputeCommand bare{};
  LoweredComputeCommand full{
      .op = {MOST},
      .phase = MOST,
      .output = {MOST},
      .inputs = {{0}, {MOST}, {7}},
      .output_address = std::numeric_limits<std::uint32_t>::max(),
      .input_addresses = {1, 2},
      .arguments = {std::numeric_limits<std::uint32_t>::max()},
      .specialization = {.operation = std::string("op\0\"<\xff", 6),
                         .shape = {MOST, 0},
                         .worker_count = 255,
                         .role = "same",
                         .alignment = std::numeric_limits<std::uint32_t>::max()},
      .metadata = {{"", ""}, {"label", "same"}, {"\x01\x7f", "\xc3\x28 not UTF-8"}}};
  // The first program has no steps, and tile 3 appears twice, so programs can only be told apart
  // by position. The command full occurs twice in one program and again in the next, which
  // exercises repeated texts within a tile and across tiles.
  return {
      LoweredTileProgram{.tile = 65535, .steps = {}},
      LoweredTileProgram{
          .tile = 3,
          .steps = {LoweredTileStep::Exchange{.phase = 0, .epoch = MOST, .row = {}}, bare,
                    LoweredTileStep::IdleCompute{.op = {MOST}, .phase = 2}, full,
                    LoweredTileStep::Exchange{.phase = 4, .epoch = 0, .row = {1, 2, 3}}, full}},
      LoweredTileProgram{.tile = 3, .steps = {full, bare}},
  };
}

std::vector<LoweredTileProgram> random_programs(std::uint64_t seed) {
  vorn_runtime::testing::SeededSource source(seed);
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 6; ++tile) {
    programs.push_back(vorn_runtime::testing::random_program(source, tile, 8));
  }
  return programs;
}

std::uint8_t kind_of(const LoweredTileStep& step) {
  // The kind is the position of the step's alternative in the variant, so reordering the
  // alternatives changes the numbers the compact form has to report.
  return static_cast<std::uint8_t>(step.index());
}

} // namespace

TEST_CASE("compact lowered programs give back their records", "[compact]") {
  const auto generated =
      vorn_workload::generate_workload(3, {.tiles = 70, .layers = 2, .gemm_commands_per_tile = 2})
          .programs;
  const struct {
    const char* name;
    std::vector<LoweredTileProgram> programs;
  } cases[] = {{"generated", generated},
               {"unusual", unusual_programs()},
               {"random, seed 1", random_programs(1)},
               {"random, seed 2", random_programs(2)},
               {"none", {}}};
  for (const auto& [name, programs] : cases) {
    INFO(name);
    // The same programs are stored in three ways: all at once, appended one by one, and set by
    // position. All three must read back alike, whatever order the contents were written in.
    const auto compact = CompactPrograms::of(programs);
    CompactPrograms appended;
    for (const auto& program : programs) {
      appended.push_back(program);
    }
    // Set last to first, as threads may finish.
    CompactPrograms set_apart(programs.size());
    for (auto position = programs.size(); position-- > 0;) {
      set_apart.set(position, programs[position]);
    }
    REQUIRE(compact.size() == programs.size());
    for (const auto* held :
         std::array<const CompactPrograms*, 3>{&compact, &appended, &set_apart}) {
      for (std::size_t position = 0; position < programs.size(); ++position) {
        CHECK(held->program(position) == programs[position]);
        CHECK(held->tile(position) == programs[position].tile);
        // The loop below indexes steps by the expected count, so a different count ends the test
        // here.
        REQUIRE(held->step_count(position) == programs[position].steps.size());
        for (std::size_t index = 0; index < programs[position].steps.size(); ++index) {
          const auto& step = programs[position].steps[index];
          // The outline has to agree with the full record on kind and phase, since a caller may
          // read it in place of the whole step.
          const auto outline = held->step_outline(position, index);
          CHECK(outline.kind == kind_of(step));
          CHECK(outline.phase == vorn_compiler::lowered_step_phase(step));
        }
      }
    }
    // Batches, the last one short, and one past the end.
    for (std::size_t first = 0; first <= programs.size() + 1; first += 4) {
      const auto batch = compact.programs(first, 4);
      // Both ends are clamped to the size, so a start past the end expects an empty batch and the
      // iterators never leave the vector.
      const auto begin = std::min(first, programs.size());
      const auto end = std::min(first + 4, programs.size());
      CHECK(batch == std::vector<LoweredTileProgram>(programs.begin() + static_cast<long>(begin),
                                                     programs.begin() + static_cast<long>(end)));
    }
  }
}
