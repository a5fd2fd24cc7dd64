// Phases occupied by a run of host transfers.
#include <vorn/runtime.hpp>

#include <limits>

namespace vorn_runtime {

Result<std::uint32_t> host_transfer_phase_count(std::uint32_t transfers) {
  if (transfers == 0) {
    return 0u;
  }
  // Each transfer takes a transfer phase and a rendezvous phase; the rendezvous
  // after the last transfer is deferred to whoever runs next.
  if (transfers > std::numeric_limits<std::uint32_t>::max() / 2u) {
    return std::unexpected(Error("host phase count overflow"));
  }
  return transfers * 2u - 1u;
}

} // namespace vorn_runtime
