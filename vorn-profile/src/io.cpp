// Input files read whole; output files written through a temporary file that
// is renamed into place only when everything was written.
#include "io.hpp"

#include "error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vorn_profile {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_input(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!fs::exists(status)) {
    fail(Exit::NoInput, path.string(), "no such file");
  }
  if (fs::is_directory(status)) {
    fail(Exit::NoInput, path.string(), "is a directory, not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(Exit::NoInput, path.string(), std::string("cannot open: ") + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes;
  const auto size = fs::file_size(path, error);
  if (!error) {
    bytes.reserve(static_cast<std::size_t>(size));
  }
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
  }
  if (in.bad()) {
    fail(Exit::IoError, path.string(), "read error");
  }
  return bytes;
}

namespace {

/// Writes all of `content` to `descriptor`, or returns the error number.
int write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

} // namespace

OutputFile::OutputFile(std::string path, bool force)
    : path_(std::move(path)), descriptor_(STDOUT_FILENO) {
  if (path_ == "-") {
    return;
  }
  std::error_code error;
  const fs::path target(path_);
  const auto status = fs::symlink_status(target, error);
  if (fs::is_directory(status)) {
    fail(Exit::CannotCreate, path_, "is a directory");
  }
  if (fs::exists(status) && !force) {
    fail(Exit::CannotCreate, path_, "already exists; give --force to replace it");
  }
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  temporary_ = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  descriptor_ = ::mkstemp(temporary_.data());
  if (descriptor_ < 0) {
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(errno));
  }
  // mkstemp makes the file private; an output gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) {
    ::close(descriptor_);
    ::unlink(temporary_.c_str());
  }
}

void OutputFile::write(std::string_view content) {
  if (const int error = write_all(descriptor_, content); error != 0) {
    fail(Exit::IoError, temporary_.empty() ? "standard output" : path_,
         std::string("cannot write: ") + std::strerror(error));
  }
}

void OutputFile::commit() {
  if (temporary_.empty()) {
    return;
  }
  int error = ::fsync(descriptor_) != 0 ? errno : 0;
  if (::close(descriptor_) != 0 && error == 0) {
    error = errno;
  }
  descriptor_ = -1;
  if (error != 0) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(Exit::IoError, path_, std::string("cannot write: ") + std::strerror(error));
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(error));
  }
  temporary_.clear();
}

void write_output(const std::string& path, std::string_view content, bool force) {
  OutputFile file(path, force);
  file.write(content);
  file.commit();
}

} // namespace vorn_profile
