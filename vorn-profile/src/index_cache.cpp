// The cache of programs' indexes: a private folder of the user's own, indexes
// named after their program files, and the upkeep that keeps it bounded.
#include "index_cache.hpp"

#include "error.hpp"
#include "io.hpp"
#include "options.hpp"

#include <vorn/files.hpp>
#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <span>

namespace vorn_profile {

namespace fs = std::filesystem;

// Goes to standard error, so a result written to standard output stays unmixed, and it does not
// stop the command.
void note(const std::string& text) {
  std::cerr << "vorn-profile: " << vorn_text::printable_text(text) << "\n";
}

// Gives no folder in two ways: silently when neither variable holds an absolute path, and with a
// note when the folder exists but is refused. XDG_CACHE_HOME=/c gives /c/vorn; otherwise HOME=/h
// gives /h/.cache/vorn.
std::optional<fs::path> index_folder() {
  fs::path folder;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    folder = fs::path(cache) / "vorn";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = fs::path(home) / ".cache" / "vorn";
  } else {
    return std::nullopt;
  }
  const auto refuse = [&](const std::string& why) -> std::optional<fs::path> {
    note("the cache folder " + folder.string() + " " + why + "; going on without an index");
    return std::nullopt;
  };
  std::error_code error;
  // The error is not looked at: if the parent is still missing, the mkdir that follows fails and
  // its reason is the one reported.
  fs::create_directories(folder.parent_path(), error);
  // Mode 0700 applies only to a folder made here. One that exists already passes as EEXIST, which
  // is why its kind, owner and mode are examined below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(std::string("cannot be made: ") + std::strerror(errno));
  }
  struct stat status{};
  // lstat describes a link itself where stat would describe its target, and the test for a link
  // depends on that.
  if (::lstat(folder.c_str(), &status) != 0) {
    return refuse(std::string("cannot be read: ") + std::strerror(errno));
  }
  if (S_ISLNK(status.st_mode)) {
    return refuse("is a link, and the tool keeps its indexes only in a folder of its own");
  }
  if (!S_ISDIR(status.st_mode)) {
    return refuse("is not a folder");
  }
  if (status.st_uid != ::geteuid()) {
    return refuse("belongs to user " + std::to_string(status.st_uid) + ", not to you (user " +
                  std::to_string(::geteuid()) + ")");
  }
  // Only write permission for others counts: 0755 is accepted, 0775 is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse("can be written by others (chmod 700 it to use it)");
  }
  return folder;
}

std::optional<fs::path> index_path(const std::string& program,
                                   vorn_runtime::ProfileGranularity granularity) {
  const auto folder = index_folder();
  std::error_code error;
  const auto absolute = fs::absolute(program, error);
  if (!folder || error) {
    return std::nullopt;
  }
  const auto& name = absolute.native();
  // The name comes from the absolute path, not the program's contents, so an edited program keeps
  // its index name, and a cached index has to be matched against the program by other means. The
  // granularity is part of the name, which gives each one an index of its own.
  const auto key = vorn_files::sha256_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  return *folder / (key.substr(0, 32) + "-" +
                    std::string(vorn_model::granularity_name(granularity)) + ".vidx");
}

// Unset means the built-in limit, while text that is no whole number ends the command. 0 is
// accepted and makes eviction try every index but the one kept.
std::uint64_t index_cache_limit() {
  const char* limit = std::getenv("VORN_INDEX_CACHE_LIMIT");
  if (limit == nullptr) {
    return INDEX_CACHE_LIMIT;
  }
  const auto bytes = whole_number(limit);
  if (!bytes) {
    fail(Exit::Usage, "",
         "VORN_INDEX_CACHE_LIMIT: " +
             expected_number_text("a number of bytes, a whole number from 0 to " +
                                      std::to_string(std::numeric_limits<std::uint64_t>::max()),
                                  limit));
  }
  return *bytes;
}

// Null times set the file's times to now. Eviction orders by modification time, so this is what
// makes a read index count as recent; a failure is ignored and costs only that order.
void mark_used(const fs::path& path) {
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// Lists either finished indexes or partial ones, never both. A folder that cannot be opened gives
// an empty list, and a file that vanishes between listing and lstat is skipped.
std::vector<CachedIndex> cached_indexes(const fs::path& folder, bool partial) {
  std::vector<CachedIndex> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto name = entry.path().filename().string();
    const bool is_partial =
        name.starts_with(TEMPORARY_PREFIX) && name.find(".vidx.") != std::string::npos;
    const bool is_index = !name.starts_with(".") && name.ends_with(".vidx");
    struct stat file{};
    if ((partial ? !is_partial : !is_index) || ::lstat(entry.path().c_str(), &file) != 0 ||
        !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
      continue;
    }
    found.push_back({entry.path(), static_cast<std::uint64_t>(file.st_size),
                     static_cast<std::int64_t>(file.st_mtim.tv_sec)});
  }
  return found;
}

void sweep_partial_indexes(const fs::path& folder) {
  constexpr std::int64_t ABANDONED_AFTER_SECONDS = 3600;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto& partial : cached_indexes(folder, true)) {
    // A younger partial file may still be being written by another process. One last changed 3600
    // seconds ago stays, one of 3601 goes.
    if (now - partial.used > ABANDONED_AFTER_SECONDS) {
      ::unlink(partial.path.c_str());
    }
  }
}

// Removes the oldest until the total fits. With a limit of 100 and sizes 60, 50 and 30, oldest
// first, dropping the 60 leaves 80 and the rest stay. `kept` is passed over even if it alone
// exceeds the limit.
void evict_indexes(const fs::path& folder, const fs::path& kept, std::uint64_t limit) {
  auto indexes = cached_indexes(folder);
  std::uint64_t total = 0;
  for (const auto& index : indexes) {
    total += index.bytes;
  }
  // Least recently used first; ties by name, so that eviction is the same
  // whatever order the folder lists its files in.
  std::sort(indexes.begin(), indexes.end(), [](const CachedIndex& a, const CachedIndex& b) {
    return std::tie(a.used, a.path) < std::tie(b.used, b.path);
  });
  for (const auto& index : indexes) {
    if (total <= limit) {
      break;
    }
    // The total shrinks only when the file was really removed; after a failed unlink the loop goes
    // on to the next oldest.
    if (index.path.filename() != kept.filename() && ::unlink(index.path.c_str()) == 0) {
      total -= index.bytes;
    }
  }
}

} // namespace vorn_profile
