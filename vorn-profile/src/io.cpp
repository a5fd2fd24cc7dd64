// Input files read whole (or mapped), and the record of every file the
// command reads, which no output of it may replace.
#include "io.hpp"

#include "error.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vorn_profile {

namespace fs = std::filesystem;

namespace {

/// A mapped input that another program truncates while it is read faults with
/// SIGBUS on the pages that went: say so rather than crash.
extern "C" void input_shrank(int) {
  constexpr std::string_view MESSAGE =
      "vorn-profile: an input file shrank while it was being read; read it again once it is "
      "whole\n";
  static_cast<void>(::write(STDERR_FILENO, MESSAGE.data(), MESSAGE.size()));
  ::_exit(static_cast<int>(Exit::IoError));
}

} // namespace

namespace {

/// A file the command reads, as the file system knows it.
struct InputIdentity {
  dev_t device;
  ino_t inode;
  std::string path;
};

std::mutex inputs_lock;
std::vector<InputIdentity> inputs;

void note_input(const struct stat& file, const std::string& path) {
  const std::scoped_lock lock(inputs_lock);
  inputs.push_back(InputIdentity{file.st_dev, file.st_ino, path});
}

} // namespace

void note_input(const std::string& path) {
  struct stat file{};
  if (::stat(path.c_str(), &file) == 0) {
    note_input(file, path);
  }
}

InputFile::InputFile(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!fs::exists(status)) {
    fail(Exit::NoInput, path.string(), "no such file");
  }
  if (fs::is_directory(status)) {
    fail(Exit::NoInput, path.string(), "is a directory, not a file");
  }
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    fail(Exit::NoInput, path.string(), std::string("cannot open: ") + std::strerror(errno));
  }
  if (struct stat file{}; ::fstat(descriptor, &file) == 0) {
    note_input(file, path.string());
  }
  read(descriptor, path.string());
}

InputFile::InputFile(int descriptor, const std::string& name) {
  read(descriptor, name);
}

InputFile own_file(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    fail(Exit::NoInput, path, std::string("cannot open: ") + std::strerror(errno));
  }
  return InputFile(descriptor, path);
}

void InputFile::read(int descriptor, const std::string& name) {
  struct stat file{};
  if (::fstat(descriptor, &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0) {
    mapped_size_ = static_cast<std::size_t>(file.st_size);
    mapped_ = ::mmap(nullptr, mapped_size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped_ != MAP_FAILED) {
      ::close(descriptor);
      ::madvise(mapped_, mapped_size_, MADV_SEQUENTIAL);
      struct sigaction action{};
      action.sa_handler = input_shrank;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(SIGBUS, &action, nullptr);
      bytes_ = {static_cast<const std::uint8_t*>(mapped_), mapped_size_};
      return;
    }
    mapped_ = nullptr;
    mapped_size_ = 0;
  }
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    const ssize_t count = ::read(descriptor, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      const int number = errno;
      ::close(descriptor);
      fail(Exit::IoError, name, std::string("read error: ") + std::strerror(number));
    }
    if (count == 0) {
      break;
    }
    read_.insert(read_.end(), chunk.begin(), chunk.begin() + count);
  }
  ::close(descriptor);
  bytes_ = read_;
}

InputFile::~InputFile() {
  close();
}

void InputFile::done_with(std::size_t begin, std::size_t end) const {
  if (mapped_ == nullptr) {
    return;
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto first = (begin + page - 1) / page * page;
  const auto last = std::min(end, mapped_size_) / page * page;
  if (first < last) {
    ::madvise(static_cast<std::uint8_t*>(mapped_) + first, last - first, MADV_DONTNEED);
  }
}

void InputFile::close() {
  if (mapped_ != nullptr) {
    ::munmap(mapped_, mapped_size_);
    mapped_ = nullptr;
  }
  read_ = {};
  bytes_ = {};
}

std::optional<std::string> input_at(std::uint64_t device, std::uint64_t inode) {
  const std::scoped_lock lock(inputs_lock);
  for (const auto& input : inputs) {
    if (input.device == device && input.inode == inode) {
      return input.path;
    }
  }
  return std::nullopt;
}

} // namespace vorn_profile
