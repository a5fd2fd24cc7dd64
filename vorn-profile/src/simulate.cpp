// vorn-profile simulate: the run file of a program on the simulated device.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "progress.hpp"
#include "simulated.hpp"

#include <vorn/files.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace vorn_profile {

Subcommand add_simulate(CLI::App& app) {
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
                  "  vorn-profile simulate program.json --start-cycle 4294900000 -o run.vrun");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  add_granularity_option(*command, options->granularity);
  command->add_flag("--pair-samples", options->pair_samples,
                    "Write a start/end counter pair per step instead of shared boundaries");
  command->add_option("--start-cycle", options->start_cycle,
                      "Every tile's counter at the start (near 4294967295 makes counters wrap)");
  add_device_options(*command, options->device);
  command->add_option("--seed", options->device.seed,
                      "Seed of the device's jitter (default 0): the same seed, the same run");
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  return {command, [options](const Context& context) {
            const auto program = load_program(context, options->program);
            auto device = options->device;
            device.boundary_samples = !options->pair_samples;
            device.start_cycle = options->start_cycle;
            const auto run = simulate_run(context, program, options->granularity, device);
            std::string bytes;
            vorn_files::write_run(run, bytes);
            write_output(options->output, bytes, options->force);
          }};
}

} // namespace vorn_profile
