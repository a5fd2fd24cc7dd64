// The text helpers: what a terminal is shown, and JSON that any reader parses
// back to the same values, whatever bytes the names hold.
#include <vorn/json_writer.hpp>
#include <vorn/text.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using vorn_text::JsonFields;
using vorn_text::JsonWriter;

TEST_CASE("printable and quoted texts escape control characters and invalid UTF-8", "[text]") {
  struct Case {
    std::string text;
    std::string printable;
  };
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"tab\there", "tab\\x09here"},
      {"bell\x07", "bell\\x07"},
      {"delete\x7f", "delete\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut \xc3", "cut \\xc3"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"evil\xe2\x80\xaegpj.exe", "evil\\u202egpj.exe"},
      {"\xe2\x81\xa6isolate\xe2\x81\xa9", "\\u2066isolate\\u2069"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009b31m"},
      {"line\xe2\x80\xa8"
       "break",
       "line\\u2028break"},
      {"\xe2\x80\x94 dash \xf0\x9f\x99\x82", "\xe2\x80\x94 dash \xf0\x9f\x99\x82"},
  };
  for (const auto& [text, printable] : cases) {
    CHECK(vorn_text::printable_text(text) == printable);
    CHECK(vorn_text::quoted_text(text) == "\"" + printable + "\"");
  }
  CHECK(vorn_text::is_valid_utf8("caf\xc3\xa9"));
  CHECK_FALSE(vorn_text::is_valid_utf8("\xed\xa0\x80"));
  CHECK(vorn_text::replace_invalid_utf8("a\xffz") == "a\xef\xbf\xbdz");
  CHECK(vorn_text::hex_byte_text(0xab) == "0xab");
}

TEST_CASE("objects place their commas and parse back field by field", "[json]") {
  std::string out;
  {
    JsonWriter json(out, vorn_text::InvalidUtf8::Replace);
    json.object([&](JsonFields& field) {
      field("name").string("quote \" and </script> and \x01 and \xff");
      field("largest").number(std::numeric_limits<std::uint64_t>::max());
      field("missing").optional_number(std::optional<std::uint64_t>());
      field("present").optional_number(std::optional<std::uint64_t>(7));
      field("empty").object([](JsonFields&) {});
      field("rows").lines(std::vector<int>{1, 2}, [&](int row) {
        json.object([&](JsonFields& inner) {
          inner("row").number(static_cast<std::uint64_t>(row));
          inner("flag").boolean(row == 2);
        });
      });
    });
  }
  const auto parsed = nlohmann::json::parse(out);
  CHECK(parsed["name"] == "quote \" and </script> and \x01 and \xef\xbf\xbd");
  CHECK(parsed["largest"].get<std::uint64_t>() == std::numeric_limits<std::uint64_t>::max());
  CHECK(parsed["missing"].is_null());
  CHECK(parsed["present"] == 7);
  CHECK(parsed["empty"] == nlohmann::json::object());
  REQUIRE(parsed["rows"].size() == 2);
  CHECK(parsed["rows"][1]["row"] == 2);
  CHECK(parsed["rows"][1]["flag"] == true);
}

TEST_CASE("escaped invalid UTF-8 keeps every byte as a lone surrogate", "[json]") {
  std::string out;
  vorn_text::append_json_string(out, "a\xff", vorn_text::InvalidUtf8::Escape);
  CHECK(out == "\"a\\udcff\"");
}

} // namespace
