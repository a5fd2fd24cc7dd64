// The tool's one failure.
#include "error.hpp"

namespace vorn_profile {

void fail(Exit exit, std::string file, std::string message) {
  throw ToolError{exit, std::move(file), {std::move(message)}};
}

} // namespace vorn_profile
