// How every output writes a number that is not a plain count: a share of a
// whole, a signed difference, microseconds, and a number in a page's data.
// One rule each, in integers, for the tables, the findings and the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_text {

/// `part` of `whole` as a percentage with one decimal, rounded half up:
/// "55.8%"; "-" when `whole` is 0.
[[nodiscard]] std::string share_text(std::uint64_t part, std::uint64_t whole);

/// `magnitude` (the text of a difference's size) with the difference's sign:
/// "+12", "-3.500", and no sign for 0.
[[nodiscard]] std::string with_sign(std::int64_t value, std::string_view magnitude);

/// A difference in decimal with its sign: "+12", "-3", "0".
[[nodiscard]] std::string signed_text(std::int64_t value);

/// A quantity in hundredths with two decimals: 274336 is "2743.36".
[[nodiscard]] std::string hundredths_text(std::uint64_t hundredths);

/// A size: "512 B", then in KiB, MiB, GiB or TiB with one decimal, rounded
/// half up ("1.5 KiB"; 1048575 bytes are "1.0 MiB", not "1024.0 KiB").
[[nodiscard]] std::string bytes_text(std::uint64_t bytes);

/// Whole nanoseconds as microseconds with three decimals: "206.939".
[[nodiscard]] std::string microseconds_text(std::uint64_t nanoseconds);

/// Numbers a page's script holds exactly: below 2^53.
inline constexpr std::uint64_t EXACT_IN_SCRIPT = std::uint64_t{1} << 53;

/// Appends `value` to a page's data: in decimal when the script holds it
/// exactly, -1 ("none", "until the end") otherwise.
void append_script_number(std::string& out, std::uint64_t value);

} // namespace vorn_text
