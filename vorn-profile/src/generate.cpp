// vorn-profile generate: a program file from a seed and a shape.
#include "options.hpp"
#include "simulated.hpp"

namespace vorn_profile {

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
