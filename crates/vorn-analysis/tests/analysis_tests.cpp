// The analysis recovers what the simulated device was made of: the tiles it
// slowed are the stragglers, every arrival and release is the device's own,
// and the figures do not depend on where the counters started. Two runs
// compared name what was planted in one of them first.
#include <vorn/analysis.hpp>
#include <vorn/comparison.hpp>
#include <vorn/testing/simulated_run.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <map>

namespace {

using vorn_analysis::Statistics;
using vorn_runtime::ProfileGranularity;

// One simulated run and the steps that lead to its analysis. The program's seed and shape are
// fixed here, so two fixtures differ only in their device options and granularity, and a
// difference between their analyses comes from those. Tests rely on the 24 tiles when they name
// tile groups.
struct Fixture {
  vorn_runtime::testing::SimulatedRun simulated;

  explicit Fixture(vorn_workload::DeviceOptions options,
                   ProfileGranularity granularity = ProfileGranularity::Phase)
      : simulated(std::move(options),
                  {.seed = 5, .tiles = 24, .layers = 2, .granularity = granularity}) {}

  [[nodiscard]] const vorn_workload::DeviceRun& device() const { return simulated.device(); }
  [[nodiscard]] const vorn_model::Program& program() const { return simulated.records(); }

  // Builds the timeline, takes the allocator's memory profile of the same graph and analyses the
  // two together. A profile passed in replaces the allocator's, which lets a test plant regions of
  // its own. Each step may fail, and its REQUIRE ends the test before the empty result is
  // dereferenced.
  [[nodiscard]] vorn_analysis::Analysis
  analysis(const std::optional<vorn_package::memory_profile::MemoryProfile>& memory = {}) const {
    const auto timeline =
        vorn_timeline::Timeline::build(simulated.run(), vorn_timeline::TimeUnit::Cycles);
    REQUIRE(timeline.has_value());
    const auto profile = vorn_runtime::allocator_memory_profile(program().graph);
    REQUIRE(profile.has_value());
    auto result = vorn_analysis::analyse(*timeline, memory ? *memory : *profile, 3);
    REQUIRE(result.has_value());
    // Handed back by value, so a test can take the analysis from a temporary Fixture and keep it
    // after the run is gone.
    return std::move(*result);
  }
};

// Each slow tile is given as tile, phase and extra cycles: {7, 1, 60'000} makes tile 7 take 60'000
// cycles longer in phase 1. The jitter, 5% at 50 per mille, and its seed are the same for each
// caller, so two runs with different slow tiles can be subtracted and leave exactly the planted
// cycles.
vorn_workload::DeviceOptions slowed(std::vector<vorn_workload::SlowTile> slow,
                                    std::optional<std::uint32_t> start_cycle = {}) {
  vorn_workload::DeviceOptions options;
  options.slow_tiles = std::move(slow);
  options.start_cycle = start_cycle;
  options.jitter_per_mille = 50;
  options.seed = 9;
  return options;
}

} // namespace

// The expected figures are count, total, mean, minimum, median, p90, p99 and maximum. Nearest rank
// takes the value at position ceil(p * n) of the sorted list and never interpolates. For 4, 1, 3,
// 2 the median is at rank 2, which is 2 and not 2.5, and p90 is at ceil(3.6) = 4, which is 4. No
// values at all give the default Statistics.
TEST_CASE("statistics take exact nearest-rank percentiles", "[analysis]") {
  struct Case {
    std::vector<std::uint64_t> values;
    Statistics expected;
  };
  const std::vector<Case> cases{
      {{}, Statistics{}},
      {{7}, {1, 7, 7.0, 7, 7, 7, 7, 7}},
      {{5, 5, 5, 5}, {4, 20, 5.0, 5, 5, 5, 5, 5}},
      {{4, 1, 3, 2}, {4, 10, 2.5, 1, 2, 4, 4, 4}},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, {10, 550, 55.0, 10, 50, 90, 100, 100}},
  };
  for (const auto& test : cases) {
    CHECK(vorn_analysis::statistics(test.values) == test.expected);
  }
  // The values run from 100 down to 1, so reading a rank without sorting first would give wrong
  // answers. With a hundred values p99 is at rank 99 and differs from the maximum, which the ten
  // values above cannot show: there ceil(9.9) is already the last rank.
  std::vector<std::uint64_t> hundred(100);
  for (std::uint64_t value = 0; value < 100; ++value) {
    hundred[value] = 100 - value;
  }
  const auto stats = vorn_analysis::statistics(hundred);
  CHECK(stats.median == 50);
  CHECK(stats.p90 == 90);
  CHECK(stats.p99 == 99);
}

TEST_CASE("the planted slow tiles are the stragglers, with the device's own waits", "[analysis]") {
  // Phases: 0 exchange, 1 multiply, 2 exchange, 3 elementwise, 4 exchange,
  // 5 multiply, ... Tile 7 is slow in phase 1, tile 13 in phase 5.
  const Fixture fixture(slowed({{7, 1, 60'000}, {13, 5, 45'000}}));
  const auto analysis = fixture.analysis();

  // Every synchronization as the device saw it: arrivals, release and cost.
  REQUIRE(analysis.synchronizations.size() == fixture.device().synchronizations.size());
  // Keyed by phase and epoch together, since a phase can synchronize once in each epoch. The
  // pointers lead into the fixture's device run, which outlives the map.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const vorn_workload::Synchronization*> truth;
  for (const auto& sync : fixture.device().synchronizations) {
    truth[{sync.phase, sync.epoch}] = &sync;
  }
  for (const auto& sync : analysis.synchronizations) {
    // A synchronization the device never had makes `at` throw, which fails the test.
    const auto& expected = *truth.at({sync.phase, sync.epoch});
    CHECK(sync.release == expected.release);
    CHECK(sync.cost == vorn_workload::DEVICE_SYNC_CYCLES);
    // Looked up by tile, so the analysis may list its arrivals in another order than the device
    // does.
    std::map<std::uint16_t, std::uint64_t> arrivals(expected.arrivals.begin(),
                                                    expected.arrivals.end());
    REQUIRE(sync.arrivals.size() == arrivals.size());
    for (const auto& arrival : sync.arrivals) {
      CHECK(arrival.arrival == arrivals.at(arrival.tile));
      CHECK(arrival.wait == expected.release - arrivals.at(arrival.tile));
    }
  }

  // A synchronization carries the number of the exchange phase after the work it waits for, so
  // slowness in compute phase 1 shows at phase 2, and in phase 5 at phase 6. FAIL ends the test;
  // the return after it only completes the lambda, whose returns must all have one type.
  const auto sync_after = [&](std::uint32_t phase) {
    for (const auto& sync : analysis.synchronizations) {
      if (sync.phase == phase && sync.epoch == 0) {
        return sync;
      }
    }
    FAIL("no synchronization in phase " << phase);
    return analysis.synchronizations.front();
  };
  const auto first = sync_after(2);
  CHECK(first.straggler == 7);
  // A lower bound, not the planted 60'000, because the tiles' ordinary work and jitter also decide
  // how far apart they arrive.
  CHECK(first.held_back > 50'000);
  const auto second = sync_after(6);
  CHECK(second.straggler == 13);
  // Against the same run without tile 13's slowness, it arrives exactly its
  // extra cycles later, and everything before is the same.
  const Fixture without(slowed({{7, 1, 60'000}}));
  const auto before = without.analysis();
  const auto arrival_of = [](const vorn_analysis::Synchronization& sync, std::uint16_t tile) {
    for (const auto& arrival : sync.arrivals) {
      if (arrival.tile == tile) {
        return arrival.arrival;
      }
    }
    FAIL("tile " << tile << " did not arrive");
    return std::uint64_t{0};
  };
  for (const auto& sync : before.synchronizations) {
    if (sync.phase == 6 && sync.epoch == 0) {
      CHECK(arrival_of(second, 13) - arrival_of(sync, 13) == 45'000);
    }
  }

  const auto phase = [&](std::uint32_t number) {
    for (const auto& entry : analysis.compute_phases) {
      if (entry.phase == number) {
        return entry;
      }
    }
    FAIL("no compute phase " << number);
    return analysis.compute_phases.front();
  };
  CHECK(phase(1).slowest_tiles.front() == 7);
  CHECK(phase(1).imbalance >= 60'000);
  CHECK(phase(5).slowest_tiles.front() == 13);
  // Jitter can make other tiles the last to arrive elsewhere, so the test asks only that the two
  // planted pairs of tile and synchronization are somewhere in the list.
  bool seven = false;
  bool thirteen = false;
  for (const auto& straggler : analysis.stragglers) {
    for (const auto& [sync_phase, epoch] : straggler.synchronizations) {
      seven = seven || (straggler.tile == 7 && sync_phase == 2);
      thirteen = thirteen || (straggler.tile == 13 && sync_phase == 6);
    }
  }
  CHECK(seven);
  CHECK(thirteen);

  // Every tile's samples are back to back from the start, so its times add up
  // to its own end; the longest is the run. The efficiency is the busy share.
  std::uint64_t compute = 0;
  std::uint64_t longest = 0;
  for (const auto& tile : analysis.tiles) {
    longest = std::max(longest, tile.compute + tile.exchange + tile.synchronization + tile.idle);
    compute += tile.compute;
  }
  CHECK(longest == analysis.run_cycles);
  // Busy cycles over all the cycles the tiles had: 24 tiles in a run of 1'000 cycles with 18'000
  // compute cycles between them would give 0.75. Approx allows for rounding in the floating-point
  // division.
  CHECK(analysis.efficiency ==
        Approx(static_cast<double>(compute) / (static_cast<double>(analysis.tiles.size()) *
                                               static_cast<double>(analysis.run_cycles))));
  for (const auto& entry : analysis.compute_phases) {
    CHECK(entry.slowest >= entry.median);
  }
}

TEST_CASE("the analysis does not depend on where the counters started", "[analysis]") {
  const Fixture from_zero(slowed({{3, 1, 10'000}}, 0));
  // This start is 4096 cycles below the top of a 32-bit counter, and the slow tile alone adds
  // 10'000 cycles, so the count wraps during the run. The whole analyses are compared, so a raw
  // counter value left in any compared figure would show.
  const Fixture wrapping(slowed({{3, 1, 10'000}}, 0xffff'f000u));
  CHECK(from_zero.analysis() == wrapping.analysis());
}

TEST_CASE("the exchanges' figures do not depend on the order of the run's tiles", "[analysis]") {
  // Each tile's exchange cycles stay its own, whatever order the run lists
  // the tiles in.
  const Fixture fixture(slowed({{3, 1, 10'000}}), ProfileGranularity::Step);
  // A copy, so the fixture keeps its own order for the second analysis below.
  auto reversed = fixture.simulated.run().run();
  std::ranges::reverse(reversed.tiles);
  const auto run = fixture.simulated.with_run(std::move(reversed));
  const auto timeline = vorn_timeline::Timeline::build(run, vorn_timeline::TimeUnit::Cycles);
  REQUIRE(timeline);
  const auto profile = vorn_runtime::allocator_memory_profile(fixture.program().graph);
  REQUIRE(profile);
  const auto analysis = vorn_analysis::analyse(*timeline, *profile, 3);
  REQUIRE(analysis);
  const auto in_order = fixture.analysis();
  // Two empty lists would compare equal and prove nothing.
  REQUIRE_FALSE(in_order.exchanges.empty());
  CHECK(analysis->exchanges == in_order.exchanges);
  CHECK(analysis->board == in_order.board);
}

TEST_CASE("kernels and operations are grouped over the compute steps", "[analysis]") {
  const Fixture fixture(slowed({}), ProfileGranularity::Step);
  const auto analysis = fixture.analysis();
  // Counted from the lowered programs and not from the analysis, so it is an independent figure.
  // At step granularity each compute command has a sample of its own, which is why the kernels'
  // counts must add up to it.
  std::uint64_t commands = 0;
  for (const auto& program : fixture.program().programs) {
    for (const auto& step : program.steps) {
      commands += std::holds_alternative<vorn_compiler::LoweredComputeCommand>(step) ? 1u : 0u;
    }
  }
  std::uint64_t counted = 0;
  std::uint64_t total = 0;
  for (const auto& kernel : analysis.kernels) {
    counted += kernel.cycles.count;
    total += kernel.cycles.total;
    CHECK(kernel.cycles.minimum <= kernel.cycles.median);
    CHECK(kernel.cycles.median <= kernel.cycles.p90);
    CHECK(kernel.cycles.p99 <= kernel.cycles.maximum);
  }
  CHECK(counted == commands);
  // No compute cycle is lost or counted twice: the kernels' totals make up the whole board's
  // compute time.
  CHECK(total == analysis.board.compute);
  REQUIRE(analysis.kernels.size() == 2);
  CHECK(analysis.kernels.front().name == "gemm_f32_accumulate");
}

TEST_CASE("a tile's memory peak is the phase where its live regions hold the most", "[analysis]") {
  const Fixture fixture(slowed({}));
  auto memory = vorn_runtime::allocator_memory_profile(fixture.program().graph);
  REQUIRE(memory.has_value());
  auto& tile = memory->tiles[2];
  // The last two numbers are the first phase a region is live in and the phase it is gone by.
  // Phase 0 holds a, 100 bytes; phase 1 holds a and b, 400; phase 2 holds b and c, 350; from phase
  // 3 only c is left, 50. The largest region, d, starts and ends at 3, so it is never live and
  // must not count. The peak is therefore 400 bytes in phase 1.
  tile.regions = {{0x4c000, 100, "home", "a", 1, 0, 2},
                  {0x4d000, 300, "home", "b", 2, 1, 3},
                  {0x4e000, 50, "home", "c", 3, 2, ~0ull},
                  {0x4f000, 1000, "home", "d", 4, 3, 3}};
  const auto analysis = fixture.analysis(*memory);
  CHECK(analysis.memory[2] == vorn_analysis::MemoryPeak{2, 400, 1});
  const auto peaks =
      vorn_analysis::memory_peaks(*memory, fixture.program().graph.schedule.phases.size());
  REQUIRE(peaks.fullest.has_value());
  CHECK(analysis.highest_memory == peaks.tiles[*peaks.fullest]);
  for (const auto& peak : peaks.tiles) {
    CHECK(peak.bytes <= analysis.highest_memory.bytes);
  }

  // The board's fullest is the first of the fullest tiles, with the regions
  // live at its peak (a live range ends before its `live_until`), whether the
  // profile is whole or taken a tile at a time.
  for (auto& other : memory->tiles) {
    // Leaves tiles 2 and 5, filled below, as the only ones with memory. `tile` stays valid, since
    // the list of tiles itself does not change.
    other.regions.clear();
  }
  // The new region e is live in phase 0 only. It raises that phase to 120 bytes, leaves the peak
  // at 400, and must be missing from the regions listed at the peak.
  tile.regions = {{0x4c000, 100, "home", "a", 1, 0, 2},
                  {0x4d000, 300, "home", "b", 2, 1, 3},
                  {0x4e000, 50, "home", "c", 3, 2, ~0ull},
                  {0x4f000, 1000, "home", "d", 4, 3, 3},
                  {0x50000, 20, "home", "e", 5, 0, 1}};
  // Ties with tile 2 at 400 bytes in phase 1, so the expected answer, tile 2, shows that the first
  // of equal tiles is kept.
  memory->tiles[5].regions = {{0x4c000, 400, "home", "f", 6, 1, 2}};
  const auto fullest = fixture.analysis(*memory);
  CHECK(fullest.highest_memory == vorn_analysis::MemoryPeak{2, 400, 1});
  const std::vector<std::string> live{"a", "b"};
  std::vector<std::string> names;
  for (const auto& region : fullest.highest_memory_regions) {
    names.push_back(region.name);
  }
  CHECK(names == live);
  // Fed one tile at a time in the profile's order, this must agree with the whole-profile analysis
  // on each tile's peak, on the tie and on the regions.
  vorn_analysis::MemoryAtPeak at_peak(fixture.program().graph.schedule.phases.size());
  for (const auto& each : memory->tiles) {
    at_peak.add(each);
  }
  CHECK(at_peak.peaks().tiles == fullest.memory);
  CHECK(at_peak.fullest_regions() == fullest.highest_memory_regions);
}

TEST_CASE("the phases' shares add up to the run, and follow the board's latest tile",
          "[analysis]") {
  const auto analysis = Fixture(slowed({{4, 3, 20'000}})).analysis();
  std::uint64_t total = 0;
  std::uint32_t previous = 0;
  for (const auto& phase : analysis.phases) {
    // The phases must come in rising order. The first is phase 0, which is not above the initial
    // `previous`, so a total still at 0 lets it through. The extra parentheses are needed because
    // Catch cannot take apart an expression with || in it.
    CHECK((phase.phase > previous || total == 0));
    previous = phase.phase;
    total += phase.cycles;
    CHECK(phase.kind == (phase.phase % 2 == 0 ? vorn_model::PhaseKind::Exchange
                                              : vorn_model::PhaseKind::Compute));
    CHECK(phase.kernel.empty() == (phase.kind == vorn_model::PhaseKind::Exchange));
  }
  CHECK(total == analysis.run_cycles);
  // Phase 3 lasts as long as its slowest tile from the board's end of phase 2.
  const auto busy = [&](std::uint32_t number) {
    for (const auto& entry : analysis.compute_phases) {
      if (entry.phase == number) {
        return entry.slowest;
      }
    }
    FAIL("no compute phase " << number);
    return std::uint64_t{0};
  };
  for (const auto& phase : analysis.phases) {
    if (phase.phase == 3) {
      // The phase's share is at least its slowest tile's time. The 2'000 cycles above it leave
      // room for tiles that do not start the phase together, yet stay far below the 20'000
      // planted.
      CHECK(phase.cycles >= busy(3));
      CHECK(phase.cycles < busy(3) + 2'000);
    }
  }
}

TEST_CASE("a run compared with itself changes nothing", "[analysis]") {
  const auto analysis = Fixture(slowed({{2, 1, 5'000}})).analysis();
  const auto comparison = vorn_analysis::compare(analysis, analysis, 8);
  CHECK(comparison.run.difference() == 0);
  CHECK(comparison.run.ratio() == 1.0);
  // An empty list would pass the loop without a check, so each is first required to hold rows.
  for (const auto* rows : {&comparison.phases, &comparison.kernels, &comparison.tile_groups}) {
    REQUIRE_FALSE(rows->empty());
    for (const auto& row : *rows) {
      CHECK(row.a == row.b);
      CHECK(row.difference() == 0);
    }
  }
  // 24 tiles in groups of 8, in tile order.
  REQUIRE(comparison.tile_groups.size() == 3);
  CHECK(comparison.tile_groups[0].name == "0-7");
  CHECK(comparison.tile_groups[2].name == "16-23");
  // A phase's row is named by its number, its kind and, for a compute phase, its kernel; an
  // exchange has no kernel to add.
  CHECK(comparison.phases.front().name == "0 Exchange");
  CHECK(comparison.phases[1].name == "1 Compute gemm_f32_accumulate");
}

TEST_CASE("a planted slow tile's phase, kernel and tile group come first", "[analysis]") {
  const auto before = Fixture(slowed({})).analysis();
  const auto after = Fixture(slowed({{13, 5, 70'000}})).analysis();
  // Groups of 4 put tile 13 in the group of tiles 12 to 15.
  const auto comparison = vorn_analysis::compare(before, after, 4);
  REQUIRE(comparison.phases.size() == before.phases.size());
  CHECK(comparison.phases.front().name == "5 Compute gemm_f32_accumulate");
  CHECK(comparison.phases.front().difference() > 0);
  // The phases' shares add up to the run, so when one phase alone changes it must account for the
  // run's whole difference. The amount is not fixed at 70'000: a phase lasts as long as its latest
  // tile, and tile 13 first uses up any lead it had. Had it been 3'000 cycles ahead of the slowest
  // tile, the phase would grow by 67'000.
  CHECK(comparison.phases.front().difference() == comparison.run.difference());
  for (std::size_t index = 1; index < comparison.phases.size(); ++index) {
    CHECK(comparison.phases[index].difference() == 0);
  }
  CHECK(comparison.kernels.front().name == "gemm_f32_accumulate");
  // Exact here, unlike the phase's, because kernels and tile groups add up the compute cycles of
  // their tiles, where the extra work counts in full.
  CHECK(comparison.kernels.front().difference() == 70'000);
  CHECK(comparison.tile_groups.front().name == "12-15");
  CHECK(comparison.tile_groups.front().difference() == 70'000);
  CHECK(comparison.tile_groups[1].difference() == 0);
}

TEST_CASE("rows one run lacks are kept, with no ratio", "[analysis]") {
  const auto group = [](std::string name, std::uint64_t total) {
    vorn_analysis::Group result{std::move(name), {}, {}, {}};
    result.cycles.total = total;
    return result;
  };
  vorn_analysis::Analysis a{};
  vorn_analysis::Analysis b{};
  // An empty second run still has a ratio, 0 / 100 = 0, and a negative difference, so the
  // subtraction has to be signed. Only a zero or missing first side leaves a ratio undefined.
  a.run_cycles = 100;
  b.run_cycles = 0;
  a.kernels = {group("both", 0), group("gone", 50)};
  b.kernels = {group("new", 10), group("both", 30)};
  a.tiles = {{.tile = 0, .compute = 5}, {.tile = 1, .compute = 7}};
  b.tiles = {{.tile = 1, .compute = 9}, {.tile = 2, .compute = 1}};
  // In groups of 2, tiles 0 and 1 add up to 5 + 7 = 12 in the first run, while the second has only
  // tile 1's 9. Tile 2 falls in "2-3", named for the group's full range although tile 3 is in
  // neither run.
  const auto comparison = vorn_analysis::compare(a, b, 2);
  CHECK(comparison.run.ratio() == 0.0);
  CHECK(comparison.run.difference() == -100);
  using vorn_analysis::Difference;
  // Rows are ordered by the size of their change, whatever its sign, with a missing side counted
  // as 0: gone changes by -50, both by 30 and new by 10. A missing side stays empty in the row
  // itself, which keeps it apart from a measured 0.
  CHECK(comparison.kernels == std::vector<Difference>{{"gone", 50, std::nullopt},
                                                      {"both", 0, 30},
                                                      {"new", std::nullopt, 10}});
  CHECK_FALSE(comparison.kernels[1].ratio().has_value());
  CHECK_FALSE(comparison.kernels[2].ratio().has_value());
  // Tiles 0 and 1 are one group on both sides; tile 2 starts one B alone has.
  CHECK(comparison.tile_groups ==
        std::vector<Difference>{{"0-1", 12, 9}, {"2-3", std::nullopt, 1}});
}

TEST_CASE("the summary JSON holds each figure of the analysis", "[analysis][json]") {
  const auto analysis = Fixture(slowed({{7, 1, 60'000}})).analysis();
  std::string out;
  vorn_analysis::write_summary_json(analysis, vorn_text::append_to(out));
  // parse throws on malformed text, so this line also checks that the output is well-formed JSON.
  const auto json = nlohmann::json::parse(out);
  CHECK(json["clock_hz"] == analysis.clock_hz);
  CHECK(json["run_cycles"] == analysis.run_cycles);
  CHECK(json["board_cycles"]["compute"] == analysis.board.compute);
  CHECK(json["board_cycles"]["synchronization"] == analysis.board.synchronization);
  // Written as a whole number of millionths with the rest cut off, not rounded: an efficiency of
  // 0.7512349 becomes 751'234.
  CHECK(json["efficiency_per_million"] == static_cast<std::uint64_t>(analysis.efficiency * 1e6));
  // The sizes are required to match before any indexing, because reading past the end of a const
  // JSON array is undefined.
  REQUIRE(json["phases"].size() == analysis.phases.size());
  for (std::size_t index = 0; index < analysis.phases.size(); ++index) {
    const auto& phase = analysis.phases[index];
    CHECK(json["phases"][index]["phase"] == phase.phase);
    CHECK(json["phases"][index]["kind"] == vorn_model::to_string(phase.kind));
    CHECK(json["phases"][index]["kernel"] == phase.kernel);
    CHECK(json["phases"][index]["cycles"] == phase.cycles);
  }
  REQUIRE(json["synchronizations"].size() == analysis.synchronizations.size());
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    const auto& sync = analysis.synchronizations[index];
    const auto& entry = json["synchronizations"][index];
    CHECK(entry["phase"] == sync.phase);
    CHECK(entry["epoch"] == sync.epoch);
    CHECK(entry["straggler"] == sync.straggler);
    CHECK(entry["latest_arrival"] == sync.latest_arrival);
    CHECK(entry["held_back"] == sync.held_back);
    CHECK(entry["release"] == sync.release);
    CHECK(entry["cost"] == sync.cost);
  }
  REQUIRE(json["compute_phases"].size() == analysis.compute_phases.size());
  CHECK(json["compute_phases"][0]["slowest_tiles"].get<std::vector<std::uint16_t>>() ==
        analysis.compute_phases[0].slowest_tiles);
  REQUIRE(json["stragglers"].size() == analysis.stragglers.size());
  for (std::size_t index = 0; index < analysis.stragglers.size(); ++index) {
    const auto& straggler = analysis.stragglers[index];
    CHECK(json["stragglers"][index]["tile"] == straggler.tile);
    // Each synchronization is an array of two numbers, phase then epoch, which is the form the
    // library reads back into a pair.
    const auto at = json["stragglers"][index]["synchronizations"]
                        .get<std::vector<std::pair<std::uint32_t, std::uint32_t>>>();
    CHECK(at == straggler.synchronizations);
  }
  REQUIRE(json["kernels"].size() == analysis.kernels.size());
  const auto& kernel = analysis.kernels.front();
  CHECK(json["kernels"][0]["name"] == kernel.name);
  CHECK(json["kernels"][0]["cycles"]["count"] == kernel.cycles.count);
  CHECK(json["kernels"][0]["cycles"]["p99"] == kernel.cycles.p99);
  CHECK(json["kernels"][0]["cycles"]["maximum"] == kernel.cycles.maximum);
  REQUIRE(json["exchanges"].size() == analysis.exchanges.size());
  CHECK(json["exchanges"][0]["epoch_cycles"].get<std::vector<std::uint64_t>>() ==
        analysis.exchanges[0].epoch_cycles);
  CHECK(json["memory_peak"]["tile"] == analysis.highest_memory.tile);
  CHECK(json["memory_peak"]["bytes"] == analysis.highest_memory.bytes);
}

TEST_CASE("the diff JSON holds each row with its sides, difference and ratio", "[analysis][json]") {
  // Filled in by hand rather than by compare, so that each case of a missing or zero side is
  // present with known numbers.
  vorn_analysis::Comparison comparison;
  comparison.run = {"run", 100, 150};
  // The quotes in the first name must be escaped to survive the parse. The three rows are one
  // without a second side, one whose first side is 0, and one without a first side; none of them
  // has a ratio.
  comparison.kernels = {
      {"gone \"k\"", 50, std::nullopt}, {"zero", 0, 3}, {"new", std::nullopt, 10}};
  comparison.phases = {{"5 Compute gemm", 80, 20}};
  std::string out;
  vorn_analysis::write_diff_json(comparison, 16, vorn_text::append_to(out));
  const auto json = nlohmann::json::parse(out);
  CHECK(json["group_size"] == 16);
  CHECK(json["run"]["name"] == "run");
  CHECK(json["run"]["difference"] == 50);
  CHECK(json["run"]["ratio"] == 1.5);
  CHECK(json["phases"][0]["difference"] == -60);
  // No groups were given, yet the key is still expected in the output.
  CHECK(json["tile_groups"].empty());
  REQUIRE(json["kernels"].size() == 3);
  CHECK(json["kernels"][0]["name"] == "gone \"k\"");
  CHECK(json["kernels"][0]["b"].is_null());
  CHECK(json["kernels"][0]["ratio"].is_null());
  // The missing side counts as 0 in the difference, 0 - 50, although the side itself is written as
  // null.
  CHECK(json["kernels"][0]["difference"] == -50);
  CHECK(json["kernels"][1]["ratio"].is_null());
  CHECK(json["kernels"][2]["a"].is_null());
  CHECK(json["kernels"][2]["b"] == 10);
}
