// The executable graph: a compiled program ready to be placed on the device.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/package.hpp>

#include <cstdint>
#include <vector>

namespace vorn_runtime {

using vorn_compiler::Schedule;

/// Words to place in tile memory before the program runs.
struct InitialBuffer {
  std::uint16_t tile;
  std::uint32_t address;
  std::vector<std::uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

/// A compiled program ready to be placed on the device.
struct ExecutableGraph {
  Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  std::vector<vorn_package::Binding> outputs;
  std::vector<vorn_package::Binding> host_inputs;
  std::vector<vorn_package::Binding> host_outputs;
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

} // namespace vorn_runtime
