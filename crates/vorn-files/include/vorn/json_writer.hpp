// Appending JSON text: numbers written exactly from integers, strings escaped
// so that every byte survives, and separators handled by the caller's order.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_files {

/// Appends `text` as a JSON string in double quotes. Valid UTF-8 is copied;
/// quotes, backslashes and control characters are escaped; a byte that is not
/// part of valid UTF-8 is written as the lone surrogate escape \udc80 to
/// \udcff, which the program file reader turns back into the byte.
void append_json_string(std::string& out, std::string_view text);


class JsonWriter {
public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  void number(std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void string(std::string_view text) { append_json_string(out_, text); }
  void boolean(bool value) { out_ += value ? "true" : "false"; }

  /// `"name":` after a comma unless it is the object's first field.
  void key(std::string_view name, bool first = false) {
    if (!first) {
      out_ += ',';
    }
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  template <class Number> void numbers(std::span<const Number> values) {
    out_ += '[';
    for (std::size_t index = 0; index < values.size(); ++index) {
      if (index != 0) {
        out_ += ',';
      }
      number(values[index]);
    }
    out_ += ']';
  }

  /// An array with one element a line, each written by `element(value)`.
  template <class Range, class Element> void lines(const Range& values, Element&& element) {
    out_ += '[';
    bool first = true;
    for (const auto& value : values) {
      out_ += first ? "\n" : ",\n";
      first = false;
      element(value);
    }
    out_ += first ? "]" : "\n]";
  }

private:
  std::string& out_;
};

} // namespace vorn_files
