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
  // A signal handler may call only async-signal-safe functions, hence write and _exit instead of
  // streams and exit.
  static_cast<void>(::write(STDERR_FILENO, MESSAGE.data(), MESSAGE.size()));
  ::_exit(static_cast<int>(Exit::IoError));
}

} // namespace

namespace {

/// A file the command reads, as the file system knows it.
struct InputIdentity {
  // Device and inode together identify a file whatever path leads to it, so a hard link or another
  // spelling of the path is still recognized as the same input.
  dev_t device;
  ino_t inode;
  std::string path;
};

// Guards the list below, both when an input is added and when input_at searches it.
std::mutex inputs_lock;
std::vector<InputIdentity> inputs;

void note_input(const struct stat& file, const std::string& path) {
  const std::scoped_lock lock(inputs_lock);
  inputs.push_back(InputIdentity{file.st_dev, file.st_ino, path});
}

} // namespace

void note_input(const std::string& path) {
  struct stat file{};
  // stat follows links, so the file a link points to is recorded. When it fails, nothing is
  // recorded.
  if (::stat(path.c_str(), &file) == 0) {
    note_input(file, path);
  }
}

std::uint64_t most_bytes(InputKind kind) {
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  switch (kind) {
  case InputKind::Program:
    return 64 * GIB;
  case InputKind::Run:
  case InputKind::Part:
    return 16 * GIB;
  case InputKind::Pod:
  case InputKind::Shard:
    return GIB;
  }
  return 0;
}

namespace {

std::string_view kind_noun(InputKind kind) {
  switch (kind) {
  case InputKind::Program:
    return "a program file";
  case InputKind::Run:
    return "a run file";
  case InputKind::Pod:
    return "a pod file";
  case InputKind::Shard:
    return "a shard";
  case InputKind::Part:
    return "a board's part";
  }
  return "an input";
}

/// What a file that is not a regular file is, for the message that refuses it.
std::string_view file_type_text(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "a FIFO";
  }
  if (S_ISCHR(mode)) {
    return "a character device";
  }
  if (S_ISBLK(mode)) {
    return "a block device";
  }
  if (S_ISSOCK(mode)) {
    return "a socket";
  }
  return "not a file";
}

/// Opens the file at `path` for reading, or fails naming it. The open does not
/// wait: a FIFO with no writer would block it, the check after it refuses.
int open_input(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    fail(Exit::NoInput, path,
         errno == ENOENT ? std::string("no such file")
                         : std::string("cannot open: ") + std::strerror(errno));
  }
  return descriptor;
}

/// The status of the open file `descriptor`, which is closed when it is not
/// a regular file within the bound of `kind`, failing with what it is.
struct stat regular_status(int descriptor, const std::string& name, InputKind kind) {
  struct stat file{};
  if (::fstat(descriptor, &file) != 0) {
    const int number = errno;
    ::close(descriptor);
    fail(Exit::IoError, name, std::string("cannot read: ") + std::strerror(number));
  }
  if (S_ISDIR(file.st_mode)) {
    ::close(descriptor);
    fail(Exit::NoInput, name, "is a directory, not a file");
  }
  if (!S_ISREG(file.st_mode)) {
    ::close(descriptor);
    fail(Exit::NoInput, name,
         "not a regular file (" + std::string(file_type_text(file.st_mode)) + ")");
  }
  if (static_cast<std::uint64_t>(file.st_size) > most_bytes(kind)) {
    ::close(descriptor);
    fail(Exit::DataError, name,
         "holds " + bytes_text(static_cast<std::uint64_t>(file.st_size)) + ", more than " +
             std::string(kind_noun(kind)) + " may (" + bytes_text(most_bytes(kind)) + ")");
  }
  return file;
}

} // namespace

InputFile::InputFile(const fs::path& path, InputKind kind) {
  const int descriptor = open_input(path.string());
  note_input(regular_status(descriptor, path.string(), kind), path.string());
  read(descriptor, path.string(), kind);
}

InputFile::InputFile(int descriptor, const std::string& name, InputKind kind) {
  read(descriptor, name, kind);
}

InputFile own_file(const std::string& path, InputKind kind) {
  return InputFile(open_input(path), path, kind);
}

void require_regular_file(const std::string& path, InputKind kind) {
  const int descriptor = open_input(path);
  static_cast<void>(regular_status(descriptor, path, kind));
  ::close(descriptor);
}

void InputFile::read(int descriptor, const std::string& name, InputKind kind) {
  const auto file = regular_status(descriptor, name, kind);
  if (file.st_size == 0) {
    ::close(descriptor);
    return;
  }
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
  // A file system that cannot map it: read what its size says, no more.
  read_.resize(static_cast<std::size_t>(file.st_size));
  std::size_t done = 0;
  while (done < read_.size()) {
    const ssize_t count = ::read(descriptor, read_.data() + done, read_.size() - done);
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
    done += static_cast<std::size_t>(count);
  }
  ::close(descriptor);
  read_.resize(done);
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
  // The null test lets the destructor call this again after an explicit close. Spans and text
  // views handed out earlier are invalid from here on.
  if (mapped_ != nullptr) {
    ::munmap(mapped_, mapped_size_);
    mapped_ = nullptr;
  }
  read_ = {};
  bytes_ = {};
}

std::optional<std::string> input_at(std::uint64_t device, std::uint64_t inode) {
  const std::scoped_lock lock(inputs_lock);
  // When the same file was recorded under several paths, the first one recorded is returned.
  for (const auto& input : inputs) {
    if (input.device == device && input.inode == inode) {
      return input.path;
    }
  }
  return std::nullopt;
}

} // namespace vorn_profile
