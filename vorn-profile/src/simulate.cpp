// vorn-profile simulate: the run file of a program on the simulated device.
#include "error.hpp"
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"

#include <vorn/files.hpp>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace vorn_profile {

namespace {

/// Refuses device options the program cannot take: the rules of a run's
/// device record (a slow tile the program does not have or in a phase that is
/// not one of its compute phases, a factor of 0, too many entries), and a
/// kernel factor for a kernel no command runs.
void check_device_options(const LoadedProgram& program,
                          const vorn_workload::DeviceOptions& device) {
  const auto option = [&](std::string_view field, std::optional<std::size_t> index) {
    if (field == "slow_tiles" && index) {
      const auto& slow = device.slow_tiles[*index];
      return "--slow " + std::to_string(slow.tile) + ":" + std::to_string(slow.phase) + ":" +
             std::to_string(slow.extra_cycles);
    }
    if (field == "kernel_factors" && index) {
      const auto& kernel = device.kernel_factors[*index];
      return "--kernel-factor " + kernel.kernel + "=" + vorn_model::factor_text(kernel.factor);
    }
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> OPTIONS{
        {{"slow_tiles", "--slow"},
         {"kernel_factors", "--kernel-factor"},
         {"jitter_per_mille", "--jitter"},
         {"exchange_factor", "--exchange-factor"}}};
    const auto named = std::find_if(OPTIONS.begin(), OPTIONS.end(),
                                    [&](const auto& entry) { return entry.first == field; });
    return std::string(named == OPTIONS.end() ? field : named->second);
  };
  const auto problems = vorn_validation::validate_device(vorn_workload::device_record(device),
                                                         program.model.outline(), option);
  if (!problems.empty()) {
    fail(Exit::Usage, "", problems.front().where + ": " + problems.front().what);
  }
  if (device.kernel_factors.empty()) {
    return;
  }
  std::set<std::string_view> kernels;
  for (const auto& phase : program.model.schedule().phases) {
    if (const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&phase)) {
      for (const auto& command : compute->commands) {
        kernels.insert(command.specialization.operation);
      }
    }
  }
  for (const auto& kernel : device.kernel_factors) {
    if (!kernels.contains(kernel.kernel)) {
      fail(Exit::Usage, "",
           "--kernel-factor: no command of the program runs kernel " +
               vorn_text::quoted_text(kernel.kernel));
    }
  }
}

} // namespace

vorn_model::Run simulate_run(const Context& context, const LoadedProgram& program,
                             vorn_runtime::ProfileGranularity granularity,
                             const vorn_workload::DeviceOptions& device) {
  check_device_options(program, device);
  const auto profiles = profile_program(context, program, granularity);
  const auto programs = program.model.tile_programs();
  Progress progress(context, "simulating " + std::to_string(programs.size()) + " tiles");
  auto result =
      vorn_workload::simulate_device(program.model.schedule(), programs, profiles, device);
  auto run = vorn_model::make_run(result.layout, programs, std::move(result.host_result),
                                  result.clock_hz, granularity, program.sha256);
  run.device = vorn_workload::device_record(device);
  return run;
}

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
