// A strict pull reader of JSON text. The caller says what it expects next (an
// object with these fields, an array, an unsigned integer of this width, a
// string) and the reader delivers it or throws `ReadError`, whose message says
// where the text went wrong: a JSON pointer to the value, the line and column,
// and what was expected. No document tree is built, so reading costs one pass.
//
// Strings must be valid UTF-8. A lone escaped low surrogate \udc80 to \udcff
// stands for the raw byte 0x80 to 0xff, which is how the writer keeps names
// that are not valid UTF-8 exactly as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_files::detail {

/// A reading failure; the message already names the place.
class ReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// What `JsonReader::object` saw: a bit per field, and where the object began.
struct ObjectFields {
  std::uint64_t seen = 0;
  std::size_t start = 0;
  [[nodiscard]] bool has(std::size_t field) const { return (seen >> field & 1u) != 0; }
};

class JsonReader {
public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  /// An unsigned integer no greater than `max`; `what` names the expected type
  /// in messages ("an unsigned 16-bit integer").
  [[nodiscard]] std::uint64_t unsigned_number(std::uint64_t max, std::string_view what);

  template <class Unsigned> [[nodiscard]] Unsigned unsigned_as() {
    constexpr auto max = std::numeric_limits<Unsigned>::max();
    return static_cast<Unsigned>(unsigned_number(max, type_name(sizeof(Unsigned))));
  }

  [[nodiscard]] bool boolean();
  [[nodiscard]] std::string string();
  void string_into(std::string& out);

  /// Calls `element()` for each element of an array.
  template <class Element> void array(Element&& element) {
    expect_value('[', "an array");
    skip_space();
    if (peek() == ']') {
      ++position_;
      return;
    }
    path_.push(Segment{{}, 0});
    for (std::size_t index = 0;; ++index) {
      path_.top().index = index;
      element();
      if (!end_of_sequence(']', "an array")) {
        path_.pop();
        return;
      }
    }
  }

  /// Reads an object whose field names are all in `fields` (each at most once)
  /// and calls `field(i)` with the position of each name found; the value is
  /// then the caller's to read. Every field in `required` (a bit per position)
  /// must be present.
  template <std::size_t Count, class Field>
  ObjectFields object(const std::array<std::string_view, Count>& fields, std::uint64_t required,
                      Field&& field) {
    static_assert(Count <= 64);
    ObjectFields found = open_object();
    if (at_object_end()) {
      require(found, required, fields);
      return found;
    }
    // Files list fields in declared order, so the field after the last one
    // found is tried first.
    std::size_t expected = 0;
    while (true) {
      const std::size_t key_start = next_key_start();
      const std::string_view key = key_text();
      std::size_t index = expected < Count && fields[expected] == key ? expected : 0;
      while (index < Count && fields[index] != key) {
        ++index;
      }
      if (index == Count) {
        unknown_field(key_start, key, fields);
      }
      expected = index + 1;
      if (found.has(index)) {
        fail_at(key_start, "duplicate field \"" + std::string(key) + "\"");
      }
      found.seen |= std::uint64_t{1} << index;
      path_.push(Segment{fields[index], 0});
      field(index);
      path_.pop();
      if (!end_of_sequence('}', "an object")) {
        break;
      }
    }
    require(found, required, fields);
    return found;
  }

  /// Reads an object with free names (each at most once), calling
  /// `entry(name)` for each; the value is then the caller's to read.
  template <class Entry> void map(Entry&& entry) {
    open_object();
    if (at_object_end()) {
      return;
    }
    while (true) {
      next_key_start();
      map_key_ = std::string(key_text());
      path_.push(Segment{map_key_, 0});
      entry(std::as_const(map_key_));
      path_.pop();
      if (!end_of_sequence('}', "an object")) {
        return;
      }
    }
  }

  /// Fails unless every field of `required` was seen in the object `found`.
  template <std::size_t Count>
  void require(const ObjectFields& found, std::uint64_t required,
               const std::array<std::string_view, Count>& fields) const {
    for (std::size_t index = 0; index < Count; ++index) {
      if ((required >> index & 1u) != 0 && !found.has(index)) {
        fail_at(found.start, "missing field \"" + std::string(fields[index]) + "\"");
      }
    }
  }

  /// Fails unless only white space is left.
  void finish();

  /// Throws a `ReadError` at the value being read.
  [[noreturn]] void fail(std::string_view message) const { fail_at(value_start_, message); }
  [[noreturn]] void fail_at(std::size_t offset, std::string_view message) const;

  /// Where the value just read began, for messages about it.
  [[nodiscard]] std::size_t value_start() const { return value_start_; }

private:
  struct Segment {
    std::string_view name;
    std::size_t index;
  };

  [[nodiscard]] static std::string_view type_name(std::size_t bytes);
  /// Where in the text the value being read lies, field by field; the schema
  /// bounds the depth.
  class Path {
  public:
    void push(Segment segment) {
      if (depth_ == segments_.size()) {
        throw ReadError("the text nests deeper than any program or run file");
      }
      segments_[depth_++] = segment;
    }
    void pop() { --depth_; }
    void clear() { depth_ = 0; }
    [[nodiscard]] Segment& top() { return segments_[depth_ - 1]; }
    [[nodiscard]] std::span<const Segment> segments() const { return {segments_.data(), depth_}; }

  private:
    std::array<Segment, 16> segments_{};
    std::size_t depth_ = 0;
  };

  [[nodiscard]] char peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }
  void skip_space() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return;
      }
      ++position_;
    }
  }
  void expect_value(char opening, std::string_view what);
  ObjectFields open_object();
  bool at_object_end();
  std::size_t next_key_start();
  std::string_view key_text();
  /// After an element: true on ',', false on `closing`, else a failure.
  bool end_of_sequence(char closing, std::string_view what) {
    skip_space();
    if (position_ < text_.size()) {
      if (text_[position_] == ',') {
        ++position_;
        return true;
      }
      if (text_[position_] == closing) {
        ++position_;
        return false;
      }
    }
    unexpected_in_sequence(closing, what);
  }
  [[noreturn]] void unexpected_in_sequence(char closing, std::string_view what);
  [[noreturn]] void unknown_field(std::size_t offset, std::string_view key,
                                  std::span<const std::string_view> fields) const;
  [[nodiscard]] std::string found_text() const;
  void read_escape(std::string& out);
  void read_utf8(std::string& out);
  std::uint32_t hex_quad();

  std::string_view text_;
  std::size_t position_ = 0;
  std::size_t value_start_ = 0;
  Path path_;
  std::string key_;
  std::string map_key_;
};

} // namespace vorn_files::detail
