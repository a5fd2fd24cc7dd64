// The decoder: where each tile's cycle counters sit in the host result, and
// reading them back into a profile report.
#pragma once

#include <vorn/package.hpp>
#include <vorn/runtime/error.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn_runtime {

using vorn_package::ProfileReport;
using vorn_package::ProfileStep;

/// Where one tile's counters sit in the profile area of the host result.
struct ProfileTileLayout {
  std::uint32_t physical_tile;
  /// Byte offset of the tile's region from the start of the profile area.
  std::uint64_t file_offset;
  /// One sample is decoded per step.
  std::vector<ProfileStep> steps;
  /// Shared boundary timestamps (n + 1 counters) rather than a pair per step.
  bool boundary_samples;
  friend bool operator==(const ProfileTileLayout&, const ProfileTileLayout&) = default;
};

/// Where all tiles' counters sit in the host result.
struct ProfileLayout {
  /// Byte offset of the profile area within the host result.
  std::uint64_t output_offset;
  std::vector<ProfileTileLayout> tiles;

  /// Reads every tile's little-endian counters out of `output`. The report
  /// lists the tiles in the order of `tiles` (layout order, not logical
  /// order). A region that does not lie inside `output` is an error result;
  /// throws std::overflow_error when a region's end does not fit in 64 bits.
  [[nodiscard]] Result<ProfileReport> decode(std::span<const std::uint8_t> output,
                                             std::uint64_t clock_hz) const;

  friend bool operator==(const ProfileLayout&, const ProfileLayout&) = default;
};

/// Bytes one tile's counters take in the profile area: (n + 1) x 4 for n steps in
/// the boundary format, n x 8 as start/end pairs; nothing when that does not fit
/// in 64 bits. The decoder, the simulated device and run files share this rule.
[[nodiscard]] std::optional<std::uint64_t> profile_region_size(std::uint64_t steps,
                                                               bool boundary_samples);

/// Places the tiles' regions back to back from the start of the profile area, in
/// the order of `tiles`, by setting each `file_offset`; returns the bytes the
/// profile area needs. Throws std::overflow_error when they do not fit in 64 bits.
std::uint64_t assign_profile_regions(std::span<ProfileTileLayout> tiles);
/// The same, tile i taken to hold `step_counts[i]` steps whatever its `steps`
/// hold (a layout whose steps are kept elsewhere, or not at all); throws
/// std::invalid_argument when the two differ in length.
std::uint64_t assign_profile_regions(std::span<ProfileTileLayout> tiles,
                                     std::span<const std::uint64_t> step_counts);

/// The raw counters around one step, as the device wrote them.
struct CounterPair {
  std::uint32_t start;
  std::uint32_t end;
  friend bool operator==(const CounterPair&, const CounterPair&) = default;
};

/// The counters of one tile's `steps` samples, read from the host result as
/// `ProfileLayout::decode` reads them and with its errors, without copying any
/// step: what streaming readers of a whole board use.
[[nodiscard]] Result<std::vector<CounterPair>>
read_tile_counters(std::span<const std::uint8_t> output, std::uint64_t output_offset,
                   std::uint64_t file_offset, std::uint64_t steps, bool boundary_samples);

/// What `layout.decode(output, clock_hz)` gives, with the tiles decoded on all
/// cores once every region has been checked.
[[nodiscard]] Result<ProfileReport> decode_board(const ProfileLayout& layout,
                                                 std::span<const std::uint8_t> output,
                                                 std::uint64_t clock_hz);

} // namespace vorn_runtime
