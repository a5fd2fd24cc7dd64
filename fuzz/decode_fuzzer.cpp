// Fuzzes ProfileLayout::decode with a random layout over a random host result.
// Every outcome is checked against an independent reading of the format: a
// report whose counters are the little-endian words at the format's offsets,
// exactly the error of the first failing condition, or the overflow failure
// exactly when a region's end does not fit in 64 bits.
#include "fuzz_support.hpp"

#include <optional>

namespace {

using vorn_fuzz::require;
using vorn_package::ProfileStepKind;
using vorn_runtime::ProfileLayout;
using vorn_runtime::ProfileTileLayout;

// Draws a layout, a clock and a host result from the input, predicts the outcome with
// expected_outcome and holds decode to it. The sequential and parallel decoders are compared
// first, failures included; a further direct call then shows whether decode returned a report,
// returned an error or threw. Only a predicted report reaches check_report, which relies on that
// prediction: its word_at reads stay inside the output because the same offsets and sizes were
// already found to fit.
constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::uint64_t>::max();

// Puts the lowest byte first whatever the host's own byte order: 01 02 00 00 gives 513. There is
// no bounds check, so the caller must know that offset + 4 lies within the bytes.
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::uint64_t offset) {
  std::uint32_t word = 0;
  for (std::uint64_t byte = 0; byte < 4; ++byte) {
    // The byte is widened before the shift, since shifting it as a signed int by 24 would reach
    // the sign bit for values from 0x80.
    word |= static_cast<std::uint32_t>(bytes[offset + byte]) << (8 * byte);
  }
  return word;
}

// The first three outcomes come back inside a Result, while Overflow arrives as a thrown
// std::overflow_error.
enum class Expected { Report, OffsetError, RangeError, Overflow };

// The order of the tests is part of the prediction: the output offset first, then the tiles in
// layout order, and for each tile overflow before range. A tile out of range therefore hides an
// overflow in a later tile.
Expected expected_outcome(const ProfileLayout& layout, std::size_t output_size) {
  if (layout.output_offset > output_size) {
    return Expected::OffsetError;
  }
  // Cannot wrap after the test above. An offset equal to the output size leaves an area of 0,
  // which still admits tiles that need no bytes.
  const std::uint64_t area = output_size - layout.output_offset;
  for (const auto& tile : layout.tiles) {
    const std::uint64_t steps = tile.steps.size();
    // With boundary samples, neighbouring steps share a counter; otherwise each step has its own
    // pair. Three steps take 16 or 24 bytes, and no steps take 4 or 0.
    const std::uint64_t size = tile.boundary_samples ? (steps + 1) * 4 : steps * 8;
    // Subtracting keeps the test itself from wrapping. For a size of 16, offset 2^64 - 17 ends at
    // 2^64 - 1 and goes on to the range test, while 2^64 - 16 overflows.
    if (tile.file_offset > MAX_INDEX - size) {
      return Expected::Overflow;
    }
    if (tile.file_offset + size > area) {
      return Expected::RangeError;
    }
  }
  return Expected::Report;
}

void check_report(const ProfileLayout& layout, const std::vector<std::uint8_t>& output,
                  std::uint64_t clock_hz, const vorn_package::ProfileReport& report) {
  require(report.clock_hz == clock_hz, "clock copied");
  require(report.tiles.size() == layout.tiles.size(), "one tile profile per tile layout");
  for (std::size_t index = 0; index < layout.tiles.size(); ++index) {
    const auto& tile = layout.tiles[index];
    const auto& profile = report.tiles[index];
    require(profile.physical_tile == tile.physical_tile, "physical tile copied");
    require(profile.samples.size() == tile.steps.size(), "one sample per step");
    const std::uint64_t region = layout.output_offset + tile.file_offset;
    for (std::size_t step = 0; step < tile.steps.size(); ++step) {
      const auto& sample = profile.samples[step];
      // The end counter is at start + 4 in both forms. For a region at 16, step 2 starts at 24
      // with boundary samples, where its end is also the start of step 3, and at 32 without them.
      const std::uint64_t start = tile.boundary_samples ? region + 4 * step : region + 8 * step;
      require(sample.step == tile.steps[step], "step copied into its sample");
      require(sample.start_cycle == word_at(output, start), "start counter");
      require(sample.end_cycle == word_at(output, start + 4), "end counter");
    }
  }
}

ProfileTileLayout tile_layout(FuzzedDataProvider& input, std::size_t output_size) {
  vorn_fuzz::FuzzedSource source(input);
  // A braced initializer is evaluated in member order, so reordering these members changes which
  // input bytes each one receives.
  ProfileTileLayout tile{.physical_tile = input.ConsumeIntegral<std::uint32_t>(),
                         .file_offset = vorn_runtime::testing::edgy_index(source, output_size + 8),
                         .steps = {},
                         .boundary_samples = input.ConsumeBool()};
  const auto steps = input.ConsumeIntegralInRange<std::uint32_t>(0, 12);
  for (std::uint32_t step = 0; step < steps; ++step) {
    tile.steps.push_back(vorn_package::ProfileStep{
        .local_index = step,
        .phase = input.ConsumeIntegral<std::uint32_t>(),
        .epoch = 0,
        .operation = "step-" + std::to_string(step),
        .kind = static_cast<ProfileStepKind>(input.ConsumeIntegralInRange<int>(0, 3)),
        .kernel = {},
        .metadata = {{"index", std::to_string(step)}}});
  }
  return tile;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  vorn_fuzz::FuzzedSource source(input);
  const auto output_size = input.ConsumeIntegralInRange<std::size_t>(0, 256);
  ProfileLayout layout{.output_offset = vorn_runtime::testing::edgy_index(source, output_size + 4),
                       .tiles = {}};
  const auto tiles = input.ConsumeIntegralInRange<int>(0, 6);
  for (int tile = 0; tile < tiles; ++tile) {
    layout.tiles.push_back(tile_layout(input, output_size));
  }
  const auto clock_hz = input.ConsumeIntegral<std::uint64_t>();
  std::vector<std::uint8_t> output = input.ConsumeBytes<std::uint8_t>(output_size);
  // ConsumeBytes returns fewer bytes once the input runs out. Padding restores the size that the
  // offsets were drawn against, with a filler that reads differently from zero.
  output.resize(output_size, 0xa5);

  const Expected expected = expected_outcome(layout, output.size());
  const auto sequential =
      vorn_runtime::testing::outcome_of([&] { return layout.decode(output, clock_hz); });
  require(vorn_runtime::testing::outcome_of(
              [&] { return vorn_runtime::decode_board(layout, output, clock_hz); }) == sequential,
          "the parallel decode equals the sequential one");
  std::optional<vorn_runtime::Result<vorn_package::ProfileReport>> result;
  try {
    // Only the overflow failure is caught here; another exception leaves the target and ends the
    // run.
    result.emplace(layout.decode(output, clock_hz));
  } catch (const std::overflow_error&) {
    require(expected == Expected::Overflow, "overflow failure only for a region end past 64 bits");
    return 0;
  }
  // The converse of the check in the catch block; together they make overflow happen exactly when
  // predicted. It also means the switch is not entered with Overflow.
  require(expected != Expected::Overflow, "a region end past 64 bits is an overflow failure");
  switch (expected) {
  case Expected::Report:
    require(result->has_value(), "decodes", result->has_value() ? "" : to_string(result->error()));
    check_report(layout, output, clock_hz, **result);
    break;
  case Expected::OffsetError:
    require(!result->has_value() &&
                to_string(result->error()) == "profile output offset exceeds host result",
            "output offset error");
    break;
  case Expected::RangeError:
    require(!result->has_value() &&
                to_string(result->error()) == "profile tile range exceeds host result",
            "tile range error");
    break;
  case Expected::Overflow:
    break;
  }
  return 0;
}
