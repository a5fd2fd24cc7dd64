// How the checks name a set of tiles in one problem: the first few, then how
// many more.
#pragma once

#include <vorn/exchange.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

namespace vorn_validation::detail {

/// "3, 7, 9" or "0, 1, 2, 3, 4, 5, 6, 7 and 12 more".
[[nodiscard]] inline std::string tile_list(std::span<const std::uint16_t> tiles) {
  constexpr std::size_t SHOWN = 8;
  std::string list;
  for (std::size_t index = 0; index < std::min(tiles.size(), SHOWN); ++index) {
    list += (index == 0 ? "" : ", ") + vorn_exchange::number_text(tiles[index]);
  }
  if (tiles.size() > SHOWN) {
    list += " and " + vorn_exchange::number_text(tiles.size() - SHOWN) + " more";
  }
  return list;
}

} // namespace vorn_validation::detail
