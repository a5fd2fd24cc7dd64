// A small generated workload run on the simulated device, whose profiles and
// run a test may change before it builds timelines of it: the fixture of the
// tests of the time model and of the writers over it. Tests that include it
// link vorn::workload and vorn::timeline.
#pragma once

#include <vorn/timeline.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn_runtime::testing {

/// A simulated run of a small generated workload whose profiles a test may
/// change before it builds a timeline; the fixture keeps alive every run model
/// its timelines refer to.
struct TimelineFixture {
  std::unique_ptr<vorn_model::ProgramModel> program;
  std::vector<vorn_runtime::ProfileSteps> profiles;
  vorn_model::Run run;

  explicit TimelineFixture(vorn_workload::DeviceOptions device = {},
                           ProfileGranularity granularity = ProfileGranularity::Step,
                           std::uint16_t tiles = 6, std::uint32_t layers = 2)
      : program(std::make_unique<vorn_model::ProgramModel>(
            vorn_workload::generate_workload(11, {.tiles = tiles, .layers = layers}))) {
    const auto programs = program->tile_programs().programs(0, program->tile_programs().size());
    const auto schedule = program->schedule_records();
    profiles = vorn_runtime::profile_board(schedule, programs, granularity);
    auto result = vorn_workload::simulate_device(schedule, programs, profiles, device);
    run = vorn_model::make_run(result.layout, program->outline().logical_tiles(),
                               std::move(result.host_result), result.clock_hz, granularity,
                               std::string(64, 'e'));
  }

  [[nodiscard]] vorn_timeline::Timeline
  timeline(vorn_timeline::TimeUnit unit = vorn_timeline::TimeUnit::Nanoseconds,
           vorn_timeline::Placement placement = {}) const {
    loaded.push_back(std::make_unique<vorn_model::RunModel>(
        *program, run, vorn_model::CompactProfile::of(profiles)));
    auto built = vorn_timeline::Timeline::build(*loaded.back(), unit, placement);
    REQUIRE(built.has_value());
    return std::move(*built);
  }

private:
  mutable std::vector<std::unique_ptr<vorn_model::RunModel>> loaded;
};

} // namespace vorn_runtime::testing
