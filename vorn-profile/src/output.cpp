// Output files written through a temporary file that is renamed into place
// only when everything was written, never over an input of the command, and
// removed when a signal ends the command first.
#include "io.hpp"

#include "error.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace vorn_profile {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> announcing{false};

} // namespace

void announce_outputs(bool announce) {
  announcing = announce;
}

bool outputs_announced() {
  return announcing;
}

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
  if (const auto input = input_at(file.st_dev, file.st_ino)) {
    fail(Exit::Usage, path_,
         "this output is " + (*input == path_ ? std::string("an input") : "the input " + *input) +
             " of the command, which writing it would destroy; write the output elsewhere");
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
  if (temporary_.empty()) {
    return;
  }
  // The file is synced before it replaces the output: its pages go to the
  // disk as it is written, so that the sync waits for the last of them only.
  // This only starts their writing; the sync reports what fails.
  constexpr std::uint64_t WRITE_BACK_STEP = 16U << 20U;
  written_ += content.size();
  if (written_ - writing_back_ >= WRITE_BACK_STEP) {
    ::sync_file_range(descriptor_, static_cast<off_t>(writing_back_),
                      static_cast<off_t>(written_ - writing_back_), SYNC_FILE_RANGE_WRITE);
    writing_back_ = written_;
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
