// What the check cases and unit tests share: how Catch shows the builder's
// records in failure messages, and helpers for expected values and host results.
#pragma once

#include <catch2/catch.hpp>

#include <source_location>
#include <vorn/runtime.hpp>

namespace Catch {

template <> struct StringMaker<vorn_package::ProfileStepKind> {
  static std::string convert(vorn_package::ProfileStepKind kind) {
    return std::string(vorn_package::to_string(kind));
  }
};

template <> struct StringMaker<vorn_package::ProfileMetadata> {
  static std::string convert(const vorn_package::ProfileMetadata& entry) {
    return "{" + StringMaker<std::string>::convert(entry.name) + ", " +
           StringMaker<std::string>::convert(entry.value) + "}";
  }
};

template <> struct StringMaker<vorn_runtime::Error> {
  static std::string convert(const vorn_runtime::Error& error) { return debug_string(error); }
};

template <> struct StringMaker<vorn_runtime::ProfileBoundary> {
  static std::string convert(const vorn_runtime::ProfileBoundary& boundary) {
    return std::string("{after_sync ") + (boundary.after_sync ? "true" : "false") +
           ", after_step " + (boundary.after_step ? "true" : "false") + "}";
  }
};

} // namespace Catch

namespace vorn_runtime::testing {

/// The value of a result the check expects to succeed; an error result fails
/// the running check at the caller's line and shows the error's debug form.
template <class T, class E>
T require_value(std::expected<T, E> result,
                std::source_location where = std::source_location::current()) {
  if (!result) {
    Catch::AssertionHandler handler("require_value",
                                    Catch::SourceLineInfo(where.file_name(), where.line()),
                                    Catch::StringRef(), Catch::ResultDisposition::Normal);
    handler.handleMessage(Catch::ResultWas::ExplicitFailure,
                          "unexpected error result: " + debug_string(result.error()));
    handler.complete();
    throw Catch::TestFailureException();
  }
  return std::move(*result);
}

/// The words as consecutive 32-bit little-endian values, as the device writes
/// its cycle counters.
inline std::vector<std::uint8_t> little_endian_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint32_t word : words) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
  }
  return bytes;
}

} // namespace vorn_runtime::testing
