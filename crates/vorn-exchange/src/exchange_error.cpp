// Display texts and debug forms of exchange errors.
#include <vorn/exchange.hpp>

#include <charconv>

namespace vorn_exchange {
namespace {

// Renders an ExchangeError as text in two forms, one for display and one for debugging. Both
// functions pass the error to std::visit with an Overloaded set of lambdas, whose merged call
// operators let the held alternative pick its text. An alternative with no matching lambda does
// not compile. Numbers go through number_text in both forms, while quoted_debug_text serves only
// the debug form's schedule reason.
template <class... Visitors> struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

} // namespace

// The buffer is sized for bases 10 and 16: the largest 64-bit value takes 20 decimal or 16
// hexadecimal digits, within the 24 available. Zero gives "0".
std::string number_text(std::uint64_t value, int base) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, base);
  // std::to_chars writes no terminating null, so the end pointer sets the length.
  return std::string(digits, end);
}

std::string quoted_debug_text(std::string_view text) {
  std::string quoted = "\"";
  for (const char character : text) {
    switch (character) {
    case '"':
      quoted += "\\\"";
      break;
    case '\\':
      quoted += "\\\\";
      break;
    case '\n':
      quoted += "\\n";
      break;
    case '\r':
      quoted += "\\r";
      break;
    case '\t':
      quoted += "\\t";
      break;
    case '\0':
      quoted += "\\0";
      break;
    default: {
      // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
      // as unsigned they are copied through, which keeps UTF-8 text intact.
      const auto byte = static_cast<unsigned char>(character);
      if (byte < 0x20 || byte == 0x7f) {
        quoted += "\\u{" + number_text(static_cast<unsigned>(byte), 16) + "}";
      } else {
        quoted += character;
      }
    }
    }
  }
  quoted += '"';
  return quoted;
}

std::string to_string(const ExchangeError& error) {
  return std::visit(
      Overloaded{
          [](const ExchangeError::Tile& tile) {
            return "logical tile " + number_text(tile.value) + " is out of range";
          },
          [](const ExchangeError::DuplicateTile&) {
            // std::visit needs one return type from all the lambdas, so bare literals are wrapped
            // in std::string.
            return std::string("exchange endpoints must be distinct");
          },
          [](const ExchangeError::Count& count) {
            return "exchange count " + number_text(count.value) +
                   " is outside 1..=" + number_text(MAX_EXCHANGE_COUNT);
          },
          [](const ExchangeError::ReceiverSet&) {
            return std::string("invalid multicast receiver set");
          },
          [](const ExchangeError::Schedule& schedule) {
            return "exchange schedule is not encodable: " + std::string(schedule.value);
          },
          [](const ExchangeError::Address& address) {
            // Addresses are hexadecimal here but decimal in the debug form: 0xa0000 against
            // 655360.
            return "tile address 0x" + number_text(address.value, 16) + " is not encodable";
          },
          [](const ExchangeError::HostPacket&) {
            return std::string("host exchange address or length is not encodable");
          },
      },
      error);
}

std::string debug_string(const ExchangeError& error) {
  return std::visit(
      Overloaded{
          [](const ExchangeError::Tile& tile) { return "Tile(" + number_text(tile.value) + ")"; },
          [](const ExchangeError::DuplicateTile&) { return std::string("DuplicateTile"); },
          [](const ExchangeError::Count& count) {
            return "Count(" + number_text(count.value) + ")";
          },
          [](const ExchangeError::ReceiverSet&) { return std::string("ReceiverSet"); },
          [](const ExchangeError::Schedule& schedule) {
            return "Schedule(" + quoted_debug_text(schedule.value) + ")";
          },
          [](const ExchangeError::Address& address) {
            return "Address(" + number_text(address.value) + ")";
          },
          [](const ExchangeError::HostPacket&) { return std::string("HostPacket"); },
      },
      error);
}

} // namespace vorn_exchange
