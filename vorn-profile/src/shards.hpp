// A pod's boards as shards: what the pod's analysis needs of each board's run,
// made from the board's files here or by workers where the files are.
#pragma once

#include "context.hpp"
#include "pods.hpp"

#include <vorn/shard_file.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn_profile {

class RunPipeline;

/// What the pod's analysis asks of one board: its shard, with its run alone
/// replayed at each of `replays` (every kernel and exchange scaled).
struct ShardRequest {
  vorn_model::BoardNumber board;
  std::vector<vorn_model::Factor> replays;
};

/// Every board of the pod, with no replay.
[[nodiscard]] std::vector<ShardRequest> every_board(const LoadedPod& pod);

/// What is made of one board where its files are: its shard, its run page
/// (as the pod page links it), or its rows of the pod's database.
enum class BoardPart : std::uint8_t { Shard, Page, Rows };

/// "shard", "page" or "rows", as `vorn-profile shard --part` reads it.
[[nodiscard]] std::string_view to_string(BoardPart part);

/// Whether two factors are one number ("0.9" read back is 9/10, not
/// 900000/1000000).
[[nodiscard]] bool same_factor(const vorn_model::Factor& a, const vorn_model::Factor& b);

/// Whether `shard` is the board `request` asks for and holds each replay it
/// asks for (it may hold more).
[[nodiscard]] bool holds_replays(const vorn_files::BoardShard& shard, const ShardRequest& request);

/// Where a pod's shards come from: one for each request, in its order.
using ShardMaker = std::function<std::vector<vorn_files::BoardShard>(
    const LoadedPod& pod, const std::vector<ShardRequest>& requests)>;

/// Opens a board's run against its program, through the program's index when
/// it can (the board's files refused are named with the board).
[[nodiscard]] std::unique_ptr<RunPipeline> open_board(const LoadedPod& pod, BoardPrograms& programs,
                                                      vorn_model::BoardNumber board);

/// The board's part of the pod's run and its run alone, from its pipeline.
[[nodiscard]] std::pair<vorn_analysis::BoardRun, vorn_analysis::BoardFree>
board_parts(const LoadedPod& pod, vorn_model::BoardNumber board, RunPipeline& pipeline);

/// Edits that run every kernel and exchange of a board's run `factor` times
/// as long: the board slowed (or sped up) all through.
[[nodiscard]] vorn_analysis::Edits board_factor_edits(const vorn_analysis::RunShape& shape,
                                                      const vorn_model::Factor& factor);

/// The shard of a board, made here from its files: its run, its run alone,
/// its slow-tile findings each with its run alone with the fix made, and the
/// replays asked for.
[[nodiscard]] vorn_files::BoardShard make_shard(const Context& context, const LoadedPod& pod,
                                                BoardPrograms& programs,
                                                const ShardRequest& request);

/// Shards made here, one board at a time.
[[nodiscard]] ShardMaker local_shards(const Context& context);

} // namespace vorn_profile
