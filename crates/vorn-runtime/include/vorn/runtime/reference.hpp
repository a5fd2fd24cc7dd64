// For tests and benchmarks only: the direct forms that the runtime's indexed
// operations must equal. They scan where the runtime indexes, and are too slow
// for a whole board in production use.
#pragma once

#include <vorn/runtime/error.hpp>
#include <vorn/runtime/graph.hpp>

namespace vorn_runtime {

namespace reference {
/// The memory profile by direct scans: every allocation per tile, every slice
/// per allocation, every command per name. `allocator_memory_profile` indexes
/// instead and must give exactly this.
[[nodiscard]] Result<vorn_package::memory_profile::MemoryProfile>
allocator_memory_profile(const ExecutableGraph& graph);
} // namespace reference

} // namespace vorn_runtime
