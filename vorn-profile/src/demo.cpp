// vorn-profile demo: the whole road on a generated workload. It writes the
// program file, runs it on the simulated device, writes the run file, reads
// both back as any other user of the files would, decodes the report and
// prints what the run did.
#include "error.hpp"
#include "exporters.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "pipeline.hpp"
#include "pod_export.hpp"
#include "pod_summary.hpp"
#include "run_tables.hpp"
#include "simulated.hpp"
#include "summary_text.hpp"
#include "table.hpp"

#include <vorn/files.hpp>

#include <algorithm>
#include <filesystem>

namespace vorn_profile {
namespace {

namespace fs = std::filesystem;

/// What the run did, in a few lines; the times are the analysis's.
std::string headline(const LoadedProgram& program, const LoadedRun& run,
                     const vorn_analysis::Analysis& analysis) {
  // One sample is counted for each step of each tile, so 64 tiles with 10 steps each make 640
  // samples, whichever way the counters were taken.
  std::uint64_t samples = 0;
  for (std::size_t index = 0; index < run.model.tile_count(); ++index) {
    samples += run.model.steps(index).size();
  }
  const auto& schedule = program.model.bare_schedule();
  const auto us = [&](std::uint64_t cycles) {
    return microseconds_text(cycles, analysis.clock_hz);
  };
  std::string out;
  out += "Profiled " + number_text(run.model.tile_count()) + " tiles of the r816 board through " +
         number_text(schedule.phases.size()) + " phases at " +
         std::string(vorn_model::granularity_name(run.model.run().granularity)) +
         " granularity: " + number_text(samples) + " samples\n";
  out += "Run length: " + number_text(analysis.run_cycles) +
         " cycles = " + us(analysis.run_cycles) + " us at " + clock_text(analysis.clock_hz) + "\n";
  // max_element returns the first of equal maxima, so on a tie the earlier phase is named. With no
  // phases it returns end(), and the line about the longest phase is left out.
  const auto longest =
      std::max_element(analysis.phases.begin(), analysis.phases.end(),
                       [](const auto& a, const auto& b) { return a.cycles < b.cycles; });
  if (longest != analysis.phases.end()) {
    std::string what = "phase " + number_text(longest->phase);
    if (longest->kind == vorn_model::PhaseKind::Compute) {
      // The analysis's phase number indexes the program's schedule, so both must describe the same
      // program. std::get throws when the variant holds another alternative, which is why the kind
      // is tested before the operation is read.
      const auto& compute =
          std::get<vorn_compiler::Phase::Compute>(schedule.phases[longest->phase]);
      what += ", compute op " + number_text(compute.op.value);
      if (!longest->kernel.empty()) {
        what += " (" + longest->kernel + ")";
      }
    } else {
      what += ", exchange";
    }
    out += "Longest phase: " + what + ": " + number_text(longest->cycles) +
           " cycles = " + us(longest->cycles) + " us of the run\n";
  }
  return out;
}

/// When the first finding is a planted slow tile (or tiles) whose fix the
/// device can make (taking each tile's excess off its plant), the device runs
/// the fixed program again and the line says whether the run saved what the
/// replay predicted.
std::string confirmation(const Context& context, RunPipeline& run,
                         vorn_runtime::ProfileGranularity granularity,
                         const vorn_workload::DeviceOptions& device) {
  const auto& findings = run.diagnosis().findings;
  if (findings.empty()) {
    return {};
  }
  const auto& finding = findings.front();
  // Only the first finding is tried. Its saving, tile and phase are optionals dereferenced further
  // down, so all three must be set. An empty string tells the summary that there is nothing to
  // confirm.
  if (finding.kind != vorn_analysis::Finding::Kind::SlowTile || !finding.saving || !finding.tile ||
      !finding.phase) {
    return {};
  }
  // The tiles the finding fixes and by how much: its group, or its one tile.
  std::vector<std::pair<std::uint16_t, std::uint64_t>> excesses;
  // A finding on a group lists each tile with its own excess in members. A finding on one tile has
  // no members, and its excess is looked up by name among the figures instead. Both end up as
  // (tile, excess) pairs, so the code below handles one shape.
  for (const auto& member : finding.members) {
    excesses.emplace_back(member.tile, member.excess);
  }
  if (excesses.empty()) {
    const auto excess = std::find_if(finding.figures.begin(), finding.figures.end(),
                                     [](const auto& figure) { return figure.first == "excess"; });
    if (excess == finding.figures.end()) {
      return {};
    }
    excesses.emplace_back(*finding.tile, excess->second);
  }
  // The plants are changed on a copy that keeps the seed, jitter and every other setting, so the
  // rerun differs from the measured run by the plants alone. The caller's device still describes
  // the run that was written to the file.
  auto fixed = device;
  for (const auto& [tile, excess] : excesses) {
    const auto plant =
        std::find_if(fixed.slow_tiles.begin(), fixed.slow_tiles.end(), [&](const auto& slow) {
          return slow.tile == tile && slow.phase == *finding.phase;
        });
    // Every tile of the finding needs a plant in the same phase that is at least as large as its
    // excess; one that fails drops the whole confirmation, since a partial fix could not be
    // compared with the predicted saving. The test also keeps the unsigned subtraction from
    // wrapping: a plant of 30,000 with an excess of 29,400 leaves 600, while an excess of 30,500
    // returns here.
    if (plant == fixed.slow_tiles.end() || plant->extra_cycles < excess) {
      return {};
    }
    plant->extra_cycles -= excess;
  }
  const auto& program = run.program();
  // The rerun stays in memory: the simulated record goes straight into a model, with a callback
  // that does nothing. A record that does not fit the program is reported as a software error,
  // because this process made it and no input file is to blame.
  auto model =
      vorn_model::RunModel::make(program.model, simulate_run(context, program, granularity, fixed),
                                 [](std::size_t, std::size_t) {});
  if (!model) {
    fail(Exit::Software, program.path, vorn_model::to_string(model.error()));
  }
  const LoadedRun rerun{"the fixed run", std::move(*model)};
  const auto length = build_timeline(rerun, vorn_timeline::TimeUnit::Cycles).run_cycles();
  const auto measured = run.analysis().run_cycles;
  // Cycle counts are unsigned, so a rerun that came out longer must be caught before subtracting.
  // Measured 100,000 against 100,400 gives a saving of 0 rather than a huge wrapped number.
  const auto saved = measured > length ? measured - length : 0;
  std::string tiles;
  for (const auto& [tile, excess] : excesses) {
    tiles += (tiles.empty() ? "" : ", ") + number_text(tile);
  }
  // The comparison is exact, with no tolerance: a saving of 29,400 against a prediction of 29,400
  // reads \", as predicted\", and a difference of one cycle prints the replay's number instead.
  return "confirmed: the device, run again with " +
         (excesses.size() > 1 ? "tiles " + tiles + " at their" : "tile " + tiles + " at its") +
         " phase's median, saves " + number_text(saved) + " cycles" +
         (saved == *finding.saving ? std::string(", as predicted")
                                   : "; the replay predicted " + number_text(*finding.saving));
}

/// For a pod: when the first finding is a planted slow tile, the device runs
/// the pod again with that plant less the finding's fix (or without it, when
/// the fix is larger: the device can only take its plant away, and the replay
/// then weighs that), and the line says whether the pod saved what its replay
/// predicted.
std::string pod_confirmation(const Context& context, const PodRun& run,
                             const std::vector<vorn_analysis::PodFinding>& findings,
                             vorn_runtime::ProfileGranularity granularity,
                             const vorn_workload::DeviceOptions& device,
                             const std::vector<vorn_model::BoardNumber>& slow_boards) {
  // Findings on a group of tiles are left out here: the code below fixes a single plant, so
  // members must be empty and the tile and phase set. The finding itself is optional too, and is
  // tested before it is dereferenced.
  if (findings.empty() || !findings.front().finding || !findings.front().finding->members.empty() ||
      !findings.front().finding->tile || !findings.front().finding->phase) {
    return {};
  }
  const auto& first = findings.front();
  const auto& board_finding = *first.finding;
  const auto excess = std::find_if(board_finding.figures.begin(), board_finding.figures.end(),
                                   [](const auto& figure) { return figure.first == "excess"; });
  auto fixed = device;
  // A device plant names a tile and a phase but no board; its board stands at the same index in
  // slow_boards. The search therefore walks an index over both lists, which needs slow_boards to
  // be at least as long as slow_tiles. Reaching the size means that no plant matches the finding.
  std::size_t plant = 0;
  while (plant < fixed.slow_tiles.size() &&
         !(slow_boards[plant] == first.board &&
           fixed.slow_tiles[plant].tile == board_finding.tile &&
           fixed.slow_tiles[plant].phase == board_finding.phase)) {
    ++plant;
  }
  if (excess == board_finding.figures.end() || plant == fixed.slow_tiles.size()) {
    return {};
  }
  // The fix is capped by the plant, since extra_cycles is unsigned and cannot go below zero. With
  // a plant of 30,000, an excess of 28,000 is taken whole and leaves 2,000; an excess of 31,000
  // becomes a fix of 30,000 and leaves 0.
  const auto fix = std::min(excess->second, fixed.slow_tiles[plant].extra_cycles);
  fixed.slow_tiles[plant].extra_cycles -= fix;
  const auto& pod = run.pod;
  // The finding's saving was computed for the full excess, so it is the right prediction only when
  // the fix was not capped. Otherwise the block below replaces it with one for the smaller fix.
  auto predicted = first.saving;
  if (fix != excess->second) {
    // The replay of what the device can do, on the board as it is read again.
    auto free = run.free;
    // The pod is read again only for the board's pipeline and run that the callback receives; the
    // returned result is discarded on purpose. The callback skips every board but the finding's.
    static_cast<void>(
        read_pod_run(context, pod.path,
                     [&](const vorn_model::Pod& pod_read, vorn_model::BoardNumber board,
                         RunPipeline& pipeline, const vorn_analysis::BoardRun& board_run) {
                       if (board != first.board) {
                         return;
                       }
                       vorn_analysis::Edits edits;
                       // The edit is a signed change in cycles, so the fix is cast before it is
                       // negated: a fix of 30,000 becomes -30,000. Negating the unsigned value
                       // first would wrap.
                       edits.tiles.push_back({*board_finding.tile, *board_finding.phase,
                                              -static_cast<std::int64_t>(fix)});
                       auto edited = vorn_analysis::board_free(pipeline.shape(), pod_read, board,
                                                               board_run.own_cost, edits);
                       if (!edited) {
                         fail(Exit::Software, pod.path, to_string(edited.error()));
                       }
                       free[board] = std::move(*edited);
                     }));
    const auto length = predicted_pod(run, free, std::nullopt).length;
    predicted = run.analysis.length > length ? run.analysis.length - length : 0;
  }
  std::vector<vorn_analysis::BoardRun> boards;
  BoardPrograms programs(context, pod);
  // The same slow_boards go in as for the measured pod, because the plant keeps its place in the
  // list even when its extra cycles have dropped to 0. Removing the entry would shift the later
  // plants onto other boards.
  simulate_pod_runs(
      context, pod, granularity, fixed,
      {.slow_boards = slow_boards, .slow_boards_by_factor = {}, .link_factor = {}},
      [&](vorn_model::BoardNumber board, vorn_model::Run record) {
        const auto program = programs.of(board);
        const auto& path = program->path;
        auto model =
            vorn_model::RunModel::make(program->model, std::move(record), [](auto, auto) {});
        if (!model) {
          fail(Exit::Software, path, vorn_model::to_string(model.error()));
        }
        const LoadedRun rerun{"board " + std::to_string(board) + " of the fixed pod",
                              std::move(*model)};
        const auto timeline = build_timeline(rerun, vorn_timeline::TimeUnit::Cycles);
        auto shape = vorn_analysis::RunShape::of(timeline);
        if (!shape) {
          fail(Exit::Software, rerun.path, to_string(shape.error()));
        }
        // Each board is reduced to its BoardRun inside the callback, by way of its model,
        // timeline, shape and critical path. Only that result is kept, so the board's model and
        // timeline are released before the next one is handled.
        auto board_run = vorn_analysis::board_run(
            *shape, vorn_analysis::critical_path(*shape, shape->measured()), pod.pod, board);
        if (!board_run) {
          fail(Exit::Software, rerun.path, to_string(board_run.error()));
        }
        boards.push_back(std::move(*board_run));
      });
  // Alignment relates the boards to one another, so it can run only after simulate_pod_runs has
  // delivered them all. The pod's length in turn needs that alignment.
  const auto alignment = vorn_analysis::align_pod(pod.pod, boards);
  if (!alignment) {
    fail(Exit::Software, pod.path, to_string(alignment.error()));
  }
  const auto length = vorn_analysis::analyse_pod(pod.pod, boards, *alignment).length;
  const auto measured = run.analysis.length;
  const auto saved = measured > length ? measured - length : 0;
  const auto tile = board_tile_text(first.board, *board_finding.tile);
  // The wording follows the cap: an uncapped fix brings the tile to its phase's median, while a
  // capped one is given in cycles as all of the plant. In both cases the saving is that of the
  // whole pod, not of the one board.
  return "confirmed: the device, running the pod again with tile " + tile +
         (fix == excess->second ? " at its phase's median"
                                : " " + number_text(fix) + " cycles faster (all its plant)") +
         ", saves the pod " + number_text(saved) + " cycles" +
         (saved == predicted ? std::string(", as predicted")
                             : "; the replay predicted " + number_text(predicted));
}

/// Whether a file named `name` is one the demo writes, on a board or a pod.
bool demo_file(std::string_view name) {
  // The export names come from the same table that the single-board demo writes from, so a format
  // added there is recognised here without a change. A board's page is matched by its two ends, as
  // in report-board-3.html.
  const auto& formats = export_formats();
  if (std::any_of(formats.begin(), formats.end(),
                  [&](const auto& format) { return name == format.demo_file; })) {
    return true;
  }
  constexpr std::string_view BOARD_PAGE = "report-board-";
  return name == "run.vrun" || name == "memory.html" || name == "report.html" ||
         (name.starts_with(BOARD_PAGE) && name.ends_with(".html"));
}

/// The demo on a pod of `options.workload.boards` replicas, one tile of board
/// 2 (or the last) slow unless the options plant others.
void pod_demo(const Context& context, const WorkloadOptions& workload,
              vorn_runtime::ProfileGranularity granularity, vorn_workload::DeviceOptions device,
              std::vector<vorn_model::BoardNumber> slow_boards, const std::string& out_folder) {
  const auto boards = workload.boards.value_or(1);
  // The demo's folder is replaced whole: its files of an earlier demo, a
  // pod's or a board's, go with it.
  write_generated_pod(context, workload, vorn_model::PodKind::Replicas, out_folder, true,
                      demo_file);
  const auto pod_path = (fs::path(out_folder) / "pod.json").string();
  // The tile and its board are added to two lists that are matched by index, so both pushes must
  // stay together. With 64 tiles, 64 * 2 / 3 picks tile 42. The board is capped at the last one: a
  // pod of 2 boards uses board 1, and a pod of 3 or more uses board 2.
  if (device.slow_tiles.empty()) {
    device.slow_tiles.push_back({static_cast<std::uint16_t>(workload.tiles * 2 / 3),
                                 workload.layers >= 2 ? 5u : 1u, 30'000});
    slow_boards.push_back(std::min<vorn_model::BoardNumber>(2, boards - 1));
  }
  simulate_pod_files(context, pod_path, granularity, device,
                     {.slow_boards = slow_boards, .slow_boards_by_factor = {}, .link_factor = {}},
                     true);
  // The analysis starts from the pod file just written, not from results kept in memory, so the
  // figures below are those a reader of the files would get.
  const auto [run, findings] = read_pod_findings(context, pod_path, local_shards(context));
  const auto path = [&](std::string_view name) { return (fs::path(out_folder) / name).string(); };
  export_pod(context, pod_path, "chrome", vorn_timeline::TimeUnit::Nanoseconds, path("trace.json"),
             true, {});
  export_pod(context, pod_path, "perfetto", vorn_timeline::TimeUnit::Nanoseconds,
             path("trace.pftrace"), true, {});
  export_pod(context, pod_path, "speedscope", vorn_timeline::TimeUnit::Nanoseconds,
             path("trace.speedscope.json"), true, {});
  write_pod_pages(context, pod_path, path("report.html"), true, {});
  // Only the first plant is described, even when several were asked for. front() needs both lists
  // filled, which the default above sees to when no plant was given.
  std::string out =
      wrapped_text("Simulated a pod of " + std::to_string(boards) + " boards, each running " +
                       std::to_string(workload.tiles) +
                       " tiles of the r816 board, every board with its own clock; "
                       "planted: tile " +
                       board_tile_text(slow_boards.front(), device.slow_tiles.front().tile) +
                       " slow by " + number_text(device.slow_tiles.front().extra_cycles) +
                       " cycles in phase " + std::to_string(device.slow_tiles.front().phase),
                   "  ", "");
  // The confirmation simulates the whole pod again when the first finding matches a plant, so this
  // step can cost about as much as the first simulation. It gets the changed device and
  // slow_boards; with the options' own lists the default plant would not be found.
  out += "\n" + pod_summary_text(
                    run, findings, command_text(context, {"whatif", pod_path}), 5,
                    pod_confirmation(context, run, findings, granularity, device, slow_boards));
  // Sizes are read from disk, and this form of file_size throws when a file does not exist, so the
  // list must be built after every export and page is written.
  const auto size = [](const std::string& file) { return bytes_text(fs::file_size(file)); };
  out += "\nWrote\n  " + vorn_text::printable_text(pod_path) +
         "  (the pod: its boards' program and run files, beside it)\n";
  out += "  " + vorn_text::printable_text(path("trace.json")) + "  (Chrome trace JSON, " +
         size(path("trace.json")) + ": a process per board on the pod's time)\n";
  out += "  " + vorn_text::printable_text(path("trace.pftrace")) + "  (Perfetto trace, " +
         size(path("trace.pftrace")) + ")\n";
  out += "  " + vorn_text::printable_text(path("trace.speedscope.json")) +
         "  (speedscope profile, " + size(path("trace.speedscope.json")) + ")\n";
  out += "  " + vorn_text::printable_text(path("report.html")) + "  (pod page, " +
         size(path("report.html")) + ", each board's run page beside it: report-board-B.html)\n";
  out += "\nOpen a trace in https://ui.perfetto.dev (Open trace file), chrome://tracing (Load) or\n"
         "speedscope (trace.speedscope.json): every board is a process on the pod's time, the\n"
         "pod's synchronizations and critical path above them. Open report.html in a browser for "
         "who held the pod back (offline).\n";
  out += "\nNext\n";
  out += "  " + command_text(context, {"summary", pod_path, "--json"}) + "\n";
  out += "  " + command_text(context, {"whatif", pod_path, "--link", "0.5"}) + "\n";
  out += "  " + command_text(context, {"--help"}) + "\n";
  write_output("-", out, false);
}

} // namespace

Subcommand add_demo(CLI::App& app) {
  struct Options {
    WorkloadOptions workload;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    bool pair_samples = false;
    vorn_workload::DeviceOptions device;
    std::vector<vorn_model::BoardNumber> slow_boards;
    std::string out = "vorn-demo";
  };
  // The parser keeps references to these fields and the returned closure reads them later, so they
  // live in a shared object instead of on this function's stack.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "demo", "Generate a workload, run it on the simulated device, decode and summarise it\n\n"
              "Writes DIR/program.json and DIR/run.vrun, replacing earlier demo files.\n"
              "Example:\n  vorn-profile demo --tiles 64 --granularity step --out demo64");
  add_workload_options(*command, options->workload);
  add_granularity_option(*command, options->granularity);
  // The demo's own jitter, 20 per mille or 2 %, is set before the device options are bound to the
  // same object, so it stands unless the user gives another.
  options->device.jitter_per_mille = 20;
  add_device_options(*command, options->device, &options->slow_boards);
  command->add_flag("--pair-samples", options->pair_samples,
                    "Counters as a start/end pair per step instead of shared boundaries");
  command->add_option("--out", options->out, "Directory for the files (default vorn-demo)");
  add_number_option(
      *command, "--boards", options->workload.boards,
      "A pod of N boards, replicas of one program (default 1: one board, 1u, 1024u); a tile of "
      "board 2 is slow unless --slow plants others");
  return {
      command, [options](const Context& context) {
        // The demo lists what it wrote at its end, with what each file is.
        announce_outputs(false);
        std::error_code error;
        // The error_code form does not throw, and an existing directory is no error. The separate
        // is_directory test makes sure the path can hold files, and because it can fail with no
        // error code set, the system's message is added only when there is one.
        fs::create_directories(options->out, error);
        if (error || !fs::is_directory(options->out)) {
          fail(Exit::CannotCreate, options->out,
               "cannot create the directory" + (error ? ": " + error.message() : std::string()));
        }
        // The closure works on a copy, so the options stay as parsed. The workload's seed is used
        // for the device too, which lets one seed repeat both. Shared boundary samples are the
        // opposite of the --pair-samples flag.
        auto device = options->device;
        device.boundary_samples = !options->pair_samples;
        device.seed = options->workload.seed;
        const auto boards = options->workload.boards.value_or(1);
        // This check waits until parsing is over, because the limit depends on --boards. Boards
        // count from 0: with --boards 4, boards 0 to 3 are accepted and 4 is refused; without the
        // option only board 0 is.
        for (const auto board : options->slow_boards) {
          if (board >= boards) {
            fail(Exit::Usage, "",
                 "--slow: board " + std::to_string(board) + " is not in the demo's " +
                     std::to_string(boards) + (boards == 1 ? " board" : " boards") +
                     " (--boards N makes a pod)");
          }
        }
        if (boards > 1) {
          pod_demo(context, options->workload, options->granularity, device, options->slow_boards,
                   options->out);
          return;
        }
        const auto path = [&](std::string_view name) {
          return (fs::path(options->out) / name).string();
        };
        const std::string program_path = path("program.json");
        const std::string run_path = path("run.vrun");
        write_program_file(generate_program(context, options->workload), program_path, true);
        const auto program =
            std::make_shared<const LoadedProgram>(load_program(context, program_path));
        // Unless told otherwise, one tile is slow in the second matrix multiply
        // (the first with fewer than two layers), to show what a straggler does.
        if (device.slow_tiles.empty()) {
          // With 64 tiles this picks tile 42, and 30,000 cycles are added to it in the chosen
          // phase. The plant goes into the local device, which the simulation, the device text and
          // the confirmation all use after this point.
          const auto tile = static_cast<std::uint16_t>(options->workload.tiles * 2 / 3);
          device.slow_tiles.push_back({tile, options->workload.layers >= 2 ? 5u : 1u, 30'000});
        }
        {
          std::string bytes;
          vorn_files::write_run(simulate_run(context, *program, options->granularity, device),
                                bytes);
          write_output(run_path, bytes, true);
        }
        // One pipeline serves every export, both pages and the summary, so they all describe the
        // same loaded run.
        RunPipeline run(context, program, run_path);
        for (const auto& format : export_formats()) {
          export_run(context, run, format, vorn_timeline::TimeUnit::Nanoseconds,
                     path(format.demo_file), true);
        }
        const std::string memory_path = path("memory.html");
        write_memory_page(run.program().path, run.program().model.outline(), run.memory(),
                          memory_path, true);
        const std::string report_path = path("report.html");
        // The memory page is named without its folder, as both pages stand in the same one.
        write_run_page(context, run, "memory.html", report_path, true);
        std::string out = headline(run.program(), run.run(), run.analysis());
        out += wrapped_text(
            "Simulated device: " +
                vorn_text::printable_text(device_text(vorn_workload::device_record(device))) +
                " (--seed, --jitter and --slow choose)",
            "  ", "");
        // The confirmation needs the device that made the run, default plant included, since it
        // looks for the finding's tile and phase among that device's plants.
        out += "\n" + summary_text(run, command_text(context, {"whatif", program_path, run_path}),
                                   5, confirmation(context, run, options->granularity, device));
        const auto size = [](const std::string& file) { return bytes_text(fs::file_size(file)); };
        out += "\nWrote\n";
        out += "  " + vorn_text::printable_text(program_path) + "  (the program, " +
               size(program_path) + ")\n";
        out += "  " + vorn_text::printable_text(run_path) + "  (the run, " + size(run_path) + ")\n";
        // The list walks the same table as the export loop above, so each exported file is named
        // here, with its size read from disk after writing.
        for (const auto& format : export_formats()) {
          const auto file = path(format.demo_file);
          out += "  " + vorn_text::printable_text(file) + "  (" + std::string(format.title) + ", " +
                 size(file) + std::string(format.demo_note) + ")\n";
        }
        out += "  " + vorn_text::printable_text(report_path) + "  (run page, " + size(report_path) +
               ")\n";
        out += "  " + vorn_text::printable_text(memory_path) + "  (memory map page, " +
               size(memory_path) + ")\n";
        out +=
            "\nOpen a trace in https://ui.perfetto.dev (Open trace file), chrome://tracing (Load)\n"
            "or speedscope (trace.speedscope.json): every tile is a track, the board's phases on\n"
            "top.\n"
            "Open report.html in a browser for the run: who held the board back, the critical\n"
            "path, what to fix; memory.html for every tile's memory (both work offline).\n";
        out += "\nNext\n";
        out +=
            "  " + command_text(context, {"decode", program_path, run_path, "--tile", "0"}) + "\n";
        out += "  " + command_text(context, {"steps", program_path, "--tile", "0"}) + "\n";
        out += "  " + command_text(context, {"memory", program_path, "--tile", "0"}) + "\n";
        out += "  " + command_text(context, {"--help"}) + "\n";
        write_output("-", out, false);
      }};
}

} // namespace vorn_profile
