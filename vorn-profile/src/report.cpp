// vorn-profile report: the run page, one self-contained HTML file that shows
// what happened on the board, who held it back and what to fix.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "pipeline.hpp"
#include "pod_export.hpp"
#include "pods.hpp"

namespace vorn_profile {

// The options live in a shared struct because CLI11 fills its fields while parsing, after this
// function has returned. The returned handler then reads them and picks one of two paths by the
// kind of PROGRAM: a pod goes to write_pod_pages, a single run to a RunPipeline and
// write_run_page.
Subcommand add_report(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::string memory_page;
    std::string output;
    bool force = false;
    Cluster cluster;
  };
  // Both the bindings below and the handler refer to this one object; the handler's copy of the
  // pointer keeps it alive, so a local struct in its place would leave them dangling.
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
      "beside it in its folder (report-board-2.html for report.html), which links back and "
      "marks the board's pod synchronizations as its wait for the other boards. The pages "
      "appear together once all are written, or none does; -o - and special files are refused, "
      "for the pages are files beside each other. With --scheduler, the workers of a Dask "
      "cluster read the boards' files and make their pages.\n\n"
      "Examples:\n  vorn-profile report program.json run.vrun -o report.html\n"
      "  vorn-profile report pod/pod.json -o pod-report.html");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  // Not marked required, since a pod takes no RUN; the handler demands it once it knows that
  // PROGRAM is a program file.
  command->add_option("RUN", options->run, "Run file of that program (none for a pod)");
  command->add_option("--memory-page", options->memory_page,
                      "Link the memory section to this memory map page (vorn-profile memory "
                      "--html writes one), relative to the run page");
  add_cluster_options(*command, options->cluster);
  add_output_options(*command, options->output, options->force, "report.html");
  return {command, [options](const Context& context) {
            // This must come first, because which of the other arguments are allowed depends on
            // the answer. A file that is neither kind fails inside the call, so the code after
            // this branch deals with a program file.
            if (is_pod_file(options->program)) {
              // Arguments that a pod has no use for are refused instead of silently ignored:
              // "report pod.json run.vrun" ends as a usage error.
              if (!options->run.empty() || !options->memory_page.empty()) {
                fail(Exit::Usage, "",
                     "a pod's boards name their runs in its pod file: vorn-profile report POD "
                     "[-o FILE]");
              }
              write_pod_pages(context, options->program, options->output, options->force,
                              options->cluster);
              return;
            }
            if (options->run.empty()) {
              fail(Exit::Usage, "", "RUN is required");
            }
            // Cluster options are accepted by the parser for both kinds of input, so the
            // single-run path has to turn them down itself.
            if (gives_shards(options->cluster)) {
              fail(Exit::Usage, "",
                   "--scheduler and --shards: a pod's boards go to a cluster; this is one run");
            }
            // Built only after the usage checks, so a wrong command line fails before any work on
            // the run begins.
            RunPipeline run(context, options->program, options->run, TOP_TILES,
                            TilePrograms::LetGoKeepingPeaks);
            write_run_page(context, run, options->memory_page, options->output, options->force);
          }};
}

} // namespace vorn_profile
