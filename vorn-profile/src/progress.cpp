// The progress line on a terminal.
#include "progress.hpp"

#include "table.hpp"

#include <vorn/text.hpp>

#include <unistd.h>

#include <cmath>
#include <iostream>

namespace vorn_profile {

// The last-shown time starts at the construction time, so an unfinished update within the first
// 100 ms leaves the opening line standing.
Progress::Progress(const Context& context, std::string_view what)
    : shown_(!context.quiet && ::isatty(STDERR_FILENO) == 1), what_(what),
      started_(std::chrono::steady_clock::now()), shown_at_(started_) {
  if (shown_) {
    std::cerr << "\r\033[K" << vorn_text::printable_text(what_) << "..." << std::flush;
  }
}

Progress::~Progress() {
  if (shown_) {
    std::cerr << "\r\033[K" << std::flush;
  }
}

void Progress::update(std::size_t done, std::size_t total, std::string_view items) {
  if (!shown_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The final update, with done equal to total, passes however soon it comes, so the finished
  // count is not dropped.
  if (now - shown_at_ < std::chrono::milliseconds(100) && done < total) {
    return;
  }
  shown_at_ = now;
  const std::chrono::duration<double> elapsed = now - started_;
  std::cerr << "\r\033[K" << vorn_text::printable_text(what_) << ": "
            << progress_text(done, total, items, elapsed.count()) << std::flush;
}

std::string progress_text(std::size_t done, std::size_t total, std::string_view items,
                          double elapsed_seconds) {
  // Work of no items counts as complete, which also avoids dividing by zero.
  const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  // Rounding down keeps 100% for finished work: 999 of 1,000 shows 99%.
  std::string text = std::to_string(static_cast<int>(std::floor(share * 100.0))) + "% (" +
                     number_text(done) + " of " + number_text(total) + " " + std::string(items) +
                     ")";
  if (elapsed_seconds >= 1.0 && done > 0 && done < total) {
    // The time so far is scaled by items left over items done: 250 of 1,000 in 4 s gives 4 x 750 /
    // 250, about 12 s left. The condition above keeps the divisor from being zero.
    const double left =
        elapsed_seconds * static_cast<double>(total - done) / static_cast<double>(done);
    text += ", about " + std::to_string(static_cast<long long>(std::ceil(left))) + " s left";
  }
  return text;
}

} // namespace vorn_profile
