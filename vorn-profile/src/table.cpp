// Aligned tables and the texts in their cells.
#include "table.hpp"

#include <vorn/exchange.hpp>
#include <vorn/numbers.hpp>
#include <vorn/text.hpp>
#include <vorn/timeline.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace vorn_profile {

Table::Table(std::vector<std::string> header) {
  // The header is stored as row 0, and print relies on that to keep it out of the test for numeric
  // columns.
  rows_.push_back(std::move(header));
}

void Table::row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

void Table::fold_first_column(std::size_t width) {
  fold_ = width;
}

void Table::print(std::string& out) const {
  std::vector<std::size_t> widths;
  std::vector<bool> numeric;
  const auto is_number = [](const std::string& cell) {
    // "1.25x", "-300" and a lone "-" pass as numbers, while "x10" and "12/3/4" do not.
    return !cell.empty() && cell.find_first_not_of("0123456789.,x+-") == std::string::npos &&
           cell.front() != 'x';
  };
  // Widths count code points, so that names in UTF-8 line up.
  const auto width = [](const std::string& cell) {
    std::size_t count = 0;
    for (const char c : cell) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
      // letter adds 1.
      count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    }
    return count;
  };
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    const auto& row = rows_[index];
    if (widths.size() < row.size()) {
      widths.resize(row.size(), 0);
      // A column is taken as numeric until a cell below the header says otherwise; empty cells
      // have no say.
      numeric.resize(row.size(), true);
    }
    for (std::size_t column = 0; column < row.size(); ++column) {
      const bool folded = column == 0 && fold_ > 0 && width(row[column]) > fold_;
      // A folded cell adds nothing to the width, since it is printed on a line of its own.
      widths[column] = std::max(widths[column], folded ? 0 : width(row[column]));
      if (index > 0 && !is_number(row[column]) && !row[column].empty()) {
        numeric[column] = false;
      }
    }
  }
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      std::string cell = vorn_text::printable_text(row[column]);
      if (column == 0 && fold_ > 0 && width(cell) > fold_) {
        // The long cell goes out ahead of its row, which then starts with an empty first cell, so
        // the other columns stay aligned.
        out += cell;
        out += '\n';
        cell.clear();
      }
      // The inner minimum keeps the unsigned subtraction from wrapping when a cell is wider than
      // its column.
      const std::size_t padding = widths[column] - std::min(widths[column], width(cell));
      if (column > 0) {
        line += "  ";
      }
      if (numeric[column]) {
        line.append(padding, ' ');
        line += cell;
      } else {
        line += cell;
        // Text in the last column gets no padding, which would only trail at the end of the line.
        if (column + 1 < row.size()) {
          line.append(padding, ' ');
        }
      }
    }
    out += line;
    out += '\n';
  }
}

std::string wrapped_text(std::string_view text, std::string_view indent, std::string_view first) {
  std::string out;
  std::string line(first);
  bool empty = true;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const auto word = text.substr(0, space);
    // Length is counted in bytes here. A word is never split: one longer than COLUMNS gets a line
    // to itself and overruns it.
    if (!empty && line.size() + 1 + word.size() > COLUMNS) {
      out += line + "\n";
      line = indent;
      empty = true;
    }
    line += (empty ? "" : " ") + std::string(word);
    empty = false;
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  // The last line is still pending when the loop ends; an empty text therefore gives just the
  // first indent and a newline.
  return out + line + "\n";
}

std::string wrapped_text(std::string_view text, std::string_view indent) {
  return wrapped_text(text, indent, indent);
}

std::string number_text(std::uint64_t value) {
  return vorn_exchange::number_text(value);
}

std::string hex_text(std::uint64_t value) {
  return "0x" + vorn_exchange::number_text(value, 16);
}

std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz) {
  return vorn_timeline::microseconds_text(cycles, clock_hz);
}

std::string clock_text(std::uint64_t clock_hz) {
  constexpr std::uint64_t MEGAHERTZ = 1'000'000;
  // Whole megahertz only, as the division drops the rest: 1,500,000 Hz shows as 1 MHz.
  return clock_hz >= MEGAHERTZ ? number_text(clock_hz / MEGAHERTZ) + " MHz"
                               : number_text(clock_hz) + " Hz";
}

std::string bytes_text(std::uint64_t bytes) {
  return vorn_text::bytes_text(bytes);
}

} // namespace vorn_profile
