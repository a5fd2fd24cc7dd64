// vorn-profile summary: what a run tells, as aligned tables for a terminal or
// JSON for scripts: where the time went, who arrived last at the
// synchronizations and by how much, how unbalanced each compute phase was, the
// kernels' step times, the exchanges' bandwidth and the memory peak.
#include "error.hpp"
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"
#include "table.hpp"

#include <vorn/analysis.hpp>

#include <algorithm>
#include <cstdio>

namespace vorn_profile {
namespace {

std::string percent_text(double share) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f%%", 100.0 * share);
  return buffer;
}

std::string decimal_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

std::string share_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? "-" : percent_text(static_cast<double>(part) / static_cast<double>(whole));
}

} // namespace

std::string summary_text(const vorn_analysis::Analysis& analysis, std::size_t top) {
  std::string out;
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  const auto board_total = analysis.board.compute + analysis.board.exchange +
                           analysis.board.synchronization + analysis.board.idle;
  out += "Run: " + number_text(analysis.tiles.size()) + " tiles, " +
         number_text(analysis.run_cycles) + " cycles = " + us(analysis.run_cycles) + " us at " +
         clock_text(analysis.clock_hz) + "\n";
  out += "Tile time: compute " + share_of(analysis.board.compute, board_total) + ", exchange " +
         share_of(analysis.board.exchange, board_total) + ", synchronization " +
         share_of(analysis.board.synchronization, board_total) + ", idle " +
         share_of(analysis.board.idle, board_total) + "\n";
  out += "Bulk-synchronous efficiency: " + percent_text(analysis.efficiency) +
         " (busy tile-time over tiles x run length)\n";
  out += "Perfectly balanced compute phases would save " + number_text(analysis.balanced_saving) +
         " cycles = " + us(analysis.balanced_saving) + " us (" +
         share_of(analysis.balanced_saving, analysis.run_cycles) + " of the run)\n";

  auto synchronizations = analysis.synchronizations;
  std::sort(synchronizations.begin(), synchronizations.end(), [](const auto& a, const auto& b) {
    return std::tie(b.held_back, a.phase, a.epoch) < std::tie(a.held_back, b.phase, b.epoch);
  });
  out += "\nSynchronizations that held the board back most (of " +
         number_text(synchronizations.size()) + ")\n\n";
  Table syncs({"phase", "epoch", "last tile", "held back", "us", "longest wait", "cost"});
  for (std::size_t index = 0; index < std::min(top, synchronizations.size()); ++index) {
    const auto& sync = synchronizations[index];
    std::uint64_t longest = 0;
    for (const auto& arrival : sync.arrivals) {
      longest = std::max(longest, arrival.wait);
    }
    syncs.row({number_text(sync.phase), number_text(sync.epoch), number_text(sync.straggler),
               number_text(sync.held_back), us(sync.held_back), number_text(longest),
               number_text(sync.cost)});
  }
  syncs.print(out);

  out += "\nCompute phases (busy cycles per tile)\n\n";
  Table phases(
      {"phase", "kernel", "slowest", "median", "imbalance", "slowest/mean", "slowest tiles"});
  for (const auto& phase : analysis.compute_phases) {
    std::string tiles;
    for (const auto tile : phase.slowest_tiles) {
      tiles += (tiles.empty() ? "" : " ") + number_text(tile);
    }
    phases.row({number_text(phase.phase), phase.kernel, number_text(phase.slowest),
                number_text(phase.median), number_text(phase.imbalance),
                decimal_text(phase.imbalance_ratio), tiles});
  }
  phases.print(out);

  out += "\nTiles most often last at a synchronization\n\n";
  Table stragglers({"tile", "times", "at phase/epoch"});
  for (std::size_t index = 0; index < std::min(top, analysis.stragglers.size()); ++index) {
    const auto& straggler = analysis.stragglers[index];
    std::string where;
    for (std::size_t at = 0; at < std::min<std::size_t>(8, straggler.synchronizations.size());
         ++at) {
      where += (where.empty() ? "" : " ") + number_text(straggler.synchronizations[at].first) +
               "/" + number_text(straggler.synchronizations[at].second);
    }
    if (straggler.synchronizations.size() > 8) {
      where += " ...";
    }
    stragglers.row(
        {number_text(straggler.tile), number_text(straggler.synchronizations.size()), where});
  }
  stragglers.print(out);

  const auto groups = [&](const std::vector<vorn_analysis::Group>& list, std::string_view title) {
    out += "\n" + std::string(title) + " (cycles per step)\n\n";
    Table table({"name", "steps", "total", "mean", "min", "median", "p90", "p99", "max"});
    for (std::size_t index = 0; index < std::min(top, list.size()); ++index) {
      const auto& group = list[index];
      table.row({group.name, number_text(group.cycles.count), number_text(group.cycles.total),
                 decimal_text(group.cycles.mean), number_text(group.cycles.minimum),
                 number_text(group.cycles.median), number_text(group.cycles.p90),
                 number_text(group.cycles.p99), number_text(group.cycles.maximum)});
    }
    table.print(out);
  };
  groups(analysis.kernels, "Kernels");
  groups(analysis.operations, "Operations");

  out += "\nExchanges\n\n";
  Table exchanges({"phase", "bytes", "epochs", "cycles", "board bytes/cycle", "fastest tile",
                   "its bytes/cycle"});
  for (const auto& exchange : analysis.exchanges) {
    std::uint64_t cycles = 0;
    for (const auto epoch : exchange.epoch_cycles) {
      cycles += epoch;
    }
    exchanges.row({number_text(exchange.phase), bytes_text(exchange.bytes),
                   number_text(exchange.epoch_cycles.size()), number_text(cycles),
                   decimal_text(exchange.board_bytes_per_cycle), number_text(exchange.fastest_tile),
                   decimal_text(exchange.fastest_tile_bytes_per_cycle)});
  }
  exchanges.print(out);

  const auto& peak = analysis.highest_memory;
  out += "\nMemory: the fullest tile is " + number_text(peak.tile) + " with " +
         bytes_text(peak.bytes) + " live at phase " + number_text(peak.phase) + "\n\n";
  auto regions = analysis.highest_memory_regions;
  std::sort(regions.begin(), regions.end(),
            [](const auto& a, const auto& b) { return b.size < a.size; });
  Table memory({"address", "size", "category", "name"});
  for (std::size_t index = 0; index < std::min(top, regions.size()); ++index) {
    memory.row({hex_text(regions[index].address), bytes_text(regions[index].size),
                regions[index].category, regions[index].name});
  }
  memory.print(out);
  return out;
}

vorn_analysis::Analysis analyse_run(const Context& context, const LoadedProgram& program,
                                    const LoadedRun& run, std::size_t top) {
  const auto timeline = build_timeline(run, vorn_timeline::TimeUnit::Cycles);
  const auto memory = memory_profile(context, program);
  Progress progress(context, "analysing " + std::to_string(timeline.tiles().size()) + " tiles of " +
                                 run.path);
  auto analysis = vorn_analysis::analyse(timeline, memory, top);
  if (!analysis) {
    fail(Exit::DataError, run.path, to_string(analysis.error()));
  }
  return std::move(*analysis);
}

Subcommand add_summary(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::size_t top = 5;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "summary", "What a run tells: stragglers, waits, imbalance, kernels, exchanges, memory\n\n"
                 "Example:\n  vorn-profile summary program.json run.vrun --top 10");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program")->required();
  command->add_option("--top", options->top, "Rows of each ranked table (default 5)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  return {command, [options](const Context& context) {
            const auto program = load_program(context, options->program);
            const auto run = load_run(context, options->run, program);
            const auto analysis = analyse_run(context, program, run, options->top);
            std::string out;
            if (options->json) {
              vorn_analysis::write_summary_json(analysis, vorn_text::append_to(out));
            } else {
              out = summary_text(analysis, options->top);
            }
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
