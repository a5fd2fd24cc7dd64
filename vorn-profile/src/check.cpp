// vorn-profile check: a candidate run held against a baseline run, a
// regression gate for CI; the runs align synchronization by synchronization.
#include "dask.hpp"
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "run_tables.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <cstdio>
#include <memory>

namespace vorn_profile {

// Registers the check subcommand, whose work compares a baseline's length with a candidate's and
// throws Exit::Regressed when the growth passes the bound. Two pod files go through the pod reader
// and the pod comparison; otherwise two run pipelines are built and their stretches between
// synchronizations compared. Both roads share one verdict lambda for the figures and the decision,
// and both write their text before they throw, so a failing CI job still shows what grew.
Subcommand add_check(CLI::App& app) {
  struct Options {
    std::string program;
    // For pods this holds the candidate's pod file, as the positional arguments move up by one.
    std::string baseline;
    std::string candidate;
    // Empty means the candidate ran the same program as the baseline.
    std::string program_b;
    double max_regression = 0;
    std::size_t top = TOP_TILES;
    Cluster cluster;
  };
  // Shared with the returned lambda because the parser writes into these fields after this
  // function has returned.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "check",
      "Hold a candidate run against a baseline run: exit 0 when its run length is within the "
      "bound, 1 when it regressed\n\nRuns align synchronization by synchronization; a "
      "regression lists the stretches between synchronizations that grew most, with the tile "
      "that released each in both runs and the phase and kernel the candidate's stretch spent "
      "most in.\n\n"
      "Examples (in CI):\n"
      "  vorn-profile check program.json baseline.vrun candidate.vrun --max-regression 2\n"
      "  vorn-profile check baseline/pod.json candidate/pod.json --max-regression 2");
  command->add_option("PROGRAM", options->program, "Program file, or the baseline's pod file")
      ->required();
  command
      ->add_option("BASELINE", options->baseline,
                   "Run file to hold the candidate against, or the candidate's pod file")
      ->required();
  // Not marked as required, since pods leave it out; the run branch below asks for it itself.
  command->add_option("CANDIDATE", options->candidate, "Run file to check (none for pods)");
  command->add_option("--program-b", options->program_b,
                      "The candidate's program file, when it is another build of the model "
                      "(default PROGRAM); the runs align where their synchronizations' phases "
                      "and epochs match");
  add_decimal_option(*command, "--max-regression", options->max_regression,
                     "How much longer, in percent of the baseline's run length, the candidate may "
                     "run (a number, without %)",
                     0.0, 1e6)
      ->required()
      ->type_name("PERCENT");
  add_number_option(*command, "--top", options->top, "Rows of the table of what grew (default 5)",
                    std::size_t{1}, std::size_t{100000});
  add_cluster_options(*command, options->cluster);
  return {command, [options](const Context& context) {
            // Gives whether the candidate regressed and the text that says so. It takes plain
            // lengths and names so that pods and runs are judged by the same rule.
            const auto verdict = [&](std::uint64_t old_length, std::uint64_t new_length,
                                     const std::string& old_name, const std::string& new_name) {
              // Growth in percent of the baseline. A baseline of 0 cycles cannot be divided by, so
              // it counts as 0 when the candidate is 0 too and as 100 otherwise. The lengths
              // become doubles before the subtraction, as an unsigned difference would wrap for a
              // faster candidate: 1000 to 990 gives -1.
              const double change =
                  old_length == 0
                      ? (new_length == 0 ? 0.0 : 100.0)
                      : 100.0 *
                            (static_cast<double>(new_length) - static_cast<double>(old_length)) /
                            static_cast<double>(old_length);
              char figure[64];
              std::snprintf(figure, sizeof figure, "%+.2f%%", change);
              char bound[64];
              std::snprintf(bound, sizeof bound, "%.2f%%", options->max_regression);
              // Growth equal to the bound still passes: with a bound of 2, 1000 to 1020 cycles is
              // within it and 1000 to 1021 (2.1) is not. The unrounded figure decides, so 2.004
              // prints as +2.00% and yet regresses.
              const bool regressed = change > options->max_regression;
              return std::pair{
                  regressed, "Baseline " + vorn_text::printable_text(old_name) + ": " +
                                 number_text(old_length) + " cycles\nCandidate " +
                                 vorn_text::printable_text(new_name) + ": " +
                                 number_text(new_length) + " cycles (" + figure + ")\n" +
                                 (regressed ? "Regressed: longer than the baseline by more than " +
                                                  std::string(bound) + "\n"
                                            : "Within the bound of " + std::string(bound) + "\n")};
            };
            // Tested ahead of both branches, so cluster options given with plain runs end in a
            // usage error instead of being ignored.
            if (gives_shards(options->cluster) && !is_pod_file(options->program)) {
              fail(Exit::Usage, "", "--scheduler: a pod's boards go to a cluster; these are runs");
            }
            if (is_pod_file(options->program)) {
              // A pod file brings its own programs and runs, so a third file or --program-b would
              // have no use here.
              if (!options->candidate.empty() || !options->program_b.empty()) {
                fail(Exit::Usage, "",
                     "pods name their programs and runs in their pod files: vorn-profile check "
                     "BASELINE_POD CANDIDATE_POD");
              }
              // PROGRAM is the baseline's pod and BASELINE the candidate's from here on; the names
              // of the fields fit only the run branch.
              const auto before = read_pod_run_on(context, options->program, options->cluster);
              const auto after = read_pod_run_on(context, options->baseline, options->cluster);
              auto [regressed, out] = verdict(before.analysis.length, after.analysis.length,
                                              options->program, options->baseline);
              out += pod_comparison_text(before, after, options->top);
              write_output("-", out, false);
              if (regressed) {
                // The report is already out, so the error carries only the exit status and no
                // message.
                throw ToolError{Exit::Regressed, "", {}};
              }
              return;
            }
            if (options->candidate.empty()) {
              fail(Exit::Usage, "", "CANDIDATE is required");
            }
            RunPipeline baseline(context, options->program, options->baseline, TOP_TILES,
                                 TilePrograms::LetGoWithMemory);
            // Two runs of one program share what is read of it (a candidate at
            // another granularity reads the program again: the baseline's is let
            // go as its board is profiled).
            const auto candidate =
                options->program_b.empty()
                    ? std::make_unique<RunPipeline>(context, baseline, options->candidate)
                    : std::make_unique<RunPipeline>(context, options->program_b, options->candidate,
                                                    TOP_TILES, TilePrograms::LetGoWithMemory);
            // The baseline's figures are taken, and its shape let go, before
            // the candidate's is built.
            const auto old_length = baseline.shape().measured().timing.length;
            const auto before = stretches_of(baseline.shape());
            baseline.let_timelines_go();
            const auto& after = candidate->shape();
            const auto new_length = after.measured().timing.length;
            auto [regressed, out] =
                verdict(old_length, new_length, baseline.run().path, candidate->run().path);
            // The baseline's stretches come first and the candidate's second, the same order as in
            // the verdict; --top limits the rows.
            out += stretches_that_grew(before, stretches_of(after), options->top);
            write_output("-", out, false);
            if (regressed) {
              throw ToolError{Exit::Regressed, "", {}};
            }
          }};
}

} // namespace vorn_profile
