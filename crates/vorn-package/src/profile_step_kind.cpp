// Display names of profile step kinds.
#include <vorn/package.hpp>

namespace vorn_package {

std::string_view to_string(ProfileStepKind kind) {
  switch (kind) {
  case ProfileStepKind::Exchange:
    return "Exchange";
  case ProfileStepKind::Compute:
    return "Compute";
  case ProfileStepKind::Synchronization:
    return "Synchronization";
  case ProfileStepKind::Idle:
    return "Idle";
  }
  return "Unknown";
}

} // namespace vorn_package
