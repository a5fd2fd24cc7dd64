// Records of a compiled program as the compiler hands it over: the schedule of
// bulk-synchronous phases with the placement of every tensor in tile memory, and
// the lowered program that each tile runs. The profile builder reads these and
// never changes them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vorn_compiler {

/// One tensor of the compiled graph.
struct TensorId {
  std::uint64_t value;
  friend bool operator==(const TensorId&, const TensorId&) = default;
};

/// One operation of the compiled graph.
struct OpId {
  std::uint64_t value;
  friend bool operator==(const OpId&, const OpId&) = default;
};

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
  TensorId tensor;
  /// Logical tiles holding the tensor, in order.
  std::vector<std::uint16_t> tiles;
  Sharding sharding;
  std::uint32_t alignment;
  friend bool operator==(const Layout&, const Layout&) = default;
};

namespace detail {
struct AllocationHome {
  friend bool operator==(const AllocationHome&, const AllocationHome&) = default;
};
struct AllocationExchangeStaging {
  /// Exchange phase (index into `Schedule::phases`) the buffer stages data for.
  std::uint64_t phase;
  friend bool operator==(const AllocationExchangeStaging&,
                         const AllocationExchangeStaging&) = default;
};
} // namespace detail

/// Why a region of tile memory is allocated.
struct AllocationKind : std::variant<detail::AllocationHome, detail::AllocationExchangeStaging> {
  using variant::variant;
  using Home = detail::AllocationHome;
  using ExchangeStaging = detail::AllocationExchangeStaging;
  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

/// One tensor placed in the memory of one tile, with its live range.
struct Allocation {
  TensorId tensor;
  /// Logical tile whose memory holds the tensor.
  std::uint16_t tile;
  std::uint32_t address;
  /// Bytes; the region ends at `address + size`.
  std::uint32_t size;
  std::uint64_t live_from;
  std::uint64_t live_until;
  AllocationKind kind;
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

/// One tile-to-tile transfer of an exchange phase.
struct Transfer {
  std::uint16_t source_tile;
  std::uint16_t destination_tile;
  TensorId tensor;
  std::uint32_t bytes;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

/// Which specialised kernel a command runs.
struct SpecializationKey {
  std::string operation;
  std::vector<std::uint64_t> shape;
  std::uint8_t worker_count;
  std::string role;
  std::uint32_t alignment;
  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

/// One kernel invocation on one tile in a compute phase.
struct KernelCommand {
  /// Logical tile that runs the command.
  std::uint16_t tile;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  /// Free-form annotations, such as a human-readable "label".
  std::map<std::string, std::string> metadata;
  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

namespace detail {
struct PhaseExchange {
  std::vector<Transfer> transfers;
  friend bool operator==(const PhaseExchange&, const PhaseExchange&) = default;
};
struct PhaseCompute {
  OpId op;
  /// Commands of all tiles, each naming its tile.
  std::vector<KernelCommand> commands;
  friend bool operator==(const PhaseCompute&, const PhaseCompute&) = default;
};
} // namespace detail

/// One bulk-synchronous phase.
struct Phase : std::variant<detail::PhaseExchange, detail::PhaseCompute> {
  using variant::variant;
  using Exchange = detail::PhaseExchange;
  using Compute = detail::PhaseCompute;
  friend bool operator==(const Phase&, const Phase&) = default;
};

/// The whole compiled program.
struct Schedule {
  std::vector<Layout> layouts;
  /// Phases in execution order; a phase's position here is its phase number.
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count;
  /// Peak tile memory in use per tile, as the compiler computed it.
  std::map<std::uint16_t, std::uint32_t> peak_sram;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

/// One kernel command of a compute phase, lowered for the tile that runs it.
struct LoweredComputeCommand {
  OpId op;
  /// Compute phase of the command (index into `Schedule::phases`).
  std::uint64_t phase;
  TensorId output;
  std::vector<TensorId> inputs;
  std::uint32_t output_address;
  /// Address of each input, position for position with `inputs`.
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const LoweredComputeCommand&, const LoweredComputeCommand&) = default;
};

namespace detail {
struct LoweredExchange {
  std::uint64_t phase;
  std::uint64_t epoch;
  /// The tile's words of the exchange program for this epoch.
  std::vector<std::uint32_t> row;
  friend bool operator==(const LoweredExchange&, const LoweredExchange&) = default;
};
struct LoweredIdleCompute {
  OpId op;
  std::uint64_t phase;
  friend bool operator==(const LoweredIdleCompute&, const LoweredIdleCompute&) = default;
};
} // namespace detail

/// One step of a tile's lowered program.
struct LoweredTileStep
    : std::variant<detail::LoweredExchange, LoweredComputeCommand, detail::LoweredIdleCompute> {
  using variant::variant;
  using Exchange = detail::LoweredExchange;
  using Compute = LoweredComputeCommand;
  using IdleCompute = detail::LoweredIdleCompute;
  friend bool operator==(const LoweredTileStep&, const LoweredTileStep&) = default;
};

/// The whole lowered program of one tile.
struct LoweredTileProgram {
  /// Logical tile the program runs on.
  std::uint16_t tile;
  std::vector<LoweredTileStep> steps;
  friend bool operator==(const LoweredTileProgram&, const LoweredTileProgram&) = default;
};

/// Phase number of the phase a lowered step belongs to.
[[nodiscard]] std::uint64_t lowered_step_phase(const LoweredTileStep& step);

} // namespace vorn_compiler
