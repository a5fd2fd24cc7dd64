// The r816 logical-to-physical tile numbering, and the board's facts.
#include <vorn/board.hpp>
#include <vorn/exchange.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <set>
#include <vector>

using namespace vorn_exchange;

// Checks the r816 numbering against fixed pairs, as a whole table and over all 16-bit inputs, then
// the lookup errors and the Board facts derived from its fields. The table cases go through
// Topology, which Board::topology fills by calling the board's mapping function for each logical
// tile.
TEST_CASE("r816 numbering matches the board's telling rows", "[topology]") {
  // Logical 46 is pair 23, the first of block 1, which runs upwards: row 22, column 1, so 22 * 64
  // + 1 = 1409.
  const auto [logical, physical] = GENERATE(table<std::uint16_t, std::uint16_t>({
      {0, 0},
      {1, 2},
      {2, 64},
      {3, 66},
      {44, 1408},
      {45, 1410},
      {46, 1409},
      {47, 1411},
      {48, 1345},
      {90, 1},
      {91, 3},
      {92, 4},
      {94, 68},
      {1471, 63},
      {93, 6},
      {182, 5},
      {183, 7},
  }));
  CAPTURE(logical);
  CHECK(r816_logical_to_physical(logical) == physical);
  // Comparing the std::expected with a number is true only if it holds a value, so an error fails
  // here too.
  CHECK(Topology::r816().physical(logical) == physical);
}

TEST_CASE("r816 table maps the board one to one", "[topology]") {
  const Topology topology = Topology::r816();
  REQUIRE(topology.logical_to_physical.size() == R816.tile_count);
  const std::set<std::uint16_t> distinct(topology.logical_to_physical.begin(),
                                         topology.logical_to_physical.end());
  CHECK(distinct.size() == R816.tile_count);
  // With 1472 distinct entries and a largest of 1471, the table must hit each physical tile
  // exactly once.
  CHECK(*distinct.rbegin() == R816.tile_count - 1);
  for (std::uint16_t logical = 0; logical < R816.tile_count; ++logical) {
    REQUIRE(topology.logical_to_physical[logical] == r816_logical_to_physical(logical));
  }
}

TEST_CASE("r816 numbering is defined for every 16-bit input", "[topology]") {
  std::uint32_t largest = 0;
  // The counter is wider than 16 bits because a 16-bit one would wrap after 0xffff and the loop
  // would not end.
  for (std::uint32_t logical = 0; logical <= 0xffff; ++logical) {
    largest = std::max<std::uint32_t>(
        largest, r816_logical_to_physical(static_cast<std::uint16_t>(logical)));
  }
  // Pair 32767 lies in row 15 of block 1424, an even block that runs downwards;
  // pair 32752 - 23 = 32729 starts block 1423, which runs upwards from row 22.
  CHECK(r816_logical_to_physical(65535) == 15 * 64 + 712 * 4 + 2);
  CHECK(r816_logical_to_physical(65458) == 22 * 64 + 711 * 4 + 1);
  CHECK(largest < 0xffff);
}

TEST_CASE("a tile beyond the board is an error naming that tile", "[topology]") {
  const Topology topology = Topology::r816();
  // 1472 is the first number past the table, 65535 the largest that can be asked for.
  const auto logical = GENERATE(std::uint16_t{1472}, std::uint16_t{1473}, std::uint16_t{65535});
  const auto result = topology.physical(logical);
  REQUIRE_FALSE(result.has_value());
  CHECK(result.error() == ExchangeError{ExchangeError::Tile{logical}});
  CHECK(topology == Topology::r816());
}

TEST_CASE("an empty topology has no tiles", "[topology]") {
  CHECK(Topology{}.physical(0).error() == ExchangeError{ExchangeError::Tile{0}});
}

TEST_CASE("a board's facts follow from its description", "[topology][board]") {
  CHECK(R816.memory_end() == 0xe8000);
  CHECK(R816.topology() == Topology::r816());
  struct Case {
    std::uint16_t tiles;
    int digits;
  };
  // The width follows the largest tile number, not the count: 10 tiles end at 9 and need one
  // digit, 11 end at 10 and need two. Zero tiles still give one.
  for (const auto& [tiles, digits] : std::vector<Case>{
           {0, 1}, {1, 1}, {10, 1}, {11, 2}, {100, 2}, {101, 3}, {1472, 4}, {65535, 5}}) {
    Board board = R816;
    board.tile_count = tiles;
    CAPTURE(tiles);
    CHECK(board.tile_digits() == digits);
  }
  Board small = R816;
  small.tile_count = 3;
  CHECK(small.topology().logical_to_physical == std::vector<std::uint16_t>{0, 2, 64});
}
