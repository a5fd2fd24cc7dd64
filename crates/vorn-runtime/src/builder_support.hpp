// Helpers shared by the step builders: display texts of numbers, addresses and
// shapes, the one deliberate narrowing of indices, and checked look-ups.
#pragma once

#include <vorn/runtime.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_runtime::detail {

/// The key of a command's metadata that names it for people: it becomes the
/// operation of its step and is not repeated among the step's entries.
inline constexpr std::string_view LABEL_KEY = "label";

/// "0x" and lower-case hexadecimal without leading zeros ("0x0" for zero).
[[nodiscard]] std::string address_text(std::uint32_t address);

/// Dimensions in decimal joined with "x"; the empty text for no dimensions.
[[nodiscard]] std::string shape_text(std::span<const std::uint64_t> shape);

/// Profile steps keep the low 32 bits of 64-bit positions, phases and epochs.
[[nodiscard]] constexpr std::uint32_t low_32_bits(std::uint64_t value) {
  return static_cast<std::uint32_t>(value & 0xffff'ffffu);
}

/// The phase at `phase`, or `std::out_of_range` naming the phase.
[[nodiscard]] const vorn_compiler::Phase& schedule_phase(const Schedule& schedule,
                                                         std::uint64_t phase);

} // namespace vorn_runtime::detail
