// A pod's run, answered exactly. Every pod synchronization releases all its
// boards at one instant, so each board's counters at those releases tell how
// its clock lies against the others' (an offset and a drift), with nothing to
// guess; on the aligned time, the pod's length is a chain of stretches, each
// the path of the board that arrived last at a pod synchronization since the
// one before: the critical path across boards.
#pragma once

#include <vorn/diagnosis.hpp>
#include <vorn/pod.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_analysis {

/// One pod synchronization as one board measured it, in its own cycles.
struct BoardPodSynchronization {
  /// When its last tile arrived, and which tile that was.
  std::uint64_t arrival;
  vorn_model::LogicalTile last_tile;
  std::uint64_t release;
};

/// A stretch of a board's own critical path, in its own cycles: one tile's
/// steps of one phase and name (a kernel, "exchange", "synchronization", ...)
/// in a row.
struct BoardStretch {
  vorn_model::LogicalTile tile;
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t phase;
  std::string name;
};

/// What the pod's analysis needs of one board's run.
struct BoardRun {
  /// From the board's start to its last tile's end, in its own cycles.
  std::uint64_t length;
  /// The pod synchronizations it takes part in, in the pod's order.
  std::vector<BoardPodSynchronization> synchronizations;
  /// Its critical path from its start to its end, stretch after stretch.
  std::vector<BoardStretch> path;
  /// What its own part of a synchronization costs: its cheapest
  /// synchronization's cost (from its last tile's arrival to the release).
  std::uint64_t own_cost = 0;
  /// For a board of a simulated pod, what the device did to it.
  std::optional<vorn_model::PodBoardRecord> device = {};
};

/// The synchronizations of `shape`'s run at which the simulated pod held the
/// board for other boards, by its device record's `record`: those of its holds
/// that cost the board more than its own part of a synchronization (the
/// cheapest of the others, as in `board_run`), in the order it met them. A pod
/// synchronization the board met last, or alone, is its own. Whom it waited
/// for there, and where they are among the pod's, is the pod file's to tell.
[[nodiscard]] std::vector<PodWait> pod_waits(const RunShape& shape,
                                             const vorn_model::PodBoardRecord& record);

/// The board's part of its pod's run, from its shape and measured critical
/// path; fails naming the pod synchronization when the board's run has no
/// synchronization where the pod says it takes part.
[[nodiscard]] vorn_runtime::Result<BoardRun> board_run(const RunShape& shape,
                                                       const CriticalPath& path,
                                                       const vorn_model::Pod& pod,
                                                       vorn_model::BoardNumber board);

/// How one board's clock lies against the pod's time: a moment `t` of the
/// board (its cycles since its start) is pod cycle `offset + scale * t`.
struct BoardAlignment {
  double offset;
  double scale;
  /// How many parts per million the board's clock runs fast against the
  /// pod's time.
  double drift_ppm;
  /// The pod cycle of a moment of the board, rounded to the nearest.
  [[nodiscard]] std::uint64_t pod_cycle(std::uint64_t board_cycles) const;
  /// How far its own line spreads at a moment of the board, as a standard
  /// deviation: what its releases' errors (a cycle's rounding on each of two
  /// counters, and where another board than `parent` placed one, that
  /// board's uncertainty there) add at that distance from them. A board far
  /// from its releases, as a pipeline's stage is at its start, extrapolates
  /// their error with it.
  [[nodiscard]] double own_spread(double board_cycles) const;

  /// The fit the line comes from: its releases (board cycles), each one's
  /// error as a standard deviation, and the largest distance of a release
  /// from the line; none for the first board, whose cycles are the pod's.
  std::vector<double> fit_cycles = {};
  std::vector<double> fit_errors = {};
  double residual = 0;
  /// The board that placed most of its releases: its error carries into
  /// this line whole (a line fitted to points on another line's error is
  /// that line's error again), so the uncertainties add along the chain.
  std::optional<vorn_model::BoardNumber> parent = {};
};

/// The most a board's release of a pod synchronization may lie off the line
/// through its others and still count as aligned.
inline constexpr double ALIGNMENT_TOLERANCE_CYCLES = 4.0;

struct PodAlignment {
  /// The pod's time is the first board's cycles, counted from the moment the
  /// earliest board started.
  std::vector<BoardAlignment> boards;
  /// The largest distance of a board's release from where its alignment puts
  /// it, in cycles, and where.
  double disagreement = 0;
  vorn_model::BoardNumber disagreement_board = 0;
  std::size_t disagreement_synchronization = 0;
  /// By board, how far its start and its end on the pod's time may lie off
  /// their true place (its uncertainty there and the earliest board's at its
  /// start, which the pod's time counts from); and the pod's length's, the
  /// most of those of the boards that may have ended last.
  std::vector<double> start_uncertainty = {};
  std::vector<double> end_uncertainty = {};
  double length_uncertainty = 0;

  /// How far a moment of `board` (its cycles) may lie off its true place on
  /// the first board's clock: ALIGNMENT_SIGMAS standard deviations of its own
  /// line's spread there and its parents', at the same moment, down to the
  /// first board, and their residuals.
  [[nodiscard]] double uncertainty(vorn_model::BoardNumber board, double board_cycles) const;
};

/// How many standard deviations of the counters' rounding an uncertainty
/// spans.
inline constexpr double ALIGNMENT_SIGMAS = 3.0;

/// The most an alignment may be uncertain, in cycles, before the summary
/// says that what it tells across boards is good only to that.
inline constexpr double ALIGNMENT_UNCERTAINTY_CYCLES = 4.0;

/// Aligns every board's clock from the pod synchronizations' releases, each
/// against the boards aligned before it that share at least two of them.
/// Fails naming the board (and the synchronization) when a board shares fewer
/// than two pod synchronizations with the others, or when its releases lie off
/// a line by more than the tolerance.
[[nodiscard]] vorn_runtime::Result<PodAlignment> align_pod(const vorn_model::Pod& pod,
                                                           const std::vector<BoardRun>& boards);

/// One board at one pod synchronization, on the pod's time.
struct PodArrival {
  vorn_model::BoardNumber board;
  std::uint64_t arrival;
  /// From its arrival to the last board's: how long it waited for another
  /// board (the synchronization's own cost aside).
  std::uint64_t wait;
};

struct PodSynchronizationResult {
  /// Every participant, in the pod's order of participants.
  std::vector<PodArrival> arrivals;
  std::uint64_t release;
  /// The board whose last tile arrived last, and that tile.
  vorn_model::BoardNumber last_board;
  vorn_model::LogicalTile last_tile;
  /// How much later it arrived than the participant before it (0 when alone).
  std::uint64_t held_back;
};

/// One stretch of the pod's critical path, on the pod's time.
struct PodStretch {
  enum class Kind : std::uint8_t {
    /// Before the board started its counters.
    Start,
    /// On one board, from a release (or its start) to its arrival at the next
    /// pod synchronization (or its end).
    Board,
    /// A pod synchronization's own cost: the last board's synchronizing and
    /// the links.
    Synchronization,
  };
  Kind kind;
  vorn_model::BoardNumber board;
  std::uint64_t start;
  std::uint64_t end;
  /// The pod synchronization it ends at; none for the last stretch.
  std::optional<std::size_t> synchronization;
  /// For a board's stretch, the stretch of its own path with the most cycles
  /// in it: which tile, phase and kernel made the board late.
  std::optional<BoardStretch> focus;
};

struct PodAnalysis {
  /// From the earliest board's start to the latest board's end.
  std::uint64_t length = 0;
  std::vector<PodSynchronizationResult> synchronizations;
  /// In time order; their cycles add up to `length`.
  std::vector<PodStretch> path;
  /// The path's cycles by board, most first.
  std::vector<std::pair<vorn_model::BoardNumber, std::uint64_t>> path_by_board;
  /// Every board's waiting for other boards at pod synchronizations, added up.
  std::uint64_t waiting = 0;
  /// The waiting charged to what the last board did while the others waited
  /// (its critical path over each wait), most first: by that board, by name
  /// (a kernel, "exchange", "synchronization", ..., or "not started" before
  /// it started) and by phase (none before it started). Each adds up to
  /// `waiting`.
  std::vector<std::pair<vorn_model::BoardNumber, std::uint64_t>> waiting_by_board;
  std::vector<PathTotal> waiting_by_name;
  std::vector<std::pair<std::optional<std::uint32_t>, std::uint64_t>> waiting_by_phase;
};

/// One board's run with nothing of the pod holding it back, in its own cycles:
/// at each pod synchronization it takes part in, when its last tile arrived
/// (and which) and when its own part was done (that arrival and its own
/// synchronizing), and when it ended.
struct BoardFree {
  std::vector<std::uint64_t> arrivals;
  std::vector<vorn_model::LogicalTile> last_tiles;
  std::vector<std::uint64_t> ready;
  std::uint64_t length = 0;
};

/// The board of `shape` replayed with `edits` and every pod synchronization
/// costing only the board's own part (`own_cost`).
[[nodiscard]] vorn_runtime::Result<BoardFree> board_free(const RunShape& shape,
                                                         const vorn_model::Pod& pod,
                                                         vorn_model::BoardNumber board,
                                                         std::uint64_t own_cost, Edits edits);

/// How a pod's replay maps its boards' cycles to each other's, and what its
/// links cost.
struct PodDevice {
  std::vector<vorn_model::BoardClock> clocks;
  /// Per pod synchronization, the pod cycles its links took after its last
  /// board was ready.
  std::vector<std::uint64_t> links;
  /// Whether these are what the simulated device recorded (the replay is then
  /// exact), or estimates from the clocks' alignment (whole parts per million
  /// and cycles).
  bool recorded = false;
};

/// The clocks and links the device recorded in every board's run, or else
/// those the alignment and the analysis estimate.
[[nodiscard]] PodDevice pod_device(const vorn_model::Pod& pod, const std::vector<BoardRun>& boards,
                                   const PodAlignment& alignment, const PodAnalysis& analysis);

/// The pod's run predicted from its boards' free runs: a pod synchronization
/// releases when its last board is ready, plus its links (scaled by `link`),
/// and each board leaves it at that moment as its own clock counts it, or once
/// its own part is done if that is later; everything after moves with it.
/// The boards' runs as measured ones would be (without paths), to align and
/// analyse alike.
[[nodiscard]] std::vector<BoardRun> replay_pod(const vorn_model::Pod& pod,
                                               const std::vector<BoardFree>& boards,
                                               const PodDevice& device,
                                               const std::optional<vorn_model::Factor>& link);

[[nodiscard]] PodAnalysis analyse_pod(const vorn_model::Pod& pod,
                                      const std::vector<BoardRun>& boards,
                                      const PodAlignment& alignment);

/// Per pod synchronization, whether it is the first that one of its boards
/// meets: what the others wait for there is that board starting, or in a
/// pipeline the microbatch it waits for reaching it (the pipeline filling),
/// not a board holding the others back.
[[nodiscard]] std::vector<bool> first_meetings(const vorn_model::Pod& pod);

/// How a pipeline filled and drained, on the pod's time.
struct PipelineFill {
  /// Until then some stage had not had its first microbatch: the latest
  /// release of a board's first pod synchronization, that board's.
  std::uint64_t filled;
  vorn_model::BoardNumber last_filled;
  std::size_t fill_synchronization;
  /// From then on some stage was done: the earliest board's end, that board.
  std::uint64_t draining;
  vorn_model::BoardNumber first_done;
};

/// The pipeline's fill and drain; none for a pod of replicas or of one board.
[[nodiscard]] std::optional<PipelineFill> pipeline_fill(const vorn_model::Pod& pod,
                                                        const std::vector<BoardRun>& boards,
                                                        const PodAlignment& alignment,
                                                        const PodAnalysis& analysis);

/// A finding of the pod: something on one board whose fix the pod's replay
/// says saves the pod's run cycles.
struct PodFinding {
  enum class Kind : std::uint8_t {
    /// A board's own slow tile (or tiles), weighed in the pod.
    SlowTile,
    /// A board slower than the others that run its program, all through.
    SlowBoard,
    /// A pipeline's stage whose work holds its neighbours at their handoffs.
    StageOutOfBalance,
    /// For a pod of one board, a finding of the board's own of another kind
    /// (an imbalanced phase, a kernel that dominates the path, ...), weighed
    /// by the board's replay as the board's summary weighs it: a pod of one
    /// is its board.
    Board,
  };
  Kind kind;
  vorn_model::BoardNumber board;
  /// One line, tiles named by board and tile; and the figures it rests on.
  std::string title;
  std::string evidence;
  /// The fix, as `whatif POD` options.
  std::string edit;
  /// What the fix saves the pod's run, in the pod's cycles.
  std::uint64_t saving;
  /// A slow tile's (or a board kind's) finding on its board.
  std::optional<Finding> finding;
  /// The kind's own figures, by name (for JSON).
  std::vector<std::pair<std::string, std::uint64_t>> figures;
};

/// "slow_tile", "slow_board", "stage_out_of_balance", "board".
[[nodiscard]] std::string_view to_string(PodFinding::Kind kind);

/// "2/981": a board's tile as every output names it.
[[nodiscard]] std::string board_tile_text(vorn_model::BoardNumber board, std::uint32_t tile);

/// A board's slow-tile finding (slow_tile_finding) as its pod names it: its
/// tiles named by board and tile, its fix as `whatif POD` options, its saving
/// still to be replayed across the boards.
[[nodiscard]] PodFinding pod_slow_tile_finding(vorn_model::BoardNumber board, Finding finding);

/// For a pod of one board, a finding of the board's own of another kind than
/// a slow tile (told_finding) as its pod names it: its texts the board's, its
/// saving the board's replay of it.
[[nodiscard]] PodFinding pod_board_finding(vorn_model::BoardNumber board, Finding finding);

/// A board is slow when it runs alone more than this, in per mille, over the
/// median of the boards that run its program.
inline constexpr std::uint64_t SLOW_BOARD_PER_MILLE = 50;

/// A pipeline's stage is slow only when its excess over the median stage is
/// also more than this many times the stages' median distance from the
/// median: stages run different programs, and their own spread is the noise
/// a slow stage must stand out of.
inline constexpr std::uint64_t SLOW_STAGE_SPREADS = 4;

/// One board that runs alone slower than its peers (the boards running its
/// program, or a pipeline's stages) by more than their noise.
struct SlowBoard {
  vorn_model::BoardNumber board;
  std::uint64_t alone;
  /// The median of the peers' lengths alone, and their median distance from
  /// it (what the peers' own spread is).
  std::uint64_t median;
  std::uint64_t spread;
};

/// Of `peers` (boards) and their lengths alone (`alone`, by board), those
/// more than SLOW_BOARD_PER_MILLE over the peers' median and, when `stages`
/// (a pipeline's stages, each its own program), more than SLOW_STAGE_SPREADS
/// times the peers' spread over it; none of fewer than two peers.
[[nodiscard]] std::vector<SlowBoard> slow_boards(const std::vector<std::uint64_t>& alone,
                                                 const std::vector<vorn_model::BoardNumber>& peers,
                                                 bool stages);

/// Writes the pod's analysis as the JSON of `vorn-profile summary POD --json`
/// (docs/json-outputs.md); `clock_hz` is the pod's time's clock (board 0's).
void write_pod_json(const vorn_model::Pod& pod, const PodAlignment& alignment,
                    const PodAnalysis& analysis, const std::vector<BoardRun>& boards,
                    const std::vector<PodFinding>& findings, std::uint64_t clock_hz,
                    const vorn_text::Sink& sink);

/// Writes the JSON of `vorn-profile whatif POD --json` (docs/json-outputs.md):
/// the pod as measured and as replayed with `edits`.
void write_pod_whatif_json(const PodAnalysis& measured, const PodAnalysis& predicted,
                           std::string_view edits, const vorn_text::Sink& sink);

} // namespace vorn_analysis
