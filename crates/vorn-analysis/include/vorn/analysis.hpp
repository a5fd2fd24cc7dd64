// What a run tells: on a bulk-synchronous machine every tile waits at each
// synchronization for the slowest, so the questions are who arrived last, how
// long the others waited, how unbalanced each compute phase was and what that
// cost the whole run. Computed from a run's timeline (cycles since the run
// started, and through it the run and its program) and the program's memory
// profile. The JSON of `summary` and `diff` is written here, beside the
// records it writes.
#pragma once

#include <vorn/timeline.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_analysis {

/// Exact order statistics of a set of cycle counts; percentiles by nearest
/// rank (the smallest value with at least p% of the values at or below it).
struct Statistics {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  double mean = 0;
  std::uint64_t minimum = 0;
  std::uint64_t median = 0;
  std::uint64_t p90 = 0;
  std::uint64_t p99 = 0;
  std::uint64_t maximum = 0;
  friend bool operator==(const Statistics&, const Statistics&) = default;
};

/// The statistics of `values` (which it sorts).
[[nodiscard]] Statistics statistics(std::vector<std::uint64_t> values);

/// One tile at one synchronization.
struct Arrival {
  vorn_model::LogicalTile tile;
  /// When the tile reached the synchronization.
  std::uint64_t arrival;
  /// From its arrival to the release of all tiles.
  std::uint64_t wait;
  friend bool operator==(const Arrival&, const Arrival&) = default;
};

/// One synchronization: the (phase, epoch) of an exchange.
struct Synchronization {
  std::uint32_t phase;
  std::uint32_t epoch;
  /// Every tile's arrival, in run order.
  std::vector<Arrival> arrivals;
  /// The tile that arrived last, and when.
  std::uint16_t straggler;
  std::uint64_t latest_arrival;
  /// How much later the straggler came than the tile before it: what the
  /// board would have saved had it come with the others.
  std::uint64_t held_back;
  /// When all tiles left.
  std::uint64_t release;
  /// The synchronization's own cost: from the last arrival to the release.
  std::uint64_t cost;
  friend bool operator==(const Synchronization&, const Synchronization&) = default;
};

/// One compute phase: each working tile's busy cycles (its compute steps
/// there); tiles idle in the phase are not counted.
struct ComputePhase {
  std::uint32_t phase;
  /// The phase's kernel (its first command's), as the timeline names it.
  std::string kernel;
  /// Busy cycles per working tile, in run order.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> busy;
  std::uint64_t slowest;
  std::uint64_t median;
  double mean;
  /// Slowest minus median.
  std::uint64_t imbalance;
  /// Slowest over mean.
  double imbalance_ratio;
  /// The slowest tiles, slowest first.
  std::vector<std::uint16_t> slowest_tiles;
  friend bool operator==(const ComputePhase&, const ComputePhase&) = default;
};

/// Where one tile's time went.
struct TileTime {
  std::uint16_t tile;
  std::uint64_t compute = 0;
  std::uint64_t exchange = 0;
  std::uint64_t synchronization = 0;
  std::uint64_t idle = 0;
  friend bool operator==(const TileTime&, const TileTime&) = default;
};

/// A tile that arrived last at synchronizations, at which, and how long it
/// held the board back there in all.
struct Straggler {
  std::uint16_t tile;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> synchronizations;
  std::uint64_t held_back = 0;
  friend bool operator==(const Straggler&, const Straggler&) = default;
};

/// Where a step ran.
struct Place {
  std::uint16_t tile = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  friend bool operator==(const Place&, const Place&) = default;
};

/// Statistics of the compute steps of one kernel or operation label.
struct Group {
  std::string name;
  Statistics cycles;
  /// The step of the maximum and the step at the 99th percentile (the first in
  /// run order of equal steps).
  Place maximum_at;
  Place p99_at;
  friend bool operator==(const Group&, const Group&) = default;
};

/// The bytes one exchange phase moves and how fast.
struct ExchangePhase {
  std::uint32_t phase;
  /// Bytes of all the phase's transfers, from the schedule.
  std::uint64_t bytes;
  /// Cycles of each epoch's exchange on the board: its longest tile.
  std::vector<std::uint64_t> epoch_cycles;
  /// Bytes per cycle over the board (bytes over the epochs' cycles).
  double board_bytes_per_cycle;
  /// The tile with the highest bytes per cycle of its own sends and receives
  /// over its exchange cycles, and that figure.
  std::uint16_t fastest_tile;
  double fastest_tile_bytes_per_cycle;
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

/// The share of the run's length one phase accounts for: over its epochs, from
/// the end of what came before on the board (the latest tile's end) to its own
/// latest end. The phases' cycles add up to the run's length.
struct PhaseTime {
  std::uint32_t phase;
  vorn_model::PhaseKind kind;
  /// The kernel of a compute phase; empty otherwise.
  std::string kernel;
  std::uint64_t cycles;
  friend bool operator==(const PhaseTime&, const PhaseTime&) = default;
};

/// A tile's memory at the phase where it holds the most.
struct MemoryPeak {
  std::uint16_t tile;
  std::uint64_t bytes;
  std::uint64_t phase;
  friend bool operator==(const MemoryPeak&, const MemoryPeak&) = default;
};

/// The phase, of the first `phases`, where `tile`'s live regions hold the
/// most bytes (the earliest such phase); a region is live from `live_from` up
/// to, not including, `live_until`. A tile that holds nothing peaks at phase 0
/// with 0 bytes.
[[nodiscard]] MemoryPeak memory_peak(const vorn_package::memory_profile::TileMemory& tile,
                                     std::uint64_t phases);

/// Every tile's memory peak, in the memory profile's order, and the position
/// of the fullest tile (the first with the most bytes); none without tiles.
struct MemoryPeaks {
  std::vector<MemoryPeak> tiles;
  std::optional<std::size_t> fullest;
};

[[nodiscard]] MemoryPeaks memory_peaks(const vorn_package::memory_profile::MemoryProfile& memory,
                                       std::uint64_t phases);

/// What the analysis takes of a program's memory profile: every tile's peak,
/// and the regions live at the fullest tile's. Gathered a tile at a time, in
/// the profile's order, so that the profile need not be held whole.
class MemoryAtPeak {
public:
  /// Peaks of the first `phases` phases.
  explicit MemoryAtPeak(std::uint64_t phases) : phases_(phases) {}
  void add(const vorn_package::memory_profile::TileMemory& tile);
  [[nodiscard]] const MemoryPeaks& peaks() const { return peaks_; }
  [[nodiscard]] const std::vector<vorn_package::memory_profile::MemoryRegion>&
  fullest_regions() const {
    return fullest_regions_;
  }

private:
  std::uint64_t phases_;
  MemoryPeaks peaks_;
  std::vector<vorn_package::memory_profile::MemoryRegion> fullest_regions_;
};

struct Analysis {
  std::uint64_t clock_hz;
  /// From the start to the last tile's last counter read.
  std::uint64_t run_cycles;
  std::vector<TileTime> tiles;
  TileTime board;
  /// In run order.
  std::vector<PhaseTime> phases;
  /// Busy (compute) tile-cycles over tiles times the run's length.
  double efficiency;
  std::vector<Synchronization> synchronizations;
  std::vector<ComputePhase> compute_phases;
  /// Tiles that arrived last, those that held the board back longest first.
  std::vector<Straggler> stragglers;
  /// By kernel name and by operation label, most total cycles first.
  std::vector<Group> kernels;
  std::vector<Group> operations;
  std::vector<ExchangePhase> exchanges;
  /// Per tile, in logical order; and the board's highest with what is live then.
  std::vector<MemoryPeak> memory;
  MemoryPeak highest_memory;
  std::vector<vorn_package::memory_profile::MemoryRegion> highest_memory_regions;
  friend bool operator==(const Analysis&, const Analysis&) = default;
};

/// Analyses the run of `timeline`, with `memory` its program's memory profile;
/// `top` bounds the lists of slowest tiles.
[[nodiscard]] vorn_runtime::Result<Analysis>
analyse(const vorn_timeline::Timeline& timeline,
        const vorn_package::memory_profile::MemoryProfile& memory, std::size_t top);

/// The same, with what the analysis takes of the memory profile gathered
/// already (over the run's phases).
[[nodiscard]] vorn_runtime::Result<Analysis> analyse(const vorn_timeline::Timeline& timeline,
                                                     const MemoryAtPeak& memory, std::size_t top);

/// Writes the JSON of `vorn-profile summary --json` (docs/json-outputs.md).
void write_summary_json(const Analysis& analysis, const vorn_text::Sink& sink);

} // namespace vorn_analysis
