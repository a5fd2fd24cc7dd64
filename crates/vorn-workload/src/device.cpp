// A simulated device: runs every tile's lowered program through a simple cost
// model in bulk-synchronous lockstep and writes each tile's cycle counter, read
// at its set boundary flags, into a host result in the decoder's format.
#include <vorn/board.hpp>
#include <vorn/runtime/parallel.hpp>
#include <vorn/workload.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace vorn_workload {
namespace {

using namespace vorn_compiler;

/// Bytes before the profile area: the rest of the host result.
constexpr std::uint64_t OUTPUT_OFFSET = 256;
// Added once to each synchronization, on top of the slowest tile's arrival.
constexpr std::uint64_t SYNC_CYCLES = DEVICE_SYNC_CYCLES;
constexpr std::uint64_t EXCHANGE_SETUP_CYCLES = 40;
constexpr std::uint64_t EXCHANGE_BYTES_PER_CYCLE = 8;
constexpr std::uint64_t COMMAND_SETUP_CYCLES = 60;

// Multiplies the shape's dimensions into a work count, divides it by four times the workers and
// adds the setup cost. A 64 x 64 x 64 shape on 6 workers gives 262144 / 24 = 10922, so 10982
// cycles with setup.
std::uint64_t compute_cycles(const LoweredComputeCommand& command) {
  std::uint64_t work = 1;
  for (const std::uint64_t dimension : command.specialization.shape) {
    // A zero dimension counts as 1. With the running product held to 2^40 and each dimension to
    // 2^20, the next product is at most 2^60 and cannot overflow 64 bits.
    work = std::min<std::uint64_t>(work * std::clamp<std::uint64_t>(dimension, 1, 1u << 20),
                                   std::uint64_t{1} << 40);
  }
  // A worker count of zero counts as one, which keeps the division below defined.
  const std::uint64_t workers = std::max<std::uint64_t>(command.specialization.worker_count, 1);
  return COMMAND_SETUP_CYCLES + work / (4 * workers);
}

/// Bytes each tile sends and receives in each exchange phase, counted once.
class ExchangeBytes {
public:
  explicit ExchangeBytes(const Schedule& schedule) : schedule_(schedule) {}

  // Adds up a phase's transfers the first time it is asked about and answers from the cache
  // afterwards. A phase outside the schedule, one that is no exchange, or a tile without transfers
  // gives 0.
  std::uint64_t of(std::uint16_t tile, std::uint64_t phase) {
    if (phase >= schedule_.phases.size()) {
      return 0;
    }
    // The empty entry stays even when the phase is no exchange, so the phase is not looked at
    // again.
    auto [entry, added] = phases_.try_emplace(phase);
    if (added) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule_.phases[phase])) {
        for (const auto& transfer : exchange->transfers) {
          // Both ends are charged the full size: 4096 bytes from tile 2 to tile 5 add 4096 to
          // each.
          for (const std::uint16_t end : {transfer.source_tile, transfer.destination_tile}) {
            if (entry->second.size() <= end) {
              entry->second.resize(std::size_t{end} + 1, 0);
            }
            entry->second[end] += transfer.bytes;
          }
        }
      }
    }
    return tile < entry->second.size() ? entry->second[tile] : 0;
  }

private:
  // Held by reference, so the schedule must outlive this object.
  const Schedule& schedule_;
  std::map<std::uint64_t, std::vector<std::uint64_t>> phases_;
};

/// What the device needs of a lowered step: its kind, phase and cost.
struct DeviceStep {
  std::uint64_t phase = 0;
  /// An exchange's epoch.
  std::uint64_t epoch = 0;
  /// A compute step's cycles before jitter and factors.
  std::uint64_t cycles = 0;
  /// A compute step's kernel factor: 1 + its position among the options'
  /// kernel factors, or 0 for none.
  std::uint32_t kernel_factor = 0;
  bool exchange = false;
  bool compute = false;
  /// An exchange whose row moves bytes.
  bool active = false;
};

/// One tile's lowered program as the device runs it.
struct DeviceProgram {
  std::uint16_t tile = 0;
  std::vector<DeviceStep> steps;
};

DeviceProgram device_program(const LoweredTileProgram& program, const DeviceOptions& options) {
  DeviceProgram made{.tile = program.tile, .steps = {}};
  made.steps.reserve(program.steps.size());
  for (const auto& step : program.steps) {
    DeviceStep entry{.phase = lowered_step_phase(step)};
    if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) {
      entry.exchange = true;
      entry.epoch = exchange->epoch;
      entry.active = vorn_runtime::exchange_row_is_active(exchange->row);
    } else if (const auto* command = std::get_if<LoweredComputeCommand>(&step)) {
      entry.compute = true;
      entry.cycles = compute_cycles(*command);
      const auto& factors = options.kernel_factors;
      const auto found = std::ranges::find(factors, command->specialization.operation,
                                           &vorn_model::KernelFactor::kernel);
      entry.kernel_factor =
          found == factors.end() ? 0 : static_cast<std::uint32_t>(found - factors.begin()) + 1;
    }
    made.steps.push_back(entry);
  }
  return made;
}

/// One tile's place in the lockstep run.
struct TileClock {
  // Indexes both the tile's program steps and its boundary list, which is why the two must have
  // equal length.
  std::size_t next_step = 0;
  /// Cycles since the run started.
  std::uint64_t cycles = 0;
  /// The counter's value at the start: tiles' counters are not aligned.
  std::uint32_t counter_base = 0;
  /// Counter values at the set boundary flags, preceded by the start value.
  std::vector<std::uint32_t> timestamps;

  // Keeps the low 32 bits, so the counter wraps while `cycles` runs on: a base of 0xfffffff0 after
  // 0x20 cycles reads 0x10.
  void read_counter() { timestamps.push_back(static_cast<std::uint32_t>(counter_base + cycles)); }
};

class Simulation {
public:
  Simulation(const Schedule& schedule, std::span<const DeviceProgram> programs,
             std::span<const ProfileShape> profiles, const DeviceOptions& options)
      : options_(options), programs_(programs), profiles_(profiles), bytes_(schedule),
        clocks_(programs.size()) {
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      if (profiles[tile].boundaries.size() != programs[tile].steps.size()) {
        throw std::invalid_argument("tile " + std::to_string(tile) +
                                    " has a boundary list that does not match its program");
      }
      clocks_[tile].counter_base =
          options.start_cycle.value_or(static_cast<std::uint32_t>(0x9e3779b9u * (tile + 1)));
      clocks_[tile].read_counter();
    }
  }

  /// The synchronizations of the run, once it has run.
  std::vector<Synchronization> synchronizations;

  std::vector<TileClock> run() {
    while (true) {
      for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
        run_until_exchange(tile);
      }
      const auto waiting = tiles_at_next_synchronization();
      if (waiting.empty()) {
        break;
      }
      synchronize_and_exchange(waiting);
    }
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      if (clocks_[tile].timestamps.size() != profiles_[tile].steps + 1) {
        throw std::invalid_argument("tile " + std::to_string(tile) +
                                    " sets a different number of boundary flags than it has steps");
      }
    }
    return std::move(clocks_);
  }

private:
  const DeviceStep* waiting_exchange(std::size_t tile) const {
    const auto& steps = programs_[tile].steps;
    const std::size_t next = clocks_[tile].next_step;
    return next < steps.size() && steps[next].exchange ? &steps[next] : nullptr;
  }

  /// Compute and idle steps run on the tile's own clock.
  void run_until_exchange(std::size_t tile) {
    TileClock& clock = clocks_[tile];
    const auto& steps = programs_[tile].steps;
    // Cycles since the last counter read, and the factor of their kernel.
    std::uint64_t pending = 0;
    vorn_model::Factor factor;
    while (clock.next_step < steps.size() && !steps[clock.next_step].exchange) {
      const auto& step = steps[clock.next_step];
      if (step.compute) {
        pending += jittered(step.cycles, tile, clock.next_step);
        factor = step.kernel_factor == 0 ? vorn_model::Factor{}
                                         : options_.kernel_factors[step.kernel_factor - 1].factor;
      }
      pending += slowness(programs_[tile].tile, step.phase);
      if (profiles_[tile].boundaries[clock.next_step].after_step) {
        clock.cycles += factor.apply(pending);
        pending = 0;
        factor = {};
        clock.read_counter();
      }
      ++clock.next_step;
    }
    clock.cycles += factor.apply(pending);
  }

  /// The tiles waiting at the earliest (phase, epoch) that any tile waits at.
  std::vector<std::size_t> tiles_at_next_synchronization() const {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> earliest;
    for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
      if (const auto* exchange = waiting_exchange(tile)) {
        // Pairs compare by phase, then epoch: (3, 1) comes before (4, 0).
        const std::pair key{exchange->phase, exchange->epoch};
        if (!earliest || key < *earliest) {
          earliest = key;
        }
      }
    }
    std::vector<std::size_t> waiting;
    // With no tile waiting, `earliest` is empty and the loop is skipped, which returns the empty
    // list that ends `run`.
    for (std::size_t tile = 0; earliest && tile < programs_.size(); ++tile) {
      const auto* exchange = waiting_exchange(tile);
      if (exchange != nullptr && std::pair{exchange->phase, exchange->epoch} == *earliest) {
        waiting.push_back(tile);
      }
    }
    return waiting;
  }

  /// Every waiting tile leaves the synchronization when the slowest arrives,
  /// then moves its share of the phase's bytes.
  void synchronize_and_exchange(std::span<const std::size_t> waiting) {
    std::uint64_t release = 0;
    Synchronization truth{.phase = waiting_exchange(waiting.front())->phase,
                          .epoch = waiting_exchange(waiting.front())->epoch,
                          .arrivals = {},
                          .release = 0};
    for (const std::size_t tile : waiting) {
      release = std::max(release, clocks_[tile].cycles);
      truth.arrivals.emplace_back(programs_[tile].tile, clocks_[tile].cycles);
    }
    release += SYNC_CYCLES;
    if (options_.pod) {
      // The pod's other boards may hold this one's tiles longer.
      for (const auto& hold : options_.pod->holds) {
        if (hold.phase == truth.phase && hold.epoch == truth.epoch) {
          release = std::max(release, hold.release);
        }
      }
    }
    truth.release = release;
    synchronizations.push_back(std::move(truth));
    for (const std::size_t tile : waiting) {
      TileClock& clock = clocks_[tile];
      const auto& exchange = *waiting_exchange(tile);
      const auto& boundary = profiles_[tile].boundaries[clock.next_step];
      clock.cycles = release;
      if (boundary.after_sync) {
        clock.read_counter();
      }
      std::uint64_t cycles = EXCHANGE_SETUP_CYCLES;
      if (exchange.active) {
        const auto tile_number = programs_[tile].tile;
        cycles += bytes_.of(tile_number, exchange.phase) / EXCHANGE_BYTES_PER_CYCLE;
      }
      clock.cycles += options_.exchange_factor.apply(cycles);
      if (boundary.after_step) {
        clock.read_counter();
      }
      ++clock.next_step;
    }
  }

  /// Extra cycles of a slow tile, spent once on entering the phase: every
  /// plant on the tile and phase, added up.
  std::uint64_t slowness(std::uint16_t tile, std::uint64_t phase) {
    std::uint64_t extra = 0;
    for (const auto& slow : options_.slow_tiles) {
      if (slow.tile == tile && slow.phase == phase) {
        extra += slow.extra_cycles;
      }
    }
    // `emplace` succeeds only the first time for a tile and phase: plants of 100 and 50 give 150
    // on the first step and 0 on later ones. Pairs without a plant are not recorded.
    return extra > 0 && slowed_.emplace(tile, phase).second ? extra : 0;
  }

  /// `cycles` varied by up to the jitter either way, the same for the same
  /// seed, tile and step.
  std::uint64_t jittered(std::uint64_t cycles, std::size_t tile, std::size_t step) const {
    if (options_.jitter_per_mille == 0) {
      return cycles;
    }
    // Mixes seed, tile and step into one well-spread value without any generator state, so the
    // result does not depend on the order in which tiles run. The unsigned products are meant to
    // wrap.
    std::uint64_t mixed = options_.seed ^ (0x9e3779b97f4a7c15u * (tile + 1)) ^ (step << 32);
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebu;
    mixed ^= mixed >> 31;
    // Counts the values from minus to plus the jitter, zero included: a jitter of 20 has 41,
    // giving 980 to 1020 per mille. The jitter must not exceed 1000, or the lowest factor would
    // fall below zero.
    const std::uint64_t span = 2 * std::uint64_t{options_.jitter_per_mille} + 1;
    const std::uint64_t per_mille = 1000 - options_.jitter_per_mille + mixed % span;
    return cycles * per_mille / 1000;
  }

  const DeviceOptions& options_;
  std::set<std::pair<std::uint16_t, std::uint64_t>> slowed_;
  std::span<const DeviceProgram> programs_;
  std::span<const ProfileShape> profiles_;
  ExchangeBytes bytes_;
  std::vector<TileClock> clocks_;
};

// Puts the lowest byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11. The
// buffer must already reach to `offset` + 4.
void write_little_endian(std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                         std::uint32_t value) {
  for (unsigned byte = 0; byte < 4; ++byte) {
    bytes[offset + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
  }
}

} // namespace

// Leaves out `boundary_samples`, which changes how the timestamps are written but not their
// values.
vorn_model::DeviceRecord device_record(const DeviceOptions& options) {
  return vorn_model::DeviceRecord{.seed = options.seed,
                                  .jitter_per_mille = options.jitter_per_mille,
                                  .start_cycle = options.start_cycle,
                                  .slow_tiles = options.slow_tiles,
                                  .kernel_factors = options.kernel_factors,
                                  .exchange_factor = options.exchange_factor,
                                  .pod = options.pod};
}

// Runs the plain cost model, without jitter, slow tiles or kernel factors. The start cycle is left
// empty, so tiles keep their differing counter bases.
DeviceRun simulate_device(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                          std::span<const vorn_runtime::ProfileSteps> profiles,
                          bool boundary_samples) {
  return simulate_device(schedule, programs, profiles,
                         DeviceOptions{.boundary_samples = boundary_samples,
                                       .start_cycle = {},
                                       .slow_tiles = {},
                                       .jitter_per_mille = 0,
                                       .seed = 0,
                                       .kernel_factors = {},
                                       .exchange_factor = {}});
}

namespace {

std::vector<ProfileShape> shapes_of(std::span<const vorn_runtime::ProfileSteps> profiles) {
  std::vector<ProfileShape> shapes;
  shapes.reserve(profiles.size());
  for (const auto& profile : profiles) {
    shapes.push_back({.boundaries = profile.boundaries, .steps = profile.steps.size()});
  }
  return shapes;
}

/// The device's run of the profiles of `shapes`, each tile's steps in the
/// layout given by `steps_of(tile)` once the run no longer needs them.
template <class StepsOf>
DeviceRun run_device(const Schedule& schedule, std::span<const DeviceProgram> programs,
                     std::span<const ProfileShape> shapes, const DeviceOptions& options,
                     StepsOf&& steps_of) {
  if (programs.size() != shapes.size()) {
    throw std::invalid_argument("simulate_device needs one profile per program");
  }
  Simulation simulation(schedule, programs, shapes, options);
  const auto clocks = simulation.run();

  DeviceRun run{.layout = {.output_offset = OUTPUT_OFFSET, .tiles = {}},
                .host_result = {},
                .clock_hz = vorn_exchange::R816.clock_hz,
                .synchronizations = std::move(simulation.synchronizations)};
  run.layout.tiles.reserve(programs.size());
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    run.layout.tiles.push_back(vorn_runtime::ProfileTileLayout{
        .physical_tile = vorn_exchange::R816.physical_tile(programs[tile].tile),
        .file_offset = 0,
        .steps = steps_of(tile),
        .boundary_samples = options.boundary_samples,
    });
  }
  std::vector<std::uint64_t> step_counts;
  step_counts.reserve(shapes.size());
  for (const auto& shape : shapes) {
    step_counts.push_back(shape.steps);
  }
  const std::uint64_t area = vorn_runtime::assign_profile_regions(run.layout.tiles, step_counts);
  // The rest of the host result holds other data; a pattern makes a misread show.
  run.host_result.assign(OUTPUT_OFFSET + area, 0xcd);
  for (std::size_t tile = 0; tile < programs.size(); ++tile) {
    const auto& timestamps = clocks[tile].timestamps;
    const std::uint64_t region = OUTPUT_OFFSET + run.layout.tiles[tile].file_offset;
    for (std::size_t step = 0; step + 1 < timestamps.size(); ++step) {
      if (options.boundary_samples) {
        write_little_endian(run.host_result, region + 4 * step, timestamps[step]);
      } else {
        write_little_endian(run.host_result, region + 8 * step, timestamps[step]);
        write_little_endian(run.host_result, region + 8 * step + 4, timestamps[step + 1]);
      }
    }
    if (options.boundary_samples) {
      write_little_endian(run.host_result, region + 4 * (timestamps.size() - 1), timestamps.back());
    }
  }
  return run;
}

/// What the device runs of `programs`.
std::vector<DeviceProgram> device_programs(std::span<const LoweredTileProgram> programs,
                                           const DeviceOptions& options) {
  std::vector<DeviceProgram> made(programs.size());
  vorn_runtime::for_each_in_parallel(programs.size(), [&](std::size_t tile) {
    made[tile] = device_program(programs[tile], options);
  });
  return made;
}

/// What the device runs of `programs`, their records rebuilt a batch of
/// tiles at a time.
std::vector<DeviceProgram> device_programs(const vorn_model::CompactPrograms& programs,
                                           const DeviceOptions& options) {
  constexpr auto BATCH = vorn_model::CompactPrograms::BATCH;
  std::vector<DeviceProgram> made;
  made.reserve(programs.size());
  for (std::size_t first = 0; first < programs.size(); first += BATCH) {
    for (auto&& more : device_programs(programs.programs(first, BATCH), options)) {
      made.push_back(std::move(more));
    }
  }
  return made;
}

} // namespace

DeviceRun simulate_device(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                          std::span<const vorn_runtime::ProfileSteps> profiles,
                          const DeviceOptions& options) {
  return run_device(schedule, device_programs(programs, options), shapes_of(profiles), options,
                    [&](std::size_t tile) { return profiles[tile].steps; });
}

DeviceRun simulate_device(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                          std::span<const ProfileShape> shapes, const DeviceOptions& options) {
  return run_device(schedule, device_programs(programs, options), shapes, options,
                    [](std::size_t) { return std::vector<vorn_runtime::ProfileStep>{}; });
}

DeviceRun simulate_device(const Schedule& schedule, const vorn_model::CompactPrograms& programs,
                          std::span<const ProfileShape> shapes, const DeviceOptions& options) {
  return run_device(schedule, device_programs(programs, options), shapes, options,
                    [](std::size_t) { return std::vector<vorn_runtime::ProfileStep>{}; });
}

DeviceRun simulate_device(const Schedule& schedule, std::span<const LoweredTileProgram> programs,
                          std::vector<vorn_runtime::ProfileSteps>&& profiles,
                          const DeviceOptions& options) {
  return run_device(schedule, device_programs(programs, options), shapes_of(profiles), options,
                    [&](std::size_t tile) { return std::move(profiles[tile].steps); });
}

} // namespace vorn_workload
