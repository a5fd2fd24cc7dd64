// The allocator memory profile: one entry per logical tile, regions matched
// against binding slices on physical tiles, sorted, and named.
#include <vorn/board.hpp>
#include <vorn/testing/fixtures.hpp>

#include <vorn/runtime/reference.hpp>

#include <limits>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_runtime::fixtures;
using vorn_package::Binding;
using vorn_package::RegionSlice;
using vorn_package::memory_profile::MemoryRegion;

namespace {

constexpr std::uint64_t FOREVER = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t TOP = std::numeric_limits<std::uint32_t>::max();

Allocation home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address = 0xa0000,
                std::uint32_t size = 0x1000, std::uint64_t live_from = 0,
                std::uint64_t live_until = FOREVER) {
  return Allocation{TensorId{tensor},      tile, address, size, live_from, live_until,
                    AllocationKind::Home{}};
}

// Staging lives for one phase, in the half-open range from phase to phase + 1. The sum would wrap
// to 0 at the largest index, so the overflow test builds its allocation by hand.
Allocation staging(std::uint64_t tensor, std::uint16_t tile, std::uint64_t phase) {
  return Allocation{TensorId{tensor},
                    tile,
                    0x60000,
                    0x100,
                    phase,
                    phase + 1,
                    AllocationKind::ExchangeStaging{phase}};
}

// A binding with one slice; its tile is a physical one, while allocations use logical tiles. The
// shape holds whole four-byte elements cut to 32 bits, so 1 byte or 2^36 bytes gives a dimension
// of 0; the overlap tests rest on the slice size instead.
Binding binding(std::string name, std::uint32_t physical_tile, std::uint32_t address,
                std::uint64_t size) {
  return Binding{
      .name = std::move(name),
      .dtype = "f32",
      .shape = {static_cast<std::uint32_t>(size / 4)},
      .slices = {RegionSlice{
          .tile = physical_tile, .tile_address = address, .file_offset = 0, .size = size}}};
}

ExecutableGraph graph_of(std::vector<Allocation> allocations, std::uint16_t tile_count = 4,
                         std::vector<Phase> phases = {}) {
  return ExecutableGraph{.schedule = {.layouts = {},
                                      .phases = std::move(phases),
                                      .allocations = std::move(allocations),
                                      .tile_count = tile_count,
                                      .peak_sram = {}},
                         .initial_buffers = {},
                         .outputs = {},
                         .host_inputs = {},
                         .host_outputs = {}};
}

/// The profile of `graph`, which the direct reference scans must give too.
vorn_package::memory_profile::MemoryProfile profile_of(const ExecutableGraph& graph) {
  // Both results are unwrapped here, so tests that expect an error call the two functions
  // themselves. Tests that go through this helper compare the profile with the reference on their
  // way.
  auto profile = testing::require_value(allocator_memory_profile(graph));
  REQUIRE(testing::require_value(reference::allocator_memory_profile(graph)) == profile);
  return profile;
}

std::string only_region_name(const ExecutableGraph& graph, std::uint16_t tile = 0) {
  const auto profile = profile_of(graph);
  const auto& regions = profile.tiles.at(tile).regions;
  REQUIRE(regions.size() == 1);
  return regions[0].name;
}

} // namespace

TEST_CASE("the profile has one entry per logical tile of the board", "[memory]") {
  const auto tile_count = GENERATE(std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{1472});
  const auto profile = profile_of(graph_of({home(1, 0)}, tile_count));
  CHECK(profile.memory_base == 0x4c000u);
  CHECK(profile.memory_size == 0x9c000u);
  REQUIRE(profile.tiles.size() == tile_count);
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    REQUIRE(profile.tiles[logical].logical_tile == logical);
    REQUIRE(profile.tiles[logical].physical_tile == vorn_exchange::R816.physical_tile(logical));
  }
  // The loop compares with the board's own mapping; these two fixed values would also catch a
  // change in that mapping.
  if (tile_count == 1472) {
    CHECK(profile.tiles[1].physical_tile == 2);
    CHECK(profile.tiles[46].physical_tile == 1409);
  }
}

TEST_CASE("a schedule larger than the board is an error", "[memory][failure]") {
  // Both counts report 1472, the first logical tile that the board lacks, rather than the tile
  // count asked for.
  const auto tile_count = GENERATE(std::uint16_t{1473}, std::uint16_t{65535});
  const auto result = allocator_memory_profile(graph_of({home(1, 0)}, tile_count));
  REQUIRE_FALSE(result.has_value());
  CHECK(reference::allocator_memory_profile(graph_of({home(1, 0)}, tile_count)) == result);
  CHECK(to_string(result.error()) == "logical tile 1472 is out of range");
  CHECK(debug_string(result.error()) == "Tile(1472)");
  REQUIRE(result.error().exchange_error() != nullptr);
}

TEST_CASE("a region carries its allocation and category", "[memory]") {
  const auto profile =
      profile_of(graph_of({home(3, 1, 0xa0000, 0x1000, 2, 9), staging(5, 1, 2), home(6, 9)}));
  // The staging region is listed second in the graph but comes first here, because 0x60000 is
  // below 0xa0000. The graph has no phases, so neither region can be named after a command and
  // both get their plain names.
  const auto& regions = profile.tiles.at(1).regions;
  REQUIRE(regions.size() == 2);
  CHECK(regions[0] == MemoryRegion{.address = 0x60000,
                                   .size = 0x100,
                                   .category = "exchange_staging",
                                   .name = "tensor 5 staging for phase 2",
                                   .tensor = 5,
                                   .live_from = 2,
                                   .live_until = 3});
  CHECK(regions[1] == MemoryRegion{.address = 0xa0000,
                                   .size = 0x1000,
                                   .category = "home",
                                   .name = "tensor 3 home",
                                   .tensor = 3,
                                   .live_from = 2,
                                   .live_until = 9});
  // Tile 9 lies beyond the schedule's four tiles, so its allocation is nowhere.
  for (const auto& tile : profile.tiles) {
    for (const auto& region : tile.regions) {
      CHECK(region.tensor != 6u);
    }
  }
}

TEST_CASE("slices are matched on the physical tile", "[memory]") {
  // Logical tile 90 is physical tile 1, and logical tile 1 is physical tile 2. Both allocations
  // have the same address, so the tile alone decides, and comparing the binding with logical
  // numbers would name the wrong one.
  auto graph = graph_of({home(1, 1), home(2, 90)}, 100);
  graph.host_inputs = {binding("on physical 1", 1, 0xa0000, 0x1000)};
  const auto profile = profile_of(graph);
  CHECK(profile.tiles[90].physical_tile == 1);
  CHECK(profile.tiles[90].regions.at(0).name == "on physical 1");
  CHECK(profile.tiles[1].regions.at(0).name == "tensor 1 home");
}

TEST_CASE("slices overlap allocations on half-open ranges with saturating ends", "[memory]") {
  struct Case {
    const char* name;
    std::uint32_t allocation_address;
    std::uint32_t allocation_size;
    std::uint32_t slice_address;
    std::uint64_t slice_size;
    bool overlaps;
  };
  // Ranges overlap when each begins before the other ends. An empty slice at 0x1010 passes, as
  // 0x1000 < 0x1010 < 0x1100, but at 0x1000 it fails, as the allocation does not begin before
  // 0x1000. Ends beyond 32 bits stop at TOP: a size of 2^32 + 1 from 0 would wrap to an end of 1
  // and miss 0x1000, but saturated it overlaps. An allocation that begins at TOP is not below a
  // slice end of TOP, hence the last row.
  const auto test = GENERATE(values<Case>({
      {"slice ends at the allocation", 0x1000, 0x100, 0x0f00, 0x100, false},
      {"slice begins at the allocation end", 0x1000, 0x100, 0x1100, 0x10, false},
      {"one byte at the start", 0x1000, 0x100, 0x0f00, 0x101, true},
      {"one byte at the end", 0x1000, 0x100, 0x10ff, 0x1, true},
      {"slice inside", 0x1000, 0x100, 0x1010, 0x10, true},
      {"empty slice strictly inside", 0x1000, 0x100, 0x1010, 0, true},
      {"empty slice at the allocation start", 0x1000, 0x100, 0x1000, 0, false},
      {"allocation past the top reaches the last byte", TOP - 0x10, 0x100, TOP - 1, 1, true},
      {"slice larger than 32 bits reaches the top", TOP - 0x10, 0x8, 0x10, 1ull << 36, true},
      {"slice size wrapping modulo 2^32 still saturates", 0x1000, 0x10, 0x0, (1ull << 32) + 1,
       true},
      {"saturated slice end still excludes the last address", TOP, 1, 0x10, 1ull << 36, false},
  }));
  INFO(test.name);
  auto graph = graph_of({home(1, 0, test.allocation_address, test.allocation_size)});
  graph.host_inputs = {binding("slice", 0, test.slice_address, test.slice_size)};
  // Without an overlap the region falls back to "tensor 1 home", so its name shows whether the
  // slice matched.
  CHECK((only_region_name(graph) == "slice") == test.overlaps);
}

TEST_CASE("binding names follow the list order and repeat for duplicates", "[memory][naming]") {
  auto graph = graph_of({home(1, 0)});
  graph.outputs = {binding("output", 0, 0xa0000, 0x10), binding("other tile", 2, 0xa0000, 0x10)};
  graph.host_outputs = {binding("readback", 0, 0xa0800, 0x10)};
  // The first input begins at 0xa0ff0, 16 bytes before the allocation ends at 0xa1000, and still
  // matches. These are two bindings with the same name, and each adds it. Host inputs are named
  // before host outputs and those before outputs, whatever order the lists are filled in here.
  graph.host_inputs = {binding("input", 0, 0xa0ff0, 0x100), binding("input", 0, 0xa0000, 4)};
  // One binding with two overlapping slices contributes its name once.
  graph.host_inputs[0].slices.push_back(graph.host_inputs[0].slices[0]);
  CHECK(only_region_name(graph) == "input, input, readback, output");
}

TEST_CASE("regions are sorted by address and live range, ties kept stable", "[memory]") {
  const auto profile = profile_of(graph_of({
      home(1, 0, 0x2000, 4, 5, 9),
      home(2, 0, 0x1000, 4, 0, 3),
      home(3, 0, 0x2000, 4, 1, 9),
      home(4, 0, 0x2000, 4, 1, 2),
      home(5, 0, 0x2000, 4, 1, 2),
      home(6, 0, 0x2000, 4, 1, 2),
  }));
  std::vector<std::uint64_t> order;
  for (const auto& region : profile.tiles[0].regions) {
    order.push_back(*region.tensor);
  }
  // Address decides first, then the start and then the end of the live range: tensor 2 has the
  // lowest address, 4, 5 and 6 are live from 1 to 2, 3 from 1 to 9, and 1 from 5. Tensors 4, 5 and
  // 6 tie in full and keep the order of the allocations.
  CHECK(order == std::vector<std::uint64_t>{2, 4, 5, 6, 3, 1});
}

TEST_CASE("regions without bindings are named after the commands around them", "[memory][naming]") {
  // Writes tensor 11 and reads tensor 2.
  const auto gemm = [](std::uint16_t tile, Metadata metadata,
                       std::string operation = "gemm_f32_accumulate") {
    return kernel(tile, std::move(operation), "inner", std::move(metadata), 11, {TensorId{2}});
  };
  // Writes tensor 20 and reads tensors 2 and 1, so a staging copy of tensor 1 can count as its
  // input.
  const auto adder = [](std::uint16_t tile, Metadata metadata = {}) {
    return kernel(tile, "add_u32", "elementwise", std::move(metadata), 20,
                  {TensorId{2}, TensorId{1}});
  };
  struct Case {
    const char* name;
    Allocation allocation;
    std::vector<Phase> phases;
    std::string expected;
  };
  // GENERATE_COPY is needed because the cases call the local lambdas, which plain GENERATE does
  // not capture. The accumulator name takes an operation that begins with gemm and both block
  // entries; if the column is missing, or gemm stands in the middle, the producer rule applies.
  // Names use the command's label if it has one, else its operation. A producer is the first
  // command in phase order that writes the tensor on the same tile. Input names are for staging
  // alone, and the consumer must run on that tile in the phase right after it.
  const auto test = GENERATE_COPY(values<Case>({
      {"accumulator block",
       home(11, 0),
       {Phase::Compute{OpId{0},
                       {gemm(0, {{"output_block_row", "2"}, {"output_block_column", "5"}})}}},
       "GEMM accumulator block (2, 5)"},
      {"gemm without a column is an output",
       home(11, 0),
       {Phase::Compute{
           OpId{0},
           {gemm(0, {{"output_block_row", "2"}, {"label", "GEMM block (2, 5) inner block 3"}})}}},
       "output of GEMM block (2, 5) inner block 3"},
      {"block metadata on another kernel",
       home(11, 0),
       {Phase::Compute{
           OpId{0},
           {gemm(0, {{"output_block_row", "2"}, {"output_block_column", "5"}}, "matmul_gemm_")}}},
       "output of matmul_gemm_"},
      {"first producer in phase order",
       home(11, 0),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {gemm(1, {}), gemm(0, {{"label", "first"}})}},
        Phase::Compute{OpId{2}, {gemm(0, {{"label", "second"}})}}},
       "output of first"},
      {"staging input to the next phase",
       staging(1, 1, 0),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(0), adder(1)}}},
       "input to add_u32"},
      {"staging input uses the consumer's label",
       staging(1, 1, 0),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(1, {{"label", "sum"}})}}},
       "input to sum"},
      {"staging without a consumer on its tile",
       staging(1, 2, 0),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(1)}}},
       "tensor 1 staging for phase 0"},
      {"staging before another exchange",
       staging(5, 0, 2),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(0)}}, Phase::Exchange{{}},
        Phase::Exchange{{}}, Phase::Compute{OpId{4}, {adder(0)}}},
       "tensor 5 staging for phase 2"},
      {"staging in the last phase",
       staging(1, 0, 1),
       {Phase::Exchange{{}}, Phase::Exchange{{}}},
       "tensor 1 staging for phase 1"},
      {"staging beyond the schedule",
       staging(1, 0, 1ull << 40),
       {},
       "tensor 1 staging for phase 1099511627776"},
      {"staging written on its tile names the producer",
       staging(20, 1, 0),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(1, {{"label", "sum"}})}}},
       "output of sum"},
      {"home with no command", home(3, 0), {}, "tensor 3 home"},
      {"a home buffer read by the next phase is not an input",
       home(1, 1),
       {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {adder(1)}}},
       "tensor 1 home"},
  }));
  INFO(test.name);
  auto graph = graph_of({test.allocation}, 4, test.phases);
  // The name must come out the same through the whole profile and from the naming function called
  // with no binding names.
  CHECK(only_region_name(graph, test.allocation.tile) == test.expected);
  CHECK(allocation_profile_name(graph, test.allocation, {}) == test.expected);
}

TEST_CASE("binding names win over every command rule", "[memory][naming]") {
  // The command writes tensor 11 on tile 0, so without bindings the name would be "output of
  // gemm_x".
  const auto graph =
      graph_of({home(11, 0)}, 4, {Phase::Compute{OpId{0}, {kernel(0, "gemm_x", "", {}, 11)}}});
  const std::vector<std::string> names{"a", "b"};
  CHECK(allocation_profile_name(graph, home(11, 0), names) == "a, b");
  CHECK(allocation_profile_name(graph, home(11, 0), std::span(names).first(1)) == "a");
}

TEST_CASE("a staging phase at the largest index overflows", "[memory][failure]") {
  // Naming a staging region looks at the phase after it, and the largest 64-bit index has no
  // successor. This surfaces as an exception, not as an error result, even with an empty schedule.
  const auto allocation =
      Allocation{TensorId{1}, 0, 0, 4, 0, 0, AllocationKind::ExchangeStaging{FOREVER}};
  CHECK_THROWS_AS(allocator_memory_profile(graph_of({allocation})), std::overflow_error);
  CHECK_THROWS_AS(reference::allocator_memory_profile(graph_of({allocation})), std::overflow_error);
  CHECK_THROWS_AS(allocation_profile_name(graph_of({}), allocation, {}), std::overflow_error);
}
