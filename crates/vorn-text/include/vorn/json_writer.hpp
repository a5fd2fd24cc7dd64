// Writing JSON: numbers written exactly from integers, strings escaped so that
// every byte survives, and objects whose commas the writer places. Pieces are
// gathered in a small buffer and handed to the sink in blocks, since a file is
// written as many short pieces.
#pragma once

#include <vorn/text.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_text {

/// What a JSON string does with a byte that is not part of valid UTF-8.
enum class InvalidUtf8 {
  /// Writes it as the lone surrogate escape \udc80 to \udcff, which the
  /// program file reader turns back into the byte: nothing is lost.
  Escape,
  /// Writes U+FFFD, the replacement character, as strict JSON readers expect.
  Replace,
};

/// Appends `text` as a JSON string in double quotes. Valid UTF-8 is copied;
/// quotes, backslashes and control characters are escaped.
void append_json_string(std::string& out, std::string_view text,
                        InvalidUtf8 invalid = InvalidUtf8::Escape);

/// Writes `page` to `put` with the JSON `data` in place of `marker`, which
/// stands inside a `<script type="application/json">` element of the page:
/// every '<' of the data (only ever inside its strings, where \u003c means the
/// same) is written as \u003c, so that no text in it can close the element.
void write_page_with_data(const Sink& put, std::string_view page, std::string_view marker,
                          std::string_view data);

class JsonWriter;

/// The fields of one object being written: `field(name)` writes the name, after
/// a comma unless it is the first, and returns the writer for its value.
class JsonFields {
public:
  explicit JsonFields(JsonWriter& json) : json_(json) {}
  JsonWriter& operator()(std::string_view name);

private:
  JsonWriter& json_;
  bool first_ = true;
};

/// Whether `text` goes into a JSON string as it is: no quote, backslash,
/// control character or byte above 0x7f. Eight bytes are looked at a time.
[[nodiscard]] inline bool is_plain_json(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101'0101'0101'0101;
  constexpr std::uint64_t HIGH = 0x8080'8080'8080'8080;
  // Bit 7 of some byte is set where `word` has a zero byte: exact about
  // whether there is one, since a borrow starts only at a byte that is one.
  const auto zero_byte = [](std::uint64_t word) { return (word - ONES) & ~word & HIGH; };
  std::size_t at = 0;
  for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof(word));
    const std::uint64_t high_or_control = (word | ((word - 0x20 * ONES) & ~word)) & HIGH;
    if ((high_or_control | zero_byte(word ^ (std::uint64_t{'"'} * ONES)) |
         zero_byte(word ^ (std::uint64_t{'\\'} * ONES))) != 0) {
      return false;
    }
  }
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') {
      return false;
    }
  }
  return true;
}

class JsonWriter {
public:
  explicit JsonWriter(Sink sink, InvalidUtf8 invalid = InvalidUtf8::Escape)
      : sink_(std::move(sink)), invalid_(invalid) {}
  explicit JsonWriter(std::string& out, InvalidUtf8 invalid = InvalidUtf8::Escape)
      : sink_([&out](std::string_view text) { out.append(text); }), invalid_(invalid) {}
  // No flush here: a sink may throw, and a destructor must not. Every
  // writer ends with an explicit flush().
  ~JsonWriter() = default;
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  /// Hands what is buffered to the sink; a writer calls it when it is done.
  void flush() {
    if (used_ > 0) {
      sink_(std::string_view(buffer_.data(), used_));
      used_ = 0;
    }
  }

  // Inlined so that the short constant pieces become plain stores.
  [[gnu::always_inline]] void raw(std::string_view text) {
    if (text.size() <= buffer_.size() - used_) {
      std::memcpy(buffer_.data() + used_, text.data(), text.size());
      used_ += text.size();
    } else {
      raw_through_flush(text);
    }
  }

  void number(std::uint64_t value) {
    if (buffer_.size() - used_ < 20) {
      flush();
    }
    const auto end = std::to_chars(buffer_.data() + used_, buffer_.data() + buffer_.size(), value);
    used_ = static_cast<std::size_t>(end.ptr - buffer_.data());
  }

  void signed_number(std::int64_t value) {
    if (value < 0) {
      raw("-");
    }
    // The magnitude of the most negative value does not fit in int64_t.
    number(value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value));
  }

  void string(std::string_view text) {
    // Plain text is copied as it is; anything else goes through the
    // escaping writer.
    if (!is_plain_json(text)) {
      escaped_.clear();
      append_json_string(escaped_, text, invalid_);
      raw(escaped_);
      return;
    }
    raw("\"");
    raw(text);
    raw("\"");
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  /// `"name":` after a comma unless it is the object's first field.
  [[gnu::always_inline]] void key(std::string_view name, bool first = false) {
    raw(first ? "\"" : ",\"");
    raw(name);
    raw("\":");
  }

  /// An array on one line, each element written by `element(value)`.
  template <class Range, class Element> void array(Range&& values, Element&& element) {
    raw("[");
    bool first = true;
    for (auto&& value : values) {
      if (!first) {
        raw(",");
      }
      first = false;
      element(value);
    }
    raw("]");
  }

  template <class Number> void numbers(std::span<const Number> values) {
    array(values, [this](Number value) { number(value); });
  }

  /// An object whose fields `fields(field)` writes with `field(name).value(...)`.
  template <class Fields> void object(Fields&& fields) {
    raw("{");
    JsonFields field(*this);
    fields(field);
    raw("}");
  }

  /// `value` or null.
  template <class Number> void optional_number(const std::optional<Number>& value) {
    if (value) {
      number(*value);
    } else {
      raw("null");
    }
  }

  /// An array with one element a line, each written by `element(value)`.
  template <class Range, class Element> void lines(Range&& values, Element&& element) {
    raw("[");
    bool first = true;
    for (auto&& value : values) {
      raw(first ? "\n" : ",\n");
      first = false;
      element(value);
    }
    raw(first ? "]" : "\n]");
  }

private:
  void raw_through_flush(std::string_view text) {
    flush();
    if (text.size() > buffer_.size()) {
      sink_(text);
    } else {
      std::memcpy(buffer_.data(), text.data(), text.size());
      used_ = text.size();
    }
  }

  Sink sink_;
  InvalidUtf8 invalid_;
  std::string escaped_;
  std::array<char, 65536> buffer_;
  std::size_t used_ = 0;
};

inline JsonWriter& JsonFields::operator()(std::string_view name) {
  json_.key(name, first_);
  first_ = false;
  return json_;
}

} // namespace vorn_text
