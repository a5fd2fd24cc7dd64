// Pod files: read whole, checked, their boards' paths taken relative to them.
#include "pods.hpp"

#include "error.hpp"
#include "io.hpp"

#include <vorn/files.hpp>

namespace vorn_profile {

namespace fs = std::filesystem;

std::string LoadedPod::board_file(const std::string& relative) const {
  const fs::path file(relative);
  if (file.is_absolute()) {
    return relative;
  }
  return (fs::path(path).parent_path() / file).lexically_normal().string();
}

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
  const auto problems = vorn_model::pod_problems(*pod);
  if (!problems.empty()) {
    ToolError error{Exit::DataError, path, {}};
    add_problem_lines(error.lines, problems.size(), [&](std::size_t index) {
      return problems[index].where + ": " + problems[index].what;
    });
    throw error;
  }
  return {path, std::move(*pod)};
}

void write_pod_file(const vorn_model::Pod& pod, const std::string& path, bool force) {
  std::string text;
  vorn_files::write_pod(pod, text);
  write_output(path, text, force);
}

std::shared_ptr<const LoadedProgram> BoardPrograms::of(vorn_model::BoardNumber board) {
  const auto path = pod_.board_file(pod_.pod.boards.at(board).program);
  if (!program_ || program_->path != path) {
    program_.reset();
    program_ = std::make_shared<const LoadedProgram>(load_program(context_, path));
  }
  return program_;
}

std::unique_ptr<RunPipeline> BoardPrograms::open(vorn_model::BoardNumber board,
                                                 const std::string& run_path) {
  const auto path = pod_.board_file(pod_.pod.boards.at(board).program);
  if (program_ && program_->path == path) {
    return std::make_unique<RunPipeline>(context_, program_, run_path);
  }
  program_.reset();
  auto pipeline = std::make_unique<RunPipeline>(context_, path, run_path);
  program_ = pipeline->loaded_program();
  return pipeline;
}

std::string board_tile_text(vorn_model::BoardNumber board, std::uint32_t tile) {
  return std::to_string(board) + "/" + std::to_string(tile);
}

} // namespace vorn_profile
