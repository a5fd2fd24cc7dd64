// The step driver: granularities, runs of one phase, and the boundary flags that
// mark the end of every profile step.
#include <vorn/testing/fixtures.hpp>

#include <ranges>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_runtime::fixtures;
using vorn_package::ProfileStepKind;
using Kinds = std::vector<ProfileStepKind>;
using Boundaries = std::vector<ProfileBoundary>;

namespace {

// A lowered step that closes one profile step sets after_step alone. An exchange closes two, its
// synchronization and then the exchange itself, so it sets both flags. A step inside a longer run
// sets neither.
constexpr ProfileBoundary STEP{.after_sync = false, .after_step = true};
constexpr ProfileBoundary BOTH{.after_sync = true, .after_step = true};
constexpr ProfileBoundary NONE{};

/// Phase 0 exchanges, phases 1 and 2 compute, phase 3 exchanges, phase 4 computes.
Schedule mixed_schedule() {
  // A phase's number is its position in this list, and each compute OpId repeats that number.
  // Phase 2 holds a command for tile 1 alone, so programs for tile 0 are idle there.
  return schedule_of({
      Phase::Exchange{{transfer(0, 1, 1, 4)}},
      Phase::Compute{OpId{1}, {kernel(0, "first"), kernel(0, "second")}},
      Phase::Compute{OpId{2}, {kernel(1, "elsewhere")}},
      Phase::Exchange{{}},
      Phase::Compute{OpId{4}, {kernel(0, "last")}},
  });
}

Kinds kinds_of(const ProfileSteps& profile) {
  const auto kinds = profile.steps | std::views::transform(&ProfileStep::kind);
  return Kinds(kinds.begin(), kinds.end());
}

} // namespace

// GENERATE reruns the whole case once for each granularity.
TEST_CASE("a program without steps profiles to nothing", "[driver]") {
  const auto granularity =
      GENERATE(ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step);
  const auto profile = profile_steps(mixed_schedule(), LoweredTileProgram{0, {}}, granularity);
  CHECK(profile.steps.empty());
  CHECK(profile.boundaries.empty());
}

// The boundaries stay parallel to the lowered steps even when nothing is profiled: three lowered
// steps give three entries with no flag set.
TEST_CASE("graph granularity gives no steps and unset boundaries", "[driver]") {
  const LoweredTileProgram program{
      .tile = 0, .steps = {exchange_step(0, 0), idle_step(1, 1), exchange_step(3, 0)}};
  const auto profile = profile_steps(mixed_schedule(), program, ProfileGranularity::Graph);
  CHECK(profile.steps.empty());
  CHECK(profile.boundaries == Boundaries(3, NONE));
}

// Three lowered steps become four profile steps, because the exchange in the middle yields a
// synchronization and an exchange. The idle step is therefore lowered step 2 but profile step 3,
// and 3 is the local index expected below.
TEST_CASE("step granularity profiles every lowered step", "[driver]") {
  const auto schedule = mixed_schedule();
  const LoweredTileProgram program{
      .tile = 0, .steps = {lowered(1, "first"), exchange_step(3, 0), idle_step(2, 2)}};
  const auto profile = profile_steps(schedule, program, ProfileGranularity::Step);
  CHECK(kinds_of(profile) == Kinds{ProfileStepKind::Compute, ProfileStepKind::Synchronization,
                                   ProfileStepKind::Exchange, ProfileStepKind::Idle});
  CHECK(profile.boundaries == Boundaries{STEP, BOTH, STEP});
  CHECK(profile.steps[0] ==
        compute_profile_step(0, std::get<LoweredComputeCommand>(program.steps[0])));
  CHECK(profile.steps[3] == idle_compute_profile_step(schedule, 3, OpId{2}, 2));
  // The literal expectations above fix this one program; the helper checks the general rule
  // linking flags, phases and local indices.
  require_boundaries_match_steps(program, profile);
}

TEST_CASE("step granularity keeps per-transfer entries, phase granularity compacts them",
          "[driver]") {
  const LoweredTileProgram program{.tile = 0, .steps = {exchange_step(0, 0)}};
  const auto full = profile_steps(mixed_schedule(), program, ProfileGranularity::Step);
  const auto compact = profile_steps(mixed_schedule(), program, ProfileGranularity::Phase);
  REQUIRE(full.steps.size() == 2);
  REQUIRE(compact.steps.size() == 2);
  // The synchronization step comes first and does not depend on the granularity; only the exchange
  // entry after it differs.
  CHECK(full.steps[0] == compact.steps[0]);
  // Five general entries come before the per-transfer ones, so the first transfer sits at index 5.
  // It is a send because tile 0 is the source of transfer(0, 1, 1, 4).
  CHECK(full.steps[1].metadata.at(5).name == "send_0");
  // compact_exchange_profile changes its argument in place, so it works on a copy of the full
  // step. The phase result must equal exactly what that function makes of the step result.
  ProfileStep expected = full.steps[1];
  compact_exchange_profile(expected);
  CHECK(compact.steps[1] == expected);
}

TEST_CASE("phase granularity groups each run of one phase", "[driver]") {
  const auto schedule = mixed_schedule();
  struct Case {
    const char* name;
    // Lowered steps of tile 0, all at phases that mixed_schedule() defines.
    std::vector<LoweredTileStep> steps;
    Kinds kinds;
    // One entry for each lowered step, whereas kinds has one for each profile step, so the two
    // lists may differ in length.
    Boundaries boundaries;
  };
  // A run is a stretch of neighbouring lowered steps with the same phase, so phases 1, 2, 1 make
  // three runs and not two. A compute run closes with a single flag on its last step, while every
  // exchange epoch keeps its own pair of profile steps. In the whole program, seven lowered steps
  // carry 2 + 0 + 1 + 1 + 2 + 2 + 1 = 9 set flags, one for each of the nine expected kinds.
  const auto test = GENERATE_COPY(values<Case>({
      {"three commands of one phase",
       {lowered(1, "first"), lowered(1, "second"), lowered(1, "third")},
       {ProfileStepKind::Compute},
       {NONE, NONE, STEP}},
      {"two epochs of one exchange",
       {exchange_step(0, 0), exchange_step(0, 1)},
       {ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
        ProfileStepKind::Synchronization, ProfileStepKind::Exchange},
       {BOTH, BOTH}},
      {"a compute run whose other kinds are not inspected",
       {lowered(1, "first"), exchange_step(1, 0)},
       {ProfileStepKind::Compute},
       {NONE, STEP}},
      {"phases 1, 2, 1 form three runs",
       {lowered(1, "first"), idle_step(2, 2), lowered(1, "second")},
       {ProfileStepKind::Compute, ProfileStepKind::Idle, ProfileStepKind::Compute},
       {STEP, STEP, STEP}},
      {"a whole program",
       {exchange_step(0, 0), lowered(1, "first"), lowered(1, "second"), idle_step(2, 2),
        exchange_step(3, 0), exchange_step(3, 1), lowered(4, "last")},
       {ProfileStepKind::Synchronization, ProfileStepKind::Exchange, ProfileStepKind::Compute,
        ProfileStepKind::Idle, ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
        ProfileStepKind::Synchronization, ProfileStepKind::Exchange, ProfileStepKind::Compute},
       {BOTH, NONE, STEP, STEP, BOTH, BOTH, STEP}},
  }));
  INFO(test.name);
  const LoweredTileProgram program{.tile = 0, .steps = test.steps};
  const auto profile = profile_steps(schedule, program, ProfileGranularity::Phase);
  CHECK(kinds_of(profile) == test.kinds);
  CHECK(profile.boundaries == test.boundaries);
  require_boundaries_match_steps(program, profile);
}

// The lowered command is named "ignored", a name the schedule does not contain. The profile
// reports "first", the first command of tile 0 in phase 1, which shows that the text comes from
// the schedule.
TEST_CASE("a grouped run is described by the whole phase, not by its lowered steps", "[driver]") {
  const auto schedule = mixed_schedule();
  const LoweredTileProgram program{.tile = 0, .steps = {lowered(1, "ignored")}};
  const auto profile = profile_steps(schedule, program, ProfileGranularity::Phase);
  REQUIRE(profile.steps.size() == 1);
  CHECK(profile.steps[0] == phase_compute_profile_step(schedule, 0, 0, 1));
  CHECK(profile.steps[0].operation == "first");
}

// Phases 0 to 3 are empty and only move the command to number 4, the phase that both lowered steps
// name.
TEST_CASE("an exchange run holding another step kind is a broken invariant", "[driver][failure]") {
  const auto schedule = schedule_of({Phase::Compute{OpId{0}, {}}, Phase::Compute{OpId{1}, {}},
                                     Phase::Compute{OpId{2}, {}}, Phase::Compute{OpId{3}, {}},
                                     Phase::Compute{OpId{4}, {kernel(0, "k")}}});
  const LoweredTileProgram mixed{.tile = 0, .steps = {exchange_step(4, 0), lowered(4, "k")}};
  CHECK_THROWS_MATCHES(profile_steps(schedule, mixed, ProfileGranularity::Phase),
                       InvariantViolation, Catch::Message("one phase lowered to mixed step kinds"));

  // The first step of a run decides how the run is treated. With the compute step in front, the
  // same two steps form an ordinary compute run and nothing is thrown.
  const LoweredTileProgram reversed{.tile = 0, .steps = {lowered(4, "k"), exchange_step(4, 0)}};
  const auto profile = profile_steps(schedule, reversed, ProfileGranularity::Phase);
  CHECK(kinds_of(profile) == Kinds{ProfileStepKind::Compute});
}

TEST_CASE("the builders' failures pass through the driver", "[driver][failure]") {
  const auto schedule = schedule_of({Phase::Exchange{{}}});
  // The lowered step is idle compute, but phase 0 of the schedule is an exchange.
  const LoweredTileProgram compute_on_exchange{.tile = 0, .steps = {idle_step(0, 0)}};
  CHECK_THROWS_MATCHES(profile_steps(schedule, compute_on_exchange, ProfileGranularity::Phase),
                       InvariantViolation, Catch::Message("expected a compute phase"));
  // The schedule has phase 0 only, so looking up phase 1 is out of range. That surfaces as the
  // standard exception, not as an InvariantViolation.
  const LoweredTileProgram missing_phase{.tile = 0, .steps = {exchange_step(1, 0)}};
  CHECK_THROWS_AS(profile_steps(schedule, missing_phase, ProfileGranularity::Step),
                  std::out_of_range);
}
