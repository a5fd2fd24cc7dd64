// Checks that a program and a run make sense before anything is built from
// them. The profile builder trusts its input (a tile beyond the board, a phase
// lowered out of order or a region past the host result give results that look
// normal or a failure that does not say where); these checks find every such
// problem and say on which tile, phase, lowered step or byte range it lies.
#pragma once

#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <cstdint>
#include <functional>
#include <optional>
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

/// Why a run recorded for the program with SHA-256 `run_sha256` is not a run
/// of the program `program` names, whose SHA-256 is `program_sha256`; empty
/// when it is one.
[[nodiscard]] std::optional<std::string> program_problem(std::string_view run_sha256,
                                                         std::string_view program_sha256,
                                                         std::string_view program);

/// Every problem of a run against the program it belongs to: another program's
/// hash, a clock that does not count, tiles without a program, doubled or on
/// the wrong physical tile, counter regions beyond the host result or
/// overlapping, counters that run backwards or never advance, and a device
/// record the simulated device could not have made. `program_sha256` is the hash of the program
/// file's bytes.
[[nodiscard]] std::vector<Problem> validate_run(const vorn_model::RunModel& run,
                                                std::string_view program_sha256);

/// Why `tile` is not a logical tile of the program of `outline`; empty when it
/// is one.
[[nodiscard]] std::optional<std::string> tile_problem(const vorn_model::ProgramOutline& outline,
                                                      std::uint64_t tile);

/// Why `phase` is not a compute phase of the program of `outline`; empty when
/// it is one.
[[nodiscard]] std::optional<std::string>
compute_phase_problem(const vorn_model::ProgramOutline& outline, std::uint64_t phase);

/// The most slow tiles, and the most kernel factors, one run of the simulated
/// device takes.
inline constexpr std::size_t MOST_DEVICE_ENTRIES = 4096;

/// How a device problem names its place: from the record's field
/// ("slow_tiles") and the entry's index in it (none for a single value).
using DeviceFieldName =
    std::function<std::string(std::string_view field, std::optional<std::size_t> index)>;

/// Every problem of how the simulated device made a run, by the rules its
/// options follow: slow tiles on tiles and compute phases of the program,
/// factors above zero, jitter below 1000 per mille, at most
/// MOST_DEVICE_ENTRIES slow tiles and kernel factors. Each problem's place is
/// `name` of its field, by default the run header's: "device: slow_tiles[2]".
[[nodiscard]] std::vector<Problem> validate_device(const vorn_model::DeviceRecord& device,
                                                   const vorn_model::ProgramOutline& outline,
                                                   const DeviceFieldName& name = {});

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
