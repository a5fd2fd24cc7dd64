#include "shards.hpp"

#include "error.hpp"
#include "io.hpp"
#include "pipeline.hpp"
#include "progress.hpp"

#include <vorn/files.hpp>

#include <algorithm>

namespace vorn_profile {
namespace {

/// The edits of a slow-tile finding: its tiles brought to the phase's median.
std::optional<vorn_analysis::Edits> finding_edits(const vorn_analysis::Finding& finding) {
  if (finding.kind != vorn_analysis::Finding::Kind::SlowTile || finding.edits.tiles.empty()) {
    return std::nullopt;
  }
  return finding.edits;
}

/// What the shard's numbers and the board's rows must fit of the board's
/// program: its outline, and the operation names of the steps of `timeline`
/// (the board's run), which its rows carry.
vorn_files::ShardProgram shard_program(const vorn_timeline::Timeline& timeline) {
  const auto& outline = timeline.run().outline();
  vorn_files::ShardProgram program{
      .tiles = {outline.logical_tiles().begin(), outline.logical_tiles().end()},
      .phase_kernels = {outline.phase_kernels().begin(), outline.phase_kernels().end()},
      .operations_sha256 = {}};
  std::sort(program.tiles.begin(), program.tiles.end());
  program.tiles.erase(std::unique(program.tiles.begin(), program.tiles.end()), program.tiles.end());
  const auto& profile = timeline.run().profile();
  std::vector<bool> used(profile.text_count());
  std::vector<std::string_view> operations;
  for (const auto& tile : timeline.tiles()) {
    for (const auto& step : tile.steps.packed()) {
      if (!used[step.operation]) {
        used[step.operation] = true;
        operations.push_back(profile.text(step.operation));
      }
    }
  }
  program.operations_sha256 = vorn_files::operations_sha256(std::move(operations));
  return program;
}

} // namespace

std::vector<ShardRequest> every_board(const LoadedPod& pod) {
  std::vector<ShardRequest> requests;
  for (vorn_model::BoardNumber board = 0; board < pod.pod.boards.size(); ++board) {
    requests.push_back({.board = board, .replays = {}});
  }
  return requests;
}

std::string_view to_string(BoardPart part) {
  switch (part) {
  case BoardPart::Shard:
    return "shard";
  case BoardPart::Page:
    return "page";
  case BoardPart::Rows:
    return "rows";
  }
  return "shard";
}

bool same_factor(const vorn_model::Factor& a, const vorn_model::Factor& b) {
  // Cross-multiplying compares without a division: for 9/10 and 900000/1000000 both sides are
  // 9000000.
  return a.numerator * b.denominator == b.numerator * a.denominator;
}

// With no replays requested, only the board has to match. The hashes in the shard are not compared
// here, so whether it still belongs to the board's files is a separate question.
bool holds_replays(const vorn_files::BoardShard& shard, const ShardRequest& request) {
  return shard.board == request.board &&
         std::all_of(request.replays.begin(), request.replays.end(), [&](const auto& factor) {
           return std::any_of(shard.replays.begin(), shard.replays.end(), [&](const auto& replay) {
             return same_factor(replay.factor, factor);
           });
         });
}

std::unique_ptr<RunPipeline> open_board(const LoadedPod& pod, BoardPrograms& programs,
                                        vorn_model::BoardNumber board) {
  const auto& files = pod.pod.boards.at(board);
  if (!files.run) {
    fail(Exit::NoInput, pod.path,
         "board " + std::to_string(board) +
             " has no run yet: vorn-profile simulate runs the pod and records its boards' runs");
  }
  try {
    const auto path = pod.board_file(*files.run);
    auto pipeline = programs.open(board, path);
    // A run of another simulation of the pod reads as well as the board's
    // own: its hash tells them apart (a run of another board is told by its
    // device record, as it was opened).
    if (files.run_sha256) {
      if (auto problem = run_record_problem(
              pod, board, vorn_files::sha256_hex(InputFile(path, InputKind::Run).bytes()))) {
        fail(Exit::DataError, path, *problem);
      }
    }
    return pipeline;
  } catch (ToolError& error) {
    if (!error.lines.empty()) {
      error.lines.front() = "board " + std::to_string(board) + ": " + error.lines.front();
    }
    throw;
  }
}

std::pair<vorn_analysis::BoardRun, vorn_analysis::BoardFree>
board_parts(const LoadedPod& pod, vorn_model::BoardNumber board, RunPipeline& pipeline) {
  const auto& shape = pipeline.shape();
  auto board_run = vorn_analysis::board_run(
      shape, vorn_analysis::critical_path(shape, shape.measured()), pod.pod, board);
  if (!board_run) {
    fail(Exit::DataError, pod.path, to_string(board_run.error()));
  }
  // Only a run with a device record can carry the pod's record of the board.
  if (const auto& device = pipeline.run().model.run().device) {
    board_run->device = device->pod;
  }
  // This needs the own cost from board_run, so it has to follow it. The empty edits make it the
  // unedited replay.
  auto free = vorn_analysis::board_free(shape, pod.pod, board, board_run->own_cost, {});
  if (!free) {
    fail(Exit::DataError, pod.path, to_string(free.error()));
  }
  return {std::move(*board_run), std::move(*free)};
}

vorn_analysis::Edits board_factor_edits(const vorn_analysis::RunShape& shape,
                                        const vorn_model::Factor& factor) {
  vorn_analysis::Edits edits;
  // With a factor of 2, each kernel of the run gets its own edit of 2, while the exchanges share a
  // single factor.
  for (const auto kernel : run_kernels(shape)) {
    edits.kernels.push_back({std::string(kernel), factor});
  }
  edits.exchange = factor;
  return edits;
}

vorn_files::BoardShard make_shard(const Context& context, const LoadedPod& pod,
                                  BoardPrograms& programs, const ShardRequest& request) {
  const auto board = request.board;
  Progress progress(context, "reading board " + std::to_string(board) + " of " +
                                 std::to_string(pod.pod.boards.size()));
  const auto pipeline = open_board(pod, programs, board);
  auto [board_run, free] = board_parts(pod, board, *pipeline);
  const auto replayed = [&](const vorn_analysis::Edits& edits) {
    auto replay =
        vorn_analysis::board_free(pipeline->shape(), pod.pod, board, board_run.own_cost, edits);
    if (!replay) {
      fail(Exit::DataError, pod.path, to_string(replay.error()));
    }
    return std::move(*replay);
  };
  const auto& run = pipeline->run();
  // The board's run was held to the hash the pod records as it was opened
  // (open_board).
  const auto& recorded = pod.pod.boards[board].run_sha256;
  vorn_files::BoardShard shard{
      .board = board,
      .pod_sha256 = pod.sha256,
      .program_sha256 = run.model.run().program_sha256,
      .run_sha256 = recorded ? *recorded
                             : vorn_files::sha256_hex(InputFile(run.path, InputKind::Run).bytes()),
      .clock_hz = run.model.run().clock_hz,
      .program = shard_program(pipeline->shape().timeline()),
      .run = {},
      .free = std::move(free),
      .findings = {},
      .fixed_length = std::nullopt,
      .replays = {}};
  // Every slow-tile finding that a replay can express, and the board with
  // all of them fixed: what a slow board is measured by, so that one slow
  // tile does not make its board slow all through.
  vorn_analysis::Edits all_fixed;
  // A pod of one is its board: every other finding of the board comes too,
  // weighed by the board's own replay.
  const bool alone = pod.pod.boards.size() == 1;
  for (const auto& finding : pipeline->diagnosis().findings) {
    const auto edits = finding_edits(finding);
    if (!edits) {
      // A pod wait is the pod's time, and a pod of one has no other board
      // to wait for.
      if (alone && finding.kind != vorn_analysis::Finding::Kind::PodWait) {
        shard.findings.push_back(
            {.finding = vorn_analysis::pod_board_finding(board, finding), .free = shard.free});
      }
      continue;
    }
    all_fixed.tiles.insert(all_fixed.tiles.end(), edits->tiles.begin(), edits->tiles.end());
    shard.findings.push_back({.finding = vorn_analysis::pod_slow_tile_finding(board, finding),
                              .free = replayed(*edits)});
  }
  if (!all_fixed.tiles.empty()) {
    shard.fixed_length = replayed(all_fixed).length;
  }
  for (const auto& factor : request.replays) {
    shard.replays.push_back(
        {.factor = factor, .free = replayed(board_factor_edits(pipeline->shape(), factor))});
  }
  shard.run = std::move(board_run);
  return shard;
}

ShardMaker local_shards(const Context& context) {
  // The context is held by reference and must outlive the returned maker. One BoardPrograms serves
  // all requests of a call, and a board that fails ends the call with its error, without a partial
  // list.
  return [&context](const LoadedPod& pod, const std::vector<ShardRequest>& requests) {
    BoardPrograms programs(context, pod);
    std::vector<vorn_files::BoardShard> shards;
    for (const auto& request : requests) {
      shards.push_back(make_shard(context, pod, programs, request));
    }
    return shards;
  };
}

} // namespace vorn_profile
