// Pieces shared by the direct and the indexed memory profile: the fixed frame of
// a profile, slice overlap with saturating ends, the naming rules once their
// producer or consumer has been found, and the order of a tile's regions.
#pragma once

#include "builder_support.hpp"

#include <vorn/board.hpp>

#include <algorithm>
#include <limits>

namespace vorn_runtime::detail {

inline constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();

/// A profile of `tiles` over the r816's program memory.
[[nodiscard]] inline vorn_package::memory_profile::MemoryProfile
memory_profile_frame(std::vector<vorn_package::memory_profile::TileMemory> tiles) {
  return {.memory_base = vorn_exchange::R816.memory_base,
          .memory_size = vorn_exchange::R816.memory_size,
          .tiles = std::move(tiles)};
}

/// The r816's tile numbering, made once.
[[nodiscard]] inline const vorn_exchange::Topology& r816_topology() {
  static const vorn_exchange::Topology topology = vorn_exchange::Topology::r816();
  return topology;
}

/// Region ends saturate at the top of the 32-bit address space instead of
/// wrapping, so a region that runs off the end still overlaps what lies above it.
[[nodiscard]] inline std::uint32_t saturating_end(std::uint32_t address, std::uint64_t size) {
  const std::uint64_t clamped = std::min<std::uint64_t>(size, MAX_ADDRESS);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(address + clamped, MAX_ADDRESS));
}

/// The host bindings in naming order: host inputs, host outputs, outputs.
[[nodiscard]] std::vector<const vorn_package::Binding*>
bindings_in_naming_order(const ExecutableGraph& graph);

/// The staging phase's successor, which must exist as a number.
[[nodiscard]] std::uint64_t phase_after_staging(std::uint64_t phase);

/// Name after the command that writes the region's tensor.
[[nodiscard]] std::string producer_name(const vorn_compiler::KernelCommand& producer);
/// Name after the command that reads a staging buffer in the next phase.
[[nodiscard]] std::string consumer_name(const vorn_compiler::KernelCommand& consumer);
/// Name of a region nothing else names.
[[nodiscard]] std::string fallback_name(const vorn_compiler::Allocation& allocation);
/// Binding names joined with ", ".
[[nodiscard]] std::string joined_names(std::span<const std::string> names);

/// The region of an allocation with its name.
[[nodiscard]] vorn_package::memory_profile::MemoryRegion
region_of(const vorn_compiler::Allocation& allocation, std::string name);

/// Regions ordered by (address, live from, live until); equal keys keep their
/// allocation order.
[[nodiscard]] std::vector<vorn_package::memory_profile::MemoryRegion>
sorted_by_address_and_live_range(std::vector<vorn_package::memory_profile::MemoryRegion> regions);

} // namespace vorn_runtime::detail
