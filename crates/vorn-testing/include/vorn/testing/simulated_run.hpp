// A small generated workload run on the simulated device and loaded as a
// command loads its files: the fixture of the tests of everything that reads
// runs (validation, timelines, analysis, the database, the file formats).
// Tests that include it link vorn::workload.
#pragma once

#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn_runtime::testing {

/// The workload of a simulated run, and how finely it is profiled.
struct SimulatedShape {
  std::uint64_t seed = 11;
  std::uint16_t tiles = 6;
  std::uint32_t layers = 2;
  ProfileGranularity granularity = ProfileGranularity::Step;
};

class SimulatedRun {
public:
  explicit SimulatedRun(vorn_workload::DeviceOptions device = {}, SimulatedShape shape = {})
      : records_(vorn_workload::generate_workload(shape.seed,
                                                  {.tiles = shape.tiles, .layers = shape.layers})),
        program_(std::make_unique<vorn_model::ProgramModel>(records_)),
        profiles_(profile_board(records_.graph.schedule, records_.programs, shape.granularity)),
        device_(vorn_workload::simulate_device(records_.graph.schedule, records_.programs,
                                               profiles_, device)),
        run_(std::make_unique<vorn_model::RunModel>(
            *program_,
            vorn_model::make_run(device_.layout, program_->outline().logical_tiles(),
                                 device_.host_result, device_.clock_hz, shape.granularity,
                                 std::string(64, 'e')),
            vorn_model::CompactProfile::of(profiles_))) {}

  [[nodiscard]] const vorn_model::ProgramModel& program() const { return *program_; }
  /// The program's records, as generated.
  [[nodiscard]] const vorn_model::Program& records() const { return records_; }
  [[nodiscard]] const vorn_model::RunModel& run() const { return *run_; }
  /// What the device knows of the run, to check what is read back from it.
  [[nodiscard]] const vorn_workload::DeviceRun& device() const { return device_; }
  [[nodiscard]] const std::vector<ProfileSteps>& profiles() const { return profiles_; }

  /// The same program with another run, say a damaged copy of `run().run()`.
  [[nodiscard]] vorn_model::RunModel with_run(vorn_model::Run run) const {
    return vorn_model::RunModel(*program_, std::move(run),
                                vorn_model::CompactProfile::of(profiles_));
  }

private:
  vorn_model::Program records_;
  std::unique_ptr<vorn_model::ProgramModel> program_;
  std::vector<ProfileSteps> profiles_;
  vorn_workload::DeviceRun device_;
  std::unique_ptr<vorn_model::RunModel> run_;
};

} // namespace vorn_runtime::testing
