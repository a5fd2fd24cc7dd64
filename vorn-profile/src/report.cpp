// vorn-profile report: the run page, one self-contained HTML file that shows
// what happened on the board, who held it back and what to fix.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "pods.hpp"
#include "progress.hpp"

#include <vorn/pod_page.hpp>

#include <filesystem>

namespace vorn_profile {
namespace {

/// The pod page at `output` and, beside it, each board's run page
/// (report-board-2.html for report.html), linked from it.
void write_pod_pages(const Context& context, const std::string& pod_path, const std::string& output,
                     bool force) {
  const auto [run, findings] = read_pod_findings(context, pod_path);
  const auto& pod = run.pod.pod;
  const std::filesystem::path page(output);
  std::vector<std::string> board_pages;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    board_pages.push_back(page.stem().string() + "-board-" + std::to_string(board) +
                          page.extension().string());
  }
  std::shared_ptr<const LoadedProgram> program;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    const auto program_path = run.pod.board_file(pod.boards[board].program);
    if (!program || program->path != program_path) {
      program.reset();
      program = std::make_shared<const LoadedProgram>(load_program(context, program_path));
    }
    RunPipeline pipeline(context, program, run.pod.board_file(*pod.boards[board].run));
    write_run_page(context, pipeline, "", (page.parent_path() / board_pages[board]).string(),
                   force);
  }
  std::vector<std::string> path_words;
  for (const auto& stretch : run.analysis.path) {
    path_words.push_back(pod_stretch_text(stretch, pod));
  }
  std::string html;
  vorn_run_page::write_pod_page(html, {.title = std::filesystem::path(pod_path).filename().string(),
                                       .pod = pod,
                                       .alignment = run.alignment,
                                       .analysis = run.analysis,
                                       .boards = run.boards,
                                       .findings = findings,
                                       .clock_hz = run.clock_hz,
                                       .board_pages = board_pages,
                                       .path_words = path_words});
  write_output(output, html, force);
}

} // namespace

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
      "For a pod, the pod page: what to fix, the boards at every pod synchronization (who "
      "arrived last, how long the others waited), the critical path across boards, the waiting "
      "charged to its causes and the clocks, each board linked to its own run page, written "
      "beside it (report-board-2.html for report.html).\n\n"
      "Examples:\n  vorn-profile report program.json run.vrun -o report.html\n"
      "  vorn-profile report pod/pod.json -o pod-report.html");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  command->add_option("RUN", options->run, "Run file of that program (none for a pod)");
  command->add_option("--memory-page", options->memory_page,
                      "Link the memory section to this memory map page (vorn-profile memory "
                      "--html writes one), relative to the run page");
  add_output_options(*command, options->output, options->force, "report.html");
  return {command, [options](const Context& context) {
            if (is_pod_file(options->program)) {
              if (!options->run.empty() || !options->memory_page.empty()) {
                fail(Exit::Usage, "",
                     "a pod's boards name their runs in its pod file: vorn-profile report POD "
                     "[-o FILE]");
              }
              write_pod_pages(context, options->program, options->output, options->force);
              return;
            }
            if (options->run.empty()) {
              fail(Exit::Usage, "", "RUN is required");
            }
            RunPipeline run(context, options->program, options->run, RunPipeline::Read::Program);
            write_run_page(context, run, options->memory_page, options->output, options->force);
          }};
}

} // namespace vorn_profile
