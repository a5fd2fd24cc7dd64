// Text helpers shared by the readers and writers: JSON string escapes that keep
// every byte, and texts that are safe to show in a message or a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_files::detail {

/// `text` in double quotes with escapes, for messages.
[[nodiscard]] std::string quoted_text(std::string_view text);

/// "0x" and two upper-case hexadecimal digits.
[[nodiscard]] std::string hex_byte_text(unsigned char byte);

} // namespace vorn_files::detail
