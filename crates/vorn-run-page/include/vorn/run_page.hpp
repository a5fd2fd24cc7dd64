// The run page: one self-contained HTML file (styles, script and data inline,
// nothing fetched) that shows what happened on the board, who held it back
// and what to fix: the findings, a tiles x synchronizations heatmap of waits,
// the critical path on a time axis, the kernels' and operations' statistics
// and every tile's memory peak against its capacity. It embeds per (tile,
// synchronization) figures and the path, not every sample, so that a
// 100-layer run draws at once. Every name is data shown as text.
#pragma once

#include <vorn/diagnosis.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn_run_page {

/// The pod a board's run page belongs to.
struct BoardOfPod {
  /// The pod file's name, say.
  std::string_view pod_title;
  vorn_model::BoardNumber board;
  /// The pod page, as a link relative to this page; empty for none.
  std::string_view pod_page;
  /// The board's synchronizations that are the pod's.
  std::span<const vorn_analysis::PodWait> waits;
};

/// What the page shows of a run.
struct RunPageInput {
  /// A file name, say.
  std::string_view title;
  /// How the run was made, in a line ("seed 1, jitter 20 per mille, ..."); empty
  /// for a device's own run.
  std::string_view provenance;
  const vorn_analysis::Analysis& analysis;
  const vorn_analysis::RunShape& shape;
  const vorn_analysis::Diagnosis& diagnosis;
  /// Bytes of a tile's memory.
  std::uint64_t memory_size;
  /// A link to the memory map page (relative to the page); empty for none.
  std::string_view memory_page;
  /// For a board's page of a pod: which pod and board, and where the pod's
  /// page is.
  std::optional<BoardOfPod> pod = std::nullopt;
};

/// Synchronizations whose fix (their last tile arriving with the one before)
/// the page replays exactly, those that held the board back most; the others
/// show what they held back, which bounds the saving.
inline constexpr std::size_t REPLAYED_SYNCHRONIZATIONS = 32;

/// Operations the page lists, those with the most cycles.
inline constexpr std::size_t LISTED_OPERATIONS = 2000;

/// The page's data as JSON, as the page embeds it:
///   {"title", "provenance", "unseen" (what the granularity hides),
///    "defect_floor_per_mille", "run_cycles", "run_us" (its microseconds),
///    "efficiency" (a share),
///    "phases": [[kind, kernel], ...],
///    "tiles": [logical, physical, ...] (two numbers a tile, in run order),
///    "syncs": [[phase, epoch, release, cost, releaser, held_back, saving,
///      pod synchronization, waited for], ...]
///      (releaser a tile position; saving -1 where not replayed; the pod
///      synchronization's number, -1 for the board's own, and whom the board
///      waited for there, "board 2"),
///    "waits": [[wait per tile position, -1 where the tile is not there], ...]
///      (one list a synchronization),
///    "path": [[tile position, start, end, sync (-1 at the end), is_sync, label, phase], ...],
///    "labels": [...],
///    "findings": [{"kind", "title", "evidence", "edit", "saving", "saving_us",
///    "saving_share" (of the run), "tile", "phase", "at_sync"}, ...] (-1 for none), "kernels",
///    "operations": [[name, steps, total, mean x 100, median, p99, max,
///      max tile, max phase, max epoch], ...], "operations_total",
///    "memory_size", "memory": [[logical, peak bytes, peak phase], ...],
///    "memory_page",
///    "pod": {"title", "board", "page"} (null for a run of its own)}
/// Numbers of 2^53 or more, which a page's script could not hold exactly,
/// are written as -1; the texts of shares and microseconds are written
/// here, by the rules every output follows, not worked out by the page.
[[nodiscard]] std::string run_page_data(const RunPageInput& input);

/// Appends the page to `out`.
void write_run_page(std::string& out, const RunPageInput& input);

} // namespace vorn_run_page
