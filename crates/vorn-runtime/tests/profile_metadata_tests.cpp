// Display texts of metadata values, and the overload traps around them.
#include <vorn/testing/fixtures.hpp>

#include <limits>

using vorn_package::ProfileMetadata;
using vorn_runtime::profile_metadata;

// Each call passes the value in its own type, so the case checks which overload is picked as well
// as the text. A std::uint8_t is a character type in common implementations, and streaming 6 would
// emit a control character instead of the digit.
TEST_CASE("metadata values display as text", "[metadata]") {
  CHECK(profile_metadata("active", false) == ProfileMetadata{"active", "false"});
  CHECK(profile_metadata("active", true) == ProfileMetadata{"active", "true"});
  CHECK(profile_metadata("workers", std::uint8_t{6}) == ProfileMetadata{"workers", "6"});
  CHECK(profile_metadata("workers", std::uint8_t{255}) == ProfileMetadata{"workers", "255"});
  CHECK(profile_metadata("bytes", std::uint32_t{0}) == ProfileMetadata{"bytes", "0"});
  // 2^64 - 1 shows that no digits are lost through a signed or narrower type.
  CHECK(profile_metadata("max", std::numeric_limits<std::uint64_t>::max()) ==
        ProfileMetadata{"max", "18446744073709551615"});
  CHECK(profile_metadata("size", std::size_t{4096}) == ProfileMetadata{"size", "4096"});
}

// A pointer converts to bool by a standard conversion, which C++ prefers to a user-defined one
// such as building a string view. Without an overload that catches literals, "text" could become
// "true".
TEST_CASE("a text value is never taken for a flag", "[metadata]") {
  CHECK(profile_metadata("n", "text") == ProfileMetadata{"n", "text"});
  CHECK(profile_metadata("n", "") == ProfileMetadata{"n", ""});
  const char* pointer = "pointer";
  CHECK(profile_metadata("n", pointer) == ProfileMetadata{"n", "pointer"});
  CHECK(profile_metadata("n", std::string_view("view")) == ProfileMetadata{"n", "view"});
  const std::string owned = "owned";
  CHECK(profile_metadata(owned, owned) == ProfileMetadata{"owned", "owned"});
  CHECK(profile_metadata(std::string("built_") + "name", std::string("moved")) ==
        ProfileMetadata{"built_name", "moved"});
}
