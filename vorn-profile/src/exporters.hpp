// The formats a run exports to, in one table: the Chrome trace JSON, the
// Perfetto trace and the speedscope profile (the timeline, with the critical
// path as a track above the board) and the SQLite database (the timeline and the memory profile).
// export's choices and help and the demo's outputs are made from it; a new
// format is one writer and one row.
#pragma once

#include "context.hpp"
#include "pipeline.hpp"

#include <vorn/timeline.hpp>

#include <array>
#include <string>
#include <string_view>

namespace vorn_profile {

class OutputFile;

struct ExportFormat {
  /// As --format takes it: "chrome".
  std::string_view name;
  /// What the file is: "Chrome trace JSON".
  std::string_view title;
  /// The same within a sentence: "a Perfetto trace".
  std::string_view in_sentence;
  /// What --format's help says of it: "JSON".
  std::string_view option_help;
  /// The demo's file of it, and what the demo adds to its line.
  std::string_view demo_file;
  std::string_view demo_note;
  /// Whether it can go to standard output.
  bool streams;
  /// Whether it holds the memory profile.
  bool needs_memory;
  void (*write)(RunPipeline& run, vorn_timeline::TimeUnit unit, OutputFile& file);
};

/// Every format, in the order the help and the demo give them.
[[nodiscard]] const std::array<ExportFormat, 4>& export_formats();

/// The format named `name`; null when there is none.
[[nodiscard]] const ExportFormat* export_format(std::string_view name);

/// Writes `run` as `format` to `output`, times in `unit`.
void export_run(const Context& context, RunPipeline& run, const ExportFormat& format,
                vorn_timeline::TimeUnit unit, const std::string& output, bool force);

} // namespace vorn_profile
