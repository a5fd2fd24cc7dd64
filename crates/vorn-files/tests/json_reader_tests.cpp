// The spans of an array's elements, found without reading them, are exactly
// where each element begins and ends: strings with escaped quotes, runs of
// backslashes and brackets are not structure, wherever the blocks the finder
// scans split them, and text that does not close is refused.
#include "src/json_reader.hpp"

#include <catch2/catch.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using vorn_files::detail::JsonReader;
using vorn_files::detail::ReadError;
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

/// Every span of the array at the start of `text`, `bytes` at a time.
Spans all_spans(std::string_view text, std::size_t bytes) {
  JsonReader in(text);
  in.open_spans();
  Spans spans;
  for (auto next = in.next_spans(bytes); !next.empty(); next = in.next_spans(bytes)) {
    spans.insert(spans.end(), next.begin(), next.end());
  }
  return spans;
}

} // namespace

TEST_CASE("element spans end where each element ends, whatever its strings hold", "[files][json]") {
  // As a program file writes them: escaped quotes and backslashes, brackets
  // and braces in names.
  const std::vector<std::string> elements{
      R"({"label":"a\"{[b\\\"]}c\\\\\"}{\\","n":[1,[2,{}]]})",
      R"([{"x":"\\"},"]",[]])",
      R"("a \"string\" [element]")",
      "12",
      R"({"deep":{"er":[[[{"s":"\\\\\\"}]]]}})",
      "{}",
  };
  for (std::size_t pad = 0; pad < 140; ++pad) {
    INFO("pad " << pad);
    std::string text = "[";
    Spans expected;
    for (std::size_t index = 0; index < elements.size(); ++index) {
      // Spaces move every element across the 64-byte blocks, one byte at a
      // time; a string pad moves the text inside the first element.
      text += std::string(pad % 3, ' ');
      auto element = elements[index];
      if (index == 0) {
        element.insert(10, std::string(pad, 'x'));
      }
      expected.emplace_back(text.size(), text.size() + element.size());
      text += element;
      text += index + 1 < elements.size() ? ",\n" : "]";
    }
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{100}, text.size()}) {
      CHECK(all_spans(text, bytes) == expected);
    }
  }
}

TEST_CASE("element spans refuse an array whose elements do not close", "[files][json]") {
  for (const std::string text : {R"([{"a":[1,2})", R"([{"a":"]}\"}]")", R"([{"a":1},{"b":)"}) {
    INFO(text);
    CHECK_THROWS_AS(all_spans(text, 1), ReadError);
  }
}
