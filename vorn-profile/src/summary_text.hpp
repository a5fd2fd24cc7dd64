// The summary of a run as tables for a terminal, what to fix first: printed
// by summary and by the demo.
#pragma once

#include "pipeline.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_profile {

/// A finding's edit as shell words, each after a space: its options
/// ("--tile 10:5:-300 --kernel NAME=0.9"), each with its value, which may
/// hold a kernel's name, quoted as a shell reads them back.
[[nodiscard]] std::string edit_words(std::string_view edit);

/// The summary as tables, the findings first; `whatif` is the command line
/// that replays a finding's fix, without its options; `first_note` goes under
/// the first finding; `top` bounds every ranked table.
[[nodiscard]] std::string summary_text(RunPipeline& run, std::string_view whatif, std::size_t top,
                                       std::string_view first_note = {});

} // namespace vorn_profile
