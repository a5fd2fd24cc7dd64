// Appending JSON text: numbers written exactly from integers, strings escaped
// so that every byte survives, and separators in the caller's order. Pieces
// are gathered in a small buffer and appended to the output in blocks, since a
// file is written as many short pieces.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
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
  ~JsonWriter() { flush(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  /// Appends what is buffered to the output; the destructor does it too.
  void flush() {
    out_.append(buffer_.data(), used_);
    used_ = 0;
  }

  void raw(std::string_view text) {
    if (text.size() > buffer_.size() - used_) {
      flush();
      if (text.size() > buffer_.size()) {
        out_.append(text);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, text.data(), text.size());
    used_ += text.size();
  }

  void number(std::uint64_t value) {
    if (buffer_.size() - used_ < 20) {
      flush();
    }
    const auto end = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value);
    used_ = static_cast<std::size_t>(end.ptr - buffer_.data());
  }

  void string(std::string_view text) {
    // Plain text (no quote, backslash, control character or byte above 0x7f)
    // is copied as it is; anything else goes through the escaping writer.
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') {
        flush();
        append_json_string(out_, text);
        return;
      }
    }
    raw("\"");
    raw(text);
    raw("\"");
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  /// `"name":` after a comma unless it is the object's first field.
  void key(std::string_view name, bool first = false) {
    raw(first ? "\"" : ",\"");
    raw(name);
    raw("\":");
  }

  template <class Number> void numbers(std::span<const Number> values) {
    raw("[");
    for (std::size_t index = 0; index < values.size(); ++index) {
      if (index != 0) {
        raw(",");
      }
      number(values[index]);
    }
    raw("]");
  }

  /// An array with one element a line, each written by `element(value)`.
  template <class Range, class Element> void lines(const Range& values, Element&& element) {
    raw("[");
    bool first = true;
    for (const auto& value : values) {
      raw(first ? "\n" : ",\n");
      first = false;
      element(value);
    }
    raw(first ? "]" : "\n]");
  }

private:
  std::string& out_;
  std::array<char, 16384> buffer_;
  std::size_t used_ = 0;
};

} // namespace vorn_files
