// The tables and lines that several subcommands print about runs: the device
// that made a run, the critical path, two paths by kernel side by side, the
// synchronizations a replay released with another tile, and the stretches
// between synchronizations that grew from one run to another.
#pragma once

#include "pipeline.hpp"

#include <vorn/analysis.hpp>
#include <vorn/diagnosis.hpp>
#include <vorn/model.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vorn_profile {

/// How the simulated device made a run, in a line.
[[nodiscard]] std::string device_text(const vorn_model::DeviceRecord& device);

/// The run's critical path: by kernel, by tile and its longest stretches, at
/// most `top` rows each.
[[nodiscard]] std::string critical_path_text(RunPipeline& run, std::size_t top);

/// Two critical paths by kernel side by side, named `a_name` and `b_name`, at
/// most `top` rows.
[[nodiscard]] std::string paths_by_kernel(const vorn_analysis::CriticalPath& a,
                                          const vorn_analysis::CriticalPath& b,
                                          const std::string& a_name, const std::string& b_name,
                                          std::size_t top);

/// The synchronizations a replay released with another tile than `before`
/// did, at most `top` of them, as a table.
[[nodiscard]] std::string critical_path_moves(const vorn_analysis::RunShape& shape,
                                              const vorn_analysis::Replay& before,
                                              const vorn_analysis::Replay& after, std::size_t top);

/// A stretch of a run: from one synchronization's release to the next's, or
/// from the last to the end.
struct Stretch {
  std::uint64_t cycles = 0;
  /// The tile that ended it last.
  std::uint16_t tile = 0;
  /// Where the stretch's critical path spent most: "phase 5 gemm".
  std::string mostly;
};
/// A run's stretches, keyed by the synchronization (phase, epoch) each ends
/// at, or none for the end.
using RunStretches = std::map<std::optional<std::pair<std::uint32_t, std::uint32_t>>, Stretch>;

/// The stretches of the run of `shape`.
[[nodiscard]] RunStretches stretches_of(const vorn_analysis::RunShape& shape);

/// The stretches between synchronizations that grew from `baseline` to
/// `candidate`, two runs of one model.
[[nodiscard]] std::string stretches_that_grew(const RunStretches& baseline,
                                              const RunStretches& candidate, std::size_t top);

} // namespace vorn_profile
