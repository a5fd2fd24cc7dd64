// Shared by the fuzz targets: the fuzzer's bytes as a source of the shared
// random inputs, and stopping loudly when a property fails.
#pragma once

#include <vorn/runtime.hpp>

#include <vorn/testing/outcome.hpp>
#include <vorn/testing/random_inputs.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn_fuzz {

/// Stops the run so that the fuzzer records the input as a finding.
[[noreturn]] inline void property_failed(const char* property, const std::string& detail = {}) {
  std::fprintf(stderr, "property failed: %s %s\n", property, detail.c_str());
  std::abort();
}

inline void require(bool holds, const char* property, const std::string& detail = {}) {
  if (!holds) {
    property_failed(property, detail);
  }
}

/// The fuzzer's bytes as a source for the shared random-input generators.
class FuzzedSource {
public:
  explicit FuzzedSource(FuzzedDataProvider& input) : input_(input) {}

  template <std::integral T> T in_range(T low, T high) {
    return input_.ConsumeIntegralInRange<T>(low, high);
  }

  template <std::integral T> T any() { return input_.ConsumeIntegral<T>(); }

  bool flip() { return input_.ConsumeBool(); }

private:
  FuzzedDataProvider& input_;
};

} // namespace vorn_fuzz
