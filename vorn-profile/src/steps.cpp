// vorn-profile steps: one tile's profile steps, their metadata and the points
// where its cycle counter is read.
#include "tool.hpp"

#include <vorn/json_writer.hpp>

namespace vorn_profile {
namespace {

std::string metadata_text(const std::vector<vorn_package::ProfileMetadata>& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    text += (text.empty() ? "" : "; ") + entry.name + "=" + entry.value;
  }
  return text;
}

std::string lowered_kind(const vorn_compiler::LoweredTileStep& step) {
  if (std::holds_alternative<vorn_compiler::LoweredTileStep::Exchange>(step)) {
    return "exchange";
  }
  return std::holds_alternative<vorn_compiler::LoweredComputeCommand>(step) ? "compute"
                                                                            : "idle compute";
}

} // namespace

void add_steps(CLI::App& app) {
  struct Options {
    std::string program;
    std::uint16_t tile = 0;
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
  command->add_option("--tile", options->tile, "Logical tile")->required();
  add_granularity_option(*command, options->granularity);
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  on_run(command, [options] {
    const auto program = load_program(options->program);
    const auto index = program_index_of_tile(program, options->tile);
    const auto& lowered = program.program.programs[index];
    vorn_runtime::ProfileSteps profile;
    try {
      profile = vorn_runtime::profile_steps(program.program.graph.schedule, lowered,
                                            options->granularity);
    } catch (const std::exception& error) {
      fail(Exit::DataError, program.path,
           "tile " + std::to_string(options->tile) +
               ": the profile builder failed: " + error.what());
    }
    std::string out;
    if (options->json) {
      vorn_files::JsonWriter json(out, vorn_files::InvalidUtf8::Replace);
      json.raw("{");
      json.key("tile", true);
      json.number(options->tile);
      json.key("granularity");
      json.string(vorn_files::granularity_name(options->granularity));
      json.key("steps");
      json.lines(profile.steps, [&](const vorn_package::ProfileStep& step) {
        json.raw("{");
        json.key("local_index", true);
        json.number(step.local_index);
        json.key("phase");
        json.number(step.phase);
        json.key("epoch");
        json.number(step.epoch);
        json.key("operation");
        json.string(step.operation);
        json.key("kind");
        json.string(vorn_package::to_string(step.kind));
        json.key("kernel");
        json.string(step.kernel);
        json.key("metadata");
        json.raw("[");
        for (std::size_t entry = 0; entry < step.metadata.size(); ++entry) {
          json.raw(entry == 0 ? "{" : ",{");
          json.key("name", true);
          json.string(step.metadata[entry].name);
          json.key("value");
          json.string(step.metadata[entry].value);
          json.raw("}");
        }
        json.raw("]}");
      });
      json.key("boundaries");
      json.lines(profile.boundaries, [&](const vorn_runtime::ProfileBoundary& boundary) {
        json.raw("{");
        json.key("after_sync", true);
        json.boolean(boundary.after_sync);
        json.key("after_step");
        json.boolean(boundary.after_step);
        json.raw("}");
      });
      json.raw("}\n");
    } else {
      out += "Tile " + std::to_string(options->tile) + " at " +
             std::string(vorn_files::granularity_name(options->granularity)) +
             " granularity: " + std::to_string(profile.steps.size()) + " profile steps\n\n";
      Table steps({"step", "kind", "phase", "epoch", "operation", "kernel", "metadata"});
      for (const auto& step : profile.steps) {
        steps.row({number_text(step.local_index), std::string(vorn_package::to_string(step.kind)),
                   number_text(step.phase), number_text(step.epoch), step.operation, step.kernel,
                   metadata_text(step.metadata)});
      }
      steps.print(out);
      out += "\nCounter reads after each of the " + std::to_string(lowered.steps.size()) +
             " lowered steps\n\n";
      Table reads({"lowered step", "kind", "phase", "after sync", "after step"});
      for (std::size_t step = 0; step < lowered.steps.size(); ++step) {
        const auto& boundary = profile.boundaries[step];
        reads.row({number_text(step), lowered_kind(lowered.steps[step]),
                   number_text(vorn_compiler::lowered_step_phase(lowered.steps[step])),
                   boundary.after_sync ? "read" : "-", boundary.after_step ? "read" : "-"});
      }
      reads.print(out);
    }
    write_output(options->output, out, options->force);
  });
}

} // namespace vorn_profile
