// Fuzzes allocator_memory_profile with a random graph: tile counts around the
// board size, saturating addresses and sizes, slices beyond 32 bits, duplicate
// binding names and staging phases up to the largest index. Every allocation
// on a tile below the tile count must appear in exactly one region of its tile,
// in (address, live from, live until) order with ties in allocation order.
#include "fuzz_support.hpp"

#include <vorn/runtime/reference.hpp>

#include <algorithm>
#include <optional>
#include <tuple>

namespace {

using namespace vorn_compiler;
using vorn_fuzz::require;
using vorn_package::Binding;
using vorn_package::RegionSlice;
using vorn_runtime::ExecutableGraph;

constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();

std::uint32_t edgy_address(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 3)) {
  case 0:
    return MAX_ADDRESS - input.ConsumeIntegralInRange<std::uint32_t>(0, 64);
  case 1:
    return input.ConsumeIntegral<std::uint32_t>();
  default:
    return 0xa0000 + 0x40 * input.ConsumeIntegralInRange<std::uint32_t>(0, 16);
  }
}

/// Mostly a few tiles; now and then (one input in 64) the board's size or
/// beyond. Such an input costs the profile, the direct reference and the checks
/// a pass over every tile of the board, as much as a hundred small ones, so it
/// is kept rare enough not to dominate the run.
std::uint16_t tile_count(FuzzedDataProvider& input) {
  // Exhausted input reads as zeros, so zero picks the common case.
  switch (input.ConsumeIntegralInRange<int>(0, 127)) {
  case 126:
    return static_cast<std::uint16_t>(1470 + input.ConsumeIntegralInRange<int>(0, 4));
  case 127:
    return input.ConsumeIntegral<std::uint16_t>();
  default:
    return input.ConsumeIntegralInRange<std::uint16_t>(0, 8);
  }
}

/// A logical tile that is mostly on the board, near its last tiles or below 8.
std::uint16_t logical_tile(FuzzedDataProvider& input, std::uint16_t tiles) {
  if (input.ConsumeIntegralInRange<int>(0, 3) == 3) {
    return static_cast<std::uint16_t>(1468 + input.ConsumeIntegralInRange<int>(0, 6));
  }
  return input.ConsumeIntegralInRange<std::uint16_t>(0, std::max<std::uint16_t>(tiles, 8));
}

Allocation allocation(FuzzedDataProvider& input, std::uint16_t tiles, std::size_t phases) {
  AllocationKind kind = AllocationKind::Home{};
  if (input.ConsumeBool()) {
    kind = AllocationKind::ExchangeStaging{input.ConsumeIntegralInRange<int>(0, 15) == 0
                                               ? MAX_INDEX
                                               : vorn_fuzz::edgy_index(input, phases + 1)};
  }
  return Allocation{
      .tensor = TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, 16)},
      .tile = logical_tile(input, tiles),
      .address = edgy_address(input),
      .size = input.ConsumeBool() ? input.ConsumeIntegral<std::uint32_t>()
                                  : input.ConsumeIntegralInRange<std::uint32_t>(0, 0x100),
      .live_from = input.ConsumeIntegralInRange<std::uint64_t>(0, 3),
      .live_until =
          input.ConsumeBool() ? MAX_INDEX : input.ConsumeIntegralInRange<std::uint64_t>(0, 3),
      .kind = kind};
}

std::vector<Binding> bindings(FuzzedDataProvider& input, std::uint16_t tiles) {
  static constexpr std::array<const char*, 4> names{"left", "right", "left", "a, b"};
  std::vector<Binding> made(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& binding : made) {
    binding.name = vorn_fuzz::pick(input, names);
    binding.dtype = "f32";
    const auto slices = input.ConsumeIntegralInRange<int>(0, 3);
    for (int slice = 0; slice < slices; ++slice) {
      const std::uint16_t logical = logical_tile(input, tiles);
      binding.slices.push_back(RegionSlice{
          .tile = input.ConsumeBool() ? vorn_exchange::r816_logical_to_physical(logical)
                                      : input.ConsumeIntegralInRange<std::uint32_t>(0, 1 << 17),
          .tile_address = edgy_address(input),
          .file_offset = input.ConsumeIntegral<std::uint64_t>(),
          .size = input.ConsumeBool() ? input.ConsumeIntegral<std::uint64_t>()
                                      : input.ConsumeIntegralInRange<std::uint64_t>(0, 0x100)});
    }
  }
  return made;
}

using RegionKey =
    std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, std::uint32_t, std::uint64_t, bool>;

RegionKey key_of(const Allocation& allocation) {
  return {allocation.address,      allocation.live_from,
          allocation.live_until,   allocation.size,
          allocation.tensor.value, std::holds_alternative<AllocationKind::Home>(allocation.kind)};
}

RegionKey key_of(const vorn_package::memory_profile::MemoryRegion& region) {
  return {region.address,
          region.live_from,
          region.live_until,
          region.size,
          region.tensor.value_or(MAX_INDEX),
          region.category == "home"};
}

void check_profile(const ExecutableGraph& graph,
                   const vorn_package::memory_profile::MemoryProfile& profile) {
  const auto& schedule = graph.schedule;
  require(profile.tiles.size() == schedule.tile_count, "one entry per logical tile");
  // Each tile's allocations by position, gathered in one pass over the schedule.
  std::vector<std::vector<std::size_t>> expected(profile.tiles.size());
  for (std::size_t position = 0; position < schedule.allocations.size(); ++position) {
    const std::uint16_t tile = schedule.allocations[position].tile;
    if (tile < expected.size()) {
      expected[tile].push_back(position);
    }
  }
  for (std::size_t tile = 0; tile < profile.tiles.size(); ++tile) {
    const auto& memory = profile.tiles[tile];
    require(memory.logical_tile == tile, "tiles in logical order");
    require(memory.physical_tile ==
                vorn_exchange::r816_logical_to_physical(static_cast<std::uint16_t>(tile)),
            "physical tile by the r816 numbering");
    // Sorting positions with the position as the last key keeps ties stable.
    auto& order = expected[tile];
    std::ranges::sort(order, {}, [&](std::size_t position) {
      const Allocation& allocation = schedule.allocations[position];
      return std::tuple(allocation.address, allocation.live_from, allocation.live_until, position);
    });
    require(memory.regions.size() == order.size(), "one region per allocation of the tile");
    for (std::size_t region = 0; region < order.size(); ++region) {
      require(key_of(memory.regions[region]) == key_of(schedule.allocations[order[region]]),
              "regions sorted stably by address and live range");
      require(!memory.regions[region].name.empty(), "every region is named");
    }
  }
}

bool staging_at_largest_index_on_board(const ExecutableGraph& graph) {
  const auto tiles =
      std::min<std::uint16_t>(graph.schedule.tile_count, vorn_exchange::R816_TILE_COUNT);
  return std::ranges::any_of(graph.schedule.allocations, [&](const Allocation& allocation) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind);
    return allocation.tile < tiles && staging != nullptr && staging->phase == MAX_INDEX;
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint16_t tiles = tile_count(input);
  ExecutableGraph graph{.schedule = vorn_fuzz::schedule(input, 5, 8, 16),
                        .initial_buffers = {},
                        .outputs = {},
                        .host_inputs = {},
                        .host_outputs = {}};
  graph.schedule.tile_count = tiles;
  const auto allocations = input.ConsumeIntegralInRange<int>(0, 12);
  for (int index = 0; index < allocations; ++index) {
    graph.schedule.allocations.push_back(allocation(input, tiles, graph.schedule.phases.size()));
  }
  graph.host_inputs = bindings(input, tiles);
  graph.host_outputs = bindings(input, tiles);
  graph.outputs = bindings(input, tiles);

  const auto outcome = vorn_runtime::testing::outcome_of(
      [&] { return vorn_runtime::allocator_memory_profile(graph); });
  // The indexed profile must equal the direct scans in every outcome.
  require(outcome == vorn_runtime::testing::outcome_of(
                         [&] { return vorn_runtime::reference::allocator_memory_profile(graph); }),
          "the indexed memory profile equals the direct one");
  if (!outcome.value) {
    require(outcome.failure.starts_with("overflow: ") && staging_at_largest_index_on_board(graph),
            "overflow only for a staging phase at the largest index", outcome.failure);
    return 0;
  }
  const auto& result = outcome.value;
  if (tiles > vorn_exchange::R816_TILE_COUNT) {
    require(!result->has_value() && debug_string(result->error()) == "Tile(1472)",
            "a schedule beyond the board is the error of logical tile 1472");
    return 0;
  }
  require(result->has_value(), "a schedule on the board profiles");
  check_profile(graph, **result);
  return 0;
}
