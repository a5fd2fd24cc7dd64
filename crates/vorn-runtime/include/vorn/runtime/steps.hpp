// The step profile: per-tile profile steps with the points where each tile's
// cycle counter is read, for one tile or the whole board, and the builders of
// single steps. Errors are described in <vorn/runtime/error.hpp>.
#pragma once

#include <vorn/compiler.hpp>
#include <vorn/package.hpp>
#include <vorn/runtime/error.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorn_runtime {

using vorn_compiler::LoweredComputeCommand;
using vorn_compiler::LoweredTileProgram;
using vorn_compiler::OpId;
using vorn_compiler::Schedule;
using vorn_package::ProfileStep;

/// Where a tile's cycle counter is read around one lowered step.
struct ProfileBoundary {
  /// Read after the synchronization that opens the lowered step.
  bool after_sync = false;
  /// Read after the lowered step.
  bool after_step = false;
  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

/// How finely a tile is profiled.
enum class ProfileGranularity : std::uint8_t { Graph = 0, Phase = 1, Step = 2 };

/// A tile's profile steps with one boundary entry per lowered step.
struct ProfileSteps {
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries;
  friend bool operator==(const ProfileSteps&, const ProfileSteps&) = default;
};

/// Profiles one tile's lowered program at `granularity`.
///
/// Throws std::out_of_range when a step names a phase beyond the schedule, and
/// InvariantViolation when a step's kind does not match its phase's (a compute
/// command in an exchange phase, an exchange step in a compute phase, one phase
/// lowered to both); validated compiler output does neither.
[[nodiscard]] ProfileSteps profile_steps(const Schedule& schedule,
                                         const LoweredTileProgram& program,
                                         ProfileGranularity granularity);

/// Every tile's profile at `granularity`: entry i is what
/// `profile_steps(schedule, programs[i], granularity)` gives. The schedule is
/// indexed once for all tiles and the tiles are spread over the cores. When
/// tiles fail, the failure of the first of them in `programs` is thrown: the
/// exceptions of profile_steps, whatever the thread count.
[[nodiscard]] std::vector<ProfileSteps> profile_board(const Schedule& schedule,
                                                      std::span<const LoweredTileProgram> programs,
                                                      ProfileGranularity granularity);

/// A tile that profile_board fails on: its position in `programs` and the
/// text of what profile_steps throws for it.
struct BoardProfileFailure {
  std::size_t position;
  std::string message;
  friend bool operator==(const BoardProfileFailure&, const BoardProfileFailure&) = default;
};

/// What profile_board gives, with the first failing tile's position and failure
/// as the error instead of thrown. Only the failures of the builder (logic and
/// runtime errors) become the error; others, such as exhausted memory, are
/// thrown.
[[nodiscard]] std::expected<std::vector<ProfileSteps>, BoardProfileFailure>
try_profile_board(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                  ProfileGranularity granularity);

/// The profiles of a schedule's tiles, its index built once for every batch
/// of tiles it is given: what profile_board and try_profile_board give, for a
/// caller that profiles a board a batch of tiles at a time. The schedule must
/// outlive it.
class BoardProfiler {
public:
  explicit BoardProfiler(const Schedule& schedule);
  /// A profiler of the tiles whose commands `schedule` holds (their own, and
  /// each compute phase's first) where the phases' other commands are held
  /// apart: `idle[phase]` are the commands that describe the idle step of
  /// compute phase `phase` as all its commands would (the first, and one
  /// with the metadata that all of them share). Both must outlive it.
  BoardProfiler(const Schedule& schedule,
                std::span<const std::vector<vorn_compiler::KernelCommand>> idle);
  BoardProfiler(const BoardProfiler&) = delete;
  BoardProfiler& operator=(const BoardProfiler&) = delete;
  BoardProfiler(BoardProfiler&&) noexcept;
  BoardProfiler& operator=(BoardProfiler&&) = delete;
  ~BoardProfiler();

  /// What try_profile_board(schedule, programs, granularity) gives.
  [[nodiscard]] std::expected<std::vector<ProfileSteps>, BoardProfileFailure>
  try_profile(std::span<const LoweredTileProgram> programs, ProfileGranularity granularity) const;

private:
  struct Index;
  std::unique_ptr<const Index> index_;
};

/// The step of one lowered compute command.
[[nodiscard]] ProfileStep compute_profile_step(std::uint64_t local_index,
                                               const LoweredComputeCommand& command);

/// One step for all commands that compute phase `phase` runs on `tile`, or the
/// idle step when it runs none there.
[[nodiscard]] ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                     std::uint64_t local_index,
                                                     std::uint64_t phase);

/// The step of a tile that waits through phase `phase`, described by what the
/// phase runs elsewhere.
[[nodiscard]] ProfileStep idle_compute_profile_step(const Schedule& schedule,
                                                    std::uint64_t local_index, OpId op,
                                                    std::uint64_t phase);

/// What `tile` sends and receives in exchange phase `phase` and what it runs next.
[[nodiscard]] ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                std::uint64_t local_index, std::uint64_t phase,
                                                std::uint64_t epoch, bool active);

/// The synchronization before an exchange: whether the tile takes part and what
/// it runs next.
[[nodiscard]] ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                                       std::uint64_t local_index,
                                                       std::uint64_t phase, std::uint64_t epoch,
                                                       bool active);

/// First row word of a lowered exchange step in which the tile does not take part.
inline constexpr std::uint32_t INACTIVE_EXCHANGE_WORD = 0x40C00000;

/// Whether a lowered exchange step's row has the tile take part: only its first
/// word counts, and an empty row is active.
[[nodiscard]] constexpr bool exchange_row_is_active(std::span<const std::uint32_t> row) {
  return row.empty() || row.front() != INACTIVE_EXCHANGE_WORD;
}

/// Appends the synchronization and exchange steps of the lowered exchange step at
/// `step_index` and sets both of its boundary flags. On failure nothing changes.
void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps, std::span<ProfileBoundary> boundaries,
                             std::uint64_t step_index, bool compact);

/// Drops the per-transfer entries of an exchange step, keeping the summary and
/// look-ahead entries in order.
void compact_exchange_profile(ProfileStep& step);

} // namespace vorn_runtime
