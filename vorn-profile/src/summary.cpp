// vorn-profile summary: what a run tells, as aligned tables for a terminal or
// JSON for scripts: where the time went, who arrived last at the
// synchronizations and by how much, how unbalanced each compute phase was, the
// kernels' step times, the exchanges' bandwidth and the memory peak.
#include "dask.hpp"
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "pods.hpp"
#include "progress.hpp"
#include "summary_text.hpp"
#include "table.hpp"

#include <vorn/analysis.hpp>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vorn_profile {

// One subcommand serves two inputs: a program with its run, or a pod file alone. The callback
// decides which by looking at the first argument, and each path builds its whole text before
// writing it.
Subcommand add_summary(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::size_t top = TOP_TILES;
    bool json = false;
    std::string output;
    bool force = false;
    Cluster cluster;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "summary", "What a run tells: what to fix first (each finding with the saving a replay of "
                 "its fix predicts), the critical path, stragglers, waits, imbalance, kernels, "
                 "exchanges, memory\n\n"
                 "Examples:\n  vorn-profile summary program.json run.vrun --top 10\n"
                 "  vorn-profile summary pod/pod.json");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  // Not marked as required, since a pod file takes no run; the callback refuses a run beside a pod
  // and a missing run otherwise.
  command->add_option("RUN", options->run, "Run file of that program (none for a pod)");
  // The lower bound of 1 means a ranked table keeps at least its first row whenever it has any.
  add_number_option(*command, "--top", options->top, "Rows of each ranked table (default 5)",
                    std::size_t{1}, std::size_t{100000});
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_cluster_options(*command, options->cluster);
  add_output_options(*command, options->output, options->force, "-");
  return {
      command, [options](const Context& context) {
        // This test comes before the check for a run, because it settles whether a run must be
        // given or must be absent.
        if (is_pod_file(options->program)) {
          if (!options->run.empty()) {
            fail(Exit::Usage, "",
                 "a pod's boards name their runs in its pod file: vorn-profile summary POD");
          }
          // The cluster options matter only on this path, where they decide how the work on the
          // boards is split into shards.
          const auto [pod, findings] =
              read_pod_findings(context, options->program, shard_maker(context, options->cluster));
          std::string out;
          if (options->json) {
            vorn_analysis::write_pod_json(pod.pod.pod, pod.alignment, pod.analysis, pod.boards,
                                          findings, pod.clock_hz, vorn_text::append_to(out));
          } else {
            // A pod of one board replays the board's own findings on it.
            const auto& boards = pod.pod.pod.boards;
            // The size is tested first so that front() is not called on an empty list, and the run
            // is tested because a board may have none recorded. With two boards, or one board
            // without a run, the command stays empty.
            const auto board_whatif =
                boards.size() == 1 && boards.front().run
                    ? command_text(context, {"whatif", pod.pod.board_file(boards.front().program),
                                             pod.pod.board_file(*boards.front().run)})
                    : std::string();
            out =
                pod_summary_text(pod, findings, command_text(context, {"whatif", options->program}),
                                 options->top, {}, board_whatif);
          }
          write_output(options->output, out, options->force);
          return;
        }
        if (options->run.empty()) {
          fail(Exit::Usage, "", "RUN is required");
        }
        // The cluster options are registered for both inputs, so the parser accepts them here too;
        // they are refused rather than silently ignored.
        if (gives_shards(options->cluster)) {
          fail(Exit::Usage, "",
               "--scheduler and --shards: a pod's boards go to a cluster; this is one run");
        }
        // `top` goes to the pipeline as well as to the text below. The JSON writer takes no such
        // argument, so the pipeline is the only way the option can affect the JSON.
        RunPipeline run(context, options->program, options->run, options->top,
                        TilePrograms::LetGoKeepingPeaks);
        std::string out;
        if (options->json) {
          vorn_analysis::write_summary_json(run.analysis(), run.shape(), run.diagnosis(),
                                            vorn_text::append_to(out));
        } else {
          // This command names the program and the run but no fix; the text appends each finding's
          // own options to it.
          out = summary_text(run, command_text(context, {"whatif", options->program, options->run}),
                             options->top);
        }
        write_output(options->output, out, options->force);
      }};
}

} // namespace vorn_profile
