// Errors of the profile builder. Errors that data from outside can cause come
// back as `Result` error values. A state that well-formed compiler output never
// produces throws `InvariantViolation`; an index outside a sequence throws
// `std::out_of_range`; an overflowing checked computation throws
// `std::overflow_error`.
#pragma once

#include <vorn/exchange.hpp>

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace vorn_runtime {

/// An error that data from outside can cause: a short message, or an exchange
/// error carried whole.
class Error {
public:
  explicit Error(std::string message) : content_(std::move(message)) {}
  explicit Error(vorn_exchange::ExchangeError error) : content_(std::move(error)) {}

  /// The carried exchange error, or null for a message.
  [[nodiscard]] const vorn_exchange::ExchangeError* exchange_error() const {
    return std::get_if<vorn_exchange::ExchangeError>(&content_);
  }

  /// The message, or the exchange error's display text.
  friend std::string to_string(const Error& error);
  /// The message quoted with escapes, or the exchange error's debug form.
  friend std::string debug_string(const Error& error);

  friend bool operator==(const Error&, const Error&) = default;

private:
  std::variant<std::string, vorn_exchange::ExchangeError> content_;
};

template <class T> using Result = std::expected<T, Error>;

/// Thrown when the builder meets a state that well-formed compiler output never
/// produces; `what()` is the builder's own description of it.
class InvariantViolation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

} // namespace vorn_runtime
