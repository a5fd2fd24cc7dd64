// A pod's run read whole: each board's run through its pipeline, one board at
// a time, the clocks aligned, and what the pod's time tells.
#pragma once

#include "context.hpp"
#include "pods.hpp"

#include <vorn/pod_analysis.hpp>

#include <string>

namespace vorn_profile {

/// A pod whose boards' runs are read and aligned.
struct PodRun {
  LoadedPod pod;
  std::vector<vorn_analysis::BoardRun> boards;
  /// The clock of the pod's time (board 0's), for its microseconds.
  std::uint64_t clock_hz = 0;
  vorn_analysis::PodAlignment alignment;
  vorn_analysis::PodAnalysis analysis;
};

/// Reads every board's run of the pod at `path` against its program, one
/// board at a time, and aligns and analyses them; a board without a run, a
/// run of another program or releases that cannot be aligned are refused
/// naming the board.
[[nodiscard]] PodRun read_pod_run(const Context& context, const std::string& path);

/// The summary of a pod's run, for a terminal.
[[nodiscard]] std::string pod_summary_text(const PodRun& run, std::size_t top);

} // namespace vorn_profile
