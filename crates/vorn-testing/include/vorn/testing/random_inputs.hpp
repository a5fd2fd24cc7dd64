// Random schedules, lowered programs and executable graphs for the whole-board
// tests and the fuzz targets: small inputs, often broken, with phase numbers,
// step kinds, tiles, addresses and sizes that well-formed compiler output would
// not hold, and values at the edges of their widths. Every generator draws from
// a source: a SeededSource in the unit tests, the fuzzer's bytes in the fuzz
// targets, so both explore the same inputs.
#pragma once

#include <vorn/board.hpp>
#include <vorn/runtime.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorn_runtime::testing {

/// Where random values come from: an integer in [low, high], any integer of a
/// type, and a coin.
template <class Source>
concept RandomSource = requires(Source& source) {
  { source.template in_range<std::uint64_t>(0, 1) } -> std::same_as<std::uint64_t>;
  { source.template any<std::uint32_t>() } -> std::same_as<std::uint32_t>;
  { source.flip() } -> std::same_as<bool>;
};

/// Draws from a seeded engine, so that a test's inputs follow from its seed.
class SeededSource {
public:
  explicit SeededSource(std::uint64_t seed) : engine_(seed) {}

  template <std::integral T> T in_range(T low, T high) {
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::uint64_t offset =
        span == std::numeric_limits<std::uint64_t>::max() ? engine_() : engine_() % (span + 1);
    return static_cast<T>(static_cast<std::uint64_t>(low) + offset);
  }

  template <std::integral T> T any() { return static_cast<T>(engine_()); }

  bool flip() { return (engine_() & 1) != 0; }

private:
  std::mt19937_64 engine_;
};

inline constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t MAX_ADDRESS = std::numeric_limits<std::uint32_t>::max();

/// An index that is usually small but sometimes sits at the edges of 64 bits,
/// where narrowing and overflow live.
template <RandomSource Source> std::uint64_t edgy_index(Source& source, std::uint64_t small_limit) {
  switch (source.template in_range<int>(0, 7)) {
  case 0:
    return MAX_INDEX - source.template in_range<std::uint64_t>(0, 16);
  case 1:
    return (std::uint64_t{1} << 32) + source.template in_range<std::uint64_t>(0, 16);
  case 2:
    return source.template any<std::uint64_t>();
  default:
    return source.template in_range<std::uint64_t>(0, small_limit);
  }
}

/// A tile address near the top of the 32-bit space, anywhere, or in a small
/// window where regions meet and overlap.
template <RandomSource Source> std::uint32_t edgy_address(Source& source) {
  switch (source.template in_range<int>(0, 3)) {
  case 0:
    return MAX_ADDRESS - source.template in_range<std::uint32_t>(0, 64);
  case 1:
    return source.template any<std::uint32_t>();
  default:
    return 0xa0000 + 0x40 * source.template in_range<std::uint32_t>(0, 16);
  }
}

template <RandomSource Source, std::size_t N>
std::string pick(Source& source, const std::array<const char*, N>& choices) {
  return choices[source.template in_range<std::size_t>(0, N - 1)];
}

/// Command metadata drawn from the keys the builder treats specially.
template <RandomSource Source> std::map<std::string, std::string> random_metadata(Source& source) {
  static constexpr std::array<const char*, 12> keys{
      "label",  "labels",         "layer",      "layer_norm",       "group",
      "kernel", "role",           "next_layer", "output_block_row", "output_block_column",
      "",       "\"quoted\"<key>"};
  static constexpr std::array<const char*, 5> values{"", "2", "3", "layer 3 GeLU", "x,y=z"};
  std::map<std::string, std::string> entries;
  const auto count = source.template in_range<int>(0, 4);
  for (int entry = 0; entry < count; ++entry) {
    entries[pick(source, keys)] = pick(source, values);
  }
  return entries;
}

template <RandomSource Source>
vorn_compiler::SpecializationKey random_specialization(Source& source) {
  static constexpr std::array<const char*, 5> kernels{"gemm_f32_accumulate", "add_u32",
                                                      "gelu_c16_to_a8", "gemm_", ""};
  static constexpr std::array<const char*, 3> roles{"", "elementwise", "inner-block-3"};
  std::vector<std::uint64_t> shape(source.template in_range<std::size_t>(0, 3));
  for (auto& dimension : shape) {
    dimension = edgy_index(source, 128);
  }
  return vorn_compiler::SpecializationKey{.operation = pick(source, kernels),
                                          .shape = std::move(shape),
                                          .worker_count = source.template any<std::uint8_t>(),
                                          .role = pick(source, roles),
                                          .alignment = source.template any<std::uint32_t>()};
}

template <RandomSource Source>
std::vector<vorn_compiler::TensorId> random_tensors(Source& source, std::size_t most,
                                                    std::uint64_t tensor_limit) {
  std::vector<vorn_compiler::TensorId> made(source.template in_range<std::size_t>(0, most));
  for (auto& tensor : made) {
    tensor.value = source.template in_range<std::uint64_t>(0, tensor_limit);
  }
  return made;
}

/// A schedule of up to `most_phases` phases of both kinds on tiles up to
/// `tile_limit`, with tensors up to `tensor_limit`.
template <RandomSource Source>
vorn_compiler::Schedule random_schedule(Source& source, std::size_t most_phases,
                                        std::uint16_t tile_limit, std::uint64_t tensor_limit) {
  using namespace vorn_compiler;
  Schedule made{
      .layouts = {}, .phases = {}, .allocations = {}, .tile_count = tile_limit, .peak_sram = {}};
  const auto phase_count = source.template in_range<std::size_t>(0, most_phases);
  const auto tile = [&] { return source.template in_range<std::uint16_t>(0, tile_limit); };
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    if (source.flip()) {
      Phase::Exchange exchange;
      const auto transfers = source.template in_range<int>(0, 5);
      for (int transfer = 0; transfer < transfers; ++transfer) {
        exchange.transfers.push_back(
            Transfer{.source_tile = tile(),
                     .destination_tile = tile(),
                     .tensor = TensorId{source.template in_range<std::uint64_t>(0, tensor_limit)},
                     .bytes = source.flip() ? std::numeric_limits<std::uint32_t>::max()
                                            : source.template any<std::uint32_t>()});
      }
      made.phases.emplace_back(std::move(exchange));
    } else {
      Phase::Compute compute{.op = OpId{source.template in_range<std::uint64_t>(0, 9)},
                             .commands = {}};
      const auto commands = source.template in_range<int>(0, 5);
      for (int command = 0; command < commands; ++command) {
        compute.commands.push_back(KernelCommand{
            .tile = tile(),
            .output = TensorId{source.template in_range<std::uint64_t>(0, tensor_limit)},
            .inputs = random_tensors(source, 3, tensor_limit),
            .arguments = std::vector<std::uint32_t>(source.template in_range<std::size_t>(0, 2),
                                                    source.template any<std::uint32_t>()),
            .specialization = random_specialization(source),
            .metadata = random_metadata(source)});
      }
      made.phases.emplace_back(std::move(compute));
    }
  }
  return made;
}

/// A lowered program for `tile` against a schedule of `phase_count` phases:
/// steps of every kind, mostly at phases of the schedule, now and then beyond
/// it, with exchange rows active, inactive, empty or mixed.
template <RandomSource Source>
vorn_compiler::LoweredTileProgram random_program(Source& source, std::uint16_t tile,
                                                 std::size_t phase_count) {
  using namespace vorn_compiler;
  LoweredTileProgram made{.tile = tile, .steps = {}};
  const auto phase = [&] {
    return source.template in_range<int>(0, 15) == 0
               ? edgy_index(source, phase_count + 2)
               : source.template in_range<std::uint64_t>(0, phase_count);
  };
  const auto steps = source.template in_range<int>(0, 12);
  for (int step = 0; step < steps; ++step) {
    switch (source.template in_range<int>(0, 2)) {
    case 0: {
      std::vector<std::uint32_t> row;
      switch (source.template in_range<int>(0, 3)) {
      case 0:
        break;
      case 1:
        row = {INACTIVE_EXCHANGE_WORD, source.template any<std::uint32_t>()};
        break;
      case 2:
        row = {source.template any<std::uint32_t>(), INACTIVE_EXCHANGE_WORD};
        break;
      default:
        row = {INACTIVE_EXCHANGE_WORD};
      }
      made.steps.emplace_back(LoweredTileStep::Exchange{
          .phase = phase(), .epoch = edgy_index(source, 4), .row = std::move(row)});
      break;
    }
    case 1:
      made.steps.emplace_back(LoweredComputeCommand{
          .op = OpId{source.template in_range<std::uint64_t>(0, 9)},
          .phase = phase(),
          .output = TensorId{source.template any<std::uint64_t>()},
          .inputs = random_tensors(source, 3, 16),
          .output_address = source.template any<std::uint32_t>(),
          .input_addresses = std::vector<std::uint32_t>(source.template in_range<std::size_t>(0, 3),
                                                        source.template any<std::uint32_t>()),
          .arguments = {source.template any<std::uint32_t>()},
          .specialization = random_specialization(source),
          .metadata = random_metadata(source)});
      break;
    default:
      made.steps.emplace_back(LoweredTileStep::IdleCompute{
          .op = OpId{source.template in_range<std::uint64_t>(0, 9)}, .phase = phase()});
    }
  }
  return made;
}

/// Mostly a few tiles; now and then (one draw in 64) the board's size or
/// beyond. Such a graph costs the memory profile a pass over every tile of the
/// board, as much as a hundred small ones, so it is kept rare.
template <RandomSource Source> std::uint16_t random_tile_count(Source& source) {
  // Exhausted fuzzer input reads as zeros, so zero picks the common case.
  switch (source.template in_range<int>(0, 127)) {
  case 126:
    return static_cast<std::uint16_t>(1470 + source.template in_range<int>(0, 4));
  case 127:
    return source.template any<std::uint16_t>();
  default:
    return source.template in_range<std::uint16_t>(0, 8);
  }
}

/// A logical tile that is mostly on the board, near its last tiles or below 8.
template <RandomSource Source>
std::uint16_t random_logical_tile(Source& source, std::uint16_t tiles) {
  if (source.template in_range<int>(0, 3) == 3) {
    return static_cast<std::uint16_t>(1468 + source.template in_range<int>(0, 6));
  }
  return source.template in_range<std::uint16_t>(0, std::max<std::uint16_t>(tiles, 8));
}

template <RandomSource Source>
vorn_compiler::Allocation random_allocation(Source& source, std::uint16_t tiles,
                                            std::size_t phases) {
  using namespace vorn_compiler;
  AllocationKind kind = AllocationKind::Home{};
  if (source.flip()) {
    kind = AllocationKind::ExchangeStaging{
        source.template in_range<int>(0, 15) == 0 ? MAX_INDEX : edgy_index(source, phases + 1)};
  }
  return Allocation{.tensor = TensorId{source.template in_range<std::uint64_t>(0, 16)},
                    .tile = random_logical_tile(source, tiles),
                    .address = edgy_address(source),
                    .size = source.flip() ? source.template any<std::uint32_t>()
                                          : source.template in_range<std::uint32_t>(0, 0x100),
                    .live_from = source.template in_range<std::uint64_t>(0, 3),
                    .live_until =
                        source.flip() ? MAX_INDEX : source.template in_range<std::uint64_t>(0, 3),
                    .kind = kind};
}

/// Bindings with duplicate names, slices on physical tiles of the board or
/// beyond it, and offsets and sizes beyond 32 bits.
template <RandomSource Source>
std::vector<vorn_package::Binding> random_bindings(Source& source, std::uint16_t tiles) {
  static constexpr std::array<const char*, 4> names{"left", "right", "left", "a, b"};
  std::vector<vorn_package::Binding> made(source.template in_range<std::size_t>(0, 3));
  for (auto& binding : made) {
    binding.name = pick(source, names);
    binding.dtype = "f32";
    const auto slices = source.template in_range<int>(0, 3);
    for (int slice = 0; slice < slices; ++slice) {
      const std::uint16_t logical = random_logical_tile(source, tiles);
      binding.slices.push_back(vorn_package::RegionSlice{
          .tile = source.flip() ? vorn_exchange::R816.physical_tile(logical)
                                : source.template in_range<std::uint32_t>(0, 1 << 17),
          .tile_address = edgy_address(source),
          .file_offset = source.template any<std::uint64_t>(),
          .size = source.flip() ? source.template any<std::uint64_t>()
                                : source.template in_range<std::uint64_t>(0, 0x100)});
    }
  }
  return made;
}

/// An executable graph for the memory profile: a schedule with up to twelve
/// allocations, staging phases up to the largest index, and bindings.
template <RandomSource Source> ExecutableGraph random_graph(Source& source) {
  const std::uint16_t tiles = random_tile_count(source);
  ExecutableGraph graph{.schedule = random_schedule(source, 5, 8, 16),
                        .initial_buffers = {},
                        .outputs = {},
                        .host_inputs = {},
                        .host_outputs = {}};
  graph.schedule.tile_count = tiles;
  const auto allocations = source.template in_range<int>(0, 12);
  for (int index = 0; index < allocations; ++index) {
    graph.schedule.allocations.push_back(
        random_allocation(source, tiles, graph.schedule.phases.size()));
  }
  graph.host_inputs = random_bindings(source, tiles);
  graph.host_outputs = random_bindings(source, tiles);
  graph.outputs = random_bindings(source, tiles);
  return graph;
}

} // namespace vorn_runtime::testing
