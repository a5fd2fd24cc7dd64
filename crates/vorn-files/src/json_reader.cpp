// The scanning half of the JSON reader: white space, numbers, strings with
// their escapes and UTF-8 check, and the messages that say where reading
// stopped.
#include "json_reader.hpp"

#include <vorn/files.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn_files::detail {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A superset of what may follow an integer's digits: it lets 1.5 or 1e3 be reported as a whole
// number that is no integer, not as 1 followed by a stray character.
bool is_number_char(char c) {
  return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

/// A JSON pointer segment: '~' and '/' escaped as "~0" and "~1".
void append_pointer_segment(std::string& out, std::string_view name) {
  for (const char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

// The range picks one to four bytes: the first carries the length and the top bits, each later one
// six bits under 0x80. U+20AC gives e2 82 ac. Surrogates are not checked for here; read_escape has
// rejected or combined them before it calls.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

} // namespace

// The default case serves 8 bytes and whatever size has no case of its own.
std::string_view JsonReader::type_name(std::size_t bytes) {
  switch (bytes) {
  case 1:
    return "an unsigned 8-bit integer (0 to 255)";
  case 2:
    return "an unsigned 16-bit integer (0 to 65535)";
  case 4:
    return "an unsigned 32-bit integer (0 to 4294967295)";
  default:
    return "an unsigned 64-bit integer (0 to 18446744073709551615)";
  }
}

// Describes what stands at position_ without moving it, so a caller that wants the offending value
// named must leave position_ on its first byte.
std::string JsonReader::found_text() const {
  if (position_ >= text_.size()) {
    return "the end of the text";
  }
  const char c = text_[position_];
  switch (c) {
  case '"':
    return "a string";
  case '{':
    return "an object";
  case '[':
    return "an array";
  case 't':
  case 'f':
    return "a boolean";
  case 'n':
    return "null";
  default:
    break;
  }
  if (is_digit(c) || c == '-') {
    std::size_t end = position_;
    // Stops after 40 characters, so that an endless run of digits cannot fill the message.
    while (end < text_.size() && is_number_char(text_[end]) && end - position_ < 40) {
      ++end;
    }
    return "the number " + std::string(text_.substr(position_, end - position_));
  }
  return "the character " + vorn_text::quoted_text(text_.substr(position_, 1));
}

void JsonReader::fail_at(std::size_t offset, std::string_view message) const {
  // An offset past the end would make substr throw std::out_of_range in place of the ReadError.
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column =
      line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  std::string pointer;
  for (const auto& segment : path_.segments()) {
    pointer += '/';
    // A segment without name data is an array element, told by its index. The test is on the
    // pointer, not the length, so an empty name that has data still counts as a name.
    if (segment.name.data() != nullptr) {
      append_pointer_segment(pointer, segment.name);
    } else {
      pointer += std::to_string(segment.index);
    }
  }
  throw ReadError("at " +
                  (pointer.empty() ? std::string("the top") : vorn_text::printable_text(pointer)) +
                  " (line " + std::to_string(line) + ", column " + std::to_string(column) +
                  "): " + std::string(message));
}

// Leaves position_ just past the opening character and value_start_ on it. value_start_ is set
// before the check, so it marks this value even when the check fails.
void JsonReader::expect_value(char opening, std::string_view what) {
  skip_space();
  value_start_ = position_;
  // The bounds test goes with every such peek(): at the end of the text there is no character,
  // whatever peek() returns there.
  if (peek() != opening || position_ >= text_.size()) {
    fail("expected " + std::string(what) + ", found " + found_text());
  }
  ++position_;
}

ObjectFields JsonReader::open_object() {
  expect_value('{', "an object");
  // position_ is already past the brace, so the object's start comes from value_start_, which
  // expect_value has just set.
  return ObjectFields{.seen = 0, .start = value_start_};
}

// Consumes the '}' only when it is there; otherwise just the white space is gone and the next key
// can be read from position_.
bool JsonReader::at_object_end() {
  skip_space();
  if (peek() == '}' && position_ < text_.size()) {
    ++position_;
    return true;
  }
  return false;
}

// Checks for the opening quote but does not consume it: key_text expects position_ to be on it.
std::size_t JsonReader::next_key_start() {
  skip_space();
  value_start_ = position_;
  if (peek() != '"' || position_ >= text_.size()) {
    fail("expected a field name in double quotes, found " + found_text());
  }
  return position_;
}

std::string_view JsonReader::key_text() {
  // Field names without escapes are read in place.
  const std::size_t start = position_ + 1;
  std::size_t end = start;
  while (end < text_.size() && text_[end] != '"' && text_[end] != '\\' &&
         static_cast<unsigned char>(text_[end]) >= 0x20 &&
         static_cast<unsigned char>(text_[end]) < 0x80) {
    ++end;
  }
  std::string_view key;
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(start, end - start);
    position_ = end + 1;
  } else {
    // The scan moved only its local `end`, so position_ is still on the opening quote, where
    // careful_string_into must start.
    careful_string_into(key_);
    key = key_;
  }
  skip_space();
  if (peek() != ':' || position_ >= text_.size()) {
    value_start_ = position_;
    fail("expected ':' after the field name, found " + found_text());
  }
  ++position_;
  return key;
}

void JsonReader::unexpected_in_sequence(char closing, std::string_view what) {
  value_start_ = position_;
  fail("expected ',' or '" + std::string(1, closing) + "' in " + std::string(what) + ", found " +
       found_text());
}

void JsonReader::unknown_field(std::size_t offset, std::string_view key,
                               std::span<const std::string_view> fields) const {
  std::string message = "unknown field " + vorn_text::quoted_text(key) + "; expected ";
  for (std::size_t index = 0; index < fields.size(); ++index) {
    // Joins the names as a sentence would: three fields read "a", "b" or "c", and a single one
    // stands alone.
    message += index == 0 ? "" : (index + 1 == fields.size() ? " or " : ", ");
    message += "\"" + std::string(fields[index]) + "\"";
  }
  fail_at(offset, message);
}

// Scans all the digits before it rejects anything, so that the message can give the real reason:
// 1.5 is not an integer, 007 has a leading zero, 300 is out of range for a maximum of 255.
// position_ moves only on success, which lets found_text() quote the whole number.
std::uint64_t JsonReader::careful_unsigned_number(std::uint64_t max, std::string_view what) {
  skip_space();
  value_start_ = position_;
  const char first = peek();
  if (position_ >= text_.size() || !is_digit(first)) {
    if (first == '-' && position_ < text_.size()) {
      fail("expected " + std::string(what) + ", found " + found_text() + ", which is negative");
    }
    fail("expected " + std::string(what) + ", found " + found_text());
  }
  std::uint64_t value = 0;
  bool too_large = false;
  std::size_t end = position_;
  while (end < text_.size() && is_digit(text_[end])) {
    const auto digit = static_cast<std::uint64_t>(text_[end] - '0');
    // Tests before multiplying whether value * 10 + digit would pass 64 bits. With
    // 1844674407370955161 so far, a 5 still fits and a 6 does not. The flag stays set, because the
    // wrapped value may look small again.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      too_large = true;
    }
    value = value * 10 + digit;
    ++end;
  }
  if (end < text_.size() && is_number_char(text_[end])) {
    fail("expected " + std::string(what) + ", found " + found_text() + ", which is not an integer");
  }
  // A lone 0 is one digit long and passes.
  if (first == '0' && end - position_ > 1) {
    fail("expected " + std::string(what) + ", found " + found_text() + " with a leading zero");
  }
  if (too_large || value > max) {
    fail("expected " + std::string(what) + ", found " + found_text() + ", which is out of range");
  }
  position_ = end;
  return value;
}

// Compares only the word itself: "truex" gives true and leaves position_ on the x for the next
// read to judge.
bool JsonReader::boolean() {
  skip_space();
  value_start_ = position_;
  const std::string_view rest = text_.substr(position_);
  if (rest.starts_with("true")) {
    position_ += 4;
    return true;
  }
  if (rest.starts_with("false")) {
    position_ += 5;
    return false;
  }
  fail("expected true or false, found " + found_text());
}

// When it returns false, only white space has been skipped and value_start_ is untouched, so the
// caller can go on to read a value of another type.
bool JsonReader::null() {
  skip_space();
  if (text_.substr(position_).starts_with("null")) {
    value_start_ = position_;
    position_ += 4;
    return true;
  }
  return false;
}

std::string JsonReader::string() {
  std::string out;
  string_into(out);
  return out;
}

// Alternates between a run of plain bytes, appended in one piece, and one special byte: the
// closing quote, an escape, a control character or the start of a UTF-8 sequence. `out` is
// replaced, not extended, and holds the part read so far if reading fails.
void JsonReader::careful_string_into(std::string& out) {
  expect_value('"', "a string");
  out.clear();
  while (true) {
    std::size_t run = position_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++run;
    }
    out.append(text_.substr(position_, run - position_));
    position_ = run;
    if (position_ >= text_.size()) {
      fail("the string does not end");
    }
    const auto c = static_cast<unsigned char>(text_[position_]);
    if (c == '"') {
      ++position_;
      return;
    }
    if (c == '\\') {
      read_escape(out);
    } else if (c < 0x20) {
      // Points at the byte itself rather than at the start of the string, which may be far back.
      fail_at(position_, "a control character must be escaped in a string");
    } else {
      read_utf8(out);
    }
  }
}

void JsonReader::read_utf8(std::string& out) {
  const std::size_t length = vorn_text::utf8_sequence_length(text_.substr(position_));
  // A length of 0 means that no valid sequence starts here; otherwise the whole sequence is copied
  // unchanged.
  if (length == 0) {
    fail_at(position_, "invalid UTF-8 in a string (byte " +
                           vorn_text::hex_byte_text(static_cast<unsigned char>(text_[position_])) +
                           "); write a byte that is not UTF-8 as \\udc80 to \\udcff");
  }
  out.append(text_.substr(position_, length));
  position_ += length;
}

// Expects position_ on the first of the four digits and moves past them only once all are valid.
// Each digit shifts the earlier ones up four bits: 20ac grows as 0x2, 0x20, 0x20a, 0x20ac.
std::uint32_t JsonReader::hex_quad() {
  if (text_.size() - position_ < 4) {
    fail_at(position_, "a \\u escape needs four hexadecimal digits");
  }
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = text_[position_ + i];
    std::uint32_t digit = 0;
    if (is_digit(c)) {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      fail_at(position_, "a \\u escape needs four hexadecimal digits");
    }
    value = value << 4 | digit;
  }
  position_ += 4;
  return value;
}

void JsonReader::read_escape(std::string& out) {
  // Kept because position_ moves on while the escape is read, and errors should point at its
  // backslash.
  const std::size_t escape_start = position_;
  ++position_;
  if (position_ >= text_.size()) {
    fail("the string does not end");
  }
  const char kind = text_[position_++];
  switch (kind) {
  case '"':
    out += '"';
    return;
  case '\\':
    out += '\\';
    return;
  case '/':
    out += '/';
    return;
  case 'b':
    out += '\b';
    return;
  case 'f':
    out += '\f';
    return;
  case 'n':
    out += '\n';
    return;
  case 'r':
    out += '\r';
    return;
  case 't':
    out += '\t';
    return;
  case 'u':
    break;
  default:
    fail_at(escape_start,
            "unknown escape " + vorn_text::quoted_text(text_.substr(escape_start, 2)));
  }
  const std::uint32_t unit = hex_quad();
  if (unit >= 0xd800 && unit <= 0xdbff) {
    if (text_.substr(position_).starts_with("\\u")) {
      position_ += 2;
      const std::uint32_t low = hex_quad();
      if (low >= 0xdc00 && low <= 0xdfff) {
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        return;
      }
    }
    fail_at(escape_start, "a high surrogate escape must be followed by a low surrogate");
  }
  if (unit >= 0xdc80 && unit <= 0xdcff) {
    out += static_cast<char>(unit - 0xdc00);
    return;
  }
  if (unit >= 0xdc00 && unit <= 0xdfff) {
    fail_at(escape_start, "a low surrogate escape without a high surrogate before it");
  }
  append_utf8(out, unit);
}

namespace {

/// The bytes that tell where a value ends when it is not read.
constexpr std::array<bool, 256> STRUCTURE = [] {
  std::array<bool, 256> bytes{};
  for (const char c : std::string_view("\"{}[],")) {
    bytes[static_cast<unsigned char>(c)] = true;
  }
  return bytes;
}();

/// Past the closing quote of the string whose opening quote is at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  // Jumps from quote to quote and looks only at the backslashes just before each one.
  for (;;) {
    const void* quote = std::memchr(text.data() + at + 1, '"', text.size() - at - 1);
    if (quote == nullptr) {
      throw ReadError("a string that does not end");
    }
    at = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    // A quote after an odd number of backslashes is escaped.
    std::size_t backslashes = 0;
    // Cannot run past the start of the string, since its opening quote is not a backslash. After
    // `\\` (two) a quote closes the string; after `\` (one) it is part of it.
    while (text[at - 1 - backslashes] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return at + 1;
    }
  }
}

/// The bytes of a block of text that matter to where an object or array ends.
struct BlockMasks {
  std::uint64_t quotes = 0;
  std::uint64_t backslashes = 0;
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
};

// One bit of a 64-bit mask for each byte.
constexpr std::size_t BLOCK = 64;

/// Bit i set where byte i of the block is a quote, a backslash, an opening
/// brace or bracket, or a closing one.
BlockMasks block_masks(const char* block) {
  BlockMasks masks;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // '{' and '[' differ only in bit 5, as do '}' and ']'.
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const auto bits = [](__m128i equal, std::size_t part) {
    // Widened to 64 bits before the shift, which reaches 48 for the last of the four parts.
    return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(equal))} << (16 * part);
  };
  for (std::size_t part = 0; part < BLOCK / 16; ++part) {
    // An unaligned load, since a block starts wherever the value does.
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
    // Setting bit 5 turns '[' (0x5b) into '{' (0x7b) and ']' (0x5d) into '}' (0x7d), so one
    // comparison finds both; no other byte folds onto them.
    const __m128i folded = _mm_or_si128(bytes, bit5);
    masks.quotes |= bits(_mm_cmpeq_epi8(bytes, quote), part);
    masks.backslashes |= bits(_mm_cmpeq_epi8(bytes, backslash), part);
    masks.opens |= bits(_mm_cmpeq_epi8(folded, open), part);
    masks.closes |= bits(_mm_cmpeq_epi8(folded, close), part);
  }
#else
  for (std::size_t at = 0; at < BLOCK; ++at) {
    const std::uint64_t bit = std::uint64_t{1} << at;
    switch (block[at]) {
    case '"':
      masks.quotes |= bit;
      break;
    case '\\':
      masks.backslashes |= bit;
      break;
    case '{':
    case '[':
      masks.opens |= bit;
      break;
    case '}':
    case ']':
      masks.closes |= bit;
      break;
    default:
      break;
    }
  }
#endif
  return masks;
}

/// The number of bits set, counted in place: std::popcount is a call into
/// the compiler's runtime on processors it may not assume have the
/// instruction.
unsigned bits_set(std::uint64_t bits) {
  // Adds up neighbours in place: counts for pairs of bits, then for groups of four, then for
  // bytes. The multiplication gathers the eight byte counts in the top byte, where the largest
  // sum, 64, fits.
  bits -= (bits >> 1) & 0x5555555555555555u;
  bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<unsigned>((bits * 0x0101010101010101u) >> 56);
}

/// Bit i set where an odd number of bits up to i are set.
std::uint64_t prefix_xor(std::uint64_t bits) {
  // Each step doubles the distance covered, so six steps reach all 64 bits. With quotes at bits 2
  // and 5, bits 2 to 4 come out set: the opening quote and the contents, without the closing
  // quote.
  for (unsigned shift = 1; shift < BLOCK; shift *= 2) {
    bits ^= bits << shift;
  }
  return bits;
}

/// Past the '}' or ']' that closes the object or array opening at `start`,
/// 64 bytes at a time: brackets and braces inside strings are masked out,
/// and a block whose closings cannot bring the depth to zero is counted
/// whole. Valid text gives what the byte-by-byte walk gives.
std::size_t container_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  // Whether the last block ended inside a string, or on a backslash that
  // escapes the next block's first byte.
  std::uint64_t in_string = 0;
  std::uint64_t escaped_next = 0;
  std::array<char, BLOCK> tail{};
  for (std::size_t at = start; at < text.size(); at += BLOCK) {
    const std::size_t left = text.size() - at;
    const char* block = text.data() + at;
    std::uint64_t valid = ~std::uint64_t{0};
    if (left < BLOCK) {
      // The last, short block is copied and padded with spaces, so that block_masks never reads
      // past the end of the text.
      tail.fill(' ');
      std::memcpy(tail.data(), block, left);
      block = tail.data();
      // `left` is below 64 here, so the shift is defined; the mask keeps only bits that stand for
      // real text.
      valid = (std::uint64_t{1} << left) - 1;
    }
    auto masks = block_masks(block);
    // A backslash escapes the byte after it, unless it is escaped itself.
    std::uint64_t escaped = escaped_next;
    escaped_next = 0;
    // Goes from the lowest bit up, as escapes pair off from the left: in `\\\"` the first
    // backslash escapes the second, and the third escapes the quote.
    for (auto backslashes = masks.backslashes & ~escaped; backslashes != 0;
         backslashes &= backslashes - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(backslashes));
      // Looked up again because `escaped` grows during the loop, while the loop's own mask was
      // made before it.
      if ((escaped >> bit & 1u) != 0) {
        continue;
      }
      if (bit + 1 == BLOCK) {
        escaped_next = 1;
      } else {
        escaped |= std::uint64_t{1} << (bit + 1);
      }
    }
    const auto strings = prefix_xor(masks.quotes & ~escaped) ^ in_string;
    // The top bit tells whether the block ends inside a string; it is spread over the whole word
    // for the next block.
    in_string = (strings >> (BLOCK - 1)) != 0 ? ~std::uint64_t{0} : 0;
    const auto opens = masks.opens & ~strings & valid;
    const auto closes = masks.closes & ~strings & valid;
    const std::size_t closings = bits_set(closes);
    // With fewer closings than the depth, zero is out of reach even if all closings came first: at
    // depth 3, two closings and one opening leave 2. The first block starts at depth 0 and so
    // always takes the walk below.
    if (depth > closings) {
      depth = depth + bits_set(opens) - closings;
      continue;
    }
    // Takes the brackets in the order of the text, as the lowest set bit is the earliest byte.
    for (auto both = opens | closes; both != 0; both &= both - 1) {
      const auto bit = static_cast<unsigned>(std::countr_zero(both));
      if ((opens >> bit & 1u) != 0) {
        ++depth;
      } else if (--depth == 0) {
        return at + bit + 1;
      }
    }
  }
  throw ReadError("an array that does not end");
}

} // namespace

// Finds the end without checking the value. Objects, arrays and strings end past their closing
// character; a number or word ends at the ',' or closing bracket after it, so white space before
// that belongs to the span: "12 ," ends at the comma.
std::size_t JsonReader::value_end(std::size_t start) const {
  if (start < text_.size() && (text_[start] == '{' || text_[start] == '[')) {
    return container_end(text_, start);
  }
  std::size_t depth = 0;
  for (std::size_t at = start; at < text_.size();) {
    if (!STRUCTURE[static_cast<unsigned char>(text_[at])]) {
      ++at;
      continue;
    }
    switch (text_[at]) {
    case '"':
      at = string_end(text_, at);
      if (depth == 0) {
        return at;
      }
      continue;
    case '{':
    case '[':
      ++depth;
      break;
    case ',':
      if (depth == 0) {
        return at;
      }
      break;
    default:
      // A closing bracket at depth 0 belongs to the enclosing array or object and is left for its
      // reader.
      if (depth == 0) {
        return at;
      }
      if (--depth == 0) {
        return at + 1;
      }
      break;
    }
    ++at;
  }
  throw ReadError("an array that does not end");
}

void JsonReader::open_spans() {
  expect_value('[', "an array");
  skip_space();
  // True while elements remain to be handed out by next_spans. An empty array is finished here,
  // its ']' consumed.
  spans_open_ = !(peek() == ']' && position_ < text_.size());
  if (!spans_open_) {
    ++position_;
  }
}

// Hands out whole elements as begin and end offsets into the text, stopping once at least `bytes`
// have been passed, separators included. With elements of 60 bytes and `bytes` at 100, a call
// returns two. open_spans must come first, and `bytes` must be above 0 for the reading to advance;
// after the last element the result is empty.
std::vector<std::pair<std::size_t, std::size_t>> JsonReader::next_spans(std::size_t bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const std::size_t first = position_;
  while (spans_open_ && position_ - first < bytes) {
    skip_space();
    const std::size_t start = position_;
    position_ = value_end(start);
    spans.emplace_back(start, position_);
    spans_open_ = end_of_sequence(']', "an array");
  }
  return spans;
}

void JsonReader::finish() {
  skip_space();
  if (position_ < text_.size()) {
    value_start_ = position_;
    // What follows the top-level object is inside no field, so the message should say "the top"
    // and not the path read last.
    path_.clear();
    fail("expected the end of the text after the top-level object, found " + found_text());
  }
}

} // namespace vorn_files::detail
