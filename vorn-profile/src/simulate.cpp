// vorn-profile simulate: the run file of a program on the simulated device.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pods.hpp"
#include "progress.hpp"
#include "simulated.hpp"

#include <vorn/files.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

namespace vorn_profile {

// Registers the subcommand and returns it with the action that runs it. The action asks
// is_pod_file about PROGRAM: a pod goes to simulate_pod_files, while a single program is loaded,
// simulated by simulate_run and written to --output. Options that fit just one of the two are
// refused in the action, because the parser does not know which kind of file PROGRAM is.
Subcommand add_simulate(CLI::App& app) {
  struct Options {
    std::string program;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    bool pair_samples = false;
    std::optional<std::uint32_t> start_cycle;
    vorn_workload::DeviceOptions device;
    PodPlants plants;
    std::string output;
    bool force = false;
  };
  // Shared, because the parser writes into these fields and the returned action reads them after
  // this function has returned; the lambdas that need them each hold a pointer.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "simulate",
      "Run a program on the simulated device and write the run file, or run a pod's boards and "
      "write each board's run file beside its pod file (run-B.vrun), recorded in it with its "
      "SHA-256\n\n"
      "Examples:\n"
      "  vorn-profile simulate program.json --start-cycle 4294900000 -o run.vrun\n"
      "  vorn-profile simulate pod/pod.json --slow 2/30:5:30000");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  add_granularity_option(*command, options->granularity);
  command->add_flag("--pair-samples", options->pair_samples,
                    "Write a start/end counter pair per step instead of shared boundaries");
  add_number_option(*command, "--start-cycle", options->start_cycle,
                    "Every tile's counter at the start (near 4294967295 makes counters wrap)");
  add_device_options(*command, options->device, &options->plants.slow_boards);
  command
      ->add_option_function<std::string>(
          "--link-factor",
          [options](const std::string& value) {
            // A factor of 0 parses but is refused like malformed text. Throwing ValidationError
            // lets the parser report it as a bad value of this option.
            const auto factor = vorn_model::parse_factor(value);
            if (!factor || factor->numerator == 0) {
              throw CLI::ValidationError("--link-factor",
                                         "expected a factor above 0 to 1000 (at most 6 "
                                         "decimals), got " +
                                             value);
            }
            options->plants.link_factor = *factor;
          },
          "A pod's links take FACTOR times as long (a slow link)")
      ->type_name("FACTOR");
  command
      ->add_option_function<std::vector<std::string>>(
          "--slow-board",
          [options](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              const auto equals = value.find('=');
              // For 2=1.5 the board is read from "2" and the factor from "1.5". Without an equals
              // sign the factor stays empty, so the value is refused whatever its board part
              // holds.
              const auto factor = equals == std::string::npos
                                      ? std::nullopt
                                      : vorn_model::parse_factor(value.substr(equals + 1));
              const auto board = whole_number(std::string_view(value).substr(0, equals), 0,
                                              std::numeric_limits<vorn_model::BoardNumber>::max());
              if (!factor || factor->numerator == 0 || !board) {
                throw CLI::ValidationError("--slow-board",
                                           "expected BOARD=FACTOR, a factor above 0 to 1000 "
                                           "(at most 6 decimals), got " +
                                               vorn_text::quoted_text(value));
              }
              // A board named twice is kept twice here; simulate_pod_runs refuses the second
              // factor and can then show both.
              options->plants.slow_boards_by_factor.emplace_back(
                  static_cast<vorn_model::BoardNumber>(*board), *factor);
            }
          },
          "A pod's board whose every kernel and exchange takes FACTOR times as long, as "
          "BOARD=FACTOR (repeatable, one factor a board; a slow board)")
      ->type_name("BOARD=FACTOR");
  add_number_option(*command, "--seed", options->device.seed,
                    "Seed of the device's jitter (default 0): the same seed, the same run");
  add_output_options(*command, options->output, options->force, "");
  return {command, [options](const Context& context) {
            if (is_pod_file(options->program)) {
              if (!options->output.empty() || options->start_cycle) {
                fail(Exit::Usage, "",
                     std::string(options->start_cycle ? "--start-cycle" : "--output") +
                         ": a pod's boards write their runs beside its pod file, each counter "
                         "starting on its own");
              }
              // A copy, so the parsed options stay as given. Shared boundary counters are the
              // default, and --pair-samples turns them off.
              auto device = options->device;
              device.boundary_samples = !options->pair_samples;
              simulate_pod_files(context, options->program, options->granularity, device,
                                 options->plants, options->force);
              return;
            }
            // Checked here and not by the parser, since a pod is refused when it comes with
            // --output.
            if (options->output.empty()) {
              fail(Exit::Usage, "", "--output is required");
            }
            // slow_boards holds the board of each --slow entry: 2/30:5:30000 puts board 2 here,
            // which is refused for a single program.
            for (const auto board : options->plants.slow_boards) {
              if (board != 0) {
                fail(Exit::Usage, "",
                     "--slow: board " + std::to_string(board) +
                         " is named, but a program runs on one board (board 0)");
              }
            }
            // A link factor equal to Factor{} counts as not given. Neither plant is passed to
            // simulate_run, so without this refusal they would be dropped silently. When both are
            // given, the message names --slow-board.
            if (!(options->plants.link_factor == vorn_model::Factor{}) ||
                !options->plants.slow_boards_by_factor.empty()) {
              fail(Exit::Usage, "",
                   std::string(options->plants.slow_boards_by_factor.empty() ? "--link-factor"
                                                                             : "--slow-board") +
                       ": a pod's boards; this is one board's program");
            }
            // The usage checks above come first, so a wrong mix of options is reported without
            // loading the program.
            const auto program = load_program(context, options->program);
            auto device = options->device;
            device.boundary_samples = !options->pair_samples;
            device.start_cycle = options->start_cycle;
            const auto run = simulate_run(context, program, options->granularity, device);
            // The run is encoded in memory first, so write_output is reached only once the
            // simulation and the encoding have succeeded.
            std::string bytes;
            vorn_files::write_run(run, bytes);
            write_output(options->output, bytes, options->force);
          }};
}

} // namespace vorn_profile
