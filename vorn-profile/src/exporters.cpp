/*
 * Finds an export format by name in one constant table and writes a run through that row's
 * function pointer. The three trace formats share a template that streams the timeline, with the
 * critical path as an extra track, into the output file; the database writer fills the file's
 * temporary path instead and adds the memory tiles. The export keeps a fixed order: refuse
 * standard output for a format that cannot stream, build the timeline, open the file, write,
 * commit. A writer that fails throws, so the commit is not reached.
 */
#include "exporters.hpp"

#include "error.hpp"
#include "io.hpp"
#include "progress.hpp"

#include <vorn/exporters.hpp>

#include <algorithm>

namespace vorn_profile {
namespace {

/// The critical path as a track above the board; a run whose
/// synchronizations cannot be followed is drawn without it.
std::vector<vorn_timeline::PathSlice> path_track(const vorn_timeline::Timeline& timeline) {
  std::vector<vorn_timeline::PathSlice> path;
  if (const auto shape = vorn_analysis::RunShape::of(timeline)) {
    path =
        vorn_analysis::path_slices(*shape, vorn_analysis::critical_path(*shape, shape->measured()));
  }
  return path;
}

// The library's writer is a template argument, not a captured value, so each instantiation is a
// plain function that fits the table's `write` pointer.
template <auto Writer>
void write_trace(RunPipeline& run, vorn_timeline::TimeUnit unit, OutputFile& file) {
  const auto& timeline = run.timeline(unit);
  const vorn_timeline::Sink sink = [&file](std::string_view bytes) { file.write(bytes); };
  const auto written = Writer(timeline, sink, path_track(timeline));
  if (!written) {
    // A writer's refusal is reported against the run file, not the output.
    fail(Exit::DataError, run.run().path, to_string(written.error()));
  }
}

void write_database(RunPipeline& run, vorn_timeline::TimeUnit unit, OutputFile& file) {
  // The database is written by path, not through a sink, so an output without a temporary file
  // cannot take it.
  if (file.temporary_path().empty()) {
    fail(Exit::Usage, file.path(), "a SQLite database is a file of its own; give -o FILE");
  }
  const auto written =
      vorn_exporters::write_database(file.temporary_path(), run.timeline(unit),
                                     [&](const auto& each) { run.for_each_memory_tile(each); });
  // The file exists already (the temporary one): what fails here is writing
  // it, a full disk most often.
  if (!written) {
    fail(Exit::IoError, file.path(), to_string(written.error()));
  }
}

const std::array<ExportFormat, 4> FORMATS{{
    {"chrome", "Chrome trace JSON", "Chrome trace JSON", "JSON", "trace.json", "", true, false,
     write_trace<vorn_exporters::write_chrome_trace>},
    {"perfetto", "Perfetto trace", "a Perfetto trace", "protobuf", "trace.pftrace", "", true, false,
     write_trace<vorn_exporters::write_perfetto_trace>},
    {"speedscope", "speedscope profile", "a speedscope profile", "speedscope's JSON",
     "trace.speedscope.json", "", true, false, write_trace<vorn_exporters::write_speedscope_trace>},
    {"sqlite", "SQLite database", "a SQLite database", "a database; see the README", "run.db",
     "; queries in the README", false, true, write_database},
}};

} // namespace

const std::array<ExportFormat, 4>& export_formats() {
  return FORMATS;
}

// The pointer leads into the constant table, so it stays valid for the life of the program and is
// not to be freed.
const ExportFormat* export_format(std::string_view name) {
  const auto found = std::find_if(FORMATS.begin(), FORMATS.end(),
                                  [&](const ExportFormat& format) { return format.name == name; });
  return found == FORMATS.end() ? nullptr : &*found;
}

void export_run(const Context& context, RunPipeline& run, const ExportFormat& format,
                vorn_timeline::TimeUnit unit, const std::string& output, bool force) {
  if (!format.streams && output == "-") {
    fail(Exit::Usage, "",
         std::string(format.in_sentence) + " cannot go to standard output; give -o FILE");
  }
  // Called for its effect alone: a timeline that cannot be built fails here, before the output
  // file is opened.
  static_cast<void>(run.timeline(unit));
  Progress progress(context, "writing " + output);
  OutputFile file(output, force);
  format.write(run, unit, file);
  file.commit();
}

} // namespace vorn_profile
