// Fuzzes allocator_memory_profile with a random graph: tile counts around the
// board size, saturating addresses and sizes, slices beyond 32 bits, duplicate
// binding names and staging phases up to the largest index. Every allocation
// on a tile below the tile count must appear in exactly one region of its tile,
// in (address, live from, live until) order with ties in allocation order.
#include "fuzz_support.hpp"

#include <vorn/board.hpp>
#include <vorn/runtime/reference.hpp>

#include <algorithm>
#include <optional>
#include <tuple>

namespace {

using namespace vorn_compiler;
using vorn_fuzz::require;
using vorn_runtime::ExecutableGraph;
using vorn_runtime::testing::MAX_INDEX;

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
                vorn_exchange::R816.physical_tile(static_cast<std::uint16_t>(tile)),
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
      std::min<std::uint16_t>(graph.schedule.tile_count, vorn_exchange::R816.tile_count);
  return std::ranges::any_of(graph.schedule.allocations, [&](const Allocation& allocation) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind);
    return allocation.tile < tiles && staging != nullptr && staging->phase == MAX_INDEX;
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  vorn_fuzz::FuzzedSource source(input);
  const ExecutableGraph graph = vorn_runtime::testing::random_graph(source);
  const auto tiles = graph.schedule.tile_count;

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
  if (tiles > vorn_exchange::R816.tile_count) {
    require(!result->has_value() && debug_string(result->error()) == "Tile(1472)",
            "a schedule beyond the board is the error of logical tile 1472");
    return 0;
  }
  require(result->has_value(), "a schedule on the board profiles");
  check_profile(graph, **result);
  return 0;
}
