// Tile numbering of the board and the error value of tile and exchange
// operations. The compiler numbers tiles logically; the hardware and every record
// that describes data as it lies on the device number them physically.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn_exchange {

namespace detail {
struct TileError {
  /// The logical tile that was asked for.
  std::uint16_t value;
  friend bool operator==(const TileError&, const TileError&) = default;
};
struct DuplicateTileError {
  friend bool operator==(const DuplicateTileError&, const DuplicateTileError&) = default;
};
struct CountError {
  std::uint32_t value;
  friend bool operator==(const CountError&, const CountError&) = default;
};
struct ReceiverSetError {
  friend bool operator==(const ReceiverSetError&, const ReceiverSetError&) = default;
};
struct ScheduleError {
  /// Static reason text; the error does not own it.
  std::string_view value;
  friend bool operator==(const ScheduleError&, const ScheduleError&) = default;
};
struct AddressError {
  std::uint32_t value;
  friend bool operator==(const AddressError&, const AddressError&) = default;
};
struct HostPacketError {
  friend bool operator==(const HostPacketError&, const HostPacketError&) = default;
};
} // namespace detail

/// One failed tile or exchange operation.
struct ExchangeError
    : std::variant<detail::TileError, detail::DuplicateTileError, detail::CountError,
                   detail::ReceiverSetError, detail::ScheduleError, detail::AddressError,
                   detail::HostPacketError> {
  using variant::variant;
  using Tile = detail::TileError;
  using DuplicateTile = detail::DuplicateTileError;
  using Count = detail::CountError;
  using ReceiverSet = detail::ReceiverSetError;
  using Schedule = detail::ScheduleError;
  using Address = detail::AddressError;
  using HostPacket = detail::HostPacketError;
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

/// Largest count an exchange encodes; `ExchangeError::Count` names it.
inline constexpr std::uint32_t MAX_EXCHANGE_COUNT = 4148;

/// Display text, such as "logical tile 1472 is out of range".
[[nodiscard]] std::string to_string(const ExchangeError& error);
/// Debug form, such as "Tile(1472)" or "DuplicateTile".
[[nodiscard]] std::string debug_string(const ExchangeError& error);

/// `value` in `base` (10 or 16, lower case), without leading zeros: the one
/// number-to-text rule of the error and step texts of every module.
[[nodiscard]] std::string number_text(std::uint64_t value, int base = 10);

/// `text` between double quotes, with quotes, backslashes and control
/// characters escaped: the way debug forms show a text.
[[nodiscard]] std::string quoted_debug_text(std::string_view text);

/// Physical tile of a logical tile of the r816 board. Logical tiles go in pairs
/// down one two-column block and up the next; only 0 to 1471 are meaningful.
[[nodiscard]] std::uint16_t r816_logical_to_physical(std::uint16_t logical);

/// The tile numbering of one board.
struct Topology {
  /// Entry i is the physical tile of logical tile i.
  std::vector<std::uint16_t> logical_to_physical;

  [[nodiscard]] static Topology r816();
  /// Physical tile of `logical`, or `ExchangeError::Tile` beyond the board.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  friend bool operator==(const Topology&, const Topology&) = default;
};

} // namespace vorn_exchange
