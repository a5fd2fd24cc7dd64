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
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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
  /// Told of bytes `[begin, end)` of the text once they have been read.
  using Done = std::function<void(std::size_t begin, std::size_t end)>;

  /// `parallel`: arrays whose elements may be read apart (see next_spans)
  /// are read on every core. `done`, when not null, hears of the text read,
  /// a block at a time (see done_with and read_behind).
  explicit JsonReader(std::string_view text, bool parallel = false, const Done* done = nullptr)
      : text_(text), parallel_(parallel), done_(done != nullptr && *done ? done : nullptr) {}
  /// A reader of the one value at `start` of `text`, which ends where the
  /// value does but for white space: an element found by next_spans, whose
  /// offsets stay those of the whole text.
  JsonReader(std::string_view text, std::size_t start) : text_(text), position_(start) {}

  [[nodiscard]] bool parallel() const { return parallel_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  /// Tells `done` that the text `[begin, end)` has been read.
  void done_with(std::size_t begin, std::size_t end) const {
    if (done_ != nullptr) {
      (*done_)(begin, end);
    }
  }
  /// Tells `done` of the text read since it last heard, once that is a
  /// block's worth.
  void read_behind() {
    constexpr std::size_t BLOCK = std::size_t{32} << 20;
    if (done_ != nullptr && position_ - reported_ >= BLOCK) {
      (*done_)(reported_, position_);
      reported_ = position_;
    }
  }

  /// An unsigned integer no greater than `max`; `what` names the expected type
  /// in messages ("an unsigned 16-bit integer").
  [[nodiscard]] std::uint64_t unsigned_number(std::uint64_t max, std::string_view what) {
    // The common case inline: up to 19 digits without a leading zero, ended by
    // anything that cannot continue a number. Everything else, errors
    // included, takes the careful path.
    skip_space();
    std::size_t end = position_;
    std::uint64_t value = 0;
    while (end < text_.size() && end - position_ < 19) {
      const auto digit = static_cast<unsigned>(text_[end] - '0');
      if (digit > 9) {
        break;
      }
      value = value * 10 + digit;
      ++end;
    }
    const std::size_t digits = end - position_;
    if (digits > 0 && value <= max && (digits == 1 || text_[position_] != '0') &&
        (end == text_.size() || !continues_number(text_[end]))) {
      value_start_ = position_;
      position_ = end;
      return value;
    }
    return careful_unsigned_number(max, what);
  }

  template <class Unsigned> [[nodiscard]] Unsigned unsigned_as() {
    constexpr auto max = std::numeric_limits<Unsigned>::max();
    return static_cast<Unsigned>(unsigned_number(max, type_name(sizeof(Unsigned))));
  }

  /// A signed integer in the range of `Signed`.
  template <class Signed> [[nodiscard]] Signed signed_as() {
    using Magnitude = std::make_unsigned_t<Signed>;
    skip_space();
    const bool negative = position_ < text_.size() && text_[position_] == '-';
    if (negative) {
      ++position_;
    }
    constexpr auto most = static_cast<Magnitude>(std::numeric_limits<Signed>::max());
    const std::string what = "a signed " + std::to_string(8 * sizeof(Signed)) + "-bit integer";
    const std::uint64_t magnitude = unsigned_number(negative ? most + 1u : most, what);
    return negative ? static_cast<Signed>(-static_cast<std::int64_t>(magnitude - 1) - 1)
                    : static_cast<Signed>(magnitude);
  }

  [[nodiscard]] bool boolean();
  /// Reads `null` if it comes next, and says whether it did.
  [[nodiscard]] bool null();
  [[nodiscard]] std::string string();

  void string_into(std::string& out) {
    skip_space();
    if (position_ < text_.size() && text_[position_] == '"') {
      const std::size_t start = position_ + 1;
      const std::size_t end = plain_run_end(start);
      if (end < text_.size() && text_[end] == '"') {
        value_start_ = position_;
        out.assign(text_.data() + start, end - start);
        position_ = end + 1;
        return;
      }
    }
    careful_string_into(out);
  }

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
      std::size_t index = expected;
      if (index == Count || !at_key(fields[index])) {
        const std::string_view key = next_key();
        index = 0;
        while (index < Count && !same_text(fields[index], key)) {
          ++index;
        }
        if (index == Count) {
          unknown_field(value_start_, key, fields);
        }
      }
      const std::size_t key_start = value_start_;
      expected = index + 1;
      if (found.has(index)) {
        fail_at(key_start, "duplicate field \"" + std::string(fields[index]) + "\"");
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

  /// Reads an object with free names, calling `entry(name)` for each; the
  /// value is then the caller's to read. `name` lasts until the next read.
  template <class Entry> void map(Entry&& entry) {
    open_object();
    if (at_object_end()) {
      return;
    }
    while (true) {
      const std::string_view name = next_key();
      path_.push(Segment{name, 0});
      entry(name);
      path_.pop();
      if (!end_of_sequence('}', "an object")) {
        return;
      }
    }
  }

  /// Opens the object that comes next and reads the name of its first field,
  /// whose value is then the caller's to read (or skip); none for an empty
  /// object. With next_field, for a look at a file's header that reads no
  /// further than the field it is after.
  [[nodiscard]] std::optional<std::string_view> first_key() {
    open_object();
    if (at_object_end()) {
      return std::nullopt;
    }
    return next_key();
  }
  /// The name of the object's next field once the value before it has been
  /// read; none at the object's end.
  [[nodiscard]] std::optional<std::string_view> next_field() {
    if (!end_of_sequence('}', "an object")) {
      return std::nullopt;
    }
    return next_key();
  }
  /// Passes over the value that comes next, whatever it holds, finding only
  /// where it ends.
  void skip_value() {
    skip_space();
    value_start_ = position_;
    position_ = value_end(position_);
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

  /// Opens the array that comes next, whose elements next_spans finds.
  void open_spans();
  /// The [start, end) of the array's next elements, found by their brackets,
  /// braces and strings alone, until they hold `bytes` of text or the array
  /// ends; none once it has ended, the reader then past it. Each element is
  /// then read on its own, maybe on another thread. Text that does not close
  /// is a failure, but a failure here names the place less well than reading
  /// the elements in turn does.
  [[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> next_spans(std::size_t bytes);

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
  [[nodiscard]] static bool continues_number(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  /// Field names are short: a plain loop beats a call to memcmp.
  [[nodiscard]] static bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t index = 0; index < a.size(); ++index) {
      if (a[index] != b[index]) {
        return false;
      }
    }
    return true;
  }

  /// The end of the run of plain characters from `start`: no quote,
  /// backslash, control character or byte above 0x7f.
  [[nodiscard]] std::size_t plain_run_end(std::size_t start) const {
    std::size_t end = start;
    while (end < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[end]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++end;
    }
    return end;
  }

  /// The next field name, with the reader after its ':'.
  /// Whether the next field's name is `name`, written as a writer writes it
  /// (no escape, no space before the colon): then past its colon. A name
  /// written otherwise is left for next_key.
  bool at_key(std::string_view name) {
    skip_space();
    value_start_ = position_;
    const auto length = name.size();
    if (text_.size() - position_ < length + 3 || text_[position_] != '"' ||
        text_[position_ + 1 + length] != '"' || text_[position_ + 2 + length] != ':' ||
        !same_bytes(text_.data() + position_ + 1, name.data(), length)) {
      return false;
    }
    position_ += length + 3;
    return true;
  }

  /// Whether the `length` bytes at `a` and `b` are the same: inlined, as a
  /// field name's few bytes cost less compared in words than in a call.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t length) {
    const auto word = [](const char* at) {
      std::uint64_t value = 0;
      std::memcpy(&value, at, sizeof value);
      return value;
    };
    if (length < sizeof(std::uint64_t)) {
      for (std::size_t at = 0; at < length; ++at) {
        if (a[at] != b[at]) {
          return false;
        }
      }
      return true;
    }
    for (std::size_t at = 0; at + sizeof(std::uint64_t) < length; at += sizeof(std::uint64_t)) {
      if (word(a + at) != word(b + at)) {
        return false;
      }
    }
    const auto last = length - sizeof(std::uint64_t);
    return word(a + last) == word(b + last);
  }

  std::string_view next_key() {
    skip_space();
    value_start_ = position_;
    if (position_ < text_.size() && text_[position_] == '"') {
      const std::size_t start = position_ + 1;
      const std::size_t end = plain_run_end(start);
      if (end < text_.size() && text_[end] == '"') {
        std::size_t after = end + 1;
        while (after < text_.size() && (text_[after] == ' ' || text_[after] == '\n' ||
                                        text_[after] == '\r' || text_[after] == '\t')) {
          ++after;
        }
        if (after < text_.size() && text_[after] == ':') {
          position_ = after + 1;
          return text_.substr(start, end - start);
        }
      }
    }
    next_key_start();
    return key_text();
  }

  [[nodiscard]] std::uint64_t careful_unsigned_number(std::uint64_t max, std::string_view what);
  void careful_string_into(std::string& out);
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

  /// The end of the value at `start`.
  [[nodiscard]] std::size_t value_end(std::size_t start) const;

  std::string_view text_;
  bool parallel_ = false;
  const Done* done_ = nullptr;
  std::size_t reported_ = 0;
  std::size_t position_ = 0;
  std::size_t value_start_ = 0;
  /// Whether next_spans has elements left to find.
  bool spans_open_ = false;
  Path path_;
  std::string key_;
};

} // namespace vorn_files::detail
