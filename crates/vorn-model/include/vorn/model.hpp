// The model every command shares: a compiled program (the executable graph
// and every tile's lowered program), a run (what one profiled run handed
// back), and their loaded forms, built once per command: the program indexed
// by logical tile, and the run with each of its tiles matched to its
// program's profile steps. Consumers ask for one tile's steps and counters,
// never for whole-board vectors, so that how the model holds them can change
// without changing them. File formats, validation, timelines, analysis, the
// database, the memory page and the tool all take these records. The JSON of
// `steps` is written here, beside the profile it writes.
#pragma once

#include <vorn/compact_commands.hpp>
#include <vorn/compact_profile.hpp>
#include <vorn/compact_program.hpp>
#include <vorn/runtime.hpp>
#include <vorn/text.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_model {

using vorn_runtime::ProfileGranularity;

/// A tile's logical number, the one the compiler gives it and every table
/// shows.
using LogicalTile = std::uint16_t;
/// A tile's position in a run: among `Run::tiles`, the run model's tiles and
/// the timeline's, in the order the run lists them. Not its logical number.
using TilePosition = std::uint32_t;

/// A compiled program: the executable graph and the lowered program of every
/// tile, as the profile builder reads them.
struct Program {
  vorn_runtime::ExecutableGraph graph;
  std::vector<vorn_compiler::LoweredTileProgram> programs;
  friend bool operator==(const Program&, const Program&) = default;
};

/// The records of the compact `program`, every command and lowered program
/// rebuilt.
[[nodiscard]] Program records_of(CompactProgram&& program);

/// Where one tile's counters sit in a run's profile area.
struct RunTile {
  LogicalTile logical_tile;
  std::uint32_t physical_tile;
  /// Byte offset of the tile's region from the start of the profile area.
  std::uint64_t file_offset;
  /// Shared boundary timestamps rather than a start/end pair per step.
  bool boundary_samples;
  friend bool operator==(const RunTile&, const RunTile&) = default;
};

/// A scale factor of cycles written in decimal ("0.9", "1.25"), kept exact.
struct Factor {
  std::uint64_t numerator = 1;
  std::uint64_t denominator = 1;
  /// `cycles` times the factor, rounded down.
  [[nodiscard]] std::uint64_t apply(std::uint64_t cycles) const;
  friend bool operator==(const Factor&, const Factor&) = default;
};

/// Parses a factor of up to 6 decimals from 0 to 1000 ("0.9", "2"); empty
/// for anything else.
[[nodiscard]] std::optional<Factor> parse_factor(std::string_view text);
/// The factor as parse_factor reads it back: "0.9", "2".
[[nodiscard]] std::string factor_text(const Factor& factor);

/// One factor for `first` then `then`, as the device takes a factor: their
/// product to the nearest millionth (at most 6 decimals; a product above 0
/// is at least a millionth), at most 1000.
[[nodiscard]] Factor composed(const Factor& first, const Factor& then);

/// What cycles `cycles` measured under `factor` were before it: the fewest
/// that the factor scales to `cycles` (or, where it skips that count, past
/// it). Exact for a factor of 1 or more, which scales no two counts to one;
/// under a smaller factor, the least of those that it does. A factor of 0
/// leaves them as they are.
[[nodiscard]] std::uint64_t unscaled(const Factor& factor, std::uint64_t cycles);

/// `cycles` measured under `recorded` as the device would run them under
/// `recorded` composed with `then`: unscaled, then scaled at the composed
/// factor.
[[nodiscard]] std::uint64_t rescaled(std::uint64_t cycles, const Factor& recorded,
                                     const Factor& then);

/// A tile made slow in one compute phase: it spends `extra_cycles` more there.
struct SlowTile {
  std::uint16_t tile;
  std::uint64_t phase;
  std::uint64_t extra_cycles;
  friend bool operator==(const SlowTile&, const SlowTile&) = default;
};

/// The steps of one kernel taking `factor` times as long.
struct KernelFactor {
  std::string kernel;
  Factor factor;
  friend bool operator==(const KernelFactor&, const KernelFactor&) = default;
};

/// A synchronization of a pod that released a board's tiles when the pod's
/// other boards let it go, in the board's own cycles since its start.
struct PodHold {
  std::uint64_t phase;
  std::uint64_t epoch;
  std::uint64_t release;
  /// The cycles the pod synchronization's links took, on the pod's time,
  /// after its last board was ready.
  std::uint64_t link_cycles;
  friend bool operator==(const PodHold&, const PodHold&) = default;
};

/// What the simulated pod did to one of its boards: when the board's counters
/// started, in the pod's cycles, how many parts per million its clock ran fast
/// (negative: slow), and the release of every pod synchronization it took part
/// in.
struct PodBoardRecord {
  std::uint32_t board;
  std::uint64_t start;
  std::int32_t drift_ppm;
  std::vector<PodHold> holds;
  friend bool operator==(const PodBoardRecord&, const PodBoardRecord&) = default;
};

/// How the simulated device made a run: enough to make the same run again.
struct DeviceRecord {
  std::uint64_t seed = 0;
  /// Out of 1000, how far each command's cycles varied either way.
  std::uint32_t jitter_per_mille = 0;
  /// Every tile's counter at the start; empty when each tile had its own.
  std::optional<std::uint32_t> start_cycle;
  std::vector<SlowTile> slow_tiles;
  std::vector<KernelFactor> kernel_factors;
  Factor exchange_factor;
  /// For a board of a simulated pod, what the pod did to it.
  std::optional<PodBoardRecord> pod = {};
  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

/// What one profiled run handed back. The profile steps are not kept: they
/// follow from the program and the granularity.
struct Run {
  /// SHA-256 of the program file's bytes, in lower-case hexadecimal.
  std::string program_sha256;
  ProfileGranularity granularity;
  std::uint64_t clock_hz;
  /// Byte offset of the profile area within the host result.
  std::uint64_t output_offset;
  /// In the order the report lists them.
  std::vector<RunTile> tiles;
  std::vector<std::uint8_t> host_result;
  /// How the simulated device made it; empty for a device's own run.
  std::optional<DeviceRecord> device;
  friend bool operator==(const Run&, const Run&) = default;
};

/// "graph", "phase" or "step".
[[nodiscard]] std::string_view granularity_name(ProfileGranularity granularity);
[[nodiscard]] std::optional<ProfileGranularity> granularity_from_name(std::string_view name);

/// What a phase of a schedule is.
enum class PhaseKind : std::uint8_t { Compute, Exchange, Unknown };

/// "Compute", "Exchange", or "Phase" for a phase beyond the schedule: the
/// words every output uses.
[[nodiscard]] std::string_view to_string(PhaseKind kind);

/// The kind of phase `phase` of `schedule`.
[[nodiscard]] PhaseKind phase_kind(const vorn_compiler::Schedule& schedule, std::uint64_t phase);

/// The kernel compute phase `phase` runs (its first command's); empty for an
/// exchange, a phase without commands or one beyond the schedule.
[[nodiscard]] std::string_view phase_kernel(const vorn_compiler::Schedule& schedule,
                                            std::uint64_t phase);

/// A tile the profile builder failed on: its position in the program's lowered
/// programs, its logical tile and what the builder reported.
struct TileFailure {
  std::size_t program;
  std::uint16_t logical_tile;
  std::string message;
};

/// "tile 12 (program 12): the profile builder failed: ...".
[[nodiscard]] std::string to_string(const TileFailure& failure);

/// Every exchange phase's transfers in one array, phase after phase in
/// schedule order: what the summary and the database need of a schedule's
/// exchanges, a few bytes a transfer. Copies share the array (the runs of a
/// pod's boards share their program's).
class PhaseTransfers {
public:
  PhaseTransfers() = default;
  /// Phase p's transfers are `transfers[begin[p]]` up to `transfers[begin[p +
  /// 1]]`: `begin` starts at 0, never decreases and ends at the number of
  /// transfers; throws std::invalid_argument otherwise.
  PhaseTransfers(std::vector<std::uint64_t> begin, std::vector<vorn_compiler::Transfer> transfers);
  /// The transfers of every exchange phase of `schedule`.
  [[nodiscard]] static PhaseTransfers of(const vorn_compiler::Schedule& schedule);

  /// The transfers of `phase`: none for a compute phase or one beyond the
  /// schedule.
  [[nodiscard]] std::span<const vorn_compiler::Transfer> of_phase(std::uint64_t phase) const;
  [[nodiscard]] std::span<const std::uint64_t> begin() const;
  [[nodiscard]] std::span<const vorn_compiler::Transfer> all() const;

private:
  struct Table {
    std::vector<std::uint64_t> begin;
    std::vector<vorn_compiler::Transfer> transfers;
  };
  std::shared_ptr<const Table> table_;
};

/// What a run needs of its program besides the profile: the logical tile of
/// each lowered program, the kind and kernel of each phase and the transfers
/// of each exchange phase. Small (a few bytes a tile, a phase and a transfer),
/// so that a run can be read, summarised and exported against a program's
/// index without the program.
class ProgramOutline {
public:
  ProgramOutline() = default;
  /// `logical_tiles[i]` is the tile of lowered program i; `phase_kinds` and
  /// `phase_kernels` have an entry per phase of the schedule, and `transfers`
  /// none or an entry per phase.
  ProgramOutline(std::vector<std::uint16_t> logical_tiles, std::vector<PhaseKind> phase_kinds,
                 std::vector<std::string> phase_kernels, PhaseTransfers transfers = {});
  /// The outline of `schedule` and `programs`.
  [[nodiscard]] static ProgramOutline
  of(const vorn_compiler::Schedule& schedule,
     std::span<const vorn_compiler::LoweredTileProgram> programs);
  /// The outline of `schedule` and lowered programs of `logical_tiles`.
  [[nodiscard]] static ProgramOutline of(const vorn_compiler::Schedule& schedule,
                                         std::vector<std::uint16_t> logical_tiles);

  [[nodiscard]] std::span<const std::uint16_t> logical_tiles() const { return logical_tiles_; }
  /// The position of the first lowered program of `logical_tile`.
  [[nodiscard]] std::optional<std::size_t> program_of(std::uint16_t logical_tile) const;
  [[nodiscard]] std::size_t phase_count() const { return phase_kinds_.size(); }
  /// As phase_kind and phase_kernel of the schedule: Unknown and empty beyond it.
  [[nodiscard]] PhaseKind phase_kind(std::uint64_t phase) const;
  [[nodiscard]] std::string_view phase_kernel(std::uint64_t phase) const;
  [[nodiscard]] std::span<const PhaseKind> phase_kinds() const { return phase_kinds_; }
  [[nodiscard]] std::span<const std::string> phase_kernels() const { return phase_kernels_; }
  [[nodiscard]] const PhaseTransfers& transfers() const { return transfers_; }

private:
  std::vector<std::uint16_t> logical_tiles_;
  std::vector<PhaseKind> phase_kinds_;
  std::vector<std::string> phase_kernels_;
  PhaseTransfers transfers_;
  /// Per logical tile, its first program's position or NO_PROGRAM.
  std::vector<std::uint32_t> program_of_tile_;
};

/// A program indexed by logical tile, its kernel commands and lowered programs
/// held compactly.
class ProgramModel {
public:
  /// Holds `program`'s kernel commands and lowered programs compactly; the
  /// records go.
  explicit ProgramModel(Program program);
  explicit ProgramModel(CompactProgram program);

  /// The graph, its schedule's compute phases without their commands, which
  /// `commands()` holds; throws std::logic_error once its memory went
  /// (let_memory_go).
  [[nodiscard]] const vorn_runtime::ExecutableGraph& bare_graph() const { return held_graph(); }
  [[nodiscard]] const vorn_compiler::Schedule& bare_schedule() const {
    return held_graph().schedule;
  }
  /// Lets the graph's memory go: the schedule's allocations and layouts, the
  /// compiler's memory peaks and the initial buffers, for a caller that has
  /// checked the program or laid its memory out and now only profiles it,
  /// which needs none of them. The graph, the schedule's records and the
  /// memory profile throw std::logic_error afterwards.
  void let_memory_go();
  /// Whether the graph's memory is still held.
  [[nodiscard]] bool holds_memory() const { return holds_memory_; }
  /// Lets the memory go and all else that only profiling and the memory
  /// profile read: the compute phases' kernel commands and the exchange
  /// phases' transfers (the outline keeps its own), for a caller that has
  /// profiled the board. The outline, and the lowered programs' count and
  /// tiles, stay; the commands, profiles and all that let_memory_go names
  /// throw std::logic_error afterwards.
  void let_schedule_go();
  /// The compute phases' kernel commands; their records are rebuilt on request.
  [[nodiscard]] const CompactCommands& commands() const;
  /// The whole schedule, its commands rebuilt.
  [[nodiscard]] vorn_compiler::Schedule schedule_records() const;
  /// The memory profile of the graph (allocator_memory_profile of its records).
  [[nodiscard]] vorn_runtime::Result<vorn_package::memory_profile::MemoryProfile>
  memory_profile() const;
  /// The same, each tile handed to `each` in order as it is laid out rather
  /// than held (vorn_runtime::allocator_memory_tiles); gives the profile
  /// without its tiles.
  [[nodiscard]] vorn_runtime::Result<vorn_package::memory_profile::MemoryProfile>
  memory_tiles(const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each) const;
  /// The lowered programs; their records are rebuilt on request.
  [[nodiscard]] const CompactPrograms& tile_programs() const { return programs_; }

  /// The position in `tile_programs()` of the program of `logical_tile` (the
  /// first, should there be two); empty when it has none.
  [[nodiscard]] std::optional<std::size_t> program_of(std::uint16_t logical_tile) const {
    return outline_.program_of(logical_tile);
  }
  [[nodiscard]] const ProgramOutline& outline() const { return outline_; }

  /// Every lowered program's profile steps at `granularity`, in the order of
  /// `tile_programs()`, built a batch of tiles at a time; the first tile (in
  /// that order) that the builder fails on is the error.
  [[nodiscard]] std::expected<std::vector<vorn_runtime::ProfileSteps>, TileFailure>
  profile(ProfileGranularity granularity) const;

  /// Called with the lowered programs done so far and their total.
  using ProgressCallback = std::function<void(std::size_t done, std::size_t total)>;
  /// Takes the profiles of the lowered programs from position `first` on.
  using BatchCallback =
      std::function<void(std::size_t first, std::span<const vorn_runtime::ProfileSteps> profiles)>;
  /// What `profile` gives, handed to `take` a batch of tiles at a time in
  /// order, each batch built on all cores, so that the records of no more than
  /// one batch exist at once; stops at the first tile the builder fails on.
  [[nodiscard]] std::expected<void, TileFailure>
  profile_in_batches(ProfileGranularity granularity, const BatchCallback& take,
                     const ProgressCallback& progress = {}) const;
  /// What `profile` gives, held compactly, built by `profile_in_batches`.
  [[nodiscard]] std::expected<CompactProfile, TileFailure>
  compact_profile(ProfileGranularity granularity, const ProgressCallback& progress = {}) const;
  /// compact_profile, letting each batch's lowered programs go once it is
  /// profiled, for a caller with no more use for them: the profile then
  /// grows as the programs go, not beside them. The lowered programs' count
  /// and tiles stay; reading their steps throws std::logic_error.
  [[nodiscard]] std::expected<CompactProfile, TileFailure>
  compact_profile_letting_go(ProfileGranularity granularity, const ProgressCallback& progress = {});
  /// Whether every lowered program's steps are still held.
  [[nodiscard]] bool holds_tile_programs() const { return programs_.holds_all(); }
  /// Lets every lowered program's steps go, for a caller that reads only the
  /// graph and its commands (the memory profile); their count and tiles stay,
  /// and profiling throws std::logic_error afterwards.
  void let_tile_programs_go() { programs_.release(0, programs_.size()); }
  /// One tile's profile steps at `granularity`.
  [[nodiscard]] std::expected<vorn_runtime::ProfileSteps, TileFailure>
  profile_tile(std::size_t program, ProfileGranularity granularity) const;

private:
  [[nodiscard]] const vorn_runtime::ExecutableGraph& held_graph() const;

  /// Takes the profiles of the lowered programs from position `first` on, to
  /// keep or move.
  using BuiltBatch =
      std::function<void(std::size_t first, std::span<vorn_runtime::ProfileSteps> profiles)>;
  [[nodiscard]] std::expected<void, TileFailure>
  build_in_batches(ProfileGranularity granularity, const BuiltBatch& take,
                   const ProgressCallback& progress) const;
  /// compact_profile, letting each batch's programs go from `letting_go`
  /// (these programs) once they are profiled, unless it is null.
  [[nodiscard]] std::expected<CompactProfile, TileFailure>
  build_compact_profile(ProfileGranularity granularity, const ProgressCallback& progress,
                        CompactPrograms* letting_go) const;

  /// The schedule of the tiles `tiles` (ascending): every phase, with what
  /// profiling those tiles needs of it: the transfers they send or receive,
  /// their commands and each compute phase's first.
  [[nodiscard]] vorn_compiler::Schedule schedule_for(std::span<const std::uint16_t> tiles) const;
  /// The profile of the programs of `batch`, each as profile_steps gives it.
  [[nodiscard]] std::expected<std::vector<vorn_runtime::ProfileSteps>,
                              vorn_runtime::BoardProfileFailure>
  profile_programs(std::span<const vorn_compiler::LoweredTileProgram> batch,
                   ProfileGranularity granularity) const;

  vorn_runtime::ExecutableGraph graph_;
  CompactCommands commands_;
  CompactPrograms programs_;
  ProgramOutline outline_;
  /// Each phase's commands that describe its idle step.
  std::vector<std::vector<vorn_compiler::KernelCommand>> idle_;
  bool holds_memory_ = true;
  bool holds_schedule_ = true;
};

/// A run matched to its program: each run tile with the profile steps of its
/// logical tile's program at the run's granularity. The program must outlive
/// it.
class RunModel {
public:
  /// `profile.steps(i)` is the profile of `program.tile_programs()[i]` at the
  /// run's granularity.
  RunModel(const ProgramModel& program, Run run, CompactProfile profile);
  /// A run read against a program's outline and profile alone (an index of
  /// the program): everything but `program()`.
  RunModel(ProgramOutline outline, Run run, CompactProfile profile);
  /// Another run of the program `sibling` was matched to, at the same
  /// granularity: it shares the sibling's outline, profile and program (which
  /// must outlive both), so that two runs of one program hold one profile.
  RunModel(const RunModel& sibling, Run run);

  /// Profiles `program` at the run's granularity and matches the run's tiles.
  [[nodiscard]] static std::expected<RunModel, TileFailure>
  make(const ProgramModel& program, Run run, const ProgramModel::ProgressCallback& progress = {});
  /// make, letting the program's lowered programs go as they are profiled
  /// (ProgramModel::compact_profile_letting_go).
  [[nodiscard]] static std::expected<RunModel, TileFailure>
  make_letting_go(ProgramModel& program, Run run,
                  const ProgramModel::ProgressCallback& progress = {});

  /// The program; throws std::logic_error for a run read against an outline.
  [[nodiscard]] const ProgramModel& program() const;
  [[nodiscard]] const ProgramOutline& outline() const { return outline_; }
  /// The profile of every lowered program of the outline, at the run's granularity.
  [[nodiscard]] const CompactProfile& profile() const { return *profile_; }
  [[nodiscard]] const Run& run() const { return run_; }
  [[nodiscard]] std::size_t tile_count() const { return run_.tiles.size(); }
  [[nodiscard]] const RunTile& tile(std::size_t index) const { return run_.tiles.at(index); }

  /// The position of run tile `index`'s program; empty when the program has
  /// none for its logical tile.
  [[nodiscard]] std::optional<std::size_t> program_index(std::size_t index) const;

  /// The profile steps of run tile `index`; none when it has no program.
  [[nodiscard]] TileSteps steps(std::size_t index) const;

  /// The run tile of `logical_tile` (the first, should there be two).
  [[nodiscard]] std::optional<std::size_t> run_tile_of(std::uint16_t logical_tile) const;

  /// The raw counters around each of run tile `index`'s steps, as the device
  /// wrote them; an error when its region is not inside the host result.
  [[nodiscard]] vorn_runtime::Result<std::vector<vorn_runtime::CounterPair>>
  counters(std::size_t index) const;

private:
  /// Matches each run tile to its program's position, and back.
  void match_tiles();

  const ProgramModel* program_ = nullptr;
  ProgramOutline outline_;
  Run run_;
  std::shared_ptr<const CompactProfile> profile_;
  /// Per run tile, its program's position.
  std::vector<std::optional<std::uint32_t>> program_of_run_tile_;
  /// Per logical tile, its first run tile or NO_RUN_TILE.
  std::vector<std::uint32_t> run_tile_of_tile_;
};

/// The run of a device result: each tile of `layout` with the logical tile at
/// the same position of `logical_tiles` (a program's outline lists them).
[[nodiscard]] Run make_run(const vorn_runtime::ProfileLayout& layout,
                           std::span<const std::uint16_t> logical_tiles,
                           std::vector<std::uint8_t> host_result, std::uint64_t clock_hz,
                           ProfileGranularity granularity, std::string program_sha256);

/// Writes the JSON of `vorn-profile steps --json`: logical tile `tile`'s
/// profile at `granularity`, every step with its metadata and every lowered
/// step's boundary flags:
///   {"tile", "granularity", "steps": [{"local_index", "phase", "epoch",
///    "operation", "kind", "kernel", "metadata": [{"name", "value"}, ...]}, ...],
///    "boundaries": [{"after_sync", "after_step"}, ...]}
void write_steps_json(std::uint16_t tile, ProfileGranularity granularity,
                      const vorn_runtime::ProfileSteps& profile, const vorn_text::Sink& sink);

} // namespace vorn_model
