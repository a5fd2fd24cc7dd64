// Generated workloads and the simulated device, for the commands that make
// programs and runs: generate, simulate and the demo.
#pragma once

#include "context.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "pods.hpp"

#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <functional>
#include <string>

namespace vorn_profile {

/// The program of a generated workload, held compactly.
[[nodiscard]] vorn_model::CompactProgram generate_program(const Context& context,
                                                          const WorkloadOptions& options);

/// Writes the program file of `program` to `output`.
void write_program_file(const vorn_model::CompactProgram& program, const std::string& output,
                        bool force, OutputPlace place = OutputPlace::User);

/// Runs `program` on the simulated device and returns its run; device options
/// the program cannot take are refused (64) naming the option.
[[nodiscard]] vorn_model::Run simulate_run(const Context& context, const LoadedProgram& program,
                                           vorn_runtime::ProfileGranularity granularity,
                                           const vorn_workload::DeviceOptions& device);

/// Writes a generated pod as the folder `folder`, whole or not at all: its
/// program files and pod.json. With `force` a folder there is replaced, when
/// it holds only a pod's files (pod.json, its programs, its boards' runs) or
/// those `also_replaceable` accepts.
void write_generated_pod(const Context& context, const WorkloadOptions& options,
                         vorn_model::PodKind kind, const std::string& folder, bool force,
                         const std::function<bool(std::string_view name)>& also_replaceable = {});

/// What the simulated device does to a pod beyond each board's options.
struct PodPlants {
  /// The board of each of the device options' slow tiles.
  std::vector<vorn_model::BoardNumber> slow_boards;
  /// Boards whose every kernel and exchange takes the factor times as long.
  std::vector<std::pair<vorn_model::BoardNumber, vorn_model::Factor>> slow_boards_by_factor;
  vorn_model::Factor link_factor;
};

/// Runs every board of `pod` on the simulated device, one board at a time,
/// and hands each board's run to `done` (in board order). `device` holds every
/// board's options and slow tiles, `plants` where they go; the device's seed
/// varies each board's jitter and the boards' clocks.
void simulate_pod_runs(const Context& context, const LoadedPod& pod,
                       vorn_runtime::ProfileGranularity granularity,
                       const vorn_workload::DeviceOptions& device, const PodPlants& plants,
                       const std::function<void(vorn_model::BoardNumber, vorn_model::Run)>& done);

/// simulate_pod_runs, writing each board's run file beside the pod file
/// (run-B.vrun) and recording them in it.
void simulate_pod_files(const Context& context, const std::string& pod_path,
                        vorn_runtime::ProfileGranularity granularity,
                        const vorn_workload::DeviceOptions& device, const PodPlants& plants,
                        bool force);

} // namespace vorn_profile
