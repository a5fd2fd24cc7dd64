// vorn-profile report: the run page, one self-contained HTML file that shows
// what happened on the board, who held it back and what to fix.
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"

#include <vorn/run_page.hpp>

#include <filesystem>

namespace vorn_profile {

void write_run_page(const Context& context, const LoadedRun& run, const RunReport& report,
                    const std::string& memory_page, const std::string& output, bool force) {
  Progress progress(context, "writing " + output);
  const auto& device = run.model.run().device;
  const std::string provenance = device ? device_text(*device) : std::string();
  std::string page;
  vorn_run_page::write_run_page(page, {.title = std::filesystem::path(run.path).filename().string(),
                                       .provenance = provenance,
                                       .analysis = report.analysis,
                                       .shape = *report.run.shape,
                                       .diagnosis = report.diagnosis,
                                       .memory_size = report.memory_size,
                                       .memory_page = memory_page});
  write_output(output, page, force);
}

Subcommand add_report(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::string memory_page;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "report",
      "Write the run page: one self-contained HTML file that opens offline in a browser\n\n"
      "It shows the findings ranked by what their fix saves, every tile at every "
      "synchronization (its wait, or its time since the one before) as a heatmap where a "
      "straggler is the one cell its column waited for, the critical path on a time axis, the "
      "kernels' and operations' statistics with where their slowest step ran, and every tile's "
      "memory peak against its capacity. The selection is kept in the URL's fragment; arrows "
      "move it, / searches.\n\n"
      "Example:\n  vorn-profile report program.json run.vrun -o report.html");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program")->required();
  command->add_option("--memory-page", options->memory_page,
                      "Link the memory section to this memory map page (vorn-profile memory "
                      "--html writes one), relative to the run page");
  add_output_options(*command, options->output, options->force, "report.html");
  return {command, [options](const Context& context) {
            const auto program = load_program(context, options->program);
            const auto run = load_run(context, options->run, program);
            const auto report = report_run(context, program, run);
            write_run_page(context, run, report, options->memory_page, options->output,
                           options->force);
          }};
}

} // namespace vorn_profile
