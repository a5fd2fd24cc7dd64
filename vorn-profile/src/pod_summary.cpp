/*
 * Builds a pod's run from its boards' runs or shards, weighs possible fixes by replaying the pod,
 * and puts the results into words and tables. read_pod_run and pod_run_of both fill the lists of
 * boards in board order and end in finish_pod_run, which aligns the clocks before it analyses.
 * read_pod_findings asks for shards up to twice: for the boards' runs, then for replays of the
 * boards its plans want changed. It weighs those plans through predicted_pod. The text functions
 * at the end read finished runs and change nothing.
 */
#include "pod_summary.hpp"

#include "error.hpp"
#include "pipeline.hpp"
#include "progress.hpp"
#include "shards.hpp"
#include "summary_text.hpp"
#include "table.hpp"

#include <vorn/numbers.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace vorn_profile {
namespace {

// Small drifts round to a signed zero, which would suggest a direction: -0.04 prints as "-0.0" and
// becomes "0.0", while 12.34 stays "+12.3".
std::string ppm_text(double ppm) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", ppm);
  return std::string(text) == "-0.0" || std::string(text) == "+0.0" ? "0.0" : text;
}

/// Whether a pod synchronization sends between boards `a` and `b`, either way:
/// a pipeline's neighbouring stages.
bool sends_between(const vorn_model::Pod& pod, vorn_model::BoardNumber a,
                   vorn_model::BoardNumber b) {
  // A pod whose synchronizations have no transfers gives false for any pair of boards. Both the
  // check of a given move and the search for a lighter neighbour rest on this answer.
  return std::any_of(
      pod.synchronizations.begin(), pod.synchronizations.end(), [&](const auto& sync) {
        return std::any_of(sync.transfers.begin(), sync.transfers.end(), [&](const auto& send) {
          return (send.source_board == a && send.destination_board == b) ||
                 (send.source_board == b && send.destination_board == a);
        });
      });
}

} // namespace

std::string pod_stretch_text(const vorn_analysis::PodStretch& stretch, const vorn_model::Pod& pod) {
  using Kind = vorn_analysis::PodStretch::Kind;
  switch (stretch.kind) {
  case Kind::Start:
    return "board " + std::to_string(stretch.board) + " not started yet";
  case Kind::Synchronization: {
    // A stretch of this kind must carry its synchronization's index: it is read without a check,
    // and it indexes the pod's own list.
    const auto& sync = pod.synchronizations[*stretch.synchronization];
    return "pod synchronization " + std::to_string(*stretch.synchronization) + " (" +
           std::to_string(sync.participants.size()) + " boards, " +
           (sync.transfers.empty() ? "no transfer" : "then its links") + ")";
  }
  case Kind::Board:
    break;
  }
  // Reached for the board kind only, as the other two return above. A stretch without a focus is
  // just "board 2"; with one, the tile, the phase and the phase's name follow.
  std::string text = "board " + std::to_string(stretch.board);
  if (stretch.focus) {
    text += ", mostly tile " + board_tile_text(stretch.board, stretch.focus->tile) + " phase " +
            std::to_string(stretch.focus->phase) + ": " + stretch.focus->name;
  }
  return text;
}

namespace {

/// The pod's run from its boards' runs: aligned and analysed.
void finish_pod_run(PodRun& run) {
  // The order is fixed: the analysis needs the alignment, and the device figures need both.
  // `boards` must be complete and in board order by now. `clock_hz` is not set here, so the
  // callers set it themselves.
  const auto& pod = run.pod.pod;
  auto alignment = vorn_analysis::align_pod(pod, run.boards);
  if (!alignment) {
    fail(Exit::DataError, run.pod.path, to_string(alignment.error()));
  }
  run.alignment = std::move(*alignment);
  run.analysis = vorn_analysis::analyse_pod(pod, run.boards, run.alignment);
  run.device = vorn_analysis::pod_device(pod, run.boards, run.alignment, run.analysis);
}

} // namespace

// Reads the boards one after the other; a board's pipeline lives for one turn of the loop. `work`,
// when given, is called while that pipeline is still open and before the board's run is moved into
// the result, so it is the place for anything that needs both. The alignment does not exist yet at
// that point.
PodRun read_pod_run(const Context& context, const std::string& path, const BoardWork& work) {
  PodRun run{.pod = load_pod(context, path, true),
             .boards = {},
             .free = {},
             .device = {},
             .alignment = {},
             .analysis = {}};
  const auto& pod = run.pod.pod;
  BoardPrograms programs(context, run.pod);
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    Progress progress(context, "reading board " + std::to_string(board) + " of " +
                                   std::to_string(pod.boards.size()));
    const auto pipeline = open_board(run.pod, programs, board);
    // The pod's time is counted in board 0's cycles, so board 0's clock is the one that turns pod
    // cycles into seconds.
    if (board == 0) {
      run.clock_hz = pipeline->run().model.run().clock_hz;
    }
    // One pass over the pipeline gives the board's run as measured and its run alone. Both lists
    // grow by one entry a turn, so both can be indexed by board number.
    auto [board_run, free] = board_parts(run.pod, board, *pipeline);
    run.free.push_back(std::move(free));
    if (work) {
      work(pod, board, *pipeline, board_run);
    }
    run.boards.push_back(std::move(board_run));
  }
  finish_pod_run(run);
  return run;
}

PodRun read_pod_shards(const Context& context, const std::string& path,
                       const ShardMaker& make_shards) {
  auto loaded = load_pod(context, path, true);
  // One request for each board, in the order pod_run_of needs. The pod is moved only after the
  // shards are made from it.
  const auto requests = every_board(loaded);
  const auto shards = make_shards(loaded, requests);
  return pod_run_of(std::move(loaded), requests, shards);
}

PodRun read_pod_run_on(const Context& context, const std::string& path, const Cluster& cluster) {
  // Both ways end in the same kind of run, so a caller need not know which was taken.
  return gives_shards(cluster) ? read_pod_shards(context, path, shard_maker(context, cluster))
                               : read_pod_run(context, path);
}

PodRun pod_run_of(LoadedPod pod, const std::vector<ShardRequest>& requests,
                  const std::vector<vorn_files::BoardShard>& shards) {
  // Checked before anything is taken from the shards: the loop below stores them by position, and
  // later code reads the lists by board number. This holds because the check pairs the shard at
  // each position with the request there, so the requests have to name the boards in order from 0.
  check_shards(pod, requests, shards);
  PodRun run{.pod = std::move(pod),
             .boards = {},
             .free = {},
             .device = {},
             .clock_hz = shards.empty() ? 0 : shards.front().clock_hz,
             .alignment = {},
             .analysis = {}};
  for (const auto& shard : shards) {
    run.boards.push_back(shard.run);
    run.free.push_back(shard.free);
  }
  finish_pod_run(run);
  return run;
}

// The shard at index i has to answer the request at index i. A wrong number of shards is a fault
// of the program that asked for them and exits as such; a shard with the wrong contents is bad
// data. An empty list of requests with no shards passes the loop.
void check_shards(const LoadedPod& pod, const std::vector<ShardRequest>& requests,
                  const std::vector<vorn_files::BoardShard>& shards) {
  if (shards.size() != requests.size()) {
    fail(Exit::Software, pod.path,
         std::to_string(requests.size()) + " boards' shards asked for, " +
             std::to_string(shards.size()) + " made");
  }
  for (std::size_t index = 0; index < shards.size(); ++index) {
    const auto& shard = shards[index];
    const auto& request = requests[index];
    const auto refuse = [&](const std::string& problem) {
      fail(Exit::DataError, pod.path,
           "board " + std::to_string(request.board) + "'s shard " + problem);
    };
    // Comes first, since the checks after it compare the shard with what the pod says of the
    // requested board.
    if (shard.board != request.board) {
      refuse("is board " + std::to_string(shard.board) + "'s");
    }
    check_board_record(pod, request.board, shard.run.device);
    // Counts the board's entries among the participants of the pod's synchronizations. If the pod
    // has 5 synchronizations and the board takes part in 3, its shard must hold 3; any other
    // number means the shard was made for another pod.
    std::size_t synchronizations = 0;
    for (const auto& sync : pod.pod.synchronizations) {
      synchronizations += static_cast<std::size_t>(std::count_if(
          sync.participants.begin(), sync.participants.end(),
          [&](const auto& participant) { return participant.board == request.board; }));
    }
    if (shard.run.synchronizations.size() != synchronizations) {
      refuse("has " + std::to_string(shard.run.synchronizations.size()) +
             " pod synchronizations, the pod gives the board " + std::to_string(synchronizations) +
             ": a shard of another pod");
    }
    // pod_run_of takes the pod's clock from the first shard, so a zero must not get past here.
    if (shard.clock_hz == 0) {
      refuse("has no clock");
    }
    // read_pod_findings looks the replays up by board and factor afterwards and treats a missing
    // one as an internal error.
    if (!holds_replays(shard, request)) {
      refuse("does not hold the replays asked of it");
    }
  }
  // Looks at the shards together, once each has passed on its own.
  check_shard_runs(pod, shards);
}

// Replays the pod with the given lengths of the boards alone, which may differ from the run's, on
// the run's own device figures. The replayed boards are aligned afresh, because the run's
// alignment belongs to the measured times. A replay that cannot be aligned is an internal error,
// not bad input. Callers compare the result's length with the run's.
vorn_analysis::PodAnalysis predicted_pod(const PodRun& run,
                                         const std::vector<vorn_analysis::BoardFree>& free,
                                         const std::optional<vorn_model::Factor>& link) {
  const auto& pod = run.pod.pod;
  const auto boards = vorn_analysis::replay_pod(pod, free, run.device, link);
  const auto alignment = vorn_analysis::align_pod(pod, boards);
  if (!alignment) {
    fail(Exit::Software, run.pod.path,
         "the pod's replay cannot be aligned: " + to_string(alignment.error()));
  }
  return vorn_analysis::analyse_pod(pod, boards, *alignment);
}

// Used both as the option a user can pass and as the start of the error messages about it, so the
// two read the same.
std::string stage_move_text(const StageMove& move) {
  return "--move " + std::to_string(move.from) + ":" + std::to_string(move.to) + "=" +
         vorn_model::factor_text(move.share);
}

std::pair<vorn_model::Factor, vorn_model::Factor> stage_move_factors(const PodRun& run,
                                                                     const StageMove& move) {
  const auto& pod = run.pod.pod;
  const auto option = stage_move_text(move);
  if (pod.kind != vorn_model::PodKind::Pipeline) {
    fail(Exit::Usage, "", option + ": a pipeline's stages move work; this pod is of replicas");
  }
  const auto boards = pod.boards.size();
  // Must come before the lookups by board number below. The kind is checked earlier still, since a
  // move means nothing among replicas.
  if (move.from >= boards || move.to >= boards) {
    fail(Exit::Usage, "",
         option + ": the pod has boards 0 to " + std::to_string(boards - 1) + " only");
  }
  if (!sends_between(pod, move.from, move.to)) {
    fail(Exit::Usage, "",
         option + ": boards " + std::to_string(move.from) + " and " + std::to_string(move.to) +
             " are not neighbouring stages (no pod synchronization sends between them)");
  }
  // A share of 1 or more would leave the first stage no work or wrap the unsigned subtraction
  // below. A zero denominator is refused too, as no numerator is below it.
  if (move.share.numerator == 0 || move.share.numerator >= move.share.denominator) {
    fail(Exit::Usage, "", option + ": the share moved is above 0 and below 1");
  }
  constexpr std::uint64_t MILLION = 1'000'000;
  // The share is of the first stage's work, so the second's factor has to be worked out from
  // cycles. With lengths of 1000 and 500 and a share of 1/4, 250 cycles move: the first runs at
  // 3/4 and the second at 1,500,000 millionths, or 1.5, which makes both 750. A length of 0 counts
  // as 1 to keep the division defined.
  const auto from_length = run.free[move.from].length;
  const auto to_length = std::max<std::uint64_t>(run.free[move.to].length, 1);
  const auto moved = move.share.apply(from_length);
  return {{.numerator = move.share.denominator - move.share.numerator,
           .denominator = move.share.denominator},
          {.numerator = MILLION + moved * MILLION / to_length, .denominator = MILLION}};
}

std::pair<vorn_analysis::BoardFree, vorn_analysis::BoardFree>
moved_stage_free(const Context& context, const PodRun& run, const StageMove& move) {
  // Refuses a bad move before any board is opened.
  const auto [from_factor, to_factor] = stage_move_factors(run, move);
  const auto& pod = run.pod.pod;
  BoardPrograms programs(context, run.pod);
  const auto replayed = [&](vorn_model::BoardNumber board, const vorn_model::Factor& factor) {
    Progress progress(context, "replaying board " + std::to_string(board) + " x" +
                                   vorn_model::factor_text(factor));
    const auto pipeline = open_board(run.pod, programs, board);
    // The replay scales the board's whole program by the factor but keeps the costs of its own
    // that the run measured. The result can stand in for the board's entry in `run.free` when the
    // pod is predicted.
    auto free = vorn_analysis::board_free(pipeline->shape(), pod, board, run.boards[board].own_cost,
                                          board_factor_edits(pipeline->shape(), factor));
    if (!free) {
      fail(Exit::DataError, run.pod.path, to_string(free.error()));
    }
    return std::move(*free);
  };
  auto from = replayed(move.from, from_factor);
  return {std::move(from), replayed(move.to, to_factor)};
}

namespace {

/// A finding of the pod whose fix replays boards at factors (every kernel and
/// exchange scaled): its boards' replays are asked of their shards.
struct Planned {
  vorn_analysis::PodFinding finding;
  std::vector<std::pair<vorn_model::BoardNumber, vorn_model::Factor>> replays;
};

/// Boards slower all through than the median of their peers (`fixed` gives
/// each board's length alone with its slow tiles fixed, when it has some),
/// each replayed at the median's pace: a replica against the boards that run
/// its program, a pipeline's stage against the pipeline's stages.
std::vector<Planned> slow_board_plans(const PodRun& run,
                                      const std::vector<std::optional<std::uint64_t>>& fixed) {
  const auto& pod = run.pod.pod;
  std::vector<std::uint64_t> alone;
  // A board that is slow because of a few slow tiles has findings for those tiles already. Taking
  // its length with them fixed means it counts as slow here only for what would remain after that.
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    alone.push_back(fixed[board].value_or(run.free[board].length));
  }
  const bool stages = pod.kind == vorn_model::PodKind::Pipeline;
  std::map<std::string, std::vector<vorn_model::BoardNumber>> peers;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    // Stages share one empty key and so form a single group. Replicas are grouped by their
    // program's file: of four boards, two on each of two programs, each is compared with one other
    // board and not with three.
    peers[stages ? "" : run.pod.board_file(pod.boards[board].program)].push_back(board);
  }
  std::vector<Planned> plans;
  for (const auto& [program_path, boards] : peers) {
    for (const auto& slow : vorn_analysis::slow_boards(alone, boards, stages)) {
      constexpr std::uint64_t MILLION = 1'000'000;
      // In millionths, rounded down: a median of 900 cycles against 1200 alone gives 750,000, a
      // factor of 0.75.
      const vorn_model::Factor factor{.numerator = slow.median * MILLION / slow.alone,
                                      .denominator = MILLION};
      const auto factor_words = vorn_model::factor_text(factor);
      const auto over =
          "(slow: more than " + vorn_text::share_text(vorn_analysis::SLOW_BOARD_PER_MILLE, 1000) +
          " over" +
          (stages ? ", and more than " + std::to_string(vorn_analysis::SLOW_STAGE_SPREADS) +
                        " times the stages' median distance from the median, " +
                        number_text(slow.spread) + " cycles"
                  : std::string()) +
          ")";
      const auto peers_text =
          stages ? "the pipeline's " + std::to_string(boards.size()) + " stages"
                 : "the " + std::to_string(boards.size()) + " boards that run its program";
      // The saving is a placeholder until read_pod_findings replays the pod. The evidence, the
      // edit and the replay all come from the one factor, so they must stay in step when it
      // changes.
      plans.push_back(
          {.finding = {.kind = vorn_analysis::PodFinding::Kind::SlowBoard,
                       .board = slow.board,
                       .title = (stages ? "stage " : "board ") + std::to_string(slow.board) +
                                " is slow all through",
                       .evidence = "alone" +
                                   std::string(fixed[slow.board] ? ", its slow tiles fixed," : "") +
                                   " it runs " + number_text(slow.alone) +
                                   " cycles against the median " + number_text(slow.median) +
                                   " of " + peers_text + " " + over +
                                   "; the fix runs its every kernel and exchange x" + factor_words,
                       .edit = "--board " + std::to_string(slow.board) + "=" + factor_words,
                       .saving = 0,
                       .finding = std::nullopt,
                       .figures = {{"alone_cycles", slow.alone}, {"median_cycles", slow.median}}},
           .replays = {{slow.board, factor}}});
    }
  }
  return plans;
}

/// A pipeline's stage that runs alone longest, when it runs more than
/// SLOW_BOARD_PER_MILLE over the stages' median (`fixed`: each board's length
/// alone with its slow tiles fixed, when it has some), with as much of its
/// work moved to its lighter neighbour as evens the two. Only the heaviest:
/// it bounds the pipeline's pace.
std::optional<Planned> stage_plan(const PodRun& run,
                                  const std::vector<std::optional<std::uint64_t>>& fixed) {
  const auto& pod = run.pod.pod;
  // With fewer than two stages there is no neighbour to move work to.
  if (pod.kind != vorn_model::PodKind::Pipeline || pod.boards.size() < 2) {
    return std::nullopt;
  }
  const auto alone_of = [&](vorn_model::BoardNumber board) {
    return fixed[board].value_or(run.free[board].length);
  };
  std::vector<std::uint64_t> lengths;
  vorn_model::BoardNumber heaviest = 0;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    lengths.push_back(alone_of(board));
    // The strict comparison keeps the lowest board number when stages tie.
    if (alone_of(board) > alone_of(heaviest)) {
      heaviest = board;
    }
  }
  std::sort(lengths.begin(), lengths.end());
  // The lower middle for an even count: 800, 1000, 1100 and 1500 give 1000, so the median is
  // always a length some stage has.
  const auto median = lengths[(lengths.size() - 1) / 2];
  const auto alone = alone_of(heaviest);
  // Compared in whole numbers to avoid rounding. If the limit were 50 per mille, a median of 1000
  // cycles would let 1050 pass and report 1051.
  if (alone * 1000 <= median * (1000 + vorn_analysis::SLOW_BOARD_PER_MILLE)) {
    return std::nullopt;
  }
  std::optional<vorn_model::BoardNumber> lighter;
  // Signed, so that the board before board 0 comes out as -1 and is skipped instead of wrapping. A
  // neighbour by number counts only if a synchronization sends between the two. When both sides
  // qualify with equal lengths, the lower board is kept.
  for (const auto side : {-1, 1}) {
    const auto next = static_cast<std::int64_t>(heaviest) + side;
    if (next < 0 || static_cast<std::size_t>(next) >= pod.boards.size()) {
      continue;
    }
    const auto board = static_cast<vorn_model::BoardNumber>(next);
    if (sends_between(pod, heaviest, board) &&
        (!lighter || run.free[board].length < run.free[*lighter].length)) {
      lighter = board;
    }
  }
  // From here on the lengths are those without fixed tiles, because stage_move_factors scales the
  // same ones. The heaviest stage was chosen by fixed lengths, so it can still turn out no longer
  // than its neighbour here, and then there is nothing to even out.
  const auto from_length = run.free[heaviest].length;
  if (!lighter || run.free[*lighter].length >= from_length) {
    return std::nullopt;
  }
  const auto to_length = run.free[*lighter].length;
  // Half of the difference evens the two. With 1000 and 600 cycles the share is 400 * 1000 / 2000
  // = 200 thousandths: 200 cycles move and both stages end near 800.
  const StageMove move{.from = heaviest,
                       .to = *lighter,
                       .share = {.numerator = (from_length - to_length) * 1000 / (2 * from_length),
                                 .denominator = 1000}};
  // A difference below 0.2% of the heavier stage rounds to no share at all. stage_move_factors
  // would end the program on a share of 0, so the plan is dropped first.
  if (move.share.numerator == 0) {
    return std::nullopt;
  }
  const auto [from_factor, to_factor] = stage_move_factors(run, move);
  const auto stage = "stage " + std::to_string(heaviest);
  const auto neighbour = "stage " + std::to_string(*lighter);
  return Planned{
      .finding = {.kind = vorn_analysis::PodFinding::Kind::StageOutOfBalance,
                  .board = heaviest,
                  .title = stage + " is out of balance with " + neighbour,
                  .evidence =
                      "alone" + std::string(fixed[heaviest] ? ", its slow tiles fixed," : "") +
                      " " + stage + " runs " + number_text(alone) + " cycles against the median " +
                      number_text(median) + " of the pipeline's " +
                      std::to_string(pod.boards.size()) + " stages (out of balance: more than " +
                      vorn_text::share_text(vorn_analysis::SLOW_BOARD_PER_MILLE, 1000) +
                      " over), " + neighbour + " " + number_text(to_length) + "; moving " +
                      vorn_model::factor_text(move.share) + " of its work to " + neighbour +
                      " evens the two (replayed as " + stage + "'s every kernel and exchange x" +
                      vorn_model::factor_text(from_factor) + " and " + neighbour + "'s x" +
                      vorn_model::factor_text(to_factor) +
                      ": an estimate of moving its layers, as even as the layers allow)",
                  .edit = stage_move_text(move),
                  .saving = 0,
                  .finding = std::nullopt,
                  .figures = {{"alone_cycles", alone},
                              {"median_cycles", median},
                              {"neighbour_cycles", to_length}}},
      .replays = {{move.from, from_factor}, {move.to, to_factor}}};
}

} // namespace

// Works in two rounds, because which replays are needed is known only after the first round's runs
// are analysed. Candidates are collected from both rounds, weighed one at a time and sorted.
// `make_shards` decides where the work is done and may be called a second time with fewer boards
// than the pod has.
std::pair<PodRun, std::vector<vorn_analysis::PodFinding>>
read_pod_findings(const Context& context, const std::string& path, const ShardMaker& make_shards) {
  auto loaded = load_pod(context, path, true);
  const auto requests = every_board(loaded);
  const auto shards = make_shards(loaded, requests);
  auto run = pod_run_of(std::move(loaded), requests, shards);
  // Each board's slow-tile findings, with its run alone with each fixed, and
  // its length alone with all of them fixed.
  struct Candidate {
    vorn_analysis::PodFinding finding;
    // Points into `shards` or `replayed`, so both have to stay alive and unchanged until the
    // candidates have been weighed.
    std::vector<std::pair<vorn_model::BoardNumber, const vorn_analysis::BoardFree*>> free;
  };
  std::vector<Candidate> candidates;
  std::vector<std::optional<std::uint64_t>> fixed;
  for (const auto& shard : shards) {
    for (const auto& finding : shard.findings) {
      candidates.push_back({.finding = finding.finding, .free = {{shard.board, &finding.free}}});
    }
    // One entry for each shard, empty when the shard has no such length; the plans read it by
    // board number.
    fixed.push_back(shard.fixed_length);
  }
  // Slow boards and a stage out of balance, their boards replayed at
  // factors: asked of the boards' shards again.
  auto plans = slow_board_plans(run, fixed);
  if (auto stage = stage_plan(run, fixed)) {
    plans.push_back(std::move(*stage));
  }
  // Gathers the factors by board, so a board that several plans want is asked for once. If board 2
  // is both slow and out of balance with board 3, board 2's request holds two factors and board
  // 3's holds one.
  std::map<vorn_model::BoardNumber, std::vector<vorn_model::Factor>> wanted;
  for (const auto& plan : plans) {
    for (const auto& [board, factor] : plan.replays) {
      wanted[board].push_back(factor);
    }
  }
  std::vector<ShardRequest> replay_requests;
  for (const auto& [board, factors] : wanted) {
    replay_requests.push_back({.board = board, .replays = factors});
  }
  // With nothing planned the maker is not called. The pod now lives in `run`, as it was moved
  // there above.
  const auto replayed = replay_requests.empty() ? std::vector<vorn_files::BoardShard>{}
                                                : make_shards(run.pod, replay_requests);
  check_shards(run.pod, replay_requests, replayed);
  // Finds a replay by board and factor, not by position, since one board's shard can hold replays
  // for several plans. The pointer leads into `replayed`.
  const auto replay_of = [&](vorn_model::BoardNumber board, const vorn_model::Factor& factor) {
    for (const auto& shard : replayed) {
      for (const auto& replay : shard.replays) {
        if (shard.board == board && same_factor(replay.factor, factor)) {
          return &replay.free;
        }
      }
    }
    fail(Exit::Software, run.pod.path, "board " + std::to_string(board) + "'s replay is missing");
  };
  for (auto& plan : plans) {
    Candidate candidate{.finding = std::move(plan.finding), .free = {}};
    for (const auto& [board, factor] : plan.replays) {
      candidate.free.emplace_back(board, replay_of(board, factor));
    }
    candidates.push_back(std::move(candidate));
  }
  std::vector<vorn_analysis::PodFinding> findings;
  // Rounded down, so a very short run can have a floor of 0.
  const auto floor = run.analysis.length * vorn_analysis::DEFECT_FLOOR_PER_MILLE / 1000;
  for (auto& candidate : candidates) {
    if (candidate.finding.kind == vorn_analysis::PodFinding::Kind::Board) {
      // The board's own replay weighs it, as the board's summary does; a
      // saving past the run is none a replay gives.
      const auto saving =
          candidate.finding.finding ? candidate.finding.finding->saving : std::nullopt;
      if (!saving || *saving <= run.analysis.length) {
        // A finding without a saving is kept and listed with 0; the summary recognises it by its
        // missing inner saving. These findings are not held to the floor here.
        candidate.finding.saving = saving.value_or(0);
        findings.push_back(std::move(candidate.finding));
      }
      continue;
    }
    // Starts from the measured boards every time and replaces only the candidate's own. Each
    // saving is therefore that of one fix by itself, and the savings of several need not add up.
    auto free = run.free;
    for (const auto& [board, board_free] : candidate.free) {
      free[board] = *board_free;
    }
    const auto predicted = predicted_pod(run, free, std::nullopt).length;
    // The first comparison keeps the unsigned subtraction from wrapping, and it still asks for a
    // real saving when the floor is 0. With a run of 10,000 cycles and a floor of 100, a
    // prediction of 9,900 is kept and 9,901 is dropped.
    if (predicted < run.analysis.length && run.analysis.length - predicted >= floor) {
      candidate.finding.saving = run.analysis.length - predicted;
      findings.push_back(std::move(candidate.finding));
    }
  }
  std::sort(findings.begin(), findings.end(), [](const auto& a, const auto& b) {
    // `b` and `a` change places for the saving alone, so the largest saving comes first while
    // boards and titles ascend. Savings of 500 on board 3, 500 on board 1 and 900 on board 2 are
    // listed as boards 2, 1, 3.
    return std::tie(b.saving, a.board, a.title) < std::tie(a.saving, b.board, b.title);
  });
  return {std::move(run), std::move(findings)};
}

std::string pod_comparison_text(const PodRun& before, const PodRun& after, std::size_t top) {
  const auto& a = before.analysis;
  const auto& b = after.analysis;
  // The rows below pair the two runs' synchronizations by index, so the counts must agree before
  // either list is read.
  if (before.pod.pod.boards.size() != after.pod.pod.boards.size() ||
      before.pod.pod.synchronizations.size() != after.pod.pod.synchronizations.size()) {
    fail(Exit::DataError, after.pod.path,
         "the pods differ: " + std::to_string(before.pod.pod.boards.size()) + " boards and " +
             std::to_string(before.pod.pod.synchronizations.size()) + " pod synchronizations in " +
             vorn_text::printable_text(before.pod.path) + ", " +
             std::to_string(after.pod.pod.boards.size()) + " and " +
             std::to_string(after.pod.pod.synchronizations.size()) + " here");
  }
  struct Row {
    std::string name;
    std::uint64_t before;
    std::uint64_t after;
    std::string last_before;
    std::string last_after;
  };
  std::vector<Row> rows;
  std::uint64_t from_a = 0;
  std::uint64_t from_b = 0;
  for (std::size_t index = 0; index < a.synchronizations.size(); ++index) {
    const auto& sa = a.synchronizations[index];
    const auto& sb = b.synchronizations[index];
    // A stretch runs from the previous release to this one, the first from pod cycle 0. Releases
    // at 100 and 250 give stretches of 100 and 150, so a delay shows in the stretch where it arose
    // and not in those after it.
    rows.push_back({"to pod sync " + std::to_string(index), sa.release - from_a,
                    sb.release - from_b, board_tile_text(sa.last_board, sa.last_tile),
                    board_tile_text(sb.last_board, sb.last_tile)});
    from_a = sa.release;
    from_b = sb.release;
  }
  // Clamped so that a last release past the pod's length gives 0 instead of wrapping.
  rows.push_back({"to the end", a.length - std::min(a.length, from_a),
                  b.length - std::min(b.length, from_b), "", ""});
  const auto growth = [](const Row& row) {
    // Signed, as a stretch can shrink: 300 cycles before and 250 after is a growth of -50.
    return static_cast<std::int64_t>(row.after) - static_cast<std::int64_t>(row.before);
  };
  std::vector<std::size_t> order(rows.size());
  for (std::size_t index = 0; index < order.size(); ++index) {
    order[index] = index;
  }
  // Sorts positions and leaves the rows in place. Stretches that grew equally keep their order in
  // time.
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return growth(rows[x]) != growth(rows[y]) ? growth(rows[x]) > growth(rows[y]) : x < y;
  });
  std::string out = wrapped_text("The stretches between pod synchronizations (from one's release "
                                 "to the next's, pod cycles), those that grew most first; last: "
                                 "the board and tile that released it:",
                                 "  ", "");
  Table table({"stretch", "before", "after", "grew", "last before", "last after"});
  for (std::size_t rank = 0; rank < std::min(top, order.size()); ++rank) {
    const auto& row = rows[order[rank]];
    table.row({row.name, number_text(row.before), number_text(row.after),
               vorn_text::signed_text(growth(row)), row.last_before, row.last_after});
  }
  table.print(out);
  return out;
}

// Writes the sections in a fixed order: the pod at a glance, what to fix first, the clocks, the
// synchronizations and their waiting, and the critical path. `findings` must come sorted, since
// they are numbered as they stand. `top` limits the findings, the table of charged waiting and the
// path by board; the other tables are printed whole.
std::string pod_summary_text(const PodRun& run,
                             const std::vector<vorn_analysis::PodFinding>& findings,
                             const std::string& whatif_command, std::size_t top,
                             const std::string& confirmation,
                             const std::string& board_whatif_command) {
  const auto& pod = run.pod.pod;
  const auto& analysis = run.analysis;
  const auto us = [&](std::uint64_t cycles) { return microseconds_text(cycles, run.clock_hz); };
  std::string out;
  out += wrapped_text("Pod: " + std::to_string(pod.boards.size()) + " boards (" +
                          std::string(vorn_model::pod_kind_name(pod.kind)) + "), " +
                          std::to_string(pod.synchronizations.size()) + " pod synchronizations; " +
                          number_text(analysis.length) + " cycles = " + us(analysis.length) +
                          " us on the pod's time (board 0's "
                          "cycles from the moment the first board started)",
                      "  ", "");
  if (pod.boards.size() > 1) {
    vorn_model::BoardNumber latest = 0;
    for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
      // A board's cycle 0 placed on the pod's time is when it started. On a tie the lower board is
      // named.
      if (run.alignment.boards[board].pod_cycle(0) > run.alignment.boards[latest].pod_cycle(0)) {
        latest = board;
      }
    }
    out += wrapped_text("Started last: board " + std::to_string(latest) + ", " +
                            number_text(run.alignment.boards[latest].pod_cycle(0)) +
                            " cycles after the first; a board's first pod synchronization waits "
                            "for the boards that started after it",
                        "  ", "");
    // Printed only when the analysis finds a filling to speak of. It comes before the board that
    // held the others back, so that early waiting is not read as that board's doing.
    if (const auto fill = vorn_analysis::pipeline_fill(pod, run.boards, run.alignment, analysis)) {
      out += wrapped_text(
          "Filling: until pod cycle " + number_text(fill->filled) + " (" +
              vorn_text::share_text(fill->filled, analysis.length) +
              " of the run) some stage waited for its first microbatch; board " +
              std::to_string(fill->last_filled) + " had it last, at pod synchronization " +
              std::to_string(fill->fill_synchronization) +
              ". That waiting is the pipeline filling, not a stage holding the others back",
          "  ", "");
      const auto drain = analysis.length - std::min(analysis.length, fill->draining);
      out += wrapped_text("Draining: from pod cycle " + number_text(fill->draining) +
                              ", when board " + std::to_string(fill->first_done) +
                              " ended, the later stages finished their last microbatches (" +
                              number_text(drain) + " cycles, " +
                              vorn_text::share_text(drain, analysis.length) + ")",
                          "  ", "");
    }
    // The synchronization whose last board held the others back the most,
    // past the first one any of its boards meets, where a late start (or the
    // pipeline filling) is the cause.
    std::optional<std::size_t> worst;
    // Marks the synchronizations to pass over. If all of them are marked, `worst` stays empty and
    // the section is left out; among equals the earliest is kept.
    const auto first = vorn_analysis::first_meetings(pod);
    for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
      const auto& sync = analysis.synchronizations[index];
      if (!first[index] &&
          (!worst || sync.held_back > analysis.synchronizations[*worst].held_back)) {
        worst = index;
      }
    }
    if (worst) {
      const auto& sync = analysis.synchronizations[*worst];
      const auto& participants = pod.synchronizations[*worst].participants;
      // The phase and epoch are those the pod records for the last board's part in this
      // synchronization.
      const auto at =
          std::find_if(participants.begin(), participants.end(),
                       [&](const auto& entry) { return entry.board == sync.last_board; });
      out += wrapped_text("Held the pod back most: board " + std::to_string(sync.last_board) +
                              ", tile " + board_tile_text(sync.last_board, sync.last_tile) +
                              " arrived last at pod synchronization " + std::to_string(*worst) +
                              " (its phase " + std::to_string(at->phase) + " epoch " +
                              std::to_string(at->epoch) + "), " + number_text(sync.held_back) +
                              " cycles after the board before it",
                          "  ", "");
    }
  }
  out += "\n" + wrapped_text("What to fix first (what each fix saves the pod, replayed across its "
                             "boards; those saving 1.0% of the pod's run or more):",
                             "  ", "");
  // The 1.0% in these two texts is fixed wording, while read_pod_findings applies
  // DEFECT_FLOOR_PER_MILLE: a change of the one has to be made in the other.
  if (findings.empty()) {
    out += "  nothing: no board's fix saves the pod 1.0% of its run\n";
  }
  for (std::size_t index = 0; index < std::min(top, findings.size()); ++index) {
    const auto& finding = findings[index];
    // A board kind's finding of a pod of one is replayed on the board, and
    // some (memory) have no saving.
    const bool on_board = finding.kind == vorn_analysis::PodFinding::Kind::Board;
    // Separates a saving of 0 that merely stands for "none known" from a weighed one, so that no
    // false "saves the pod 0 cycles" is printed.
    const bool weighed = !on_board || (finding.finding && finding.finding->saving);
    out +=
        wrapped_text(std::to_string(index + 1) + ". " + vorn_text::printable_text(finding.title) +
                         (weighed ? "; saves the pod " + number_text(finding.saving) +
                                        " cycles = " + us(finding.saving) + " us (" +
                                        vorn_text::share_text(finding.saving, analysis.length) + ")"
                                  : std::string()),
                     "   ", "");
    out += wrapped_text(vorn_text::printable_text(finding.evidence), "     ", "   ");
    if (on_board) {
      // An edit that starts with a parenthesis is a remark and not an option, so no command is
      // made of it. Findings replayed on the board get the board's command, and the others get the
      // pod's.
      if (!finding.edit.empty() && !finding.edit.starts_with("(") &&
          !board_whatif_command.empty()) {
        out += "   " + board_whatif_command + vorn_text::option_words(finding.edit) + "\n";
      }
    } else {
      out += "   " + whatif_command + vorn_text::option_words(finding.edit) + "\n";
    }
    // Belongs to the first finding alone; without findings, or with `top` at 0, it is not printed.
    if (index == 0 && !confirmation.empty()) {
      out += wrapped_text(confirmation, "     ", "   ");
    }
  }
  const auto cycles_text = [](double cycles) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", cycles);
    return std::string(text);
  };
  const auto& alignment = run.alignment;
  out += "\n" + wrapped_text("Clocks, aligned from the pod synchronizations' releases (largest "
                             "disagreement " +
                                 cycles_text(alignment.disagreement) +
                                 " cycles; the pod's length is good to +-" +
                                 cycles_text(alignment.length_uncertainty) +
                                 " cycles, each board's start and end to the +- below: the "
                                 "line's residuals and what extrapolating its releases adds, "
                                 "chained board to board):",
                             "  ", "");
  const auto most =
      std::max_element(alignment.start_uncertainty.begin(), alignment.start_uncertainty.end());
  // The test against the end has to come first, for an empty list has no largest entry to read.
  // Either the worst start or the pod's length can set off the warning, and the board named is the
  // one with the worst start in both cases.
  if (most != alignment.start_uncertainty.end() &&
      std::max(*most, alignment.length_uncertainty) > vorn_analysis::ALIGNMENT_UNCERTAINTY_CYCLES) {
    out += wrapped_text(
        "Uncertain: board " + std::to_string(most - alignment.start_uncertainty.begin()) +
            "'s start is good only to +-" + cycles_text(*most) +
            " cycles and the pod's length to +-" + cycles_text(alignment.length_uncertainty) +
            " (more than " + cycles_text(vorn_analysis::ALIGNMENT_UNCERTAINTY_CYCLES) +
            "): its releases lie far from its start and are placed through other boards; "
            "arrivals, waits and the path across boards are as uncertain",
        "  ", "");
  }
  Table clocks({"board", "started at", "+-", "drift ppm", "ended at", "+-"});
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    const auto& clock = alignment.boards[board];
    // Start and end are the board's cycle 0 and its last cycle, both put through its clock, so the
    // drift is already in the end shown.
    clocks.row({number_text(board), number_text(clock.pod_cycle(0)),
                cycles_text(alignment.start_uncertainty[board]), ppm_text(clock.drift_ppm),
                number_text(clock.pod_cycle(run.boards[board].length)),
                cycles_text(alignment.end_uncertainty[board])});
  }
  clocks.print(out);

  out += "\n" + wrapped_text("Who arrived last at each pod synchronization (pod cycles; held "
                             "back: how long after the board before it; waiting: every board's "
                             "wait for the last):",
                             "  ", "");
  Table syncs({"pod sync", "released at", "last", "tile", "held back", "waiting"});
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    const auto& sync = analysis.synchronizations[index];
    std::uint64_t waiting = 0;
    for (const auto& arrival : sync.arrivals) {
      waiting += arrival.wait;
    }
    syncs.row({number_text(index), number_text(sync.release),
               "board " + number_text(sync.last_board),
               board_tile_text(sync.last_board, sync.last_tile), number_text(sync.held_back),
               number_text(waiting)});
  }
  syncs.print(out);
  out += "Every board's waiting for the last at pod synchronizations: " +
         number_text(analysis.waiting) + " cycles\n";
  if (analysis.waiting > 0) {
    out += "\n" + wrapped_text("The waiting charged to what the last board did while the others "
                               "waited (its critical path over each wait); each column adds up to "
                               "the waiting:",
                               "  ", "");
    Table charged({"by board", "cycles", "by kernel", "cycles", "by phase", "cycles"});
    // As many rows as the longest of the three lists, up to `top`. The lists are independent, so
    // cells side by side do not belong together: with 2 boards, 5 kernels and 3 phases and a `top`
    // of 4 there are 4 rows, and the board cells are blank from the third.
    const auto rows =
        std::min(top, std::max({analysis.waiting_by_board.size(), analysis.waiting_by_name.size(),
                                analysis.waiting_by_phase.size()}));
    for (std::size_t row = 0; row < rows; ++row) {
      std::vector<std::string> cells(6);
      if (row < analysis.waiting_by_board.size()) {
        cells[0] = "board " + number_text(analysis.waiting_by_board[row].first);
        cells[1] = number_text(analysis.waiting_by_board[row].second);
      }
      if (row < analysis.waiting_by_name.size()) {
        cells[2] = analysis.waiting_by_name[row].name;
        cells[3] = number_text(analysis.waiting_by_name[row].cycles);
      }
      if (row < analysis.waiting_by_phase.size()) {
        const auto& [phase, cycles] = analysis.waiting_by_phase[row];
        // Waiting charged to a board before it had started has no phase.
        cells[4] = phase ? "phase " + number_text(*phase) : "not started";
        cells[5] = number_text(cycles);
      }
      charged.row(std::move(cells));
    }
    charged.print(out);
  }

  out += "\n" + wrapped_text("The critical path across boards (its stretches add up to the pod's "
                             "length; those of no cycles left out):",
                             "  ", "");
  Table path({"from", "to", "cycles", "share", "what"});
  for (const auto& stretch : analysis.path) {
    // A stretch without cycles adds nothing to the sum, so leaving it out keeps the total equal to
    // the pod's length.
    if (stretch.end == stretch.start) {
      continue;
    }
    path.row({number_text(stretch.start), number_text(stretch.end),
              number_text(stretch.end - stretch.start),
              vorn_text::share_text(stretch.end - stretch.start, analysis.length),
              pod_stretch_text(stretch, pod)});
  }
  path.print(out);
  out += "\nThe path by board:\n";
  Table by_board({"board", "cycles", "share"});
  for (std::size_t index = 0; index < std::min(top, analysis.path_by_board.size()); ++index) {
    const auto& [board, cycles] = analysis.path_by_board[index];
    by_board.row(
        {number_text(board), number_text(cycles), vorn_text::share_text(cycles, analysis.length)});
  }
  by_board.print(out);
  return out;
}

} // namespace vorn_profile
