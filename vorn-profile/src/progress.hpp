// Progress on long work: one line on standard error, shown only when that is
// a terminal and --quiet was not given, and cleared when the work is done.
#pragma once

#include "context.hpp"

#include <string_view>

namespace vorn_profile {

class Progress {
public:
  Progress(const Context& context, std::string_view what);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

private:
  bool shown_;
};

} // namespace vorn_profile
