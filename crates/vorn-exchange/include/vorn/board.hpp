// The facts of a board that everything above the records takes from one place:
// how many tiles it has, the memory each tile gives a program, the frequency
// of its cycle counters, and how its logical tiles map to physical ones. The
// generator, the simulated device, validation and the tool all read them
// here.
#pragma once

#include <vorn/exchange.hpp>

#include <cstdint>
#include <string_view>

namespace vorn_exchange {

struct Board {
  /// How messages name the board: "r816".
  std::string_view name;
  std::uint16_t tile_count;
  /// Lowest address of the memory each tile gives the program.
  std::uint32_t memory_base;
  /// Bytes of program memory per tile, from `memory_base`.
  std::uint32_t memory_size;
  /// The frequency of the tiles' cycle counters.
  std::uint64_t clock_hz;
  /// Physical tile of a logical tile below `tile_count`.
  std::uint16_t (*physical_tile)(std::uint16_t logical);

  /// One past the last address of a tile's program memory.
  [[nodiscard]] constexpr std::uint64_t memory_end() const {
    return std::uint64_t{memory_base} + memory_size;
  }
  /// Digits of the board's largest tile number, the width tile numbers are
  /// padded to where they must sort as text: 4 for 1472 tiles.
  [[nodiscard]] constexpr int tile_digits() const {
    int digits = 1;
    for (unsigned largest = tile_count > 0 ? tile_count - 1u : 0u; largest >= 10; largest /= 10) {
      ++digits;
    }
    return digits;
  }
  /// Every logical tile's physical tile.
  [[nodiscard]] Topology topology() const;
};

/// The r816: 1472 tiles of 624 KiB each, counting at 1.33 GHz.
inline constexpr Board R816{
    .name = "r816",
    .tile_count = 1472,
    .memory_base = 0x4c000,
    .memory_size = 0x9c000,
    .clock_hz = 1'330'000'000,
    .physical_tile = r816_logical_to_physical,
};

} // namespace vorn_exchange
