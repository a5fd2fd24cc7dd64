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
#include <string>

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

/// The stretches between synchronizations that grew from `baseline` to
/// `candidate`, two runs of one model.
[[nodiscard]] std::string stretches_that_grew(const vorn_analysis::RunShape& baseline,
                                              const vorn_analysis::RunShape& candidate,
                                              std::size_t top);

} // namespace vorn_profile
