// What a file handed to a command is, told from its start: the format its
// JSON header names, for a program file or a pod file, or a run file's magic.
// Only as far as the format is read: the file's reader checks the rest.
#include "json_reader.hpp"

#include <vorn/files.hpp>
#include <vorn/text.hpp>

#include <string>

namespace vorn_files {

vorn_runtime::Result<FileKind> file_kind(std::string_view text) {
  const auto neither = [](const std::string& what) {
    return std::unexpected(vorn_runtime::Error("not a program file nor a pod file: " + what));
  };
  if (text.starts_with(RUN_MAGIC)) {
    return FileKind::Run;
  }
  if (text.starts_with(INDEX_MAGIC)) {
    return neither("it is a program's index, which vorn-profile keeps for itself");
  }
  // JSON has no byte-order mark; an editor that saves one is named.
  if (text.starts_with("\xef\xbb\xbf")) {
    return neither("it starts with a UTF-8 byte-order mark (EF BB BF), which JSON does not "
                   "allow: save it without one");
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return neither(text.empty() ? "it is empty" : "it holds nothing but white space");
  }
  try {
    detail::JsonReader in(text);
    // vorn writes the format first; another tool may have put the fields in
    // another order (sorted by name, say).
    auto key = in.first_key();
    while (key && *key != "format") {
      in.skip_value();
      key = in.next_field();
    }
    if (!key) {
      return neither("it is a JSON object without a \"format\" field");
    }
    const auto format = in.string();
    if (format == PROGRAM_FORMAT) {
      return FileKind::Program;
    }
    if (format == POD_FORMAT) {
      return FileKind::Pod;
    }
    return neither("its format is " + vorn_text::quoted_text(format) + ", not \"" +
                   std::string(PROGRAM_FORMAT) + "\" nor \"" + std::string(POD_FORMAT) + "\"");
  } catch (const detail::ReadError& error) {
    return neither(error.what());
  }
}

} // namespace vorn_files
