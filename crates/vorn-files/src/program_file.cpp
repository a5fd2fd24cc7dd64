// The program file: every record of the executable graph and of the lowered
// tile programs as JSON, read back strictly. The records' fields are described
// once, in program_schema.hpp, for both directions; this file adds the header
// that names the file's format and version. Tagged choices (phases, allocation
// kinds, lowered steps) hold a "kind" field, and the fields of other kinds are
// refused.
#include "program_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace vorn_files {
namespace {

using detail::JsonReader;
using vorn_model::Program;

constexpr detail::FileHeader HEADER{
    .noun = "a program file", .format = PROGRAM_FORMAT, .version = PROGRAM_VERSION};

} // namespace

namespace {

template <class Record>
vorn_runtime::Result<Record> read_program_as(std::string_view text, const BytesDone& done) {
  const auto read = [&](bool parallel) {
    JsonReader in(text, parallel, &done);
    if constexpr (std::same_as<Record, vorn_model::CompactProgram>) {
      detail::CompactProgramReading reading;
      detail::read_file_object<detail::Schema<detail::CompactProgramReading>::fields>(in, reading,
                                                                                      HEADER);
      return std::move(reading.program);
    } else {
      Record program{};
      detail::read_file_object<detail::Schema<Record>::fields>(in, program, HEADER);
      return program;
    }
  };
  // The tiles' programs, phases and allocations are read apart on every
  // core, when there is more than one: finding where each begins costs a
  // pass of its own. A file that fails is read again in turn, for the
  // message that names where it went wrong.
  const auto cores = std::min<std::size_t>(
      static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  if (cores > 1) {
    try {
      return read(true);
    } catch (const detail::ReadError&) {
    }
  }
  try {
    return read(false);
  } catch (const detail::ReadError& error) {
    return std::unexpected(vorn_runtime::Error(error.what()));
  }
}

} // namespace

vorn_runtime::Result<Program> read_program(std::string_view text, const BytesDone& done) {
  return read_program_as<Program>(text, done);
}

vorn_runtime::Result<vorn_model::CompactProgram> read_compact_program(std::string_view text,
                                                                      const BytesDone& done) {
  return read_program_as<vorn_model::CompactProgram>(text, done);
}

void write_program(const Program& program, std::string& out) {
  write_program(program, [&out](std::string_view text) { out.append(text); });
}

void write_program(const Program& program, const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink);
  detail::write_file_object<detail::Schema<Program>::fields>(json, program, HEADER);
  json.flush();
}

void write_program(const vorn_model::CompactProgram& program, const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink);
  const detail::CompactProgramWriting writing{program};
  detail::write_file_object<detail::Schema<detail::CompactProgramWriting>::fields>(json, writing,
                                                                                   HEADER);
  json.flush();
}

} // namespace vorn_files
