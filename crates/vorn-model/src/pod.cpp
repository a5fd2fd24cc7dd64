// The pod's own rules, apart from its boards' programs and runs.
#include <vorn/pod.hpp>

#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace vorn_model {
namespace {

// Converts cycle counts between the pod's clock and a board's, and lists the contradictions in a
// Pod's boards and synchronizations. Both conversions work in 128-bit integers from the board's
// start and its drift in millionths. They round in opposite directions, so that pod_cycles(b) is
// the last pod moment whose board_cycles is at most b. pod_problems does not stop at the first
// problem but gathers them in one vector, boards first and then the synchronizations in order; an
// empty vector means that none of its checks failed.
__extension__ using Wide = unsigned __int128;
constexpr std::uint64_t MILLION = 1'000'000;

/// The clock's rate against the pod's, in millionths.
std::uint64_t rate(const BoardClock& clock) {
  // Signed addition lets a negative drift lower the rate: -50 gives 999,950. The drift has to stay
  // above -1,000,000, since pod_cycles divides by this value.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(MILLION) + clock.drift_ppm);
}

std::uint64_t narrowed(Wide value) {
  if (value > std::numeric_limits<std::uint64_t>::max()) {
    throw std::overflow_error("a pod's time passes 2^64 cycles");
  }
  return static_cast<std::uint64_t>(value);
}

} // namespace

std::uint64_t BoardClock::board_cycles(std::uint64_t pod) const {
  if (pod < start) {
    throw std::logic_error("a pod moment before the board started");
  }
  // Adding MILLION - 1 rounds up. With start 100 and drift 50, pod 1100 gives 1000 * 1,000,050 /
  // 1,000,000 = 1000.05, so 1001. In 64 bits the product would overflow from about 1.8 * 10^13
  // cycles on.
  return narrowed((Wide{pod - start} * rate(*this) + MILLION - 1) / MILLION);
}

std::uint64_t BoardClock::pod_cycles(std::uint64_t board) const {
  // Rounds down: with start 100 and drift 50, board 1001 gives 1000 cycles after the start, so pod
  // 1100 again. The start is added in 128 bits too, so the sum cannot wrap before narrowed checks
  // it.
  return narrowed(Wide{start} + Wide{board} * MILLION / rate(*this));
}

std::string_view pod_kind_name(PodKind kind) {
  return kind == PodKind::Replicas ? "replicas" : "pipeline";
}

std::vector<PodProblem> pod_problems(const Pod& pod) {
  std::vector<PodProblem> problems;
  const auto add = [&](std::string where, std::string what) {
    problems.push_back({std::move(where), std::move(what)});
  };
  if (pod.boards.empty()) {
    add("boards", "the pod has no board");
  }
  std::map<std::string_view, BoardNumber> runs;
  for (BoardNumber board = 0; board < pod.boards.size(); ++board) {
    if (const auto& run = pod.boards[board].run) {
      // try_emplace keeps the first board that named the run, so each later one is reported
      // against that board. Boards without a run are skipped.
      const auto [first, added] = runs.try_emplace(*run, board);
      if (!added) {
        add("board " + std::to_string(board), "its run file is board " +
                                                  std::to_string(first->second) +
                                                  "'s too: every board records a run of its own");
      }
    }
  }
  const auto board_problem = [&](BoardNumber board) -> std::optional<std::string> {
    if (board < pod.boards.size()) {
      return std::nullopt;
    }
    // The subtraction stays in the text, so an empty pod reads "0 to 0 - 1" and not a wrapped
    // number.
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
      // The comparison is with the entry just before, even if that one was itself reported: in a
      // pod of 4 boards, participants 0, 5, 2 give one problem for 5 and another for 2.
      if (position > 0 && participant.board <= sync.participants[position - 1].board) {
        add(where, "board " + std::to_string(participant.board) +
                       " is listed twice or out of order (participants go in board order, once "
                       "each)");
        continue;
      }
      const std::pair at{participant.phase, participant.epoch};
      const auto [entry, first] = last_met.try_emplace(participant.board, at);
      if (!first) {
        // Pairs compare by phase, then by epoch, and must strictly grow, so meeting the same phase
        // and epoch again is a problem too.
        if (!(entry->second < at)) {
          add(where, "board " + std::to_string(participant.board) + " meets phase " +
                         std::to_string(at.first) + " epoch " + std::to_string(at.second) +
                         " after phase " + std::to_string(entry->second.first) + " epoch " +
                         std::to_string(entry->second.second) +
                         " of an earlier pod synchronization");
        }
        // Moves on even after a problem, so one step back is reported once: phases 5, 3, 4 flag
        // only the 3.
        entry->second = at;
      }
    }
    for (const auto& transfer : sync.transfers) {
      // Both ends are checked, so one transfer can add two problems.
      for (const BoardNumber board : {transfer.source_board, transfer.destination_board}) {
        if (auto problem = board_problem(board)) {
          add(where + ", a transfer", *problem);
        }
      }
    }
  }
  return problems;
}

} // namespace vorn_model
