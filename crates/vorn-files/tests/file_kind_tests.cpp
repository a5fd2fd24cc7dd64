// A program file is told from a pod file by its header's format however the
// JSON is laid out, and a file that is neither says what it is instead.
#include <vorn/files.hpp>
#include <vorn/pod.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using vorn_files::FileKind;

/// `json` laid out as a person or another tool might: a line break and
/// indentation after every brace, bracket and comma, a space on each side of
/// every colon, outside strings.
std::string spread(const std::string& json) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      out += c;
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
      continue;
    }
    if (c == ':') {
      out += " : ";
    } else if (c == ',' || c == '{' || c == '[') {
      out += c;
      out += "\n    ";
    } else if (c == '}' || c == ']') {
      out += "\n  ";
      out += c;
    } else {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

std::string pod_text() {
  const vorn_model::Pod pod{
      .kind = vorn_model::PodKind::Pipeline,
      .boards = {{"stage-0.json", "run-0.vrun"}, {"stage-1.json", std::nullopt}},
      .synchronizations = {{{{0, 2, 0}, {1, 0, 0}}, {{0, 1, 4096}}}},
  };
  std::string text;
  vorn_files::write_pod(pod, text);
  return text;
}

/// The pod file `text` with its header moved to its end, its version before
/// its format, as a tool that sorts or reorders fields might write it.
std::string header_last(const std::string& text) {
  const std::string header = "{\"format\":\"vorn-pod\",\"version\":1,";
  REQUIRE(text.starts_with(header));
  const auto body = text.substr(header.size(), text.rfind('}') - header.size());
  return "{" + body + ",\"version\":1,\"format\":\"vorn-pod\"}";
}

std::string program_text() {
  std::string text;
  vorn_files::write_program(vorn_workload::generate_workload(5, {.tiles = 4, .layers = 1}), text);
  return text;
}

} // namespace

TEST_CASE("a program file and a pod file are told apart however their JSON is laid out",
          "[files][kind]") {
  const auto pod = pod_text();
  const auto program = program_text();
  struct Case {
    std::string name;
    std::string text;
    FileKind kind;
  };
  const std::vector<Case> cases{
      {"a pod as written", pod, FileKind::Pod},
      {"a pod spread over lines", spread(pod), FileKind::Pod},
      {"a pod with its header last", header_last(pod), FileKind::Pod},
      {"a pod in CRLF lines with tabs", "\r\n\t{\t\"format\"\r\n:\t\"vorn-pod\"}", FileKind::Pod},
      {"a program as written", program, FileKind::Program},
      {"a program spread over lines", spread(program), FileKind::Program},
      // The header is all that is read: what follows is the reader's.
      {"a pod cut after its format", R"({"format":"vorn-pod","vers)", FileKind::Pod},
      {"a pod of a later version", R"({"format": "vorn-pod", "version": 7})", FileKind::Pod},
      {"a run file", std::string(vorn_files::RUN_MAGIC) + "\x01\x00\x00\x00{}", FileKind::Run},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto kind = vorn_files::file_kind(test.text);
    REQUIRE(kind.has_value());
    CHECK(*kind == test.kind);
  }
  // What is told apart so reads as such.
  const auto read = vorn_files::read_pod(pod);
  REQUIRE(read.has_value());
  for (const auto& text : {spread(pod), header_last(pod), spread(header_last(pod))}) {
    const auto again = vorn_files::read_pod(text);
    REQUIRE(again.has_value());
    CHECK(*again == *read);
  }
  CHECK(vorn_files::read_program(spread(program)).has_value());
}

TEST_CASE("a file that is neither a program nor a pod file says what it is", "[files][kind]") {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"an empty file", "", {"it is empty"}},
      {"white space", " \n\t\r\n", {"nothing but white space"}},
      {"an index", std::string(vorn_files::INDEX_MAGIC) + "\x02", {"a program's index"}},
      {"an empty object", " { } ", {"a JSON object without a \"format\" field"}},
      {"an array", "[{\"format\":\"vorn-pod\"}]", {"line 1, column 1", "expected an object"}},
      {"another format", "{\"format\": \"trace\"}", {"its format is \"trace\"", "\"vorn-pod\""}},
      {"a format that is a number", "{\"format\":1}", {"column 11", "expected a string"}},
      {"no format",
       R"({"kind":"replicas","boards":[{"program":"p.json","run":null}]})",
       {"a JSON object without a \"format\" field"}},
      {"a field after the format's value cut short",
       R"({"kind":"replicas","boards":[{"program":"p.json")",
       {"does not end"}},
      {"a format cut short", "{\"format\":\"vorn-po", {"line 1, column 11"}},
      {"a key cut short", "{\n\"form", {"line 2"}},
      {"binary bytes",
       std::string("\x7f"
                   "ELF\x02\x01",
                   6),
       {"line 1, column 1"}},
      {"a byte-order mark",
       "\xef\xbb\xbf{\"format\":\"vorn-pod\"}",
       {"a UTF-8 byte-order mark", "save it without one"}},
      {"a terminal escape as the format",
       "{\"format\":\"\\u001b]0;pwned\\u0007\"}",
       {"its format is \"\\x1b]0;pwned\\x07\""}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto kind = vorn_files::file_kind(test.text);
    REQUIRE_FALSE(kind.has_value());
    const auto message = to_string(kind.error());
    CHECK_THAT(message, Catch::StartsWith("not a program file nor a pod file: "));
    for (const auto& word : test.words) {
      CHECK_THAT(message, Catch::Contains(word));
    }
  }
}
