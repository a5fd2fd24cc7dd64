// What the demo writes with the same code as the subcommands that write each
// on its own: programs of generated workloads, runs of the simulated device,
// timelines and databases, the summary and the memory map page.
#pragma once

#include "loading.hpp"
#include "options.hpp"

#include <vorn/analysis.hpp>
#include <vorn/diagnosis.hpp>

#include <memory>

#include <string>
#include <string_view>

namespace vorn_profile {

/// The program of a generated workload (generate.cpp).
[[nodiscard]] vorn_model::Program generate_program(const Context& context,
                                                   const WorkloadOptions& options);

/// Writes the program file of `program` to `output` (generate.cpp).
void write_program_file(const vorn_model::Program& program, const std::string& output, bool force);

/// Runs `program` on the simulated device and returns its run (simulate.cpp).
[[nodiscard]] vorn_model::Run simulate_run(const Context& context, const LoadedProgram& program,
                                           vorn_runtime::ProfileGranularity granularity,
                                           const vorn_workload::DeviceOptions& device);

/// The analysis of `run`; `top` bounds its lists of slowest tiles
/// (summary.cpp).
[[nodiscard]] vorn_analysis::Analysis analyse_run(const Context& context,
                                                  const LoadedProgram& program,
                                                  const LoadedRun& run, std::size_t top = 5);

/// The summary of `analysis` as tables (summary.cpp).
[[nodiscard]] std::string summary_text(const vorn_analysis::Analysis& analysis, std::size_t top);

/// A run's timeline and its shape, which reads the timeline (whatif.cpp).
struct DiagnosedRun {
  std::unique_ptr<vorn_timeline::Timeline> timeline;
  std::unique_ptr<vorn_analysis::RunShape> shape;
};

/// The shape of `run`, or a failure naming its file (whatif.cpp).
[[nodiscard]] DiagnosedRun shape_run(const LoadedRun& run);

/// Two critical paths by kernel side by side, named `a_name` and `b_name`, at
/// most `top` rows (whatif.cpp).
[[nodiscard]] std::string paths_by_kernel(const vorn_analysis::CriticalPath& a,
                                          const vorn_analysis::CriticalPath& b,
                                          const std::string& a_name, const std::string& b_name,
                                          std::size_t top);

/// The synchronizations a replay released with another tile than `before`
/// did, at most `top` of them, as a table (whatif.cpp).
[[nodiscard]] std::string critical_path_moves(const vorn_analysis::RunShape& shape,
                                              const vorn_analysis::Replay& before,
                                              const vorn_analysis::Replay& after, std::size_t top);

/// The stretches between synchronizations that grew from `baseline` to
/// `candidate`, two runs of one program (whatif.cpp).
[[nodiscard]] std::string stretches_that_grew(const vorn_analysis::RunShape& baseline,
                                              const vorn_analysis::RunShape& candidate,
                                              std::size_t top);

/// A run's analysis and diagnosis, with the timeline they read.
struct RunReport {
  DiagnosedRun run;
  vorn_analysis::Analysis analysis;
  vorn_analysis::Diagnosis diagnosis;
  /// Bytes of a tile's memory.
  std::uint64_t memory_size;
};

/// The analysis and diagnosis of `run`; `top` bounds its lists of slowest
/// tiles (summary.cpp).
[[nodiscard]] RunReport report_run(const Context& context, const LoadedProgram& program,
                                   const LoadedRun& run, std::size_t top = 5);

/// The summary as tables, the findings first; `whatif` is the command line
/// that replays a finding's fix, without its options; `first_note` goes under
/// the first finding (summary.cpp).
[[nodiscard]] std::string summary_text(const RunReport& report, std::string_view whatif,
                                       std::size_t top, std::string_view first_note = {});

/// How the simulated device made a run, in a line (summary.cpp).
[[nodiscard]] std::string device_text(const vorn_model::DeviceRecord& device);

/// Writes the run page of `run` with its `report` to `output`; the memory
/// section links to `memory_page` unless it is empty (report.cpp).
void write_run_page(const Context& context, const LoadedRun& run, const RunReport& report,
                    const std::string& memory_page, const std::string& output, bool force);

/// Writes the run as `format`: "chrome", "perfetto" or "sqlite" (export.cpp).
/// `program` may be null (a run read through the program's index) for the
/// traces; the database needs it.
void export_run(const Context& context, const LoadedProgram* program, const LoadedRun& run,
                std::string_view format, vorn_timeline::TimeUnit unit, const std::string& output,
                bool force);

/// Writes the memory map page of `program` to `output` (memory.cpp).
void write_memory_page(const LoadedProgram& program,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       const std::string& output, bool force);

} // namespace vorn_profile
