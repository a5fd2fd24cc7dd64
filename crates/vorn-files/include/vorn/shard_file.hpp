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
inline constexpr std::uint32_t SHARD_VERSION = 2;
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

/// What the numbers of a shard must fit of the board's program: its logical
/// tiles, ascending, and each phase's kernel (empty for a phase that runs
/// none); and, for the board's rows, the operation names its steps use, as
/// operations_sha256 sums them (there may be more than the shard should
/// carry).
struct ShardProgram {
  std::vector<vorn_model::LogicalTile> tiles;
  std::vector<std::string> phase_kernels;
  std::string operations_sha256;
};

/// SHA-256, in lower-case hexadecimal, of the distinct names among `names`
/// in order, each after its length (8 bytes, little-endian): what a board's
/// rows must name of operations, whatever order they come in.
[[nodiscard]] std::string operations_sha256(std::vector<std::string_view> names);

/// What the pod's analysis needs of one board's run.
struct BoardShard {
  vorn_model::BoardNumber board = 0;
  /// SHA-256 of the pod file the shard was made from, and of the board's
  /// program file and run file.
  std::string pod_sha256;
  std::string program_sha256;
  std::string run_sha256;
  /// The board's clock.
  std::uint64_t clock_hz = 0;
  ShardProgram program;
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
/// strictly as a program file, then every rule its numbers obey (arrivals
/// at or before releases, tiles and phases of its program, a critical path
/// from 0 to the run's length without a gap or an overlap, one slow-tile
/// finding a tile and phase, for a pod of one the board's findings of other
/// kinds each of the program's phases, tiles and kernels and at most one a
/// kind and phase or kernel, replays no longer than the run they fix). A
/// truncated, damaged, foreign or inconsistent shard is an error naming the
/// board and the field, never a misread board. Its findings cross as
/// numbers: their titles, evidence and edits are made here from them, their
/// kernels named by the program's phases.
[[nodiscard]] vorn_runtime::Result<BoardShard> read_shard(std::span<const std::uint8_t> bytes);

/// What is wrong with `shard` as board `board` of `pod`, whose file's SHA-256
/// is `pod_sha256`: made from another pod file, of another board, from
/// another run than the pod records for the board, carrying the board's own
/// findings of other kinds than a slow tile for a pod of more boards than
/// one, with another number of the board's pod synchronizations, or a pod
/// synchronization in a phase its program does not have. None when it fits.
[[nodiscard]] std::optional<std::string> shard_pod_problem(const BoardShard& shard,
                                                           const vorn_model::Pod& pod,
                                                           vorn_model::BoardNumber board,
                                                           std::string_view pod_sha256);

/// Appends the shard of `shard` to `out`: its slow-tile findings as their
/// numbers (slow_tile_parts), a pod of one's board findings as theirs and
/// their fix (told_finding tells them again), nothing of their texts.
void write_shard(const BoardShard& shard, std::string& out);

} // namespace vorn_files
