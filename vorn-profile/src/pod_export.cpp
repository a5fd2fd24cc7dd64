/*
 * Turns a pod's run into files on the pod's aligned time: one trace or database over the boards,
 * or a pod page with its boards' pages beside it. export_pod gets the whole run first, because a
 * board can be placed only once the clocks are aligned, then goes over the boards again to write
 * them. Which optional writer is filled decides the format from there on. board_page_html and
 * write_board_rows make a single board's part of an opened pod. Outputs are committed as the last
 * step, so a failure on the way ends before the commit.
 */
#include "pod_export.hpp"

#include "error.hpp"
#include "io.hpp"
#include "pages.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "progress.hpp"

#include <vorn/exporters.hpp>
#include <vorn/pod_page.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace vorn_profile {
namespace {

/// The pod's own process, before its boards'; its tracks' lanes are its
/// threads 1, 2, ...
constexpr std::uint64_t POD_PROCESS = 1;

// Board 0 is process 2, board 1 is process 3 and so on, which keeps process 1 for the pod's own
// tracks.
std::uint64_t board_process(vorn_model::BoardNumber board) {
  return POD_PROCESS + 1 + board;
}

} // namespace

void export_pod(const Context& context, const std::string& pod_path, std::string_view format,
                vorn_timeline::TimeUnit unit, const std::string& output, bool force,
                const Cluster& cluster) {
  // "chrome" is not compared anywhere: whatever is none of these three takes the last branch and
  // is written as a Chrome trace.
  const bool perfetto = format == "perfetto";
  const bool speedscope = format == "speedscope";
  const bool sqlite = format == "sqlite";
  // The database is built at a path of its own, not through the byte sink the traces use, so it
  // needs a real file.
  if (sqlite && output == "-") {
    fail(Exit::Usage, "", "a SQLite database cannot go to standard output; give -o FILE");
  }
  const bool from_shards = gives_shards(cluster);
  if (from_shards && !sqlite) {
    fail(Exit::Usage, "",
         "--scheduler and --shards: a pod's database is put together from its boards' parts; "
         "its traces are written here from the boards' files (--format sqlite, or neither "
         "option)");
  }
  // What the workers' rows must fit of each board: its shard's program and
  // run, which the shards were checked against.
  std::vector<vorn_files::ShardProgram> shard_programs;
  // Called on the spot so that `run` can be const whichever way it is made. The shards' programs
  // are copied out as a side effect, since the shards themselves end with the lambda; when the
  // boards are read here the vector stays empty. It is looked up by board number later, so the
  // requests must come in board order.
  const auto run = [&] {
    if (!from_shards) {
      return read_pod_run(context, pod_path);
    }
    auto loaded = load_pod(context, pod_path, true);
    const auto requests = every_board(loaded);
    const auto shards = shard_maker(context, cluster)(loaded, requests);
    for (const auto& shard : shards) {
      shard_programs.push_back(shard.program);
    }
    return pod_run_of(std::move(loaded), requests, shards);
  }();
  const auto& pod = run.pod.pod;
  const auto& analysis = run.analysis;
  // Turns pod cycles into the unit's time for the pod's own slices below; the boards' timelines
  // take the unit and their placement instead.
  const auto clock = vorn_timeline::Clock::make(run.clock_hz, unit);
  if (!clock) {
    fail(Exit::DataError, pod_path, to_string(clock.error()));
  }
  OutputFile file(output, force);
  // Holds `file` by reference. The writers that keep this sink are declared after the file, so
  // they are destroyed before it.
  const vorn_timeline::Sink sink = [&file](std::string_view bytes) { file.write(bytes); };
  std::vector<vorn_exporters::TraceSlice> synchronizations;
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    const auto& sync = analysis.synchronizations[index];
    // Starts at the release and falls to the earliest arrival, so the slice covers the wait as a
    // whole. Arrivals at 100 and 130 with waits of 30 and 0 and a release at 140 give a slice from
    // 100 to 140 with 30 waiting cycles; without arrivals the slice has no length.
    std::uint64_t first = sync.release;
    std::uint64_t waiting = 0;
    for (const auto& arrival : sync.arrivals) {
      first = std::min(first, arrival.arrival);
      waiting += arrival.wait;
    }
    synchronizations.push_back({.start = clock->time(first),
                                .end = clock->time(sync.release),
                                .name = "pod synchronization " + std::to_string(index) +
                                        " · last " +
                                        board_tile_text(sync.last_board, sync.last_tile),
                                .args = {{"last_board", sync.last_board},
                                         {"last_tile", sync.last_tile},
                                         {"held_back_cycles", sync.held_back},
                                         {"waiting_cycles", waiting}}});
  }
  std::vector<vorn_exporters::TraceSlice> path;
  for (const auto& stretch : analysis.path) {
    if (stretch.end == stretch.start) {
      continue;
    }
    // The slice's ends are in the chosen unit, while its "cycles" argument stays in pod cycles
    // whatever the unit is.
    path.push_back({.start = clock->time(stretch.start),
                    .end = clock->time(stretch.end),
                    .name = pod_stretch_text(stretch, pod),
                    .args = {{"board", stretch.board}, {"cycles", stretch.end - stretch.start}}});
  }
  // The pod's tracks, then its boards, each a process of Chrome's or a
  // top-level track of Perfetto's.
  std::optional<vorn_exporters::ChromeTrace> chrome;
  // At most one of the three is filled. The board loop picks its writer by testing them in turn,
  // and with none filled it writes Perfetto tracks, which need no object kept between boards.
  std::optional<vorn_exporters::SpeedscopeTrace> profiles;
  std::optional<vorn_exporters::PodDatabase> database;
  if (sqlite) {
    // SQLite writes to the output's temporary path directly; the sink is not used for this format.
    auto created = vorn_exporters::PodDatabase::create(file.temporary_path());
    if (!created) {
      fail(Exit::IoError, output, to_string(created.error()));
    }
    database.emplace(std::move(*created));
  } else if (speedscope) {
    profiles.emplace(sink, std::filesystem::path(pod_path).filename().string(), unit);
    profiles->track("", "pod synchronizations", synchronizations);
    profiles->track("", "critical path across boards", path);
  } else if (perfetto) {
    // Synchronizations between different boards overlap: each track is as
    // many as its lanes.
    const auto lanes = vorn_exporters::write_perfetto_track(
        sink, 0, "pod synchronizations", "Pod synchronization", synchronizations);
    // The path's track starts at the number after the synchronizations' lanes: these start at 0,
    // so with 3 lanes the path starts at 3. When the first track failed, the second is not written
    // and the first's error is passed on, so one check serves both.
    const auto written =
        lanes ? vorn_exporters::write_perfetto_track(sink, *lanes, "critical path across boards",
                                                     "Critical path", path)
              : lanes;
    if (!written) {
      fail(Exit::DataError, pod_path, to_string(written.error()));
    }
  } else {
    chrome.emplace(sink, run.clock_hz, unit);
    // The last argument is the place in the process order: -1 comes before the boards, which pass
    // their own numbers from 0 up.
    chrome->process(POD_PROCESS, "pod of " + std::to_string(pod.boards.size()) + " boards", -1);
    // The synchronizations take as many threads as they have lanes, from thread 1 on. With 3 lanes
    // they are threads 1 to 3, and the critical path follows as thread 4 at place 3, so the two
    // tracks never share a thread.
    const auto lanes = chrome->track(POD_PROCESS, 1, "pod synchronizations", 0,
                                     "Pod synchronization", synchronizations);
    chrome->track(POD_PROCESS, 1 + lanes, "critical path across boards", lanes, "Critical path",
                  path);
  }
  // Shared by both ways of writing boards below, so rows made by workers land on the same pod time
  // as timelines built here.
  const auto placement = [&](vorn_model::BoardNumber board) {
    const auto& alignment = run.alignment.boards[board];
    return vorn_timeline::Placement{.offset = alignment.offset, .scale = alignment.scale};
  };
  // The scheduler alone decides here, not `from_shards`: with shards but no scheduler, the boards'
  // runs are opened and written here. The other branch uses `database` and `shard_programs`
  // unchecked, so it relies on gives_shards being true for a scheduler, which leads to the shards
  // being read above and to the other formats being refused.
  if (cluster.scheduler.empty()) {
    BoardPrograms programs(context, run.pod);
    for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
      Progress writing(context, "writing board " + std::to_string(board) + " of " +
                                    std::to_string(pod.boards.size()));
      const auto pipeline = programs.open(board, run.pod.board_file(*pod.boards[board].run));
      // The placement moves the board's own cycles onto the pod's time while the timeline is
      // built, so the writers below need not know the alignment.
      auto timeline = vorn_timeline::Timeline::build(pipeline->run().model, unit, placement(board));
      if (!timeline) {
        fail(Exit::DataError, pipeline->run().path, to_string(timeline.error()));
      }
      const auto name = "board " + std::to_string(board);
      vorn_runtime::Result<void> written;
      if (database) {
        written = database->board(board, *timeline);
      } else if (profiles) {
        written = profiles->board(*timeline, name, {});
      } else if (chrome) {
        chrome->process(board_process(board), name, static_cast<std::int64_t>(board));
        written = chrome->board(*timeline, board_process(board), {});
      } else {
        written = vorn_exporters::write_perfetto_board(*timeline, sink, {}, board + 1, name);
      }
      if (!written) {
        fail(Exit::DataError, pipeline->run().path, to_string(written.error()));
      }
    }
  } else {
    // The callback finds what it needs by the request's board number, so it does not depend on the
    // order in which the boards' rows come back.
    dask_parts(context, cluster, run.pod, BoardPart::Rows, every_board(run.pod),
               [&](const ShardRequest& request, const std::string& rows) {
                 require_regular_file(rows, InputKind::Part);
                 const auto& program = shard_programs.at(request.board);
                 // The rows are held against the program the board's shard described and the
                 // length of its run. What comes back is the list of operation names the rows use.
                 const auto taken =
                     database->board_rows(request.board, rows, unit, placement(request.board),
                                          {.tiles = program.tiles,
                                           .phase_kernels = program.phase_kernels,
                                           .length = run.boards.at(request.board).length});
                 if (!taken) {
                   fail(Exit::DataError, "",
                        "board " + std::to_string(request.board) +
                            "'s rows from the cluster: " + to_string(taken.error()));
                 }
                 // The names are summed as views into `taken`, which outlives the call. The rows
                 // are already in the database by now, but that is still the temporary file: a
                 // mismatch fails before the commit.
                 const auto named = vorn_files::operations_sha256(
                     std::vector<std::string_view>(taken->begin(), taken->end()));
                 if (named != program.operations_sha256) {
                   fail(Exit::DataError, "",
                        "board " + std::to_string(request.board) +
                            "'s rows from the cluster name other operations than the board's "
                            "program (their " +
                            std::to_string(taken->size()) + " names sum to " + named +
                            ", the shard's to " + program.operations_sha256 + ")");
                 }
               });
  }
  // The traces are ended only after the last board has been added, and before the commit, since
  // what finishing writes still goes through the sink to the file.
  if (chrome) {
    chrome->finish();
  }
  if (profiles) {
    profiles->finish();
  }
  if (database) {
    // The pod's own part of the database goes in last, once the boards' rows are there.
    const auto finished = database->finish({.pod = pod,
                                            .alignment = run.alignment,
                                            .analysis = analysis,
                                            .boards = run.boards,
                                            .clock_hz = run.clock_hz});
    if (!finished) {
      fail(Exit::IoError, output, to_string(finished.error()));
    }
  }
  file.commit();
}

namespace {

/// Fails unless `output` can be a pod page: a file of its own in a folder,
/// for its boards' pages go beside it and it links them.
void refuse_a_stream(const std::string& output) {
  const std::string why = "the pod page links its boards' pages, written beside it in its folder; "
                          "give -o FILE.html";
  if (output == "-") {
    fail(Exit::Usage, "", "report POD cannot write to standard output: " + why);
  }
  // With an error code the lookup does not throw. A path that does not exist yet is none of these
  // four kinds and passes. A symbolic link is followed, so a link to a device is refused like the
  // device.
  std::error_code error;
  const auto status = std::filesystem::status(output, error);
  if (std::filesystem::is_character_file(status) || std::filesystem::is_block_file(status) ||
      std::filesystem::is_fifo(status) || std::filesystem::is_socket(status)) {
    fail(Exit::Usage, output, "not a regular file (a device, a FIFO or a socket): " + why);
  }
}

} // namespace

void write_pod_pages(const Context& context, const std::string& pod_path, const std::string& output,
                     bool force, const Cluster& cluster) {
  // Both refusals come before the boards are read, which is the long part, so an unusable output
  // is reported at once.
  refuse_a_stream(output);
  refuse_to_replace(output, force);
  const std::filesystem::path page(output);
  const auto pod_title = std::filesystem::path(pod_path).filename().string();
  const auto pod_page = vorn_text::sibling_link(page.filename().string());
  const auto [run, findings] = read_pod_findings(context, pod_path, shard_maker(context, cluster));
  const auto& pod = run.pod.pod;
  std::vector<std::string> board_pages;
  std::vector<std::string> board_links;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    // Two lists by board number: paths to write to, and links for the pod page. For out/pod.html,
    // board 0's path is out/pod-board-0.html, and its link is made from the file name alone, as
    // both pages share the folder.
    board_pages.push_back(board_page_name(output, board));
    board_links.push_back(
        vorn_text::sibling_link(std::filesystem::path(board_pages.back()).filename().string()));
  }
  // Every page is checked before any is made, and all appear together at the
  // end: a page that cannot be written, a failure or a signal leaves none.
  for (const auto& board_page : board_pages) {
    refuse_to_replace(board_page, force);
  }
  OutputSet pages(force);
  if (cluster.scheduler.empty()) {
    BoardPrograms programs(context, run.pod);
    for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
      pages.add(board_pages[board], board_page_html(context, run.pod, programs, board, pod_page));
    }
  } else {
    // The workers get the same link back to the pod page that the local branch passes, so a page
    // does not depend on where it was made. A finished page is stored under its request's board,
    // in whatever order it arrives.
    dask_parts(
        context, cluster, run.pod, BoardPart::Page, every_board(run.pod),
        [&](const ShardRequest& request, const std::string& made) {
          pages.add(board_pages[request.board], own_file(made, InputKind::Part).text());
        },
        pod_page);
  }
  // Stretches without cycles get their words too, unlike in the trace, so that the words match the
  // path's stretches index by index.
  std::vector<std::string> path_words;
  for (const auto& stretch : run.analysis.path) {
    path_words.push_back(pod_stretch_text(stretch, pod));
  }
  std::string html;
  vorn_run_page::write_pod_page(html, {.title = pod_title,
                                       .pod = pod,
                                       .alignment = run.alignment,
                                       .analysis = run.analysis,
                                       .boards = run.boards,
                                       .findings = findings,
                                       .clock_hz = run.clock_hz,
                                       .board_pages = board_links,
                                       .path_words = path_words});
  pages.add(output, html);
  pages.commit();
}

// Only the last extension is split off: out/run.v2.html gives out/run.v2-board-2.html for board 2,
// and a name without an extension gets none.
std::string board_page_name(const std::string& pod_page, vorn_model::BoardNumber board) {
  const std::filesystem::path page(pod_page);
  return (page.parent_path() /
          (page.stem().string() + "-board-" + std::to_string(board) + page.extension().string()))
      .string();
}

std::string board_page_html(const Context& context, const LoadedPod& pod, BoardPrograms& programs,
                            vorn_model::BoardNumber board, std::string_view pod_page) {
  const auto pipeline = open_board(pod, programs, board);
  const auto waits = vorn_analysis::pod_waits(pod.pod, board);
  // The waits must be set before run_page_html runs, since it works from this pipeline; the page's
  // pod part gets the same waits.
  pipeline->set_pod_waits(waits);
  Progress progress(context, "writing board " + std::to_string(board) + "'s page");
  return run_page_html(
      *pipeline, "",
      vorn_run_page::BoardOfPod{.pod_title = std::filesystem::path(pod.path).filename().string(),
                                .board = board,
                                .pod_page = pod_page,
                                .waits = waits});
}

void write_board_rows(const LoadedPod& pod, BoardPrograms& programs, vorn_model::BoardNumber board,
                      const std::string& output, bool force) {
  if (output == "-") {
    fail(Exit::Usage, "", "a board's rows are a SQLite file of their own; give -o FILE");
  }
  const auto pipeline = open_board(pod, programs, board);
  // Built without a placement and in cycles: the rows stay on the board's own time. export_pod
  // places them with the unit and the alignment when it takes them in, so placing them here as
  // well would apply the alignment twice.
  const auto timeline =
      vorn_timeline::Timeline::build(pipeline->run().model, vorn_timeline::TimeUnit::Cycles);
  if (!timeline) {
    fail(Exit::DataError, pipeline->run().path, to_string(timeline.error()));
  }
  OutputFile file(output, force);
  const auto written = vorn_exporters::write_board_rows(file.temporary_path(), board, *timeline);
  if (!written) {
    fail(Exit::IoError, output, to_string(written.error()));
  }
  file.commit();
}

} // namespace vorn_profile
