// The progress line on a terminal.
#include "progress.hpp"

#include <vorn/text.hpp>

#include <unistd.h>

#include <iostream>

namespace vorn_profile {

Progress::Progress(const Context& context, std::string_view what)
    : shown_(!context.quiet && ::isatty(STDERR_FILENO) == 1) {
  if (shown_) {
    std::cerr << "\r\033[K" << vorn_text::printable_text(what) << "..." << std::flush;
  }
}

Progress::~Progress() {
  if (shown_) {
    std::cerr << "\r\033[K" << std::flush;
  }
}

} // namespace vorn_profile
