// The allocator memory profile: every logical tile's memory as named regions.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/package.hpp>
#include <vorn/runtime/error.hpp>
#include <vorn/runtime/graph.hpp>

#include <span>
#include <string>

namespace vorn_runtime {

/// The regions of every logical tile's memory, named after what occupies them.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);

/// Human-readable name of an allocation's region: the overlapping bindings, else
/// the command that writes it, else the command that reads a staging buffer,
/// else a plain description.
[[nodiscard]] std::string allocation_profile_name(const ExecutableGraph& graph,
                                                  const vorn_compiler::Allocation& allocation,
                                                  std::span<const std::string> binding_names);

} // namespace vorn_runtime
