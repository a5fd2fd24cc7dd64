// Run checks: the run belongs to the program, its clock counts, and every
// tile's counter region lies in the host result on its own.
#include "tile_list.hpp"

#include <vorn/board.hpp>
#include <vorn/timeline.hpp>
#include <vorn/validation.hpp>

#include <algorithm>
#include <unordered_map>

namespace vorn_validation {
namespace {

using vorn_exchange::number_text;

/// A run tile's counter region in the profile area.
struct Region {
  // Bytes are counted from the start of the profile area, not of the host result, and `end` is the
  // first byte after the region.
  std::uint64_t begin;
  std::uint64_t end;
  std::size_t run_tile;
};

} // namespace

// The hashes are compared as text, so both have to be written in the same form. `program` serves
// only as the words for the program in the message, such as "this program".
std::optional<std::string> program_problem(std::string_view run_sha256,
                                           std::string_view program_sha256,
                                           std::string_view program) {
  if (run_sha256 == program_sha256) {
    return std::nullopt;
  }
  return "this run belongs to another program: it was recorded for the program with SHA-256 " +
         std::string(run_sha256) + ", and " + std::string(program) + " has SHA-256 " +
         std::string(program_sha256);
}

// Checks the run's header first, then each tile, then what can only be seen across tiles: counters
// that stand still, tiles left out, overlapping regions and unread bytes. Problems are collected
// throughout, and a tile is left early only where its next check would have nothing to work on.
std::vector<Problem> validate_run(const vorn_model::RunModel& loaded,
                                  std::string_view program_sha256) {
  const auto& run = loaded.run();
  std::vector<Problem> problems;
  const auto add = [&](std::string where, std::string what) {
    problems.push_back(Problem{std::move(where), std::move(what)});
  };
  if (const auto problem = program_problem(run.program_sha256, program_sha256, "this program")) {
    add("run", *problem);
  }
  if (const auto problem = vorn_timeline::clock_problem(run.clock_hz)) {
    add("run", *problem);
  }
  const std::uint64_t result_size = run.host_result.size();
  if (run.output_offset > result_size) {
    add("run", "the profile area starts at byte " + number_text(run.output_offset) +
                   ", beyond the host result's " + number_text(result_size) + " bytes");
  }
  // An offset past the end gives an empty area, as the subtraction would wrap to a huge one. With
  // a host result of 1000 bytes, offset 200 leaves 800 and offset 1200 leaves 0.
  const std::uint64_t area_size =
      run.output_offset > result_size ? 0 : result_size - run.output_offset;

  // Counters are read as every command reads them, in cycles: a clock that
  // does not count is a problem of its own.
  const auto clock = *vorn_timeline::Clock::make(run.clock_hz, vorn_timeline::TimeUnit::Cycles);
  // Whether any tile has counters, and whether any of them moved.
  bool counters_read = false;
  bool counters_advance = false;
  // Decodes one tile's counters and notes whether they moved. Counters that cannot be read or
  // unwrapped become a problem of the tile and do not count as read.
  const auto check_counters = [&](const std::string& where, std::size_t index) {
    const auto counters = loaded.counters(index);
    if (!counters) {
      add(where, to_string(counters.error()));
      return;
    }
    const auto format = run.tiles[index].boundary_samples ? vorn_timeline::CounterFormat::Boundary
                                                          : vorn_timeline::CounterFormat::Pair;
    const auto spans = vorn_timeline::unwrap_counters(*counters, format, clock);
    if (!spans) {
      add(where, to_string(spans.error()));
    } else if (!spans->empty()) {
      counters_read = true;
      // One tile whose last span ends after cycle 0 settles this for the whole run.
      counters_advance = counters_advance || spans->back().end_cycle > 0;
    }
  };
  std::unordered_map<std::uint16_t, std::size_t> run_tile_of_tile;
  std::vector<Region> regions;
  for (std::size_t index = 0; index < run.tiles.size(); ++index) {
    const auto& tile = run.tiles[index];
    const std::string where =
        "run tile " + number_text(index) + " (logical tile " + number_text(tile.logical_tile) + ")";
    // A failed emplace leaves the first entry in place, so the message can name the run tile that
    // came first. The duplicate still goes through the checks below.
    const auto [first, added] = run_tile_of_tile.emplace(tile.logical_tile, index);
    if (!added) {
      add(where, "logical tile " + number_text(tile.logical_tile) + " is already run tile " +
                     number_text(first->second));
    }
    // The board's mapping is asked only for tiles it has.
    if (tile.logical_tile < vorn_exchange::R816.tile_count) {
      const auto physical = vorn_exchange::R816.physical_tile(tile.logical_tile);
      if (tile.physical_tile != physical) {
        add(where, "physical tile " + number_text(tile.physical_tile) + ", but logical tile " +
                       number_text(tile.logical_tile) + " is physical tile " +
                       number_text(physical) + " on the r816 board");
      }
    }
    // The number of samples comes from the tile's lowered steps, so without a program there is no
    // region size to check.
    if (!loaded.program_index(index)) {
      add(where,
          "the program has no lowered program for logical tile " + number_text(tile.logical_tile));
      continue;
    }
    const auto steps = loaded.steps(index).size();
    const auto size = vorn_runtime::profile_region_size(steps, tile.boundary_samples);
    // An empty size means it does not fit in 64 bits. The rest compares with the room left, so no
    // sum can wrap: in an area of 800 bytes, 96 bytes from offset 720 fail because only 80 remain.
    if (!size || tile.file_offset > area_size || *size > area_size - tile.file_offset) {
      add(where, "its " + number_text(steps) + " samples in the " +
                     (tile.boundary_samples ? "boundary" : "pair") + " format need " +
                     (size ? number_text(*size) : std::string("more than 2^64")) +
                     " bytes from byte " + number_text(tile.file_offset) +
                     " of the profile area, which holds " + number_text(area_size) + " bytes");
      continue;
    }
    // An empty region covers no byte and so cannot overlap another.
    if (*size > 0) {
      regions.push_back(Region{tile.file_offset, tile.file_offset + *size, index});
    }
    check_counters(where, index);
  }
  if (run.device) {
    for (auto& problem : validate_device(*run.device, loaded.outline())) {
      problems.push_back(std::move(problem));
    }
  }
  // Without any counters read there is nothing to call still, so such a run is not reported here.
  if (counters_read && !counters_advance) {
    add("run", "its counters never advance: every tile reads the same value at every step, a "
               "run of 0 cycles; was the profile area written by the device?");
  }
  std::vector<std::uint16_t> missing;
  const auto programs = loaded.outline().logical_tiles();
  for (std::size_t position = 0; position < programs.size(); ++position) {
    const auto tile = programs[position];
    // Takes a tile only at its first program, so one with two programs is listed once. For
    // programs of tiles 5, 7, 5 the third is passed over.
    if (loaded.outline().program_of(tile) == position && !run_tile_of_tile.contains(tile)) {
      missing.push_back(tile);
    }
  }
  // The tiles were gathered in program order, and the message lists them by number.
  std::sort(missing.begin(), missing.end());
  if (!missing.empty()) {
    add("run", number_text(missing.size()) + " of the program's " + number_text(programs.size()) +
                   " tiles are not in the run: " + detail::tile_list(missing));
  }
  std::sort(regions.begin(), regions.end(),
            [](const Region& a, const Region& b) { return a.begin < b.begin; });
  // Once sorted by start, if any two regions overlap then some pair of neighbours does, so
  // comparing neighbours is enough to notice it. Regions 0 to 64 and 64 to 128 only touch and
  // pass.
  for (std::size_t index = 1; index < regions.size(); ++index) {
    const auto& before = regions[index - 1];
    const auto& after = regions[index];
    if (after.begin < before.end) {
      add("run tile " + number_text(after.run_tile),
          "its counters at bytes " + number_text(after.begin) + " to " + number_text(after.end) +
              " of the profile area overlap those of run tile " + number_text(before.run_tile) +
              " (bytes " + number_text(before.begin) + " to " + number_text(before.end) + ")");
    }
  }
  // The device writes the tiles' counters back to back, filling the profile
  // area: bytes no tile reads mean the header's granularity (or the tiles) do
  // not match what was recorded.
  if (problems.empty()) {
    std::uint64_t read = 0;
    for (const auto& region : regions) {
      read += region.end - region.begin;
    }
    if (read < area_size) {
      add("run", "its tiles' counters at " +
                     std::string(vorn_model::granularity_name(run.granularity)) +
                     " granularity take " + number_text(read) + " of the profile area's " +
                     number_text(area_size) +
                     " bytes: was the run recorded at another granularity than its header says?");
    }
  }
  return problems;
}

} // namespace vorn_validation
