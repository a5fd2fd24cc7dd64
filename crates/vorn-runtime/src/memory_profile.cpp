// The allocator memory profile: for every logical tile, the regions the
// allocator placed in its memory, sorted by address and live range and named
// after the host bindings or kernel commands that occupy them.
//
// Everything a name needs is indexed once: allocations by tile, binding slices
// by physical tile and address, producers by (tile, tensor) and staging
// consumers by (phase, tile, tensor), each keeping the first match in phase and
// command order. The result equals the direct scans of reference::.
#include "memory_profile_support.hpp"
#include "tile_buckets.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace vorn_runtime {
namespace {

using vorn_compiler::Allocation;
using vorn_compiler::AllocationKind;
using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_package::Binding;
using vorn_package::memory_profile::MemoryProfile;
using vorn_package::memory_profile::MemoryRegion;
using vorn_package::memory_profile::TileMemory;

/// Binding slices by physical tile, each tile's sorted by start address.
class SliceIndex {
public:
  explicit SliceIndex(std::span<const Binding* const> bindings) {
    for (std::uint32_t position = 0; position < bindings.size(); ++position) {
      for (const auto& slice : bindings[position]->slices) {
        const std::uint32_t end = detail::saturating_end(slice.tile_address, slice.size);
        TileSlices& tile = tiles_[slice.tile];
        tile.slices.push_back({slice.tile_address, end, position});
        tile.longest = std::max(tile.longest, end - slice.tile_address);
      }
    }
    for (auto& [tile, slices] : tiles_) {
      std::ranges::sort(slices.slices, {}, &Slice::start);
    }
  }

  /// Positions of the bindings with a slice on `physical_tile` that overlaps
  /// [address, end), ascending and each once.
  void overlapping(std::uint16_t physical_tile, std::uint32_t address, std::uint32_t end,
                   std::vector<std::uint32_t>& positions) const {
    positions.clear();
    const auto found = tiles_.find(physical_tile);
    if (found == tiles_.end()) {
      return;
    }
    const TileSlices& tile = found->second;
    // No slice is longer than `longest`, so none that starts before
    // address - longest can reach past address.
    const std::uint32_t lowest_start = address > tile.longest ? address - tile.longest : 0;
    for (auto slice = std::ranges::lower_bound(tile.slices, lowest_start, {}, &Slice::start);
         slice != tile.slices.end() && slice->start < end; ++slice) {
      if (address < slice->end) {
        positions.push_back(slice->binding);
      }
    }
    std::ranges::sort(positions);
    positions.erase(std::ranges::unique(positions).begin(), positions.end());
  }

private:
  struct Slice {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t binding;
  };
  struct TileSlices {
    std::vector<Slice> slices;
    std::uint32_t longest = 0;
  };
  std::unordered_map<std::uint32_t, TileSlices> tiles_;
};

/// Commands by (tile, phase, tensor), keeping for each key the first command in
/// phase and command order. Entries are bucketed by tile, so that the look-ups of
/// one tile's allocations search a short, cache-resident run.
class CommandIndex {
public:
  void add(std::uint16_t tile, std::uint64_t phase, std::uint64_t tensor,
           const KernelCommand* command) {
    entries_.add(tile, Entry{{phase, tensor, order_++}, command});
  }

  void finish() {
    entries_.finish();
    entries_.for_each_tile(
        [](std::span<Entry> entries) { std::ranges::sort(entries, {}, &Entry::key); });
  }

  [[nodiscard]] const KernelCommand* first(std::uint16_t tile, std::uint64_t phase,
                                           std::uint64_t tensor) const {
    const auto entries = entries_.of(tile);
    const auto found = std::ranges::lower_bound(entries, Key{phase, tensor, 0}, {}, &Entry::key);
    return found != entries.end() && found->key.phase == phase && found->key.tensor == tensor
               ? found->command
               : nullptr;
  }

private:
  struct Key {
    std::uint64_t phase;
    std::uint64_t tensor;
    /// Position among the added commands: the first added wins a tie.
    std::size_t order;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    const KernelCommand* command;
  };
  std::size_t order_ = 0;
  detail::TileBuckets<Entry> entries_;
};

/// Producers by (tile, tensor): the first command, in phase and command order,
/// that writes the tensor on the tile. Keys carry phase 0.
CommandIndex index_producers(std::span<const Phase> phases) {
  CommandIndex producers;
  for (const auto& phase : phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
      for (const auto& command : compute->commands) {
        producers.add(command.tile, 0, command.output.value, &command);
      }
    }
  }
  producers.finish();
  return producers;
}

/// The compute phases that follow a staging phase, ascending.
std::vector<std::uint64_t> staging_read_phases(const ExecutableGraph& graph) {
  const auto& phases = graph.schedule.phases;
  std::vector<std::uint64_t> read_phases;
  for (const auto& allocation : graph.schedule.allocations) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind);
    // A staging phase at the largest index fails when its name is asked for,
    // and only if no earlier rule names it first.
    if (staging != nullptr && staging->phase < std::numeric_limits<std::uint64_t>::max() &&
        staging->phase + 1 < phases.size() &&
        std::holds_alternative<Phase::Compute>(phases[staging->phase + 1])) {
      read_phases.push_back(staging->phase + 1);
    }
  }
  std::ranges::sort(read_phases);
  read_phases.erase(std::ranges::unique(read_phases).begin(), read_phases.end());
  return read_phases;
}

/// Consumers by (tile, phase, tensor): the commands of each of `read_phases`
/// (compute phases of `phases`) by the tensors they read.
CommandIndex index_staging_consumers(std::span<const Phase> phases,
                                     std::span<const std::uint64_t> read_phases) {
  CommandIndex consumers;
  for (const std::uint64_t phase : read_phases) {
    for (const auto& command : std::get<Phase::Compute>(phases[phase]).commands) {
      for (const auto& input : command.inputs) {
        consumers.add(command.tile, phase, input.value, &command);
      }
    }
  }
  consumers.finish();
  return consumers;
}

detail::TileBuckets<const Allocation*> index_allocations(const ExecutableGraph& graph) {
  detail::TileBuckets<const Allocation*> allocations;
  for (const auto& allocation : graph.schedule.allocations) {
    allocations.add(allocation.tile, &allocation);
  }
  allocations.finish();
  return allocations;
}

class MemoryProfiler {
public:
  explicit MemoryProfiler(const ExecutableGraph& graph)
      : bindings_(detail::bindings_in_naming_order(graph)), slices_(bindings_),
        allocations_(index_allocations(graph)), read_phases_(staging_read_phases(graph)) {}

  /// Regions are named after the commands of `phases` (of the tiles laid out
  /// next, at least), which must outlive their naming.
  void name_after(std::span<const Phase> phases) {
    producers_ = index_producers(phases);
    consumers_ = index_staging_consumers(phases, read_phases_);
  }

  [[nodiscard]] TileMemory tile(std::uint16_t logical_tile, std::uint16_t physical_tile) const {
    const auto allocations = allocations_.of(logical_tile);
    std::vector<MemoryRegion> regions;
    regions.reserve(allocations.size());
    std::vector<std::uint32_t> positions;
    std::vector<std::string> names;
    for (const Allocation* allocation : allocations) {
      slices_.overlapping(physical_tile, allocation->address,
                          detail::saturating_end(allocation->address, allocation->size), positions);
      names.clear();
      for (const std::uint32_t position : positions) {
        names.push_back(bindings_[position]->name);
      }
      regions.push_back(detail::region_of(*allocation, name(*allocation, names)));
    }
    return TileMemory{
        .logical_tile = logical_tile,
        .physical_tile = physical_tile,
        .regions = detail::sorted_by_address_and_live_range(std::move(regions)),
    };
  }

  /// The logical tiles below `tile_count` with allocations, ascending.
  [[nodiscard]] std::vector<std::uint16_t> occupied_tiles(std::size_t tile_count) const {
    auto tiles = allocations_.tiles();
    std::erase_if(tiles, [&](std::uint16_t tile) { return tile >= tile_count; });
    return tiles;
  }

private:
  [[nodiscard]] std::string name(const Allocation& allocation,
                                 std::span<const std::string> binding_names) const {
    if (!binding_names.empty()) {
      return detail::joined_names(binding_names);
    }
    if (const auto* producer = producers_.first(allocation.tile, 0, allocation.tensor.value)) {
      return detail::producer_name(*producer);
    }
    if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
      const std::uint64_t next = detail::phase_after_staging(staging->phase);
      if (const auto* consumer = consumers_.first(allocation.tile, next, allocation.tensor.value)) {
        return detail::consumer_name(*consumer);
      }
    }
    return detail::fallback_name(allocation);
  }

  std::vector<const Binding*> bindings_;
  SliceIndex slices_;
  /// Each logical tile's allocations, in allocation order.
  detail::TileBuckets<const Allocation*> allocations_;
  std::vector<std::uint64_t> read_phases_;
  CommandIndex producers_;
  CommandIndex consumers_;
};

/// Lays out the memory of `graph`'s occupied tiles `batch` at a time, each
/// batch's regions named after the commands of `phases_of(tiles)`, and hands
/// each batch to `take(tiles, laid_out)` in tile order. Gives the profile's
/// frame (without tiles), or the board beyond the topology when no tile
/// fails; a tile that fails throws.
template <class PhasesOf, class Take>
Result<MemoryProfile> lay_out(const ExecutableGraph& graph, PhasesOf&& phases_of, std::size_t batch,
                              Take&& take) {
  const auto& topology = detail::r816_topology();
  const std::size_t tile_count = graph.schedule.tile_count;
  const std::size_t on_board = std::min(tile_count, topology.logical_to_physical.size());
  MemoryProfiler profiler(graph);
  // Only tiles with allocations have regions to name, and only naming fails.
  // Tiles fail independently; the first failing tile decides, as in a scan in
  // tile order: batches go in tile order, and the first failure within one is
  // at its lowest tile. Tasks hold about a few hundred allocations, so a
  // sparse graph is profiled in one.
  const auto occupied = profiler.occupied_tiles(on_board);
  const std::size_t grain = occupied.size() * 256 / (graph.schedule.allocations.size() + 1);
  std::vector<TileMemory> laid_out;
  for (std::size_t first = 0; first < occupied.size(); first += batch) {
    const auto tiles = std::span(occupied).subspan(first, std::min(batch, occupied.size() - first));
    const auto& phases = phases_of(tiles);
    profiler.name_after(phases);
    laid_out.assign(tiles.size(), TileMemory{});
    for_each_in_parallel(
        tiles.size(),
        [&](std::size_t position) {
          const std::uint16_t tile = tiles[position];
          laid_out[position] = profiler.tile(tile, topology.logical_to_physical[tile]);
        },
        grain);
    take(tiles, laid_out);
  }
  if (on_board < tile_count) {
    const auto beyond = topology.physical(static_cast<std::uint16_t>(on_board));
    return std::unexpected(Error(beyond.error()));
  }
  return detail::memory_profile_frame({});
}

/// The number of the board's tiles that `graph`'s schedule has.
std::size_t tiles_on_board(const ExecutableGraph& graph) {
  return std::min<std::size_t>(graph.schedule.tile_count,
                               detail::r816_topology().logical_to_physical.size());
}

/// Tile `tile` without regions.
TileMemory empty_tile(std::uint16_t tile) {
  return TileMemory{.logical_tile = tile,
                    .physical_tile = detail::r816_topology().logical_to_physical[tile],
                    .regions = {}};
}

/// The memory profile of `graph`, laid out as lay_out does, held whole.
template <class PhasesOf>
Result<MemoryProfile> held_profile(const ExecutableGraph& graph, PhasesOf&& phases_of,
                                   std::size_t batch) {
  std::vector<TileMemory> tiles;
  const auto on_board = tiles_on_board(graph);
  tiles.reserve(on_board);
  for (std::size_t tile = 0; tile < on_board; ++tile) {
    tiles.push_back(empty_tile(static_cast<std::uint16_t>(tile)));
  }
  auto profile =
      lay_out(graph, phases_of, batch,
              [&tiles](std::span<const std::uint16_t> laid, std::vector<TileMemory>& memory) {
                for (std::size_t position = 0; position < laid.size(); ++position) {
                  tiles[laid[position]] = std::move(memory[position]);
                }
              });
  if (profile) {
    profile->tiles = std::move(tiles);
  }
  return profile;
}

} // namespace

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
  return held_profile(
      graph,
      [&graph](std::span<const std::uint16_t>) -> const std::vector<Phase>& {
        return graph.schedule.phases;
      },
      std::numeric_limits<std::size_t>::max());
}

Result<MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph,
                                               const PhasesOfTiles& phases_of, std::size_t batch) {
  std::vector<Phase> phases;
  return held_profile(
      graph,
      [&](std::span<const std::uint16_t> tiles) -> const std::vector<Phase>& {
        phases = phases_of(tiles);
        return phases;
      },
      std::max<std::size_t>(batch, 1));
}

Result<MemoryProfile> allocator_memory_tiles(const ExecutableGraph& graph,
                                             const PhasesOfTiles& phases_of, std::size_t batch,
                                             const std::function<void(TileMemory&&)>& each) {
  std::vector<Phase> phases;
  // Tiles without allocations are handed on in their turn, between those laid out.
  std::size_t next = 0;
  const auto until = [&](std::size_t tile) {
    for (; next < tile; ++next) {
      each(empty_tile(static_cast<std::uint16_t>(next)));
    }
  };
  auto frame = lay_out(
      graph,
      [&](std::span<const std::uint16_t> tiles) -> const std::vector<Phase>& {
        phases = phases_of(tiles);
        return phases;
      },
      std::max<std::size_t>(batch, 1),
      [&](std::span<const std::uint16_t> laid, std::vector<TileMemory>& memory) {
        for (std::size_t position = 0; position < laid.size(); ++position) {
          until(laid[position]);
          each(std::move(memory[position]));
          ++next;
        }
      });
  if (frame) {
    until(tiles_on_board(graph));
  }
  return frame;
}

} // namespace vorn_runtime
