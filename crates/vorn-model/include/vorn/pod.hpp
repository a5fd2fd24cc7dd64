// A pod: boards that run programs of their own and synchronize with each other
// at chosen synchronizations of their programs. Each board keeps its own
// program file and, once it ran, its own run file, recorded with its own cycle
// counters from its own start: the pod has no shared clock.
#pragma once

#include <vorn/model.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_model {

/// How a pod's boards share the work.
enum class PodKind : std::uint8_t {
  /// Every board runs the same program on its own data, and the boards
  /// combine what they computed at pod-wide synchronizations.
  Replicas,
  /// Each board runs consecutive layers and hands its activations on.
  Pipeline,
};

/// "replicas" or "pipeline".
[[nodiscard]] std::string_view pod_kind_name(PodKind kind);

/// A board's number within its pod, from 0.
using BoardNumber = std::uint32_t;

/// A board's clock against the pod's time: when its counters started, in the
/// pod's cycles, and how many parts per million it runs fast (negative: slow).
struct BoardClock {
  std::uint64_t start;
  std::int32_t drift_ppm;
  /// The board's own cycles since its start at pod cycle `pod_cycles`, rounded
  /// up (the board's first count at or after that moment).
  [[nodiscard]] std::uint64_t board_cycles(std::uint64_t pod_cycles) const;
  /// A moment of the board in the pod's cycles, rounded down.
  [[nodiscard]] std::uint64_t pod_cycles(std::uint64_t board_cycles) const;
  friend bool operator==(const BoardClock&, const BoardClock&) = default;
};

/// One board of a pod: its files, as paths relative to the pod file.
struct PodBoard {
  std::string program;
  /// Its run file, once the board ran.
  std::optional<std::string> run;
  /// SHA-256 of the run file's bytes, as the pod's simulation wrote it: what
  /// tells the run apart from another of the same pod where only the pod file
  /// is at hand. Empty in a pod file assembled by hand (or written before
  /// runs were recorded so).
  std::optional<std::string> run_sha256 = std::nullopt;
  friend bool operator==(const PodBoard&, const PodBoard&) = default;
};

/// Where one board takes part in a pod synchronization: a synchronization
/// (the phase and epoch of an exchange) of its own program.
struct PodParticipant {
  BoardNumber board;
  std::uint64_t phase;
  std::uint64_t epoch;
  friend bool operator==(const PodParticipant&, const PodParticipant&) = default;
};

/// Bytes that cross from one board to another after a pod synchronization.
struct PodTransfer {
  BoardNumber source_board;
  BoardNumber destination_board;
  std::uint64_t bytes;
  friend bool operator==(const PodTransfer&, const PodTransfer&) = default;
};

/// A synchronization across boards: it releases every participant when the
/// last tile of the last board has arrived, and then its transfers cross the
/// links.
struct PodSynchronization {
  /// At most one a board, in board order.
  std::vector<PodParticipant> participants;
  std::vector<PodTransfer> transfers;
  friend bool operator==(const PodSynchronization&, const PodSynchronization&) = default;
};

/// A pod: its boards and the synchronizations they share, in the order they
/// happen (each board meets its own in that order).
struct Pod {
  PodKind kind;
  std::vector<PodBoard> boards;
  std::vector<PodSynchronization> synchronizations;
  friend bool operator==(const Pod&, const Pod&) = default;
};

/// Every problem of a pod's description, each with where it is: no boards, two
/// boards with one run file, a synchronization without participants, a participant of a board the
/// pod does not have or twice, a board that meets its synchronizations out of order, a transfer
/// between boards the pod does not have.
struct PodProblem {
  std::string where;
  std::string what;
  friend bool operator==(const PodProblem&, const PodProblem&) = default;
};
[[nodiscard]] std::vector<PodProblem> pod_problems(const Pod& pod);

/// The first problems of a list of them, and how many it holds in all.
struct PodProblems {
  std::vector<PodProblem> first;
  std::size_t count = 0;
};

/// The first `kept` of `pod_problems(pod)`, and their count: a pod whose
/// million synchronizations are each wrong costs what its count does, not
/// two million texts.
[[nodiscard]] PodProblems pod_problems(const Pod& pod, std::size_t kept);

/// Which file a board's run is, as the system names it, and the SHA-256 of
/// its bytes where it was taken.
struct BoardRunFile {
  BoardNumber board;
  /// The file's device and inode; empty where only its bytes' hash is known
  /// (a shard a worker made from it).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> file;
  /// Empty where no other board's run could hold the same bytes (a file of
  /// another size).
  std::optional<std::string> sha256;
};

/// Boards whose runs are one file (a path twice, a hard link) or the same
/// bytes (a copy): every board records a run of its own.
[[nodiscard]] std::vector<PodProblem> shared_run_problems(std::span<const BoardRunFile> files);

/// How board `board`'s run disagrees with the pod by its device record's
/// `record`, what the simulated pod did to the board: a record of another
/// board, or holds at other synchronizations of its program, or in another
/// order, than the pod's synchronizations list for the board (a participant
/// dropped or added). A run without a record (a device's own) is checked
/// against its program's synchronizations where it is read.
[[nodiscard]] std::vector<PodProblem>
board_record_problems(const Pod& pod, BoardNumber board,
                      const std::optional<PodBoardRecord>& record);

} // namespace vorn_model
