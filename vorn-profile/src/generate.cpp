// vorn-profile generate: a program file from a seed and a shape.
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"

#include <vorn/files.hpp>

namespace vorn_profile {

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

Subcommand add_generate(CLI::App& app) {
  struct Options {
    WorkloadOptions workload;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "generate", "Write the program file of a generated r816 workload\n\nExample:\n"
                  "  vorn-profile generate --seed 7 --tiles 64 -o program.json");
  add_workload_options(*command, options->workload);
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  return {command, [options](const Context& context) {
            write_program_file(generate_program(context, options->workload), options->output,
                               options->force);
          }};
}

} // namespace vorn_profile
