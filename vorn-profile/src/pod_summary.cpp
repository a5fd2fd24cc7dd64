#include "pod_summary.hpp"

#include "error.hpp"
#include "pipeline.hpp"
#include "progress.hpp"
#include "table.hpp"

#include <vorn/numbers.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace vorn_profile {
namespace {

std::string ppm_text(double ppm) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f", ppm);
  return std::string(text) == "-0.0" || std::string(text) == "+0.0" ? "0.0" : text;
}

std::string stretch_text(const vorn_analysis::PodStretch& stretch, const vorn_model::Pod& pod) {
  using Kind = vorn_analysis::PodStretch::Kind;
  switch (stretch.kind) {
  case Kind::Start:
    return "board " + std::to_string(stretch.board) + " not started yet";
  case Kind::Synchronization: {
    const auto& sync = pod.synchronizations[*stretch.synchronization];
    return "pod synchronization " + std::to_string(*stretch.synchronization) + " (" +
           std::to_string(sync.participants.size()) + " boards, " +
           (sync.transfers.empty() ? "no transfer" : "then its links") + ")";
  }
  case Kind::Board:
    break;
  }
  std::string text = "board " + std::to_string(stretch.board);
  if (stretch.focus) {
    text += ", mostly tile " + board_tile_text(stretch.board, stretch.focus->tile) + " phase " +
            std::to_string(stretch.focus->phase) + ": " + stretch.focus->name;
  }
  return text;
}

} // namespace

PodRun read_pod_run(const Context& context, const std::string& path) {
  PodRun run{.pod = load_pod(context, path, true), .boards = {}, .alignment = {}, .analysis = {}};
  const auto& pod = run.pod.pod;
  std::shared_ptr<const LoadedProgram> program;
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    const auto& files = pod.boards[board];
    if (!files.run) {
      fail(Exit::NoInput, path,
           "board " + std::to_string(board) +
               " has no run yet: vorn-profile simulate runs the pod and records its boards' runs");
    }
    const auto program_path = run.pod.board_file(files.program);
    if (!program || program->path != program_path) {
      program.reset();
      program = std::make_shared<const LoadedProgram>(load_program(context, program_path));
    }
    Progress progress(context, "reading board " + std::to_string(board) + " of " +
                                   std::to_string(pod.boards.size()));
    RunPipeline pipeline(context, program, run.pod.board_file(*files.run));
    if (board == 0) {
      run.clock_hz = pipeline.run().model.run().clock_hz;
    }
    const auto& shape = pipeline.shape();
    auto board_run = vorn_analysis::board_run(
        shape, vorn_analysis::critical_path(shape, shape.measured()), pod, board);
    if (!board_run) {
      fail(Exit::DataError, path, to_string(board_run.error()));
    }
    run.boards.push_back(std::move(*board_run));
  }
  auto alignment = vorn_analysis::align_pod(pod, run.boards);
  if (!alignment) {
    fail(Exit::DataError, path, to_string(alignment.error()));
  }
  run.alignment = std::move(*alignment);
  run.analysis = vorn_analysis::analyse_pod(pod, run.boards, run.alignment);
  return run;
}

std::string pod_summary_text(const PodRun& run, std::size_t top) {
  const auto& pod = run.pod.pod;
  const auto& analysis = run.analysis;
  const auto us = [&](std::uint64_t cycles) { return microseconds_text(cycles, run.clock_hz); };
  std::string out;
  out += wrapped_text("Pod: " + std::to_string(pod.boards.size()) + " boards (" +
                          std::string(vorn_model::pod_kind_name(pod.kind)) + "), " +
                          std::to_string(pod.synchronizations.size()) + " pod synchronizations; " +
                          number_text(analysis.length) + " cycles = " + us(analysis.length) +
                          " us on the pod's time (board 0's "
                          "cycles from the moment the first board started)",
                      "  ", "");
  if (pod.boards.size() > 1) {
    vorn_model::BoardNumber latest = 0;
    for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
      if (run.alignment.boards[board].pod_cycle(0) > run.alignment.boards[latest].pod_cycle(0)) {
        latest = board;
      }
    }
    out += wrapped_text("Started last: board " + std::to_string(latest) + ", " +
                            number_text(run.alignment.boards[latest].pod_cycle(0)) +
                            " cycles after the first; a board's first pod synchronization waits "
                            "for the boards that started after it",
                        "  ", "");
    // The synchronization whose last board held the others back the most,
    // past the first one each board meets, where a late start is the cause.
    std::optional<std::size_t> worst;
    std::vector<bool> met(pod.boards.size(), false);
    for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
      const auto& sync = analysis.synchronizations[index];
      if (met[sync.last_board] &&
          (!worst || sync.held_back > analysis.synchronizations[*worst].held_back)) {
        worst = index;
      }
      for (const auto& participant : pod.synchronizations[index].participants) {
        met[participant.board] = true;
      }
    }
    if (worst) {
      const auto& sync = analysis.synchronizations[*worst];
      const auto& participants = pod.synchronizations[*worst].participants;
      const auto at =
          std::find_if(participants.begin(), participants.end(),
                       [&](const auto& entry) { return entry.board == sync.last_board; });
      out += wrapped_text("Held the pod back most: board " + std::to_string(sync.last_board) +
                              ", tile " + board_tile_text(sync.last_board, sync.last_tile) +
                              " arrived last at pod synchronization " + std::to_string(*worst) +
                              " (its phase " + std::to_string(at->phase) + " epoch " +
                              std::to_string(at->epoch) + "), " + number_text(sync.held_back) +
                              " cycles after the board before it",
                          "  ", "");
    }
  }
  out += "\nClocks, aligned from the pod synchronizations' releases (largest disagreement " + [&] {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", run.alignment.disagreement);
    return std::string(text);
  }() + " cycles):\n";
  Table clocks({"board", "started at", "drift ppm", "ended at"});
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    const auto& alignment = run.alignment.boards[board];
    clocks.row({number_text(board), number_text(alignment.pod_cycle(0)),
                ppm_text(alignment.drift_ppm),
                number_text(alignment.pod_cycle(run.boards[board].length))});
  }
  clocks.print(out);

  out += "\n" + wrapped_text("Who arrived last at each pod synchronization (pod cycles; held "
                             "back: how long after the board before it; waiting: every board's "
                             "wait for the last):",
                             "  ", "");
  Table syncs({"pod sync", "released at", "last", "tile", "held back", "waiting"});
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    const auto& sync = analysis.synchronizations[index];
    std::uint64_t waiting = 0;
    for (const auto& arrival : sync.arrivals) {
      waiting += arrival.wait;
    }
    syncs.row({number_text(index), number_text(sync.release),
               "board " + number_text(sync.last_board),
               board_tile_text(sync.last_board, sync.last_tile), number_text(sync.held_back),
               number_text(waiting)});
  }
  syncs.print(out);
  out += "Every board's waiting for the last at pod synchronizations: " +
         number_text(analysis.waiting) + " cycles\n";

  out += "\n" + wrapped_text("The critical path across boards (its stretches add up to the pod's "
                             "length; those of no cycles left out):",
                             "  ", "");
  Table path({"from", "to", "cycles", "share", "what"});
  for (const auto& stretch : analysis.path) {
    if (stretch.end == stretch.start) {
      continue;
    }
    path.row({number_text(stretch.start), number_text(stretch.end),
              number_text(stretch.end - stretch.start),
              vorn_text::share_text(stretch.end - stretch.start, analysis.length),
              stretch_text(stretch, pod)});
  }
  path.print(out);
  out += "\nThe path by board:\n";
  Table by_board({"board", "cycles", "share"});
  for (std::size_t index = 0; index < std::min(top, analysis.path_by_board.size()); ++index) {
    const auto& [board, cycles] = analysis.path_by_board[index];
    by_board.row(
        {number_text(board), number_text(cycles), vorn_text::share_text(cycles, analysis.length)});
  }
  by_board.print(out);
  return out;
}

} // namespace vorn_profile
