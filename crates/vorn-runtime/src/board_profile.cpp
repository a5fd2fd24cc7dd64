// Whole-board profiles: every tile's profile steps from per-phase indexes built
// once and shared by all tiles, with tiles spread over the cores. Each tile gets
// exactly what profile_steps gives it, failures included.
#include "tile_buckets.hpp"
#include "tile_walk.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vorn_runtime {
namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::Phase;
using vorn_compiler::Transfer;

/// What every tile needs to know about one phase.
struct PhaseIndex {
  /// Compute phases: each tile's commands in schedule order.
  detail::TileBuckets<const KernelCommand*> commands;
  /// Compute phases with commands: the idle step of a tile that has none there,
  /// the same for every tile but for its position.
  std::optional<ProfileStep> idle;
  /// Exchange phases: each tile's sends and receives in transfer order.
  detail::TileBuckets<const Transfer*> sends;
  detail::TileBuckets<const Transfer*> receives;
};

/// `idle`, when given, are the commands the phase's idle step is described
/// by, in place of the phase's own.
PhaseIndex index_phase(const Phase& phase, std::uint64_t number,
                       const std::vector<KernelCommand>* idle) {
  PhaseIndex index;
  if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
    for (const auto& command : compute->commands) {
      index.commands.add(command.tile, &command);
    }
    const auto& described = idle != nullptr ? *idle : compute->commands;
    if (!described.empty()) {
      index.idle = detail::scheduled_idle_step(described, 0, number);
    }
  } else {
    for (const auto& transfer : std::get<Phase::Exchange>(phase).transfers) {
      index.sends.add(transfer.source_tile, &transfer);
      index.receives.add(transfer.destination_tile, &transfer);
    }
  }
  index.commands.finish();
  index.sends.finish();
  index.receives.finish();
  return index;
}

class BoardIndex {
public:
  /// `idle`, when not empty, holds each phase's commands that its idle step
  /// is described by.
  explicit BoardIndex(const Schedule& schedule,
                      std::span<const std::vector<KernelCommand>> idle = {})
      : schedule_(schedule), phases_(schedule.phases.size()) {
    tbb::parallel_for(std::size_t{0}, phases_.size(), [&](std::size_t phase) {
      phases_[phase] =
          index_phase(schedule.phases[phase], phase, phase < idle.size() ? &idle[phase] : nullptr);
    });
  }

  /// The phase's index, after the same range check as the per-tile builders.
  [[nodiscard]] const PhaseIndex& phase(std::uint64_t phase) const {
    static_cast<void>(detail::schedule_phase(schedule_, phase));
    return phases_[phase];
  }

  [[nodiscard]] detail::PhaseCommands phase_commands(std::uint16_t tile,
                                                     std::uint64_t phase) const {
    const PhaseIndex& index = this->phase(phase);
    const auto* compute = std::get_if<Phase::Compute>(&schedule_.phases[phase]);
    if (compute == nullptr) {
      throw InvariantViolation("expected a compute phase");
    }
    const auto commands = index.commands.of(tile);
    return {.first = commands.empty() ? nullptr : commands.front(),
            .count = commands.size(),
            .op = compute->op};
  }

  [[nodiscard]] ProfileStep idle_step(std::uint64_t local_index, vorn_compiler::OpId op,
                                      std::uint64_t phase) const {
    const PhaseIndex& index = this->phase(phase);
    if (!index.idle) {
      return detail::unscheduled_idle_step(local_index, op, phase);
    }
    ProfileStep step = *index.idle;
    step.local_index = detail::low_32_bits(local_index);
    return step;
  }

  [[nodiscard]] detail::ExchangeView exchange_view(std::uint16_t tile, std::uint64_t phase) const {
    const PhaseIndex& index = this->phase(phase);
    return {.sends = index.sends.of(tile),
            .receives = index.receives.of(tile),
            .next = detail::next_command(schedule_, phase,
                                         [&](const Phase::Compute&) -> const KernelCommand* {
                                           const auto own = phases_[phase + 1].commands.of(tile);
                                           return own.empty() ? nullptr : own.front();
                                         })};
  }

private:
  const Schedule& schedule_;
  std::vector<PhaseIndex> phases_;
};

} // namespace

namespace {

/// Every tile's profile, with the failure at the lowest position, if any;
/// `index` made of the schedule when first needed.
template <class IndexOf>
std::pair<std::vector<ProfileSteps>, std::optional<PositionFailure>>
profile_tiles(std::span<const LoweredTileProgram> programs, ProfileGranularity granularity,
              IndexOf&& index_of) {
  std::vector<ProfileSteps> profiles(programs.size());
  if (granularity == ProfileGranularity::Graph) {
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      profiles[tile].boundaries.resize(programs[tile].steps.size());
    }
    return {std::move(profiles), std::nullopt};
  }
  const BoardIndex& index = index_of();
  auto failure = first_failure_in_parallel(programs.size(), [&](std::size_t tile) {
    profiles[tile] = detail::TileWalk(index, programs[tile]).run(granularity);
  });
  return {std::move(profiles), std::move(failure)};
}

std::expected<std::vector<ProfileSteps>, BoardProfileFailure>
caught(std::pair<std::vector<ProfileSteps>, std::optional<PositionFailure>> made) {
  auto& [profiles, failure] = made;
  if (!failure) {
    return std::move(profiles);
  }
  try {
    std::rethrow_exception(failure->failure);
  } catch (const std::logic_error& error) {
    return std::unexpected(BoardProfileFailure{failure->position, error.what()});
  } catch (const std::runtime_error& error) {
    return std::unexpected(BoardProfileFailure{failure->position, error.what()});
  }
}

} // namespace

std::vector<ProfileSteps> profile_board(const Schedule& schedule,
                                        std::span<const LoweredTileProgram> programs,
                                        ProfileGranularity granularity) {
  std::optional<BoardIndex> index;
  auto [profiles, failure] = profile_tiles(
      programs, granularity, [&]() -> const BoardIndex& { return index.emplace(schedule); });
  if (failure) {
    std::rethrow_exception(failure->failure);
  }
  return std::move(profiles);
}

std::expected<std::vector<ProfileSteps>, BoardProfileFailure>
try_profile_board(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                  ProfileGranularity granularity) {
  std::optional<BoardIndex> index;
  return caught(profile_tiles(programs, granularity,
                              [&]() -> const BoardIndex& { return index.emplace(schedule); }));
}

struct BoardProfiler::Index {
  const Schedule& schedule;
  std::span<const std::vector<KernelCommand>> idle;
  /// Made when a batch first needs it: a profile at graph granularity does not.
  mutable std::optional<BoardIndex> board;
  mutable std::once_flag made;
};

BoardProfiler::BoardProfiler(const Schedule& schedule)
    : index_(std::make_unique<const Index>(schedule)) {}
BoardProfiler::BoardProfiler(const Schedule& schedule,
                             std::span<const std::vector<KernelCommand>> idle)
    : index_(std::make_unique<const Index>(schedule, idle)) {}
BoardProfiler::BoardProfiler(BoardProfiler&&) noexcept = default;
BoardProfiler::~BoardProfiler() = default;

std::expected<std::vector<ProfileSteps>, BoardProfileFailure>
BoardProfiler::try_profile(std::span<const LoweredTileProgram> programs,
                           ProfileGranularity granularity) const {
  return caught(profile_tiles(programs, granularity, [this]() -> const BoardIndex& {
    std::call_once(index_->made, [this] { index_->board.emplace(index_->schedule, index_->idle); });
    return *index_->board;
  }));
}

} // namespace vorn_runtime
