// A pod's run read whole: each board's run through its pipeline, one board at
// a time, the clocks aligned, and what the pod's time tells.
#pragma once

#include "context.hpp"
#include "dask.hpp"
#include "pods.hpp"
#include "shards.hpp"

#include <vorn/pod_analysis.hpp>

#include <functional>
#include <string>

namespace vorn_profile {

class RunPipeline;

/// A pod whose boards' runs are read and aligned.
struct PodRun {
  LoadedPod pod;
  std::vector<vorn_analysis::BoardRun> boards;
  /// Each board's run with nothing of the pod holding it back, for replays.
  std::vector<vorn_analysis::BoardFree> free;
  vorn_analysis::PodDevice device;
  /// The clock of the pod's time (board 0's), for its microseconds.
  std::uint64_t clock_hz = 0;
  vorn_analysis::PodAlignment alignment;
  vorn_analysis::PodAnalysis analysis;
};

/// Work on one board's run while it is read (the pod's boards are read one at
/// a time, and only one is in memory).
using BoardWork = std::function<void(const vorn_model::Pod& pod, vorn_model::BoardNumber board,
                                     RunPipeline& pipeline, const vorn_analysis::BoardRun& run)>;

/// Reads every board's run of the pod at `path` against its program, one
/// board at a time (doing `work` on each), and aligns and analyses them; a
/// board without a run, a run of another program or releases that cannot be
/// aligned are refused naming the board.
[[nodiscard]] PodRun read_pod_run(const Context& context, const std::string& path,
                                  const BoardWork& work = {});

/// The pod's run read as read_pod_run reads it, but from its boards' shards
/// (`make_shards` makes them): what check and diff need, on a cluster.
[[nodiscard]] PodRun read_pod_shards(const Context& context, const std::string& path,
                                     const ShardMaker& make_shards);

/// The pod's run from its boards' shards when `cluster` gives them
/// (read_pod_shards), from its boards' files otherwise (read_pod_run).
[[nodiscard]] PodRun read_pod_run_on(const Context& context, const std::string& path,
                                     const Cluster& cluster);

/// The pod's run from its boards' shards, one for each of `requests` (checked
/// against them and the pod: each the board asked for, with its pod
/// synchronizations and replays), aligned and analysed.
[[nodiscard]] PodRun pod_run_of(LoadedPod pod, const std::vector<ShardRequest>& requests,
                                const std::vector<vorn_files::BoardShard>& shards);

/// Refuses (65, naming the board) shards that are not what `requests` asked
/// of the pod's boards.
void check_shards(const LoadedPod& pod, const std::vector<ShardRequest>& requests,
                  const std::vector<vorn_files::BoardShard>& shards);

/// The pod's run replayed with `free` for its boards' free runs and its links
/// scaled by `link`, aligned and analysed as a measured one.
[[nodiscard]] vorn_analysis::PodAnalysis
predicted_pod(const PodRun& run, const std::vector<vorn_analysis::BoardFree>& free,
              const std::optional<vorn_model::Factor>& link);

/// A share of one pipeline stage's work moved to a neighbouring stage, as a
/// compiler moves it by giving the neighbour some of the stage's layers.
struct StageMove {
  vorn_model::BoardNumber from;
  vorn_model::BoardNumber to;
  /// Of the stage's run alone; above 0 and below 1.
  vorn_model::Factor share;
};

/// "--move 2:3=0.125", as whatif reads it.
[[nodiscard]] std::string stage_move_text(const StageMove& move);

/// The factors that replay `move` on its two boards, from their runs alone:
/// the stage's every kernel and exchange x (1 - share), its neighbour's x (1 +
/// the cycles moved over its own run). Fails (64) unless the two boards are
/// neighbours of a pipeline (a pod synchronization sends between them) and
/// the share is above 0 and below 1.
[[nodiscard]] std::pair<vorn_model::Factor, vorn_model::Factor>
stage_move_factors(const PodRun& run, const StageMove& move);

/// The free runs of the move's two boards with the move made, each board's
/// run read again: `from`'s, then `to`'s.
[[nodiscard]] std::pair<vorn_analysis::BoardFree, vorn_analysis::BoardFree>
moved_stage_free(const Context& context, const PodRun& run, const StageMove& move);

/// Reads the pod's run from its boards' shards (`make_shards` makes them), and
/// finds what to fix: every
/// board's slow tiles, a board slower than the others of its program, a
/// pipeline's stage out of balance with its neighbour; each replayed in the
/// pod, those saving at least the floor of the pod's run, most saving first.
[[nodiscard]] std::pair<PodRun, std::vector<vorn_analysis::PodFinding>>
read_pod_findings(const Context& context, const std::string& path, const ShardMaker& make_shards);

/// Two runs of pods with the same pod synchronizations, stretch by stretch
/// (from one pod synchronization's release to the next's, on each pod's
/// time), those that grew most first; fails (65) when the pods' boards or
/// synchronizations differ.
[[nodiscard]] std::string pod_comparison_text(const PodRun& before, const PodRun& after,
                                              std::size_t top);

/// What a stretch of the pod's critical path is, in a few words: "board 2,
/// mostly tile 2/30 phase 5: gemm", "pod synchronization 2 (4 boards, then its
/// links)".
[[nodiscard]] std::string pod_stretch_text(const vorn_analysis::PodStretch& stretch,
                                           const vorn_model::Pod& pod);

/// The summary of a pod's run, for a terminal; `confirmation` follows the
/// first finding when not empty. `board_whatif_command` replays a pod of one
/// board's own findings on the board (whatif with its program and run).
[[nodiscard]] std::string pod_summary_text(const PodRun& run,
                                           const std::vector<vorn_analysis::PodFinding>& findings,
                                           const std::string& whatif_command, std::size_t top,
                                           const std::string& confirmation = {},
                                           const std::string& board_whatif_command = {});

} // namespace vorn_profile
