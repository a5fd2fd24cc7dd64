/*
 * Generates workloads and pods, and runs programs on the simulated device, turning the results
 * into run records. A single program goes through simulate_run, which checks the device options,
 * computes the profile shapes, simulates and packs the result. A pod goes through
 * simulate_pod_runs, which hands the library's pod simulation one callback that runs a board and
 * another that receives the board's held run; simulate_pod_files wraps it to store runs and their
 * hashes. The device sees profile shapes as views, so the ProfileShapes behind them have to stay
 * alive while it runs.
 */
#include "simulated.hpp"

#include "error.hpp"
#include "io.hpp"
#include "pods.hpp"
#include "progress.hpp"

#include <vorn/files.hpp>
#include <vorn/text.hpp>
#include <vorn/validation.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

namespace vorn_profile {
namespace {

/// Refuses device options the program cannot take: the rules of a run's
/// device record (a slow tile the program does not have or in a phase that is
/// not one of its compute phases, a factor of 0, too many entries), and a
/// kernel factor for a kernel no command runs.
/// The kernels the program's commands run.
std::set<std::string_view> kernels_of(const LoadedProgram& program) {
  // The set holds views and not copies, so it is valid only while the program's names are; a
  // kernel run by many commands appears once.
  std::set<std::string_view> kernels;
  const auto& commands = program.model.commands();
  for (std::uint64_t phase = 0; phase < commands.phase_count(); ++phase) {
    for (std::size_t index = 0; index < commands.size(phase); ++index) {
      kernels.insert(commands.operation(phase, index));
    }
  }
  return kernels;
}

// Ends with a usage error at the first problem found. simulate_run calls it once;
// simulate_pod_runs calls it for each board it runs, since boards may run different programs and a
// tile or kernel of one need not exist in another.
void check_device_options(const LoadedProgram& program,
                          const vorn_workload::DeviceOptions& device) {
  // Turns a field of the device record into the option the user typed, so that messages speak of
  // the command line. An indexed slow tile 30 in phase 5 with 30000 extra cycles becomes "--slow
  // 30:5:30000"; without an index the table gives the bare option name, and a field outside the
  // table is shown as it is.
  const auto option = [&](std::string_view field, std::optional<std::size_t> index) {
    if (field == "slow_tiles" && index) {
      const auto& slow = device.slow_tiles[*index];
      return "--slow " + std::to_string(slow.tile) + ":" + std::to_string(slow.phase) + ":" +
             std::to_string(slow.extra_cycles);
    }
    if (field == "kernel_factors" && index) {
      const auto& kernel = device.kernel_factors[*index];
      return "--kernel-factor " + kernel.kernel + "=" + vorn_model::factor_text(kernel.factor);
    }
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> OPTIONS{
        {{"slow_tiles", "--slow"},
         {"kernel_factors", "--kernel-factor"},
         {"jitter_per_mille", "--jitter"},
         {"exchange_factor", "--exchange-factor"}}};
    const auto named = std::find_if(OPTIONS.begin(), OPTIONS.end(),
                                    [&](const auto& entry) { return entry.first == field; });
    return std::string(named == OPTIONS.end() ? field : named->second);
  };
  // Validates the same record that is later stored in the run, so options the run's own rules
  // forbid are caught before the simulation.
  const auto problems = vorn_validation::validate_device(vorn_workload::device_record(device),
                                                         program.model.outline(), option);
  if (!problems.empty()) {
    fail(Exit::Usage, "", problems.front().where + ": " + problems.front().what);
  }
  // The validation above is given only the program's outline, so kernel names are compared here
  // with those the commands run.
  const auto kernels = kernels_of(program);
  for (const auto& kernel : device.kernel_factors) {
    if (!kernels.contains(kernel.kernel)) {
      fail(Exit::Usage, "",
           "--kernel-factor: no command of the program runs kernel " +
               vorn_text::quoted_text(kernel.kernel));
    }
  }
}

/// The device's view of `shapes`, which must outlive it.
std::vector<vorn_workload::ProfileShape> device_shapes(const ProfileShapes& shapes) {
  std::vector<vorn_workload::ProfileShape> device;
  device.reserve(shapes.step_counts.size());
  const std::span<const vorn_runtime::ProfileBoundary> boundaries = shapes.boundaries;
  // Tile t owns the boundaries from boundary_begin[t] up to, not including, boundary_begin[t + 1],
  // so that array has one entry more than there are tiles. With offsets 0, 3, 7, tile 1 gets 4
  // boundaries starting at index 3.
  for (std::size_t tile = 0; tile < shapes.step_counts.size(); ++tile) {
    device.push_back({.boundaries = boundaries.subspan(shapes.boundary_begin[tile],
                                                       shapes.boundary_begin[tile + 1] -
                                                           shapes.boundary_begin[tile]),
                      .steps = shapes.step_counts[tile]});
  }
  return device;
}

} // namespace

vorn_model::CompactProgram generate_program(const Context& context,
                                            const WorkloadOptions& options) {
  Progress progress(context, "generating a " + std::to_string(options.tiles) + "-tile workload");
  vorn_workload::WorkloadShape shape;
  shape.tiles = options.tiles;
  shape.layers = options.layers;
  return vorn_workload::generate_compact_workload(options.seed, shape);
}

void write_program_file(const vorn_model::CompactProgram& program, const std::string& output,
                        bool force, OutputPlace place) {
  OutputFile file(output, force, place);
  // The text goes to the file piece by piece as it is produced, so the whole program text is not
  // built up here; commit follows only when write_program has returned.
  vorn_files::write_program(program, [&file](std::string_view text) { file.write(text); });
  file.commit();
}

vorn_model::Run simulate_run(const Context& context, const LoadedProgram& program,
                             vorn_runtime::ProfileGranularity granularity,
                             const vorn_workload::DeviceOptions& device) {
  // Comes before the profile shapes and the simulation, so refused options cost no work.
  check_device_options(program, device);
  const auto shapes = profile_shapes(context, program, granularity);
  const auto& programs = program.model.tile_programs();
  Progress progress(context, "simulating " + std::to_string(programs.size()) + " tiles");
  // device_shapes gives views into shapes, which is why shapes is a named local that lives past
  // this call.
  auto result = vorn_workload::simulate_device(program.model.bare_schedule(), programs,
                                               device_shapes(shapes), device);
  auto run = vorn_model::make_run(result.layout, program.model.outline().logical_tiles(),
                                  std::move(result.host_result), result.clock_hz, granularity,
                                  program.sha256);
  // The run carries the options it was made with, in the form check_device_options validated.
  run.device = vorn_workload::device_record(device);
  return run;
}

} // namespace vorn_profile

namespace vorn_profile {

namespace {

/// Whether a file named `name` is one of a pod's folder: its pod file, its
/// programs, its boards' runs, or a temporary of one of them.
bool pod_folder_file(std::string_view name) {
  const auto numbered = [&](std::string_view prefix, std::string_view suffix) {
    // The size test asks for at least one character between prefix and suffix: "run-12.vrun"
    // leaves "12", while "run-.vrun" is refused. Without it the empty middle would pass, as all_of
    // is true for an empty range.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() == prefix.size() + suffix.size()) {
      return false;
    }
    const auto number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return std::all_of(number.begin(), number.end(),
                       [](char digit) { return digit >= '0' && digit <= '9'; });
  };
  // These are the names write_generated_pod and simulate_pod_files give their files, so generating
  // again can replace a folder that already holds runs.
  return name == "pod.json" || name == "program.json" || numbered("program-", ".json") ||
         numbered("run-", ".vrun") || name.starts_with(TEMPORARY_PREFIX);
}

} // namespace

// Builds a pod in a folder: its program files, then pod.json, then the commit. Without a board
// count the pod has one board. The caller may widen the set of replaceable names through
// also_replaceable, which may be empty.
void write_generated_pod(const Context& context, const WorkloadOptions& options,
                         vorn_model::PodKind kind, const std::string& folder, bool force,
                         const std::function<bool(std::string_view name)>& also_replaceable) {
  const std::uint32_t boards = options.boards.value_or(1);
  Progress progress(context, "generating a pod of " + std::to_string(boards) + " boards");
  vorn_workload::WorkloadShape shape;
  shape.tiles = options.tiles;
  shape.layers = options.layers;
  // Written whole or not at all: a pod whose folder mixed new program files
  // with old ones would run.
  OutputFolder output(folder, force, [&](std::string_view name) {
    return pod_folder_file(name) || (also_replaceable && also_replaceable(name));
  });
  const auto program_name = [&](std::size_t index) {
    // Pipeline programs are numbered by index, while replicas share a single program.json whatever
    // the index.
    return kind == vorn_model::PodKind::Pipeline ? "program-" + std::to_string(index) + ".json"
                                                 : std::string("program.json");
  };
  // A pipeline's stages are written as they are made: together they may not
  // fit in memory.
  const auto write_one = [&](std::size_t index, const vorn_model::CompactProgram& program) {
    write_program_file(program, output.file(program_name(index)), false, OutputPlace::InFolder);
  };
  // Both generators report a shape or board count they cannot take as invalid_argument, which
  // becomes a usage error here.
  const auto work = [&] {
    try {
      return kind == vorn_model::PodKind::Pipeline
                 ? vorn_workload::generate_pipeline(options.seed, shape, boards, write_one)
                 : vorn_workload::generate_replicas(options.seed, shape, boards);
    } catch (const std::invalid_argument& failure) {
      fail(Exit::Usage, "", failure.what());
    }
  }();
  // generate_replicas is given no writer, so its program reaches the folder through this loop.
  for (std::size_t index = 0; index < work.programs.size(); ++index) {
    write_one(index, work.programs[index]);
  }
  vorn_model::Pod pod{.kind = work.kind, .boards = {}, .synchronizations = work.synchronizations};
  // Boards point to programs by index, so several boards may name the same file. No run is
  // recorded yet; simulate_pod_files fills that in.
  for (const std::size_t program : work.board_programs) {
    pod.boards.push_back({.program = program_name(program), .run = std::nullopt});
  }
  write_pod_file(pod, output.file("pod.json"), false, OutputPlace::InFolder);
  output.commit();
}

// Runs the pod's boards and passes each finished run to done. Board numbers and factors are
// checked before the first simulation; the options of a single board are checked just before that
// board runs.
void simulate_pod_runs(const Context& context, const LoadedPod& loaded,
                       vorn_runtime::ProfileGranularity granularity,
                       const vorn_workload::DeviceOptions& device, const PodPlants& plants,
                       const std::function<void(vorn_model::BoardNumber, vorn_model::Run)>& done) {
  const auto board_count = loaded.pod.boards.size();
  const auto check_board = [&](std::string_view option, vorn_model::BoardNumber board) {
    if (board >= board_count) {
      fail(Exit::Usage, "",
           std::string(option) + ": board " + std::to_string(board) +
               " is not in the pod (boards 0 to " + std::to_string(board_count - 1) + ")");
    }
  };
  for (const auto board : plants.slow_boards) {
    check_board("--slow", board);
  }
  std::map<vorn_model::BoardNumber, vorn_model::Factor> slowed;
  for (const auto& [board, factor] : plants.slow_boards_by_factor) {
    check_board("--slow-board", board);
    // try_emplace keeps the factor given first, so the message can show both. Equal factors are
    // refused too.
    if (const auto [first, added] = slowed.try_emplace(board, factor); !added) {
      fail(Exit::Usage, "",
           "--slow-board: board " + std::to_string(board) + " is given two factors, " +
               vorn_model::factor_text(first->second) + " and " + vorn_model::factor_text(factor) +
               ": give each board one (the product of the two, if both are meant)");
    }
    // options_of writes a slowed board's factor into these same fields: it would add second
    // entries for kernels already listed and overwrite the exchange factor.
    if (!device.kernel_factors.empty() || !(device.exchange_factor == vorn_model::Factor{})) {
      fail(Exit::Usage, "",
           "--slow-board scales every kernel and exchange of its board: give it without "
           "--kernel-factor and --exchange-factor");
    }
  }
  const auto& slow_boards = plants.slow_boards;
  // The program of the board being run and its profiles' shapes, kept while
  // the next board runs the same program (every replica does).
  struct Current {
    std::string path;
    std::optional<LoadedProgram> program;
    ProfileShapes shapes;
    std::vector<vorn_workload::ProfileShape> device;
  } current;
  // Returns the one cached entry, loading the program only when the path differs from the last. A
  // call for a board with another program replaces what earlier references show.
  const auto program_of = [&](vorn_model::BoardNumber board) -> Current& {
    const auto path = loaded.board_file(loaded.pod.boards[board].program);
    if (!current.program || current.path != path) {
      // The old program and shapes are released before the next are loaded, so two programs are
      // not held at once. The views in device are made from current.shapes after it is in place,
      // and have to be rebuilt whenever it changes.
      current.program.reset();
      current.device.clear();
      current.shapes = {};
      current.program.emplace(load_program(context, path));
      current.shapes = profile_shapes(context, *current.program, granularity);
      current.device = device_shapes(current.shapes);
      current.path = path;
    }
    return current;
  };
  // Narrows the pod's options to one board: its own slow tiles, its own seed, its place in the pod
  // and its slow-board factor.
  const auto options_of = [&](vorn_model::BoardNumber board,
                              const std::optional<vorn_model::PodBoardRecord>& pod) {
    auto options = device;
    options.slow_tiles.clear();
    for (std::size_t index = 0; index < device.slow_tiles.size(); ++index) {
      // slow_boards runs parallel to device.slow_tiles: entry i names the board of slow tile i.
      // The tile of --slow 2/30:5:30000 is therefore kept for board 2 alone.
      if (slow_boards[index] == board) {
        options.slow_tiles.push_back(device.slow_tiles[index]);
      }
    }
    // Gives replicas different jitter while staying repeatable: with seed 7, board 0 uses 7 and
    // board 2 uses 9.
    options.seed = device.seed + board;
    options.pod = pod;
    if (const auto factor = slowed.find(board); factor != slowed.end()) {
      // A slow board is expressed as one factor for each kernel its program runs plus the exchange
      // factor. The names are copied, as kernels_of returns views into the program.
      for (const auto& kernel : kernels_of(*program_of(board).program)) {
        options.kernel_factors.push_back({std::string(kernel), factor->second});
      }
      options.exchange_factor = factor->second;
    }
    return options;
  };
  const auto clocks = vorn_workload::board_clocks(device.seed, board_count);
  // The options of the board last run, which its run file records.
  vorn_workload::DeviceOptions last_options;
  const auto run = [&](vorn_model::BoardNumber board,
                       const std::optional<vorn_model::PodBoardRecord>& pod) {
    auto& board_program = program_of(board);
    const auto options = options_of(board, pod);
    // Kept for the callback below, which records these options in the held run; it relies on that
    // board being the last one run.
    last_options = options;
    check_device_options(*board_program.program, options);
    Progress progress(context, "simulating board " + std::to_string(board) + " of " +
                                   std::to_string(board_count) +
                                   (pod ? ", held by the pod" : ", alone"));
    return vorn_workload::simulate_device(board_program.program->model.bare_schedule(),
                                          board_program.program->model.tile_programs(),
                                          board_program.device, options);
  };
  try {
    static_cast<void>(vorn_workload::simulate_pod(
        loaded.pod, clocks, plants.link_factor, run,
        [&](vorn_model::BoardNumber board, vorn_workload::DeviceRun held) {
          // Usually finds the program still cached from the simulation just done, and takes the
          // logical tiles and program hash from it.
          auto& board_program = program_of(board);
          auto record = vorn_model::make_run(held.layout,
                                             board_program.program->model.outline().logical_tiles(),
                                             std::move(held.host_result), held.clock_hz,
                                             granularity, board_program.program->sha256);
          record.device = vorn_workload::device_record(last_options);
          done(board, std::move(record));
        }));
  } catch (const std::invalid_argument& error) {
    // An invalid_argument from the pod simulation is reported as bad data in the pod file, not as
    // wrong usage.
    fail(Exit::DataError, loaded.path, error.what());
  }
}

void simulate_pod_files(const Context& context, const std::string& pod_path,
                        vorn_runtime::ProfileGranularity granularity,
                        const vorn_workload::DeviceOptions& device, const PodPlants& plants,
                        bool force) {
  auto loaded = load_pod(context, pod_path, false);
  const auto run_name = [](vorn_model::BoardNumber board) {
    return "run-" + std::to_string(board) + ".vrun";
  };
  // All run files are looked at before any board is simulated, so a file left from before does not
  // stop the work halfway.
  for (vorn_model::BoardNumber board = 0; board < loaded.pod.boards.size(); ++board) {
    const auto path = loaded.board_file(run_name(board));
    if (!force && std::filesystem::exists(path)) {
      fail(Exit::CannotCreate, path, "exists; --force replaces it");
    }
  }
  simulate_pod_runs(context, loaded, granularity, device, plants,
                    [&](vorn_model::BoardNumber board, const vorn_model::Run& record) {
                      std::string bytes;
                      vorn_files::write_run(record, bytes);
                      write_output(loaded.board_file(run_name(board)), bytes, force);
                      // Only the run fields of existing boards change here, so the pod being
                      // simulated keeps its boards and programs. The hash is taken from the very
                      // bytes written, and open_board later compares the run file with it.
                      loaded.pod.boards[board].run = run_name(board);
                      loaded.pod.boards[board].run_sha256 = vorn_files::sha256_hex(std::span(
                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
                    });
  // Written once, after the boards' runs, so a simulation that fails leaves the pod file as it
  // was. It replaces the file regardless of force, since the pod was loaded from this path.
  write_pod_file(loaded.pod, pod_path, true);
}

} // namespace vorn_profile
