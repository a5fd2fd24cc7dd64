// Pod files: read whole, checked, their boards' paths taken relative to them.
#include "pods.hpp"

#include "error.hpp"
#include "io.hpp"

#include <vorn/files.hpp>
#include <vorn/pod_analysis.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace vorn_profile {

namespace fs = std::filesystem;

// An absolute path comes back exactly as given. A relative one is joined to the pod file's folder
// and then tidied as text: for a pod at runs/pod.json, ../a/program.json becomes a/program.json.
std::string LoadedPod::board_file(const std::string& relative) const {
  const fs::path file(relative);
  if (file.is_absolute()) {
    return relative;
  }
  return (fs::path(path).parent_path() / file).lexically_normal().string();
}

namespace {

/// Fails (65) with the problems of the pod at `path`, if it has any: the
/// first of them (at least PROBLEMS_SHOWN where there are as many), then how
/// many more.
void refuse(const std::string& path, const vorn_model::PodProblems& problems) {
  if (problems.count == 0) {
    return;
  }
  ToolError error{Exit::DataError, path, {}};
  add_problem_lines(error.lines, problems.count, [&](std::size_t index) {
    return problems.first.at(index).where + ": " + problems.first.at(index).what;
  });
  throw error;
}

void refuse(const std::string& path, std::vector<vorn_model::PodProblem> problems) {
  const auto count = problems.size();
  refuse(path, vorn_model::PodProblems{.first = std::move(problems), .count = count});
}

/// Bytes at each end of a run that tell most runs apart without reading the
/// rest: the header (with the device's record of the board) and the last
/// counters.
constexpr std::size_t END_BYTES = std::size_t{1} << 20;

/// The SHA-256 of a run's bytes at its two ends, which differ between most
/// runs of one size.
std::string ends_sha256(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 2 * END_BYTES) {
    return vorn_files::sha256_hex(bytes);
  }
  std::vector<std::uint8_t> ends(bytes.begin(), bytes.begin() + END_BYTES);
  ends.insert(ends.end(), bytes.end() - END_BYTES, bytes.end());
  return vorn_files::sha256_hex(ends);
}

/// The pod's boards' run files that are there to see, each with the hash of
/// its bytes where another board's run has its size (and the same ends).
std::vector<vorn_model::BoardRunFile> board_run_files(const LoadedPod& pod) {
  struct Seen {
    vorn_model::BoardRunFile file;
    std::string path;
    std::uint64_t size;
  };
  std::vector<Seen> seen;
  std::map<std::uint64_t, std::size_t> of_size;
  for (vorn_model::BoardNumber board = 0; board < pod.pod.boards.size(); ++board) {
    const auto& run = pod.pod.boards[board].run;
    struct stat status{};
    // A run that is not there, or not a file, is refused where it is read.
    if (!run || ::stat(pod.board_file(*run).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    seen.push_back({.file = {.board = board,
                             .file = std::pair{static_cast<std::uint64_t>(status.st_dev),
                                               static_cast<std::uint64_t>(status.st_ino)},
                             .sha256 = std::nullopt},
                    .path = pod.board_file(*run),
                    .size = size});
    ++of_size[size];
  }
  std::map<std::string, std::size_t> of_ends;
  std::vector<std::string> ends(seen.size());
  for (std::size_t index = 0; index < seen.size(); ++index) {
    if (of_size[seen[index].size] > 1) {
      ends[index] = std::to_string(seen[index].size) + ":" +
                    ends_sha256(InputFile(seen[index].path, InputKind::Run).bytes());
      ++of_ends[ends[index]];
    }
  }
  std::vector<vorn_model::BoardRunFile> files;
  for (std::size_t index = 0; index < seen.size(); ++index) {
    auto& file = seen[index].file;
    if (!ends[index].empty() && of_ends[ends[index]] > 1) {
      file.sha256 = vorn_files::sha256_hex(InputFile(seen[index].path, InputKind::Run).bytes());
    }
    files.push_back(std::move(file));
  }
  return files;
}

} // namespace

bool is_pod_file(const std::string& path) {
  // Only looked at: whoever reads it records it as an input (simulate
  // replaces the pod file it reads).
  const auto input = own_file(path, InputKind::Program);
  const auto kind = vorn_files::file_kind(input.text());
  if (!kind) {
    fail(Exit::DataError, path, to_string(kind.error()));
  }
  return *kind == vorn_files::FileKind::Pod;
}

LoadedPod load_pod(const Context&, const std::string& path, bool as_input) {
  const auto input = as_input ? InputFile(path, InputKind::Pod) : own_file(path, InputKind::Pod);
  auto pod = vorn_files::read_pod(input.text());
  if (!pod) {
    fail(Exit::DataError, path, to_string(pod.error()));
  }
  refuse(path, vorn_model::pod_problems(*pod, PROBLEMS_SHOWN));
  LoadedPod loaded{path, std::move(*pod), vorn_files::sha256_hex(input.bytes())};
  if (as_input) {
    refuse(path, vorn_model::shared_run_problems(board_run_files(loaded)));
  }
  return loaded;
}

void write_pod_file(const vorn_model::Pod& pod, const std::string& path, bool force,
                    OutputPlace place) {
  std::string text;
  vorn_files::write_pod(pod, text);
  OutputFile file(path, force, place);
  file.write(text);
  file.commit();
}

std::shared_ptr<const LoadedProgram> BoardPrograms::of(vorn_model::BoardNumber board) {
  const auto path = pod_.board_file(pod_.pod.boards.at(board).program);
  if (!program_ || program_->path != path) {
    // Letting go of the old program before loading the next keeps this object from holding two at
    // once. If the load throws, nothing stays cached and the next call loads afresh.
    program_.reset();
    program_ = std::make_shared<const LoadedProgram>(load_program(context_, path));
  }
  return program_;
}

std::optional<std::string> run_record_problem(const LoadedPod& pod, vorn_model::BoardNumber board,
                                              std::string_view run_sha256) {
  const auto& recorded = pod.pod.boards.at(board).run_sha256;
  if (!recorded || run_sha256 == *recorded) {
    return std::nullopt;
  }
  return "not the run the pod records: its SHA-256 is " + std::string(run_sha256) +
         ", the pod records " + *recorded +
         " (a run of another simulation, or the pod file edited)";
}

std::unique_ptr<RunPipeline> BoardPrograms::open(vorn_model::BoardNumber board,
                                                 const std::string& run_path) {
  const auto path = pod_.board_file(pod_.pod.boards.at(board).program);
  if (program_ && program_->path == path) {
    auto pipeline = std::make_unique<RunPipeline>(context_, program_, run_path);
    check_record(board, *pipeline);
    return pipeline;
  }
  program_.reset();
  auto pipeline = std::make_unique<RunPipeline>(context_, path, run_path);
  program_ = pipeline->loaded_program();
  check_record(board, *pipeline);
  return pipeline;
}

void check_shard_runs(const LoadedPod& pod, const std::vector<vorn_files::BoardShard>& shards) {
  std::vector<vorn_model::BoardRunFile> runs;
  for (const auto& shard : shards) {
    runs.push_back({.board = shard.board, .file = std::nullopt, .sha256 = shard.run_sha256});
  }
  refuse(pod.path, vorn_model::shared_run_problems(runs));
}

void check_board_record(const LoadedPod& pod, vorn_model::BoardNumber board,
                        const std::optional<vorn_model::PodBoardRecord>& record) {
  refuse(pod.path, vorn_model::board_record_problems(pod.pod, board, record));
}

void BoardPrograms::check_record(vorn_model::BoardNumber board, const RunPipeline& pipeline) const {
  const auto& device = pipeline.run().model.run().device;
  const auto problems =
      vorn_model::board_record_problems(pod_.pod, board, device ? device->pod : std::nullopt);
  if (!problems.empty()) {
    // The run's file, as every problem of a board's run is named; whoever
    // opens the board names the board.
    fail(Exit::DataError, pipeline.run().path, problems.front().what);
  }
}

std::string board_tile_text(vorn_model::BoardNumber board, std::uint32_t tile) {
  return vorn_analysis::board_tile_text(board, tile);
}

} // namespace vorn_profile
