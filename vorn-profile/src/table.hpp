// Tables for people: rows of cells printed with aligned columns, and the texts
// of numbers, addresses, durations and sizes in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// Rows of cells printed with aligned columns; numbers are right-aligned, and
/// every cell is made safe for a terminal.
class Table {
public:
  explicit Table(std::vector<std::string> header);
  void row(std::vector<std::string> cells);
  /// A first cell wider than `width` code points (a long name) is printed on
  /// a line of its own, and the rest of its row on the next line, so that a
  /// few long names do not widen the whole table.
  void fold_first_column(std::size_t width);
  void print(std::string& out) const;

private:
  std::vector<std::vector<std::string>> rows_;
  std::size_t fold_ = 0;
};

/// The width of a terminal's text: wrapped_text breaks lines before it.
inline constexpr std::size_t COLUMNS = 100;

/// `text` in lines of at most COLUMNS, broken between words (a word longer
/// than a line stays whole), the first line after `first` and the others after
/// `indent`; ends with a newline.
[[nodiscard]] std::string wrapped_text(std::string_view text, std::string_view indent,
                                       std::string_view first);
/// wrapped_text with every line after `indent`.
[[nodiscard]] std::string wrapped_text(std::string_view text, std::string_view indent);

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
