// Decoding of the cycle counters that each profiled tile writes into the host
// result: n + 1 shared boundary timestamps, or a start/end pair per step, all
// 32-bit little-endian whatever the host's byte order.
#include "builder_support.hpp"

#include <limits>
#include <optional>

namespace vorn_runtime {
namespace {

using vorn_package::CycleSample;
using vorn_package::TileProfile;

constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::uint64_t>::max();

std::uint32_t read_little_endian_32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8u |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16u |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24u;
}

/// Bytes a tile's region spans, or nothing when that does not fit in 64 bits.
std::optional<std::uint64_t> region_size(std::uint64_t steps, bool boundary_samples) {
  if (boundary_samples) {
    if (steps > MAX_INDEX / 4u - 1u) {
      return std::nullopt;
    }
    return (steps + 1u) * 4u;
  }
  if (steps > MAX_INDEX / 8u) {
    return std::nullopt;
  }
  return steps * 8u;
}

} // namespace

Result<ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                            std::uint64_t clock_hz) const {
  if (output_offset > output.size()) {
    return std::unexpected(Error("profile output offset exceeds host result"));
  }
  const auto profile_area = output.subspan(static_cast<std::size_t>(output_offset));

  ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(tiles.size());
  for (const auto& tile : tiles) {
    const auto size = region_size(tile.steps.size(), tile.boundary_samples);
    if (!size) {
      return std::unexpected(Error("profile sample size overflow"));
    }
    if (tile.file_offset > MAX_INDEX - *size) {
      throw std::overflow_error("profile tile region end overflows: file offset " +
                                detail::decimal_text(tile.file_offset) + " + size " +
                                detail::decimal_text(*size));
    }
    if (tile.file_offset + *size > profile_area.size()) {
      return std::unexpected(Error("profile tile range exceeds host result"));
    }

    const auto region = profile_area.subspan(static_cast<std::size_t>(tile.file_offset),
                                             static_cast<std::size_t>(*size));
    // Boundary format: sample i spans T[i]..T[i+1]. Pair format: its own two words.
    const std::uint64_t stride = tile.boundary_samples ? 4u : 8u;
    TileProfile profile{.physical_tile = tile.physical_tile, .samples = {}};
    profile.samples.reserve(tile.steps.size());
    for (std::size_t index = 0; index < tile.steps.size(); ++index) {
      const std::uint64_t start = index * stride;
      profile.samples.push_back(CycleSample{
          .step = tile.steps[index],
          .start_cycle = read_little_endian_32(region, start),
          .end_cycle = read_little_endian_32(region, start + 4u),
      });
    }
    report.tiles.push_back(std::move(profile));
  }
  return report;
}

} // namespace vorn_runtime
