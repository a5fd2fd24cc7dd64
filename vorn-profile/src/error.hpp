// The one failure of vorn-profile: an exit code after sysexits.h and the lines
// main prints as "vorn-profile: FILE: line".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// Exit codes after sysexits.h.
enum class Exit : int {
  Ok = 0,
  /// check: the candidate run regressed beyond its bound.
  Regressed = 1,
  Usage = 64,
  DataError = 65,
  NoInput = 66,
  /// A service the command needs (a Dask cluster) did not do its part.
  Unavailable = 69,
  Software = 70,
  CannotCreate = 73,
  IoError = 74,
};

/// A failure of the tool: main prints each line as "vorn-profile: FILE: line"
/// (without the file when there is none) and exits with `exit`.
struct ToolError {
  Exit exit;
  std::string file;
  std::vector<std::string> lines;
};

[[noreturn]] void fail(Exit exit, std::string file, std::string message);

/// The most problems any list of them shows (a refusal's, validate's): the
/// rest are counted, "and 1999900 more problems".
inline constexpr std::size_t PROBLEMS_SHOWN = 100;

/// Appends to `lines` the first PROBLEMS_SHOWN of `count` problems, problem
/// `index` as `line(index)`, then how many more there are and `elsewhere`
/// (where to see them all, when somewhere lists them: " (vorn-profile validate
/// --all lists them all)").
void add_problem_lines(std::vector<std::string>& lines, std::size_t count,
                       const std::function<std::string(std::size_t)>& line,
                       std::string_view elsewhere = {});

} // namespace vorn_profile
