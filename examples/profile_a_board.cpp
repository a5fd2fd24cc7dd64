// From a compiled program to a profile report, the whole road in one page:
// generate a program for the r816 board, build every tile's profile steps,
// run it on the simulated device (which writes the cycle counters into the
// host result as the board would), decode the counters, and lay out memory.
//
// Built and run by the tests, so it stays true. Run it:
//   build/examples/profile-a-board
#include <vorn/runtime.hpp>
#include <vorn/workload.hpp>

#include <cstdio>

int main() {
  // 1. A compiled program: the schedule (phases, allocations, bindings) and
  //    every tile's lowered program. Here a generated one of 64 tiles.
  const auto program = vorn_workload::generate_workload(7, {.tiles = 64, .layers = 2});

  // 2. Every tile's profile steps, with the boundary flags that tell the
  //    device after which lowered steps to read the tile's cycle counter.
  const auto granularity = vorn_runtime::ProfileGranularity::Phase;
  const auto profiles =
      vorn_runtime::profile_board(program.graph.schedule, program.programs, granularity);

  // 3. The run: the device places each tile's counters in the profile area of
  //    the host result; `layout` says where (one entry per tile, in its order).
  const auto run = vorn_workload::simulate_device(program.graph.schedule, program.programs,
                                                  profiles, /*boundary_samples=*/true);

  // 4. The report: one sample per profile step, with its start and end cycle.
  const auto report = vorn_runtime::decode_board(run.layout, run.host_result, run.clock_hz);
  if (!report) {
    std::fprintf(stderr, "decode failed: %s\n", to_string(report.error()).c_str());
    return 1;
  }
  const auto& tile = report->tiles.front();
  std::printf("%zu tiles at %llu Hz; tile 0 (physical %u) has %zu samples:\n", report->tiles.size(),
              static_cast<unsigned long long>(report->clock_hz), tile.physical_tile,
              tile.samples.size());
  for (const auto& sample : tile.samples) {
    std::printf("  %-16s phase %2llu  %8u cycles  %s\n",
                std::string(vorn_package::to_string(sample.step.kind)).c_str(),
                static_cast<unsigned long long>(sample.step.phase),
                sample.end_cycle - sample.start_cycle, sample.step.operation.c_str());
  }

  // 5. The memory profile: every tile's occupied regions, named.
  const auto memory = vorn_runtime::allocator_memory_profile(program.graph);
  if (!memory) {
    std::fprintf(stderr, "memory profile failed: %s\n", to_string(memory.error()).c_str());
    return 1;
  }
  std::printf(
      "tile 0 holds %zu regions; the first is \"%s\" at 0x%x, %u bytes\n",
      memory->tiles.front().regions.size(), memory->tiles.front().regions.front().name.c_str(),
      memory->tiles.front().regions.front().address, memory->tiles.front().regions.front().size);
  return 0;
}
