// Decoding cycle counters from the host result: both formats, every range
// error, and nothing partial on failure.
#include <vorn/testing/fixtures.hpp>

#include <limits>

using namespace vorn_runtime;
using vorn_package::ProfileStepKind;
using vorn_runtime::testing::little_endian_words;

namespace {

// Index, phase, operation and metadata all follow from the index, so steps with different indices
// never compare equal and a mix-up in the decoder would show.
ProfileStep step(std::uint32_t index) {
  return ProfileStep{.local_index = index,
                     .phase = index,
                     .epoch = 0,
                     .operation = "step-" + std::to_string(index),
                     .kind = ProfileStepKind::Compute,
                     .kernel = "test_kernel",
                     .metadata = {{"index", std::to_string(index)}}};
}

std::vector<ProfileStep> steps(std::uint32_t count) {
  std::vector<ProfileStep> made;
  for (std::uint32_t index = 0; index < count; ++index) {
    made.push_back(step(index));
  }
  return made;
}

// The offset is relative to the layout's output offset, not to the start of the host result.
ProfileTileLayout tile(std::uint32_t physical, std::uint64_t offset, std::uint32_t step_count,
                       bool boundary_samples) {
  return ProfileTileLayout{.physical_tile = physical,
                           .file_offset = offset,
                           .steps = steps(step_count),
                           .boundary_samples = boundary_samples};
}

using Cycles = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Reduces a decoded tile to its start and end cycles in step order, so that a case can state them
// as a plain list.
Cycles cycles_of(const vorn_package::TileProfile& profile) {
  Cycles cycles;
  for (const auto& sample : profile.samples) {
    cycles.emplace_back(sample.start_cycle, sample.end_cycle);
  }
  return cycles;
}

} // namespace

// With boundary samples, n steps take n + 1 words. Here 11, 23, 47 give the steps 11 to 23 and 23
// to 47, the middle word serving as the end of one and the start of the next.
TEST_CASE("boundary samples share the timestamp between neighbouring steps", "[decode]") {
  const ProfileLayout layout{.output_offset = 0, .tiles = {tile(7, 0, 2, true)}};
  const auto report =
      testing::require_value(layout.decode(little_endian_words({11, 23, 47}), 1'500'000'000));
  CHECK(report.clock_hz == 1'500'000'000u);
  REQUIRE(report.tiles.size() == 1);
  CHECK(report.tiles[0].physical_tile == 7u);
  CHECK(cycles_of(report.tiles[0]) == Cycles{{11, 23}, {23, 47}});
  // The layout's step description has to travel with its sample, matched by position.
  CHECK(report.tiles[0].samples[1].step == step(1));
}

// Without shared boundaries a step takes two words of its own. One step reads 11 and 23, and the
// trailing 47 is left over without causing an error. A clock of 0 is passed through unchanged.
TEST_CASE("pair samples read a start and an end per step", "[decode]") {
  const ProfileLayout layout{.output_offset = 0, .tiles = {tile(3, 0, 1, false)}};
  const auto report = testing::require_value(layout.decode(little_endian_words({11, 23, 47}), 0));
  CHECK(report.clock_hz == 0u);
  CHECK(cycles_of(report.tiles.at(0)) == Cycles{{11, 23}});
}

TEST_CASE("counters are little-endian at the offsets of the layout", "[decode]") {
  // Output offset 4 and file offsets 8 and 0 put tile 1 at bytes 4..16 and tile 2
  // at bytes 12..28 of the host result, overlapping tile 1's last word.
  const auto output =
      little_endian_words({0xdeadbeef, 0x01020304, 0xa0b0c0d0, 0xffffffff, 1, 2, 3});
  const ProfileLayout layout{.output_offset = 4,
                             .tiles = {tile(1, 0, 2, true), tile(2, 8, 2, false)}};
  const auto report = testing::require_value(layout.decode(output, 5));
  REQUIRE(report.tiles.size() == 2);
  CHECK(cycles_of(report.tiles[0]) == Cycles{{0x01020304, 0xa0b0c0d0}, {0xa0b0c0d0, 0xffffffff}});
  // The first sample starts at 0xffffffff and ends at 1. The decoder hands over raw counter values
  // and neither reorders nor rejects an end below its start.
  CHECK(cycles_of(report.tiles[1]) == Cycles{{0xffffffff, 1}, {2, 3}});
}

// A region starts at output offset plus file offset and takes 4 bytes a word: n + 1 words with
// boundary samples, 2n without. Against 12 bytes, one pair step at offset 4 ends at 4 + 8 = 12 and
// fits, while at offset 5 it ends at 13 and fails. A boundary tile without steps still needs one
// word, so it fits at 8 but not at 12.
TEST_CASE("decoding checks every region against the host result", "[decode][failure]") {
  struct Case {
    const char* name;
    std::uint64_t output_offset;
    std::vector<ProfileTileLayout> tiles;
    std::size_t output_size;
    const char* error; // null: decodes
  };
  const auto test = GENERATE(values<Case>({
      {"offset at the end, tiles without steps", 12, {tile(0, 0, 0, false)}, 12, nullptr},
      {"offset one past the end", 13, {}, 12, "profile output offset exceeds host result"},
      {"no steps still need T0",
       12,
       {tile(0, 0, 0, true)},
       12,
       "profile tile range exceeds host result"},
      {"no steps with T0 in range", 8, {tile(0, 0, 0, true)}, 12, nullptr},
      {"region ends exactly at the end", 0, {tile(0, 4, 1, false)}, 12, nullptr},
      {"region one byte short",
       0,
       {tile(0, 5, 1, false)},
       12,
       "profile tile range exceeds host result"},
      {"pair format needs two words a step",
       0,
       {tile(0, 0, 2, false)},
       12,
       "profile tile range exceeds host result"},
      {"a later tile fails, the report is discarded",
       0,
       {tile(0, 0, 1, true), tile(1, 0, 3, true)},
       12,
       "profile tile range exceeds host result"},
      {"offset far beyond the end",
       std::numeric_limits<std::uint64_t>::max(),
       {},
       12,
       "profile output offset exceeds host result"},
      {"file offset far beyond the end",
       0,
       {tile(0, 1ull << 40, 0, false)},
       12,
       "profile tile range exceeds host result"},
  }));
  INFO(test.name);
  const ProfileLayout layout{.output_offset = test.output_offset, .tiles = test.tiles};
  // The fill byte is arbitrary, since these cases judge ranges and tile counts, not cycles.
  const auto result = layout.decode(std::vector<std::uint8_t>(test.output_size, 0x5a), 9);
  if (test.error == nullptr) {
    REQUIRE(result.has_value());
    CHECK(result->tiles.size() == test.tiles.size());
  } else {
    REQUIRE_FALSE(result.has_value());
    CHECK(to_string(result.error()) == test.error);
    // The debug form is the same text in double quotes.
    CHECK(debug_string(result.error()) == "\"" + std::string(test.error) + "\"");
  }
}

// One boundary step takes 8 bytes. From 2^64 - 4 the end passes 2^64, which throws instead of
// returning an error. From 2^64 - 9 it is 2^64 - 1, which still fits in 64 bits, so the ordinary
// range error comes back.
TEST_CASE("a region end beyond 64 bits stops decoding with an overflow", "[decode][failure]") {
  const ProfileLayout layout{
      .output_offset = 0,
      .tiles = {tile(0, std::numeric_limits<std::uint64_t>::max() - 3, 1, true)}};
  CHECK_THROWS_AS(layout.decode(std::vector<std::uint8_t>(16), 1), std::overflow_error);
  const ProfileLayout fits{
      .output_offset = 0,
      .tiles = {tile(0, std::numeric_limits<std::uint64_t>::max() - 8, 1, true)}};
  CHECK(to_string(fits.decode(std::vector<std::uint8_t>(16), 1).error()) ==
        "profile tile range exceeds host result");
}
