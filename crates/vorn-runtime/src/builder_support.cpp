// Display texts and checked look-ups shared by the step builders.
#include "builder_support.hpp"

#include <stdexcept>

namespace vorn_runtime::detail {

std::string decimal_text(std::uint64_t value) {
  return vorn_exchange::number_text(value);
}

std::string address_text(std::uint32_t address) {
  return "0x" + vorn_exchange::number_text(address, 16);
}

// The separator goes in front of each dimension except the first, so {2, 3, 4} gives "2x3x4" and a
// single dimension {8} gives plain "8".
std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string text;
  for (std::size_t dimension = 0; dimension < shape.size(); ++dimension) {
    if (dimension != 0) {
      text += 'x';
    }
    text += decimal_text(shape[dimension]);
  }
  return text;
}

const vorn_compiler::Phase& schedule_phase(const Schedule& schedule, std::uint64_t phase) {
  // The bound is exclusive: with 3 phases, 2 passes and 3 throws, and an empty schedule rejects
  // every number. The check has to come first because the indexing below does none itself.
  if (phase >= schedule.phases.size()) {
    throw std::out_of_range("phase " + decimal_text(phase) +
                            " is out of range of a schedule with " +
                            decimal_text(schedule.phases.size()) + " phases");
  }
  return schedule.phases[phase];
}

} // namespace vorn_runtime::detail
