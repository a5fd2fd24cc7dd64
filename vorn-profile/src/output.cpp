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
#include <memory>
#include <mutex>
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

/// Temporary files and folders being written, for the signal handler to
/// remove: slots hold pointers to the OutputFiles' and OutputFolders' own path
/// buffers, which stay put while registered. The slots come in blocks chained
/// as more are needed (a pod's pages are all kept until the last is written);
/// a block, once chained, stays for the process's life, so that the handler
/// can walk them at any moment.
struct TemporarySlots {
  std::array<std::atomic<const char*>, 64> paths{};
  std::atomic<TemporarySlots*> next{nullptr};
};
TemporarySlots temporary_files;
TemporarySlots temporary_folders;
std::mutex chained_mutex;
std::vector<std::unique_ptr<TemporarySlots>> chained;

void register_in(TemporarySlots& first, const std::string& path) {
  for (TemporarySlots* slots = &first;;) {
    for (auto& slot : slots->paths) {
      const char* empty = nullptr;
      if (slot.compare_exchange_strong(empty, path.c_str())) {
        return;
      }
    }
    TemporarySlots* next = slots->next.load();
    if (next == nullptr) {
      const std::lock_guard lock(chained_mutex);
      next = slots->next.load();
      if (next == nullptr) {
        next = chained.emplace_back(std::make_unique<TemporarySlots>()).get();
        slots->next.store(next);
      }
    }
    slots = next;
  }
}

void unregister_from(TemporarySlots& first, const std::string& path) {
  for (TemporarySlots* slots = &first; slots != nullptr; slots = slots->next.load()) {
    for (auto& slot : slots->paths) {
      const char* mine = path.c_str();
      if (slot.compare_exchange_strong(mine, nullptr)) {
        return;
      }
    }
  }
}

void register_temporary(const std::string& path) {
  register_in(temporary_files, path);
}

void unregister_temporary(const std::string& path) {
  unregister_from(temporary_files, path);
}

void register_folder(const std::string& path) {
  register_in(temporary_folders, path);
}

void unregister_folder(const std::string& path) {
  unregister_from(temporary_folders, path);
}

/// While a set of outputs is being put in place, a cleanup signal (on
/// whichever thread it is handled) waits for the set to be whole: it is kept
/// here and acted on once the set is in place.
std::atomic<bool> placing_outputs{false};
std::atomic<int> deferred_signal{0};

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
  if (placing_outputs.load()) {
    deferred_signal.store(signal);
    return;
  }
  for (TemporarySlots* slots = &temporary_files; slots != nullptr; slots = slots->next.load()) {
    for (auto& slot : slots->paths) {
      if (const char* path = slot.load(); path != nullptr) {
        ::unlink(path);
      }
    }
  }
  for (TemporarySlots* slots = &temporary_folders; slots != nullptr; slots = slots->next.load()) {
    for (auto& slot : slots->paths) {
      if (const char* path = slot.load(); path != nullptr) {
        remove_folder_in_handler(path);
      }
    }
  }
  ::_exit(128 + signal);
}

/// Puts off the cleanup signals while it lives; one that came meanwhile ends
/// the command as it goes.
class SignalsPutOff {
public:
  SignalsPutOff() { placing_outputs.store(true); }
  ~SignalsPutOff() {
    placing_outputs.store(false);
    if (const int signal = deferred_signal.exchange(0); signal != 0) {
      remove_temporaries_and_exit(signal);
    }
  }
  SignalsPutOff(const SignalsPutOff&) = delete;
  SignalsPutOff& operator=(const SignalsPutOff&) = delete;
};

} // namespace

void remove_temporaries_on_signals() {
  struct sigaction action{};
  action.sa_handler = remove_temporaries_and_exit;
  // A signal put off returns to what it interrupted, which goes on.
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(signal, &action, nullptr);
  }
}

namespace {

/// Fails when `target`, the file the output `path` replaces, is one of the
/// command's inputs.
void refuse_an_input_at(const std::string& path, const std::string& target) {
  struct stat file{};
  if (::stat(target.c_str(), &file) != 0) {
    return;
  }
  if (const auto input = input_at(file.st_dev, file.st_ino)) {
    fail(Exit::Usage, path,
         "this output is " + (*input == path ? std::string("an input") : "the input " + *input) +
             " of the command, which writing it would destroy; write the output elsewhere");
  }
}

} // namespace

void refuse_to_replace(const std::string& path, bool force) {
  std::error_code error;
  if (fs::is_directory(fs::status(path, error))) {
    fail(Exit::CannotCreate, path, "is a directory");
  }
  refuse_an_input_at(path, path);
  if (fs::exists(fs::symlink_status(path, error)) && !force) {
    fail(Exit::CannotCreate, path, "already exists; give --force to replace it");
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
    // A link stays a link: the file it points to is replaced.
    target_ = follow_links(path_).string();
    refuse_an_input();
    refuse_to_replace(path_, force);
  }
  const fs::path target(target_);
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  temporary_ =
      (directory / (std::string(TEMPORARY_PREFIX) + target.filename().string() + ".XXXXXX"))
          .string();
  // The name is registered before the file is made: mkstemp writes the name
  // into it before it creates the file, so a signal handled on any thread
  // (holding the signals back holds them on this one only) finds the file
  // once it is there; before, it unlinks a name nothing has.
  register_temporary(temporary_);
  descriptor_ = ::mkstemp(temporary_.data());
  const int cause = errno;
  if (descriptor_ < 0) {
    unregister_temporary(temporary_);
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
  refuse_an_input_at(path_, target_);
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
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

void OutputFile::close_written() {
  if (temporary_.empty() || descriptor_ < 0) {
    return;
  }
  int error = ::fsync(descriptor_) != 0 ? errno : 0;
  if (::close(descriptor_) != 0 && error == 0) {
    error = errno;
  }
  descriptor_ = -1;
  if (error != 0) {
    abandon();
    fail(Exit::IoError, path_, std::string("cannot write: ") + std::strerror(error));
  }
}

void OutputFile::abandon() {
  ::unlink(temporary_.c_str());
  unregister_temporary(temporary_);
  temporary_.clear();
}

void OutputFile::commit() {
  if (temporary_.empty()) {
    return;
  }
  close_written();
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
    const int error = errno;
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

void OutputSet::add(const std::string& path, std::string_view content) {
  auto& file = *files_.emplace_back(std::make_unique<OutputFile>(path, force_));
  file.write(content);
  file.close_written();
}

void OutputSet::commit() {
  // Every file is put in place before a signal can end the command: the set
  // is whole, or (put off until it is) never there.
  const SignalsPutOff put_off;
  for (std::size_t index = 0; index < files_.size(); ++index) {
    try {
      files_[index]->commit();
    } catch (const ToolError&) {
      for (std::size_t placed = 0; placed < index; ++placed) {
        std::error_code ignored;
        fs::remove(files_[placed]->target(), ignored);
      }
      throw;
    }
  }
  files_.clear();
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
  // Registered before it is made, as a temporary file is: mkdtemp writes the
  // name into the buffer before it makes the folder.
  register_folder(temporary_);
  if (::mkdtemp(temporary_.data()) == nullptr) {
    const int cause = errno;
    unregister_folder(temporary_);
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(cause));
  }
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
    const SignalsPutOff put_off;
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
