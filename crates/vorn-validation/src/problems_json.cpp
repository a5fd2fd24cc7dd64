// The problems of a check as JSON, for scripts.
#include <vorn/json_writer.hpp>
#include <vorn/validation.hpp>

namespace vorn_validation {

void write_problems_json(std::span<const FileProblem> problems, const vorn_text::Sink& sink) {
  // File names and messages can carry bytes that are not UTF-8. Replacing them keeps the output
  // readable as JSON.
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](vorn_text::JsonFields& field) {
    // Taken from the same list that is written below, so the flag and the entries cannot disagree.
    field("valid").boolean(problems.empty());
    field("problems").lines(problems, [&](const FileProblem& entry) {
      json.object([&](vorn_text::JsonFields& problem) {
        problem("file").string(entry.file);
        problem("where").string(entry.problem.where);
        problem("what").string(entry.problem.what);
      });
    });
  });
  json.raw("\n");
  // Flushed last, so that the closing newline goes out too.
  json.flush();
}

} // namespace vorn_validation
