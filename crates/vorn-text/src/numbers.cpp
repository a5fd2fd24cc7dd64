#include <vorn/numbers.hpp>

#include <cstdio>

namespace vorn_text {
namespace {

__extension__ typedef unsigned __int128 Wide;

/// `part` over `whole` in tenths, rounded half up, without overflow; with
/// what they are tenths of, "12.3" and a unit after it.
std::string tenths_text(Wide part, Wide whole, std::string_view unit) {
  const Wide tenths = (part * 20 + whole) / (whole * 2);
  std::string digits;
  for (Wide rest = tenths / 10; digits.empty() || rest != 0; rest /= 10) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
  }
  return digits + "." + static_cast<char>('0' + static_cast<int>(tenths % 10)) + std::string(unit);
}

/// `value` in units of 1/`scale` (100 or 1000) with as many decimals as
/// `scale` has zeros: 274336 in hundredths is "2743.36".
std::string fixed_point_text(std::uint64_t value, std::uint64_t scale) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, scale == 100 ? "%llu.%02llu" : "%llu.%03llu",
                static_cast<unsigned long long>(value / scale),
                static_cast<unsigned long long>(value % scale));
  return buffer;
}

} // namespace

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) {
    return "-";
  }
  return tenths_text(Wide{part} * 100, whole, "%");
}

std::string with_sign(std::int64_t value, std::string_view magnitude) {
  return (value > 0 ? "+" : value < 0 ? "-" : "") + std::string(magnitude);
}

std::string signed_text(std::int64_t value) {
  const auto size =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  return with_sign(value, std::to_string(size));
}

std::string hundredths_text(std::uint64_t hundredths) {
  return fixed_point_text(hundredths, 100);
}

std::string bytes_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  // A unit further on where the tenths would reach 1024 of this one.
  std::size_t unit = 1;
  Wide scale = 1024;
  while ((Wide{bytes} * 20 + scale) / (scale * 2) >= 10240 && unit + 1 < std::size(UNITS)) {
    ++unit;
    scale *= 1024;
  }
  return tenths_text(bytes, scale, std::string(" ") + UNITS[unit]);
}

std::string microseconds_text(std::uint64_t nanoseconds) {
  return fixed_point_text(nanoseconds, 1000);
}

void append_script_number(std::string& out, std::uint64_t value) {
  if (value >= EXACT_IN_SCRIPT) {
    out += "-1";
  } else {
    out += std::to_string(value);
  }
}

} // namespace vorn_text
