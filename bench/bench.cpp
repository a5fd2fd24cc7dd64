// Benchmarks of whole-board work on generated r816 workloads. Every benchmark
// times its subject and a reference side by side in the same iterations and
// reports their ratio as a counter, so that machine noise hits both alike.
//
// The process keeps the memory it frees (see main): otherwise glibc gives the
// previous run's heap back to the kernel whenever its top is free, the next run
// pays a page fault for every page again, and which side of a ratio pays them
// depends on the order in which a build happens to allocate, not on its work.
#include <vorn/analysis.hpp>
#include <vorn/board.hpp>
#include <vorn/diagnosis.hpp>
#include <vorn/exporters.hpp>
#include <vorn/files.hpp>
#include <vorn/pod_analysis.hpp>
#include <vorn/runtime/reference.hpp>
#include <vorn/timeline.hpp>
#include <vorn/workload.hpp>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using vorn_runtime::ProfileGranularity;
using vorn_workload::WorkloadShape;

constexpr std::uint64_t SEED = 2026;

WorkloadShape board_shape(std::uint32_t layers, std::uint32_t scratch_allocations = 2) {
  return WorkloadShape{.tiles = vorn_exchange::R816.tile_count,
                       .layers = layers,
                       .gemm_commands_per_tile = 3,
                       .epochs_per_exchange = 3,
                       .transfers_per_tile = 2,
                       .idle_per_mille = 125,
                       .scratch_allocations = scratch_allocations};
}

/// Workloads are generated once per shape and shared by the benchmarks.
const vorn_model::Program& workload(std::uint32_t layers, std::uint32_t scratch_allocations = 2) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<vorn_model::Program>>
      cache;
  auto& entry = cache[{layers, scratch_allocations}];
  if (!entry) {
    entry = std::make_unique<vorn_model::Program>(
        vorn_workload::generate_workload(SEED, board_shape(layers, scratch_allocations)));
  }
  return *entry;
}

template <class Work> double seconds(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Work> double seconds_on(int threads, Work&& work) {
  tbb::task_arena arena(threads);
  return arena.execute([&] { return seconds(work); });
}

/// Time to compute `work()` on `threads` cores; the result is kept until after
/// the clock stops, so that no measurement includes freeing a result.
template <class Work> double compute_seconds(int threads, Work&& work) {
  std::optional<decltype(work())> result;
  return seconds_on(threads, [&] { result.emplace(work()); });
}

auto board_profile(const vorn_model::Program& work,
                   ProfileGranularity granularity = ProfileGranularity::Phase) {
  return vorn_runtime::profile_board(work.graph.schedule, work.programs, granularity);
}

/// Heap bytes a string holds beyond its own object (libstdc++ keeps up to 15
/// characters inside it).
std::uint64_t heap_bytes(const std::string& text) {
  return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

/// Bytes a decoded report holds, its sample records and everything they own.
std::uint64_t report_bytes(const vorn_package::ProfileReport& report) {
  std::uint64_t bytes = report.tiles.capacity() * sizeof(vorn_package::TileProfile);
  for (const auto& tile : report.tiles) {
    bytes += tile.samples.capacity() * sizeof(vorn_package::CycleSample);
    for (const auto& sample : tile.samples) {
      const auto& step = sample.step;
      bytes += heap_bytes(step.operation) + heap_bytes(step.kernel) +
               step.metadata.capacity() * sizeof(vorn_package::ProfileMetadata);
      for (const auto& entry : step.metadata) {
        bytes += heap_bytes(entry.name) + heap_bytes(entry.value);
      }
    }
  }
  return bytes;
}

/// Ratio of two accumulated times, set as the benchmark's counter.
void report_ratio(benchmark::State& state, const char* name, double subject, double reference) {
  state.counters[name] = subject / reference;
}

/// An accumulated time as milliseconds per iteration, so that a moved ratio
/// shows which of its sides moved.
void report_ms(benchmark::State& state, const char* name, double accumulated) {
  state.counters[name] = 1e3 * accumulated / static_cast<double>(state.iterations());
}

/// profile_board on one core against building the same steps from ready
/// strings (copying its output).
void profile_board_against_materialising(benchmark::State& state) {
  const auto& work = workload(8);
  double board = 0;
  double copy = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    std::vector<vorn_runtime::ProfileSteps> profiles;
    board += seconds_on(1, [&] { profiles = board_profile(work); });
    copy += compute_seconds(1, [&] { return profiles; });
    steps = 0;
    for (const auto& profile : profiles) {
      steps += profile.steps.size();
    }
  }
  report_ratio(state, "board/materialise", board, copy);
  report_ms(state, "board_ms", board);
  report_ms(state, "copy_ms", copy);
  state.counters["steps"] = static_cast<double>(steps);
}

/// profile_board against profile_steps tile by tile, both on one core and with
/// the board on every core.
void profile_board_against_per_tile(benchmark::State& state) {
  const auto& work = workload(8);
  double board_one_core = 0;
  double board_all_cores = 0;
  double per_tile = 0;
  for (auto _ : state) {
    board_one_core += compute_seconds(1, [&] { return board_profile(work); });
    board_all_cores += compute_seconds(tbb::this_task_arena::max_concurrency(),
                                       [&] { return board_profile(work); });
    per_tile += compute_seconds(1, [&] {
      std::vector<vorn_runtime::ProfileSteps> profiles;
      profiles.reserve(work.programs.size());
      for (const auto& program : work.programs) {
        profiles.push_back(
            vorn_runtime::profile_steps(work.graph.schedule, program, ProfileGranularity::Phase));
      }
      return profiles;
    });
  }
  report_ratio(state, "board1/per_tile", board_one_core, per_tile);
  report_ratio(state, "board/per_tile", board_all_cores, per_tile);
  report_ms(state, "board1_ms", board_one_core);
  report_ms(state, "per_tile_ms", per_tile);
}

/// profile_board on two cores against one. Each iteration runs one, two, two,
/// one: whichever runs first meets the memory the previous run freed (or the
/// kernel's fresh pages), and the order would otherwise favour one side.
void profile_board_speed_up(benchmark::State& state) {
  const auto& work = workload(8);
  double one = 0;
  double two = 0;
  for (auto _ : state) {
    one += compute_seconds(1, [&] { return board_profile(work); });
    two += compute_seconds(2, [&] { return board_profile(work); });
    two += compute_seconds(2, [&] { return board_profile(work); });
    one += compute_seconds(1, [&] { return board_profile(work); });
  }
  report_ratio(state, "speed_up_1_to_2", one, two);
  report_ms(state, "one_core_ms", one / 2);
  report_ms(state, "two_cores_ms", two / 2);
}

/// profile_board's time for twice the phases over its time for the phases.
void profile_board_growth_in_phases(benchmark::State& state) {
  const auto& small = workload(6);
  const auto& large = workload(12);
  double at_n = 0;
  double at_2n = 0;
  for (auto _ : state) {
    at_n += compute_seconds(1, [&] { return board_profile(small); });
    at_2n += compute_seconds(1, [&] { return board_profile(large); });
  }
  report_ratio(state, "time_2n/time_n", at_2n, at_n);
  state.counters["phases_n"] = static_cast<double>(small.graph.schedule.phases.size());
}

/// The memory profile's time for twice the allocations over its time for the
/// allocations, phases unchanged.
void memory_profile_growth_in_allocations(benchmark::State& state) {
  const auto& small = workload(8, 8);
  const auto& large = workload(8, 24);
  double at_n = 0;
  double at_2n = 0;
  for (auto _ : state) {
    at_n += compute_seconds(1, [&] { return vorn_runtime::allocator_memory_profile(small.graph); });
    at_2n +=
        compute_seconds(1, [&] { return vorn_runtime::allocator_memory_profile(large.graph); });
  }
  report_ratio(state, "time_2n/time_n", at_2n, at_n);
  state.counters["allocations_n"] = static_cast<double>(small.graph.schedule.allocations.size());
  state.counters["allocations_2n"] = static_cast<double>(large.graph.schedule.allocations.size());
}

/// The direct memory profile against the indexed one on one core, at a size
/// where the direct scans take seconds.
void memory_profile_direct_against_indexed(benchmark::State& state) {
  const auto& work = workload(8);
  double direct = 0;
  double indexed = 0;
  for (auto _ : state) {
    indexed +=
        compute_seconds(1, [&] { return vorn_runtime::allocator_memory_profile(work.graph); });
    direct += compute_seconds(
        1, [&] { return vorn_runtime::reference::allocator_memory_profile(work.graph); });
  }
  report_ratio(state, "direct/indexed", direct, indexed);
  state.counters["direct_seconds"] = direct / static_cast<double>(state.iterations());
  state.counters["allocations"] = static_cast<double>(work.graph.schedule.allocations.size());
}

/// Decoding on one core against copying the steps alone, and the bytes the
/// report holds per decoded sample.
void decode_against_copying_steps(benchmark::State& state) {
  const auto& work = workload(8);
  const auto profiles = board_profile(work);
  const auto run =
      vorn_workload::simulate_device(work.graph.schedule, work.programs, profiles, true);
  double decode = 0;
  double copy = 0;
  double board_decode = 0;
  std::uint64_t bytes = 0;
  std::uint64_t samples = 0;
  // The first of the two in an iteration lays its result out in memory the
  // process has just given back, which costs it about as much as the copy
  // itself: the two take turns at going first, and each result is kept to the
  // end of the iteration.
  bool decode_first = true;
  for (auto _ : state) {
    vorn_runtime::Result<vorn_package::ProfileReport> report =
        std::unexpected(vorn_runtime::Error("not decoded"));
    std::vector<std::vector<vorn_package::ProfileStep>> steps;
    const auto time_decode = [&] {
      decode += seconds_on(1, [&] { report = run.layout.decode(run.host_result, run.clock_hz); });
    };
    const auto time_copy = [&] {
      copy += seconds_on(1, [&] {
        steps.reserve(run.layout.tiles.size());
        for (const auto& tile : run.layout.tiles) {
          steps.push_back(tile.steps);
        }
      });
    };
    if (decode_first) {
      time_decode();
      time_copy();
    } else {
      time_copy();
      time_decode();
    }
    decode_first = !decode_first;
    bytes = report_bytes(*report);
    samples = 0;
    for (const auto& tile : report->tiles) {
      samples += tile.samples.size();
    }
    board_decode += compute_seconds(tbb::this_task_arena::max_concurrency(), [&] {
      return vorn_runtime::decode_board(run.layout, run.host_result, run.clock_hz);
    });
  }
  report_ratio(state, "decode/copy", decode, copy);
  report_ratio(state, "decode_board/copy", board_decode, copy);
  state.counters["bytes_per_sample"] = static_cast<double>(bytes) / static_cast<double>(samples);
}

/// Reading and writing the program file of the demo's full board, each against
/// profile_board of the same program on one core.
void program_file_against_profile_board(benchmark::State& state) {
  // A copy, laid out afresh in memory as a program read from a file would be.
  const vorn_model::Program program = workload(4);
  double board = 0;
  double write = 0;
  double load = 0;
  double board_two_cores = 0;
  double load_two_cores = 0;
  std::size_t bytes = 0;
  // Writing goes to a sink that keeps its buffer between iterations, as a file
  // would take the blocks.
  std::string text;
  for (auto _ : state) {
    board += compute_seconds(1, [&] { return board_profile(program); });
    board_two_cores += compute_seconds(2, [&] { return board_profile(program); });
    text.clear();
    write += seconds([&] {
      vorn_files::write_program(program, [&](std::string_view block) { text.append(block); });
    });
    bytes = text.size();
    // Read as the commands read it, each tile's lowered program held compactly.
    load += compute_seconds(1, [&] { return vorn_files::read_compact_program(text); });
    // The tiles' programs, phases and allocations are read on every core.
    load_two_cores += compute_seconds(2, [&] { return vorn_files::read_compact_program(text); });
  }
  report_ms(state, "profile_board_ms", board);
  report_ms(state, "load_ms", load);
  report_ms(state, "write_ms", write);
  report_ms(state, "load_two_cores_ms", load_two_cores);
  report_ratio(state, "load/profile_board", load, board);
  report_ratio(state, "load/profile_board_two_cores", load_two_cores, board_two_cores);
  report_ratio(state, "write/profile_board", write, board);
  state.counters["file_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

/// Peak resident memory of the process so far, in MiB.
double peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// A simulated run of `work` at `granularity`, loaded as a command loads it:
/// the profiles are held once, by the run model.
struct SimulatedRun {
  vorn_model::ProgramModel program;
  vorn_workload::DeviceRun device;
  vorn_model::RunModel run;

  SimulatedRun(const vorn_model::Program& work, ProfileGranularity granularity,
               const vorn_workload::DeviceOptions& options)
      : SimulatedRun(work, board_profile(work, granularity), granularity, options) {}
  SimulatedRun(const SimulatedRun&) = delete;
  SimulatedRun& operator=(const SimulatedRun&) = delete;

  [[nodiscard]] std::uint64_t samples() const {
    std::uint64_t count = 0;
    for (std::size_t index = 0; index < run.tile_count(); ++index) {
      count += run.steps(index).size();
    }
    return count;
  }

  [[nodiscard]] double decode_board_seconds() const {
    return compute_seconds(tbb::this_task_arena::max_concurrency(), [&] {
      return vorn_runtime::decode_board(device.layout, device.host_result, device.clock_hz);
    });
  }

private:
  SimulatedRun(const vorn_model::Program& work, std::vector<vorn_runtime::ProfileSteps> profiles,
               ProfileGranularity granularity, const vorn_workload::DeviceOptions& options)
      : program(work), device(vorn_workload::simulate_device(work.graph.schedule, work.programs,
                                                             profiles, options)),
        run(program,
            vorn_model::make_run(device.layout, program.outline().logical_tiles(),
                                 device.host_result, device.clock_hz, granularity,
                                 std::string(64, '0')),
            vorn_model::CompactProfile::of(profiles)) {}
};

/// Exporting a step-granularity full board of over five million samples as
/// Chrome trace JSON and as a Perfetto trace, against decode_board of the same
/// run (all cores each). The export runs first, so that the peak resident
/// memory it adds is seen before decode_board materialises the report.
void export_against_decode_board(benchmark::State& state) {
  vorn_workload::WorkloadShape shape = board_shape(9);
  shape.epochs_per_exchange = 100;
  const auto work = vorn_workload::generate_workload(SEED, shape);
  const SimulatedRun simulated(work, ProfileGranularity::Step, vorn_workload::DeviceOptions());
  const auto timeline =
      vorn_timeline::Timeline::build(simulated.run, vorn_timeline::TimeUnit::Nanoseconds);
  const auto samples = simulated.samples();
  double chrome = 0;
  double perfetto = 0;
  double decode = 0;
  std::uint64_t chrome_bytes = 0;
  std::uint64_t perfetto_bytes = 0;
  double before_export = 0;
  double after_export = 0;
  double after_decode = 0;
  for (auto _ : state) {
    // The sinks count bytes as a file would take them, keeping none.
    before_export = peak_resident_mib();
    chrome += seconds([&] {
      chrome_bytes = 0;
      static_cast<void>(vorn_exporters::write_chrome_trace(
          *timeline, [&](std::string_view bytes) { chrome_bytes += bytes.size(); }));
    });
    perfetto += seconds([&] {
      perfetto_bytes = 0;
      static_cast<void>(vorn_exporters::write_perfetto_trace(
          *timeline, [&](std::string_view bytes) { perfetto_bytes += bytes.size(); }));
    });
    after_export = peak_resident_mib();
    decode += simulated.decode_board_seconds();
    after_decode = peak_resident_mib();
  }
  state.counters["samples"] = static_cast<double>(samples);
  report_ms(state, "chrome_ms", chrome);
  report_ms(state, "perfetto_ms", perfetto);
  report_ms(state, "decode_board_ms", decode);
  report_ratio(state, "chrome/decode_board", chrome, decode);
  state.counters["perfetto/chrome_bytes"] =
      static_cast<double>(perfetto_bytes) / static_cast<double>(chrome_bytes);
  state.counters["chrome_mib"] = static_cast<double>(chrome_bytes) / (1024.0 * 1024.0);
  state.counters["peak_before_export_mib"] = before_export;
  state.counters["peak_after_export_mib"] = after_export;
  state.counters["peak_after_decode_board_mib"] = after_decode;
}

/// The summary's work on the demo's run (the whole board, phase granularity,
/// a slow tile and jitter): the timeline, the memory profile and the analysis,
/// against decode_board of the same run (all cores each).
void summary_against_decode_board(benchmark::State& state) {
  vorn_workload::WorkloadShape shape;
  const auto work = vorn_workload::generate_workload(1, shape);
  vorn_workload::DeviceOptions options;
  options.slow_tiles = {{981, 5, 30'000}};
  options.jitter_per_mille = 20;
  options.seed = 1;
  const SimulatedRun simulated(work, ProfileGranularity::Phase, options);
  double summary = 0;
  double decode = 0;
  for (auto _ : state) {
    summary += seconds([&] {
      const auto timeline =
          vorn_timeline::Timeline::build(simulated.run, vorn_timeline::TimeUnit::Cycles);
      const auto memory = vorn_runtime::allocator_memory_profile(work.graph);
      benchmark::DoNotOptimize(vorn_analysis::analyse(*timeline, *memory, 5));
    });
    decode += simulated.decode_board_seconds();
  }
  report_ms(state, "summary_ms", summary);
  report_ms(state, "decode_board_ms", decode);
  report_ratio(state, "summary/decode_board", summary, decode);
}

/// The diagnosis of a step-granularity whole board (20 layers, a slow tile
/// and jitter): the run's shape, the critical path and the findings, against
/// the analysis of the same run (the timeline and `analyse`); one what-if
/// replay (the shape and `replay`) against decode_board of the run.
void diagnosis_against_analysis(benchmark::State& state) {
  const auto work = vorn_workload::generate_workload(SEED, board_shape(20));
  vorn_workload::DeviceOptions options;
  options.slow_tiles = {{700, 9, 20'000}};
  options.jitter_per_mille = 20;
  options.seed = 3;
  const SimulatedRun simulated(work, ProfileGranularity::Step, options);
  const auto memory = vorn_runtime::allocator_memory_profile(work.graph);
  double analysis = 0;
  double diagnosis = 0;
  double replay = 0;
  double decode = 0;
  for (auto _ : state) {
    std::optional<vorn_timeline::Timeline> timeline;
    std::optional<vorn_analysis::Analysis> analysed;
    analysis += seconds([&] {
      timeline.emplace(
          *vorn_timeline::Timeline::build(simulated.run, vorn_timeline::TimeUnit::Cycles));
      analysed.emplace(*vorn_analysis::analyse(*timeline, *memory, 5));
    });
    diagnosis += seconds([&] {
      const auto shape = vorn_analysis::RunShape::of(*timeline);
      benchmark::DoNotOptimize(vorn_analysis::diagnose(*shape, *analysed, memory->memory_size));
    });
    replay += seconds([&] {
      const auto shape = vorn_analysis::RunShape::of(*timeline);
      vorn_analysis::Edits edits;
      edits.tiles.push_back({700, 9, -20'000});
      benchmark::DoNotOptimize(vorn_analysis::replay(*shape, edits));
    });
    decode += simulated.decode_board_seconds();
  }
  state.counters["samples"] = static_cast<double>(simulated.samples());
  report_ms(state, "analysis_ms", analysis);
  report_ms(state, "diagnosis_ms", diagnosis);
  report_ms(state, "replay_ms", replay);
  report_ms(state, "decode_board_ms", decode);
  report_ratio(state, "diagnosis/analysis", diagnosis, analysis);
  report_ratio(state, "replay/decode_board", replay, decode);
}

/// The SQLite export of a step-granularity whole board of over a million
/// samples, against writing the Chrome trace JSON of the same run.
void sqlite_against_chrome(benchmark::State& state) {
  WorkloadShape shape = board_shape(4);
  shape.epochs_per_exchange = 42;
  const auto work = vorn_workload::generate_workload(SEED, shape);
  const SimulatedRun simulated(work, ProfileGranularity::Step, vorn_workload::DeviceOptions());
  const auto timeline =
      vorn_timeline::Timeline::build(simulated.run, vorn_timeline::TimeUnit::Nanoseconds);
  const auto memory = vorn_runtime::allocator_memory_profile(work.graph);
  const auto samples = simulated.samples();
  const auto path =
      std::filesystem::temp_directory_path() / ("vorn-bench-" + std::to_string(::getpid()) + ".db");
  double sqlite = 0;
  double chrome = 0;
  std::uint64_t chrome_bytes = 0;
  for (auto _ : state) {
    std::filesystem::remove(path);
    sqlite += seconds([&] {
      if (!vorn_exporters::write_database(path.string(), *timeline, *memory)) {
        state.SkipWithError("the database could not be written");
      }
    });
    chrome += seconds([&] {
      chrome_bytes = 0;
      static_cast<void>(vorn_exporters::write_chrome_trace(
          *timeline, [&](std::string_view bytes) { chrome_bytes += bytes.size(); }));
    });
  }
  const auto database_bytes = std::filesystem::file_size(path);
  std::filesystem::remove(path);
  state.counters["samples"] = static_cast<double>(samples);
  report_ms(state, "sqlite_ms", sqlite);
  report_ms(state, "chrome_ms", chrome);
  state.counters["database_mib"] = static_cast<double>(database_bytes) / (1024.0 * 1024.0);
  state.counters["chrome_mib"] = static_cast<double>(chrome_bytes) / (1024.0 * 1024.0);
  report_ratio(state, "sqlite/chrome", sqlite, chrome);
}

/// The pod's analysis (clocks aligned, the pod's synchronizations, its
/// critical path and the waiting charged, then a replay of the pod aligned and
/// analysed again) over 16 boards' tables the size of a 100-layer run's (101
/// pod synchronizations, 40,000 stretches of path a board), against copying
/// those tables; `ms_per_board` is the time a board.
void pod_analysis_against_copying_tables(benchmark::State& state) {
  constexpr vorn_model::BoardNumber BOARDS = 16;
  constexpr std::size_t SYNCHRONIZATIONS = 101;
  constexpr std::size_t STRETCHES = 40'000;
  constexpr std::uint64_t LENGTH = 40'000'000;
  vorn_model::Pod pod{.kind = vorn_model::PodKind::Replicas, .boards = {}, .synchronizations = {}};
  for (vorn_model::BoardNumber board = 0; board < BOARDS; ++board) {
    pod.boards.push_back({"program.json", "run-" + std::to_string(board) + ".vrun"});
  }
  for (std::size_t index = 0; index < SYNCHRONIZATIONS; ++index) {
    vorn_model::PodSynchronization sync;
    for (vorn_model::BoardNumber board = 0; board < BOARDS; ++board) {
      sync.participants.push_back({.board = board, .phase = 4 * index + 2, .epoch = 0});
      sync.transfers.push_back(
          {.source_board = board, .destination_board = (board + 1) % BOARDS, .bytes = 1 << 20});
    }
    pod.synchronizations.push_back(std::move(sync));
  }
  // Every board's free run, then the pod's timing from it on drifting clocks,
  // as the device makes it: what a measured pod's tables hold.
  const auto clocks = vorn_workload::board_clocks(SEED, BOARDS);
  std::vector<vorn_analysis::BoardFree> free;
  for (vorn_model::BoardNumber board = 0; board < BOARDS; ++board) {
    vorn_analysis::BoardFree one;
    for (std::size_t index = 0; index < SYNCHRONIZATIONS; ++index) {
      const auto at = (index + 1) * (LENGTH / (SYNCHRONIZATIONS + 1)) + board * 997 % 5000;
      one.arrivals.push_back(at);
      one.last_tiles.push_back(static_cast<vorn_model::LogicalTile>(board * 31 % 1472));
      one.ready.push_back(at + vorn_workload::DEVICE_SYNC_CYCLES);
    }
    one.length = LENGTH;
    free.push_back(std::move(one));
  }
  vorn_analysis::PodDevice device{.clocks = clocks,
                                  .links = std::vector<std::uint64_t>(SYNCHRONIZATIONS, 18'000),
                                  .recorded = true};
  auto boards = vorn_analysis::replay_pod(pod, free, device, std::nullopt);
  for (auto& board : boards) {
    for (std::size_t index = 0; index < STRETCHES; ++index) {
      board.path.push_back(
          {.tile = static_cast<vorn_model::LogicalTile>(index % 1472),
           .start = index * (board.length / STRETCHES),
           .end = index + 1 == STRETCHES ? board.length : (index + 1) * (board.length / STRETCHES),
           .phase = static_cast<std::uint32_t>(index * 404 / STRETCHES),
           .name = index % 3 == 0 ? "exchange" : "gemm_f32_accumulate"});
    }
    board.own_cost = vorn_workload::DEVICE_SYNC_CYCLES;
  }
  double analysis = 0;
  double copying = 0;
  for (auto _ : state) {
    analysis += seconds([&] {
      const auto alignment = vorn_analysis::align_pod(pod, boards);
      const auto analysed = vorn_analysis::analyse_pod(pod, boards, *alignment);
      auto replayed = vorn_analysis::replay_pod(
          pod, free, vorn_analysis::pod_device(pod, boards, *alignment, analysed), std::nullopt);
      const auto predicted = vorn_analysis::align_pod(pod, replayed);
      benchmark::DoNotOptimize(vorn_analysis::analyse_pod(pod, replayed, *predicted));
    });
    copying += seconds([&] {
      auto copy = boards;
      benchmark::DoNotOptimize(copy);
    });
  }
  report_ms(state, "ms_per_board", analysis / BOARDS);
  report_ratio(state, "analysis/copying_tables", analysis, copying);
}

BENCHMARK(profile_board_against_materialising)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(profile_board_against_per_tile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(profile_board_speed_up)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(profile_board_growth_in_phases)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(memory_profile_growth_in_allocations)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(memory_profile_direct_against_indexed)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(decode_against_copying_steps)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(program_file_against_profile_board)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(diagnosis_against_analysis)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(export_against_decode_board)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(summary_against_decode_board)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(sqlite_against_chrome)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(pod_analysis_against_copying_tables)->Unit(benchmark::kMillisecond)->Iterations(3);

/// Tells glibc to keep freed memory in the process: no trimming of the heap's
/// top, and blocks up to glibc's largest mmap threshold (32 MiB) from the heap,
/// not from mappings that are unmapped on free; and to grow a heap 64 MiB at a
/// time, so that threads allocating at once seldom wait on each other's
/// mprotect. vorn-profile does the same. Says so in the report's context.
void keep_freed_memory() {
  constexpr int MOST_MMAP_THRESHOLD = 32 * 1024 * 1024;
  constexpr int HEAP_GROWTH = 64 * 1024 * 1024;
  const bool kept = mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1 &&
                    mallopt(M_MMAP_THRESHOLD, MOST_MMAP_THRESHOLD) == 1 &&
                    mallopt(M_TOP_PAD, HEAP_GROWTH) == 1;
  if (!kept) {
    std::fprintf(stderr, "vorn-bench: the allocator refused to keep freed memory; "
                         "ratios include page faults\n");
  }
  benchmark::AddCustomContext(
      "freed_memory", kept ? "kept (no trim, mmap above 32 MiB, heaps grown 64 MiB at a time)"
                           : "allocator default");
}

} // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
