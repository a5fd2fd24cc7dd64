// The critical path and the replay against the simulated device: the path
// covers the run's length exactly, a replay without edits is the run itself,
// a replay with an edit the device can make is the device's own run with that
// edit, and a planted delay is one finding whose saving the device confirms.
#include <vorn/diagnosis.hpp>
#include <vorn/testing/simulated_run.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

namespace {

using vorn_analysis::Edits;
using vorn_runtime::ProfileGranularity;
using vorn_runtime::testing::SimulatedRun;
using vorn_runtime::testing::SimulatedShape;

/// A simulated run with its timeline, shape and analysis.
struct Diagnosed {
  // The order of these three members matters: C++ initializes members in the order of their
  // declaration, the timeline is built from `simulated`, and the shape is built from `timeline`.
  SimulatedRun simulated;
  vorn_timeline::Timeline timeline;
  vorn_analysis::RunShape shape;

  Diagnosed(const vorn_workload::DeviceOptions& device, const SimulatedShape& workload)
      : simulated(device, workload), timeline(build_timeline(simulated)),
        shape(build_shape(timeline)) {}

  // The measured length, taken from the timeline and not from the analysis, so that paths and
  // replays are checked against a figure they did not produce.
  [[nodiscard]] std::uint64_t length() const { return timeline.run_cycles(); }

  // Runs the analysis anew at each call. Tests that need its result more than once, or keep
  // references into it, store it in a local first.
  [[nodiscard]] vorn_analysis::Analysis analysis() const {
    const auto memory = simulated.program().memory_profile();
    REQUIRE(memory.has_value());
    auto result = vorn_analysis::analyse(timeline, *memory, 3);
    REQUIRE(result.has_value());
    return std::move(*result);
  }

private:
  // Static because it runs while the members are still being initialized; it may use only its
  // argument. A timeline that can't be built ends the test here, before a dereference.
  static vorn_timeline::Timeline build_timeline(const SimulatedRun& run) {
    auto timeline = vorn_timeline::Timeline::build(run.run(), vorn_timeline::TimeUnit::Cycles);
    REQUIRE(timeline.has_value());
    // `*timeline` is not a local's plain name, so a return without the move would copy the
    // timeline.
    return std::move(*timeline);
  }
  static vorn_analysis::RunShape build_shape(const vorn_timeline::Timeline& timeline) {
    auto shape = vorn_analysis::RunShape::of(timeline);
    REQUIRE(shape.has_value());
    return std::move(*shape);
  }
};

// Two devices made here with the same jitter and seed differ only in their slow tiles. The tests
// that subtract one run's length from another's rely on that.
vorn_workload::DeviceOptions device(std::vector<vorn_workload::SlowTile> slow,
                                    std::uint32_t jitter = 30, std::uint64_t seed = 3) {
  vorn_workload::DeviceOptions options;
  options.slow_tiles = std::move(slow);
  options.jitter_per_mille = jitter;
  options.seed = seed;
  return options;
}

/// The path is contiguous from 0 to the run's length, and each segment's
/// items add up to it.
void check_path(const vorn_analysis::CriticalPath& path, std::uint64_t length) {
  // A REQUIRE, because `front()` and `back()` below need at least one segment.
  REQUIRE_FALSE(path.segments.empty());
  CHECK(path.length == length);
  CHECK(path.segments.front().start == 0);
  CHECK(path.segments.back().end == length);
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < path.segments.size(); ++index) {
    const auto& segment = path.segments[index];
    if (index > 0) {
      // Equality with the previous end rules out both a gap and an overlap. With the start at 0
      // and the last end at `length`, the segments tile the run.
      CHECK(segment.start == path.segments[index - 1].end);
    }
    // Segments hold no items of their own: each names a range of the shared `path.items`, from
    // `first_item` on, `item_count` long.
    std::uint64_t items = 0;
    for (std::size_t item = 0; item < segment.item_count; ++item) {
      items += path.items[segment.first_item + item].cycles;
    }
    CHECK(items == segment.end - segment.start);
    total += items;
  }
  CHECK(total == length);
  // The kernels' entries are a second split of the same length, summed apart from the segments, so
  // a cycle missing from this split shows even when the segments are right.
  std::uint64_t by_kernel = 0;
  for (const auto& entry : path.kernels) {
    by_kernel += entry.cycles;
  }
  CHECK(by_kernel == length);
}

} // namespace

TEST_CASE("the critical path adds up to the run's length exactly", "[diagnosis]") {
  struct Case {
    std::string name;
    vorn_workload::DeviceOptions device;
    SimulatedShape workload;
  };
  // 4294967295 is the largest 32-bit value. A 32-bit counter started 20000 below it reaches that
  // value 20000 cycles into the run and then goes on from 0, so a longer run has timestamps that
  // go backwards.
  auto wrapping = device({{5, 1, 9000}});
  wrapping.start_cycle = 4294967295u - 20000;
  auto pairs = device({});
  pairs.boundary_samples = false;
  std::vector<Case> cases{
      {"phase granularity, a planted tile",
       device({{7, 5, 30000}}),
       {.seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase}},
      {"step granularity",
       device({{7, 5, 30000}}),
       {.seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Step}},
      {"counters that wrap", wrapping, {.seed = 8, .tiles = 10, .layers = 2}},
      {"start/end pairs", pairs, {.seed = 9, .tiles = 12, .layers = 3}},
  };
  // Shape and jitter follow from the seed, so a failing case can be repeated. Seed 20 gives jitter
  // 40, 6 tiles, 3 layers and step granularity; seed 25 gives jitter 75, 11 tiles, 2 layers and
  // phase granularity.
  for (std::uint64_t seed = 20; seed < 26; ++seed) {
    cases.push_back(
        {"random workload " + std::to_string(seed),
         device({}, static_cast<std::uint32_t>(seed * 7 % 100), seed),
         {.seed = seed,
          .tiles = static_cast<std::uint16_t>(3 + seed % 17),
          .layers = static_cast<std::uint32_t>(1 + seed % 3),
          .granularity = seed % 2 == 0 ? ProfileGranularity::Step : ProfileGranularity::Phase}});
  }
  for (const auto& test : cases) {
    INFO(test.name);
    const Diagnosed run(test.device, test.workload);
    check_path(vorn_analysis::critical_path(run.shape, run.shape.measured()), run.length());
    // Replayed without edits, the run is itself.
    const auto replayed = vorn_analysis::replay(run.shape, {});
    CHECK(replayed.timing.length == run.length());
    // Equal lengths could hide errors that cancel out, or errors on tiles that don't hold the
    // board back. Comparing the releases and arrivals as a whole catches those too.
    CHECK(replayed.timing.releases == run.shape.measured().timing.releases);
    CHECK(replayed.timing.arrivals == run.shape.measured().timing.arrivals);
    // `critical_path` takes a replay as it takes the measured run, so the path of a replay must
    // keep the same sums.
    check_path(vorn_analysis::critical_path(run.shape, replayed), run.length());
  }
}

TEST_CASE("a planted slow tile is on the critical path where it held the board back",
          "[diagnosis]") {
  // The device and the workload are the same in both rounds; only the granularity of the profile
  // changes, and the path must name the same tile either way.
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    const Diagnosed run(device({{7, 5, 30000}}),
                        {.seed = 5, .tiles = 24, .layers = 2, .granularity = granularity});
    const auto path = vorn_analysis::critical_path(run.shape, run.shape.measured());
    const auto& syncs = run.shape.synchronizations();
    // The leg that ends at the first synchronization after phase 5 is tile 7's,
    // and it holds tile 7's phase 5 with the planted cycles.
    const auto leg = std::find_if(path.segments.begin(), path.segments.end(), [&](const auto& s) {
      // The optional `synchronization` is tested before it is dereferenced. Phase 6 may
      // synchronize more than once, so epoch 0 picks the first, where the lateness gathered in
      // phase 5 arrives.
      return !s.is_synchronization && s.synchronization && syncs[*s.synchronization].phase == 6 &&
             syncs[*s.synchronization].epoch == 0;
    });
    REQUIRE(leg != path.segments.end());
    // A segment knows its tile by position in the shape. The position has to go through
    // `logical_tile` before it is compared with the tile number given to the device.
    CHECK(run.shape.logical_tile(leg->position) == 7);
    // The leg may also hold cycles of other phases, so only the items of phase 5 are summed.
    std::uint64_t in_phase = 0;
    for (std::size_t item = 0; item < leg->item_count; ++item) {
      const auto& entry = path.items[leg->first_item + item];
      if (entry.phase == 5) {
        in_phase += entry.cycles;
      }
    }
    // Strictly more than the plant, since the tile's own work in phase 5 comes on top of the 30000
    // added cycles.
    CHECK(in_phase > 30000);
    CHECK(path.tiles.front().first == 7);
  }
}

TEST_CASE("a replay predicts exactly the device's run with the same edit", "[diagnosis]") {
  struct Case {
    std::string name;
    Edits edits;
    /// The same edit given to the device.
    std::function<void(vorn_workload::DeviceOptions&)> on_device;
  };
  // Each case states one change twice, as an edit for the replay and as options for the device,
  // and the two must stay in step. Removing the plant is -30000 for the replay but `clear()` for
  // the device, which works because the base holds that one plant only.
  const std::vector<Case> cases{
      {"a kernel 10% faster", Edits{.kernels = {{"gemm_f32_accumulate", {9, 10}}}},
       [](auto& options) { options.kernel_factors = {{"gemm_f32_accumulate", {9, 10}}}; }},
      {"a kernel 2.5 times slower", Edits{.kernels = {{"gelu_c16_to_a8", {5, 2}}}},
       [](auto& options) { options.kernel_factors = {{"gelu_c16_to_a8", {5, 2}}}; }},
      {"exchanges twice as fast", Edits{.exchange = vorn_model::Factor{1, 2}},
       [](auto& options) { options.exchange_factor = {1, 2}; }},
      {"a tile slowed in another phase", Edits{.tiles = {{3, 1, 12345}}},
       [](auto& options) { options.slow_tiles.push_back({3, 1, 12345}); }},
      {"the planted delay removed", Edits{.tiles = {{7, 5, -30000}}},
       [](auto& options) { options.slow_tiles.clear(); }},
      {"everything at once",
       Edits{.kernels = {{"gemm_f32_accumulate", {3, 4}}},
             .tiles = {{11, 3, 777}},
             .exchange = vorn_model::Factor{13, 10}},
       [](auto& options) {
         options.kernel_factors = {{"gemm_f32_accumulate", {3, 4}}};
         options.slow_tiles.push_back({11, 3, 777});
         options.exchange_factor = {13, 10};
       }},
  };
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    // Without jitter and with it: the replay has to carry the device's variation over into the
    // edited run exactly, not just reproduce an even one.
    for (const std::uint32_t jitter : {0u, 40u}) {
      const SimulatedShape workload{
          .seed = 5, .tiles = 24, .layers = 2, .granularity = granularity};
      const auto base = device({{7, 5, 30000}}, jitter);
      // One measured run serves the six cases, as each replay starts from its shape and returns a
      // result of its own.
      const Diagnosed run(base, workload);
      for (const auto& test : cases) {
        INFO(test.name << " at " << vorn_model::granularity_name(granularity) << ", jitter "
                       << jitter);
        // A fresh copy for each case. The functions add and clear slow tiles, so on a shared
        // object one case's changes would leak into the next.
        auto edited = base;
        test.on_device(edited);
        const Diagnosed resimulated(edited, workload);
        // Equality and not a tolerance: a single cycle of different rounding in a scaled step that
        // holds the board back fails the test.
        CHECK(vorn_analysis::replay(run.shape, test.edits).timing.length == resimulated.length());
      }
    }
  }
}

TEST_CASE("a replay's length alone is the whole replay's, for every edit of one phase",
          "[diagnosis]") {
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    for (const std::uint32_t jitter : {0u, 40u}) {
      const Diagnosed run(device({{7, 5, 30000}, {2, 1, 4000}}, jitter),
                          {.seed = 5, .tiles = 24, .layers = 2, .granularity = granularity});
      const auto& syncs = run.shape.synchronizations();
      // Phases are numbered from 0, so their count is the highest number seen in a step plus one.
      std::uint32_t phases = 0;
      for (const auto& tile : run.shape.tiles()) {
        for (const auto& step : tile) {
          phases = std::max(phases, step.phase + 1);
        }
      }
      std::vector<std::pair<std::string, Edits>> cases;
      for (std::uint32_t phase = 0; phase < phases; ++phase) {
        const auto at = " in phase " + std::to_string(phase);
        // The first and the last of the 24 tiles, and the two that carry plants, 2 and 7.
        for (const std::uint16_t tile : std::array<std::uint16_t, 4>{0, 2, 7, 23}) {
          const auto which = "tile " + std::to_string(tile) + at;
          cases.emplace_back(which + " slower", Edits{.tiles = {{tile, phase, 5000}}});
          // Only tile 7 in phase 5 has 30000 planted cycles to give back. Elsewhere the edit takes
          // away more than was planted, and both functions must treat that alike.
          cases.emplace_back(which + " faster", Edits{.tiles = {{tile, phase, -30000}}});
        }
        cases.emplace_back("balanced" + at, Edits{.balance = {phase}});
        // For the last phase, `phase + 1` names a phase that no step has. The two functions must
        // agree on such an edit as well.
        cases.emplace_back(
            "two tiles and a balance" + at,
            Edits{.tiles = {{7, phase, -2000}, {11, phase + 1, 900}}, .balance = {phase}});
        cases.emplace_back("its synchronizations free" + at,
                           Edits{.free_synchronization_phases = {phase}});
      }
      for (std::uint32_t position = 0; position < syncs.size(); ++position) {
        const auto at = " at synchronization " + std::to_string(position);
        cases.emplace_back("the last arrival fixed" + at, Edits{.fix_synchronization = position});
        cases.emplace_back("a dearer synchronization" + at,
                           Edits{.synchronization_costs = {{position, 70000}}});
        // A fix in phase 5 joined with a free synchronization anywhere in the run: the two changes
        // may lie far apart, so a shortcut that looks only around one of them would give a
        // different length.
        cases.emplace_back(
            "a tile's fix and a free synchronization" + at,
            Edits{.tiles = {{7, 5, -30000}}, .synchronization_costs = {{position, 0}}});
      }
      cases.emplace_back("the slowest fixed everywhere", Edits{.fix_slowest = 2});
      cases.emplace_back("every phase balanced", Edits{.balance_all = true});
      cases.emplace_back("a kernel faster", Edits{.kernels = {{"gemm_f32_accumulate", {1, 2}}}});
      bool shorter = false;
      bool longer = false;
      for (const auto& [name, edits] : cases) {
        INFO(name << " at " << vorn_model::granularity_name(granularity) << ", jitter " << jitter);
        // `replayed_length` gives the length alone, while `replay` also gives the timing behind
        // it. The full replay is the reference here, and the shorter way must not differ from it
        // for a single case.
        const auto length = vorn_analysis::replayed_length(run.shape, edits);
        CHECK(length == vorn_analysis::replay(run.shape, edits).timing.length);
        // Gathered over the whole list: one case that shortens the run and one that lengthens it
        // are enough for the two checks after the loop.
        shorter = shorter || length < run.length();
        longer = longer || length > run.length();
      }
      // The edits moved the run both ways: the lengths compared were not all
      // the measured one.
      CHECK(shorter);
      CHECK(longer);
    }
  }
}

TEST_CASE("fixing the slowest arrivals never lengthens the run", "[diagnosis]") {
  const Diagnosed run(
      device({{7, 5, 30000}, {2, 1, 4000}}),
      {.seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase});
  // Starting from the measured length makes the first round compare one fixed arrival with no
  // edit.
  std::uint64_t previous = run.length();
  for (std::uint32_t fixed = 1; fixed <= 30; ++fixed) {
    // Each replay starts from the measured run with a larger count; the edits don't build on one
    // another. Equal lengths are allowed, as fixing one more arrival may change nothing on the
    // path.
    const auto length = vorn_analysis::replay(run.shape, Edits{.fix_slowest = fixed}).timing.length;
    CHECK(length <= previous);
    previous = length;
  }
  // With the last arrival fixed, the planted delay no longer holds the board back.
  CHECK(vorn_analysis::replay(run.shape, Edits{.fix_slowest = 1}).timing.length <
        run.length() - 10000);
  // Balancing every phase brings the planted tile to its phase's median.
  const auto balanced = vorn_analysis::replay(run.shape, Edits{.balance_all = true});
  // Less than the planted 30000 is asked for: once tile 7 is at the median, the next latest tile
  // sets the pace, so part of the delay taken away doesn't shorten the run.
  CHECK(balanced.timing.length < run.length() - 20000);
}

TEST_CASE("one planted delay is one finding, first, with the saving the device confirms",
          "[diagnosis]") {
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    INFO(vorn_model::granularity_name(granularity));
    const SimulatedShape workload{.seed = 5, .tiles = 24, .layers = 2, .granularity = granularity};
    // Planted on a tile below its phase's median, so that bringing it to the
    // median is taking part of the plant away, which the device can do.
    const Diagnosed clean(device({}), workload);
    // Kept for the whole round: `phase` below refers into it, and the last loop diagnoses the
    // clean run from it.
    const auto clean_analysis = clean.analysis();
    const auto& phase =
        *std::find_if(clean_analysis.compute_phases.begin(), clean_analysis.compute_phases.end(),
                      [](const auto& entry) { return entry.phase == 5; });
    // Strictly below the median. On a tile at or over it, the excess would include some of the
    // tile's own work, which the device could not take away by shrinking the plant.
    const auto below = std::find_if(phase.busy.begin(), phase.busy.end(),
                                    [&](const auto& entry) { return entry.second < phase.median; });
    REQUIRE(below != phase.busy.end());
    const auto tile = below->first;
    // Same jitter and seed as the clean device, so the clean run shows how the tile stands to its
    // median before the delay is added.
    const auto planted = device({{tile, 5, 30000}});
    const Diagnosed run(planted, workload);
    // The last argument is the size of a tile's memory in bytes, here 624 KiB. It matters for the
    // memory findings, not for the slow tile.
    const auto diagnosis = vorn_analysis::diagnose(run.shape, run.analysis(), 0x9c000);
    REQUIRE_FALSE(diagnosis.findings.empty());
    const auto& first = diagnosis.findings.front();
    CHECK(first.kind == vorn_analysis::Finding::Kind::SlowTile);
    CHECK(first.tile == tile);
    CHECK(first.phase == std::uint32_t{5});
    CHECK(std::count_if(diagnosis.findings.begin(), diagnosis.findings.end(), [](const auto& f) {
            return f.kind == vorn_analysis::Finding::Kind::SlowTile;
          }) == 1);
    // The fix brings the tile to its phase's median: the device with that much
    // less of the plant runs exactly the saving shorter.
    const auto excess = std::find_if(first.figures.begin(), first.figures.end(),
                                     [](const auto& figure) { return figure.first == "excess"; });
    REQUIRE(excess != first.figures.end());
    // Keeps the unsigned subtraction below from wrapping. A tile with 900 busy cycles where the
    // median is 1000 has 30900 with the plant: the excess is 29900, and a plant of 100 is left.
    REQUIRE(excess->second < 30000);
    auto fixed = planted;
    fixed.slow_tiles = {{tile, 5, 30000 - excess->second}};
    const Diagnosed resimulated(fixed, workload);
    REQUIRE(first.saving.has_value());
    // The left side comes from two simulated runs, the right side from the diagnosis of the first
    // alone.
    CHECK(run.length() - resimulated.length() == *first.saving);

    // The counter-check: the same workload without the plant must yield no slow tile, so the
    // finding above is due to the plant.
    for (const auto& finding :
         vorn_analysis::diagnose(clean.shape, clean_analysis, 0x9c000).findings) {
      CHECK(finding.kind != vorn_analysis::Finding::Kind::SlowTile);
    }
  }
}

TEST_CASE("factors read and write exactly", "[diagnosis]") {
  struct Case {
    std::string text;
    std::optional<vorn_model::Factor> factor;
  };
  // The accepted texts come back in lowest terms: "2.50" is 250/100, so 5/2. The refused ones lie
  // just outside the limits (over 1000, a seventh decimal), lack a digit on one side of the point,
  // carry a sign or an exponent, are empty, or exceed 64 bits.
  const std::vector<Case> cases{
      {"1", vorn_model::Factor{1, 1}},
      {"0.9", vorn_model::Factor{9, 10}},
      {"2.50", vorn_model::Factor{5, 2}},
      {"0", vorn_model::Factor{0, 1}},
      {"1000", vorn_model::Factor{1000, 1}},
      {"0.000001", vorn_model::Factor{1, 1000000}},
      {"1000.000001", std::nullopt},
      {"0.0000001", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& test : cases) {
    INFO(test.text);
    const auto factor = vorn_model::parse_factor(test.text);
    // Both sides are optionals, so a refused text matches `nullopt` in the same comparison as an
    // accepted one matches its factor.
    CHECK(factor == test.factor);
    if (factor) {
      // The round trip compares factors and not texts, as different texts such as "2.50" and "2.5"
      // can stand for one factor.
      CHECK(vorn_model::parse_factor(vorn_model::factor_text(*factor)) == factor);
    }
  }
  // `apply` rounds down: 1001 * 9 / 10 is 900.9, so 900.
  CHECK(vorn_model::Factor{9, 10}.apply(1001) == 900);
  CHECK(vorn_model::Factor{1000, 1}.apply(std::uint64_t{1} << 40) == std::uint64_t{1000} << 40);
}

TEST_CASE("a factor the device ran at composes with an edit's as the device runs the two",
          "[diagnosis]") {
  using vorn_model::Factor;
  struct Composed {
    Factor first;
    Factor then;
    Factor composed;
  };
  // The exact product comes first and the rounding last: 1/3 then 3 is 1, where 1/3 rounded
  // beforehand to 0.333333 would give 0.999999. 13/10 times 1923/2500 is 24999/25000, or 0.99996,
  // and needs no rounding.
  const std::vector<Composed> products{
      {{5, 4}, {4, 5}, {1, 1}},
      {{13, 10}, {1923, 2500}, {24999, 25000}},
      {{5, 4}, {33779, 31250}, {33779, 25000}},
      // To the nearest millionth, as a factor of 6 decimals.
      {{1, 3}, {3, 1}, {1, 1}},
      {{333333, 1000000}, {1, 3}, {111111, 1000000}},
      // At most 1000, and at least a millionth above 0.
      {{1000, 1}, {2, 1}, {1000, 1}},
      {{1, 1000000}, {1, 2}, {1, 1000000}},
      {{0, 1}, {7, 2}, {0, 1}},
  };
  for (const auto& test : products) {
    INFO(vorn_model::factor_text(test.first) << " then " << vorn_model::factor_text(test.then));
    CHECK(vorn_model::composed(test.first, test.then) == test.composed);
  }
  // Cycles measured under a factor of 1 or more, scaled again, are what the
  // device gives at the composed factor from the cycles before either.
  for (const Factor recorded : {Factor{1, 1}, Factor{5, 4}, Factor{13, 10}, Factor{5, 2},
                                Factor{1000, 1}, Factor{1000001, 1000000}}) {
    // With a recorded factor of 1 or more, neighbouring counts scale to values at least 1 apart,
    // so rounding down keeps them distinct and the count before it can be recovered. That is why
    // no recorded factor here is below 1.
    for (const Factor edit :
         {Factor{4, 5}, Factor{9, 10}, Factor{117, 100}, Factor{1923, 2500}, Factor{3, 1}}) {
      INFO(vorn_model::factor_text(recorded) << " then " << vorn_model::factor_text(edit));
      // What the device would run at if given both factors as one. Inside this loop the name hides
      // the function `device`.
      const auto device = vorn_model::composed(recorded, edit);
      std::size_t wrong = 0;
      for (std::uint64_t cycles = 0; cycles < 3000; ++cycles) {
        // Adds 1 for each mismatch. At 5/4 then 4/5, 3 cycles are recorded as 3 (3.75 rounded
        // down) and must come out as 3; simply scaling the recorded 3 by 4/5 would give 2.
        wrong +=
            vorn_model::rescaled(recorded.apply(cycles), recorded, edit) != device.apply(cycles);
      }
      // One check on the count in place of 3000 checks for each pair of factors.
      CHECK(wrong == 0);
      // A large count for the same rule: 2^43 times the largest recorded factor, 1000, is about
      // 2^53, which still fits in 64 bits.
      const std::uint64_t large = std::uint64_t{1} << 43;
      CHECK(vorn_model::rescaled(recorded.apply(large), recorded, edit) == device.apply(large));
    }
  }
  // Under a factor below 1 several counts scale to one: the least is taken.
  CHECK(vorn_model::unscaled(Factor{1, 2}, 3) == 6);
  // 1001 also scales to 900, but 1000 is the least count that does; 999 gives 899.
  CHECK(vorn_model::unscaled(Factor{9, 10}, 900) == 1000);
  // A factor of 0 turns any count into 0, so there is nothing to undo and the count comes back as
  // it is.
  CHECK(vorn_model::unscaled(Factor{0, 1}, 7) == 7);
}

TEST_CASE("a slow tile stands out of a phase whose work is uneven by design", "[diagnosis]") {
  // With 48 tiles, half the tiles of a matrix multiply phase do twice the
  // work of the rest: many tiles are over the median, one far over them all.
  const Diagnosed run(
      device({{30, 5, 30000}}, 20, 2),
      {.seed = 1, .tiles = 48, .layers = 2, .granularity = ProfileGranularity::Phase});
  const auto analysis = run.analysis();
  const auto& phase = *std::find_if(analysis.compute_phases.begin(), analysis.compute_phases.end(),
                                    [](const auto& entry) { return entry.phase == 5; });
  // Makes sure the phase really is uneven: more than three tiles lie over the median by more than
  // a twentieth, for example over 21000 where the median is 20000. Otherwise a plain distance from
  // the median would be enough to pass this test.
  REQUIRE(std::count_if(phase.busy.begin(), phase.busy.end(), [&](const auto& entry) {
            return entry.second > phase.median + phase.median / 20;
          }) > 3);
  const auto diagnosis = vorn_analysis::diagnose(run.shape, analysis, 0x9c000);
  REQUIRE_FALSE(diagnosis.findings.empty());
  CHECK(diagnosis.findings.front().kind == vorn_analysis::Finding::Kind::SlowTile);
  // The planted tile comes first and, by the count below, is the only slow tile, though others are
  // also well over the median.
  CHECK(diagnosis.findings.front().tile == std::uint16_t{30});
  CHECK(std::count_if(diagnosis.findings.begin(), diagnosis.findings.end(), [](const auto& f) {
          return f.kind == vorn_analysis::Finding::Kind::SlowTile;
        }) == 1);
}

namespace {

/// The slow-tile findings of `diagnosis`, each as the tiles it fixes with
/// their excess over the median.
std::vector<
    std::pair<const vorn_analysis::Finding*, std::vector<std::pair<std::uint16_t, std::uint64_t>>>>
slow_tile_fixes(const vorn_analysis::Diagnosis& diagnosis) {
  // The pointers lead into `diagnosis.findings`, so the caller must keep the diagnosis in a
  // variable for as long as it uses the result.
  std::vector<std::pair<const vorn_analysis::Finding*,
                        std::vector<std::pair<std::uint16_t, std::uint64_t>>>>
      fixes;
  for (const auto& finding : diagnosis.findings) {
    if (finding.kind != vorn_analysis::Finding::Kind::SlowTile) {
      continue;
    }
    std::vector<std::pair<std::uint16_t, std::uint64_t>> tiles;
    for (const auto& member : finding.members) {
      tiles.emplace_back(member.tile, member.excess);
    }
    // A finding for a group lists its tiles as members. One for a single tile has none, and its
    // tile and excess are read from the finding itself, so callers handle both forms alike.
    if (tiles.empty()) {
      for (const auto& [name, value] : finding.figures) {
        if (name == "excess") {
          tiles.emplace_back(*finding.tile, value);
        }
      }
    }
    fixes.emplace_back(&finding, std::move(tiles));
  }
  return fixes;
}

} // namespace

TEST_CASE("the device's own variation is no slow tile", "[diagnosis]") {
  for (const std::uint32_t jitter : {20u, 50u}) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      INFO("jitter " << jitter << ", seed " << seed);
      // No plants, and the seed changes both the device and the workload, so the 12 runs differ in
      // their work as well as in their variation.
      const Diagnosed run(
          device({}, jitter, seed),
          {.seed = seed, .tiles = 256, .layers = 2, .granularity = ProfileGranularity::Phase});
      const auto diagnosis = vorn_analysis::diagnose(run.shape, run.analysis(), 0x9c000);
      CHECK(slow_tile_fixes(diagnosis).empty());
      for (const auto& finding : diagnosis.findings) {
        // Findings without a saving have nothing to compare, and those of kind `PathKernel` are
        // left out of the floor.
        if (finding.saving && finding.kind != vorn_analysis::Finding::Kind::PathKernel) {
          // Multiplied out and not divided, so no rounding blurs the limit: 300 cycles of 100000
          // are 3 per mille, and 300 * 1000 is compared with 100000 times the floor.
          CHECK(*finding.saving * 1000 >= run.length() * vorn_analysis::DEFECT_FLOOR_PER_MILLE);
        }
      }
    }
  }
}

TEST_CASE("every planted tile of a phase is found, and a group's saving is the device's",
          "[diagnosis]") {
  const SimulatedShape workload{
      .seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase};
  const Diagnosed clean(device({}), workload);
  const auto clean_analysis = clean.analysis();
  const auto& phase =
      *std::find_if(clean_analysis.compute_phases.begin(), clean_analysis.compute_phases.end(),
                    [](const auto& entry) { return entry.phase == 5; });
  // Planted on tiles below the median, so that the fix the finding replays
  // (each tile to the median) is part of the plant taken away, which the
  // device can do.
  std::vector<std::uint16_t> below;
  for (const auto& [tile, busy] : phase.busy) {
    if (busy < phase.median) {
      below.push_back(tile);
    }
  }
  // The largest round plants on three tiles, taken from the front of this list.
  REQUIRE(below.size() >= 3);
  // Unequal delays in falling order: with the first tile brought to the median, the second still
  // arrives late, so fixing one tile alone hides most of what the group costs.
  const std::vector<std::uint64_t> delays{30000, 24000, 20000};
  for (std::size_t count = 1; count <= 3; ++count) {
    INFO(count << " planted tiles");
    std::vector<vorn_workload::SlowTile> plants;
    for (std::size_t index = 0; index < count; ++index) {
      plants.push_back({below[index], 5, delays[index]});
    }
    const auto planted = device(plants);
    const Diagnosed run(planted, workload);
    // Has to outlive `fixes`, which points into its findings.
    const auto diagnosis = vorn_analysis::diagnose(run.shape, run.analysis(), 0x9c000);
    const auto fixes = slow_tile_fixes(diagnosis);
    for (const auto& plant : plants) {
      const auto found = std::any_of(fixes.begin(), fixes.end(), [&](const auto& fix) {
        return std::any_of(fix.second.begin(), fix.second.end(),
                           [&](const auto& tile) { return tile.first == plant.tile; });
      });
      // Each plant must turn up in some finding, whether alone or as a member of a group.
      CHECK(found);
    }
    for (const auto& [finding, tiles] : fixes) {
      INFO(finding->title);
      // A fresh copy of the planted device for each finding, since a saving stands for that
      // finding's fix alone.
      auto fixed = planted;
      for (const auto& [tile, excess] : tiles) {
        auto plant = std::find_if(fixed.slow_tiles.begin(), fixed.slow_tiles.end(),
                                  [&](const auto& slow) { return slow.tile == tile; });
        REQUIRE(plant != fixed.slow_tiles.end());
        // The cycles are unsigned, so taking away more than was planted would wrap to a huge
        // delay.
        REQUIRE(plant->extra_cycles >= excess);
        plant->extra_cycles -= excess;
      }
      const Diagnosed resimulated(fixed, workload);
      REQUIRE(finding->saving.has_value());
      // For a group this is the saving of fixing its members together; the savings of the tiles
      // one by one need not add up to it.
      CHECK(run.length() - resimulated.length() == *finding->saving);
    }
    if (count > 1) {
      // Fixing one of several late tiles lets the next hold the board back:
      // they are one finding.
      REQUIRE(fixes.size() == 1);
      CHECK(fixes.front().first->members.size() == count);
    }
  }
}

TEST_CASE("the device adds up repeated plants on one tile and phase", "[diagnosis]") {
  const SimulatedShape workload{
      .seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase};
  // Both plants name tile 3 in phase 5, so the device should run as with one plant of 12000 + 9000
  // = 21000 cycles.
  const Diagnosed twice(device({{3, 5, 12000}, {3, 5, 9000}}), workload);
  const Diagnosed once(device({{3, 5, 21000}}), workload);
  // The second plant shows: the first alone makes a shorter run.
  const Diagnosed first_only(device({{3, 5, 12000}}), workload);
  REQUIRE(once.length() > first_only.length());
  CHECK(twice.length() == once.length());
}

TEST_CASE("work the program splits unevenly is its own finding, not slow tiles", "[diagnosis]") {
  // The generated matrix multiplies give some tiles about half the blocks of
  // the others, the same tiles in every phase of the kernel.
  const Diagnosed run(
      device({}, 20, 2),
      {.seed = 1, .tiles = 256, .layers = 2, .granularity = ProfileGranularity::Phase});
  const auto diagnosis = vorn_analysis::diagnose(run.shape, run.analysis(), 0x9c000);
  const auto uneven =
      std::find_if(diagnosis.findings.begin(), diagnosis.findings.end(), [](const auto& finding) {
        return finding.kind == vorn_analysis::Finding::Kind::UnevenWork;
      });
  REQUIRE(uneven != diagnosis.findings.end());
  CHECK(uneven->kernel == std::string("gemm_f32_accumulate"));
  // Looks a figure up by name. A missing name ends the test at the REQUIRE, before the end
  // iterator would be dereferenced.
  const auto figure = [&](std::string_view name) {
    const auto found = std::find_if(uneven->figures.begin(), uneven->figures.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    REQUIRE(found != uneven->figures.end());
    return found->second;
  };
  CHECK(figure("phases") == 2);
  CHECK(figure("light_tiles") + figure("heavy_tiles") >= 2);
  // Its saving is the replay of balancing the kernel's phases.
  Edits balance;
  // The two phases counted by the "phases" figure above, here by number. If the generated workload
  // placed this kernel's phases elsewhere, this list would have to follow.
  balance.balance = {1, 5};
  CHECK(uneven->saving == run.length() - vorn_analysis::replay(run.shape, balance).timing.length);
  // The uneven split must be reported once: neither its heavy tiles as slow ones nor its phases as
  // imbalanced.
  for (const auto& finding : diagnosis.findings) {
    CHECK(finding.kind != vorn_analysis::Finding::Kind::SlowTile);
    CHECK(finding.kind != vorn_analysis::Finding::Kind::ImbalancedPhase);
  }
}

TEST_CASE("a tile whose peak reaches 90% of its memory is named, the fullest", "[diagnosis]") {
  const Diagnosed run(
      device({}), {.seed = 4, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase});
  const auto analysis = run.analysis();
  // The tile numbers are swapped between the two sides, so among equal peaks the higher number
  // counts as less and the lowest tile wins. With tiles 4 and 9 both at 500 bytes, 9 orders before
  // 4 and the maximum is 4.
  const auto fullest = std::max_element(
      analysis.memory.begin(), analysis.memory.end(), [](const auto& a, const auto& b) {
        return std::tie(a.bytes, b.tile) < std::tie(b.bytes, a.tile);
      });
  REQUIRE(fullest != analysis.memory.end());
  const auto memory_findings = [&](std::uint64_t memory_size) {
    std::vector<vorn_analysis::Finding> found;
    for (const auto& finding : vorn_analysis::diagnose(run.shape, analysis, memory_size).findings) {
      if (finding.kind == vorn_analysis::Finding::Kind::Memory) {
        // Copied, because the diagnosis is a temporary that ends with the loop.
        found.push_back(finding);
      }
    }
    return found;
  };
  // A memory the fullest tile fills: it is named, with its peak's share.
  const auto full = memory_findings(fullest->bytes);
  // Other tiles may also be at 90% or more of this size; they are covered by the evidence text and
  // get no findings of their own.
  REQUIRE(full.size() == 1);
  CHECK(full.front().tile == fullest->tile);
  CHECK(full.front().phase == fullest->phase);
  CHECK_THAT(full.front().evidence,
             Catch::Contains("(100.0%)") && Catch::Contains("tiles at 90.0% or more"));
  // Twice that, and no tile is near its memory's end; nor without a size.
  CHECK(memory_findings(fullest->bytes * 2).empty());
  // A size of 0 stands for an unknown memory, so no share can be given and no tile is named.
  CHECK(memory_findings(0).empty());
}

TEST_CASE("a board's pod synchronizations are its wait for other boards, not its own to free",
          "[diagnosis][pod]") {
  // Every kernel and exchange a thousand times as fast: the synchronizations
  // cost more than their exchanges and are much of the run, the finding a
  // board's own deserve.
  const SimulatedShape workload{
      .seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Step};
  auto options = device({}, 0);
  {
    // This first run serves only to learn the kernels' names, and the block ends it before the
    // real run is made. The set keeps one entry for a kernel that many tiles and steps run.
    const Diagnosed plain(options, workload);
    std::set<std::string> kernels;
    for (const auto& tile : plain.timeline.tiles()) {
      for (const auto& step : tile.steps) {
        if (step.kind == vorn_package::ProfileStepKind::Compute) {
          kernels.emplace(step.kernel);
        }
      }
    }
    for (const auto& kernel : kernels) {
      options.kernel_factors.push_back({kernel, vorn_model::Factor{1, 1000}});
    }
  }
  options.exchange_factor = vorn_model::Factor{1, 1000};
  const Diagnosed run(options, workload);
  const auto analysis = run.analysis();
  // Maps each phase with a costly synchronization to its saving. The map orders the phases, which
  // makes the first and second picked below well defined.
  const auto costly_phases = [](const vorn_analysis::Diagnosis& diagnosis) {
    std::map<std::uint32_t, std::uint64_t> phases;
    for (const auto& finding : diagnosis.findings) {
      if (finding.kind == vorn_analysis::Finding::Kind::SynchronizationCost) {
        phases[*finding.phase] = *finding.saving;
      }
    }
    return phases;
  };
  // Diagnosed without pod waits, as the baseline for the savings below. The memory size of 0 keeps
  // memory findings out.
  const auto alone = costly_phases(vorn_analysis::diagnose(run.shape, analysis, 0));
  REQUIRE(alone.size() >= 2);
  // The first costly phase's synchronizations all the pod's; of the second,
  // only its first epoch's.
  const auto pod_phase = alone.begin()->first;
  const auto mixed_phase = std::next(alone.begin())->first;
  std::vector<vorn_analysis::PodWait> waits;
  std::uint64_t waited = 0;
  std::size_t mixed_syncs = 0;
  for (const auto& sync : analysis.synchronizations) {
    mixed_syncs += sync.phase == mixed_phase ? 1 : 0;
    if (sync.phase == pod_phase || (sync.phase == mixed_phase && sync.epoch == 0)) {
      // `waits.size()` is read before the element is added, so the pod synchronizations are
      // numbered 0, 1, 2 and on.
      waits.push_back({.phase = sync.phase,
                       .epoch = sync.epoch,
                       .pod_synchronization = waits.size(),
                       .boards = std::vector<vorn_model::BoardNumber>{2}});
      // Summed here by hand, to be compared with the finding's `wait_cycles`.
      waited += sync.cost;
    }
  }
  // One synchronization of the mixed phase goes to the pod, so at least one more is needed for the
  // board to keep a cost of its own there.
  REQUIRE(mixed_syncs >= 2);
  const auto in_pod = vorn_analysis::diagnose(run.shape, analysis, 0, waits);
  const auto costly = costly_phases(in_pod);
  CHECK_FALSE(costly.contains(pod_phase));
  // The board's own synchronizations of the mixed phase are still found,
  // their saving without the pod's.
  REQUIRE(costly.contains(mixed_phase));
  CHECK(costly.at(mixed_phase) < alone.at(mixed_phase));
  // Phases the pod has no part in must keep their savings to the cycle.
  for (const auto& [phase, saving] : alone) {
    if (phase != pod_phase && phase != mixed_phase) {
      CHECK(costly.at(phase) == saving);
    }
  }
  // The pod's time is named as the wait for board 2, after the defects, with
  // no saving of the board's.
  const auto wait = std::ranges::find_if(in_pod.findings, [](const auto& finding) {
    return finding.kind == vorn_analysis::Finding::Kind::PodWait;
  });
  REQUIRE(wait != in_pod.findings.end());
  CHECK(wait->title ==
        "waiting for board 2 at " + std::to_string(waits.size()) + " pod synchronizations");
  CHECK(wait->saving == std::nullopt);
  CHECK(wait->edit.empty());
  CHECK(wait->figures ==
        std::vector<std::pair<std::string, std::uint64_t>>{{"pod_synchronizations", waits.size()},
                                                           {"wait_cycles", waited},
                                                           {"first_phase", waits.front().phase},
                                                           {"first_epoch", waits.front().epoch}});
  // A saving on each finding ahead of the wait shows that the wait, which has none, is placed
  // behind them.
  CHECK(std::all_of(in_pod.findings.begin(), wait,
                    [](const auto& finding) { return finding.saving.has_value(); }));
}

TEST_CASE("a board's pod synchronizations come from the pod, naming the boards it waits for",
          "[diagnosis][pod]") {
  // Each participant is a board with the phase and epoch at which it joins. The three
  // synchronizations differ in both and in who takes part, so a mix-up of boards or fields changes
  // the result.
  const vorn_model::Pod pod{
      .kind = vorn_model::PodKind::Replicas,
      .boards = {},
      .synchronizations = {{.participants = {{0, 3, 0}, {1, 3, 0}}, .transfers = {}},
                           {.participants = {{0, 5, 1}, {2, 4, 2}}, .transfers = {}},
                           {.participants = {{0, 9, 0}, {1, 7, 1}, {2, 8, 0}}, .transfers = {}}}};
  using Waits = std::vector<vorn_analysis::PodWait>;
  using Boards = std::vector<vorn_model::BoardNumber>;
  // Board 1 takes part in synchronizations 0 and 2. In the second it joins at phase 7, epoch 1,
  // with boards 0 and 2, hence {7, 1, 2, {0, 2}}: phase, epoch, index in the pod, and the others
  // without itself.
  CHECK(vorn_analysis::pod_waits(pod, 1) == Waits{{3, 0, 0, Boards{0}}, {7, 1, 2, Boards{0, 2}}});
  CHECK(vorn_analysis::pod_waits(pod, 2) == Waits{{4, 2, 1, Boards{0}}, {8, 0, 2, Boards{0, 1}}});
  // Board 3 takes part in none of them, so it has nothing to wait for and the list is empty.
  CHECK(vorn_analysis::pod_waits(pod, 3).empty());
  // Up to three boards are named, the last joined with "and"; the list of four is given as a
  // count.
  const std::vector<std::pair<std::vector<vorn_model::BoardNumber>, std::string>> texts{
      {{2}, "board 2"},
      {{1, 3}, "boards 1 and 3"},
      {{0, 2, 3}, "boards 0, 2 and 3"},
      {{0, 1, 2, 3}, "4 other boards"}};
  for (const auto& [boards, text] : texts) {
    CHECK(vorn_analysis::waited_for_text({0, 0, 0, boards}) == text);
  }
}
