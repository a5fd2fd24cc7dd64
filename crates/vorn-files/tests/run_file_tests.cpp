// The run file keeps a run exactly, refuses a damaged one with the byte or
// field where it went wrong, and lays its tiles out for the decoder.
#include <vorn/files.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

namespace {

using vorn_model::Run;

// The numbers sit at the ends of their types' ranges (a clock of 2^64-1, a logical tile of 65535),
// and the result holds zero and high bytes, so a reader that narrows a number or stops at a zero
// byte fails the comparison. The damage cases below search the written header for this run's own
// text, such as the factor "0.9" that 9/10 is written as, so a value changed here has to be
// changed there too.
Run small_run() {
  return Run{
      .program_sha256 = std::string(64, 'a'),
      .granularity = vorn_runtime::ProfileGranularity::Step,
      .clock_hz = ~0ull,
      .output_offset = 3,
      .tiles = {{.logical_tile = 0, .physical_tile = 0, .file_offset = 0, .boundary_samples = true},
                {.logical_tile = 65535,
                 .physical_tile = ~0u,
                 .file_offset = ~0ull,
                 .boundary_samples = false}},
      .host_result = {1, 2, 3, 0, 0xff, 0x80, 0},
      .device = vorn_model::DeviceRecord{
          .seed = ~0ull,
          .jitter_per_mille = 999,
          .start_cycle = 4294967295u,
          .slow_tiles = {{.tile = 65535, .phase = 5, .extra_cycles = 30000}},
          .kernel_factors = {{"q\"<\x01\xff", {9, 10}}, {"gemm", {1, 1000000}}},
          .exchange_factor = {1000, 1}}};
}

// write_run fills a string while read_run is given bytes. Converting each char to an unsigned byte
// keeps its bits, so 0xff arrives as 255 even where char is signed.
std::vector<std::uint8_t> bytes_of(const Run& run) {
  std::string text;
  vorn_files::write_run(run, text);
  return {text.begin(), text.end()};
}

} // namespace

/// A board of a simulated pod, its clock at both ends of its range.
Run pod_board_run(std::int32_t drift_ppm) {
  // Writing through the optional device is valid because small_run sets one. Only the drift
  // differs between the boards made here.
  Run run = small_run();
  run.device->pod = vorn_model::PodBoardRecord{
      .board = 3,
      .start = ~0ull,
      .drift_ppm = drift_ppm,
      .holds = {{.phase = 0, .epoch = 0, .release = 120, .link_cycles = 0},
                {.phase = 6, .epoch = 2, .release = ~0ull, .link_cycles = 1'523}}};
  return run;
}

TEST_CASE("a run file reads back equal to what was written", "[files][run]") {
  // The lowest 32-bit drift is spelled as a subtraction because 2147483648 by itself does not fit
  // an int. The last two runs tell an absent device from a present one with default fields, and
  // bring in the Graph and Phase granularities beside small_run's Step.
  for (const auto& run :
       {small_run(), pod_board_run(-2147483647 - 1), pod_board_run(2147483647), pod_board_run(-7),
        Run{.program_sha256 = std::string(64, '0'),
            .granularity = vorn_runtime::ProfileGranularity::Graph,
            .clock_hz = 0,
            .output_offset = 0,
            .tiles = {},
            .host_result = {},
            .device = std::nullopt},
        Run{.program_sha256 = std::string(64, '1'),
            .granularity = vorn_runtime::ProfileGranularity::Phase,
            .clock_hz = 1,
            .output_offset = 0,
            .tiles = {},
            .host_result = {},
            .device = vorn_model::DeviceRecord{}}}) {
    const auto read = vorn_files::read_run(bytes_of(run));
    REQUIRE(read.has_value());
    CHECK(*read == run);
  }
}

TEST_CASE("reading a run file refuses damage, saying where", "[files][run]") {
  const auto valid = bytes_of(small_run());
  // The header's length is stored low byte first: 0x34 at byte 12 and 0x02 at byte 13 would mean
  // 0x0234, or 564. Two bytes are enough here as long as the header stays under 65536 bytes.
  const auto header_size = static_cast<std::size_t>(valid[12]) | std::size_t{valid[13]} << 8;
  const auto changed = [&](std::size_t offset, std::uint8_t value) {
    auto bytes = valid;
    bytes[offset] = value;
    return bytes;
  };
  // Swaps the first occurrence of a piece of header text and writes the new header length into
  // bytes 12 and 13. Without the new length the reader would split header and result at the wrong
  // byte and report that, not the field under test.
  const auto header_with = [&](std::string from, std::string to) {
    std::string text(valid.begin(), valid.end());
    // A piece that is not in the file makes find give npos, and replace then throws, so a stale
    // case fails loudly.
    text.replace(text.find(from), from.size(), to);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    // Putting "xyz" in place of the 64 characters of the hash makes the header 61 bytes shorter.
    const auto size = header_size + to.size() - from.size();
    bytes[12] = static_cast<std::uint8_t>(size);
    bytes[13] = static_cast<std::uint8_t>(size >> 8);
    return bytes;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> words;
  };
  // The host result ends the file, so one byte less or one byte more is told as a mismatch with
  // the host result length.
  const std::vector<std::uint8_t> truncated(valid.begin(), valid.end() - 1);
  auto longer = valid;
  longer.push_back(0);
  // Values lie just past a limit where there is one: 65536 for a 16-bit tile, -2147483649 for a
  // 32-bit drift, 1000.5 for a factor, whose accepted 1000 is in small_run. Setting byte 13 to
  // 0xff claims a header of at least 65280 bytes, more than the file has.
  const std::vector<Case> cases{
      {"empty", {}, {"not a run file"}},
      {"another magic", changed(0, 'X'), {"not a run file"}},
      {"a later version", changed(8, 2), {"unsupported run file version 2"}},
      {"a header past the end", changed(13, 0xff), {"truncated", "bytes 12 to 15"}},
      {"a truncated result", truncated, {"truncated", "host result length"}},
      {"bytes after the result", longer, {"host result length", "follow it"}},
      {"a bad hash",
       header_with(std::string(64, 'a'), "xyz"),
       {"in the header at /program_sha256", "64 lower-case hexadecimal"}},
      {"an unknown granularity",
       header_with("\"step\"", "\"tile\""),
       {"/granularity", "unknown granularity \"tile\""}},
      {"a tile above 16 bits",
       header_with("\"logical_tile\":0", "\"logical_tile\":65536"),
       {"/tiles/0/logical_tile", "16-bit"}},
      {"a factor in another form",
       header_with("\"exchange_factor\":\"1000\"", "\"exchange_factor\":\"1e3\""),
       {"/device/exchange_factor", "expected a factor", "\"1e3\""}},
      {"a factor beyond 1000",
       header_with("\"factor\":\"0.9\"", "\"factor\":\"1000.5\""),
       {"/device/kernel_factors/0/factor", "expected a factor"}},
      {"a pod board's drift past 32 bits",
       header_with(
           "\"exchange_factor\":\"1000\"",
           R"("exchange_factor":"1000","pod":{"board":0,"start":0,"drift_ppm":-2147483649,"holds":[]})"),
       {"/device/pod/drift_ppm", "signed 32-bit", "out of range"}},
      {"a device without its seed",
       header_with("\"seed\":18446744073709551615,", ""),
       {"/device", "seed"}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto read = vorn_files::read_run(test.bytes);
    REQUIRE_FALSE(read.has_value());
    for (const auto& word : test.words) {
      CHECK_THAT(to_string(read.error()), Catch::Contains(word));
    }
  }
}

TEST_CASE("a simulated run reads back the counters the device wrote", "[files][run]") {
  const auto records = vorn_workload::generate_workload(4, {.tiles = 12, .layers = 2});
  const vorn_model::ProgramModel program(records);
  const auto granularity = vorn_runtime::ProfileGranularity::Step;
  const auto profiles =
      vorn_runtime::profile_board(records.graph.schedule, records.programs, granularity);
  // The layout differs with and without boundary samples, so the written counters are read back
  // both ways.
  for (const bool boundary_samples : {true, false}) {
    const auto device = vorn_workload::simulate_device(records.graph.schedule, records.programs,
                                                       profiles, boundary_samples);
    const auto run =
        vorn_model::make_run(device.layout, program.outline().logical_tiles(), device.host_result,
                             device.clock_hz, granularity, std::string(64, 'b'));
    auto read = vorn_files::read_run(bytes_of(run));
    REQUIRE(read.has_value());
    // Compared before the next statement moves the run into the model.
    CHECK(*read == run);
    const vorn_model::RunModel loaded(program, std::move(*read),
                                      vorn_model::CompactProfile::of(profiles));
    // The layout decodes the same bytes on its own, giving the reference that the model's counters
    // are held to.
    const auto decoded = device.layout.decode(device.host_result, device.clock_hz);
    REQUIRE(decoded.has_value());
    REQUIRE(loaded.tile_count() == decoded->tiles.size());
    for (std::size_t index = 0; index < loaded.tile_count(); ++index) {
      const auto& samples = decoded->tiles[index].samples;
      const auto counters = loaded.counters(index);
      REQUIRE(counters.has_value());
      // Equal sizes are required first because the loop below indexes both lists by the same step.
      REQUIRE(counters->size() == samples.size());
      for (std::size_t step = 0; step < samples.size(); ++step) {
        CHECK(loaded.steps(index)[step] == samples[step].step);
        CHECK((*counters)[step] ==
              vorn_runtime::CounterPair{samples[step].start_cycle, samples[step].end_cycle});
      }
    }
  }
}

// The expected sizes follow from 4 bytes a sample: n steps take 4 * (n + 1) bytes with boundary
// samples and 8 * n without. Two steps with them take 12, three without take 24, and none with
// them take 4, so the regions start at 0, 12 and 36.
TEST_CASE("tiles' regions are laid back to back by the shared size rule", "[files][run]") {
  std::vector<vorn_runtime::ProfileTileLayout> tiles(3);
  tiles[0].steps.resize(2);
  tiles[0].boundary_samples = true;
  tiles[1].steps.resize(3);
  tiles[1].boundary_samples = false;
  tiles[2].boundary_samples = true;
  CHECK(vorn_runtime::assign_profile_regions(tiles) == 12 + 24 + 4);
  CHECK(tiles[0].file_offset == 0);
  CHECK(tiles[1].file_offset == 12);
  CHECK(tiles[2].file_offset == 36);
  // Counts given beside the tiles win over the steps the tiles hold.
  const std::vector<std::uint64_t> counts{0, 1, 5};
  // The same rule with the given counts: 4 * (0 + 1), 8 * 1 and 4 * (5 + 1).
  CHECK(vorn_runtime::assign_profile_regions(tiles, counts) == 4 + 8 + 24);
  CHECK(tiles[1].file_offset == 4);
  CHECK(tiles[2].file_offset == 12);
  // Two counts for three tiles throw.
  CHECK_THROWS_AS(vorn_runtime::assign_profile_regions(tiles, std::span(counts).first(2)),
                  std::invalid_argument);
  // Eight bytes for each of 2^64-1 steps overflow 64 bits, which gives no size rather than a
  // wrapped one.
  CHECK_FALSE(vorn_runtime::profile_region_size(~0ull, false).has_value());
  CHECK(vorn_runtime::profile_region_size(0, true) == 4u);
}
