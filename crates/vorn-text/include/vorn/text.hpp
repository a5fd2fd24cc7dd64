// Texts that leave the program: UTF-8 checks, and names made safe to print on
// a terminal or to quote in a message. Every module that shows a name to a
// person goes through these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vorn_text {

/// Where written bytes go, block by block: a file, a string, a socket.
using Sink = std::function<void(std::string_view)>;

/// A sink that appends to `out`.
[[nodiscard]] inline Sink append_to(std::string& out) {
  return [&out](std::string_view bytes) { out.append(bytes); };
}

/// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it
/// does not start with one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes);

/// Whether all of `text` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

/// `text` safe to print on a terminal: control characters and bytes that are
/// not valid UTF-8 shown as \xNN escapes, and the characters a terminal acts on
/// rather than shows (C1 controls, line separators, bidirectional formatting
/// such as U+202E) as \uNNNN escapes. Every message and table goes through it.
[[nodiscard]] std::string printable_text(std::string_view text);

/// How much of a value a message quotes.
inline constexpr std::size_t QUOTED_BYTES = 200;

/// `text` as printable_text shows it, in double quotes, for messages; a text
/// longer than QUOTED_BYTES is cut there and its length said:
/// "abc..." (1048576 bytes).
[[nodiscard]] std::string quoted_text(std::string_view text);

/// `word` as a shell reads it back: as it is when it holds only characters no
/// shell treats specially, in single quotes otherwise ('it'\''s'), and in
/// $'...' with \xNN escapes when it holds bytes a terminal would act on
/// (control characters, invalid UTF-8, bidirectional formatting), so that a
/// command printed for pasting neither changes the terminal nor runs
/// something else.
[[nodiscard]] std::string shell_word(std::string_view word);

/// Command-line options ("--tile 10:5:-300 --kernel NAME=0.9") as shell
/// words, each after a space: every option and its value a shell_word, so
/// that a value holding a kernel's name is read back as one word.
[[nodiscard]] std::string option_words(std::string_view options);

/// A link to the file `file_name` in the same folder as the page that holds
/// it, as an href reads it: "./" and the name with every byte but letters,
/// digits and "-._~" percent-encoded, so that no name is read as a scheme
/// ("javascript:"), a query or a fragment.
[[nodiscard]] std::string sibling_link(std::string_view file_name);

/// "0x" and two lower-case hexadecimal digits.
[[nodiscard]] std::string hex_byte_text(unsigned char byte);

} // namespace vorn_text
