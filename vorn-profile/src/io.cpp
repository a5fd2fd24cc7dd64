// Input files read whole; output files written through a temporary file that
// is renamed into place only when everything was written.
#include "io.hpp"

#include "error.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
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

std::atomic<bool> announcing{false};

} // namespace

void announce_outputs(bool announce) {
  announcing = announce;
}

bool outputs_announced() {
  return announcing;
}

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

void InputFile::close() {
  if (mapped_ != nullptr) {
    ::munmap(mapped_, mapped_size_);
    mapped_ = nullptr;
  }
  read_ = {};
  bytes_ = {};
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

namespace {

/// Temporary files being written, for the signal handler to remove. Slots
/// hold pointers to the OutputFiles' own path buffers, which stay put while
/// registered; reading them is safe in a handler.
constexpr std::size_t TEMPORARY_SLOTS = 8;
std::array<std::atomic<const char*>, TEMPORARY_SLOTS> temporaries{};

void register_temporary(const std::string& path) {
  for (auto& slot : temporaries) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path.c_str())) {
      return;
    }
  }
}

void unregister_temporary(const std::string& path) {
  for (auto& slot : temporaries) {
    const char* mine = path.c_str();
    slot.compare_exchange_strong(mine, nullptr);
  }
}

extern "C" void remove_temporaries_and_exit(int signal) {
  for (auto& slot : temporaries) {
    if (const char* path = slot.load(); path != nullptr) {
      ::unlink(path);
    }
  }
  ::_exit(128 + signal);
}

} // namespace

void remove_temporaries_on_signals() {
  struct sigaction action{};
  action.sa_handler = remove_temporaries_and_exit;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

namespace {

/// The file a chain of links at `path` ends in, whether it exists or not.
fs::path follow_links(const std::string& path) {
  constexpr int MOST_LINKS = 40;
  fs::path current(path);
  for (int followed = 0; followed < MOST_LINKS; ++followed) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) {
      return current;
    }
    const auto target = fs::read_symlink(current, error);
    if (error) {
      fail(Exit::CannotCreate, path, "cannot follow the link: " + error.message());
    }
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  fail(Exit::CannotCreate, path, "cannot follow the link: more than 40 links in a row");
}

} // namespace

OutputFile::OutputFile(std::string path, bool force, OutputPlace place)
    : path_(std::move(path)), descriptor_(STDOUT_FILENO) {
  if (path_ == "-") {
    return;
  }
  target_ = path_;
  if (place == OutputPlace::User) {
    std::error_code error;
    const auto status = fs::status(path_, error);
    if (fs::is_character_file(status) || fs::is_fifo(status)) {
      // A device or a pipe takes the bytes as they come: there is nothing to
      // replace and nothing to leave half-written.
      descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (descriptor_ < 0) {
        fail(Exit::CannotCreate, path_, std::string("cannot open: ") + std::strerror(errno));
      }
      direct_ = true;
      return;
    }
    if (fs::is_directory(status)) {
      fail(Exit::CannotCreate, path_, "is a directory");
    }
    // A link stays a link: the file it points to is replaced.
    target_ = follow_links(path_).string();
    refuse_an_input();
    if (fs::exists(fs::symlink_status(path_, error)) && !force) {
      fail(Exit::CannotCreate, path_, "already exists; give --force to replace it");
    }
  }
  const fs::path target(target_);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  temporary_ =
      (directory / (std::string(TEMPORARY_PREFIX) + target.filename().string() + ".XXXXXX"))
          .string();
  // The file is made and registered with the cleanup signals held back, so
  // that a signal cannot come between the two and leave it behind.
  sigset_t cleanup_signals;
  sigset_t before;
  ::sigemptyset(&cleanup_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaddset(&cleanup_signals, signal);
  }
  ::sigprocmask(SIG_BLOCK, &cleanup_signals, &before);
  descriptor_ = ::mkstemp(temporary_.data());
  const int cause = errno;
  if (descriptor_ >= 0) {
    register_temporary(temporary_);
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (descriptor_ < 0) {
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(cause));
  }
  // mkstemp makes the file private, as the tool's own files stay; a user's
  // output gets the usual permissions.
  if (place == OutputPlace::User) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor_, 0666 & ~mask);
  }
  user_file_ = place == OutputPlace::User;
}

void OutputFile::refuse_an_input() const {
  struct stat file{};
  if (::stat(target_.c_str(), &file) != 0) {
    return;
  }
  const std::scoped_lock lock(inputs_lock);
  for (const auto& input : inputs) {
    if (input.device == file.st_dev && input.inode == file.st_ino) {
      fail(Exit::Usage, path_,
           "this output is " +
               (input.path == path_ ? std::string("an input") : "the input " + input.path) +
               " of the command, which writing it would destroy; write the output elsewhere");
    }
  }
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) {
    ::close(descriptor_);
    ::unlink(temporary_.c_str());
    unregister_temporary(temporary_);
  } else if (direct_ && descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

void OutputFile::write(std::string_view content) {
  if (const int error = write_all(descriptor_, content); error != 0) {
    fail(Exit::IoError, path_ == "-" ? "standard output" : path_,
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
  const auto abandon = [&] {
    ::unlink(temporary_.c_str());
    unregister_temporary(temporary_);
    temporary_.clear();
  };
  if (error != 0) {
    abandon();
    fail(Exit::IoError, path_, std::string("cannot write: ") + std::strerror(error));
  }
  // Inputs read since the output was opened count too.
  if (user_file_) {
    try {
      refuse_an_input();
    } catch (const ToolError&) {
      abandon();
      throw;
    }
  }
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    error = errno;
    abandon();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(error));
  }
  unregister_temporary(temporary_);
  temporary_.clear();
  if (user_file_ && announcing) {
    std::error_code size_error;
    const auto size = fs::file_size(target_, size_error);
    std::cerr << "vorn-profile: wrote " << vorn_text::printable_text(path_)
              << (size_error ? std::string() : " (" + bytes_text(size) + ")") << "\n";
  }
}

void write_output(const std::string& path, std::string_view content, bool force) {
  OutputFile file(path, force);
  file.write(content);
  file.commit();
}

} // namespace vorn_profile
