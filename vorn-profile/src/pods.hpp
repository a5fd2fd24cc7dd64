// Pods on disk: the pod file, its boards' files beside it, and the commands'
// ways to tell a pod file from a program file.
#pragma once

#include "context.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "pipeline.hpp"

#include <vorn/pod.hpp>
#include <vorn/shard_file.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_profile {

/// A pod read from its file and checked against the pod's own rules.
struct LoadedPod {
  std::string path;
  vorn_model::Pod pod;
  /// SHA-256 of the bytes read: the pod every shard and part made of it
  /// names.
  std::string sha256 = {};

  /// The path of a board's file named in the pod file, which is relative to
  /// the pod file's folder.
  [[nodiscard]] std::string board_file(const std::string& relative) const;
};

/// Whether the file at `path` is a pod file rather than a program file (or a
/// run file, which a program's reader names as such): anything else fails, 66
/// when it cannot be read, 65 saying what it is.
[[nodiscard]] bool is_pod_file(const std::string& path);

/// Reads and checks the pod file at `path` (65 naming the first problems).
/// `as_input`: recorded as an input of the command, which no output may
/// replace, and its boards' runs checked to be each its own (no two boards'
/// one file or the same bytes, 65 naming the boards); simulate records its
/// boards' runs in it, so it reads it as its own.
[[nodiscard]] LoadedPod load_pod(const Context& context, const std::string& path, bool as_input);

/// Writes the pod file of `pod` to `path`, replacing it if `force`.
void write_pod_file(const vorn_model::Pod& pod, const std::string& path, bool force,
                    OutputPlace place = OutputPlace::User);

/// Refuses (65, naming the board and the pod synchronization) a board's run
/// whose device record `record` is another board's or was held at other
/// synchronizations than the pod lists for the board (the record of a shard
/// made elsewhere; a board's run opened here is checked as it is opened).
void check_board_record(const LoadedPod& pod, vorn_model::BoardNumber board,
                        const std::optional<vorn_model::PodBoardRecord>& record);

/// Refuses (65, naming the boards) shards of two boards made from runs of
/// the same bytes, as load_pod refuses the runs it can see.
void check_shard_runs(const LoadedPod& pod, const std::vector<vorn_files::BoardShard>& shards);

/// How a run whose bytes' SHA-256 is `run_sha256` disagrees with the hash the
/// pod records for board `board`'s run; none where it records none.
[[nodiscard]] std::optional<std::string> run_record_problem(const LoadedPod& pod,
                                                            vorn_model::BoardNumber board,
                                                            std::string_view run_sha256);

/// The program of each board of a pod in turn, read once for the boards in a
/// row that run it (every replica), the one before let go.
class BoardPrograms {
public:
  BoardPrograms(const Context& context, const LoadedPod& pod) : context_(context), pod_(pod) {}
  [[nodiscard]] std::shared_ptr<const LoadedProgram> of(vorn_model::BoardNumber board);
  /// The pipeline of board `board`'s run at `run_path` (its device record
  /// checked against the pod, check_board_record): against the program
  /// read for the board before it when it runs the same one, otherwise
  /// through its program's index, which spares reading the program when the
  /// index is kept and current (a program read is then kept for the boards
  /// after it).
  [[nodiscard]] std::unique_ptr<RunPipeline> open(vorn_model::BoardNumber board,
                                                  const std::string& run_path);

private:
  /// Refuses the run of `pipeline` as check_board_record does, naming the
  /// run's file.
  void check_record(vorn_model::BoardNumber board, const RunPipeline& pipeline) const;

  const Context& context_;
  const LoadedPod& pod_;
  std::shared_ptr<const LoadedProgram> program_;
};

/// "2/981": a board's tile as every output names it.
[[nodiscard]] std::string board_tile_text(vorn_model::BoardNumber board, std::uint32_t tile);

} // namespace vorn_profile
