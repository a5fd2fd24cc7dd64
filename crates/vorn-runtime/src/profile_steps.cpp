// The step profile of one tile: the walk of its lowered program, with what each
// phase holds found by scanning the schedule.
#include "tile_walk.hpp"

namespace vorn_runtime {

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  detail::ScheduleLookup lookup(schedule);
  return detail::TileWalk(lookup, program).run(granularity);
}

} // namespace vorn_runtime
