// The text helpers: what a terminal is shown, and JSON that any reader parses
// back to the same values, whatever bytes the names hold.
#include <vorn/json_writer.hpp>
#include <vorn/numbers.hpp>
#include <vorn/text.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using vorn_text::JsonFields;
using vorn_text::JsonWriter;

TEST_CASE("numbers read the same everywhere: shares and sizes round half up, signs, decimals",
          "[text][numbers]") {
  // A whole of 0 has no share, so the expected text is a dash and not a percentage. A part above
  // its whole is allowed, as 3 of 2 gives 150.0%.
  struct Share {
    std::uint64_t part;
    std::uint64_t whole;
    std::string text;
  };
  // Shares are rounded at the first decimal: 5575 of 10000 is 557.5 tenths of a percent, which
  // goes up to 558 and reads 55.8%, while 557.4 stays at 557. The two rows with the largest 64-bit
  // part catch a scaling step that wraps, since the part times 100 no longer fits in 64 bits.
  for (const auto& [part, whole, text] : std::vector<Share>{
           {0, 100, "0.0%"},
           {1, 0, "-"},
           {557, 1000, "55.7%"},
           // 55.75% rounds up where truncation would give 55.7%.
           {5575, 10000, "55.8%"},
           {5574, 10000, "55.7%"},
           {1, 3, "33.3%"},
           {2, 3, "66.7%"},
           {3, 2, "150.0%"},
           {std::numeric_limits<std::uint64_t>::max(), 1, "1844674407370955161500.0%"},
           {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
            "100.0%"},
       }) {
    INFO(part << " of " << whole);
    CHECK(vorn_text::share_text(part, whole) == text);
  }
  struct Size {
    std::uint64_t bytes;
    std::string text;
  };
  // The unit is settled after rounding: 1048575 bytes are 1023.999 KiB, which would round to
  // 1024.0 KiB, so 1.0 MiB is expected. The largest count, just under 2^64, rounds to 2^24 TiB and
  // stays in that unit.
  for (const auto& [bytes, text] : std::vector<Size>{
           {0, "0 B"},
           {1023, "1023 B"},
           {1024, "1.0 KiB"},
           // 1.25 KiB exactly, a tie: up, where printf's rounding gives 1.2.
           {1280, "1.3 KiB"},
           {1279, "1.2 KiB"},
           {1048575, "1.0 MiB"},
           {1048576, "1.0 MiB"},
           {std::uint64_t{5} << 40, "5.0 TiB"},
           {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TiB"},
       }) {
    INFO(bytes);
    CHECK(vorn_text::bytes_text(bytes) == text);
  }
  // Zero carries no sign, while a positive number gets an explicit plus.
  CHECK(vorn_text::signed_text(0) == "0");
  CHECK(vorn_text::signed_text(12) == "+12");
  CHECK(vorn_text::signed_text(-3) == "-3");
  // The smallest 64-bit value has no positive counterpart in its own type, so this fails if the
  // digits come from a plain negation that overflows.
  CHECK(vorn_text::signed_text(std::numeric_limits<std::int64_t>::min()) == "-9223372036854775808");
  // The sign comes from the number and the digits from the text, which lets a value such as -0.500
  // keep its minus although its whole part is 0.
  CHECK(vorn_text::with_sign(-1, "0.500") == "-0.500");
  // The last two digits become the decimals, and small values are padded: 5 must read 0.05, not
  // 0.5.
  CHECK(vorn_text::hundredths_text(274336) == "2743.36");
  CHECK(vorn_text::hundredths_text(5) == "0.05");
  // The argument counts nanoseconds, so the last three digits are the decimals and 7 is padded to
  // 0.007.
  CHECK(vorn_text::microseconds_text(206939) == "206.939");
  CHECK(vorn_text::microseconds_text(7) == "0.007");
  std::string data;
  // The limit is 2^53, from where a script's double no longer tells neighbouring integers apart.
  // One below it is written as it is; the limit itself becomes -1. Both calls append, so the comma
  // added between them survives.
  vorn_text::append_script_number(data, vorn_text::EXACT_IN_SCRIPT - 1);
  data += ',';
  vorn_text::append_script_number(data, vorn_text::EXACT_IN_SCRIPT);
  CHECK(data == "9007199254740991,-1");
}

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
  // These three bytes have the shape of a UTF-8 sequence but encode the surrogate U+D800, which
  // UTF-8 forbids, so checking lead and continuation bytes alone is not enough.
  CHECK_FALSE(vorn_text::is_valid_utf8("\xed\xa0\x80"));
  // The one bad byte becomes U+FFFD, three bytes long, and its neighbours stay.
  CHECK(vorn_text::replace_invalid_utf8("a\xffz") == "a\xef\xbf\xbdz");
  CHECK(vorn_text::hex_byte_text(0xab) == "0xab");
}

TEST_CASE("a long value is quoted in part, with its length", "[text]") {
  const std::string long_value(1 << 20, 'a');
  const auto quoted = vorn_text::quoted_text(long_value);
  // The dots stand inside the quotes and the length outside. The length is that of the whole
  // value, 2^20 bytes, not of the part shown.
  CHECK(quoted == "\"" + std::string(vorn_text::QUOTED_BYTES, 'a') + "...\" (1048576 bytes)");
  // A cut inside a UTF-8 sequence moves to its start.
  const std::string accents = std::string(vorn_text::QUOTED_BYTES - 1, 'x') + "\xc3\xa9 and more";
  // The two-byte accent starts at the last byte that would fit. Cutting at exactly QUOTED_BYTES
  // would keep its first byte alone and show it as an invalid \xc3, so one byte less is quoted.
  CHECK(vorn_text::quoted_text(accents) == "\"" + std::string(vorn_text::QUOTED_BYTES - 1, 'x') +
                                               "...\" (" + std::to_string(accents.size()) +
                                               " bytes)");
}

TEST_CASE("shell words read back as the same bytes and never act on the terminal", "[text]") {
  struct Case {
    std::string word;
    std::string shell;
  };
  // The word takes one of three forms: bare, in single quotes, or in bash's $'...' where a byte
  // must be escaped to stay off the terminal. A single quote cannot stand inside single quotes, so
  // it's closes the quotes, adds an escaped quote and opens them again. An empty word becomes ''
  // because it would otherwise vanish from the command.
  const std::vector<Case> cases{
      {"vorn-demo/run.vrun", "vorn-demo/run.vrun"},
      {"my run.vrun", "'my run.vrun'"},
      {"a;rm -rf x", "'a;rm -rf x'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)`x`", "'$(reboot)`x`'"},
      {"", "''"},
      {"caf\xc3\xa9.json", "'caf\xc3\xa9.json'"},
      {"red\x1b[31m.json", "$'red\\x1b[31m.json'"},
      {"new\nline's", "$'new\\x0aline\\'s'"},
      {"bad\xff", "$'bad\\xff'"},
      {"evil\xe2\x80\xaegpj", "$'evil\\xe2\\x80\\xaegpj'"},
  };
  for (const auto& [word, shell] : cases) {
    CHECK(vorn_text::shell_word(word) == shell);
    // bash, given the word, reads back the same bytes.
    const std::string command = "printf %s " + vorn_text::shell_word(word);
    // The word is quoted twice because popen hands its text to sh, which must pass the whole
    // command to bash as one argument. The inner quoting has already turned control and invalid
    // bytes into plain characters, so the outer one needs only single quotes, which any sh reads;
    // $'...' is left to bash.
    std::FILE* pipe = ::popen(("/bin/bash -c " + vorn_text::shell_word(command)).c_str(), "r");
    REQUIRE(pipe != nullptr);
    std::string read;
    // The character is kept as an int so that the byte 0xff, present in one case, is not mistaken
    // for EOF.
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
      read += static_cast<char>(c);
    }
    // Closing waits for the shell and returns its status, so a quoting error that makes bash fail
    // shows here even if the output happens to match.
    CHECK(::pclose(pipe) == 0);
    CHECK(read == word);
  }
}

TEST_CASE("options as shell words keep each value one word", "[text]") {
  struct Case {
    std::string options;
    std::string words;
  };
  // A value runs up to the next space followed by two dashes, so a b stays one value and is quoted
  // as one word. Non-empty options start with a space, ready to be put behind a command; empty
  // options add nothing.
  const std::vector<Case> cases{
      {"", ""},
      {"--tile 1/3:5:-100", " --tile 1/3:5:-100"},
      {"--balance 5 --kernel gemm=0.9", " --balance 5 --kernel gemm=0.9"},
      {"--kernel gemm;touch owned=0.9", " --kernel 'gemm;touch owned=0.9'"},
      {"--kernel a b --c=0.9", " --kernel 'a b' --c=0.9"},
      {"--kernel $(id)=0.9 --exchange 0.5", " --kernel '$(id)=0.9' --exchange 0.5"},
      {"--kernel evil\xe2\x80\xae=0.9", " --kernel $'evil\\xe2\\x80\\xae=0.9'"},
  };
  for (const auto& [options, words] : cases) {
    CHECK(vorn_text::option_words(options) == words);
  }
}

TEST_CASE("a link to a page beside another is that file whatever its name holds", "[text]") {
  struct Case {
    std::string name;
    std::string link;
  };
  // The leading ./ keeps a name such as javascript:alert(1) from being read as a scheme. A # or ?
  // would start a fragment or query, and a bare % an escape, so these are percent-encoded, as is
  // each byte of a UTF-8 sequence.
  const std::vector<Case> cases{
      {"pod-board-2.html", "./pod-board-2.html"},
      {"my pod.html", "./my%20pod.html"},
      {"javascript:alert(1)", "./javascript%3Aalert%281%29"},
      {"pod#1?x=2.html", "./pod%231%3Fx%3D2.html"},
      {"we<ird\"&'.html", "./we%3Cird%22%26%27.html"},
      {"caf\xc3\xa9.html", "./caf%C3%A9.html"},
      {"100%.html", "./100%25.html"},
      {"evil\xe2\x80\xaelmth.html", "./evil%E2%80%AElmth.html"},
  };
  for (const auto& [name, link] : cases) {
    CHECK(vorn_text::sibling_link(name) == link);
  }
}

TEST_CASE("objects place their commas and parse back field by field", "[json]") {
  std::string out;
  {
    JsonWriter json(out, vorn_text::InvalidUtf8::Replace);
    json.object([&](JsonFields& field) {
      field("name").string("quote \" and </script> and \x01 and \xff");
      field("largest").number(std::numeric_limits<std::uint64_t>::max());
      // An empty optional still writes its field, with null as the value.
      field("missing").optional_number(std::optional<std::uint64_t>());
      field("present").optional_number(std::optional<std::uint64_t>(7));
      field("empty").object([](JsonFields&) {});
      // The callback runs once for each element and writes that row through the same outer writer,
      // so the commas must come out right across nested objects and rows.
      field("rows").lines(std::vector<int>{1, 2}, [&](int row) {
        json.object([&](JsonFields& inner) {
          inner("row").number(static_cast<std::uint64_t>(row));
          inner("flag").boolean(row == 2);
        });
      });
    });
    // The text is read only after this flush and the end of the writer's scope.
    json.flush();
  }
  // The parser throws on malformed JSON and on invalid UTF-8, so this line also checks that the
  // 0xff byte was replaced.
  const auto parsed = nlohmann::json::parse(out);
  CHECK(parsed["name"] == "quote \" and </script> and \x01 and \xef\xbf\xbd");
  CHECK(parsed["largest"].get<std::uint64_t>() == std::numeric_limits<std::uint64_t>::max());
  CHECK(parsed["missing"].is_null());
  CHECK(parsed["present"] == 7);
  CHECK(parsed["empty"] == nlohmann::json::object());
  // The size is required first, since indexing a constant array past its end is undefined.
  REQUIRE(parsed["rows"].size() == 2);
  CHECK(parsed["rows"][1]["row"] == 2);
  CHECK(parsed["rows"][1]["flag"] == true);
}

TEST_CASE("a string is written as the escaping writer writes it, whatever byte is where",
          "[json]") {
  // Each byte that must be escaped, and its plain neighbours, at every place of
  // texts of up to three words: the writer looks at eight bytes at a time.
  const std::vector<unsigned char> bytes{0x00, 0x01, 0x1f, 0x20, '"',  '!',  '#',
                                         '\\', '[',  ']',  0x7f, 0x80, 0xc3, 0xff};
  // Lengths 1 to 24 with the odd byte at each place make 300 layouts, so it lands at the start,
  // middle and end of a word and in the tail of an incomplete one.
  for (std::size_t size = 1; size <= 24; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const auto byte : bytes) {
        std::string text(size, 'a');
        text[at] = static_cast<char>(byte);
        INFO("byte " << int{byte} << " at " << at << " of " << size);
        // The byte 0x7f counts as plain because JSON allows it unescaped, although printable_text
        // escapes it. A byte from 0x80 up is alone among letters here, hence invalid UTF-8.
        const bool plain = byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
        CHECK(vorn_text::is_plain_json(text) == plain);
        for (const auto invalid :
             {vorn_text::InvalidUtf8::Escape, vorn_text::InvalidUtf8::Replace}) {
          std::string written;
          JsonWriter json(written, invalid);
          json.string(text);
          json.flush();
          std::string expected;
          // This function is the reference: the writer must give the same bytes in both modes,
          // whichever path it takes.
          vorn_text::append_json_string(expected, text, invalid);
          CHECK(written == expected);
        }
      }
    }
  }
}

TEST_CASE("escaped invalid UTF-8 keeps every byte as a lone surrogate", "[json]") {
  std::string out;
  vorn_text::append_json_string(out, "a\xff", vorn_text::InvalidUtf8::Escape);
  CHECK(out == "\"a\\udcff\"");
}

} // namespace
