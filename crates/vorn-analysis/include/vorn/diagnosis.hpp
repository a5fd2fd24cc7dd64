// What to fix in a run, answered exactly. Every synchronization releases when
// its last tile arrives (plus its own cost), so a run's length is a chain of
// the segments the last-arriving tiles spent between one release and the next
// synchronization: the critical path. The same structure replays a run with
// edited step durations (a kernel made faster, a tile's delay removed, a phase
// balanced) and predicts its length without running it again; findings are the
// edits that would save the most, ranked by what the replay predicts.
#pragma once

#include <vorn/analysis.hpp>
#include <vorn/pod.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn_analysis {

/// What a run's length depends on, per tile: every profile step's kind,
/// phase and epoch (its measured cycles are `RunShape::measured().cycles`),
/// and where the tile synchronized.
struct ShapeStep {
  std::uint32_t phase;
  std::uint32_t epoch;
  vorn_package::ProfileStepKind kind;
};

struct ShapeSynchronization {
  std::uint32_t phase;
  std::uint32_t epoch;
  /// From the last arrival to the release, as measured.
  std::uint64_t cost;
  /// (tile position, position of its synchronization step), in run order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> participants;
};

/// Where a tile's leg ends: the position of its synchronization step, and
/// which synchronization (a position in `RunShape::synchronizations()`).
struct LegEnd {
  std::uint32_t step;
  std::uint32_t synchronization;
};

/// When everything happened, measured or replayed, in cycles since the start.
struct Timing {
  /// Per synchronization, each participant's arrival (in `participants` order).
  std::vector<std::vector<std::uint64_t>> arrivals;
  std::vector<std::uint64_t> releases;
  /// The participant whose arrival released each synchronization.
  std::vector<std::uint32_t> releasers;
  /// Per tile, when its last step ended.
  std::vector<std::uint64_t> ends;
  std::uint64_t length = 0;
};

/// Step durations (per tile, per step) and the times that follow from them.
struct Replay {
  std::vector<std::vector<std::uint64_t>> cycles;
  Timing timing;
};

class RunShape {
public:
  /// The shape of `timeline`'s run, which must outlive it, with its measured
  /// times. Fails when the counters cannot be read, or when a tile's
  /// synchronizations are out of run order or doubled.
  [[nodiscard]] static vorn_runtime::Result<RunShape> of(const vorn_timeline::Timeline& timeline);

  [[nodiscard]] const vorn_timeline::Timeline& timeline() const { return *timeline_; }
  [[nodiscard]] const std::vector<std::vector<ShapeStep>>& tiles() const { return tiles_; }
  [[nodiscard]] const std::vector<ShapeSynchronization>& synchronizations() const {
    return synchronizations_;
  }
  /// Per tile and leg (the steps before its first synchronization, between two,
  /// after its last): cycles the leg took beyond its steps' own (gaps between
  /// counter reads; zero where a step ends where the next begins).
  [[nodiscard]] const std::vector<std::vector<std::int64_t>>& leg_extras() const { return extras_; }
  /// Per tile and leg, the measured cycles of the leg's own steps.
  [[nodiscard]] const std::vector<std::vector<std::uint64_t>>& leg_cycles() const {
    return leg_cycles_;
  }
  /// Per tile, where its legs end: leg L at the L-th of these (the last leg
  /// at the tile's end).
  [[nodiscard]] const std::vector<std::vector<LegEnd>>& leg_ends() const { return leg_ends_; }
  /// The leg each participant of a synchronization arrives by, as measured.
  struct ArrivingLeg {
    std::uint64_t cycles;
    std::int64_t extra;
  };
  /// Per synchronization, per participant: the leg it arrives by, laid out as
  /// a replay walks them.
  [[nodiscard]] const std::vector<std::vector<ArrivingLeg>>& arriving_legs() const {
    return arriving_;
  }
  /// Whether replaying the run without edits gives its measured times: no leg
  /// ends before the release it starts from.
  [[nodiscard]] bool replays_as_measured() const { return replays_as_measured_; }
  /// The positions of a tile's compute (and, with `idle`, idle) steps in
  /// `phase`, in step order.
  [[nodiscard]] std::vector<std::uint32_t> steps_in_phase(std::size_t tile, std::uint32_t phase,
                                                          bool idle) const;
  [[nodiscard]] const Replay& measured() const { return measured_; }
  /// The logical tile at a tile's position in the run.
  [[nodiscard]] vorn_model::LogicalTile logical_tile(std::size_t position) const {
    return timeline_->tiles()[position].logical_tile;
  }

private:
  explicit RunShape(const vorn_timeline::Timeline& timeline) : timeline_(&timeline) {}
  const vorn_timeline::Timeline* timeline_;
  std::vector<std::vector<ShapeStep>> tiles_;
  std::vector<ShapeSynchronization> synchronizations_;
  std::vector<std::vector<std::int64_t>> extras_;
  std::vector<std::vector<std::uint64_t>> leg_cycles_;
  std::vector<std::vector<LegEnd>> leg_ends_;
  std::vector<std::vector<ArrivingLeg>> arriving_;
  bool replays_as_measured_ = true;
  /// Per tile, whether its steps are in phase order (searched by phase, not
  /// walked).
  std::vector<bool> phase_ordered_;
  Replay measured_;
};

/// Changes to a run, applied in this order: tiles' cycles, balanced phases,
/// kernel factors, the exchange factor; then the replay, with `fix_slowest`.
struct Edits {
  struct TileCycles {
    std::uint16_t tile;
    std::uint32_t phase;
    /// Added to the tile's first compute or idle step of the phase; a negative
    /// count is taken from its steps there in order, down to zero.
    std::int64_t cycles;
  };
  std::vector<vorn_model::KernelFactor> kernels = {};
  std::vector<TileCycles> tiles = {};
  /// Every tile that computes in these phases takes the phase's median busy time.
  std::vector<std::uint32_t> balance = {};
  bool balance_all = false;
  std::optional<vorn_model::Factor> exchange = {};
  /// The K last arrivals at every synchronization come with the one before them.
  std::uint32_t fix_slowest = 0;
  /// At this synchronization (a position in `RunShape::synchronizations()`), the
  /// last arrival comes with the one before it, besides `fix_slowest`.
  std::optional<std::uint32_t> fix_synchronization = {};
  /// Synchronizations of these phases cost nothing.
  std::vector<std::uint32_t> free_synchronization_phases = {};
  /// These synchronizations (positions in `RunShape::synchronizations()`)
  /// cost the given cycles instead of what they measured.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> synchronization_costs = {};
};

/// The run of `shape` with `edits`, replayed.
[[nodiscard]] Replay replay(const RunShape& shape, const Edits& edits);

/// The length of `replay(shape, edits)`, found by replaying only from the
/// first synchronization the edits reach until every tile leaves one they all
/// take part in, past the last the edits reach, by the same cycles after its
/// measured time: the rest of the run moves with it. What findings weigh
/// their fixes by, one phase's edit costing about that phase.
[[nodiscard]] std::uint64_t replayed_length(const RunShape& shape, const Edits& edits);

/// One stretch of the critical path spent on one step (or between the tile's
/// counter reads: `step` is then empty and `kind` the kind of the leg's end).
struct PathItem {
  vorn_model::TilePosition position;
  std::optional<std::uint32_t> step;
  vorn_package::ProfileStepKind kind;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::uint64_t cycles;
};

/// One tile's stretch of the path: from a release (or the start) to its arrival
/// at the next synchronization (or its end), or a synchronization's own cost.
struct PathSegment {
  vorn_model::TilePosition position;
  std::uint64_t start;
  std::uint64_t end;
  /// The synchronization it ends at (its cost, when `is_synchronization`).
  std::optional<std::uint32_t> synchronization;
  bool is_synchronization;
  /// Positions in `CriticalPath::items`.
  std::size_t first_item;
  std::size_t item_count;
};

/// A total of the path's cycles under one name.
struct PathTotal {
  std::string name;
  std::uint64_t cycles;
  friend bool operator==(const PathTotal&, const PathTotal&) = default;
};

struct CriticalPath {
  /// In run order; the segments' cycles add up to `length`.
  std::vector<PathSegment> segments;
  std::vector<PathItem> items;
  std::uint64_t length = 0;
  /// Most cycles first: by kernel (exchange, synchronization, idle and the
  /// gaps between counter reads under their own names), by phase, by tile.
  std::vector<PathTotal> kernels;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> phases;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> tiles;
};

/// The critical path of `replayed` (a replay of `shape`, or its measured run).
[[nodiscard]] CriticalPath critical_path(const RunShape& shape, const Replay& replayed);

/// What one segment of a path is mostly about: the phase and name (as
/// `path_item_name` gives it) with the most of its cycles, or its
/// synchronization's phase and "synchronization".
struct SegmentFocus {
  std::uint32_t phase;
  std::string name;
};

[[nodiscard]] SegmentFocus segment_focus(const RunShape& shape, const CriticalPath& path,
                                         const PathSegment& segment);

/// The segments of `path` as slices of a trace's critical-path track, each
/// named by its tile, phase and what it mostly spent its cycles on.
[[nodiscard]] std::vector<vorn_timeline::PathSlice> path_slices(const RunShape& shape,
                                                                const CriticalPath& path);

/// The name a path item is totalled under.
[[nodiscard]] std::string path_item_name(const RunShape& shape, const PathItem& item);

/// One of the late tiles of a phase that a finding is about together.
struct SlowMember {
  std::uint16_t tile;
  std::uint64_t busy;
  /// Cycles over the phase's median busy time.
  std::uint64_t excess;
  /// What bringing this tile alone to the median saves.
  std::uint64_t saving_alone;
  friend bool operator==(const SlowMember&, const SlowMember&) = default;
};

/// One thing to fix, with its evidence and what the replay predicts it saves.
struct Finding {
  enum class Kind : std::uint8_t {
    SlowTile,
    /// The same tiles light (or heavy) in every phase of a kernel: work the
    /// program splits unevenly, not a tile that is slow.
    UnevenWork,
    ImbalancedPhase,
    SynchronizationCost,
    PathKernel,
    Memory,
    /// A board of a pod waiting at its pod synchronizations for the other
    /// boards in them: the pod's time, not a fix of the board's.
    PodWait
  };
  Kind kind;
  /// One line: what and where.
  std::string title;
  /// The figures it rests on.
  std::string evidence;
  /// The change the saving was replayed with, as `whatif` options.
  std::string edit;
  /// Predicted cycles saved; none for what the replay cannot express.
  std::optional<std::uint64_t> saving;
  std::optional<std::uint16_t> tile;
  std::optional<std::uint32_t> phase;
  std::optional<std::string> kernel;
  /// The kind's own figures, by name (for JSON).
  std::vector<std::pair<std::string, std::uint64_t>> figures;
  /// Slow tiles of one phase whose fixes save more together than the first
  /// alone, slowest first (`tile` is the first); empty otherwise.
  std::vector<SlowMember> members;
  /// The change the saving was replayed with, which `edit` prints.
  Edits edits = {};
  /// For work split unevenly, the tiles light in every phase of its kernel
  /// and those heavy in every one, in tile order.
  std::vector<std::uint16_t> light_tiles = {};
  std::vector<std::uint16_t> heavy_tiles = {};
};

/// `edits` as `whatif` options ("--kernel gemm=0.9 --tile 7:5:-1200 --balance
/// 3"): its kernel factors, tiles' cycles and balanced phases, the edits a
/// finding's fix is made of.
[[nodiscard]] std::string edit_options(const Edits& edits);

/// `finding` with its title, evidence and edit made from its kind, saving,
/// tile, phase, kernel, figures, members, edits and tiles: the one place a
/// kind's texts are made, so that a finding that crossed a network as
/// numbers is told as the board's own analysis tells it. Fails saying what
/// the kind's texts need and `finding` lacks; a pod wait, told only where
/// its pod is known, is never told again.
[[nodiscard]] vorn_runtime::Result<Finding> told_finding(Finding finding);

/// What a slow-tile finding is made of: its texts and figures follow from
/// these, so that a finding that crossed a network as numbers is told as the
/// board's own analysis tells it.
struct SlowTileParts {
  std::uint32_t phase;
  std::string kernel;
  /// The phase's median busy time.
  std::uint64_t median;
  /// The slow tile, or the tiles slow together slowest first.
  std::vector<SlowMember> members;
  std::optional<std::uint64_t> saving;
  /// For a tile alone, the synchronization it arrived last at after its
  /// phase, and how long it held the board back there.
  struct HeldBack {
    std::uint64_t cycles;
    std::uint64_t phase;
    std::uint64_t epoch;
  };
  std::optional<HeldBack> held_back;
};

/// The slow-tile finding of `parts`: its title, evidence, edit and figures.
[[nodiscard]] Finding slow_tile_finding(SlowTileParts parts);

/// The parts of a slow-tile finding; none for a finding of another kind or
/// one that lacks them.
[[nodiscard]] std::optional<SlowTileParts> slow_tile_parts(const Finding& finding);

/// A defect (a slow tile or tiles, an imbalanced phase, costly
/// synchronizations) is a finding when fixing it saves at least this share of
/// the run, in per mille: less is what the device's own variation makes.
inline constexpr std::uint64_t DEFECT_FLOOR_PER_MILLE = 10;

[[nodiscard]] std::string_view to_string(Finding::Kind kind);

struct Diagnosis {
  CriticalPath path;
  /// Most saving first; those without a saving last.
  std::vector<Finding> findings;
  /// What balancing every compute phase saves, replayed (`whatif --balance
  /// all`: each working tile at its phase's median).
  std::uint64_t balanced_saving = 0;
  /// What the run's granularity hides from the findings, in a sentence;
  /// empty when it hides nothing they need.
  std::string unseen;
};

/// One of a board's synchronizations that is a synchronization of its pod:
/// there the board's release waits for the other boards in it as well, so
/// that what it measured from its own last tile's arrival is mostly that wait.
struct PodWait {
  std::uint32_t phase;
  std::uint32_t epoch;
  /// Its position among the pod's synchronizations; none where only the
  /// board's run is known (the pod file numbers them).
  std::optional<std::uint64_t> pod_synchronization;
  /// The other boards that take part in it, in board order; none where only
  /// the board's run is known (the pod file names them).
  std::optional<std::vector<vorn_model::BoardNumber>> boards;
  friend bool operator==(const PodWait&, const PodWait&) = default;
};

/// The synchronizations of board `board` that are `pod`'s, in the pod's order.
[[nodiscard]] std::vector<PodWait> pod_waits(const vorn_model::Pod& pod,
                                             vorn_model::BoardNumber board);

/// "board 2", "boards 1 and 3", "7 other boards", or "the pod" where the
/// boards are not known: whom a board waits for at `wait`.
[[nodiscard]] std::string waited_for_text(const PodWait& wait);

/// The critical path and the findings of `shape`'s run, with `analysis` its
/// analysis and `memory_size` the bytes of a tile's memory. For a board of a
/// pod, `pod_waits` are its synchronizations that are the pod's: their time is
/// named as the wait for the other boards (a PodWait finding for each set of
/// boards waited for), never as a cost of the board's own synchronizations.
[[nodiscard]] Diagnosis diagnose(const RunShape& shape, const Analysis& analysis,
                                 std::uint64_t memory_size,
                                 std::span<const PodWait> pod_waits = {});

/// A replay with edits against the measured run, as `vorn-profile whatif`
/// shows it.
struct WhatIf {
  /// The edits, as a person reads them.
  std::string edits;
  const Replay& replayed;
  /// Run lengths when the 1, 2, ... last tiles of every synchronization are
  /// fixed as well (`--ladder`).
  std::vector<std::uint64_t> ladder;
};

/// Writes the JSON of `vorn-profile whatif --json` (docs/json-outputs.md).
void write_whatif_json(const RunShape& shape, const WhatIf& whatif, const vorn_text::Sink& sink);

/// Writes the JSON of `vorn-profile summary --json` with the findings and the
/// critical path (docs/json-outputs.md).
void write_summary_json(const Analysis& analysis, const RunShape& shape, const Diagnosis& diagnosis,
                        const vorn_text::Sink& sink);

} // namespace vorn_analysis
