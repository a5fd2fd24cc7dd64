// Metadata entries of profile steps: a name and a value's display text.
#pragma once

#include <vorn/package.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorn_runtime {

using vorn_package::ProfileMetadata;

namespace detail {
template <class T>
concept MetadataUnsigned =
    std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
    !std::same_as<T, wchar_t>;

template <class T>
concept MetadataValue =
    std::same_as<std::remove_cvref_t<T>, bool> || MetadataUnsigned<std::remove_cvref_t<T>> ||
    std::convertible_to<T, std::string_view>;

[[nodiscard]] std::string decimal_text(std::uint64_t value);

/// Moves an owned string, copies anything else that reads as text.
template <class Text> std::string owned_text(Text&& text) {
  if constexpr (std::same_as<Text, std::string>) {
    return std::move(text);
  } else {
    return std::string(std::string_view(text));
  }
}
} // namespace detail

/// A metadata entry: `name` as given, `value` as its display text ("true" or
/// "false", an unsigned number in decimal, or a text unchanged). The flag form is
/// taken only for a real `bool`, never for a string literal.
template <class Name, detail::MetadataValue Value>
  requires std::convertible_to<Name, std::string_view>
[[nodiscard]] ProfileMetadata profile_metadata(Name&& name, Value&& value) {
  using Plain = std::remove_cvref_t<Value>;
  std::string value_text;
  if constexpr (std::same_as<Plain, bool>) {
    value_text = value ? "true" : "false";
  } else if constexpr (detail::MetadataUnsigned<Plain>) {
    value_text = detail::decimal_text(value);
  } else {
    value_text = detail::owned_text(std::forward<Value>(value));
  }
  return ProfileMetadata{detail::owned_text(std::forward<Name>(name)), std::move(value_text)};
}

} // namespace vorn_runtime
