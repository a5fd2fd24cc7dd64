// The runtime's error value: a message or a carried exchange error.
#include <vorn/testing/fixtures.hpp>

using vorn_exchange::ExchangeError;
using vorn_runtime::Error;

// A plain message is shown as it stands, and its debug text is that message in quotes with inner
// quotes and tabs escaped. A carried exchange error has its own wording: the address is displayed
// in hex as 0xa0000 but debugged in decimal as Address(655360).
TEST_CASE("an error renders its message or its exchange error", "[error]") {
  const auto [error, display, debug, carries_exchange] =
      GENERATE(table<Error, std::string, std::string, bool>({
          {Error("host phase count overflow"), "host phase count overflow",
           "\"host phase count overflow\"", false},
          {Error("a \"quoted\"\tword"), "a \"quoted\"\tword", "\"a \\\"quoted\\\"\\tword\"", false},
          {Error(ExchangeError{ExchangeError::Tile{1472}}), "logical tile 1472 is out of range",
           "Tile(1472)", true},
          {Error(ExchangeError{ExchangeError::Address{0xa0000}}),
           "tile address 0xa0000 is not encodable", "Address(655360)", true},
      }));
  CHECK(to_string(error) == display);
  CHECK(debug_string(error) == debug);
  CHECK((error.exchange_error() != nullptr) == carries_exchange);
}

TEST_CASE("a moved error keeps what it carries", "[error]") {
  Error original(ExchangeError{ExchangeError::Count{0}});
  const Error moved = std::move(original);
  // REQUIRE ends the test on a null pointer, so the dereference below is not reached with one.
  REQUIRE(moved.exchange_error() != nullptr);
  CHECK(*moved.exchange_error() == ExchangeError{ExchangeError::Count{0}});
}
