// Records of what a profile says: the profiled steps of each tile with their
// measured cycle counts, the memory layout of every tile, and the host bindings
// through which tensors pass between host and device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_package {

/// What a profiled step is.
enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,
  Compute = 1,
  Synchronization = 2,
  Idle = 3,
};

/// "Exchange", "Compute", "Synchronization" or "Idle".
[[nodiscard]] std::string_view to_string(ProfileStepKind kind);

/// One name/value entry of a step; a step may carry the same name twice.
struct ProfileMetadata {
  std::string name;
  std::string value;
  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

/// One profiled step of one tile.
struct ProfileStep {
  /// Position of the step in its tile's step list (low 32 bits).
  std::uint32_t local_index;
  /// Schedule phase the step belongs to (low 32 bits).
  std::uint32_t phase;
  /// Exchange epoch within the phase; 0 for compute and idle steps.
  std::uint32_t epoch;
  /// The step's label as shown to the user.
  std::string operation;
  ProfileStepKind kind;
  /// Kernel run by a compute step; empty for every other kind.
  std::string kernel;
  /// Entries in the order the step's builder appended them.
  std::vector<ProfileMetadata> metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

/// A step with the raw counter values the device wrote around it.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle;
  std::uint32_t end_cycle;
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t physical_tile;
  /// One sample per profiled step, in step order.
  std::vector<CycleSample> samples;
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  /// Frequency of the clock the cycle counters count.
  std::uint64_t clock_hz;
  /// One entry per profiled tile, in profile layout order.
  std::vector<TileProfile> tiles;
  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

/// One contiguous piece of a bound tensor on one tile.
struct RegionSlice {
  /// Physical tile whose memory holds the piece.
  std::uint32_t tile;
  std::uint32_t tile_address;
  /// Offset of the piece within the tensor's host-side bytes.
  std::uint64_t file_offset;
  /// May exceed the 32-bit address range of a tile.
  std::uint64_t size;
  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

/// One tensor bound between host and device.
struct Binding {
  std::string name;
  /// Element type name, for instance "f32".
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
  friend bool operator==(const Binding&, const Binding&) = default;
};

namespace memory_profile {

/// One occupied region of one tile's memory.
struct MemoryRegion {
  std::uint32_t address;
  std::uint32_t size;
  /// "home" or "exchange_staging".
  std::string category;
  /// Human-readable name of the region's contents.
  std::string name;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_from;
  std::uint64_t live_until;
  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  std::uint16_t logical_tile;
  std::uint16_t physical_tile;
  /// Ordered by (address, live_from, live_until), ties in allocation order.
  std::vector<MemoryRegion> regions;
  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  /// Lowest tile memory address the profile covers.
  std::uint32_t memory_base;
  /// Bytes of tile memory covered from `memory_base`.
  std::uint32_t memory_size;
  /// One entry per logical tile, in ascending logical order.
  std::vector<TileMemory> tiles;
  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

} // namespace memory_profile
} // namespace vorn_package
