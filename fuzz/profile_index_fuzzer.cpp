// Fuzzes the program index reader: any bytes are refused with a message or read
// into an index whose every step and boundary can be walked, and which writes
// back to the very bytes it was read from (nothing is dropped or guessed). The
// checksum is made right first, so that changed bytes reach the decoder
// rather than stop at the checksum.
#include "fuzz_support.hpp"

#include <vorn/files.hpp>

#include <cstring>

namespace {

using vorn_fuzz::require;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  constexpr std::size_t HEADER = 32;
  std::vector<std::uint8_t> bytes(input, input + size);
  if (size >= HEADER) {
    auto sum = vorn_files::profile_index_checksum(std::span(bytes).subspan(HEADER));
    for (std::size_t byte = 0; byte < 8; ++byte, sum >>= 8) {
      bytes[HEADER - 8 + byte] = static_cast<std::uint8_t>(sum);
    }
  }
  const auto* data = bytes.data();
  const auto read = vorn_files::read_profile_index(bytes);
  if (!read) {
    require(!to_string(read.error()).empty(), "an error says what went wrong");
    return 0;
  }
  const auto& profile = read->profile;
  require(profile.size() == read->outline.logical_tiles().size(),
          "a profile for every program of the outline");
  for (std::size_t program = 0; program < profile.size(); ++program) {
    const auto records = profile.profile(program);
    require(records.steps.size() == profile.steps(program).size(), "every step is read");
    static_cast<void>(read->outline.program_of(read->outline.logical_tiles()[program]));
  }
  std::string written;
  vorn_files::write_profile_index({.stamp = read->stamp,
                                   .program_sha256 = read->program_sha256,
                                   .granularity = read->granularity,
                                   .outline = read->outline,
                                   .profile = read->profile,
                                   .lowered_steps = read->lowered_steps},
                                  [&](std::string_view bytes) { written.append(bytes); });
  require(written.size() == size && std::memcmp(written.data(), data, size) == 0,
          "an index writes back to the bytes it was read from");
  return 0;
}
