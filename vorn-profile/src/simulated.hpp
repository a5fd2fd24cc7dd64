// Generated workloads and the simulated device, for the commands that make
// programs and runs: generate, simulate and the demo.
#pragma once

#include "context.hpp"
#include "loading.hpp"
#include "options.hpp"

#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <string>

namespace vorn_profile {

/// The program of a generated workload.
[[nodiscard]] vorn_model::Program generate_program(const Context& context,
                                                   const WorkloadOptions& options);

/// Writes the program file of `program` to `output`.
void write_program_file(const vorn_model::Program& program, const std::string& output, bool force);

/// Runs `program` on the simulated device and returns its run; device options
/// the program cannot take are refused (64) naming the option.
[[nodiscard]] vorn_model::Run simulate_run(const Context& context, const LoadedProgram& program,
                                           vorn_runtime::ProfileGranularity granularity,
                                           const vorn_workload::DeviceOptions& device);

} // namespace vorn_profile
