// UTF-8 checks, printable texts and JSON string escapes.
#include <vorn/json_writer.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <array>

namespace vorn_text {
namespace {

// Checks UTF-8 one sequence at a time and builds on that the escaping of text for JSON, terminals,
// shells and links. The loops over possibly invalid text move by what valid_utf8_length returns: a
// valid sequence is copied or escaped whole, while a length of 0 marks one bad byte, which is
// handled alone before the scan goes on. decode_utf8 does no checks itself, so it runs only after
// that length was found to be above 0. Nothing is kept between calls; the digit table is constant.
constexpr std::array<char, 16> HEX_DIGITS{'0', '1', '2', '3', '4', '5', '6', '7',
                                          '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

/// Length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t valid_utf8_length(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < bytes.size() && (byte(i) & 0xc0) == 0x80;
  };
  // Reads the first byte unchecked, so `bytes` must not be empty: the loops call this only while
  // position is below the size, and utf8_sequence_length tests for empty first.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  // 0xc0 and 0xc1 are left out because they could only spell code points below 0x80 in two bytes,
  // an overlong form that UTF-8 forbids.
  if (lead >= 0xc2 && lead <= 0xdf) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    // After 0xe0 a second byte below 0xa0 would be overlong, and after 0xed one above 0x9f would
    // encode a surrogate, U+D800 to U+DFFF. The continuation tests come first, so byte(1) is known
    // to exist when its range is checked.
    const bool ok = continuation(1) && continuation(2) && !(lead == 0xe0 && byte(1) < 0xa0) &&
                    !(lead == 0xed && byte(1) > 0x9f);
    return ok ? 3 : 0;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    // After 0xf0 a second byte below 0x90 would be overlong, and after 0xf4 one above 0x8f would
    // pass U+10FFFF, the last code point.
    const bool ok = continuation(1) && continuation(2) && continuation(3) &&
                    !(lead == 0xf0 && byte(1) < 0x90) && !(lead == 0xf4 && byte(1) > 0x8f);
    return ok ? 4 : 0;
  }
  return 0;
}

// Writes exactly four digits, so `value` must fit in 16 bits; the callers pass at most 0xdcff.
void append_unicode_escape(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += HEX_DIGITS[(value >> static_cast<unsigned>(shift)) & 0xfu];
  }
}

/// The code point of the valid UTF-8 sequence `bytes`.
unsigned decode_utf8(std::string_view bytes) {
  // The mask undoes sign extension: where char is signed, the byte 0xe2 would otherwise become
  // 0xffffffe2 and spoil the shifts.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(bytes[i]) & 0xffu; };
  switch (bytes.size()) {
  case 1:
    return byte(0);
  case 2:
    return (byte(0) & 0x1fu) << 6 | (byte(1) & 0x3fu);
  case 3:
    // The bytes e2 80 ae give 0x2000, 0 and 0x2e, together U+202E.
    return (byte(0) & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu);
  default:
    return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3fu) << 12 | (byte(2) & 0x3fu) << 6 |
           (byte(3) & 0x3fu);
  }
}

/// Characters a terminal acts on rather than shows: the C1 controls (0x9b
/// starts an escape sequence on some terminals), the line and paragraph
/// separators, and the bidirectional formatting characters, which reorder
/// the rest of the line.
bool changes_the_terminal(unsigned code_point) {
  return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x061c ||
         code_point == 0x200e || code_point == 0x200f ||
         (code_point >= 0x2028 && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

} // namespace

std::size_t utf8_sequence_length(std::string_view bytes) {
  return bytes.empty() ? 0 : valid_utf8_length(bytes);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    if (static_cast<unsigned char>(text[position]) < 0x80) {
      ++position;
      continue;
    }
    const std::size_t length = valid_utf8_length(text.substr(position));
    if (length == 0) {
      return false;
    }
    position += length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t length = valid_utf8_length(text.substr(position));
    if (length > 0) {
      out.append(text.substr(position, length));
      position += length;
    } else {
      // Each bad byte gets its own U+FFFD, so two in a row become two replacement characters and
      // the text may grow.
      out += "\xef\xbf\xbd";
      ++position;
    }
  }
  return out;
}

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const auto byte = static_cast<unsigned char>(text[position]);
    const std::size_t length = valid_utf8_length(text.substr(position));
    // Control characters and 0x7f are valid one-byte sequences, so the length alone would let them
    // through; they are tested apart and fall to the \xNN form below.
    if (byte >= 0x20 && byte != 0x7f && length > 0) {
      const auto code_point = decode_utf8(text.substr(position, length));
      if (changes_the_terminal(code_point)) {
        append_unicode_escape(out, code_point);
      } else {
        out.append(text.substr(position, length));
      }
      position += length;
      continue;
    }
    out += "\\x";
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0xfu];
    ++position;
  }
  return out;
}

void write_page_with_data(const Sink& put, std::string_view page, std::string_view marker,
                          std::string_view data) {
  const auto at = page.find(marker);
  put(page.substr(0, at));
  std::size_t from = 0;
  for (auto open = data.find('<'); open != std::string_view::npos; open = data.find('<', from)) {
    put(data.substr(from, open - from));
    put("\\u003c");
    from = open + 1;
  }
  put(data.substr(from));
  put(page.substr(at + marker.size()));
}

void append_json_string(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  out += '"';
  std::size_t position = 0;
  while (position < text.size()) {
    std::size_t run = position;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
        break;
      }
      ++run;
    }
    out.append(text.substr(position, run - position));
    position = run;
    if (position == text.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(text[position]);
    if (c >= 0x80) {
      const std::size_t length = valid_utf8_length(text.substr(position));
      if (length > 0) {
        out.append(text.substr(position, length));
        position += length;
      } else {
        if (invalid == InvalidUtf8::Escape) {
          append_unicode_escape(out, 0xdc00u + c);
        } else {
          out += "\xef\xbf\xbd";
        }
        ++position;
      }
      continue;
    }
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      append_unicode_escape(out, c);
      break;
    }
    ++position;
  }
  out += '"';
}

std::string quoted_text(std::string_view text) {
  if (text.size() <= QUOTED_BYTES) {
    return "\"" + printable_text(text) + "\"";
  }
  // Cut where a UTF-8 sequence starts, so that the cut does not show as
  // invalid bytes.
  std::size_t cut = QUOTED_BYTES;
  // text[cut] exists because the text is longer than QUOTED_BYTES. With a three-byte character at
  // bytes 199 to 201, byte 200 is a continuation, so the cut moves back to 199 and drops the
  // character whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0u) == 0x80u) {
    --cut;
  }
  return "\"" + printable_text(text.substr(0, cut)) + "...\" (" + std::to_string(text.size()) +
         " bytes)";
}

namespace {

/// Characters that mean nothing to a shell in an unquoted word.
bool plain_in_a_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:=,+@%").find(c) != std::string_view::npos;
}

} // namespace

std::string shell_word(std::string_view word) {
  // all_of is true of an empty word, which printed bare would vanish from the command; the test
  // sends it on to become ''.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plain_in_a_shell)) {
    return std::string(word);
  }
  if (printable_text(word) == word) {
    std::string out = "'";
    for (const char c : word) {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added, and the quoting opened again.
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
  }
  // Each byte of what the terminal would act on as \xNN, the rest as it is.
  std::string out = "$'";
  std::size_t position = 0;
  while (position < word.size()) {
    const auto byte = static_cast<unsigned char>(word[position]);
    const std::size_t length = valid_utf8_length(word.substr(position));
    const bool shown = byte >= 0x20 && byte != 0x7f && length > 0 &&
                       !changes_the_terminal(decode_utf8(word.substr(position, length)));
    if (!shown) {
      // An invalid byte has length 0 and counts as one, which also keeps the loop moving.
      for (std::size_t index = 0; index < std::max<std::size_t>(length, 1); ++index) {
        const auto part = static_cast<unsigned char>(word[position + index]);
        out += "\\x";
        out += HEX_DIGITS[part >> 4];
        out += HEX_DIGITS[part & 0xfu];
      }
      position += std::max<std::size_t>(length, 1);
      continue;
    }
    // Inside $'...' a backslash starts an escape and a quote ends the word, so both need a
    // backslash before them.
    if (word[position] == '\'' || word[position] == '\\') {
      out += '\\';
    }
    out.append(word.substr(position, length));
    position += length;
  }
  return out + "'";
}

std::string option_words(std::string_view options) {
  std::string out;
  while (!options.empty()) {
    // An option runs to the next " --", so its value may hold spaces: "--kernel my name --tile 3"
    // gives --kernel 'my name' --tile 3. A negative number after a space has one dash and does not
    // split.
    const auto next = options.find(" --", 1);
    const auto option = options.substr(0, next);
    const auto space = option.find(' ');
    out += " " + shell_word(option.substr(0, space));
    if (space != std::string_view::npos) {
      out += " " + shell_word(option.substr(space + 1));
    }
    // Skips the space only, so that the next option starts at its dashes.
    options = next == std::string_view::npos ? std::string_view() : options.substr(next + 1);
  }
  return out;
}

std::string sibling_link(std::string_view file_name) {
  std::string link = "./";
  for (const char character : file_name) {
    const auto byte = static_cast<unsigned char>(character);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      link += character;
    } else {
      // Works byte by byte: a space becomes %20, a slash %2F, and a character of several bytes one
      // escape for each byte.
      const char upper[] = "0123456789ABCDEF";
      link += '%';
      link += upper[byte >> 4];
      link += upper[byte & 0xfu];
    }
  }
  return link;
}

std::string hex_byte_text(unsigned char byte) {
  return std::string("0x") + HEX_DIGITS[byte >> 4] + HEX_DIGITS[byte & 0xfu];
}
} // namespace vorn_text
