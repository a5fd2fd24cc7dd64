// A shard's body sealed again, as someone who knows the format can: the frame
// of a shard with its length and checksum made good for another body, so that
// a test reaches the rules a shard's numbers must obey, past its checksum.
// Include only where vorn::files is linked.
#pragma once

#include <vorn/files.hpp>
#include <vorn/shard_file.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_runtime::testing {

/// The bytes of the shard `shard` (a whole shard file) with `body` in place
/// of its body.
inline std::string sealed_shard(std::string_view shard, std::string_view body) {
  std::string out(shard.substr(0, 16));
  for (std::size_t byte = 0; byte < 8; ++byte) {
    out.push_back(static_cast<char>((body.size() >> (8 * byte)) & 0xff));
  }
  const auto digest = vorn_files::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  for (std::size_t byte = 0; byte < 32; ++byte) {
    out.push_back(static_cast<char>(std::stoi(digest.substr(2 * byte, 2), nullptr, 16)));
  }
  out += body;
  return out;
}

/// The body of the shard `shard`.
inline std::string_view shard_body_text(std::string_view shard) {
  return shard.substr(56);
}

} // namespace vorn_runtime::testing
