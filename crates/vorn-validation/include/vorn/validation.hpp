// Checks that a program and a run make sense before anything is built from
// them. The profile builder trusts its input (a tile beyond the board, a phase
// lowered out of order or a region past the host result give results that look
// normal or a failure that does not say where); these checks find every such
// problem and say on which tile, phase, lowered step or byte range it lies.
#pragma once

#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_validation {

/// One problem: where it lies ("tile 12, lowered step 40") and what is wrong.
struct Problem {
  std::string where;
  std::string what;
  friend bool operator==(const Problem&, const Problem&) = default;
};

/// Every problem of a program for the r816 board: tile numbers beyond the
/// schedule's tile count or the board, allocations, slices and initial
/// buffers outside tile memory, lowered programs missing, doubled, out of
/// phase order, of the wrong step kind for their phase, or missing exchange
/// epochs. An empty list means the builder can profile every tile.
[[nodiscard]] std::vector<Problem> validate_program(const vorn_model::ProgramModel& program);

/// Every problem of a run against the program it belongs to: another program's
/// hash, a clock that does not count, tiles without a program, doubled or on
/// the wrong physical tile, and counter regions beyond the host result or
/// overlapping. `program_sha256` is the hash of the program file's bytes.
[[nodiscard]] std::vector<Problem> validate_run(const vorn_model::RunModel& run,
                                                std::string_view program_sha256);

/// A problem with the file it was found in.
struct FileProblem {
  std::string file;
  Problem problem;
  friend bool operator==(const FileProblem&, const FileProblem&) = default;
};

/// Writes the JSON of `vorn-profile validate --json`:
///   {"valid": true when there is no problem,
///    "problems": [{"file", "where", "what"}, ...]}
void write_problems_json(std::span<const FileProblem> problems, const vorn_text::Sink& sink);

} // namespace vorn_validation
