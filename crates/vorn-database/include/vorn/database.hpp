// A run as a SQLite database, for the questions no table of vorn-profile
// answers: every tile, phase, step (with its cycles and nanoseconds), step
// metadata entry, transfer and memory region, with indexes for the usual joins.
// SQLite writes to a file of its own, so this writer takes a path.
#pragma once

#include <vorn/timeline.hpp>

#include <string>

namespace vorn_database {

/// Writes the database of `timeline`'s run, with `memory` its program's memory
/// profile, to `path`, a new file, in one transaction. Texts that are not
/// valid UTF-8 are stored with U+FFFD; numbers above 2^63 - 1 (a live range
/// "until the end") are stored as NULL.
[[nodiscard]] vorn_runtime::Result<void>
write_database(const std::string& path, const vorn_timeline::Timeline& timeline,
               const vorn_package::memory_profile::MemoryProfile& memory);

} // namespace vorn_database
