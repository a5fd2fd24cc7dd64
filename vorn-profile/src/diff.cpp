// vorn-profile diff: two runs compared phase by phase, kernel by kernel and
// tile group by tile group, what changed most first.
#include "dask.hpp"
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "run_tables.hpp"
#include "table.hpp"

#include <vorn/comparison.hpp>
#include <vorn/numbers.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace vorn_profile {
namespace {

// Looks for a missing side before asking for the ratio, so a row that one run lacks says which run
// has it. "-" is left for a row both runs have but whose ratio cannot be given.
std::string ratio_text(const vorn_analysis::Difference& row) {
  if (!row.a) {
    return "only in B";
  }
  if (!row.b) {
    return "only in A";
  }
  const auto ratio = row.ratio();
  if (!ratio) {
    return "-";
  }
  // B/A of two 64-bit counts has at most 20 digits before the point, so with the point, three
  // decimals and the terminator it fits in 32 bytes. A ratio of 1.25 prints as "1.250".
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", *ratio);
  return buffer;
}

// A count the run does not have shows as "-", which keeps it apart from a measured 0.
std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? number_text(*value) : "-";
}

// Appends to `out` and never clears it, so the notes the caller put there stay in front.
// `clock_hz` turns the cycles of both runs into microseconds, and `top` bounds the rows of each
// table but not its count of changes.
void write_text(std::string& out, const vorn_analysis::Comparison& comparison,
                std::uint64_t clock_hz, std::size_t top) {
  const auto us = [&](std::int64_t cycles) {
    // The size is negated as an unsigned number because the most negative 64-bit value has no
    // positive signed counterpart. For -5 the cast gives 2^64 - 5, and 0 minus that wraps round to
    // 5; the sign is put back from `cycles` itself.
    const auto size =
        cycles < 0 ? 0 - static_cast<std::uint64_t>(cycles) : static_cast<std::uint64_t>(cycles);
    return vorn_text::with_sign(cycles, microseconds_text(size, clock_hz));
  };
  const auto& run = comparison.run;
  out += "Run length: A " + optional_text(run.a) + " cycles, B " + optional_text(run.b) +
         " cycles, difference " + vorn_text::signed_text(run.difference()) +
         " cycles = " + us(run.difference()) + " us, B/A " + ratio_text(run) + "\n";
  const auto table = [&](const std::vector<vorn_analysis::Difference>& rows, std::string_view title,
                         std::string_view name) {
    std::size_t changed = 0;
    for (const auto& row : rows) {
      // A row that only one run has counts as changed even when its difference is 0, as for a
      // kernel that took 0 cycles in the one run that has it.
      if (row.difference() != 0 || !row.a || !row.b) {
        ++changed;
      }
    }
    // The heading counts over all rows, also those that `top` cuts off below: with 40 rows, 12 of
    // them changed and `top` 10, it says "12 of 40 changed" above ten rows.
    out += "\n" + std::string(title) + ": " + number_text(changed) + " of " +
           number_text(rows.size()) + " changed\n\n";
    Table cells({std::string(name), "A", "B", "B - A", "us", "B/A"});
    // Rows are printed in the order the comparison holds them; nothing is sorted here. The smaller
    // of the two bounds keeps a `top` beyond the table's end from reading past it.
    for (std::size_t index = 0; index < std::min(top, rows.size()); ++index) {
      const auto& row = rows[index];
      cells.row({row.name, optional_text(row.a), optional_text(row.b),
                 vorn_text::signed_text(row.difference()), us(row.difference()), ratio_text(row)});
    }
    cells.print(out);
  };
  table(comparison.phases, "Phases (cycles of the run each accounts for)", "phase");
  table(comparison.kernels, "Kernels (total compute cycles)", "kernel");
  table(comparison.tile_groups, "Tile groups (compute cycles of their tiles)", "tiles");
}

} // namespace

// Only declares the arguments and hands back the action; no file is read until the action runs
// with a context.
Subcommand add_diff(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run_a;
    std::string run_b;
    std::string program_b;
    std::uint32_t group_size = 64;
    std::size_t top = 10;
    bool json = false;
    std::string output;
    bool force = false;
    Cluster cluster;
  };
  // Shared because the parser fills these fields after this function has returned and the action
  // reads them later still. The action captures the pointer by value, which keeps them alive.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "diff",
      "Compare two runs: per phase, kernel and tile group, A, B, B - A and B/A, what changed "
      "most first\n\n"
      "A phase's figure is the part of the run it accounts for: from the end of what came "
      "before on the board (its latest tile) to its own latest end, so the phases add up to "
      "the run. A kernel's is its total compute cycles, a tile group's the compute cycles of "
      "its tiles. Rows only one run has are marked \"only in A\" or \"only in B\".\n\n"
      "Example:\n  vorn-profile diff program.json before.vrun after.vrun\n"
      "  vorn-profile diff old.json old.vrun new.vrun --program-b new.json\n"
      "  vorn-profile diff before/pod.json after/pod.json");
  command
      ->add_option("PROGRAM", options->program, "Program file of run A (and of B), or pod file A")
      ->required();
  command->add_option("RUN_A", options->run_a, "Run file A, the reference, or pod file B")
      ->required();
  // Not required of the parser, since a comparison of pods has only two positional arguments. The
  // action asks for it itself once it knows PROGRAM is no pod file.
  command->add_option("RUN_B", options->run_b, "Run file B, compared with A (none for pods)");
  command->add_option("--program-b", options->program_b,
                      "Program file of run B, when it is another program whose phases and "
                      "kernels match by name");
  add_number_option(*command, "--group-size", options->group_size,
                    "Logical tiles a group (default 64)", 1u, 65536u);
  add_number_option(*command, "--top", options->top, "Rows of each table (default 10)",
                    std::size_t{1}, std::size_t{1000000});
  command->add_flag("--json", options->json, "JSON with every row instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  add_cluster_options(*command, options->cluster);
  return {command, [options](const Context& context) {
            if (gives_shards(options->cluster) && !is_pod_file(options->program)) {
              fail(Exit::Usage, "", "--scheduler: a pod's boards go to a cluster; these are runs");
            }
            // The first argument alone decides the mode. With pods the positions shift: in "diff
            // a/pod.json b/pod.json" the second file lands in `run_a`, so below `program` is pod A
            // and `run_a` is pod B.
            if (is_pod_file(options->program)) {
              if (!options->run_b.empty() || !options->program_b.empty() || options->json) {
                fail(Exit::Usage, "",
                     "pods name their programs and runs in their pod files: vorn-profile diff "
                     "POD_A POD_B (tables only)");
              }
              const auto a = read_pod_run_on(context, options->program, options->cluster);
              const auto b = read_pod_run_on(context, options->run_a, options->cluster);
              // The lengths are unsigned, so both are cast before the subtraction: A at 500 cycles
              // and B at 480 give minus 20, where unsigned arithmetic would wrap round to a huge
              // number.
              std::string out =
                  "Pod A " + vorn_text::printable_text(options->program) + ": " +
                  number_text(a.analysis.length) + " cycles\nPod B " +
                  vorn_text::printable_text(options->run_a) + ": " +
                  number_text(b.analysis.length) + " cycles (B - A " +
                  vorn_text::signed_text(static_cast<std::int64_t>(b.analysis.length) -
                                         static_cast<std::int64_t>(a.analysis.length)) +
                  ")\n\n";
              out += pod_comparison_text(a, b, options->top);
              write_output(options->output, out, options->force);
              return;
            }
            if (options->run_b.empty()) {
              fail(Exit::Usage, "", "RUN_B is required");
            }
            // Decides three things below: whether B gets a pipeline from its own program file,
            // whether A's stretches are taken, and whether the table of grown stretches is printed
            // at all.
            const bool two_programs = !options->program_b.empty();
            // Each run through its program's index; B of the same program shares
            // what A read of it (a B at another granularity reads the program
            // again: A's is let go as its board is profiled).
            RunPipeline run_a(context, options->program, options->run_a, TOP_TILES,
                              TilePrograms::LetGoKeepingPeaks);
            // On the heap because the two cases call different constructors and the choice is made
            // at run time. The second builds B from `run_a`, which is declared first and so is
            // destroyed after it.
            auto run_b =
                two_programs
                    ? std::make_unique<RunPipeline>(context, options->program_b, options->run_b,
                                                    TOP_TILES, TilePrograms::LetGoKeepingPeaks)
                    : std::make_unique<RunPipeline>(context, run_a, options->run_b);
            // A's answers are taken, and what they were built from let go,
            // before B's are built.
            const auto& a = run_a.analysis();
            const auto& a_path = run_a.diagnosis().path;
            // Must come before A's timelines are let go, as it is made from A's shape. With two
            // programs it stays empty, and the same condition further down keeps it from being
            // read.
            const auto a_stretches = two_programs ? RunStretches() : stretches_of(run_a.shape());
            // From here on A is read only through `a`, `a_path` and `a_stretches`. Code added
            // below that needs more of A's shape has to take it above this call.
            run_a.let_timelines_go();
            const auto& b = run_b->analysis();
            const auto& b_path = run_b->diagnosis().path;
            const auto comparison = vorn_analysis::compare(a, b, options->group_size);
            std::string out;
            // The JSON form takes no `top`, and the notes on equal files and clocks, the critical
            // paths and the stretches are part of the text form alone.
            if (options->json) {
              vorn_analysis::write_diff_json(comparison, options->group_size,
                                             vorn_text::append_to(out));
            } else {
              std::error_code error;
              // Compares the files themselves, not the spelling of their paths, so a link to A
              // given as B is noticed too. With the error code passed in, a failed lookup returns
              // false and costs only this remark instead of throwing.
              if (std::filesystem::equivalent(options->run_a, options->run_b, error)) {
                out += "A and B are the same file: every difference is 0\n";
              }
              if (a.clock_hz != b.clock_hz) {
                out += "The runs' clocks differ (A " + number_text(a.clock_hz) + " Hz, B " +
                       number_text(b.clock_hz) +
                       " Hz): figures are cycles, microseconds at A's clock\n";
              }
              // One clock serves both runs so that equal cycles show equal microseconds. With A at
              // 1 GHz and B at 2 GHz, a difference of 2000 cycles reads as 2 us, though B's board
              // passes them in 1 us.
              write_text(out, comparison, a.clock_hz, options->top);
              out += "\nThe critical paths by kernel (A " + number_text(a_path.length) +
                     " cycles, B " + number_text(b_path.length) + " cycles)\n\n";
              out += paths_by_kernel(a_path, b_path, "A", "B", options->top);
              if (!two_programs) {
                out += stretches_that_grew(a_stretches, stretches_of(run_b->shape()), options->top);
              }
            }
            // The report is complete in memory before the output is touched, so a failure in
            // either run's analysis comes before anything is written.
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
