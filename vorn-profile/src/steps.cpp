// vorn-profile steps: one tile's profile steps, their metadata and the points
// where its cycle counter is read.
#include "error.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "table.hpp"

namespace vorn_profile {
namespace {

// Joins the entries as name=value pairs for one table cell: entries a=1 and b=2 become "a=1; b=2",
// and a step without metadata gets an empty cell.
std::string metadata_text(const std::vector<vorn_package::ProfileMetadata>& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    text += (text.empty() ? "" : "; ") + entry.name + "=" + entry.value;
  }
  return text;
}

// The switch has no default, so a compiler that checks switches over enums can point out a kind
// added later. IdleCompute leaves through the break, and the return below the switch gives every
// path a value.
std::string lowered_kind(vorn_files::LoweredStepKind kind) {
  switch (kind) {
  case vorn_files::LoweredStepKind::Exchange:
    return "exchange";
  case vorn_files::LoweredStepKind::Compute:
    return "compute";
  case vorn_files::LoweredStepKind::IdleCompute:
    break;
  }
  return "idle compute";
}

/// One tile's profile and its lowered steps.
struct TileSteps {
  // The two members run in parallel: profile.boundaries[i] tells where the counter is read around
  // lowered[i]. Both ways of filling them must keep the lengths equal, because the table of
  // counter reads uses one index for both.
  vorn_runtime::ProfileSteps profile;
  std::vector<vorn_files::LoweredStepOutline> lowered;
};

/// From the program's index when one is current (decode and the exports keep
/// it); from the program file otherwise. Building a whole board's index would
/// cost more than profiling one tile, so none is kept here.
TileSteps tile_steps(const Context& context, const std::string& program_path, std::uint16_t tile,
                     vorn_runtime::ProfileGranularity granularity) {
  // Both conditions must hold to answer from the index; if either comes back empty, control falls
  // through to loading the program file below, so a missing index is not an error.
  if (const auto place = index_place(context, program_path, granularity)) {
    if (const auto index = current_index(context, place->path, program_path, place->stamp,
                                         granularity, "reading the program file instead")) {
      // A logical tile number is not an index into the stored programs, so it is translated first.
      // A tile without a program ends here as a usage error, and as fail does not return, the
      // position can be dereferenced below.
      const auto position = index->outline.program_of(tile);
      if (!position) {
        fail(Exit::Usage, program_path, *vorn_validation::tile_problem(index->outline, tile));
      }
      auto profile = index->profile.profile(*position);
      // The lowered steps of all programs lie in one flat list, and boundary_begin says where each
      // program's part starts. With a start of 10 and 4 boundaries, the subspan covers entries 10
      // to 13, one for each boundary.
      const auto first = index->profile.parts().boundary_begin[*position];
      const auto lowered =
          std::span(index->lowered_steps).subspan(first, profile.boundaries.size());
      // The span only views the list inside the index held here, so the steps are copied into the
      // result, which outlives this scope.
      return {std::move(profile), {lowered.begin(), lowered.end()}};
    }
  }
  // Nothing on this path uses the program's hash, so the load is told to skip it.
  const auto program = load_program(context, program_path, ProgramHash::Skip);
  const auto position = program.model.program_of(tile);
  if (!position) {
    fail(Exit::Usage, program.path, *vorn_validation::tile_problem(program.model.outline(), tile));
  }
  // Only the requested tile is profiled. A failure here comes from the program's content, not from
  // the command line, hence DataError instead of the usage exit used for an unknown tile.
  auto profile = program.model.profile_tile(*position, granularity);
  if (!profile) {
    fail(Exit::DataError, program.path, vorn_model::to_string(profile.error()));
  }
  return {std::move(*profile),
          vorn_files::lowered_step_outlines(program.model.tile_programs(), *position, 1)};
}

} // namespace

// The options live behind a shared pointer because the parser writes into them, and the callback
// reads them, after this function has returned. The callback's copy of the pointer keeps them
// alive.
Subcommand add_steps(CLI::App& app) {
  struct Options {
    std::string program;
    // Optional so that no tile given differs from tile 0. The option is required, so the callback
    // dereferences it without a check.
    std::optional<std::uint16_t> tile;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "steps", "Show one tile's profile steps and where its counter is read\n\nExample:\n"
               "  vorn-profile steps program.json --tile 12 --granularity step");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  add_tile_option(*command, options->tile, "Logical tile")->required();
  add_granularity_option(*command, options->granularity);
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  return {command, [options](const Context& context) {
            const std::uint16_t tile = *options->tile;
            const auto found = tile_steps(context, options->program, tile, options->granularity);
            const auto* profile = &found.profile;
            const auto& lowered = found.lowered;
            // The text is built completely before write_output is called, so a failure while
            // reading or profiling leaves the output untouched.
            std::string out;
            if (options->json) {
              vorn_model::write_steps_json(tile, options->granularity, *profile,
                                           vorn_text::append_to(out));
            } else {
              out += "Tile " + std::to_string(tile) + " at " +
                     std::string(vorn_model::granularity_name(options->granularity)) +
                     " granularity: " + std::to_string(profile->steps.size()) +
                     " profile steps\n\n";
              Table steps({"step", "kind", "phase", "epoch", "operation", "kernel", "metadata"});
              // One row for each profile step; their number depends on the granularity and need
              // not match the number of lowered steps in the second table.
              for (const auto& step : profile->steps) {
                steps.row({number_text(step.local_index),
                           std::string(vorn_package::to_string(step.kind)), number_text(step.phase),
                           number_text(step.epoch), step.operation, step.kernel,
                           metadata_text(step.metadata)});
              }
              steps.print(out);
              out += "\nCounter reads after each of the " + std::to_string(lowered.size()) +
                     " lowered steps\n\n";
              Table reads({"lowered step", "kind", "phase", "after sync", "after step"});
              // Walks the lowered steps and takes the boundary with the same index. A step can
              // have a read after its sync, after the step itself, after both or after neither.
              for (std::size_t step = 0; step < lowered.size(); ++step) {
                const auto& boundary = profile->boundaries[step];
                reads.row({number_text(step), lowered_kind(lowered[step].kind),
                           number_text(lowered[step].phase), boundary.after_sync ? "read" : "-",
                           boundary.after_step ? "read" : "-"});
              }
              reads.print(out);
            }
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
