// Tables for people: rows of cells printed with aligned columns, and the texts
// of numbers, addresses, durations and sizes in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_profile {

/// Rows of cells printed with aligned columns; numbers are right-aligned, and
/// every cell is made safe for a terminal.
class Table {
public:
  explicit Table(std::vector<std::string> header);
  void row(std::vector<std::string> cells);
  void print(std::string& out) const;

private:
  std::vector<std::vector<std::string>> rows_;
};

/// Decimal, as every output writes numbers.
[[nodiscard]] std::string number_text(std::uint64_t value);
/// "0x" and lower-case hexadecimal.
[[nodiscard]] std::string hex_text(std::uint64_t value);
/// `cycles` at `clock_hz` in microseconds with three decimals; "?" at 0 Hz.
[[nodiscard]] std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz);
/// "1330 MHz", or "1500 Hz" below a megahertz.
[[nodiscard]] std::string clock_text(std::uint64_t clock_hz);
/// "512 B", "1.5 KiB", ...
[[nodiscard]] std::string bytes_text(std::uint64_t bytes);

} // namespace vorn_profile
