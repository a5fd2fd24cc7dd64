/*
 * Turns an analysed run into the text of its summary, starting with the findings and going on to
 * totals, synchronizations, compute phases, kernels, exchanges and memory. The figures come ready
 * from the pipeline's analysis and diagnosis; the code here mainly selects, orders and formats
 * them, appending each section to one string. Lists that need another order are copied before
 * sorting, so the shared analysis stays as it was. Ranked tables stop at `top` rows, while compute
 * phases and exchanges are shown in full.
 */
#include "summary_text.hpp"

#include "run_tables.hpp"
#include "table.hpp"

#include <vorn/numbers.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>

namespace vorn_profile {

namespace {

/// Names of kernels and operations wider than this go on a line of their own
/// in the tables, so that the tables fit in COLUMNS.
constexpr std::size_t NAME_COLUMN = 24;
/// The slowest tiles a compute phase's row names (--json has them all).
constexpr std::size_t SLOWEST_SHOWN = 5;

/// A ratio or a mean with two decimals, rounded half up.
std::string two_decimals_text(double value) {
  // Works in whole hundredths: 1.276 becomes 127.6, rounds to 128 and prints as 1.28. The value
  // must be finite and not negative, because the rounded number is cast to an unsigned type.
  return vorn_text::hundredths_text(static_cast<std::uint64_t>(std::llround(value * 100)));
}

/// What to fix, findings first: see summary_text.
std::string findings_text(RunPipeline& run, std::string_view whatif, std::size_t top,
                          std::string_view first_note) {
  const auto& analysis = run.analysis();
  const auto& diagnosis = run.diagnosis();
  const auto& findings = diagnosis.findings;
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  std::string out;
  // Path kernels and memory findings do not count as defects. A list holding only those still gets
  // the line saying that nothing costly was found, followed by the findings themselves.
  bool any_defect = false;
  for (const auto& finding : findings) {
    any_defect = any_defect || (finding.kind != vorn_analysis::Finding::Kind::PathKernel &&
                                finding.kind != vorn_analysis::Finding::Kind::Memory);
  }
  out += wrapped_text("What to fix: defects first (those whose fix saves " +
                          vorn_text::share_text(vorn_analysis::DEFECT_FLOOR_PER_MILLE, 1000) +
                          " of the run or more), each by the cycles a replay of its fix saves",
                      "  ", "") +
         "\n";
  // A diagnosis that reports something it could not see takes precedence: the line saying that no
  // defect was found is then left out, as it would claim too much.
  if (!diagnosis.unseen.empty()) {
    out += wrapped_text(diagnosis.unseen, "   ");
  } else if (!any_defect) {
    out += "   No slow tile, imbalanced phase or costly synchronization saves " +
           vorn_text::share_text(vorn_analysis::DEFECT_FLOOR_PER_MILLE, 1000) +
           " of the run or more.\n";
  }
  for (std::size_t index = 0; index < std::min(top, findings.size()); ++index) {
    const auto& finding = findings[index];
    auto headline = std::to_string(index + 1) + ". " + vorn_text::printable_text(finding.title);
    // The saving is optional; without one the headline is the title alone. With one, it is given
    // in cycles, in microseconds and as a share of the run: 1330 cycles at 1330 MHz read as 1.000
    // us.
    if (finding.saving) {
      headline += ": saves " + number_text(*finding.saving) + " cycles = " + us(*finding.saving) +
                  " us (" + vorn_text::share_text(*finding.saving, analysis.run_cycles) +
                  " of the run)";
    }
    out += wrapped_text(headline, "   ", "");
    out += wrapped_text(vorn_text::printable_text(finding.evidence), "   ");
    // A replay line needs a command to extend and an edit made of options. An edit that starts
    // with a parenthesis is not put on a command line, and a caller can drop all replay lines by
    // passing an empty `whatif`.
    if (!finding.edit.empty() && !finding.edit.starts_with("(") && !whatif.empty()) {
      out += "   replay: " + std::string(whatif) + vorn_text::option_words(finding.edit) + "\n";
    }
    // The note belongs to the first finding, so it is not printed when there are no findings.
    if (index == 0 && !first_note.empty()) {
      out += wrapped_text(first_note, "   ");
    }
  }
  // Tells the reader that the list was cut: 12 findings with a `top` of 5 give "7 more".
  if (findings.size() > top) {
    out += "   (" + number_text(findings.size() - top) + " more; --top shows them)\n";
  }
  return out;
}

} // namespace

std::string summary_text(RunPipeline& run, std::string_view whatif, std::size_t top,
                         std::string_view first_note) {
  const auto& analysis = run.analysis();
  std::string out = findings_text(run, whatif, top, first_note) + "\n";
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  // The four parts of tile time are summed to serve as their own denominator, so the shares on the
  // tile time line add up to the whole, apart from rounding.
  const auto board_total = analysis.board.compute + analysis.board.exchange +
                           analysis.board.synchronization + analysis.board.idle;
  out += "Run: " + number_text(analysis.tiles.size()) + " tiles, " +
         number_text(analysis.run_cycles) + " cycles = " + us(analysis.run_cycles) + " us at " +
         clock_text(analysis.clock_hz) + "\n";
  // Present only when the run carries a device description; other runs skip these lines.
  if (const auto& device = run.run().model.run().device) {
    out += "Made by the simulated device:\n" +
           wrapped_text(vorn_text::printable_text(device_text(*device)), "  ");
  }
  out += "Tile time: compute " + vorn_text::share_text(analysis.board.compute, board_total) +
         ", exchange " + vorn_text::share_text(analysis.board.exchange, board_total) +
         ", synchronization " + vorn_text::share_text(analysis.board.synchronization, board_total) +
         ", idle " + vorn_text::share_text(analysis.board.idle, board_total) + "\n";
  // The denominator differs from the one above: every tile counts for the full length of the run.
  // Two tiles in a run of 100 cycles with 150 compute cycles between them give 150 of 200, or 75%.
  out +=
      "Bulk-synchronous efficiency: " +
      vorn_text::share_text(analysis.board.compute, analysis.tiles.size() * analysis.run_cycles) +
      " (busy tile-time over tiles x run length)\n";
  const auto balanced = run.diagnosis().balanced_saving;
  out += "Balancing every compute phase saves " + number_text(balanced) +
         " cycles = " + us(balanced) + " us (" +
         vorn_text::share_text(balanced, analysis.run_cycles) +
         " of the run)\n  (replayed: each working tile at its phase's median, as whatif "
         "--balance all)\n";

  // A copy, because the analysis is read through a const reference and must keep its own order.
  auto synchronizations = analysis.synchronizations;
  // Swapping a and b for held_back alone puts the largest first, while ties go by rising phase and
  // then epoch. Values of 50 at phase 3, 80 at phase 7 and 50 at phase 1 come out as 80, then 50
  // at phase 1, then 50 at phase 3.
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
    // The longest wait of any arrival, which is separate from held_back: waits of 0, 40 and 15
    // give 40. It stays 0 when no arrivals are listed.
    std::uint64_t longest = 0;
    for (const auto& arrival : sync.arrivals) {
      longest = std::max(longest, arrival.wait);
    }
    syncs.row({number_text(sync.phase), number_text(sync.epoch), number_text(sync.straggler),
               number_text(sync.held_back), us(sync.held_back), number_text(longest),
               number_text(sync.cost)});
  }
  syncs.print(out);

  out += critical_path_text(run, top);

  out += "\nCompute phases (busy cycles per working tile)\n\n";
  Table phases(
      {"phase", "kernel", "slowest", "median", "imbalance", "slowest/mean", "slowest tiles"});
  // Not limited by `top`: every compute phase gets a row, in the order of the analysis.
  for (const auto& phase : analysis.compute_phases) {
    std::string tiles;
    for (std::size_t index = 0; index < phase.slowest_tiles.size(); ++index) {
      // Checked before a tile is added, so the dots appear only if a sixth tile exists: seven
      // tiles show five and the dots, exactly five show no dots.
      if (index == SLOWEST_SHOWN) {
        tiles += " ...";
        break;
      }
      tiles += (tiles.empty() ? "" : " ") + number_text(phase.slowest_tiles[index]);
    }
    phases.row({number_text(phase.phase), phase.kernel, number_text(phase.slowest),
                number_text(phase.median), number_text(phase.imbalance),
                two_decimals_text(phase.imbalance_ratio), tiles});
  }
  phases.print(out);

  out += "\nTiles that held the board back most as the last at a synchronization\n\n";
  Table stragglers({"tile", "held back", "times", "at phase/epoch"});
  // Rows are taken in the order the analysis gives, without sorting here, so its first entries are
  // the ones that survive the cut.
  for (std::size_t index = 0; index < std::min(top, analysis.stragglers.size()); ++index) {
    const auto& straggler = analysis.stragglers[index];
    std::string where;
    // Names at most eight places as phase/epoch to keep the row short. The "times" column still
    // counts all of them, so a tile that was last 12 times shows 12, eight places and dots.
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

  // Shared by kernels and operations, which have the same statistics. It appends to `out` through
  // the captured reference, so the order of the calls below is the order of the sections.
  const auto groups = [&](const std::vector<vorn_analysis::Group>& list, std::string_view title) {
    out += "\n" + std::string(title) +
           " (cycles per step; where: the tile/phase/epoch of the longest step)\n\n";
    Table table({"name", "steps", "total", "mean", "min", "median", "p90", "p99", "max", "where"});
    // Kernel and operation names can be long; folding moves such a name to its own line instead of
    // widening the column for every row.
    table.fold_first_column(NAME_COLUMN);
    for (std::size_t index = 0; index < std::min(top, list.size()); ++index) {
      const auto& group = list[index];
      // Where the longest step ran, so that the maximum can be traced to one tile, phase and
      // epoch.
      const auto& at = group.maximum_at;
      table.row({group.name, number_text(group.cycles.count), number_text(group.cycles.total),
                 two_decimals_text(group.cycles.mean), number_text(group.cycles.minimum),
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
    // Adds up the cycles of the phase's epochs: epochs of 100 and 120 cycles show 2 epochs and 220
    // cycles. The bandwidth figures are not computed from this sum but taken from the analysis.
    std::uint64_t cycles = 0;
    for (const auto epoch : exchange.epoch_cycles) {
      cycles += epoch;
    }
    exchanges.row({number_text(exchange.phase), bytes_text(exchange.bytes),
                   number_text(exchange.epoch_cycles.size()), number_text(cycles),
                   two_decimals_text(exchange.board_bytes_per_cycle),
                   number_text(exchange.fastest_tile),
                   two_decimals_text(exchange.fastest_tile_bytes_per_cycle)});
  }
  exchanges.print(out);

  // The peak belongs to one tile at one phase, not to the board as a whole.
  const auto& peak = analysis.highest_memory;
  out += "\nMemory: the fullest tile is " + number_text(peak.tile) + " with " +
         bytes_text(peak.bytes) + " live at phase " + number_text(peak.phase) + "\n\n";
  auto regions = analysis.highest_memory_regions;
  // The operands are swapped to put the largest regions first, so that cutting at `top` leaves out
  // the smaller ones.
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

} // namespace vorn_profile
