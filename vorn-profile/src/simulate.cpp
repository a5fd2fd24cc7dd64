// vorn-profile simulate: the run file of a program on the simulated device.
#include "tool.hpp"

#include <vorn/workload.hpp>

namespace vorn_profile {

vorn_workload::DeviceOptions device_options(bool boundary_samples,
                                            std::optional<std::uint32_t> start_cycle) {
  vorn_workload::DeviceOptions options;
  options.boundary_samples = boundary_samples;
  options.start_cycle = start_cycle;
  return options;
}

/// Runs `program` on the simulated device and returns its run file record.
vorn_files::Run simulate_run(const LoadedProgram& program,
                             std::span<const vorn_runtime::ProfileSteps> profiles,
                             vorn_runtime::ProfileGranularity granularity,
                             const vorn_workload::DeviceOptions& device) {
  Progress progress("simulating " + std::to_string(program.program.programs.size()) + " tiles");
  auto result = vorn_workload::simulate_device(program.program.graph.schedule,
                                               program.program.programs, profiles, device);
  return vorn_files::make_run(result.layout, program.program.programs,
                              std::move(result.host_result), result.clock_hz, granularity,
                              program.sha256);
}

void add_simulate(CLI::App& app) {
  struct Options {
    std::string program;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    bool pair_samples = false;
    std::optional<std::uint32_t> start_cycle;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "simulate", "Run a program on the simulated device and write the run file\n\nExample:\n"
                  "  vorn-profile simulate program.json --start-cycle 4294000000 -o run.vrun");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  add_granularity_option(*command, options->granularity);
  command->add_flag("--pair-samples", options->pair_samples,
                    "Write a start/end counter pair per step instead of shared boundaries");
  command->add_option("--start-cycle", options->start_cycle,
                      "Every tile's counter at the start (near 4294967295 makes counters wrap)");
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  on_run(command, [options] {
    const auto program = load_program(options->program);
    const auto profiles = profile_program(program, options->granularity);
    const auto run = simulate_run(program, profiles, options->granularity,
                                  device_options(!options->pair_samples, options->start_cycle));
    std::string bytes;
    vorn_files::write_run(run, bytes);
    write_output(options->output, bytes, options->force);
  });
}

} // namespace vorn_profile
