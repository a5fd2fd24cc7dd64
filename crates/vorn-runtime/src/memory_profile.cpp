// The allocator memory profile: for every logical tile, the regions the
// allocator placed in its memory, sorted by address and live range and named
// after the host bindings or kernel commands that occupy them.
#include "builder_support.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

namespace vorn_runtime {
namespace {

using vorn_compiler::Allocation;
using vorn_compiler::AllocationKind;
using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_package::Binding;
using vorn_package::RegionSlice;
using vorn_package::memory_profile::MemoryProfile;
using vorn_package::memory_profile::MemoryRegion;
using vorn_package::memory_profile::TileMemory;

constexpr std::uint32_t MEMORY_BASE = 0x4c000;
constexpr std::uint32_t MEMORY_SIZE = 0x9c000;
constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();

/// Region ends saturate at the top of the 32-bit address space instead of
/// wrapping, so a region that runs off the end still overlaps what lies above it.
std::uint32_t saturating_end(std::uint32_t address, std::uint64_t size) {
  const std::uint64_t clamped = std::min<std::uint64_t>(size, MAX_ADDRESS);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(address + clamped, MAX_ADDRESS));
}

bool slice_overlaps(const RegionSlice& slice, std::uint16_t physical_tile,
                    const Allocation& allocation, std::uint32_t allocation_end) {
  return slice.tile == physical_tile && slice.tile_address < allocation_end &&
         allocation.address < saturating_end(slice.tile_address, slice.size);
}

std::vector<const Binding*> bindings_in_naming_order(const ExecutableGraph& graph) {
  std::vector<const Binding*> bindings;
  bindings.reserve(graph.host_inputs.size() + graph.host_outputs.size() + graph.outputs.size());
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const auto& binding : *list) {
      bindings.push_back(&binding);
    }
  }
  return bindings;
}

const std::string& command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? label->second : command.specialization.operation;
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
  if (phase == std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("staging phase " + detail::decimal_text(phase) +
                              " has no following phase number");
  }
  const auto& phases = graph.schedule.phases;
  if (phase + 1 >= phases.size()) {
    return nullptr;
  }
  const auto* compute = std::get_if<Phase::Compute>(&phases[phase + 1]);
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

std::string joined_names(std::span<const std::string> names) {
  std::string joined;
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index != 0) {
      joined += ", ";
    }
    joined += names[index];
  }
  return joined;
}

/// Regions ordered by (address, live from, live until); equal keys keep their
/// allocation order.
std::vector<MemoryRegion> sorted_by_address_and_live_range(std::vector<MemoryRegion> regions) {
  std::vector<std::size_t> order(regions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto key = [&](std::size_t position) {
    const MemoryRegion& region = regions[position];
    return std::tuple(region.address, region.live_from, region.live_until, position);
  };
  std::ranges::sort(order,
                    [&](std::size_t left, std::size_t right) { return key(left) < key(right); });
  std::vector<MemoryRegion> sorted;
  sorted.reserve(regions.size());
  for (const std::size_t position : order) {
    sorted.push_back(std::move(regions[position]));
  }
  return sorted;
}

} // namespace

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> binding_names) {
  if (!binding_names.empty()) {
    return joined_names(binding_names);
  }
  if (const KernelCommand* producer = producer_of(graph, allocation)) {
    const auto& metadata = producer->metadata;
    const auto row = metadata.find("output_block_row");
    const auto column = metadata.find("output_block_column");
    if (producer->specialization.operation.starts_with("gemm_") && row != metadata.end() &&
        column != metadata.end()) {
      return "GEMM accumulator block (" + row->second + ", " + column->second + ")";
    }
    return "output of " + command_label(*producer);
  }
  const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind);
  if (staging != nullptr) {
    if (const KernelCommand* consumer = staging_consumer_of(graph, allocation, staging->phase)) {
      return "input to " + command_label(*consumer);
    }
    return "tensor " + detail::decimal_text(allocation.tensor.value) + " staging for phase " +
           detail::decimal_text(staging->phase);
  }
  return "tensor " + detail::decimal_text(allocation.tensor.value) + " home";
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  const auto topology = vorn_exchange::Topology::r816();
  const auto bindings = bindings_in_naming_order(graph);
  const auto tile_count = graph.schedule.tile_count;

  MemoryProfile profile{.memory_base = MEMORY_BASE, .memory_size = MEMORY_SIZE, .tiles = {}};
  profile.tiles.reserve(tile_count);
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
      const std::uint32_t allocation_end = saturating_end(allocation.address, allocation.size);
      names.clear();
      for (const Binding* binding : bindings) {
        if (std::ranges::any_of(binding->slices, [&](const RegionSlice& slice) {
              return slice_overlaps(slice, *physical_tile, allocation, allocation_end);
            })) {
          names.push_back(binding->name);
        }
      }
      regions.push_back(MemoryRegion{
          .address = allocation.address,
          .size = allocation.size,
          .category = std::holds_alternative<AllocationKind::Home>(allocation.kind)
                          ? "home"
                          : "exchange_staging",
          .name = allocation_profile_name(graph, allocation, names),
          .tensor = allocation.tensor.value,
          .live_from = allocation.live_from,
          .live_until = allocation.live_until,
      });
    }
    profile.tiles.push_back(TileMemory{
        .logical_tile = logical_tile,
        .physical_tile = *physical_tile,
        .regions = sorted_by_address_and_live_range(std::move(regions)),
    });
  }
  return profile;
}

} // namespace vorn_runtime
