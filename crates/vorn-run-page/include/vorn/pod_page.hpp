// The pod page: one self-contained HTML file (styles inline, no script,
// nothing fetched) that shows a pod's run on its aligned time: what to fix,
// the boards at every pod synchronization (who arrived last and how long the
// others waited, coloured by it), the critical path across boards, the
// waiting charged to its causes and the boards' clocks, each board linked to
// its own run page. Every name is text, escaped, and isolated (a <bdi>) so
// that its direction never turns the sentence around it.
#pragma once

#include <vorn/pod_analysis.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_run_page {

/// What the pod page shows.
struct PodPageInput {
  /// The pod file's name, say.
  std::string_view title;
  const vorn_model::Pod& pod;
  const vorn_analysis::PodAlignment& alignment;
  const vorn_analysis::PodAnalysis& analysis;
  /// Each board's part of the pod's run (its length).
  const std::vector<vorn_analysis::BoardRun>& boards;
  const std::vector<vorn_analysis::PodFinding>& findings;
  /// The clock of the pod's time (board 0's), for microseconds.
  std::uint64_t clock_hz;
  /// Each board's run page, as a link relative to the pod page
  /// (vorn_text::sibling_link).
  const std::vector<std::string>& board_pages;
  /// Each stretch of the critical path in words, as the summary gives it.
  const std::vector<std::string>& path_words;
};

/// Appends the pod page's HTML to `out`.
void write_pod_page(std::string& out, const PodPageInput& input);

} // namespace vorn_run_page
