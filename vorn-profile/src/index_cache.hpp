// The cache of programs' indexes: its folder, which the tool uses only when it
// is the user's own, the name of each index, and its upkeep (partial files a
// killed command left, a bound on its size).
#pragma once

#include <vorn/runtime.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn_profile {

/// The most bytes of indexes the cache keeps unless VORN_INDEX_CACHE_LIMIT
/// (bytes) says otherwise: past it, the indexes used least recently go (the
/// one just kept stays, whatever its size).
inline constexpr std::uint64_t INDEX_CACHE_LIMIT = std::uint64_t{4} << 30;

/// The bound VORN_INDEX_CACHE_LIMIT sets, a whole number of bytes (64 naming
/// it otherwise), or INDEX_CACHE_LIMIT when it is not set: read once, by main.
[[nodiscard]] std::uint64_t index_cache_limit();

/// A note on standard error that is no failure (not held back by --quiet,
/// which holds back progress lines).
void note(const std::string& text);

/// Where programs' indexes are kept, made private (0700) when it is new;
/// empty when no cache folder is known. An index says what a program holds
/// without the program being read, so the folder is used only when nobody
/// else can have put a file there: it must be this user's own folder, not a
/// link, and writable by nobody else (otherwise a note says why, and the
/// command goes on without an index).
[[nodiscard]] std::optional<std::filesystem::path> index_folder();

/// Where the index of the program file at `program` for `granularity` is
/// kept: named after the program file's absolute path, so that each program
/// file has its own; empty when no cache folder is known.
[[nodiscard]] std::optional<std::filesystem::path>
index_path(const std::string& program, vorn_runtime::ProfileGranularity granularity);

/// Marks the index at `path` as just used, for the bound on the cache's size.
void mark_used(const std::filesystem::path& path);

/// Removes the partial index files that killed commands left in `folder`. A
/// command writing one changes it with every block it writes, so a partial
/// file unchanged for an hour is nobody's any more.
void sweep_partial_indexes(const std::filesystem::path& folder);

/// Removes the indexes of `folder` used least recently while all of them
/// together are more than `limit` bytes; `kept` (the index just written)
/// stays.
void evict_indexes(const std::filesystem::path& folder, const std::filesystem::path& kept,
                   std::uint64_t limit);

/// An index in the cache.
struct CachedIndex {
  std::filesystem::path path;
  std::uint64_t bytes;
  /// When it was last used, in seconds since 1970.
  std::int64_t used;
};

/// The indexes of `folder`, and its partial files, that are this user's
/// regular files.
[[nodiscard]] std::vector<CachedIndex> cached_indexes(const std::filesystem::path& folder,
                                                      bool partial = false);

} // namespace vorn_profile
