// The step profile of one tile: walks the lowered program and hands each step,
// or each run of steps of one phase, to the step builders.
#include "step_assembly.hpp"

namespace vorn_runtime {
namespace {

using vorn_compiler::LoweredTileStep;

void profile_each_step(const Schedule& schedule, const LoweredTileProgram& program,
                       ProfileSteps& profile) {
  for (std::size_t index = 0; index < program.steps.size(); ++index) {
    const LoweredTileStep& step = program.steps[index];
    if (std::holds_alternative<LoweredTileStep::Exchange>(step)) {
      append_exchange_profile(schedule, program, profile.steps, profile.boundaries, index, false);
    } else if (const auto* command = std::get_if<LoweredTileStep::Compute>(&step)) {
      profile.steps.push_back(compute_profile_step(profile.steps.size(), *command));
      profile.boundaries[index].after_step = true;
    } else {
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(step);
      profile.steps.push_back(
          idle_compute_profile_step(schedule, profile.steps.size(), idle.op, idle.phase));
      profile.boundaries[index].after_step = true;
    }
  }
}

void profile_each_phase(const Schedule& schedule, const LoweredTileProgram& program,
                        ProfileSteps& profile) {
  detail::for_each_phase_run(
      program.steps,
      [&](std::size_t position, const LoweredTileStep::Exchange&) {
        append_exchange_profile(schedule, program, profile.steps, profile.boundaries, position,
                                true);
      },
      [&](std::uint64_t phase, std::size_t last_position) {
        profile.steps.push_back(
            phase_compute_profile_step(schedule, program.tile, profile.steps.size(), phase));
        profile.boundaries[last_position].after_step = true;
      });
}

} // namespace

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  ProfileSteps profile{.steps = {},
                       .boundaries = std::vector<ProfileBoundary>(program.steps.size())};
  switch (granularity) {
  case ProfileGranularity::Graph:
    break;
  case ProfileGranularity::Step:
    profile_each_step(schedule, program, profile);
    break;
  case ProfileGranularity::Phase:
    profile_each_phase(schedule, program, profile);
    break;
  }
  return profile;
}

} // namespace vorn_runtime
