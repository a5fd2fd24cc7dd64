// The compact profile gives back the builder's records, step for step, on
// generated and random programs and across batches, and names the same failing
// tile as the builder.
#include <vorn/compact_profile.hpp>
#include <vorn/model.hpp>
#include <vorn/testing/random_inputs.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace {

using vorn_model::CompactProfile;
using vorn_model::ProgramModel;
using vorn_runtime::ProfileGranularity;
using vorn_runtime::testing::random_program;
using vorn_runtime::testing::random_schedule;
using vorn_runtime::testing::SeededSource;

constexpr std::array GRANULARITIES{ProfileGranularity::Graph, ProfileGranularity::Phase,
                                   ProfileGranularity::Step};

/// Every program's profile read back from `compact` is the builder's.
void check_same_profiles(const CompactProfile& compact,
                         const std::vector<vorn_runtime::ProfileSteps>& expected) {
  // Both sides are indexed together below, so a different count has to stop the test here.
  REQUIRE(compact.size() == expected.size());
  std::size_t steps = 0;
  for (std::size_t program = 0; program < expected.size(); ++program) {
    INFO("program " << program);
    CHECK(compact.profile(program) == expected[program]);
    // The steps are read a second way, as views into the compact profile. record_of is applied to
    // the compact side only, turning each view into a record before it is compared.
    CHECK(std::ranges::equal(compact.steps(program), expected[program].steps, {},
                             vorn_model::record_of));
    steps += expected[program].steps.size();
  }
  // The total is summed over the programs, so steps lost or counted twice at a batch boundary
  // would show here even if the single profiles were right.
  CHECK(compact.step_count() == steps);
}

TEST_CASE("the compact profile gives back the builder's records", "[compact]") {
  // 150 tiles: more than two batches of the batched build.
  const auto records = vorn_workload::generate_workload(
      11, {.tiles = 150, .layers = 2, .gemm_commands_per_tile = 2});
  const ProgramModel model(records);
  for (const auto granularity : GRANULARITIES) {
    INFO("granularity " << vorn_model::granularity_name(granularity));
    const auto expected =
        vorn_runtime::profile_board(records.graph.schedule, records.programs, granularity);
    std::vector<std::size_t> reported;
    // The total must be the full 150 in each call, while the done counts are collected to check
    // afterwards that they never go down and end at 150.
    const auto built = model.compact_profile(granularity, [&](std::size_t done, std::size_t total) {
      CHECK(total == 150);
      reported.push_back(done);
    });
    REQUIRE(built);
    check_same_profiles(*built, expected);
    // The same checks run on a profile made directly from the records, so both ways of building
    // are held to one result.
    check_same_profiles(CompactProfile::of(expected), expected);
    CHECK(std::ranges::is_sorted(reported));
    CHECK(reported.back() == 150);

    // A tile keeps each of its texts once, and its steps that carry the same
    // metadata share one list.
    std::size_t texts = 0;
    std::size_t lists = 0;
    for (std::size_t program = 0; program < built->size(); ++program) {
      // The set is new for each program, so a text used by two tiles counts twice in the sum.
      // Operations, kernels and metadata names and values share the one set: a text that is both a
      // kernel and a metadata value of a tile counts once.
      std::set<std::string_view> tile_texts;
      // Lists are compared by content and order, not by address. The views point into built, which
      // outlives both sets.
      std::set<std::vector<vorn_model::MetadataView>> tile_lists;
      for (const auto step : built->steps(program)) {
        tile_texts.insert(step.operation);
        tile_texts.insert(step.kernel);
        for (const auto entry : step.metadata) {
          tile_texts.insert(entry.name);
          tile_texts.insert(entry.value);
        }
        tile_lists.emplace(step.metadata.begin(), step.metadata.end());
      }
      texts += tile_texts.size();
      lists += tile_lists.size();
    }
    CHECK(built->text_count() == texts);
    CHECK(built->metadata_list_count() == lists);
    // Graph granularity must give no steps at all, and the two finer ones must give some, so the
    // comparisons above are not made on empty profiles alone.
    CHECK((built->step_count() == 0) == (granularity == ProfileGranularity::Graph));
  }
}

TEST_CASE("the compact profile matches the builder on random programs", "[compact]") {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SeededSource source(seed);
    vorn_model::Program program;
    program.graph.schedule = random_schedule(source, 6, 4, 16);
    for (std::uint16_t tile = 0; tile < 5; ++tile) {
      program.programs.push_back(
          random_program(source, tile, program.graph.schedule.phases.size()));
    }
    // The records are moved into the model, so the expected profiles below come from the model's
    // own builder and not from the records.
    const ProgramModel model(std::move(program));
    for (const auto granularity : GRANULARITIES) {
      INFO("seed " << seed << ", granularity " << static_cast<int>(granularity));
      const auto expected = model.profile(granularity);
      const auto built = model.compact_profile(granularity);
      REQUIRE(built.has_value() == expected.has_value());
      if (expected) {
        check_same_profiles(*built, *expected);
      } else {
        CHECK(built.error().program == expected.error().program);
        CHECK(built.error().message == expected.error().message);
      }
    }
  }
}

TEST_CASE("a builder failure in a later batch names its own tile", "[compact]") {
  auto program = vorn_workload::generate_workload(5, {.tiles = 150, .layers = 1});
  // The phase count is one more than the last valid phase index. A step naming it makes the
  // builder fail, and position 130 of 150 puts that failure beyond the first batch.
  const auto beyond = program.graph.schedule.phases.size();
  program.programs[130].steps.push_back(
      vorn_compiler::LoweredTileStep::IdleCompute{vorn_compiler::OpId{1}, beyond});
  const ProgramModel model(std::move(program));
  const auto built = model.compact_profile(ProfileGranularity::Step);
  REQUIRE_FALSE(built);
  CHECK(built.error().program == 130);
  CHECK(built.error().logical_tile == model.tile_programs().tile(130));
  // Profiling the tile alone must give the same message, so the text may not depend on the batch
  // the tile was in.
  CHECK(built.error().message == model.profile_tile(130, ProfileGranularity::Step).error().message);
}

TEST_CASE("a profile built letting the programs go is the same, and they are gone", "[compact]") {
  // 300 tiles: more batches than are given back to the system at once.
  const auto records = vorn_workload::generate_workload(3, {.tiles = 300, .layers = 1});
  // This model keeps everything and serves as the reference; letting go of parts in the other
  // model must not affect it.
  const ProgramModel kept(records);
  REQUIRE_FALSE(kept.bare_schedule().allocations.empty());
  for (const auto granularity : GRANULARITIES) {
    INFO("granularity " << vorn_model::granularity_name(granularity));
    // A new model is needed for each granularity, because what has been let go does not come back.
    ProgramModel model(records);
    // The graph's memory goes first: profiling needs none of it.
    model.let_memory_go();
    CHECK_FALSE(model.holds_memory());
    CHECK(kept.holds_memory());
    // Reading a part that is gone throws instead of returning something empty, which could be
    // taken for a graph without memory.
    CHECK_THROWS_AS(model.bare_graph(), std::logic_error);
    CHECK_THROWS_AS(model.schedule_records(), std::logic_error);
    CHECK_THROWS_AS(model.memory_profile(), std::logic_error);
    const auto expected = kept.profile(granularity);
    REQUIRE(expected);
    std::size_t reported = 0;
    const auto built = model.compact_profile_letting_go(
        granularity, [&](std::size_t done, std::size_t) { reported = done; });
    REQUIRE(built);
    check_same_profiles(*built, *expected);
    CHECK(reported == 300);
    CHECK(kept.holds_tile_programs());
    CHECK_FALSE(model.holds_tile_programs());
    // What stays: the count, the tiles and the outline; the steps are gone.
    const auto& programs = model.tile_programs();
    REQUIRE(programs.size() == 300);
    for (const std::size_t position : {std::size_t{0}, std::size_t{31}, std::size_t{299}}) {
      CHECK(programs.tile(position) == kept.tile_programs().tile(position));
      // The tile number can still be read, but whatever needs the steps has to throw, the step
      // count included, so that a program let go is not mistaken for one with no steps.
      CHECK_THROWS_AS(programs.program(position), std::logic_error);
      CHECK_THROWS_AS(programs.step_count(position), std::logic_error);
      CHECK_THROWS_AS(programs.step_outline(position, 0), std::logic_error);
      CHECK_THROWS_AS(model.profile_tile(position, granularity), std::logic_error);
    }
    CHECK_THROWS_AS(programs.programs(0, 2), std::logic_error);
    CHECK(std::ranges::equal(model.outline().logical_tiles(), kept.outline().logical_tiles()));
  }
  // Once the schedule goes too, the outline alone is left: nothing is
  // profiled again from what is gone, even with every lowered program held.
  ProgramModel model(records);
  // Here the lowered programs are still held and only the schedule goes, yet profiling must throw,
  // as it needs both.
  model.let_schedule_go();
  CHECK_THROWS_AS(model.commands(), std::logic_error);
  CHECK_THROWS_AS(model.compact_profile(ProfileGranularity::Step), std::logic_error);
  CHECK_THROWS_AS(model.memory_tiles([](vorn_package::memory_profile::TileMemory&&) {}),
                  std::logic_error);
  CHECK(model.outline().phase_count() == kept.outline().phase_count());
  CHECK(std::ranges::equal(model.outline().transfers().all(), kept.outline().transfers().all()));
}

TEST_CASE("the memory profile needs none of the lowered programs", "[compact]") {
  const auto records = vorn_workload::generate_workload(4, {.tiles = 80, .layers = 2});
  const ProgramModel kept(records);
  ProgramModel model(records);
  model.let_tile_programs_go();
  CHECK_FALSE(model.holds_tile_programs());
  const auto expected = kept.memory_profile();
  const auto laid_out = model.memory_profile();
  REQUIRE(expected);
  REQUIRE(laid_out);
  // Without this check, two empty profiles would compare equal and the test would show nothing.
  REQUIRE_FALSE(expected->tiles.empty());
  CHECK(*laid_out == *expected);
  // The independence goes one way only: memory can be laid out without the lowered programs, but
  // the step profile cannot be built.
  CHECK_THROWS_AS(model.compact_profile(ProfileGranularity::Step), std::logic_error);
  CHECK_THROWS_AS(model.tile_programs().program(0), std::logic_error);
}

TEST_CASE("a builder failure while letting programs go names the same tile", "[compact]") {
  auto program = vorn_workload::generate_workload(5, {.tiles = 150, .layers = 1});
  program.programs[130].steps.push_back(vorn_compiler::LoweredTileStep::IdleCompute{
      vorn_compiler::OpId{1}, program.graph.schedule.phases.size()});
  // The copy has to be made before the next line moves the records away.
  const ProgramModel kept(program);
  ProgramModel model(std::move(program));
  const auto expected = kept.compact_profile(ProfileGranularity::Step);
  const auto built = model.compact_profile_letting_go(ProfileGranularity::Step);
  REQUIRE_FALSE(expected);
  REQUIRE_FALSE(built);
  CHECK(built.error().program == expected.error().program);
  CHECK(built.error().logical_tile == expected.error().logical_tile);
  CHECK(built.error().message == expected.error().message);
  // The batches before the failing one went; the failing one stays.
  CHECK_THROWS_AS(model.tile_programs().program(0), std::logic_error);
  // A failure does not bring back the batches already let go, so the model is left partly emptied:
  // program 0 throws, while the failing tile can still be read.
  CHECK(model.tile_programs().program(130) == kept.tile_programs().program(130));
}

TEST_CASE("texts keep every byte, empty and invalid UTF-8 included", "[compact]") {
  // The length of 12 covers the 11 bytes written and the literal's own closing zero, so the text
  // has a zero byte both in the middle and at the end.
  const std::string odd("\"<q>\x01\xff\xfe\0end", 12);
  vorn_runtime::ProfileSteps profile;
  profile.steps.push_back({.local_index = 0,
                           .phase = 7,
                           .epoch = 0,
                           .operation = odd,
                           .kind = vorn_package::ProfileStepKind::Compute,
                           .kernel = "",
                           .metadata = {{odd, ""}, {"", odd}, {odd, ""}}});
  // The second step is a copy and so carries an equal metadata list, which the tile has to store
  // just once. Only its local index is changed.
  profile.steps.push_back(profile.steps.front());
  profile.steps.back().local_index = 1;
  profile.boundaries = {{.after_sync = false, .after_step = true}};
  // The empty profile in the middle checks that a tile without steps does not shift what is read
  // for the tile after it.
  const std::vector<vorn_runtime::ProfileSteps> profiles{profile, {}, profile};
  const auto compact = CompactProfile::of(profiles);
  check_same_profiles(compact, profiles);
  // Two texts and one list in each of the two tiles with steps.
  CHECK(compact.text_count() == 4);
  CHECK(compact.metadata_list_count() == 2);
  CHECK(compact.steps(1).empty());
  // The entry is looked up by position: the list keeps its order and its repeated entry instead of
  // being sorted or merged.
  CHECK(compact.steps(0)[0].metadata[1] == vorn_model::MetadataView{"", odd});
}

} // namespace
