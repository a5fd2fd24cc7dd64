// A board's shard: everything the analysis of a pod needs of one board's run,
// made where the board's files are and read where the pod is analysed, so
// that the pod's analysis never reads a program.
#pragma once

#include <vorn/model.hpp>
#include <vorn/pod_analysis.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_files {

/// The first eight bytes of a shard.
inline constexpr std::string_view SHARD_MAGIC = "VORN-SHD";
inline constexpr std::uint32_t SHARD_VERSION = 1;
inline constexpr std::string_view SHARD_FORMAT = "vorn-shard";

/// One of the board's own findings that the pod weighs: the finding as the
/// pod names it (its saving still to be replayed across the boards), and the
/// board's run alone with its fix made.
struct ShardFinding {
  vorn_analysis::PodFinding finding;
  vorn_analysis::BoardFree free;
};

/// The board's run alone with its every kernel and exchange `factor` times as
/// long: a replay the pod's analysis asked for.
struct ShardReplay {
  vorn_model::Factor factor;
  vorn_analysis::BoardFree free;
};

/// What the pod's analysis needs of one board's run.
struct BoardShard {
  vorn_model::BoardNumber board = 0;
  /// SHA-256 of the board's program file and run file: which files the shard
  /// was made from.
  std::string program_sha256;
  std::string run_sha256;
  /// The board's clock.
  std::uint64_t clock_hz = 0;
  vorn_analysis::BoardRun run;
  /// Its run alone, nothing of the pod holding it back.
  vorn_analysis::BoardFree free;
  std::vector<ShardFinding> findings;
  /// Its length alone with every slow tile of `findings` fixed; none when it
  /// has none.
  std::optional<std::uint64_t> fixed_length;
  std::vector<ShardReplay> replays;
};

/// Reads a shard: its magic, version, length and checksum, then its body as
/// strictly as a program file. A truncated, damaged or foreign shard is an
/// error naming what is wrong, never a misread board.
[[nodiscard]] vorn_runtime::Result<BoardShard> read_shard(std::span<const std::uint8_t> bytes);

/// Appends the shard of `shard` to `out`.
void write_shard(const BoardShard& shard, std::string& out);

} // namespace vorn_files
