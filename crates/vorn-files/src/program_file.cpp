// The program file: every record of the executable graph and of the lowered
// tile programs as JSON, read back strictly. The records' fields are described
// once, in program_schema.hpp, for both directions; this file adds the header
// that names the file's format and version. Tagged choices (phases, allocation
// kinds, lowered steps) hold a "kind" field, and the fields of other kinds are
// refused.
#include "program_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>

namespace vorn_files {
namespace {

using detail::JsonReader;
using vorn_model::Program;

constexpr detail::FileHeader HEADER{
    .noun = "a program file", .format = PROGRAM_FORMAT, .version = PROGRAM_VERSION};

} // namespace

vorn_runtime::Result<Program> read_program(std::string_view text) {
  try {
    JsonReader in(text);
    Program program{};
    detail::read_file_object<detail::Schema<Program>::fields>(in, program, HEADER);
    return program;
  } catch (const detail::ReadError& error) {
    return std::unexpected(vorn_runtime::Error(error.what()));
  }
}

void write_program(const Program& program, std::string& out) {
  write_program(program, [&out](std::string_view text) { out.append(text); });
}

void write_program(const Program& program, const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink);
  detail::write_file_object<detail::Schema<Program>::fields>(json, program, HEADER);
  json.flush();
}

} // namespace vorn_files
