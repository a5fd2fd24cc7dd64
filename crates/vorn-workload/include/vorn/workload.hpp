// Generated workloads for the r816 board: a schedule of layers with matching
// per-tile lowered programs, allocations and host bindings, and a simulated
// device that runs tiles' profiles through a simple cost model and writes the
// host result the decoder reads. Demos, benchmarks and tests use it to run the
// whole road from program to report.
#pragma once

#include <vorn/board.hpp>
#include <vorn/model.hpp>
#include <vorn/pod.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vorn_workload {

/// How large a generated workload is.
struct WorkloadShape {
  /// Logical tiles used, at most the board's 1472.
  std::uint16_t tiles = vorn_exchange::R816.tile_count;
  /// Each layer is four phases: an exchange feeding a blocked matrix multiply,
  /// the multiply, an exchange of its results, and an elementwise phase.
  std::uint32_t layers = 4;
  /// Commands of each tile in a matrix-multiply phase.
  std::uint32_t gemm_commands_per_tile = 3;
  /// Epochs of each exchange phase.
  std::uint32_t epochs_per_exchange = 3;
  /// Transfers each tile sends in an exchange phase.
  std::uint32_t transfers_per_tile = 2;
  /// Out of 1000, the tiles that sit out an elementwise phase.
  std::uint32_t idle_per_mille = 125;
  /// Extra home allocations per tile and layer (scratch buffers), to scale the
  /// memory profile independently of the phases.
  std::uint32_t scratch_allocations = 2;
};

/// The program of a workload of `shape`, the same for the same seed and shape:
/// the schedule with its allocations and host bindings, and one lowered
/// program per logical tile (`programs[i].tile == i`).
[[nodiscard]] vorn_model::Program generate_workload(std::uint64_t seed, const WorkloadShape& shape);

/// The same program held compactly as it is made, so that a large one is
/// never all records: its schedule's commands in `commands`, its lowered
/// programs in `programs`.
[[nodiscard]] vorn_model::CompactProgram generate_compact_workload(std::uint64_t seed,
                                                                   const WorkloadShape& shape);

/// What the device knows of one synchronization: when each tile arrived and
/// when all were released, in cycles since the run started.
struct Synchronization {
  std::uint64_t phase;
  std::uint64_t epoch;
  /// (logical tile, arrival) in program order.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> arrivals;
  std::uint64_t release;
  friend bool operator==(const Synchronization&, const Synchronization&) = default;
};

/// What the simulated device hands back: where each tile's counters are, and
/// the host result that holds them.
struct DeviceRun {
  vorn_runtime::ProfileLayout layout;
  std::vector<std::uint8_t> host_result;
  std::uint64_t clock_hz;
  /// The truth the run was made of, for checking what is read back from it.
  std::vector<Synchronization> synchronizations;
};

/// Cycles the device spends on synchronizing, once the last tile has arrived.
inline constexpr std::uint64_t DEVICE_SYNC_CYCLES = 120;

using vorn_model::SlowTile;

/// How the simulated device runs and writes its counters.
struct DeviceOptions {
  /// Counters in the boundary format (n + 1 shared timestamps), else a start/end
  /// pair per step.
  bool boundary_samples = true;
  /// Every tile's counter value when the run starts; by default each tile starts
  /// at its own value, as real counters are not aligned. A value near 2^32 makes
  /// the counters wrap during the run.
  std::optional<std::uint32_t> start_cycle;
  /// Tiles that are slow in chosen compute phases.
  std::vector<SlowTile> slow_tiles;
  /// Out of 1000, how far each compute command's cycles may vary either way,
  /// drawn from `seed` (the same for the same seed).
  std::uint32_t jitter_per_mille = 0;
  std::uint64_t seed = 0;
  /// Kernels whose commands take longer or shorter: the cycles a tile spends
  /// between two counter reads on a kernel's commands (with any slowness) are
  /// scaled, rounded down.
  std::vector<vorn_model::KernelFactor> kernel_factors;
  /// Every exchange step's cycles scaled, rounded down.
  vorn_model::Factor exchange_factor;
  /// For a board of a simulated pod: its clock, and the pod synchronizations
  /// that release its tiles no earlier than their holds.
  std::optional<vorn_model::PodBoardRecord> pod = {};
};

/// What a run made with `options` records of them.
[[nodiscard]] vorn_model::DeviceRecord device_record(const DeviceOptions& options);

/// Runs every tile's lowered program through the cost model (compute by shape
/// and worker count, exchange by bytes, each synchronization waiting for the
/// slowest tile of its epoch) and reads each tile's 32-bit cycle counter at its
/// set boundary flags. `profiles[i]` is the profile of `programs[i]` (as
/// profile_steps gives it); every tile's counters are written in the boundary
/// format when `boundary_samples` is set, else as a start/end pair per step.
/// Throws std::invalid_argument when a profile's flags do not match its steps.
[[nodiscard]] DeviceRun simulate_device(const vorn_compiler::Schedule& schedule,
                                        std::span<const vorn_compiler::LoweredTileProgram> programs,
                                        std::span<const vorn_runtime::ProfileSteps> profiles,
                                        bool boundary_samples);

/// The same run with every option of the device.
[[nodiscard]] DeviceRun simulate_device(const vorn_compiler::Schedule& schedule,
                                        std::span<const vorn_compiler::LoweredTileProgram> programs,
                                        std::span<const vorn_runtime::ProfileSteps> profiles,
                                        const DeviceOptions& options);

/// What the device needs of one tile's profile: the boundary flags of its
/// lowered steps and how many profile steps it has, never the steps.
struct ProfileShape {
  std::span<const vorn_runtime::ProfileBoundary> boundaries;
  std::uint64_t steps = 0;
};

/// The same run of profiles given by their shapes, for a caller that holds no
/// steps (a run file needs none): the layout places every tile's region, but
/// its tiles' `steps` are empty.
[[nodiscard]] DeviceRun simulate_device(const vorn_compiler::Schedule& schedule,
                                        std::span<const vorn_compiler::LoweredTileProgram> programs,
                                        std::span<const ProfileShape> shapes,
                                        const DeviceOptions& options);

/// The same run of programs held compactly, their records rebuilt a batch of
/// tiles at a time: the device keeps only each step's kind, phase and cost.
[[nodiscard]] DeviceRun simulate_device(const vorn_compiler::Schedule& schedule,
                                        const vorn_model::CompactPrograms& programs,
                                        std::span<const ProfileShape> shapes,
                                        const DeviceOptions& options);

/// The same run, each profile's steps moved into the layout rather than
/// copied, for a caller that has no more use for them: a board's steps are
/// then held once.
[[nodiscard]] DeviceRun simulate_device(const vorn_compiler::Schedule& schedule,
                                        std::span<const vorn_compiler::LoweredTileProgram> programs,
                                        std::vector<vorn_runtime::ProfileSteps>&& profiles,
                                        const DeviceOptions& options);

// ---- pods -------------------------------------------------------------------

/// Takes a generated pod's program `index` as it is made.
using ProgramSink = std::function<void(std::size_t index, vorn_model::CompactProgram&& program)>;

/// A generated pod: its programs (held compactly), the program each board
/// runs, and the synchronizations its boards share.
struct PodWorkload {
  vorn_model::PodKind kind;
  std::vector<vorn_model::CompactProgram> programs;
  /// Board i runs `programs[board_programs[i]]`.
  std::vector<std::size_t> board_programs;
  std::vector<vorn_model::PodSynchronization> synchronizations;
};

/// A pod of `boards` replicas of the workload of `shape`: every board runs the
/// same program, and all of them synchronize at the start (phase 0, epoch 0)
/// and after every layer's multiply (the first epoch of the exchange of its
/// results), where each board then sends its neighbour in a ring the bytes
/// that exchange moves on 64 of its tiles, as replicas combining gradients do.
[[nodiscard]] PodWorkload generate_replicas(std::uint64_t seed, const WorkloadShape& shape,
                                            std::uint32_t boards);

/// Microbatches a generated pipeline runs through its stages: each handoff
/// between two neighbours is a pod synchronization, and two neighbours share
/// one fewer than this, at least the two that align their clocks.
inline constexpr std::uint32_t PIPELINE_MICROBATCHES = 4;

/// A pod of `boards` pipeline stages of the workload of `shape`: each board
/// runs its own program of `shape.layers / boards` layers (at least one) for
/// each of PIPELINE_MICROBATCHES microbatches, one after the other, and hands
/// each microbatch's activations to the next board: a pod synchronization of
/// the sender where its next microbatch starts (the exchange's epoch 1) and
/// of the receiver where that microbatch starts (epoch 0). Stage s's program
/// is generated from `seed + s`. With `each`, every stage's program is handed
/// to it as soon as it is made (stage by stage) and not kept, so that a
/// pipeline whose programs do not fit in memory together can be written; else
/// they are kept in `programs`. Throws std::invalid_argument for fewer layers
/// than boards, or exchanges of fewer than two epochs.
[[nodiscard]] PodWorkload generate_pipeline(std::uint64_t seed, const WorkloadShape& shape,
                                            std::uint32_t boards, const ProgramSink& each = {});

/// Cycles a pod synchronization's links take after its last board has
/// arrived: a setup, then its largest transfer at the links' bandwidth, scaled
/// by `link_factor` (a slow link), rounded down.
[[nodiscard]] std::uint64_t link_cycles(const vorn_model::PodSynchronization& synchronization,
                                        const vorn_model::Factor& link_factor);

/// The most cycles apart the boards of a simulated pod start.
inline constexpr std::uint64_t POD_MAX_START_CYCLES = 50'000;
/// The most parts per million a simulated board's clock runs off, either way.
inline constexpr std::int32_t POD_MAX_DRIFT_PPM = 20;

/// The clocks of a simulated pod's boards, drawn from `seed`: the same seed,
/// the same clocks. The first board to start starts at 0.
[[nodiscard]] std::vector<vorn_model::BoardClock> board_clocks(std::uint64_t seed,
                                                               std::size_t boards);

/// When one board, running on its own (every synchronization releasing as soon
/// as its own last tile arrived), arrived at and left a pod synchronization,
/// in its own cycles.
struct FreeSynchronization {
  std::uint64_t arrival;
  std::uint64_t release;
};

/// The pod synchronizations of `board` in the device run `alone` of it, in
/// the pod's order; throws std::invalid_argument naming the first that the
/// board's program never reached.
[[nodiscard]] std::vector<FreeSynchronization> free_synchronizations(const DeviceRun& alone,
                                                                     const vorn_model::Pod& pod,
                                                                     vorn_model::BoardNumber board);

/// The pod's timing: each pod synchronization releases when the last tile of
/// its last board has arrived and that board's own synchronization cycles have
/// passed, plus its links' cycles. Since a board's run after a release depends only on the
/// moment of that release, its arrivals follow from its run alone, shifted by
/// how much later each earlier pod synchronization released it.
struct PodTiming {
  /// Per pod synchronization, its release in the pod's cycles.
  std::vector<std::uint64_t> releases;
  /// Per pod synchronization, each participant's arrival in the pod's cycles,
  /// in the order of its participants.
  std::vector<std::vector<std::uint64_t>> arrivals;
  /// Per board, what the pod does to it on the device.
  std::vector<vorn_model::PodBoardRecord> boards;
};

/// Times `pod` from each board's run alone (`alone[b]`, as
/// free_synchronizations gives it) and the boards' clocks.
[[nodiscard]] PodTiming time_pod(const vorn_model::Pod& pod,
                                 std::span<const std::vector<FreeSynchronization>> alone,
                                 std::span<const vorn_model::BoardClock> clocks,
                                 const vorn_model::Factor& link_factor);

/// Runs board `board` on the simulated device, alone (`pod` empty) or held by
/// the pod as `pod` says.
using BoardRunner = std::function<DeviceRun(vorn_model::BoardNumber board,
                                            const std::optional<vorn_model::PodBoardRecord>& pod)>;

/// Runs `pod` on the simulated device one board at a time: every board alone,
/// then, once the pod is timed, every board again held by the pod, whose run
/// goes to `done`. Throws std::logic_error when a held board did not arrive at
/// a pod synchronization when its run alone said it would.
PodTiming simulate_pod(const vorn_model::Pod& pod, std::span<const vorn_model::BoardClock> clocks,
                       const vorn_model::Factor& link_factor, const BoardRunner& run,
                       const std::function<void(vorn_model::BoardNumber, DeviceRun)>& done);

} // namespace vorn_workload
