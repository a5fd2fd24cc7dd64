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

constexpr const auto& BODY = detail::Schema<Program>::fields;
using BodyNames = detail::ObjectNames<BODY>;

/// The header's two fields, then the body's.
constexpr auto PROGRAM_FIELDS = [] {
  std::array<std::string_view, 2 + BodyNames::NAMES.size()> names{"format", "version"};
  for (std::size_t index = 0; index < BodyNames::NAMES.size(); ++index) {
    names[2 + index] = BodyNames::NAMES[index];
  }
  return names;
}();

constexpr std::uint64_t ALL_PROGRAM_FIELDS = (std::uint64_t{1} << PROGRAM_FIELDS.size()) - 1;

Program read_program_object(JsonReader& in) {
  Program program{};
  std::size_t fields_read = 0;
  bool no_choice = false;
  in.object(PROGRAM_FIELDS, ALL_PROGRAM_FIELDS, [&](std::size_t field) {
    // The header comes first, so that another file or version is named as such
    // rather than as a field out of place.
    if (fields_read++ != field && field < 2) {
      in.fail("\"format\" and \"version\" must be the first two fields");
    }
    if (field >= 2 && fields_read <= 2) {
      in.fail("a program file starts with \"format\": \"vorn-program\" and \"version\"");
    }
    if (field == 0) {
      if (const auto format = in.string(); format != PROGRAM_FORMAT) {
        in.fail("not a program file: the format is " + vorn_text::quoted_text(format) +
                ", expected \"vorn-program\"");
      }
    } else if (field == 1) {
      if (const auto version = in.unsigned_as<std::uint64_t>(); version != PROGRAM_VERSION) {
        in.fail("unsupported program file version " + std::to_string(version) +
                "; this build reads version " + std::to_string(PROGRAM_VERSION));
      }
    } else {
      detail::read_member<BODY>(in, program, field - 2, no_choice);
    }
  });
  in.finish();
  return program;
}

} // namespace

vorn_runtime::Result<Program> read_program(std::string_view text) {
  try {
    JsonReader in(text);
    return read_program_object(in);
  } catch (const detail::ReadError& error) {
    return std::unexpected(vorn_runtime::Error(error.what()));
  }
}

void write_program(const Program& program, std::string& out) {
  write_program(program, [&out](std::string_view text) { out.append(text); });
}

void write_program(const Program& program, const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink);
  json.raw("{");
  json.key("format", true);
  json.string(PROGRAM_FORMAT);
  json.key("version");
  json.number(PROGRAM_VERSION);
  detail::write_members<BODY, true, true>(json, program);
  json.raw("}\n");
  json.flush();
}

} // namespace vorn_files
