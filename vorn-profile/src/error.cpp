// The tool's one failure.
#include "error.hpp"

#include <algorithm>

namespace vorn_profile {

// Throws and so never returns; a check that calls it needs no `return` after it.
void fail(Exit exit, std::string file, std::string message) {
  throw ToolError{exit, std::move(file), {std::move(message)}};
}

void add_problem_lines(std::vector<std::string>& lines, std::size_t count,
                       const std::function<std::string(std::size_t)>& line,
                       std::string_view elsewhere) {
  // `line` is called only for the problems shown, so the texts of the rest are never made. With
  // 101 problems the tail says "and 1 more problem"; with exactly 100 there is no tail.
  for (std::size_t index = 0; index < std::min(count, PROBLEMS_SHOWN); ++index) {
    lines.push_back(line(index));
  }
  if (count > PROBLEMS_SHOWN) {
    const auto more = count - PROBLEMS_SHOWN;
    lines.push_back("and " + std::to_string(more) +
                    (more == 1 ? " more problem" : " more problems") + std::string(elsewhere));
  }
}

} // namespace vorn_profile
