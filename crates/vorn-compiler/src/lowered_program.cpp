// Phase membership of lowered tile steps.
#include <vorn/compiler.hpp>

namespace vorn_compiler {

std::uint64_t lowered_step_phase(const LoweredTileStep& step) {
  return std::visit([](const auto& alternative) { return alternative.phase; }, step);
}

} // namespace vorn_compiler
