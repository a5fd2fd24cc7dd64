// vorn-profile validate: every problem of a program and of a run, each with
// the tile, phase, lowered step or byte range where it lies.
#include "tool.hpp"

#include <vorn/json_writer.hpp>

#include <iostream>

namespace vorn_profile {

void add_validate(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "validate", "Check a program, and a run against it, and list every problem\n\n"
                  "Exits 65 when there is any.\nExample:\n"
                  "  vorn-profile validate program.json run.vrun");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program");
  command->add_flag("--json", options->json, "JSON for scripts");
  add_output_options(*command, options->output, options->force, "-");
  on_run(command, [options] {
    // The checks run here whatever --no-validate says; they are the point.
    settings().no_validate = true;
    const auto program = load_program(options->program);
    std::vector<std::pair<std::string, vorn_validation::Problem>> problems;
    for (auto& problem : vorn_validation::validate_program(program.program)) {
      problems.emplace_back(program.path, std::move(problem));
    }
    if (!options->run.empty()) {
      if (problems.empty()) {
        const auto run = load_run(options->run, program);
        for (auto& problem : vorn_validation::validate_run(run.run, program.program, run.profiles,
                                                           program.sha256)) {
          problems.emplace_back(run.path, std::move(problem));
        }
      } else {
        problems.emplace_back(
            options->run, vorn_validation::Problem{"run", "not checked: its program has problems"});
      }
    }
    std::string out;
    if (options->json) {
      vorn_files::JsonWriter json(out, vorn_files::InvalidUtf8::Replace);
      json.raw("{");
      json.key("valid", true);
      json.boolean(problems.empty());
      json.key("problems");
      json.lines(problems, [&](const auto& entry) {
        json.raw("{");
        json.key("file", true);
        json.string(entry.first);
        json.key("where");
        json.string(entry.second.where);
        json.key("what");
        json.string(entry.second.what);
        json.raw("}");
      });
      json.raw("}\n");
    } else if (problems.empty()) {
      out += vorn_files::printable_text(program.path) + ": valid (" +
             number_text(program.program.programs.size()) + " tile programs, " +
             number_text(program.program.graph.schedule.phases.size()) + " phases)\n";
      if (!options->run.empty()) {
        out += vorn_files::printable_text(options->run) + ": valid run of that program\n";
      }
    } else {
      for (const auto& [file, problem] : problems) {
        out += vorn_files::printable_text(file) + ": " + problem.where + ": " + problem.what + "\n";
      }
      out += number_text(problems.size()) + (problems.size() == 1 ? " problem\n" : " problems\n");
    }
    write_output(options->output, out, options->force);
    if (!problems.empty()) {
      throw ToolError{Exit::DataError, "", {}};
    }
  });
}

} // namespace vorn_profile
