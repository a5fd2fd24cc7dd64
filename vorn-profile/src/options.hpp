// Options several subcommands share: the granularity, the output file, the
// shape of a generated workload and the simulated device's plants.
#pragma once

#include "context.hpp"

#include <vorn/board.hpp>
#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// Adds the option that picks a granularity, "graph", "phase" or "step".
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value);

/// Adds --tile, a logical tile from 0 to 65535 (a value out of that range is
/// refused with the range).
CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint16_t>& tile,
                             const std::string& description);

/// Adds -o/--output and --force.
void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output);

/// The shape of a generated workload.
struct WorkloadOptions {
  std::uint64_t seed = 1;
  std::uint16_t tiles = vorn_exchange::R816.tile_count;
  std::uint32_t layers = 4;
  /// Boards of a generated pod; none for one board's program.
  std::optional<std::uint32_t> boards;
};

/// Adds --seed, --tiles and --layers.
void add_workload_options(CLI::App& command, WorkloadOptions& options);

/// Adds --slow TILE:PHASE:CYCLES (repeatable), --jitter PER_MILLE,
/// --kernel-factor NAME=FACTOR (repeatable) and --exchange-factor FACTOR for
/// the simulated device. With `slow_boards`, a plant may name a pod's board
/// (BOARD/TILE:PHASE:CYCLES), which goes there, one for each slow tile (0
/// where no board is named).
void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options,
                        std::vector<vorn_model::BoardNumber>* slow_boards = nullptr);

} // namespace vorn_profile
