// The two pages the tool writes: the run page (what happened on the board,
// who held it back, what to fix) and the memory map page of a program.
#pragma once

#include "context.hpp"
#include "loading.hpp"
#include "pipeline.hpp"

#include <vorn/run_page.hpp>

#include <optional>
#include <string>

namespace vorn_profile {

/// The run page of `run`, its memory section linked to `memory_page` unless
/// it is empty; for a board of a pod, `pod` says which and links the pod's
/// page.
[[nodiscard]] std::string run_page_html(RunPipeline& run, const std::string& memory_page,
                                        const std::optional<vorn_run_page::BoardOfPod>& pod);

/// Writes the run page of `run` to `output`; its memory section links to
/// `memory_page` unless it is empty.
void write_run_page(const Context& context, RunPipeline& run, const std::string& memory_page,
                    const std::string& output, bool force);

/// Writes the memory map page of the program file at `program_path`, with
/// `outline`, to `output`.
void write_memory_page(const std::string& program_path, const vorn_model::ProgramOutline& outline,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       const std::string& output, bool force);

} // namespace vorn_profile
