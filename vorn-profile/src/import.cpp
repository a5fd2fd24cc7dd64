// vorn-profile import: a run file from what a runtime hands back after a
// profiled run on a board, its host result as raw bytes with the facts the
// runtime knows (where the profile area starts, the granularity it profiled
// at, its clock, the counters' format), checked against the program it ran.
#include "error.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "progress.hpp"

#include <vorn/board.hpp>
#include <vorn/exchange.hpp>
#include <vorn/files.hpp>

#include <memory>

namespace vorn_profile {

Subcommand add_import(CLI::App& app) {
  struct Options {
    std::string program;
    std::string host_result;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    std::uint64_t output_offset = 0;
    // A clock given on the command line replaces this default; the host result's bytes are not
    // consulted for it.
    std::uint64_t clock_hz = vorn_exchange::R816.clock_hz;
    bool pair_samples = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "import",
      "Make a run file of a board's run: the host result the runtime handed back, as raw "
      "bytes\n\nThe profile area holds every tile's counters back to back, in the order of "
      "the program's lowered programs, each region the size its profile steps at the "
      "granularity need; the run is checked against the program as any run is.\n\n"
      "Example:\n"
      "  vorn-profile import program.json host_result.bin --output-offset 256 -o run.vrun");
  command->add_option("PROGRAM", options->program, "Program file the board ran")->required();
  command->add_option("HOST_RESULT", options->host_result, "The host result's raw bytes")
      ->required();
  add_granularity_option(*command, options->granularity);
  add_number_option(*command, "--output-offset", options->output_offset,
                    "Byte where the profile area starts in the host result (default 0)");
  // The lower bound of 1 keeps out a zero clock, by which cycles could not be turned into time.
  add_number_option(*command, "--clock-hz", options->clock_hz,
                    "The board's clock in Hz (default " +
                        std::to_string(vorn_exchange::R816.clock_hz) + ", the " +
                        std::string(vorn_exchange::R816.name) + "'s)",
                    std::uint64_t{1});
  // Changes how many counters a tile's region holds: three steps are six samples as start/end
  // pairs, but four when each step's end is the next one's start.
  command->add_flag("--pair-samples", options->pair_samples,
                    "The counters are a start/end pair per step, not shared boundaries");
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  return {
      command, [options](const Context& context) {
        // The program comes first because the raw bytes do not describe themselves: the tiles,
        // their order and their step counts are all taken from it.
        const auto program = load_program(context, options->program);
        const auto shapes = profile_shapes(context, program, options->granularity);
        const auto tiles = program.model.outline().logical_tiles();
        vorn_runtime::ProfileLayout layout{.output_offset = options->output_offset, .tiles = {}};
        layout.tiles.reserve(tiles.size());
        for (const auto tile : tiles) {
          // Entries follow the order of the outline's logical tiles, and make_run below receives
          // the same list, so entry i of the layout and tile i belong together. Offset and steps
          // are left blank at this point.
          layout.tiles.push_back(vorn_runtime::ProfileTileLayout{
              .physical_tile = vorn_exchange::R816.physical_tile(tile),
              .file_offset = 0,
              .steps = {},
              .boundary_samples = !options->pair_samples,
          });
        }
        // Runs after the loop because regions lie back to back: where one starts depends on the
        // sizes of those before it. The step counts come from the shapes at the chosen
        // granularity, so a granularity other than the board's would cut the bytes in the wrong
        // places.
        vorn_runtime::assign_profile_regions(layout.tiles, shapes.step_counts);
        InputFile input(options->host_result, InputKind::Run);
        const auto bytes = input.bytes();
        // The digest stored in the run is that of the PROGRAM given on the command line; it is not
        // read from the host result.
        auto run = vorn_model::make_run(layout, tiles, {bytes.begin(), bytes.end()},
                                        options->clock_hz, options->granularity, program.sha256);
        // The input can be closed once the run is made; nothing below reads `bytes`.
        input.close();
        std::string file;
        // Serialized before the model is made, because the model takes `run` by move and it must
        // not be read afterwards. The bytes wait in `file` until the checks are over.
        vorn_files::write_run(run, file);
        Progress progress(context, "checking the run against " + program.path);
        auto model = vorn_model::RunModel::make(program.model, std::move(run),
                                                [](std::size_t, std::size_t) {});
        // A run that does not fit the program is refused here even when validation is switched
        // off; that switch skips only the fuller check below.
        if (!model) {
          fail(Exit::DataError, options->host_result, vorn_model::to_string(model.error()));
        }
        if (!context.no_validate) {
          refuse_problems(options->host_result,
                          vorn_validation::validate_run(*model, program.sha256));
        }
        // Comes last, so a run that was refused above leaves no output file.
        write_output(options->output, file, options->force);
      }};
}

} // namespace vorn_profile
