// Progress on long work: one line on standard error, shown only when that is
// a terminal and --quiet was not given, and cleared when the work is done.
// Work that knows its size says how far along it is and about how long is
// left.
#pragma once

#include "context.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn_profile {

class Progress {
public:
  Progress(const Context& context, std::string_view what);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Shows `done` of `total` items (named by `items`, say "tiles") with the
  /// share done and, once it can be told, the time left; at most ten times a
  /// second.
  void update(std::size_t done, std::size_t total, std::string_view items);

private:
  bool shown_;
  std::string what_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point shown_at_;
};

/// "37% (540 of 1,472 tiles), about 12 s left": what a progress line adds to
/// its stage; the time left is left out until a second has passed, and
/// estimated from the pace so far.
[[nodiscard]] std::string progress_text(std::size_t done, std::size_t total, std::string_view items,
                                        double elapsed_seconds);

} // namespace vorn_profile
