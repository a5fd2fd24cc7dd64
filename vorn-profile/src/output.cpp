// Output files written through a temporary file that is renamed into place
// only when everything was written, never over an input of the command, and
// removed when a signal ends the command first.
#include "io.hpp"

#include "error.hpp"
#include "table.hpp"

#include <vorn/text.hpp>

#include <dirent.h>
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
using TemporarySlots = std::array<std::atomic<const char*>, TEMPORARY_SLOTS>;
TemporarySlots temporaries{};

void register_in(TemporarySlots& slots, const std::string& path) {
  for (auto& slot : slots) {
    const char* empty = nullptr;
    if (slot.compare_exchange_strong(empty, path.c_str())) {
      return;
    }
  }
}

void unregister_from(TemporarySlots& slots, const std::string& path) {
  for (auto& slot : slots) {
    const char* mine = path.c_str();
    slot.compare_exchange_strong(mine, nullptr);
  }
}

void register_temporary(const std::string& path) {
  register_in(temporaries, path);
}

void unregister_temporary(const std::string& path) {
  unregister_from(temporaries, path);
}

/// Temporary folders being written, and a folder on its way out, likewise.
TemporarySlots temporary_folders{};

/// Removes the folder at `path` and the files in it with calls a signal
/// handler may make (no allocation: its entries are read into a buffer of
/// its own).
void remove_folder_in_handler(const char* path) {
  const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return;
  }
  alignas(dirent64) static char entries[1 << 14];
  // Entries removed while the folder is read may hide others: read it again
  // until it can go.
  constexpr int PASSES = 8;
  for (int pass = 0; pass < PASSES && ::rmdir(path) != 0; ++pass) {
    ::lseek(folder, 0, SEEK_SET);
    ssize_t read = 0;
    while ((read = ::getdents64(folder, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < read;) {
        const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
        const char* name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
          ::unlinkat(folder, name, 0);
        }
        at += entry->d_reclen;
      }
    }
  }
  ::close(folder);
}

extern "C" void remove_temporaries_and_exit(int signal) {
  for (auto& slot : temporaries) {
    if (const char* path = slot.load(); path != nullptr) {
      ::unlink(path);
    }
  }
  for (auto& slot : temporary_folders) {
    if (const char* path = slot.load(); path != nullptr) {
      remove_folder_in_handler(path);
    }
  }
  ::_exit(128 + signal);
}

/// Holds back the signals that remove temporaries while it lives, so that
/// one cannot come between making a temporary and registering it.
class CleanupSignalsHeld {
public:
  CleanupSignalsHeld() {
    sigset_t cleanup_signals;
    ::sigemptyset(&cleanup_signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      ::sigaddset(&cleanup_signals, signal);
    }
    ::sigprocmask(SIG_BLOCK, &cleanup_signals, &before_);
  }
  ~CleanupSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

private:
  sigset_t before_;
};

void register_folder(const std::string& path) {
  register_in(temporary_folders, path);
}

void unregister_folder(const std::string& path) {
  unregister_from(temporary_folders, path);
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
  int cause = 0;
  {
    const CleanupSignalsHeld held;
    descriptor_ = ::mkstemp(temporary_.data());
    cause = errno;
    if (descriptor_ >= 0) {
      register_temporary(temporary_);
    }
  }
  if (descriptor_ < 0) {
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(cause));
  }
  // mkstemp makes the file private, as the tool's own files stay; a user's
  // output gets the usual permissions.
  if (place != OutputPlace::Own) {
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

OutputFolder::OutputFolder(std::string path, bool force,
                           const std::function<bool(std::string_view name)>& replaceable)
    : path_(std::move(path)) {
  std::error_code error;
  const auto status = fs::status(path_, error);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      fail(Exit::CannotCreate, path_, "is not a folder");
    }
    for (const auto& entry : fs::directory_iterator(path_, error)) {
      const auto name = entry.path().filename().string();
      if (!force) {
        fail(Exit::CannotCreate, path_,
             "already exists and is not empty; give --force to replace it");
      }
      if (!entry.is_regular_file() || !replaceable(name)) {
        fail(Exit::CannotCreate, path_,
             "holds " + vorn_text::printable_text(name) +
                 ", which is not one of the files written here: --force replaces only a folder "
                 "of them, whole");
      }
    }
    if (error) {
      fail(Exit::CannotCreate, path_, "cannot read the folder: " + error.message());
    }
  }
  // "pod/" is the folder pod, its temporary beside it; a link stays a link,
  // the folder it points to replaced.
  auto target = fs::path(path_).lexically_normal();
  if (!target.has_filename()) {
    target = target.parent_path();
  }
  target = follow_links(target.string()).lexically_normal();
  target_ = target.string();
  const auto parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(parent, error);
  if (error) {
    fail(Exit::CannotCreate, parent.string(), "cannot make the folder: " + error.message());
  }
  const auto name = target.filename().string();
  temporary_ = (parent / (std::string(TEMPORARY_PREFIX) + name + ".XXXXXX")).string();
  const CleanupSignalsHeld held;
  if (::mkdtemp(temporary_.data()) == nullptr) {
    const int cause = errno;
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(cause));
  }
  register_folder(temporary_);
  // mkdtemp makes the folder private; a user's output gets the usual
  // permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::chmod(temporary_.c_str(), 0777 & ~mask);
}

OutputFolder::~OutputFolder() {
  if (!temporary_.empty()) {
    std::error_code error;
    fs::remove_all(temporary_, error);
    unregister_folder(temporary_);
  }
}

std::string OutputFolder::file(std::string_view name) {
  names_.emplace_back(name);
  return (fs::path(temporary_) / name).string();
}

void OutputFolder::commit() {
  int cause = 0;
  {
    const CleanupSignalsHeld held;
    // An empty folder (or none) is replaced by the rename; one with files
    // is exchanged with the temporary, which then holds what goes.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
      cause = errno;
      if ((cause == ENOTEMPTY || cause == EEXIST) &&
          ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) ==
              0) {
        cause = 0;
      } else {
        cause = cause == ENOTEMPTY || cause == EEXIST ? errno : cause;
      }
    }
  }
  if (cause != 0) {
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(cause));
  }
  std::error_code error;
  fs::remove_all(temporary_, error);
  unregister_folder(temporary_);
  temporary_.clear();
  if (announcing) {
    for (const auto& name : names_) {
      const auto file = (fs::path(path_) / name).string();
      const auto size = fs::file_size(file, error);
      std::cerr << "vorn-profile: wrote " << vorn_text::printable_text(file)
                << (error ? std::string() : " (" + bytes_text(size) + ")") << "\n";
    }
  }
}

void write_output(const std::string& path, std::string_view content, bool force) {
  OutputFile file(path, force);
  file.write(content);
  file.commit();
}

} // namespace vorn_profile
