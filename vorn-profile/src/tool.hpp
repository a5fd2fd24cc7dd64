// What every subcommand of vorn-profile shares: the one error type that main
// turns into a message and an exit code, reading input files, writing output
// files whole or not at all, loading and checking programs and runs, progress
// on a terminal, and aligned tables.
#pragma once

#include <vorn/analysis.hpp>
#include <vorn/files.hpp>
#include <vorn/timeline.hpp>
#include <vorn/validation.hpp>
#include <vorn/workload.hpp>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// Exit codes after sysexits.h.
enum class Exit : int {
  Ok = 0,
  Usage = 64,
  DataError = 65,
  NoInput = 66,
  Software = 70,
  CannotCreate = 73,
  IoError = 74,
};

/// A failure of the tool: main prints each line as "vorn-profile: FILE: line"
/// (without the file when there is none) and exits with `exit`.
struct ToolError {
  Exit exit;
  std::string file;
  std::vector<std::string> lines;
};

[[noreturn]] void fail(Exit exit, std::string file, std::string message);

/// What the subcommand on the command line runs once parsing is complete.
std::function<void()>& chosen_subcommand();

/// Makes `command` the one to run when it is on the command line.
void on_run(CLI::App* command, std::function<void()> run);

/// Settings every subcommand reads.
struct Settings {
  /// How this process was started, for commands it suggests.
  std::string command = "vorn-profile";
  bool quiet = false;
  bool no_validate = false;
  unsigned threads = 0;
};

/// The settings of this process, set by main before a subcommand runs.
Settings& settings();

/// The whole content of `path`, or a failure naming it.
[[nodiscard]] std::vector<std::uint8_t> read_input(const std::filesystem::path& path);

/// An output file ("-" is standard output) written through a temporary file in
/// the same directory and renamed into place by `commit`, so that a failure
/// never leaves half a file. An existing file is replaced only with `force`.
class OutputFile {
public:
  OutputFile(std::string path, bool force);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view content);
  void commit();
  /// The temporary file being written, for writers that open it themselves;
  /// empty for standard output.
  [[nodiscard]] const std::string& temporary_path() const { return temporary_; }

private:
  std::string path_;
  std::string temporary_;
  int descriptor_;
};

/// Writes all of `content` as the file `path`, as OutputFile does.
void write_output(const std::string& path, std::string_view content, bool force);

/// A program read from a file, checked unless --no-validate was given.
struct LoadedProgram {
  std::string path;
  vorn_files::Program program;
  std::string sha256;
};

[[nodiscard]] LoadedProgram load_program(const std::string& path);

/// Every tile's profile steps at `granularity`; a builder failure names the
/// tile it happened on.
[[nodiscard]] std::vector<vorn_runtime::ProfileSteps>
profile_program(const LoadedProgram& program, vorn_runtime::ProfileGranularity granularity);

/// A run read from a file, checked against its program, with the profile
/// steps of every program tile at the run's granularity.
struct LoadedRun {
  std::string path;
  vorn_files::Run run;
  std::vector<vorn_runtime::ProfileSteps> profiles;
};

[[nodiscard]] LoadedRun load_run(const std::string& path, const LoadedProgram& program);

/// The decoded report of a run.
[[nodiscard]] vorn_package::ProfileReport decode_run(const LoadedRun& run,
                                                     const LoadedProgram& program);

/// Fails with the problems, one a line, when there are any.
void refuse_problems(const std::string& file,
                     const std::vector<vorn_validation::Problem>& problems);

/// Says what the tool is doing on standard error, only when that is a
/// terminal and --quiet was not given; the line is cleared when done.
class Progress {
public:
  explicit Progress(std::string_view what);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

private:
  bool shown_;
};

/// Rows of cells printed with aligned columns; numbers are right-aligned.
class Table {
public:
  explicit Table(std::vector<std::string> header);
  void row(std::vector<std::string> cells);
  void print(std::string& out) const;

private:
  std::vector<std::vector<std::string>> rows_;
};

/// Adds the option that picks a granularity, "graph", "phase" or "step".
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value);

/// Adds -o/--output and --force.
void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output);

/// The shape of a generated workload.
struct WorkloadOptions {
  std::uint64_t seed = 1;
  std::uint16_t tiles = vorn_exchange::R816_TILE_COUNT;
  std::uint32_t layers = 4;
};

void add_workload_options(CLI::App& command, WorkloadOptions& options);

/// The program of a generated workload.
[[nodiscard]] vorn_files::Program generate_program(const WorkloadOptions& options);

/// The program of logical tile `tile`, or a usage failure naming the file.
[[nodiscard]] std::size_t program_index_of_tile(const LoadedProgram& program, std::uint16_t tile);

/// The simulated device's options for a counter format and start value, with
/// the slow tiles given on the command line.
[[nodiscard]] vorn_workload::DeviceOptions device_options(bool boundary_samples,
                                                          std::optional<std::uint32_t> start_cycle);

/// Runs `program` on the simulated device and returns its run.
[[nodiscard]] vorn_files::Run simulate_run(const LoadedProgram& program,
                                           std::span<const vorn_runtime::ProfileSteps> profiles,
                                           vorn_runtime::ProfileGranularity granularity,
                                           const vorn_workload::DeviceOptions& device);

/// Text helpers for tables.
[[nodiscard]] std::string number_text(std::uint64_t value);
[[nodiscard]] std::string hex_text(std::uint64_t value);
[[nodiscard]] std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz);
[[nodiscard]] std::string bytes_text(std::uint64_t bytes);

// One function a subcommand: each registers its options on `app` and runs from
// the callback it sets.
void add_demo(CLI::App& app);
void add_generate(CLI::App& app);
void add_simulate(CLI::App& app);
void add_steps(CLI::App& app);
void add_decode(CLI::App& app);
void add_memory(CLI::App& app);
void add_validate(CLI::App& app);
void add_export(CLI::App& app);
void add_summary(CLI::App& app);
void add_diff(CLI::App& app);

/// The analysis of `run`; `top` bounds its lists of slowest tiles.
[[nodiscard]] vorn_analysis::Analysis analyse_run(const LoadedProgram& program,
                                                  const LoadedRun& run, std::size_t top = 5);

/// The summary of `run` as tables, or as JSON.
[[nodiscard]] std::string run_summary(const LoadedProgram& program, const LoadedRun& run,
                                      std::size_t top, bool as_json);

/// The memory profile of `program`, or a failure naming its file.
[[nodiscard]] vorn_package::memory_profile::MemoryProfile
memory_profile(const LoadedProgram& program);

/// Writes the memory map page of `program` to `output`.
void write_memory_page(const LoadedProgram& program,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       const std::string& output, bool force);

/// Adds --slow TILE:PHASE:CYCLES (repeatable) and --jitter PER_MILLE for the
/// simulated device.
void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options);

/// Writes the timeline of `run` as `format` ("chrome" or "perfetto").
void export_timeline(const LoadedProgram& program, const LoadedRun& run, std::string_view format,
                     vorn_timeline::TimeUnit unit, const std::string& output, bool force);

} // namespace vorn_profile
