// Display text and debug form of the runtime's error value.
#include <vorn/runtime.hpp>

namespace vorn_runtime {

std::string to_string(const Error& error) {
  if (const auto* exchange = error.exchange_error()) {
    return vorn_exchange::to_string(*exchange);
  }
  return std::get<std::string>(error.content_);
}

std::string debug_string(const Error& error) {
  if (const auto* exchange = error.exchange_error()) {
    return vorn_exchange::debug_string(*exchange);
  }
  return vorn_exchange::quoted_debug_text(std::get<std::string>(error.content_));
}

} // namespace vorn_runtime
