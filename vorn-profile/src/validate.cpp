// vorn-profile validate: every problem of a program and of a run, each with
// the tile, phase, lowered step or byte range where it lies.
#include "error.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "table.hpp"

namespace vorn_profile {

// Registers the command and hands back a handler that runs after parsing. The handler checks the
// program first, checks the run only if the program has no problems, turns the one shared problem
// list into text or JSON, writes it, and only then signals failure through the exit status.
Subcommand add_validate(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    bool json = false;
    bool all = false;
    std::string output;
    bool force = false;
  };
  // Shared because the parser fills these fields, and the handler reads them, after this function
  // has returned; the handler's copy of the pointer keeps them alive.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "validate", "Check a program, and a run against it, and list their problems\n\n"
                  "Exits 65 when there is any. The first 100 are listed, then how many more "
                  "there are; --all and --json list every one.\nExample:\n"
                  "  vorn-profile validate program.json run.vrun");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program");
  command->add_flag("--json", options->json, "JSON for scripts, with every problem");
  command->add_flag("--all", options->all, "List every problem, not the first 100");
  add_output_options(*command, options->output, options->force, "-");
  return {
      command, [options](const Context& given) {
        // The checks run here whatever --no-validate says: they are the point, and
        // their problems are listed, not refused.
        auto context = given;
        context.no_validate = true;
        // Only a run is matched to the program by its hash.
        auto program = load_program(context, options->program,
                                    options->run.empty() ? ProgramHash::Skip : ProgramHash::Keep);
        std::vector<vorn_validation::FileProblem> problems;
        for (auto& problem : vorn_validation::validate_program(program.model)) {
          problems.push_back({program.path, std::move(problem)});
        }
        if (!options->run.empty()) {
          // A run is checked only against a program without problems. Otherwise the run gets a
          // single entry saying it was skipped, and that entry counts: three program problems and
          // a given run end in "4 problems".
          if (problems.empty()) {
            // Checked, the program is only profiled now: what profiling
            // needs none of goes before the run's profile grows.
            program.model.let_memory_go();
            const auto run = load_run_letting_go(context, options->run, program);
            for (auto& problem : vorn_validation::validate_run(run.model, program.sha256)) {
              problems.push_back({run.path, std::move(problem)});
            }
          } else {
            problems.push_back({options->run, vorn_validation::Problem{
                                                  "run", "not checked: its program has problems"}});
          }
        }
        std::string out;
        // JSON comes before the test for an empty list, so scripts get a document for a valid
        // program too.
        if (options->json) {
          vorn_validation::write_problems_json(problems, vorn_text::append_to(out));
        } else if (problems.empty()) {
          // With a run given, these counts are read after let_memory_go, so the tile programs and
          // the outline have to outlive that call.
          out += vorn_text::printable_text(program.path) + ": valid (" +
                 number_text(program.model.tile_programs().size()) + " tile programs, " +
                 number_text(program.model.outline().phase_count()) + " phases)\n";
          if (!options->run.empty()) {
            out += vorn_text::printable_text(options->run) + ": valid run of that program\n";
          }
        } else {
          const auto line = [&](std::size_t index) {
            const auto& [file, problem] = problems[index];
            return vorn_text::printable_text(file) + ": " + problem.where + ": " + problem.what;
          };
          std::vector<std::string> lines;
          if (options->all) {
            for (std::size_t index = 0; index < problems.size(); ++index) {
              lines.push_back(line(index));
            }
          } else {
            add_problem_lines(lines, problems.size(), line, " (--all lists them all)");
          }
          for (const auto& text : lines) {
            out += text + "\n";
          }
          // Counts the whole list, including problems that the shortened listing left out.
          out +=
              number_text(problems.size()) + (problems.size() == 1 ? " problem\n" : " problems\n");
        }
        // The report has to be written before the throw below, which ends the command.
        write_output(options->output, out, options->force);
        if (!problems.empty()) {
          // The message is empty because the report already names each problem; only the exit
          // status is left to deliver.
          throw ToolError{Exit::DataError, "", {}};
        }
      }};
}

} // namespace vorn_profile
