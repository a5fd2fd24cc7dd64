// Display texts and debug forms of exchange errors.
#include <vorn/exchange.hpp>

#include <catch2/catch.hpp>

using namespace vorn_exchange;

// Checks both renderings of an ExchangeError against a table of expected texts. GENERATE runs the
// body once per row, and the rows cover each of the seven alternatives, with zero and large values
// for those that carry numbers.
TEST_CASE("every exchange error renders its display text and debug form", "[error]") {
  const auto [error, display, debug] = GENERATE(table<ExchangeError, std::string, std::string>({
      {ExchangeError::Tile{1472}, "logical tile 1472 is out of range", "Tile(1472)"},
      {ExchangeError::Tile{0}, "logical tile 0 is out of range", "Tile(0)"},
      {ExchangeError::DuplicateTile{}, "exchange endpoints must be distinct", "DuplicateTile"},
      {ExchangeError::Count{0}, "exchange count 0 is outside 1..=4148", "Count(0)"},
      {ExchangeError::Count{4294967295u}, "exchange count 4294967295 is outside 1..=4148",
       "Count(4294967295)"},
      {ExchangeError::ReceiverSet{}, "invalid multicast receiver set", "ReceiverSet"},
      {ExchangeError::Schedule{"too many epochs"},
       "exchange schedule is not encodable: too many epochs", "Schedule(\"too many epochs\")"},
      {ExchangeError::Schedule{"say \"hi\"\\\n\x01"},
       "exchange schedule is not encodable: say \"hi\"\\\n\x01",
       "Schedule(\"say \\\"hi\\\"\\\\\\n\\u{1}\")"},
      {ExchangeError::Address{0xa0000}, "tile address 0xa0000 is not encodable", "Address(655360)"},
      {ExchangeError::Address{0}, "tile address 0x0 is not encodable", "Address(0)"},
      {ExchangeError::Address{0xDEADBEEF}, "tile address 0xdeadbeef is not encodable",
       "Address(3735928559)"},
      {ExchangeError::HostPacket{}, "host exchange address or length is not encodable",
       "HostPacket"},
  }));
  // The display text carries the schedule reason raw, so that row expects its quotes, newline and
  // 0x01 byte unchanged.
  CHECK(to_string(error) == display);
  CHECK(debug_string(error) == debug);
}
