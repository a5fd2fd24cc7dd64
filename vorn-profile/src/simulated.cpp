#include "simulated.hpp"

#include "error.hpp"
#include "io.hpp"
#include "progress.hpp"

#include <vorn/files.hpp>
#include <vorn/text.hpp>
#include <vorn/validation.hpp>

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

vorn_model::Program generate_program(const Context& context, const WorkloadOptions& options) {
  Progress progress(context, "generating a " + std::to_string(options.tiles) + "-tile workload");
  vorn_workload::WorkloadShape shape;
  shape.tiles = options.tiles;
  shape.layers = options.layers;
  return vorn_workload::generate_workload(options.seed, shape);
}

void write_program_file(const vorn_model::Program& program, const std::string& output, bool force) {
  OutputFile file(output, force);
  vorn_files::write_program(program, [&file](std::string_view text) { file.write(text); });
  file.commit();
}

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

} // namespace vorn_profile
