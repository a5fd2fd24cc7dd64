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
#include <map>

namespace vorn_profile {
namespace {

/// Names of kernels and operations wider than this go on a line of their own
/// in the tables, so that the tables fit in COLUMNS.
constexpr std::size_t NAME_COLUMN = 24;
/// The slowest tiles a compute phase's row names (--json has them all).
constexpr std::size_t SLOWEST_SHOWN = 5;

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

std::string device_text(const vorn_model::DeviceRecord& device) {
  std::string out = "seed " + std::to_string(device.seed) + ", jitter " +
                    std::to_string(device.jitter_per_mille) + " per mille";
  for (const auto& slow : device.slow_tiles) {
    out += ", tile " + std::to_string(slow.tile) + " slow in phase " + std::to_string(slow.phase) +
           " by " + std::to_string(slow.extra_cycles) + " cycles";
  }
  for (const auto& kernel : device.kernel_factors) {
    out += ", " + kernel.kernel + " x" + vorn_model::factor_text(kernel.factor);
  }
  if (device.exchange_factor != vorn_model::Factor{}) {
    out += ", exchanges x" + vorn_model::factor_text(device.exchange_factor);
  }
  if (device.start_cycle) {
    out += ", counters from " + std::to_string(*device.start_cycle);
  }
  return out;
}

namespace {

/// A finding's edit as shell words: options ("--tile 10:5:-300 --kernel
/// NAME=0.9"), each with its value, which may hold a kernel's name.
std::string edit_words(std::string_view edit) {
  std::string out;
  while (!edit.empty()) {
    const auto next = edit.find(" --", 1);
    const auto option = edit.substr(0, next);
    const auto space = option.find(' ');
    out += " " + vorn_text::shell_word(option.substr(0, space));
    if (space != std::string_view::npos) {
      out += " " + vorn_text::shell_word(option.substr(space + 1));
    }
    edit = next == std::string_view::npos ? std::string_view() : edit.substr(next + 1);
  }
  return out;
}

} // namespace

std::string findings_text(const RunReport& report, std::string_view whatif, std::size_t top,
                          std::string_view first_note) {
  const auto& analysis = report.analysis;
  const auto& findings = report.diagnosis.findings;
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  std::string out;
  bool any_defect = false;
  for (const auto& finding : findings) {
    any_defect = any_defect || (finding.kind != vorn_analysis::Finding::Kind::PathKernel &&
                                finding.kind != vorn_analysis::Finding::Kind::Memory);
  }
  out += wrapped_text("What to fix: defects first (those whose fix saves " +
                          share_of(vorn_analysis::DEFECT_FLOOR_PER_MILLE, 1000) +
                          " of the run or more), each by the cycles a replay of its fix saves",
                      "  ", "") +
         "\n";
  if (!report.diagnosis.unseen.empty()) {
    out += wrapped_text(report.diagnosis.unseen, "   ");
  } else if (!any_defect) {
    out += "   No slow tile, imbalanced phase or costly synchronization saves " +
           share_of(vorn_analysis::DEFECT_FLOOR_PER_MILLE, 1000) + " of the run or more.\n";
  }
  for (std::size_t index = 0; index < std::min(top, findings.size()); ++index) {
    const auto& finding = findings[index];
    auto headline = std::to_string(index + 1) + ". " + vorn_text::printable_text(finding.title);
    if (finding.saving) {
      headline += ": saves " + number_text(*finding.saving) + " cycles = " + us(*finding.saving) +
                  " us (" + share_of(*finding.saving, analysis.run_cycles) + " of the run)";
    }
    out += wrapped_text(headline, "   ", "");
    out += wrapped_text(vorn_text::printable_text(finding.evidence), "   ");
    if (!finding.edit.empty() && !finding.edit.starts_with("(") && !whatif.empty()) {
      out += "   replay: " + std::string(whatif) + edit_words(finding.edit) + "\n";
    }
    if (index == 0 && !first_note.empty()) {
      out += wrapped_text(first_note, "   ");
    }
  }
  if (findings.size() > top) {
    out += "   (" + number_text(findings.size() - top) + " more; --top shows them)\n";
  }
  return out;
}

std::string critical_path_text(const RunReport& report, std::size_t top) {
  const auto& path = report.diagnosis.path;
  const auto& shape = *report.run.shape;
  const auto& syncs = shape.synchronizations();
  std::string out;
  std::size_t tiles = path.tiles.size();
  out +=
      "\n" +
      wrapped_text("Critical path: " + number_text(path.length) + " cycles through " +
                       number_text(path.segments.size()) + " stretches on " + number_text(tiles) +
                       " tiles (each synchronization waits for its last tile)",
                   "  ", "") +
      "\n";
  Table kernels({"on the path", "cycles", "share"});
  for (std::size_t index = 0; index < std::min(top, path.kernels.size()); ++index) {
    kernels.row({path.kernels[index].name, number_text(path.kernels[index].cycles),
                 share_of(path.kernels[index].cycles, path.length)});
  }
  kernels.print(out);
  out += "\n";
  Table tile_table({"tile", "cycles on the path", "share"});
  for (std::size_t index = 0; index < std::min(top, path.tiles.size()); ++index) {
    tile_table.row({number_text(path.tiles[index].first), number_text(path.tiles[index].second),
                    share_of(path.tiles[index].second, path.length)});
  }
  tile_table.print(out);
  std::vector<std::size_t> longest;
  for (std::size_t index = 0; index < path.segments.size(); ++index) {
    if (!path.segments[index].is_synchronization) {
      longest.push_back(index);
    }
  }
  std::sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) {
    const auto length = [&](std::size_t index) {
      return path.segments[index].end - path.segments[index].start;
    };
    return std::pair{length(b), a} < std::pair{length(a), b};
  });
  out += "\nLongest stretches of the path\n\n";
  Table stretches({"tile", "from", "until", "cycles", "share", "mostly"});
  for (std::size_t rank = 0; rank < std::min(top, longest.size()); ++rank) {
    const auto& segment = path.segments[longest[rank]];
    const auto at = [&](std::optional<std::uint32_t> sync) {
      return sync ? "phase " + number_text(syncs[*sync].phase) + " epoch " +
                        number_text(syncs[*sync].epoch)
                  : std::string("the end");
    };
    std::string from = "the start";
    if (longest[rank] > 0) {
      from = at(path.segments[longest[rank] - 1].synchronization);
    }
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> what;
    for (std::size_t item = 0; item < segment.item_count; ++item) {
      const auto& entry = path.items[segment.first_item + item];
      what[{vorn_analysis::path_item_name(shape, entry), entry.phase}] += entry.cycles;
    }
    const auto most = std::max_element(
        what.begin(), what.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    stretches.row({number_text(shape.logical_tile(segment.tile)), from, at(segment.synchronization),
                   number_text(segment.end - segment.start),
                   share_of(segment.end - segment.start, path.length),
                   most == what.end()
                       ? "-"
                       : most->first.first + " in phase " + number_text(most->first.second)});
  }
  stretches.print(out);
  return out;
}

std::string summary_text(const RunReport& report, std::string_view whatif, std::size_t top,
                         std::string_view first_note) {
  const auto& analysis = report.analysis;
  std::string out = findings_text(report, whatif, top, first_note) + "\n";
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  const auto board_total = analysis.board.compute + analysis.board.exchange +
                           analysis.board.synchronization + analysis.board.idle;
  out += "Run: " + number_text(analysis.tiles.size()) + " tiles, " +
         number_text(analysis.run_cycles) + " cycles = " + us(analysis.run_cycles) + " us at " +
         clock_text(analysis.clock_hz) + "\n";
  if (const auto& device = report.run.timeline->run().run().device) {
    out += "Made by the simulated device:\n" +
           wrapped_text(vorn_text::printable_text(device_text(*device)), "  ");
  }
  out += "Tile time: compute " + share_of(analysis.board.compute, board_total) + ", exchange " +
         share_of(analysis.board.exchange, board_total) + ", synchronization " +
         share_of(analysis.board.synchronization, board_total) + ", idle " +
         share_of(analysis.board.idle, board_total) + "\n";
  out += "Bulk-synchronous efficiency: " + percent_text(analysis.efficiency) +
         " (busy tile-time over tiles x run length)\n";
  const auto balanced = report.diagnosis.balanced_saving;
  out += "Balancing every compute phase saves " + number_text(balanced) +
         " cycles = " + us(balanced) + " us (" + share_of(balanced, analysis.run_cycles) +
         " of the run)\n  (replayed: each working tile at its phase's median, as whatif "
         "--balance all)\n";

  auto synchronizations = analysis.synchronizations;
  std::sort(synchronizations.begin(), synchronizations.end(), [](const auto& a, const auto& b) {
    return std::tie(b.held_back, a.phase, a.epoch) < std::tie(a.held_back, b.phase, b.epoch);
  });
  out +=
      "\nSynchronizations that held the board back most (of " +
      number_text(synchronizations.size()) +
      ")\n"
      "  held back: how long after the tile before it the last tile arrived; longest wait: how\n"
      "  long the first tile to arrive waited for the release (often a tile with little work)\n\n";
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

  out += critical_path_text(report, top);

  out += "\nCompute phases (busy cycles per working tile)\n\n";
  Table phases(
      {"phase", "kernel", "slowest", "median", "imbalance", "slowest/mean", "slowest tiles"});
  for (const auto& phase : analysis.compute_phases) {
    std::string tiles;
    for (std::size_t index = 0; index < phase.slowest_tiles.size(); ++index) {
      if (index == SLOWEST_SHOWN) {
        tiles += " ...";
        break;
      }
      tiles += (tiles.empty() ? "" : " ") + number_text(phase.slowest_tiles[index]);
    }
    phases.row({number_text(phase.phase), phase.kernel, number_text(phase.slowest),
                number_text(phase.median), number_text(phase.imbalance),
                decimal_text(phase.imbalance_ratio), tiles});
  }
  phases.print(out);

  out += "\nTiles that held the board back most as the last at a synchronization\n\n";
  Table stragglers({"tile", "held back", "times", "at phase/epoch"});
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
    stragglers.row({number_text(straggler.tile), number_text(straggler.held_back),
                    number_text(straggler.synchronizations.size()), where});
  }
  stragglers.print(out);

  const auto groups = [&](const std::vector<vorn_analysis::Group>& list, std::string_view title) {
    out += "\n" + std::string(title) +
           " (cycles per step; where: the tile/phase/epoch of the longest step)\n\n";
    Table table({"name", "steps", "total", "mean", "min", "median", "p90", "p99", "max", "where"});
    table.fold_first_column(NAME_COLUMN);
    for (std::size_t index = 0; index < std::min(top, list.size()); ++index) {
      const auto& group = list[index];
      const auto& at = group.maximum_at;
      table.row({group.name, number_text(group.cycles.count), number_text(group.cycles.total),
                 decimal_text(group.cycles.mean), number_text(group.cycles.minimum),
                 number_text(group.cycles.median), number_text(group.cycles.p90),
                 number_text(group.cycles.p99), number_text(group.cycles.maximum),
                 number_text(at.tile) + "/" + number_text(at.phase) + "/" + number_text(at.epoch)});
    }
    table.print(out);
  };
  groups(analysis.kernels, "Kernels");
  groups(analysis.operations, "Operations");

  out +=
      "\nExchanges\n"
      "  board bytes/cycle: the phase's bytes over its epochs' cycles; fastest tile: the tile\n"
      "  that moved most of its own bytes (sent and received) per cycle of its exchange steps\n\n";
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

RunReport report_run(const Context& context, const LoadedProgram& program, const LoadedRun& run,
                     std::size_t top) {
  auto shaped = shape_run(run);
  const auto memory = memory_profile(context, program);
  Progress progress(context, "analysing " + std::to_string(shaped.timeline->tiles().size()) +
                                 " tiles of " + vorn_text::printable_text(run.path));
  auto analysis = vorn_analysis::analyse(*shaped.timeline, memory, top);
  if (!analysis) {
    fail(Exit::DataError, run.path, to_string(analysis.error()));
  }
  auto diagnosis = vorn_analysis::diagnose(*shaped.shape, *analysis, memory.memory_size);
  return RunReport{std::move(shaped), std::move(*analysis), std::move(diagnosis),
                   memory.memory_size};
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
      "summary", "What a run tells: what to fix first (each finding with the saving a replay of "
                 "its fix predicts), the critical path, stragglers, waits, imbalance, kernels, "
                 "exchanges, memory\n\n"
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
            const auto report = report_run(context, program, run, options->top);
            std::string out;
            if (options->json) {
              vorn_analysis::write_summary_json(report.analysis, *report.run.shape,
                                                report.diagnosis, vorn_text::append_to(out));
            } else {
              out = summary_text(report,
                                 command_text(context, {"whatif", options->program, options->run}),
                                 options->top);
            }
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
