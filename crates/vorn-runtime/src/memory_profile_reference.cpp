// The memory profile by direct scans, as the allocator's records read: every
// allocation tested for every tile, every slice of every binding for every
// allocation, the phases searched anew for every name. It is the reference the
// indexed profile must equal, and the naming of a single region.
#include "memory_profile_support.hpp"

#include <vorn/runtime/reference.hpp>

#include <algorithm>

namespace vorn_runtime {
namespace {

using vorn_compiler::Allocation;
using vorn_compiler::AllocationKind;
using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_package::RegionSlice;
using vorn_package::memory_profile::MemoryProfile;
using vorn_package::memory_profile::MemoryRegion;
using vorn_package::memory_profile::TileMemory;

bool slice_overlaps(const RegionSlice& slice, std::uint16_t physical_tile,
                    const Allocation& allocation, std::uint32_t allocation_end) {
  return slice.tile == physical_tile && slice.tile_address < allocation_end &&
         allocation.address < detail::saturating_end(slice.tile_address, slice.size);
}

/// The first command, in phase and command order, that writes the allocation's
/// tensor on its tile.
const KernelCommand* producer_of(const ExecutableGraph& graph, const Allocation& allocation) {
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
      for (const auto& command : compute->commands) {
        if (command.tile == allocation.tile && command.output == allocation.tensor) {
          return &command;
        }
      }
    }
  }
  return nullptr;
}

/// The first command of the compute phase after staging phase `phase` that reads
/// the allocation's tensor on its tile.
const KernelCommand* staging_consumer_of(const ExecutableGraph& graph, const Allocation& allocation,
                                         std::uint64_t phase) {
  const std::uint64_t next = detail::phase_after_staging(phase);
  const auto& phases = graph.schedule.phases;
  if (next >= phases.size()) {
    return nullptr;
  }
  const auto* compute = std::get_if<Phase::Compute>(&phases[next]);
  if (compute == nullptr) {
    return nullptr;
  }
  for (const auto& command : compute->commands) {
    if (command.tile == allocation.tile &&
        std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
      return &command;
    }
  }
  return nullptr;
}

} // namespace

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names) {
  if (!binding_names.empty()) {
    return detail::joined_names(binding_names);
  }
  if (const KernelCommand* producer = producer_of(graph, allocation)) {
    return detail::producer_name(*producer);
  }
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
    if (const KernelCommand* consumer = staging_consumer_of(graph, allocation, staging->phase)) {
      return detail::consumer_name(*consumer);
    }
  }
  return detail::fallback_name(allocation);
}

Result<MemoryProfile> reference::allocator_memory_profile(const ExecutableGraph& graph) {
  const auto& topology = detail::r816_topology();
  const auto bindings = detail::bindings_in_naming_order(graph);
  const auto tile_count = graph.schedule.tile_count;

  MemoryProfile profile = detail::memory_profile_frame({});
  profile.tiles.reserve(std::min<std::size_t>(tile_count, topology.logical_to_physical.size()));
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    const auto logical_tile = static_cast<std::uint16_t>(tile);
    const auto physical_tile = topology.physical(logical_tile);
    if (!physical_tile) {
      return std::unexpected(Error(physical_tile.error()));
    }
    std::vector<MemoryRegion> regions;
    std::vector<std::string> names;
    for (const auto& allocation : graph.schedule.allocations) {
      if (allocation.tile != logical_tile) {
        continue;
      }
      const std::uint32_t allocation_end =
          detail::saturating_end(allocation.address, allocation.size);
      names.clear();
      for (const auto* binding : bindings) {
        if (std::ranges::any_of(binding->slices, [&](const RegionSlice& slice) {
              return slice_overlaps(slice, *physical_tile, allocation, allocation_end);
            })) {
          names.push_back(binding->name);
        }
      }
      regions.push_back(
          detail::region_of(allocation, allocation_profile_name(graph, allocation, names)));
    }
    profile.tiles.push_back(TileMemory{
        .logical_tile = logical_tile,
        .physical_tile = *physical_tile,
        .regions = detail::sorted_by_address_and_live_range(std::move(regions)),
    });
  }
  return profile;
}

} // namespace vorn_runtime
