// The pod's clocks aligned from its synchronizations, and its run on that one
// time: who arrived last where, and the critical path across boards.
#include <vorn/pod_analysis.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn_analysis {
namespace {

using vorn_model::BoardNumber;
using vorn_runtime::Error;

std::string synchronization_text(const vorn_model::PodParticipant& at) {
  return "phase " + std::to_string(at.phase) + " epoch " + std::to_string(at.epoch);
}

/// How far one release's count on a board lies off its place on another
/// board's, as a standard deviation: each counter reads the cycle the moment
/// falls in, so the difference of two is spread over two cycles (1/6 its
/// variance).
const double RELEASE_ROUNDING_SIGMA = std::sqrt(1.0 / 6);

/// The uncertainty of a moment of `board` (its cycles): its line's and, at
/// the same moment, its parents' down to the first board (`alignment_of`
/// gives a board's alignment). Their roundings are apart, so their spreads
/// add as variances; their residuals add whole.
template <typename Alignments>
double chain_uncertainty(const Alignments& alignment_of, BoardNumber board, double board_cycles) {
  const auto& start = alignment_of(board);
  // The moment is put on the pod's time first, the one time that every board's line leads to, so
  // that each parent's line can be turned back to find the same moment in that parent's own
  // cycles.
  const long double moment =
      static_cast<long double>(start.offset) + static_cast<long double>(start.scale) * board_cycles;
  long double variance = 0;
  double residuals = 0;
  // The walk ends at the first board, whose alignment has no parent. It cannot go round in a
  // circle, since align_pod takes a board's parent from the boards aligned before it.
  for (std::optional<BoardNumber> at = board; at;) {
    const auto& alignment = alignment_of(*at);
    // The inverse of the board's line: with offset 100 and scale 2, the moment 300 is the board's
    // cycle 100, and the spread is asked for there.
    const auto spread =
        alignment.own_spread(static_cast<double>((moment - alignment.offset) / alignment.scale));
    variance += static_cast<long double>(spread) * spread;
    residuals += alignment.residual;
    at = alignment.parent;
  }
  // Only the root of the variances is widened by ALIGNMENT_SIGMAS. The residuals are already
  // distances in cycles and are added as they are.
  return static_cast<double>(ALIGNMENT_SIGMAS * std::sqrt(variance)) + residuals;
}

/// Per board, the position in the pod's synchronizations of each it takes
/// part in, in order.
std::vector<std::vector<std::size_t>> synchronizations_of_boards(const vorn_model::Pod& pod) {
  std::vector<std::vector<std::size_t>> of(pod.boards.size());
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    for (const auto& participant : pod.synchronizations[index].participants) {
      // The outer loop goes through the synchronizations in order, so each board's list ascends.
      // With synchronizations {0, 1} and {1, 2}, board 1 gets [0, 1] and board 2 gets [1]. A
      // participant whose board is not in the pod makes `at` throw.
      of.at(participant.board).push_back(index);
    }
  }
  return of;
}

/// Where in `shape`'s synchronizations `board` meets each pod synchronization
/// it takes part in, in the pod's order; fails naming the pod synchronization
/// when the board's run has none there, or one that holds only some of its
/// tiles (a pod synchronization holds a whole board).
vorn_runtime::Result<std::vector<std::size_t>>
pod_positions(const RunShape& shape, const vorn_model::Pod& pod, BoardNumber board) {
  // Filled in the same walk as a board's list in synchronizations_of_boards, so the two match
  // index for index. The callers carry that order into BoardRun and BoardFree, and the functions
  // that take those rely on it.
  std::vector<std::size_t> positions;
  const auto& syncs = shape.synchronizations();
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    for (const auto& participant : pod.synchronizations[index].participants) {
      if (participant.board != board) {
        continue;
      }
      // Phase and epoch together name a synchronization within the board's run. If several carry
      // the same pair, the first is taken, as in pod_waits.
      const auto found = std::find_if(syncs.begin(), syncs.end(), [&](const auto& sync) {
        return sync.phase == participant.phase && sync.epoch == participant.epoch;
      });
      if (found == syncs.end()) {
        return std::unexpected(
            Error("board " + std::to_string(board) + "'s run has no synchronization at " +
                  synchronization_text(participant) +
                  ", where it takes part in pod synchronization " + std::to_string(index)));
      }
      if (found->participants.size() != shape.tiles().size()) {
        return std::unexpected(
            Error("board " + std::to_string(board) + "'s " + synchronization_text(participant) +
                  ", where it takes part in pod synchronization " + std::to_string(index) +
                  ", holds " + std::to_string(found->participants.size()) + " of its " +
                  std::to_string(shape.tiles().size()) +
                  " tiles: a pod synchronization holds every tile of its boards"));
      }
      positions.push_back(static_cast<std::size_t>(found - syncs.begin()));
    }
  }
  return positions;
}

} // namespace

std::uint64_t BoardAlignment::pod_cycle(std::uint64_t board_cycles) const {
  // The line is worked out in long double, as a cycle count can have more digits than a double
  // holds.
  const long double at =
      static_cast<long double>(offset) + static_cast<long double>(scale) * board_cycles;
  // A moment before the pod's start becomes 0, as the result is unsigned; others go to the nearest
  // cycle, so 15.4 gives 15. Two boards' clocks can therefore place one moment a cycle apart,
  // which is why analyse_pod bounds releases and ends against each other.
  return at <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(at));
}

double BoardAlignment::own_spread(double board_cycles) const {
  // The first board has no fitted points: its own clock defines the time that the others are
  // fitted to, so it has no spread of its own.
  if (fit_cycles.empty()) {
    return 0;
  }
  // The least-squares line at `x` is a weighted sum of its points, each
  // weighed 1/n + (x - mean)(x_i - mean)/Sxx: apart errors of spread s_i at
  // the points spread it by the root of the sum of (weight s_i)^2.
  const auto count = static_cast<long double>(fit_cycles.size());
  long double mean = 0;
  for (const auto x : fit_cycles) {
    mean += x;
  }
  mean /= count;
  long double spread = 0;
  for (const auto x : fit_cycles) {
    // This sum divides below. It is above zero for a fitted board, since align_pod fits no line
    // unless the first and last points lie at different cycles.
    spread += (x - mean) * (x - mean);
  }
  long double variance = 0;
  for (std::size_t index = 0; index < fit_cycles.size(); ++index) {
    // For points at 0 and 100 with the same error s, both weights at 50 are 1/2 and the spread is
    // about 0.71 s. At 200 the weights are -1 and 2 and the spread is about 2.24 s: it grows with
    // the distance from the points.
    const long double weight =
        1 / count + (board_cycles - mean) * (fit_cycles[index] - mean) / spread;
    variance += weight * weight * fit_errors[index] * fit_errors[index];
  }
  return static_cast<double>(std::sqrt(variance));
}

double PodAlignment::uncertainty(BoardNumber board, double board_cycles) const {
  // The same walk as in align_pod, here over finished alignments. Moving all offsets by one amount
  // does not change the result, as the moment moves with them.
  return chain_uncertainty([&](BoardNumber at) -> const BoardAlignment& { return boards[at]; },
                           board, board_cycles);
}

namespace {

/// A board's own part of a synchronization: the cheapest cost of those of
/// `shape`'s synchronizations not at `held` (positions), the pod's (of every
/// one when the pod holds all of them).
std::uint64_t own_synchronization_cost(const RunShape& shape, std::span<const std::size_t> held) {
  const auto& syncs = shape.synchronizations();
  std::vector<bool> is_held(syncs.size(), false);
  for (const auto at : held) {
    is_held[at] = true;
  }
  std::optional<std::uint64_t> own;
  std::optional<std::uint64_t> cheapest;
  // Two minima are kept in one pass, one over the synchronizations not held and one over all of
  // them. With costs 40, 900 and 45, holding the second gives 40, and holding the first two gives
  // 45.
  for (std::size_t at = 0; at < syncs.size(); ++at) {
    const auto cost = syncs[at].cost;
    cheapest = std::min(cheapest.value_or(cost), cost);
    if (!is_held[at]) {
      own = std::min(own.value_or(cost), cost);
    }
  }
  // With every synchronization held, the cheapest of all stands in for the own cost; a run with no
  // synchronizations gives 0.
  return own.value_or(cheapest.value_or(0));
}

} // namespace

std::vector<PodWait> pod_waits(const RunShape& shape, const vorn_model::PodBoardRecord& record) {
  const auto& syncs = shape.synchronizations();
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> positions;
  for (std::size_t at = 0; at < syncs.size(); ++at) {
    // A repeated phase and epoch keeps its first position, the one pod_positions would find too.
    positions.try_emplace({syncs[at].phase, syncs[at].epoch}, at);
  }
  // A hold at no synchronization of the run is no wait of its: the record is
  // checked against the pod where the pod file is known.
  std::vector<std::size_t> held;
  for (const auto& hold : record.holds) {
    if (const auto found = positions.find({hold.phase, hold.epoch}); found != positions.end()) {
      held.push_back(found->second);
    }
  }
  const auto own = own_synchronization_cost(shape, held);
  std::vector<PodWait> waits;
  for (const auto at : held) {
    // Whatever a held synchronization costs above the board's own cost is taken as waiting for
    // other boards. With an own cost of 40, a hold that cost 900 is a wait and one that cost 40 is
    // not. When all are held, the cheapest is the measure itself and so is not listed.
    if (syncs[at].cost > own) {
      waits.push_back({.phase = syncs[at].phase,
                       .epoch = syncs[at].epoch,
                       .pod_synchronization = std::nullopt,
                       .boards = std::nullopt});
    }
  }
  return waits;
}

// Gathers from one board's measured run what the pod's functions need: the last arrival and the
// release at each pod synchronization, the own cost, and the critical path as named stretches. All
// times are in the board's own cycles; align_pod relates them to the other boards'. Fails when
// pod_positions does.
vorn_runtime::Result<BoardRun> board_run(const RunShape& shape, const CriticalPath& path,
                                         const vorn_model::Pod& pod, BoardNumber board) {
  BoardRun run{.length = shape.measured().timing.length, .synchronizations = {}, .path = {}};
  const auto& timing = shape.measured().timing;
  const auto positions = pod_positions(shape, pod, board);
  if (!positions) {
    return std::unexpected(positions.error());
  }
  for (const auto at : *positions) {
    // An index among this synchronization's participants, not a tile number: it picks both the
    // arrival and the participant, whose position is then turned into a logical tile.
    const auto releaser = timing.releasers[at];
    run.synchronizations.push_back(
        {.arrival = timing.arrivals[at][releaser],
         .last_tile = shape.logical_tile(shape.synchronizations()[at].participants[releaser].first),
         .release = timing.releases[at]});
  }
  run.own_cost = own_synchronization_cost(shape, *positions);
  // The path's items, those of one tile, phase and name in a row as one.
  const auto add = [&](vorn_model::LogicalTile tile, std::uint64_t start, std::uint64_t end,
                       std::uint32_t phase, std::string name) {
    // Empty stretches are dropped, so every stretch kept covers at least one cycle and has its end
    // after its start.
    if (end == start) {
      return;
    }
    auto& stretches = run.path;
    // Only a stretch that begins exactly where the last one ended is joined to it. Phase 1 work of
    // one name on tile 3 over 10 to 20 and then 20 to 35 becomes one stretch from 10 to 35.
    if (!stretches.empty() && stretches.back().end == start && stretches.back().tile == tile &&
        stretches.back().phase == phase && stretches.back().name == name) {
      stretches.back().end = end;
      return;
    }
    stretches.push_back(
        {.tile = tile, .start = start, .end = end, .phase = phase, .name = std::move(name)});
  };
  for (const auto& segment : path.segments) {
    const auto tile = shape.logical_tile(segment.position);
    std::uint64_t at = segment.start;
    // A synchronization segment's items are passed over, so the whole segment goes to its focus
    // below.
    for (std::size_t index = 0; !segment.is_synchronization && index < segment.item_count;
         ++index) {
      const auto& item = path.items[segment.first_item + index];
      // An item is cut at the segment's end. In a segment from 100 to 150, items of 30 and 40
      // cycles give 100 to 130 and 130 to 150.
      const auto end = std::min(segment.end, at + item.cycles);
      add(tile, at, end, item.phase, path_item_name(shape, item));
      at = end;
    }
    auto focus = segment_focus(shape, path, segment);
    // What the items leave uncovered up to the segment's end takes the segment's focus, so the
    // stretches cover the segment without a gap. When the items fill it, this adds nothing.
    add(tile, at, segment.end, focus.phase, std::move(focus.name));
  }
  return run;
}

// Takes board 0's clock as the time, then fits each other board by least squares to releases
// already placed on it, in sweeps until no more boards can be placed. Afterwards it checks every
// release against the lines, moves time zero to the earliest start and works out the
// uncertainties. Each BoardRun must list its synchronizations in the pod's order, as board_run
// does.
vorn_runtime::Result<PodAlignment> align_pod(const vorn_model::Pod& pod,
                                             const std::vector<BoardRun>& boards) {
  const auto of = synchronizations_of_boards(pod);
  const std::size_t count = pod.boards.size();
  // An empty entry is a board not yet aligned. Lines are read only for boards already filled in,
  // which the order of the sweeps below ensures.
  std::vector<std::optional<BoardAlignment>> aligned(count);
  // Each pod synchronization's release on the pod's time, once a board that
  // takes part in it is aligned.
  std::vector<std::optional<long double>> releases(pod.synchronizations.size());
  // And which board placed it.
  std::vector<BoardNumber> placed_by(pod.synchronizations.size(), 0);
  const auto aligned_board = [&](BoardNumber board) -> const BoardAlignment& {
    return *aligned[board];
  };
  const auto settle = [&](BoardNumber board) {
    for (std::size_t position = 0; position < of[board].size(); ++position) {
      auto& release = releases[of[board][position]];
      // The first aligned board to take part fixes the release. Later boards are fitted to it and
      // never overwrite it, so the check at the end measures them against the same value they were
      // fitted to.
      if (!release) {
        const auto cycles = boards[board].synchronizations[position].release;
        release = static_cast<long double>(aligned[board]->offset) +
                  static_cast<long double>(aligned[board]->scale) * cycles;
        placed_by[of[board][position]] = board;
      }
    }
  };
  if (count == 0) {
    return PodAlignment{};
  }
  // The reference: it has no points and no parent, so it adds no spread and ends every chain of
  // parents.
  aligned[0] = BoardAlignment{.offset = 0, .scale = 1, .drift_ppm = 0};
  settle(0);
  // One sweep may not be enough. If board 1 shares synchronizations only with board 2, and board 2
  // with board 0, the first sweep aligns board 2 and the second board 1. Each sweep that goes on
  // has aligned a board, so the loop ends.
  for (bool progress = true; progress;) {
    progress = false;
    for (BoardNumber board = 1; board < count; ++board) {
      if (aligned[board]) {
        continue;
      }
      long double sum_x = 0;
      long double sum_y = 0;
      std::vector<std::pair<long double, long double>> points;
      std::vector<BoardNumber> placers;
      for (std::size_t position = 0; position < of[board].size(); ++position) {
        // Only releases that an aligned board has placed can serve as points: x is this board's
        // own cycle and y the pod's time. `placers` stays in step with `points`.
        if (const auto& release = releases[of[board][position]]) {
          points.emplace_back(boards[board].synchronizations[position].release, *release);
          placers.push_back(placed_by[of[board][position]]);
          sum_x += points.back().first;
          sum_y += points.back().second;
        }
      }
      // A line needs two points at different cycles, or the variance below would be zero. The
      // board is passed over for now and tried again in the next sweep, when more releases may be
      // placed.
      if (points.size() < 2 || points.front().first == points.back().first) {
        continue;
      }
      const long double mean_x = sum_x / static_cast<long double>(points.size());
      const long double mean_y = sum_y / static_cast<long double>(points.size());
      long double covariance = 0;
      long double variance = 0;
      for (const auto& [x, y] : points) {
        covariance += (x - mean_x) * (y - mean_y);
        variance += (x - mean_x) * (x - mean_x);
      }
      // Points (0, 50) and (100, 150.01) give a scale of 1.0001 and an offset of 50. A scale above
      // 1 means that the board counts fewer cycles than the pod's time, so its drift comes out
      // negative, here about -100 ppm.
      const long double scale = covariance / variance;
      const long double offset = mean_y - scale * mean_x;
      BoardAlignment fitted{.offset = static_cast<double>(offset),
                            .scale = static_cast<double>(scale),
                            .drift_ppm = static_cast<double>((1 / scale - 1) * 1e6L)};
      std::map<BoardNumber, std::size_t> placed;
      for (const auto placer : placers) {
        ++placed[placer];
      }
      // The parent is the board that placed the most of the points. On a tie the lowest number
      // wins, as the map is in board order and max_element returns the first of equals: placers 0,
      // 2, 2 give 2, and placers 0, 2 give 0.
      fitted.parent =
          std::max_element(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
          })->first;
      for (std::size_t index = 0; index < points.size(); ++index) {
        const auto& [x, y] = points[index];
        fitted.fit_cycles.push_back(static_cast<double>(x));
        // The greatest distance of a point from the line. Two points always lie on their line but
        // for rounding, so a residual only tells something from three points on.
        fitted.residual =
            std::max(fitted.residual, static_cast<double>(std::fabs(offset + scale * x - y)));
        // A release another board placed carries that board's uncertainty
        // there as its own point's error.
        const auto placer = placers[index];
        const auto& by = *aligned[placer];
        // The parent's uncertainty is left out here because chain_uncertainty adds it on its way
        // up; carrying it in the points too would count it twice. For other placers the result is
        // divided by ALIGNMENT_SIGMAS to bring it back to one standard deviation, which is what
        // fit_errors holds.
        const double carried =
            placer == *fitted.parent
                ? 0
                : chain_uncertainty(aligned_board, placer,
                                    static_cast<double>((y - by.offset) / by.scale)) /
                      ALIGNMENT_SIGMAS;
        fitted.fit_errors.push_back(
            std::sqrt(RELEASE_ROUNDING_SIGMA * RELEASE_ROUNDING_SIGMA + carried * carried));
      }
      // Stored before settling, since settle reads the board's line from `aligned`. The releases
      // it places can already serve the boards later in this sweep.
      aligned[board] = std::move(fitted);
      settle(board);
      progress = true;
    }
  }
  PodAlignment result;
  for (BoardNumber board = 0; board < count; ++board) {
    if (!aligned[board]) {
      return std::unexpected(Error(
          "board " + std::to_string(board) +
          " cannot be aligned: it shares fewer than two pod synchronizations (at different "
          "moments) with the boards aligned before it, and two are needed to tell its clock's "
          "offset and drift"));
    }
    for (std::size_t position = 0; position < of[board].size(); ++position) {
      const long double at = static_cast<long double>(aligned[board]->offset) +
                             static_cast<long double>(aligned[board]->scale) *
                                 boards[board].synchronizations[position].release;
      // Every release read here is set: this board is aligned, and settling it placed any of its
      // releases that were still missing.
      const auto off = static_cast<double>(std::fabs(at - *releases[of[board][position]]));
      if (off > result.disagreement) {
        result.disagreement = off;
        result.disagreement_board = board;
        result.disagreement_synchronization = of[board][position];
      }
    }
    result.boards.push_back(*aligned[board]);
  }
  if (result.disagreement > ALIGNMENT_TOLERANCE_CYCLES) {
    const auto& sync = pod.synchronizations[result.disagreement_synchronization];
    const auto participant =
        std::find_if(sync.participants.begin(), sync.participants.end(),
                     [&](const auto& entry) { return entry.board == result.disagreement_board; });
    return std::unexpected(Error(
        "board " + std::to_string(result.disagreement_board) +
        "'s release of pod synchronization " + std::to_string(result.disagreement_synchronization) +
        " (its " + synchronization_text(*participant) + ") lies " +
        std::to_string(static_cast<std::uint64_t>(std::llround(result.disagreement))) +
        " cycles off the line its other releases and the other boards' draw: the boards' releases "
        "cannot be aligned (are these runs all of this pod?)"));
  }
  // The pod's time starts when its earliest board started.
  double earliest = 0;
  BoardNumber first = 0;
  for (BoardNumber board = 0; board < count; ++board) {
    if (result.boards[board].offset < earliest) {
      // Board 0 lies at 0, so only a negative offset marks an earlier start. Offsets 0, -30 and 12
      // make board 1 the first and become 30, 0 and 42, so that no offset is negative afterwards.
      earliest = result.boards[board].offset;
      first = board;
    }
  }
  for (auto& board : result.boards) {
    board.offset -= earliest;
  }
  // Time zero is itself a fitted moment, the start of the earliest board, so its uncertainty is
  // added to the other moments measured from it.
  const double origin = result.uncertainty(first, 0);
  double last_end = 0;
  for (BoardNumber board = 0; board < count; ++board) {
    // The first board's start is zero by definition and so exact. Its end is not, and gets the
    // origin's uncertainty below like the others.
    result.start_uncertainty.push_back(board == first ? 0 : result.uncertainty(board, 0) + origin);
    result.end_uncertainty.push_back(
        result.uncertainty(board, static_cast<double>(boards[board].length)) + origin);
    last_end = std::max(last_end,
                        result.boards[board].offset +
                            result.boards[board].scale * static_cast<double>(boards[board].length));
  }
  // The pod ends with whichever board may have ended last.
  for (BoardNumber board = 0; board < count; ++board) {
    const double end = result.boards[board].offset +
                       result.boards[board].scale * static_cast<double>(boards[board].length);
    // A board counts if its latest possible end reaches the last end. With ends of 1000 give or
    // take 5 and 990 give or take 20, the second may end at 1010, so the length's uncertainty is
    // 20.
    if (end + result.end_uncertainty[board] >= last_end) {
      result.length_uncertainty =
          std::max(result.length_uncertainty, result.end_uncertainty[board]);
    }
  }
  return result;
}

// Replays the board as if no other board held it up: each of its pod synchronizations costs only
// `own_cost`, and its release is then the moment the board itself is ready. The results are in the
// pod's order, as replay_pod needs them. Fails when pod_positions does.
vorn_runtime::Result<BoardFree> board_free(const RunShape& shape, const vorn_model::Pod& pod,
                                           BoardNumber board, std::uint64_t own_cost, Edits edits) {
  const auto positions = pod_positions(shape, pod, board);
  if (!positions) {
    return std::unexpected(positions.error());
  }
  for (const auto at : *positions) {
    // `edits` was taken by value, so the costs are added to this call's copy and the caller's
    // edits stay as they were.
    edits.synchronization_costs.emplace_back(static_cast<std::uint32_t>(at), own_cost);
  }
  const auto replayed = replay(shape, edits);
  const auto& timing = replayed.timing;
  BoardFree free{.arrivals = {}, .last_tiles = {}, .ready = {}, .length = timing.length};
  for (const auto at : *positions) {
    const auto releaser = timing.releasers[at];
    free.arrivals.push_back(timing.arrivals[at][releaser]);
    free.last_tiles.push_back(
        shape.logical_tile(shape.synchronizations()[at].participants[releaser].first));
    free.ready.push_back(timing.releases[at]);
  }
  return free;
}

// Gives the clocks and the link cost of each pod synchronization that replay_pod runs on. They
// come from the boards' device records if every board has one, and otherwise from the fitted
// alignment and the analysed releases.
PodDevice pod_device(const vorn_model::Pod& pod, const std::vector<BoardRun>& boards,
                     const PodAlignment& alignment, const PodAnalysis& analysis) {
  PodDevice device;
  device.recorded = !boards.empty() && std::all_of(boards.begin(), boards.end(), [](auto& board) {
    return board.device.has_value();
  });
  if (device.recorded) {
    for (const auto& board : boards) {
      device.clocks.push_back({.start = board.device->start, .drift_ppm = board.device->drift_ppm});
    }
  } else {
    for (const auto& board : alignment.boards) {
      // The cast to unsigned relies on align_pod having moved the offsets so that none is
      // negative.
      device.clocks.push_back(
          {.start = static_cast<std::uint64_t>(std::llround(board.offset)),
           .drift_ppm = static_cast<std::int32_t>(std::lround(board.drift_ppm))});
    }
  }
  std::vector<std::size_t> met(boards.size(), 0);
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    std::uint64_t ready = 0;
    std::optional<std::uint64_t> recorded;
    for (const auto& participant : pod.synchronizations[index].participants) {
      const auto& board = boards[participant.board];
      // Counts each board's pod synchronizations as they pass, which gives the position in its own
      // lists. It must advance for every participant, recorded or not.
      const auto position = met[participant.board]++;
      if (device.recorded && position < board.device->holds.size()) {
        // Where several participants have a record of this hold, the one listed last is kept.
        recorded = board.device->holds[position].link_cycles;
      }
      ready = std::max(ready, alignment.boards[participant.board].pod_cycle(
                                  board.synchronizations[position].arrival + board.own_cost));
    }
    const auto release = analysis.synchronizations[index].release;
    // Without a record, the link's cost is what is left between the last board being ready and the
    // release. Ready at 1040 and released at 1100 gives 60; a release at or before the ready
    // moment gives 0 rather than wrapping around.
    device.links.push_back(recorded.value_or(release > ready ? release - ready : 0));
  }
  return device;
}

// Puts the boards' free runs together again: at each pod synchronization the release is the latest
// ready moment plus the link's cost, and each board then runs later by however long it was held.
// One pass in the pod's order is enough, since a board's shift depends only on its earlier
// synchronizations. The runs returned have no path.
std::vector<BoardRun> replay_pod(const vorn_model::Pod& pod, const std::vector<BoardFree>& boards,
                                 const PodDevice& device,
                                 const std::optional<vorn_model::Factor>& link) {
  std::vector<BoardRun> runs(boards.size(),
                             BoardRun{.length = 0, .synchronizations = {}, .path = {}});
  // How much later than free each board runs, and how many of its pod
  // synchronizations it has met.
  std::vector<std::uint64_t> shift(boards.size(), 0);
  std::vector<std::size_t> met(boards.size(), 0);
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    const auto& participants = pod.synchronizations[index].participants;
    std::uint64_t ready = 0;
    for (const auto& participant : participants) {
      const auto board = participant.board;
      // `met` is only read here and advanced in the second loop, because the release needs every
      // participant's ready moment before any of them moves on.
      ready = std::max(ready, device.clocks[board].pod_cycles(boards[board].ready.at(met[board]) +
                                                              shift[board]));
    }
    const std::uint64_t release =
        ready + (link ? link->apply(device.links[index]) : device.links[index]);
    for (const auto& participant : participants) {
      const auto board = participant.board;
      const auto& free = boards[board];
      const auto position = met[board]++;
      const std::uint64_t own = free.ready[position] + shift[board];
      // A board is never released before it is ready itself, even if turning the release back into
      // its own cycles rounds to less.
      const std::uint64_t held = std::max(own, device.clocks[board].board_cycles(release));
      // The arrival still uses the shift from the synchronizations before this one, so it has to
      // be taken before the shift is renewed.
      runs[board].synchronizations.push_back({.arrival = free.arrivals[position] + shift[board],
                                              .last_tile = free.last_tiles[position],
                                              .release = held});
      // The shift is replaced, not added to, as `held` already contains the old one. Free ready
      // moments 100 and 300, with the first held until 150, give a shift of 50; if the second is
      // then held until 380, the shift is 80. It never shrinks.
      shift[board] = held - free.ready[position];
    }
  }
  for (std::size_t board = 0; board < boards.size(); ++board) {
    runs[board].length = boards[board].length + shift[board];
  }
  return runs;
}

// Places every arrival and release on the pod's time, finds who came last at each pod
// synchronization, charges the others' waiting to what that last board was doing, and then walks
// back from the latest end to build the critical path across boards. The boards' synchronizations
// must be in the pod's order.
PodAnalysis analyse_pod(const vorn_model::Pod& pod, const std::vector<BoardRun>& boards,
                        const PodAlignment& alignment) {
  const auto of = synchronizations_of_boards(pod);
  const auto pod_cycle = [&](BoardNumber board, std::uint64_t cycles) {
    return alignment.boards[board].pod_cycle(cycles);
  };
  PodAnalysis analysis;
  std::vector<std::uint64_t> ends;
  for (BoardNumber board = 0; board < boards.size(); ++board) {
    ends.push_back(pod_cycle(board, boards[board].length));
    analysis.length = std::max(analysis.length, ends.back());
  }
  // Where in each board's list of pod synchronizations each one is.
  std::vector<std::map<std::size_t, std::size_t>> position_of(boards.size());
  for (BoardNumber board = 0; board < boards.size(); ++board) {
    for (std::size_t position = 0; position < of[board].size(); ++position) {
      // The inverse of `of`: from a pod synchronization's index to its place in the board's own
      // list.
      position_of[board][of[board][position]] = position;
    }
  }
  // The waiting, charged to what the last board's path did over each wait.
  std::map<BoardNumber, std::uint64_t> by_board_waiting;
  std::map<std::string, std::uint64_t> by_name_waiting;
  std::map<std::optional<std::uint32_t>, std::uint64_t> by_phase_waiting;
  const auto charge = [&](BoardNumber board, std::uint64_t from, std::uint64_t to) {
    if (to <= from) {
      return;
    }
    by_board_waiting[board] += to - from;
    const std::uint64_t started = pod_cycle(board, 0);
    // The part of a wait before the last board had started has no path to charge. If it started at
    // 50, a wait from 20 to 80 gives 30 cycles to "not started" and leaves 30 for its path.
    if (from < started) {
      const auto cycles = std::min(to, started) - from;
      by_name_waiting["not started"] += cycles;
      by_phase_waiting[std::nullopt] += cycles;
      from = started;
    }
    const auto& path = boards[board].path;
    // The first stretch that ends after `from`, on the pod's time.
    auto stretch = std::partition_point(path.begin(), path.end(), [&](const auto& entry) {
      return pod_cycle(board, entry.end) <= from;
    });
    for (; from < to && stretch != path.end(); ++stretch) {
      const auto end = std::min(to, pod_cycle(board, stretch->end));
      if (end > from) {
        // Charged from where the last charge stopped, not from the stretch's start, so a gap
        // before a stretch counts towards that stretch and no cycle is lost.
        by_name_waiting[stretch->name] += end - from;
        by_phase_waiting[stretch->phase] += end - from;
        from = end;
      }
    }
    if (from < to) {
      // Past the board's end (never met: the last board arrives before it
      // ends), kept so that the totals add up.
      by_name_waiting["after its end"] += to - from;
      by_phase_waiting[std::nullopt] += to - from;
    }
  };
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    PodSynchronizationResult result{};
    std::uint64_t last = 0;
    // The latest arrival of the others, once there are two.
    std::optional<std::uint64_t> before_last;
    for (const auto& participant : pod.synchronizations[index].participants) {
      const auto& met =
          boards[participant.board].synchronizations[position_of[participant.board].at(index)];
      const std::uint64_t arrival = pod_cycle(participant.board, met.arrival);
      // Only a strictly later arrival takes over, so on a tie the participant listed first stays
      // the last board.
      if (result.arrivals.empty() || arrival > last) {
        if (!result.arrivals.empty()) {
          before_last = last;
        }
        last = arrival;
        result.last_board = participant.board;
        result.last_tile = met.last_tile;
      } else {
        // Arrivals of 100, 300 and 200 make `last` 300 and, through this line, the runner-up 200,
        // so the last board held the others back by 100.
        before_last = std::max(before_last.value_or(0), arrival);
      }
      result.arrivals.push_back({.board = participant.board, .arrival = arrival, .wait = 0});
    }
    const auto& released =
        boards[result.last_board].synchronizations[position_of[result.last_board].at(index)];
    // The release is read on the last board's clock, and is kept from falling before the last
    // arrival.
    result.release = std::max(last, pod_cycle(result.last_board, released.release));
    result.held_back = before_last ? last - *before_last : 0;
    for (auto& arrival : result.arrivals) {
      arrival.wait = last - arrival.arrival;
      analysis.waiting += arrival.wait;
      // Each waiting board is charged apart, so two boards that wait over the same cycles count
      // them twice, just as in `waiting`. The last board's own wait is empty and charges nothing.
      charge(result.last_board, arrival.arrival, last);
    }
    analysis.synchronizations.push_back(std::move(result));
  }
  const auto most_first = [](auto& totals) {
    std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) {
      // Equal totals are ordered by their key, so the order is the same on every run.
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
  };
  analysis.waiting_by_board.assign(by_board_waiting.begin(), by_board_waiting.end());
  most_first(analysis.waiting_by_board);
  analysis.waiting_by_phase.assign(by_phase_waiting.begin(), by_phase_waiting.end());
  most_first(analysis.waiting_by_phase);
  for (auto& [name, cycles] : by_name_waiting) {
    analysis.waiting_by_name.push_back({name, cycles});
  }
  std::sort(analysis.waiting_by_name.begin(), analysis.waiting_by_name.end(),
            [](const auto& a, const auto& b) {
              return a.cycles != b.cycles ? a.cycles > b.cycles : a.name < b.name;
            });

  // Backwards from the board that ended last, through the last arrival at
  // every pod synchronization on the way.
  BoardNumber board =
      static_cast<BoardNumber>(std::max_element(ends.begin(), ends.end()) - ends.begin());
  // The walk keeps two ends for the same point: `end` on the pod's time for the stretches, and
  // `local_end` in the board's own cycles for finding the focus in its path.
  std::uint64_t end = analysis.length;
  std::uint64_t local_end = boards[board].length;
  std::optional<std::size_t> before =
      of[board].empty() ? std::nullopt : std::optional<std::size_t>(of[board].size());
  std::vector<PodStretch> path;
  // The one stretch of the board's path that covers the most of the range, in the board's own
  // cycles. The earliest wins a tie, and there is none when nothing overlaps.
  const auto focus_of = [&](BoardNumber on, std::uint64_t from, std::uint64_t to) {
    std::optional<BoardStretch> best;
    std::uint64_t most = 0;
    for (const auto& stretch : boards[on].path) {
      const std::uint64_t low = std::max(stretch.start, from);
      const std::uint64_t high = std::min(stretch.end, to);
      if (high > low && high - low > most) {
        most = high - low;
        best = stretch;
      }
    }
    return best;
  };
  while (true) {
    // The board's last pod synchronization before the stretch that ends at `end`.
    const std::size_t met = before.value_or(0);
    // No pod synchronization lies before this point, so the path reaches back to the board's
    // start. If the board started after the pod did, a Start stretch fills the rest down to 0.
    if (met == 0) {
      const std::uint64_t start = std::min(pod_cycle(board, 0), end);
      path.push_back({.kind = PodStretch::Kind::Board,
                      .board = board,
                      .start = start,
                      .end = end,
                      .synchronization = std::nullopt,
                      .focus = focus_of(board, 0, local_end)});
      if (start > 0) {
        path.push_back({.kind = PodStretch::Kind::Start,
                        .board = board,
                        .start = 0,
                        .end = start,
                        .synchronization = std::nullopt,
                        .focus = std::nullopt});
      }
      break;
    }
    const std::size_t index = of[board][met - 1];
    const auto& sync = analysis.synchronizations[index];
    // The release was placed by the last board's clock and `end` by this board's, so rounding
    // could put them in the wrong order. The bound keeps the stretch from having a negative
    // length.
    const std::uint64_t release = std::min(sync.release, end);
    path.push_back(
        {.kind = PodStretch::Kind::Board,
         .board = board,
         .start = release,
         .end = end,
         .synchronization = std::nullopt,
         .focus = focus_of(board, boards[board].synchronizations[met - 1].release, local_end)});
    // Always found: last_board was set from a participant whose arrival was added to this list.
    const auto last =
        std::find_if(sync.arrivals.begin(), sync.arrivals.end(),
                     [&](const auto& arrival) { return arrival.board == sync.last_board; });
    path.push_back({.kind = PodStretch::Kind::Synchronization,
                    .board = sync.last_board,
                    .start = std::min(last->arrival, release),
                    .end = release,
                    .synchronization = index,
                    .focus = std::nullopt});
    board = sync.last_board;
    // The next stretch ends exactly where this one starts, so the path has no gaps or overlaps and
    // its stretches add up to the pod's length.
    end = path.back().start;
    const std::size_t position = position_of[board].at(index);
    local_end = boards[board].synchronizations[position].arrival;
    // The position is also the number of pod synchronizations the board met before this one. Each
    // step therefore goes to an earlier pod synchronization, and the walk ends.
    before = position;
  }
  std::reverse(path.begin(), path.end());
  // Each stretch before a synchronization ends where that one's cost starts.
  for (std::size_t index = 0; index + 1 < path.size(); ++index) {
    if (path[index + 1].kind == PodStretch::Kind::Synchronization &&
        path[index].kind == PodStretch::Kind::Board) {
      // The path's last stretch has no synchronization after it, so its field stays empty.
      path[index].synchronization = path[index + 1].synchronization;
    }
  }
  std::map<BoardNumber, std::uint64_t> by_board;
  for (const auto& stretch : path) {
    by_board[stretch.board] += stretch.end - stretch.start;
  }
  analysis.path = std::move(path);
  analysis.path_by_board.assign(by_board.begin(), by_board.end());
  std::sort(analysis.path_by_board.begin(), analysis.path_by_board.end(),
            [](const auto& a, const auto& b) {
              return a.second != b.second ? a.second > b.second : a.first < b.first;
            });
  return analysis;
}

// Marks the pod synchronizations that are the first one for at least one board. With {0, 1}, {1,
// 2} and {0, 2}, the first two are marked: boards 0 and 1 begin at the first, board 2 at the
// second.
std::vector<bool> first_meetings(const vorn_model::Pod& pod) {
  std::vector<bool> first(pod.synchronizations.size(), false);
  for (const auto& synchronizations : synchronizations_of_boards(pod)) {
    if (!synchronizations.empty()) {
      first[synchronizations.front()] = true;
    }
  }
  return first;
}

// The pipeline is full at the latest of the boards' first releases, and starts to drain at the
// earliest of their ends. First releases at 100, 250 and 400 with ends at 900, 1000 and 1100 give
// 400 and 900. There is no result for other kinds of pod or for fewer than two boards.
std::optional<PipelineFill> pipeline_fill(const vorn_model::Pod& pod,
                                          const std::vector<BoardRun>& boards,
                                          const PodAlignment& alignment,
                                          const PodAnalysis& analysis) {
  if (pod.kind != vorn_model::PodKind::Pipeline || boards.size() < 2) {
    return std::nullopt;
  }
  const auto of = synchronizations_of_boards(pod);
  std::optional<PipelineFill> fill;
  for (BoardNumber board = 0; board < boards.size(); ++board) {
    const auto end = alignment.boards[board].pod_cycle(boards[board].length);
    // A board that takes part in no pod synchronization has no first release, and its end is left
    // out of the draining as well.
    if (of[board].empty()) {
      continue;
    }
    const auto first = of[board].front();
    const auto release = analysis.synchronizations[first].release;
    if (!fill) {
      fill = PipelineFill{.filled = release,
                          .last_filled = board,
                          .fill_synchronization = first,
                          .draining = end,
                          .first_done = board};
      continue;
    }
    // Strict comparisons here and below leave a tie to the lowest board number.
    if (release > fill->filled) {
      fill->filled = release;
      fill->last_filled = board;
      fill->fill_synchronization = first;
    }
    if (end < fill->draining) {
      fill->draining = end;
      fill->first_done = board;
    }
  }
  return fill;
}

// Compares each board's length alone with the median of its peers. A board is slow when it lies
// more than SLOW_BOARD_PER_MILLE above the median and, for stages, also well outside the usual
// spread of the peers. The result follows the order of `peers`.
std::vector<SlowBoard> slow_boards(const std::vector<std::uint64_t>& alone,
                                   const std::vector<BoardNumber>& peers, bool stages) {
  if (peers.size() < 2) {
    return {};
  }
  const auto median_of = [](std::vector<std::uint64_t> values) {
    std::sort(values.begin(), values.end());
    // The lower of the two middle values for an even count. With two peers the shorter one is the
    // median, so the longer can still stand out. Both callers pass at least two values, so the
    // list is never empty.
    return values[(values.size() - 1) / 2];
  };
  std::vector<std::uint64_t> lengths;
  for (const auto board : peers) {
    lengths.push_back(alone.at(board));
  }
  const auto median = median_of(lengths);
  std::vector<std::uint64_t> distances;
  for (const auto length : lengths) {
    // The distance is taken from the greater to the lesser, as the lengths are unsigned.
    distances.push_back(length > median ? length - median : median - length);
  }
  // The median distance is hardly moved by one far-off board: lengths 100, 102, 104 and 150 have
  // the median 102, distances 2, 0, 2 and 48, and a spread of 2.
  const auto spread = median_of(distances);
  std::vector<SlowBoard> slow;
  for (const auto board : peers) {
    const auto length = alone[board];
    // Compared in whole numbers, without a division that would round. A length exactly at the
    // limit does not count as slow. What passes is longer than the median, so the subtraction
    // below cannot wrap around.
    if (length * 1000 <= median * (1000 + SLOW_BOARD_PER_MILLE)) {
      continue;
    }
    if (stages && length - median <= SLOW_STAGE_SPREADS * spread) {
      continue;
    }
    slow.push_back({.board = board, .alone = length, .median = median, .spread = spread});
  }
  return slow;
}

} // namespace vorn_analysis
