/*
 * Renders the run page and the memory map page and writes them to files. The run page draws on a
 * pipeline, which builds what it does not hold yet, so a failure on the run's data can surface
 * here. The memory page goes to its file piece by piece instead.
 */
#include "pages.hpp"

#include "io.hpp"
#include "progress.hpp"
#include "run_tables.hpp"

#include <vorn/memory_map.hpp>
#include <vorn/run_page.hpp>

#include <filesystem>

namespace vorn_profile {

std::string run_page_html(RunPipeline& run, const std::string& memory_page,
                          const std::optional<vorn_run_page::BoardOfPod>& pod) {
  const auto& analysis = run.analysis();
  const auto& diagnosis = run.diagnosis();
  const auto& device = run.run().model.run().device;
  // A run without a device record gets an empty provenance.
  const std::string provenance = device ? device_text(*device) : std::string();
  std::string page;
  // The title is the file name alone: runs/a.run gives a.run.
  vorn_run_page::write_run_page(page,
                                {.title = std::filesystem::path(run.run().path).filename().string(),
                                 .provenance = provenance,
                                 .analysis = analysis,
                                 .shape = run.shape(),
                                 .diagnosis = diagnosis,
                                 .memory_size = run.memory_size(),
                                 .memory_page = memory_page,
                                 .pod = pod});
  return page;
}

void write_run_page(const Context& context, RunPipeline& run, const std::string& memory_page,
                    const std::string& output, bool force) {
  Progress progress(context, "writing " + output);
  // The page is rendered before write_output is entered, so a run that cannot be analysed fails
  // without reaching the output.
  write_output(output, run_page_html(run, memory_page, std::nullopt), force);
}

void write_memory_page(const std::string& program_path, const vorn_model::ProgramOutline& outline,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       const std::string& output, bool force) {
  OutputFile file(output, force);
  vorn_memory_map::write_memory_page([&file](std::string_view bytes) { file.write(bytes); },
                                     outline, memory,
                                     std::filesystem::path(program_path).filename().string());
  // Reached only when no piece threw while being written.
  file.commit();
}

} // namespace vorn_profile
