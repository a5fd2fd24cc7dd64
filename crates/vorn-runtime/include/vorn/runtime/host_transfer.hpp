// Host transfers: the phases a run of them occupies.
#pragma once

#include <vorn/runtime/error.hpp>

#include <cstdint>

namespace vorn_runtime {

/// Phases a run of host transfers occupies: 2n - 1, the last rendezvous deferred.
[[nodiscard]] Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers);

} // namespace vorn_runtime
