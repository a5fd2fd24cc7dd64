// vorn-profile decode: the profile report of a run, every sample with its
// counters and duration.
#include "error.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "pods.hpp"
#include "table.hpp"

#include <vorn/exporters.hpp>

namespace vorn_profile {

// Registers the decode subcommand and returns it with the closure that runs it. Parsing fills an
// Options object that the parser and the closure share, so it outlives this function and is read
// only when the command runs. The closure loads the program and run together, turns the tile
// choice into indices of the run, builds a timeline in cycles and renders JSON or a table into one
// string. That string is written as the last step, so a tile or sample that fails to decode ends
// the command before any report is written.
Subcommand add_decode(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::optional<std::uint16_t> tile;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "decode", "Decode a run into the profile report of every tile\n\nExample:\n"
                "  vorn-profile decode program.json run.vrun --tile 0");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program");
  add_tile_option(*command, options->tile, "Only this logical tile");
  command->add_flag("--json", options->json, "JSON for scripts instead of a table");
  add_output_options(*command, options->output, options->force, "-");
  return {
      command, [options](const Context& context) {
        // RUN is not marked required for the parser, because a pod file given alone would then get
        // only the parser's message. Checking here lets the pod case be told apart first.
        if (options->run.empty()) {
          // A pod's boards are decoded one at a time, each its program and
          // its run; anything else is said for what it is.
          if (is_pod_file(options->program)) {
            fail(Exit::Usage, options->program,
                 "is a pod file: decode reads one board's program and run (decode PROGRAM RUN "
                 "with a board's files beside the pod file)");
          }
          fail(Exit::Usage, "", "RUN is required");
        }
        const auto loaded = load_run_through_index(context, options->program, options->run,
                                                   TilePrograms::LetGoWithMemory);
        const auto& run = loaded.run;
        std::vector<std::size_t> tiles;
        // The option holds a logical tile number, while the timeline and the writers take
        // positions in the run, so run_tile_of translates between them. Without the option, each
        // position from 0 to tile_count() - 1 is taken in order.
        if (options->tile) {
          const auto found = run.model.run_tile_of(*options->tile);
          if (!found) {
            const auto problem = vorn_validation::tile_problem(run.model.outline(), *options->tile);
            fail(Exit::Usage, run.path,
                 problem ? *problem
                         : "logical tile " + number_text(*options->tile) + " is not in the run");
          }
          tiles.push_back(*found);
        } else {
          for (std::size_t index = 0; index < run.model.tile_count(); ++index) {
            tiles.push_back(index);
          }
        }
        // Times in cycles: a run at 0 Hz decodes too, its durations unknown.
        const auto timeline = build_timeline(run, vorn_timeline::TimeUnit::Cycles);
        std::string out;
        if (options->json) {
          const auto written =
              vorn_exporters::write_decode_json(timeline, tiles, vorn_text::append_to(out));
          if (!written) {
            fail(Exit::DataError, run.path, to_string(written.error()));
          }
        } else {
          const auto clock_hz = run.model.run().clock_hz;
          Table table({"tile", "physical", "step", "kind", "phase", "epoch", "operation", "start",
                       "end", "cycles", "us"});
          for (const auto index : tiles) {
            // Steps, counters and spans are parallel: the same step_index picks one step's
            // description, its raw counter pair and its place on the timeline.
            const auto& tile = timeline.tiles()[index];
            const auto read = timeline.samples(index);
            if (!read) {
              fail(Exit::DataError, run.path, to_string(read.error()));
            }
            const auto& counters = read->counters;
            const auto& spans = read->spans;
            for (std::size_t step_index = 0; step_index < spans.size(); ++step_index) {
              const auto& step = tile.steps[step_index];
              const auto& span = spans[step_index];
              // The duration comes from the timeline's span, not from subtracting the two counters
              // printed beside it. A span from 1,000 to 1,450 gives 450 cycles, which the run's
              // clock then turns into microseconds.
              const auto cycles = span.end_cycle - span.start_cycle;
              table.row(
                  {number_text(tile.logical_tile), number_text(tile.physical_tile),
                   number_text(step.local_index), std::string(vorn_package::to_string(step.kind)),
                   number_text(step.phase), number_text(step.epoch), std::string(step.operation),
                   number_text(counters[step_index].start), number_text(counters[step_index].end),
                   number_text(cycles), microseconds_text(cycles, clock_hz)});
            }
          }
          table.print(out);
        }
        write_output(options->output, out, options->force);
      }};
}

} // namespace vorn_profile
