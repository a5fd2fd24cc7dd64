// vorn-profile export: a run as a timeline for the viewers people use, Chrome
// trace JSON (Perfetto UI, chrome://tracing, speedscope) or a Perfetto trace,
// streamed to the output a batch of tiles at a time, or as a SQLite database.
#include "error.hpp"
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"

#include <vorn/database.hpp>
#include <vorn/timeline.hpp>

#include <stdexcept>

namespace vorn_profile {

void export_run(const Context& context, const LoadedProgram* program, const LoadedRun& run,
                std::string_view format, vorn_timeline::TimeUnit unit, const std::string& output,
                bool force) {
  if (format == "sqlite" && output == "-") {
    fail(Exit::Usage, "", "a SQLite database cannot go to standard output; give -o FILE");
  }
  const auto timeline = build_timeline(run, unit);
  Progress progress(context, "writing " + output);
  OutputFile file(output, force);
  if (format == "sqlite") {
    if (file.temporary_path().empty()) {
      fail(Exit::Usage, output, "a SQLite database is a file of its own; give -o FILE");
    }
    if (program == nullptr) {
      throw std::logic_error("a database needs the program's memory profile");
    }
    const auto written = vorn_database::write_database(file.temporary_path(), timeline,
                                                       memory_profile(context, *program));
    // The file exists already (the temporary one): what fails here is
    // writing it, a full disk most often.
    if (!written) {
      fail(Exit::IoError, output, to_string(written.error()));
    }
    file.commit();
    return;
  }
  const vorn_timeline::Sink sink = [&file](std::string_view bytes) { file.write(bytes); };
  // The critical path as a track above the board; a run whose synchronizations
  // cannot be followed is drawn without it.
  std::vector<vorn_timeline::PathSlice> path;
  if (const auto shape = vorn_analysis::RunShape::of(timeline)) {
    path =
        vorn_analysis::path_slices(*shape, vorn_analysis::critical_path(*shape, shape->measured()));
  }
  const auto written = format == "perfetto"
                           ? vorn_timeline::write_perfetto_trace(timeline, sink, path)
                           : vorn_timeline::write_chrome_trace(timeline, sink, path);
  if (!written) {
    fail(Exit::DataError, run.path, to_string(written.error()));
  }
  file.commit();
}

Subcommand add_export(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::string format = "chrome";
    std::string time_unit = "ns";
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "export",
      "Export a run: Chrome trace JSON, a Perfetto trace or a SQLite database\n\n"
      "Open the file in https://ui.perfetto.dev, chrome://tracing or speedscope.\n"
      "Examples:\n  vorn-profile export program.json run.vrun --format chrome -o trace.json\n"
      "  vorn-profile export program.json run.vrun --format perfetto -o trace.pftrace\n"
      "  vorn-profile export program.json run.vrun --format sqlite -o run.db");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program")->required();
  command
      ->add_option("--format", options->format,
                   "chrome (JSON), perfetto (protobuf) or sqlite (a database; see the README)")
      ->check(CLI::IsMember({"chrome", "perfetto", "sqlite"}));
  command
      ->add_option("--time-unit", options->time_unit,
                   "ns (from the run's clock) or cycles (shown by viewers as nanoseconds)")
      ->check(CLI::IsMember({"ns", "cycles"}));
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  return {command, [options](const Context& context) {
            // The traces need the run's profile alone, which the program's
            // index holds; the database holds the memory profile too.
            const auto loaded =
                options->format == "sqlite"
                    ? load_program_and_run(context, options->program, options->run)
                    : load_run_through_index(context, options->program, options->run);
            export_run(context, loaded.program.get(), loaded.run, options->format,
                       options->time_unit == "cycles" ? vorn_timeline::TimeUnit::Cycles
                                                      : vorn_timeline::TimeUnit::Nanoseconds,
                       options->output, options->force);
          }};
}

} // namespace vorn_profile
