// An operation's outcome as a comparable value: its result, or the kind and
// text of the documented failure it stopped with. Any other exception passes
// through. Tests and fuzz targets use it to compare two operations that must
// agree in failure as in success.
#pragma once

#include <vorn/runtime.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace vorn_runtime::testing {

template <class T> struct Outcome {
  std::optional<T> value;
  /// "invariant: ", "out of range: " or "overflow: " and the failure's text.
  std::string failure;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <class Operation> auto outcome_of(Operation&& operation) {
  Outcome<decltype(operation())> outcome;
  try {
    outcome.value.emplace(operation());
  } catch (const InvariantViolation& violation) {
    outcome.failure = std::string("invariant: ") + violation.what();
  } catch (const std::out_of_range& error) {
    outcome.failure = std::string("out of range: ") + error.what();
  } catch (const std::overflow_error& error) {
    outcome.failure = std::string("overflow: ") + error.what();
  }
  return outcome;
}

} // namespace vorn_runtime::testing
