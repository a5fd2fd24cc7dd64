// Fuzzes profile_steps with a random schedule and lowered program at every
// granularity. A walk of its own predicts which documented failure, if any, the
// program must meet first; a successful profile must number its steps 0..n-1
// and its set boundary flags must mark the steps' ends one to one, in order.
#include "fuzz_support.hpp"

namespace {

using namespace vorn_compiler;
using vorn_fuzz::property_failed;
using vorn_fuzz::require;
using vorn_package::ProfileStepKind;
using vorn_runtime::ProfileGranularity;

// Predicts from the schedule and the lowered steps what profile_steps must do, then compares the
// real outcome with that. predict yields either a failure, whose message is then matched, or a
// step count, and only the latter leads to check_profile. That check moves through boundaries and
// profile steps together, using handled_as_exchange to know which lowered steps owe two profile
// steps. All of them must be given the same granularity, because it decides how steps are grouped
// and which phases are looked up.
enum class Failure { None, MixedKinds, ExpectedCompute, OutOfRange };

bool is_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step);
}

/// The first failure the driver must meet, and how many steps it builds if none.
std::pair<Failure, std::size_t> predict(const Schedule& schedule, const LoweredTileProgram& program,
                                        ProfileGranularity granularity) {
  const auto& steps = program.steps;
  // A lowered step may name a phase the schedule lacks, so this has to hold before schedule.phases
  // is indexed.
  const auto known = [&](std::uint64_t phase) { return phase < schedule.phases.size(); };
  std::size_t built = 0;
  // Graph granularity builds nothing and looks up no phase, so unknown phases do not fail it.
  if (granularity == ProfileGranularity::Graph) {
    return {Failure::None, 0};
  }
  if (granularity == ProfileGranularity::Step) {
    for (const auto& step : steps) {
      // A compute step passes without a phase lookup, unlike exchange and idle steps. With 4
      // phases, a compute step at phase 9 counts as one step, but an idle step at phase 9 is out
      // of range.
      if (!std::holds_alternative<LoweredTileStep::Compute>(step) &&
          !known(lowered_step_phase(step))) {
        return {Failure::OutOfRange, 0};
      }
      // An exchange step becomes a synchronization and an exchange, so one exchange, one compute
      // and one idle step build 4.
      built += is_exchange(step) ? 2 : 1;
    }
    return {Failure::None, built};
  }
  // Phase granularity groups neighbouring steps of equal phase. Phases 1, 1, 2, 1 form three runs,
  // since the last 1 is not adjacent to the first two.
  for (std::size_t start = 0; start < steps.size();) {
    const std::uint64_t phase = lowered_step_phase(steps[start]);
    std::size_t end = start;
    // The first step matches its own phase, so end passes start and the outer loop advances.
    while (end < steps.size() && lowered_step_phase(steps[end]) == phase) {
      ++end;
    }
    if (is_exchange(steps[start])) {
      for (std::size_t index = start; index < end; ++index) {
        // Testing the kind before the phase at each step fixes which failure comes first. An
        // exchange followed by a compute step is MixedKinds in a known phase, but OutOfRange in an
        // unknown one, because the opening exchange already fails the lookup.
        if (!is_exchange(steps[index])) {
          return {Failure::MixedKinds, 0};
        }
        if (!known(phase)) {
          return {Failure::OutOfRange, 0};
        }
        built += 2;
      }
    } else {
      // A run that opens with a compute or idle step gives one profile step however long it is,
      // and exchange steps later in it are not reported as mixed.
      if (!known(phase)) {
        return {Failure::OutOfRange, 0};
      }
      if (!std::holds_alternative<Phase::Compute>(schedule.phases[phase])) {
        return {Failure::ExpectedCompute, 0};
      }
      built += 1;
    }
    start = end;
  }
  return {Failure::None, built};
}

// The step must hold an exchange, or std::get throws. check_profile can rely on this because a run
// opened by an exchange and holding another kind was predicted to fail. An empty row counts as
// active.
bool active(const LoweredTileStep& step) {
  const auto& row = std::get<LoweredTileStep::Exchange>(step).row;
  return row.empty() || row.front() != vorn_runtime::INACTIVE_EXCHANGE_WORD;
}

/// Which lowered steps the driver hands to the exchange assembly: every exchange
/// step at step granularity, and every step of a run that opens with an exchange
/// step at phase granularity.
std::vector<bool> handled_as_exchange(const LoweredTileProgram& program,
                                      ProfileGranularity granularity) {
  const auto& steps = program.steps;
  // Graph granularity matches neither branch below, so its entries stay false.
  std::vector<bool> handled(steps.size(), false);
  for (std::size_t index = 0; index < steps.size(); ++index) {
    if (granularity == ProfileGranularity::Step) {
      handled[index] = is_exchange(steps[index]);
    } else if (granularity == ProfileGranularity::Phase) {
      const bool continues_run =
          index > 0 && lowered_step_phase(steps[index]) == lowered_step_phase(steps[index - 1]);
      // The opening step's kind is handed along the run. Compute, exchange, exchange at phases 2,
      // 2, 3 give false, false, true: the second step follows its run, not its own kind.
      handled[index] = continues_run ? handled[index - 1] : is_exchange(steps[index]);
    }
  }
  return handled;
}

void check_profile(const LoweredTileProgram& program, ProfileGranularity granularity,
                   const vorn_runtime::ProfileSteps& profile, std::size_t expected_steps) {
  const auto exchange_handled = handled_as_exchange(program, granularity);
  require(profile.steps.size() == expected_steps, "number of steps");
  require(profile.boundaries.size() == program.steps.size(), "one boundary per lowered step");
  for (std::size_t index = 0; index < profile.steps.size(); ++index) {
    require(profile.steps[index].local_index == static_cast<std::uint32_t>(index),
            "local indices run 0..n-1");
  }
  // Advanced only by take_step, so flags and steps are paired strictly in order.
  std::size_t next = 0;
  const auto take_step = [&](std::uint32_t phase, bool exchange_kind, ProfileStepKind kind) {
    require(next < profile.steps.size(), "no more set flags than steps");
    const auto& step = profile.steps[next++];
    require(step.phase == phase, "the k-th set flag belongs to the k-th step");
    if (exchange_kind) {
      require(step.kind == kind, "sync then exchange");
    } else {
      require(step.kind == ProfileStepKind::Compute || step.kind == ProfileStepKind::Idle,
              "a compute run gives a compute or idle step");
    }
    return &step;
  };
  for (std::size_t index = 0; index < program.steps.size(); ++index) {
    const auto& lowered = program.steps[index];
    // Keeps the low 32 bits. This matters at step granularity, where a compute step's phase may
    // lie far beyond the schedule.
    const auto phase = static_cast<std::uint32_t>(lowered_step_phase(lowered));
    const auto& boundary = profile.boundaries[index];
    if (exchange_handled[index]) {
      require(boundary.after_sync && boundary.after_step, "an exchange step sets both flags");
      for (const auto kind : {ProfileStepKind::Synchronization, ProfileStepKind::Exchange}) {
        const auto* step = take_step(phase, true, kind);
        require(!step->metadata.empty() && step->metadata.front().name == "active" &&
                    step->metadata.front().value == (active(lowered) ? "true" : "false"),
                "the first row word decides the active entry");
      }
    } else {
      require(!boundary.after_sync, "only exchange steps read the counter after a sync");
      if (boundary.after_step) {
        // The kind passed here is ignored because exchange_kind is false; compute and idle are
        // both accepted. An unset flag is allowed at phase granularity, where one step can cover
        // several lowered steps.
        take_step(phase, false, ProfileStepKind::Compute);
      } else if (granularity == ProfileGranularity::Step) {
        property_failed("every lowered step ends a profile step at step granularity");
      }
    }
  }
  // take_step catches surplus flags; this catches surplus steps that no flag ends.
  require(next == profile.steps.size(), "as many set flags as steps");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  vorn_fuzz::FuzzedSource source(input);
  const Schedule schedule = vorn_runtime::testing::random_schedule(source, 6, 4, 16);
  const LoweredTileProgram lowered = vorn_runtime::testing::random_program(
      source, source.in_range<std::uint16_t>(0, 4), schedule.phases.size());
  const auto granularity = static_cast<ProfileGranularity>(source.in_range<int>(0, 2));

  const auto [failure, expected_steps] = predict(schedule, lowered, granularity);
  const auto profile = vorn_runtime::testing::outcome_of(
      [&] { return vorn_runtime::profile_steps(schedule, lowered, granularity); });
  // The whole-board profile of this one tile must give exactly the same.
  const auto board = vorn_runtime::testing::outcome_of([&] {
    // Indexing happens inside the callable, so an exception from it would also be part of the
    // compared outcome.
    return vorn_runtime::profile_board(schedule, std::span(&lowered, 1), granularity).at(0);
  });
  require(board == profile, "the board profile equals the tile's profile");
  switch (failure) {
  case Failure::None:
    // Must come before the value is dereferenced, since a failed outcome has no profile to check.
    require(profile.failure.empty(), "a predicted failure occurs", profile.failure);
    check_profile(lowered, granularity, *profile.value, expected_steps);
    break;
  case Failure::MixedKinds:
    // An unexpected success is caught here too, because its failure text is empty.
    require(profile.failure == "invariant: one phase lowered to mixed step kinds",
            "mixed kinds exactly where predicted", profile.failure);
    break;
  case Failure::ExpectedCompute:
    require(profile.failure == "invariant: expected a compute phase",
            "expected a compute phase exactly where predicted", profile.failure);
    break;
  case Failure::OutOfRange:
    // Only the beginning is matched, which leaves the rest of the message free.
    require(profile.failure.starts_with("out of range: "), "index failure exactly where predicted",
            profile.failure);
    break;
  }
  return 0;
}
