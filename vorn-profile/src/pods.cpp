// Pod files: read whole, checked, their boards' paths taken relative to them.
#include "pods.hpp"

#include "error.hpp"
#include "io.hpp"

#include <vorn/files.hpp>
#include <vorn/pod_analysis.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    return false;
  }
  char start[64] = {};
  const auto read = ::read(descriptor, start, sizeof start);
  ::close(descriptor);
  const std::string_view text(start, read > 0 ? static_cast<std::size_t>(read) : 0);
  return text.find("\"format\":\"vorn-pod\"") != std::string_view::npos;
}

LoadedPod load_pod(const Context&, const std::string& path, bool as_input) {
  std::optional<InputFile> input;
  if (as_input) {
    input.emplace(path);
  } else {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      fail(Exit::NoInput, path, std::string("cannot open: ") + std::strerror(errno));
    }
    input.emplace(descriptor, path);
  }
  auto pod = vorn_files::read_pod(input->text());
  if (!pod) {
    fail(Exit::DataError, path, to_string(pod.error()));
  }
  const auto problems = vorn_model::pod_problems(*pod);
  if (!problems.empty()) {
    ToolError error{Exit::DataError, path, {}};
    for (const auto& problem : problems) {
      error.lines.push_back(problem.where + ": " + problem.what);
    }
    throw error;
  }
  return {path, std::move(*pod), vorn_files::sha256_hex(input->bytes())};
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
  return vorn_analysis::board_tile_text(board, tile);
}

} // namespace vorn_profile
