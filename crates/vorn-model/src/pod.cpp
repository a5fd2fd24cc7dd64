// The pod's own rules, apart from its boards' programs and runs.
#include <vorn/pod.hpp>

#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace vorn_model {
namespace {

__extension__ using Wide = unsigned __int128;
constexpr std::uint64_t MILLION = 1'000'000;

/// The clock's rate against the pod's, in millionths.
std::uint64_t rate(const BoardClock& clock) {
  // The sum is signed so that a negative drift lowers the rate: -100 gives 999900. The drift has
  // to stay above -1000000, because pod_cycles divides by this rate.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(MILLION) + clock.drift_ppm);
}

// Brings a 128-bit result back to 64 bits, throwing where a plain cast would wrap to a small,
// plausible time.
std::uint64_t narrowed(Wide value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("a pod's time passes 2^64 cycles");
  }
  return static_cast<std::uint64_t>(value);
}

} // namespace

// Rounds up, while pod_cycles rounds down. With start 100 and a drift of +100, pod moment 110 is
// 10.001 board cycles and becomes 11; pod_cycles(11) is 100 + 10 = 110 again. A moment before
// start throws, since the unsigned difference would wrap.
std::uint64_t BoardClock::board_cycles(std::uint64_t pod) const {
  if (pod < start) {
    throw std::logic_error("a pod moment before the board started");
  }
  return narrowed((Wide{pod - start} * rate(*this) + MILLION - 1) / MILLION);
}

std::uint64_t BoardClock::pod_cycles(std::uint64_t board) const {
  return narrowed(Wide{start} + Wide{board} * MILLION / rate(*this));
}

std::string_view pod_kind_name(PodKind kind) {
  return kind == PodKind::Replicas ? "replicas" : "pipeline";
}

std::vector<PodProblem> pod_problems(const Pod& pod) {
  return pod_problems(pod, std::numeric_limits<std::size_t>::max()).first;
}

// Goes through the whole pod even when kept is reached: count covers all the problems found, while
// first holds the earliest kept of them, so a caller can tell how many were left out.
PodProblems pod_problems(const Pod& pod, std::size_t kept) {
  PodProblems problems;
  const auto add = [&](std::string where, std::string what) {
    ++problems.count;
    if (problems.first.size() < kept) {
      problems.first.push_back({std::move(where), std::move(what)});
    }
  };
  if (pod.boards.empty()) {
    add("boards", "the pod has no board");
  }
  // Runs are compared by their text as written, so two spellings of one file pass here;
  // shared_run_problems compares what the files are. The map keeps the first board of a run, and a
  // third user is reported against that one too.
  std::map<std::string_view, BoardNumber> runs;
  for (BoardNumber board = 0; board < pod.boards.size(); ++board) {
    if (const auto& run = pod.boards[board].run) {
      const auto [first, added] = runs.try_emplace(*run, board);
      if (!added) {
        add("board " + std::to_string(board), "its run file is board " +
                                                  std::to_string(first->second) +
                                                  "'s too: every board records a run of its own");
      }
    }
  }
  // Gives the problem's text, or nothing for a board in range. The upper bound is written as "4 -
  // 1" rather than worked out, as the subtraction would wrap for a pod without boards.
  const auto board_problem = [&](BoardNumber board) -> std::optional<std::string> {
    if (board < pod.boards.size()) {
      return std::nullopt;
    }
    return "board " + std::to_string(board) + " is not in the pod (boards 0 to " +
           std::to_string(pod.boards.size()) + " - 1)";
  };
  // Each board meets its synchronizations in the pod's order.
  std::map<BoardNumber, std::pair<std::uint64_t, std::uint64_t>> last_met;
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    const auto& sync = pod.synchronizations[index];
    const std::string where = "pod synchronization " + std::to_string(index);
    if (sync.participants.empty()) {
      add(where, "no board takes part in it");
    }
    for (std::size_t position = 0; position < sync.participants.size(); ++position) {
      const auto& participant = sync.participants[position];
      if (auto problem = board_problem(participant.board)) {
        add(where, *problem);
        continue;
      }
      // Board numbers must rise strictly, which rules out repeats and disorder in one comparison
      // with the neighbour before: in 0, 2, 1 the last is reported. A participant that fails here
      // does not touch last_met.
      if (position > 0 && participant.board <= sync.participants[position - 1].board) {
        add(where, "board " + std::to_string(participant.board) +
                       " is listed twice or out of order (participants go in board order, once "
                       "each)");
        continue;
      }
      const std::pair at{participant.phase, participant.epoch};
      const auto [entry, first] = last_met.try_emplace(participant.board, at);
      if (!first) {
        // Pairs compare by phase, then by epoch: phase 3 epoch 5 may be followed by phase 4 epoch
        // 0, but not by itself.
        if (!(entry->second < at)) {
          add(where, "board " + std::to_string(participant.board) + " meets phase " +
                         std::to_string(at.first) + " epoch " + std::to_string(at.second) +
                         " after phase " + std::to_string(entry->second.first) + " epoch " +
                         std::to_string(entry->second.second) +
                         " of an earlier pod synchronization");
        }
        // The entry moves on even after a problem, so one step back is reported once: of phases 5,
        // 2, 3 only 2 is named, as 3 is judged against 2.
        entry->second = at;
      }
    }
    for (const auto& transfer : sync.transfers) {
      for (const BoardNumber board : {transfer.source_board, transfer.destination_board}) {
        if (auto problem = board_problem(board)) {
          add(where + ", a transfer", *problem);
        }
      }
    }
  }
  return problems;
}

// Looks for boards sharing a run in two ways, by file identity and by digest. Either may be
// missing from an entry, and then that comparison is skipped. The board met first is the one later
// boards are reported against, so the order of files decides who is named.
std::vector<PodProblem> shared_run_problems(std::span<const BoardRunFile> files) {
  std::vector<PodProblem> problems;
  std::map<std::pair<std::uint64_t, std::uint64_t>, BoardNumber> by_file;
  std::map<std::string_view, BoardNumber> by_bytes;
  for (const auto& file : files) {
    const std::string where = "board " + std::to_string(file.board);
    if (file.file) {
      const auto [same_file, new_file] = by_file.try_emplace(*file.file, file.board);
      if (!new_file) {
        problems.push_back({where, "its run file is board " + std::to_string(same_file->second) +
                                       "'s too (one file under two names): every board records a "
                                       "run of its own"});
        // One file under two names also has the same bytes; going on to the digest could report
        // the board a second time for one cause.
        continue;
      }
    }
    if (!file.sha256) {
      continue;
    }
    const auto [same_bytes, new_bytes] = by_bytes.try_emplace(*file.sha256, file.board);
    if (!new_bytes) {
      problems.push_back({where, "its run is a copy of board " +
                                     std::to_string(same_bytes->second) +
                                     "'s (the same bytes): every board records a run of its own"});
    }
  }
  return problems;
}

namespace {

/// Where a board takes part in a pod synchronization: its position in the
/// pod's, and the synchronization of its program.
struct Participation {
  std::size_t synchronization;
  std::uint64_t phase;
  std::uint64_t epoch;
};

std::string at_text(std::uint64_t phase, std::uint64_t epoch) {
  return "phase " + std::to_string(phase) + " epoch " + std::to_string(epoch);
}

} // namespace

// Compares the synchronizations the pod lists for this board, in pod order, with the holds its run
// recorded, and reports at most one problem: the first place where the two sequences part. A board
// without a record has nothing to compare and gives no problem.
std::vector<PodProblem> board_record_problems(const Pod& pod, BoardNumber board,
                                              const std::optional<PodBoardRecord>& record) {
  if (!record) {
    return {};
  }
  const std::string name = "board " + std::to_string(board);
  const auto problem = [&](std::string what) { return std::vector<PodProblem>{{name, what}}; };
  if (record->board != board) {
    return problem("the run is board " + std::to_string(record->board) + "'s, not " + name +
                   "'s: its device record names board " + std::to_string(record->board) +
                   " (every board records a run of its own)");
  }
  std::vector<Participation> listed;
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    for (const auto& participant : pod.synchronizations[index].participants) {
      if (participant.board == board) {
        listed.push_back({index, participant.phase, participant.epoch});
      }
    }
  }
  const auto& holds = record->holds;
  // False once either index is past its end. That ends the loop below and lets the later checks
  // look one entry ahead without bounds tests of their own.
  const auto same = [&](std::size_t at_listed, std::size_t at_held) {
    return at_listed < listed.size() && at_held < holds.size() &&
           listed[at_listed].phase == holds[at_held].phase &&
           listed[at_listed].epoch == holds[at_held].epoch;
  };
  std::size_t first = 0;
  while (same(first, first)) {
    ++first;
  }
  if (first == listed.size() && first == holds.size()) {
    return {};
  }
  const auto hold_number = [&](std::size_t index) {
    return "hold " + std::to_string(index + 1) + " of the " + std::to_string(holds.size()) +
           " its run records";
  };
  // A hold the pod does not list: a participant dropped from one of the pod
  // synchronizations between the board's listed ones around it.
  if (first == listed.size() || (first < holds.size() && same(first, first + 1))) {
    // Either the listed entries ran out, or skipping this hold lines the sequences up again:
    // listed phases 2, 6 against holds 2, 4, 6 part at index 1, where listed 6 equals the hold
    // after, so 4 is the extra one.
    const auto& hold = holds[first];
    // The hold belongs between the listed neighbours, in the half-open range from after to before.
    // With neighbours at synchronizations 3 and 6 these are 4 and 6, so 4 and 5 are named; with 3
    // and 5 only synchronization 4 is left and the message can point at it.
    const std::size_t after = first == 0 ? 0 : listed[first - 1].synchronization + 1;
    const std::size_t before =
        first == listed.size() ? pod.synchronizations.size() : listed[first].synchronization;
    const std::string held = "the pod held " + name + " at " + at_text(hold.phase, hold.epoch) +
                             " (" + hold_number(first) + "), but ";
    if (before == after + 1) {
      return problem(held + "pod synchronization " + std::to_string(after) + " does not list " +
                     name);
    }
    return problem(held + (before <= after
                               ? "no pod synchronization after its last lists " + name
                               : "none of pod synchronizations " + std::to_string(after) + " to " +
                                     std::to_string(before - 1) + " lists " + name));
  }
  // Listed entries remain here, since the branch above returned when they had run out.
  const auto& participation = listed[first];
  const std::string lists = "pod synchronization " + std::to_string(participation.synchronization) +
                            " lists " + name + " at " +
                            at_text(participation.phase, participation.epoch) + ", but ";
  // A participation without a hold: a participant added.
  if (first == holds.size() || same(first + 1, first)) {
    // The mirror case: the holds ran out, or the next listed entry matches the present hold, as
    // with listed phases 2, 4, 6 against holds 2, 6, where 4 was not held.
    return problem(lists + "its run records no hold there (" + std::to_string(holds.size()) +
                   " in all): the pod did not hold " + name + " there");
  }
  // Skipping one entry on either side does not line the sequences up, so this is told as one
  // participation whose phase or epoch differs. Both sides have an entry at this index.
  return problem(lists + "its " + hold_number(first) + " is at " +
                 at_text(holds[first].phase, holds[first].epoch));
}

} // namespace vorn_model
