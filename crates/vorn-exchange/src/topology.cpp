// Logical-to-physical tile numbering of a board, and the r816's rule.
#include <vorn/board.hpp>
#include <vorn/exchange.hpp>

namespace vorn_exchange {
namespace {
constexpr std::uint16_t ROWS = 23;
constexpr std::uint16_t COLUMNS = 64;
} // namespace

std::uint16_t r816_logical_to_physical(std::uint16_t logical) {
  // Pairs of logical tiles run down a block of two columns and back up the next,
  // so neighbouring blocks meet at the same row. Every intermediate value stays
  // below 2^16 for any 16-bit input.
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / ROWS;
  unsigned row = pair % ROWS;
  if (block % 2u == 1u) {
    row = (ROWS - 1u) - row;
  }
  const unsigned column = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * COLUMNS + column + lane * 2u);
}

Topology Board::topology() const {
  Topology topology;
  topology.logical_to_physical.reserve(tile_count);
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    topology.logical_to_physical.push_back(physical_tile(logical));
  }
  return topology;
}

Topology Topology::r816() {
  return R816.topology();
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return std::unexpected(ExchangeError::Tile{logical});
  }
  return logical_to_physical[logical];
}

} // namespace vorn_exchange
