// vorn-profile simulate: the run file of a program on the simulated device.
#include "tool.hpp"

#include <vorn/workload.hpp>

#include <cstdio>

namespace vorn_profile {

vorn_workload::DeviceOptions device_options(bool boundary_samples,
                                            std::optional<std::uint32_t> start_cycle) {
  vorn_workload::DeviceOptions options;
  options.boundary_samples = boundary_samples;
  options.start_cycle = start_cycle;
  return options;
}

void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options) {
  command
      .add_option_function<std::vector<std::string>>(
          "--slow",
          [&options](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              unsigned long long tile = 0;
              unsigned long long phase = 0;
              unsigned long long cycles = 0;
              char end = '\0';
              if (std::sscanf(value.c_str(), "%llu:%llu:%llu%c", &tile, &phase, &cycles, &end) !=
                      3 ||
                  tile > 65535) {
                throw CLI::ValidationError("--slow", "expected TILE:PHASE:CYCLES, got " + value);
              }
              options.slow_tiles.push_back({static_cast<std::uint16_t>(tile), phase, cycles});
            }
          },
          "Make a tile slow in a compute phase by CYCLES, as TILE:PHASE:CYCLES (repeatable)")
      ->type_name("TILE:PHASE:CYCLES");
  command
      .add_option("--jitter", options.jitter_per_mille,
                  "Vary each command's cycles by up to this many per mille, from --seed")
      ->check(CLI::Range(0u, 999u));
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
    vorn_workload::DeviceOptions device;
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
  add_device_options(*command, options->device);
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  on_run(command, [options] {
    const auto program = load_program(options->program);
    const auto profiles = profile_program(program, options->granularity);
    auto device = options->device;
    device.boundary_samples = !options->pair_samples;
    device.start_cycle = options->start_cycle;
    const auto run = simulate_run(program, profiles, options->granularity, device);
    std::string bytes;
    vorn_files::write_run(run, bytes);
    write_output(options->output, bytes, options->force);
  });
}

} // namespace vorn_profile
