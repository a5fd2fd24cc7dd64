// Loading programs and runs, checked, with failures named after their files.
#include "loading.hpp"

#include "error.hpp"
#include "io.hpp"
#include "progress.hpp"
#include "table.hpp"

#include <vorn/files.hpp>

#include <span>
#include <string_view>

namespace vorn_profile {

void refuse_problems(const std::string& file,
                     const std::vector<vorn_validation::Problem>& problems) {
  if (problems.empty()) {
    return;
  }
  ToolError error{Exit::DataError, file, {}};
  constexpr std::size_t SHOWN = 20;
  for (std::size_t index = 0; index < std::min(problems.size(), SHOWN); ++index) {
    error.lines.push_back(problems[index].where + ": " + problems[index].what);
  }
  if (problems.size() > SHOWN) {
    error.lines.push_back("and " + std::to_string(problems.size() - SHOWN) +
                          " more problems (vorn-profile validate lists them all)");
  }
  error.lines.push_back("refused; --no-validate goes on regardless");
  throw error;
}

namespace {

bool starts_as_run(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
      .starts_with(vorn_files::RUN_MAGIC);
}

} // namespace

LoadedProgram load_program(const Context& context, const std::string& path) {
  InputFile input(path);
  const auto bytes = input.bytes();
  if (starts_as_run(bytes)) {
    fail(Exit::DataError, path,
         "this is a run file, where a program file is expected; the program comes first: "
         "vorn-profile summary PROGRAM RUN");
  }
  Progress progress(context, "reading " + path);
  auto program = vorn_files::read_program(input.text());
  if (!program) {
    fail(Exit::DataError, path, to_string(program.error()));
  }
  LoadedProgram loaded{path, vorn_files::sha256_hex(bytes),
                       vorn_model::ProgramModel(std::move(*program))};
  input.close();
  if (!context.no_validate) {
    refuse_problems(path, vorn_validation::validate_program(loaded.model));
  }
  return loaded;
}

std::vector<vorn_runtime::ProfileSteps>
profile_program(const Context& context, const LoadedProgram& program,
                vorn_runtime::ProfileGranularity granularity) {
  Progress progress(context,
                    "profiling " + std::to_string(program.model.tile_programs().size()) + " tiles");
  auto profiles = program.model.profile(granularity);
  if (!profiles) {
    fail(Exit::DataError, program.path, vorn_model::to_string(profiles.error()));
  }
  return std::move(*profiles);
}

LoadedRun load_run(const Context& context, const std::string& path, const LoadedProgram& program) {
  InputFile input(path);
  const auto bytes = input.bytes();
  if (!starts_as_run(bytes) && !bytes.empty() &&
      (bytes.front() == '{' || bytes.front() == ' ' || bytes.front() == '\n')) {
    fail(Exit::DataError, path,
         "this looks like a program file (JSON), where a run file is expected; the run comes "
         "second: vorn-profile summary PROGRAM RUN");
  }
  auto run = vorn_files::read_run(bytes);
  input.close();
  if (!run) {
    fail(Exit::DataError, path, to_string(run.error()));
  }
  if (run->program_sha256 != program.sha256) {
    fail(Exit::DataError, path,
         "this run belongs to another program: it was recorded for SHA-256 " + run->program_sha256 +
             ", and " + program.path + " has SHA-256 " + program.sha256);
  }
  Progress progress(
      context, "profiling " + number_text(program.model.tile_programs().size()) + " tiles at " +
                   std::string(vorn_model::granularity_name(run->granularity)) + " granularity");
  auto model = vorn_model::RunModel::make(
      program.model, std::move(*run),
      [&](std::size_t done, std::size_t total) { progress.update(done, total, "tiles"); });
  if (!model) {
    fail(Exit::DataError, program.path, vorn_model::to_string(model.error()));
  }
  LoadedRun loaded{path, std::move(*model)};
  if (!context.no_validate) {
    refuse_problems(path, vorn_validation::validate_run(loaded.model, program.sha256));
  }
  return loaded;
}

vorn_timeline::Timeline build_timeline(const LoadedRun& run, vorn_timeline::TimeUnit unit) {
  auto timeline = vorn_timeline::Timeline::build(run.model, unit);
  if (!timeline) {
    fail(Exit::DataError, run.path, to_string(timeline.error()));
  }
  return std::move(*timeline);
}

vorn_package::memory_profile::MemoryProfile memory_profile(const Context& context,
                                                           const LoadedProgram& program) {
  Progress progress(context, "laying out memory");
  auto profile = vorn_runtime::allocator_memory_profile(program.model.program().graph);
  if (!profile) {
    fail(Exit::DataError, program.path, "memory profile: " + to_string(profile.error()));
  }
  return std::move(*profile);
}

} // namespace vorn_profile
