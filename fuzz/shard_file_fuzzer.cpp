// Fuzzes the shard reader: any bytes give a shard or an error, never a crash;
// the bytes are read as they are (the frame's checks) and again as the body of
// a frame whose length and checksum are good (the body's reader and its
// checks, which a checksum would otherwise keep the fuzzer from). A shard
// that was read, written and read again, writes the same bytes.
#include "fuzz_support.hpp"

#include <vorn/files.hpp>
#include <vorn/shard_file.hpp>

namespace {

using vorn_fuzz::require;

void read_and_check(std::span<const std::uint8_t> bytes) {
  const auto shard = vorn_files::read_shard(bytes);
  if (!shard) {
    require(!to_string(shard.error()).empty(), "an error says what went wrong");
    return;
  }
  std::string written;
  vorn_files::write_shard(*shard, written);
  const auto again = vorn_files::read_shard(
      std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  require(again.has_value(), "a shard written reads back");
  std::string rewritten;
  vorn_files::write_shard(*again, rewritten);
  require(rewritten == written, "a shard read back writes the same bytes");
}

/// `body` in a shard's frame: magic, version, length and its SHA-256.
std::string framed(std::span<const std::uint8_t> body) {
  std::string out(vorn_files::SHARD_MAGIC);
  const auto little_endian = [&](std::uint64_t value, std::size_t width) {
    for (std::size_t byte = 0; byte < width; ++byte) {
      out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
    }
  };
  little_endian(vorn_files::SHARD_VERSION, 4);
  little_endian(0, 4);
  little_endian(body.size(), 8);
  const auto hex = vorn_files::sha256_hex(body);
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
  }
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  read_and_check(bytes);
  const auto frame = framed(bytes);
  read_and_check(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
  return 0;
}
