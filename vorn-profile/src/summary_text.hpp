// The summary of a run as tables for a terminal, what to fix first: printed
// by summary and by the demo.
#pragma once

#include "pipeline.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_profile {

/// The summary as tables, the findings first; `whatif` is the command line
/// that replays a finding's fix, without its options; `first_note` goes under
/// the first finding; `top` bounds every ranked table.
[[nodiscard]] std::string summary_text(RunPipeline& run, std::string_view whatif, std::size_t top,
                                       std::string_view first_note = {});

} // namespace vorn_profile
