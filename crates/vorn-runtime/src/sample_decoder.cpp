// Decoding of the cycle counters that each profiled tile writes into the host
// result: n + 1 shared boundary timestamps, or a start/end pair per step, all
// 32-bit little-endian whatever the host's byte order.
#include "builder_support.hpp"

#include <tbb/parallel_for.h>

#include <limits>
#include <optional>
#include <stdexcept>

namespace vorn_runtime {
namespace {

using vorn_package::CycleSample;
using vorn_package::TileProfile;
using vorn_runtime::ProfileTileLayout;

constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::uint64_t>::max();

std::uint32_t read_little_endian_32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8u |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16u |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24u;
}

/// The profile area, or the error of an output offset beyond the host result.
Result<std::span<const std::uint8_t>> profile_area(const ProfileLayout& layout,
                                                   std::span<const std::uint8_t> output) {
  if (layout.output_offset > output.size()) {
    return std::unexpected(Error("profile output offset exceeds host result"));
  }
  return output.subspan(static_cast<std::size_t>(layout.output_offset));
}

/// The tile's region of the profile area, or the error of the first condition
/// it fails.
Result<std::span<const std::uint8_t>> tile_region(std::uint64_t file_offset, std::uint64_t steps,
                                                  bool boundary_samples,
                                                  std::span<const std::uint8_t> area) {
  const auto size = profile_region_size(steps, boundary_samples);
  if (!size) {
    return std::unexpected(Error("profile sample size overflow"));
  }
  if (file_offset > MAX_INDEX - *size) {
    throw std::overflow_error("profile tile region end overflows: file offset " +
                              detail::decimal_text(file_offset) + " + size " +
                              detail::decimal_text(*size));
  }
  if (file_offset + *size > area.size()) {
    return std::unexpected(Error("profile tile range exceeds host result"));
  }
  return area.subspan(static_cast<std::size_t>(file_offset), static_cast<std::size_t>(*size));
}

Result<std::span<const std::uint8_t>> tile_region(const ProfileTileLayout& tile,
                                                  std::span<const std::uint8_t> area) {
  return tile_region(tile.file_offset, tile.steps.size(), tile.boundary_samples, area);
}

/// Step `index`'s counters in a region that holds all of them. Boundary
/// format: sample i spans T[i]..T[i+1]; pair format: its own two words.
CounterPair counters_of(std::span<const std::uint8_t> region, bool boundary_samples,
                        std::uint64_t index) {
  const std::uint64_t start = index * (boundary_samples ? 4u : 8u);
  return CounterPair{read_little_endian_32(region, start),
                     read_little_endian_32(region, start + 4u)};
}

/// One sample per step from a region that holds all of them.
TileProfile decode_tile(const ProfileTileLayout& tile, std::span<const std::uint8_t> region) {
  TileProfile profile{.physical_tile = tile.physical_tile, .samples = {}};
  profile.samples.reserve(tile.steps.size());
  for (std::size_t index = 0; index < tile.steps.size(); ++index) {
    const auto counters = counters_of(region, tile.boundary_samples, index);
    // Made in place: the step is copied once, not copied and then moved.
    profile.samples.emplace_back(tile.steps[index], counters.start, counters.end);
  }
  return profile;
}

} // namespace

std::optional<std::uint64_t> profile_region_size(std::uint64_t steps, bool boundary_samples) {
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

std::uint64_t assign_profile_regions(std::span<ProfileTileLayout> tiles,
                                     std::span<const std::uint64_t> step_counts) {
  if (tiles.size() != step_counts.size()) {
    throw std::invalid_argument("assign_profile_regions needs one step count per tile");
  }
  std::uint64_t offset = 0;
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    auto& tile = tiles[index];
    const auto size = profile_region_size(step_counts[index], tile.boundary_samples);
    if (!size || offset > MAX_INDEX - *size) {
      throw std::overflow_error("profile area size overflows 64 bits");
    }
    tile.file_offset = offset;
    offset += *size;
  }
  return offset;
}

std::uint64_t assign_profile_regions(std::span<ProfileTileLayout> tiles) {
  std::vector<std::uint64_t> step_counts;
  step_counts.reserve(tiles.size());
  for (const auto& tile : tiles) {
    step_counts.push_back(tile.steps.size());
  }
  return assign_profile_regions(tiles, step_counts);
}

Result<std::vector<CounterPair>> read_tile_counters(std::span<const std::uint8_t> output,
                                                    std::uint64_t output_offset,
                                                    std::uint64_t file_offset, std::uint64_t steps,
                                                    bool boundary_samples) {
  const ProfileLayout area_only{.output_offset = output_offset, .tiles = {}};
  const auto area = profile_area(area_only, output);
  if (!area) {
    return std::unexpected(area.error());
  }
  const auto region = tile_region(file_offset, steps, boundary_samples, *area);
  if (!region) {
    return std::unexpected(region.error());
  }
  std::vector<CounterPair> counters;
  counters.reserve(static_cast<std::size_t>(steps));
  for (std::uint64_t index = 0; index < steps; ++index) {
    counters.push_back(counters_of(*region, boundary_samples, index));
  }
  return counters;
}

Result<ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                            std::uint64_t clock_hz) const {
  const auto area = profile_area(*this, output);
  if (!area) {
    return std::unexpected(area.error());
  }
  ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
  report.tiles.reserve(tiles.size());
  for (const auto& tile : tiles) {
    const auto region = tile_region(tile, *area);
    if (!region) {
      return std::unexpected(region.error());
    }
    report.tiles.push_back(decode_tile(tile, *region));
  }
  return report;
}

Result<ProfileReport> decode_board(const ProfileLayout& layout,
                                   std::span<const std::uint8_t> output, std::uint64_t clock_hz) {
  const auto area = profile_area(layout, output);
  if (!area) {
    return std::unexpected(area.error());
  }
  // Every region is checked in tile order first, so that the first failing tile
  // decides the result exactly as in a sequential decode.
  std::vector<std::span<const std::uint8_t>> regions;
  regions.reserve(layout.tiles.size());
  for (const auto& tile : layout.tiles) {
    auto region = tile_region(tile, *area);
    if (!region) {
      return std::unexpected(region.error());
    }
    regions.push_back(*region);
  }
  ProfileReport report{.clock_hz = clock_hz,
                       .tiles = std::vector<TileProfile>(layout.tiles.size())};
  tbb::parallel_for(std::size_t{0}, layout.tiles.size(), [&](std::size_t tile) {
    report.tiles[tile] = decode_tile(layout.tiles[tile], regions[tile]);
  });
  return report;
}

} // namespace vorn_runtime
