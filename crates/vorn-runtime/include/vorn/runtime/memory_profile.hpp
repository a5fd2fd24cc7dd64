// The allocator memory profile: every logical tile's memory as named regions.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/package.hpp>
#include <vorn/runtime/error.hpp>
#include <vorn/runtime/graph.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vorn_runtime {

/// The regions of every logical tile's memory, named after what occupies them.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);

/// The schedule's phases with the commands of the logical tiles `tiles`
/// (ascending) at least.
using PhasesOfTiles =
    std::function<std::vector<vorn_compiler::Phase>(std::span<const std::uint16_t> tiles)>;
/// What allocator_memory_profile gives for `graph` with its commands, when
/// `graph`'s compute phases hold none: its tiles are laid out `batch` at a
/// time, in order, each batch with the commands `phases_of` gives it.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph, const PhasesOfTiles& phases_of,
                         std::size_t batch);

/// What allocator_memory_profile(graph, phases_of, batch) gives, its tiles
/// handed to `each` in tile order as each batch is laid out rather than held:
/// every tile of the board that the schedule has, those without allocations
/// too. Gives the profile without its tiles. A tile that cannot be laid out
/// throws, as allocator_memory_profile does, once the tiles before its batch
/// were handed on; the board beyond the topology is named once every tile was.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_tiles(const ExecutableGraph& graph, const PhasesOfTiles& phases_of,
                       std::size_t batch,
                       const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each);

/// Human-readable name of an allocation's region: the overlapping bindings, else
/// the command that writes it, else the command that reads a staging buffer,
/// else a plain description.
[[nodiscard]] std::string allocation_profile_name(const ExecutableGraph& graph,
                                                  const vorn_compiler::Allocation& allocation,
                                                  std::span<const std::string> binding_names);

} // namespace vorn_runtime
