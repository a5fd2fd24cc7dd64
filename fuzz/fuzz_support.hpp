// Shared by the fuzz targets: turning the fuzzer's bytes into bounded,
// structured builder inputs, and stopping loudly when a property fails.
#pragma once

#include <vorn/runtime.hpp>

#include <vorn/testing/outcome.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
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

/// An index that is usually small but sometimes sits at the edges of 64 bits,
/// where narrowing and overflow live.
inline std::uint64_t edgy_index(FuzzedDataProvider& input, std::uint64_t small_limit) {
  switch (input.ConsumeIntegralInRange<int>(0, 7)) {
  case 0:
    return std::numeric_limits<std::uint64_t>::max() -
           input.ConsumeIntegralInRange<std::uint64_t>(0, 16);
  case 1:
    return (std::uint64_t{1} << 32) + input.ConsumeIntegralInRange<std::uint64_t>(0, 16);
  case 2:
    return input.ConsumeIntegral<std::uint64_t>();
  default:
    return input.ConsumeIntegralInRange<std::uint64_t>(0, small_limit);
  }
}

template <std::size_t N>
std::string pick(FuzzedDataProvider& input, const std::array<const char*, N>& choices) {
  return choices[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

/// Command metadata drawn from the keys the builder treats specially.
inline std::map<std::string, std::string> metadata(FuzzedDataProvider& input) {
  static constexpr std::array<const char*, 12> keys{
      "label",  "labels",         "layer",      "layer_norm",       "group",
      "kernel", "role",           "next_layer", "output_block_row", "output_block_column",
      "",       "\"quoted\"<key>"};
  static constexpr std::array<const char*, 5> values{"", "2", "3", "layer 3 GeLU", "x,y=z"};
  std::map<std::string, std::string> entries;
  const auto count = input.ConsumeIntegralInRange<int>(0, 4);
  for (int entry = 0; entry < count; ++entry) {
    entries[pick(input, keys)] = pick(input, values);
  }
  return entries;
}

inline vorn_compiler::SpecializationKey specialization(FuzzedDataProvider& input) {
  static constexpr std::array<const char*, 5> kernels{"gemm_f32_accumulate", "add_u32",
                                                      "gelu_c16_to_a8", "gemm_", ""};
  static constexpr std::array<const char*, 3> roles{"", "elementwise", "inner-block-3"};
  std::vector<std::uint64_t> shape(input.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& dimension : shape) {
    dimension = edgy_index(input, 128);
  }
  return vorn_compiler::SpecializationKey{.operation = pick(input, kernels),
                                          .shape = std::move(shape),
                                          .worker_count = input.ConsumeIntegral<std::uint8_t>(),
                                          .role = pick(input, roles),
                                          .alignment = input.ConsumeIntegral<std::uint32_t>()};
}

inline std::vector<vorn_compiler::TensorId> tensors(FuzzedDataProvider& input, std::size_t most,
                                                    std::uint64_t tensor_limit) {
  std::vector<vorn_compiler::TensorId> made(input.ConsumeIntegralInRange<std::size_t>(0, most));
  for (auto& tensor : made) {
    tensor.value = input.ConsumeIntegralInRange<std::uint64_t>(0, tensor_limit);
  }
  return made;
}

/// A schedule of up to `most_phases` phases of both kinds on tiles below
/// `tile_limit`, with tensors below `tensor_limit`.
inline vorn_compiler::Schedule schedule(FuzzedDataProvider& input, std::size_t most_phases,
                                        std::uint16_t tile_limit, std::uint64_t tensor_limit) {
  using namespace vorn_compiler;
  Schedule made{
      .layouts = {}, .phases = {}, .allocations = {}, .tile_count = tile_limit, .peak_sram = {}};
  const auto phase_count = input.ConsumeIntegralInRange<std::size_t>(0, most_phases);
  const auto tile = [&] { return input.ConsumeIntegralInRange<std::uint16_t>(0, tile_limit); };
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    if (input.ConsumeBool()) {
      Phase::Exchange exchange;
      const auto transfers = input.ConsumeIntegralInRange<int>(0, 5);
      for (int transfer = 0; transfer < transfers; ++transfer) {
        exchange.transfers.push_back(Transfer{
            .source_tile = tile(),
            .destination_tile = tile(),
            .tensor = TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, tensor_limit)},
            .bytes = input.ConsumeBool() ? std::numeric_limits<std::uint32_t>::max()
                                         : input.ConsumeIntegral<std::uint32_t>()});
      }
      made.phases.emplace_back(std::move(exchange));
    } else {
      Phase::Compute compute{.op = OpId{input.ConsumeIntegralInRange<std::uint64_t>(0, 9)},
                             .commands = {}};
      const auto commands = input.ConsumeIntegralInRange<int>(0, 5);
      for (int command = 0; command < commands; ++command) {
        compute.commands.push_back(KernelCommand{
            .tile = tile(),
            .output = TensorId{input.ConsumeIntegralInRange<std::uint64_t>(0, tensor_limit)},
            .inputs = tensors(input, 3, tensor_limit),
            .arguments = std::vector<std::uint32_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2),
                                                    input.ConsumeIntegral<std::uint32_t>()),
            .specialization = specialization(input),
            .metadata = metadata(input)});
      }
      made.phases.emplace_back(std::move(compute));
    }
  }
  return made;
}

} // namespace vorn_fuzz
