// vorn-profile generate: a program file from a seed and a shape.
#include "tool.hpp"

namespace vorn_profile {

void add_generate(CLI::App& app) {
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
  on_run(command, [options] {
    const auto program = generate_program(options->workload);
    OutputFile file(options->output, options->force);
    vorn_files::write_program(program, [&file](std::string_view text) { file.write(text); });
    file.commit();
  });
}

} // namespace vorn_profile
