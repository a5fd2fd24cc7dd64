// A run's pipeline: what a command loads (the program, or its index, and the
// run) and what is built from them, each at most once and only when asked
// for: the timeline, the run's shape, the memory profile, the analysis and the
// diagnosis. Every subcommand that reads a run asks one.
#pragma once

#include "context.hpp"
#include "loading.hpp"

#include <vorn/analysis.hpp>
#include <vorn/diagnosis.hpp>
#include <vorn/timeline.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// How many of the slowest tiles the analysis lists, unless told.
inline constexpr std::size_t TOP_TILES = 5;

class RunPipeline {
public:
  /// Reads the run at `run_path` against the program at `program_path`,
  /// through the program's index when one is kept and current (the program
  /// file is then read only when something needs it); `top` bounds the
  /// analysis's lists of slowest tiles. With TilePrograms::LetGo the
  /// program's lowered programs go as the board is profiled: for a command
  /// that will not simulate it.
  RunPipeline(const Context& context, const std::string& program_path, const std::string& run_path,
              std::size_t top = TOP_TILES, TilePrograms tile_programs = TilePrograms::Keep);
  /// Reads the run at `run_path` against `program`, read already (and
  /// perhaps shared with another run's pipeline).
  RunPipeline(const Context& context, std::shared_ptr<const LoadedProgram> program,
              const std::string& run_path, std::size_t top = TOP_TILES);
  /// Reads the run at `run_path` of the program `first` read its run
  /// against, sharing what `first` read and built of the program: the
  /// program itself, the outline and profile (for a run at the same
  /// granularity), the memory profile. `first` must outlive it.
  RunPipeline(const Context& context, RunPipeline& first, const std::string& run_path,
              std::size_t top = TOP_TILES);
  RunPipeline(const RunPipeline&) = delete;
  RunPipeline& operator=(const RunPipeline&) = delete;

  /// The program, read from its file now if the run was read through its
  /// index.
  [[nodiscard]] const LoadedProgram& program();
  /// The program if it has been read already and still holds its lowered
  /// programs, to share; null otherwise.
  [[nodiscard]] std::shared_ptr<const LoadedProgram> loaded_program() const {
    return program_ && program_->model.holds_tile_programs() ? program_ : nullptr;
  }
  [[nodiscard]] const LoadedRun& run() const { return run_; }
  /// The run's timeline in `unit`.
  [[nodiscard]] const vorn_timeline::Timeline&
  timeline(vorn_timeline::TimeUnit unit = vorn_timeline::TimeUnit::Cycles);
  /// The run's synchronizations and steps, for replays and the critical path.
  [[nodiscard]] const vorn_analysis::RunShape& shape();
  [[nodiscard]] const vorn_package::memory_profile::MemoryProfile& memory();
  /// What the analysis takes of the memory profile: read from the index a
  /// tile at a time when the profile is not held already.
  [[nodiscard]] const vorn_analysis::MemoryAtPeak& memory_at_peak();
  /// Bytes of tile memory the memory profile covers.
  [[nodiscard]] std::uint32_t memory_size();
  /// Gives every tile of the memory profile to `each`, in order: from the
  /// index a tile at a time (checked whole first) when the profile is not held
  /// already.
  void for_each_memory_tile(
      const std::function<void(const vorn_package::memory_profile::TileMemory&)>& each);
  [[nodiscard]] const vorn_analysis::Analysis& analysis();
  [[nodiscard]] const vorn_analysis::Diagnosis& diagnosis();
  /// For a board of a pod: its synchronizations that are the pod's, which
  /// the diagnosis names as the wait for the other boards. Given before the
  /// diagnosis is asked for; unless given, those of the run's device record
  /// where the simulated pod held the board (whom it waited for unknown).
  void set_pod_waits(std::vector<vorn_analysis::PodWait> waits) { pod_waits_ = std::move(waits); }
  /// Lets the timelines and the run's shape go, for a caller that has taken
  /// what it asks of them (the analysis and the diagnosis stay) before it
  /// builds another run's; asked for again, they are built again.
  void let_timelines_go();

private:
  RunPipeline(const Context& context, const std::string& program_path, std::size_t top,
              ProgramAndRun loaded);
  /// The pod synchronizations the diagnosis takes: as given, or the run's.
  [[nodiscard]] std::vector<vorn_analysis::PodWait> pod_waits();
  /// Gives every tile of the index's memory profile to `each` and returns the
  /// bytes it covers; none, and perhaps some tiles given, when the profile is
  /// held already or the index cannot give it.
  std::optional<std::uint32_t> memory_tiles_from_index(
      const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each) const;

  const Context& context_;
  std::string program_path_;
  std::size_t top_;
  std::shared_ptr<const LoadedProgram> program_;
  LoadedRun run_;
  std::array<std::unique_ptr<vorn_timeline::Timeline>, 2> timelines_;
  std::unique_ptr<vorn_analysis::RunShape> shape_;
  MemoryAtHand held_memory_;
  std::optional<vorn_package::memory_profile::MemoryProfile> memory_;
  std::optional<vorn_analysis::MemoryAtPeak> at_peak_;
  std::uint32_t memory_size_ = 0;
  std::optional<vorn_analysis::Analysis> analysis_;
  std::optional<vorn_analysis::Diagnosis> diagnosis_;
  std::optional<std::vector<vorn_analysis::PodWait>> pod_waits_;
  /// The pipeline of another run of the program that this one shares.
  RunPipeline* first_ = nullptr;
};

/// The kernels the run's compute steps ran.
[[nodiscard]] std::set<std::string_view> run_kernels(const vorn_analysis::RunShape& shape);

} // namespace vorn_profile
