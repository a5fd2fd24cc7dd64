// The loaded program and run: logical tiles indexed once, profiles built once
// on all cores, and counters read one tile at a time.
#include <vorn/model.hpp>

#include <array>
#include <limits>
#include <stdexcept>

namespace vorn_model {
namespace {

// Answers which lowered program and which profile steps belong to a tile, for a program alone and
// for a recorded run of it. ProgramModel indexes its programs by logical tile when it is built and
// turns builder failures into TileFailure values. RunModel::make profiles the whole program at the
// run's granularity, and the constructor then ties each run tile to a program position, which
// steps() and counters() go through. RunModel keeps only a pointer to the ProgramModel, so that
// object must outlive it and stay where it is. make_run assembles a Run from the layout and the
// programs.
constexpr std::uint32_t NO_PROGRAM = std::numeric_limits<std::uint32_t>::max();
// One slot for every uint16_t value, 65,536 in all, so indexing by a logical tile needs no range
// check.
constexpr std::size_t LOGICAL_TILES = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;
// The order has to match the enumerator values of ProfileGranularity, because both lookups below
// cast between the enum and an index here.
constexpr std::array<std::string_view, 3> GRANULARITY_NAMES{"graph", "phase", "step"};

std::uint32_t position_of(std::size_t position) {
  // The largest uint32_t is refused as well: it equals NO_PROGRAM, and a real position stored
  // under it would read as absent.
  if (position >= NO_PROGRAM) {
    throw std::length_error("more lowered programs than a program can index");
  }
  return static_cast<std::uint32_t>(position);
}

} // namespace

std::string_view granularity_name(ProfileGranularity granularity) {
  const auto index = static_cast<std::size_t>(granularity);
  // A value outside the table yields "unknown", which granularity_from_name does not accept back.
  return index < GRANULARITY_NAMES.size() ? GRANULARITY_NAMES[index] : "unknown";
}

std::optional<ProfileGranularity> granularity_from_name(std::string_view name) {
  for (std::size_t index = 0; index < GRANULARITY_NAMES.size(); ++index) {
    if (GRANULARITY_NAMES[index] == name) {
      return static_cast<ProfileGranularity>(index);
    }
  }
  return std::nullopt;
}

std::string_view to_string(PhaseKind kind) {
  switch (kind) {
  case PhaseKind::Compute:
    return "Compute";
  case PhaseKind::Exchange:
    return "Exchange";
  case PhaseKind::Unknown:
    break;
  }
  return "Phase";
}

PhaseKind phase_kind(const vorn_compiler::Schedule& schedule, std::uint64_t phase) {
  if (phase >= schedule.phases.size()) {
    return PhaseKind::Unknown;
  }
  // Whatever is not a Compute counts as an exchange, so a further kind of phase would need its own
  // case here.
  return std::holds_alternative<vorn_compiler::Phase::Compute>(schedule.phases[phase])
             ? PhaseKind::Compute
             : PhaseKind::Exchange;
}

// The first command's operation stands for the whole compute phase. An index past the end, an
// exchange phase and a compute phase without commands all give the same empty view; phase_kind
// tells them apart.
std::string_view phase_kernel(const vorn_compiler::Schedule& schedule, std::uint64_t phase) {
  if (phase >= schedule.phases.size()) {
    return {};
  }
  const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase]);
  if (compute == nullptr || compute->commands.empty()) {
    return {};
  }
  return compute->commands.front().specialization.operation;
}

std::string to_string(const TileFailure& failure) {
  return "tile " + vorn_exchange::number_text(failure.logical_tile) + " (program " +
         vorn_exchange::number_text(failure.program) +
         "): the profile builder failed: " + failure.message;
}

ProgramModel::ProgramModel(Program program)
    : program_(std::move(program)), program_of_tile_(LOGICAL_TILES, NO_PROGRAM) {
  // The body reads program_, since the parameter has been moved from. The first program for a tile
  // wins: for programs on tiles 7, 3 and 7, slot 7 holds 0, slot 3 holds 1 and the third program
  // is left out of the index.
  for (std::size_t position = 0; position < program_.programs.size(); ++position) {
    auto& entry = program_of_tile_[program_.programs[position].tile];
    if (entry == NO_PROGRAM) {
      entry = position_of(position);
    }
  }
}

std::optional<std::size_t> ProgramModel::program_of(std::uint16_t logical_tile) const {
  const auto position = program_of_tile_[logical_tile];
  return position == NO_PROGRAM ? std::nullopt : std::optional<std::size_t>(position);
}

std::expected<std::vector<vorn_runtime::ProfileSteps>, TileFailure>
ProgramModel::profile(ProfileGranularity granularity) const {
  auto profiles = vorn_runtime::try_profile_board(schedule(), program_.programs, granularity);
  if (!profiles) {
    const auto& failure = profiles.error();
    // The whole program list went to the builder, so the failure's position is already the program
    // index.
    return std::unexpected(
        TileFailure{failure.position, program_.programs[failure.position].tile, failure.message});
  }
  return std::move(*profiles);
}

std::expected<vorn_runtime::ProfileSteps, TileFailure>
ProgramModel::profile_tile(std::size_t program, ProfileGranularity granularity) const {
  // at() stands outside the try block, so an index past the end leaves as std::out_of_range and is
  // not reported as a builder failure.
  const auto& lowered = program_.programs.at(program);
  const auto failed = [&](const std::exception& error) {
    return std::unexpected(TileFailure{program, lowered.tile, error.what()});
  };
  // Exceptions derived from the two standard bases caught here become a TileFailure; others, such
  // as std::bad_alloc, pass through to the caller.
  try {
    return vorn_runtime::profile_steps(schedule(), lowered, granularity);
  } catch (const std::logic_error& error) {
    return failed(error);
  } catch (const std::runtime_error& error) {
    return failed(error);
  }
}

RunModel::RunModel(const ProgramModel& program, Run run,
                   std::vector<vorn_runtime::ProfileSteps> profiles)
    : program_(&program), run_(std::move(run)), profiles_(std::move(profiles)) {
  program_of_run_tile_.reserve(run_.tiles.size());
  for (const auto& tile : run_.tiles) {
    const auto position = program.program_of(tile.logical_tile);
    // The size check keeps steps() from indexing past profiles_ when fewer profiles than programs
    // were handed in; such a tile is treated as having no program.
    program_of_run_tile_.push_back(position && *position < profiles_.size()
                                       ? static_cast<std::uint32_t>(*position)
                                       : NO_PROGRAM);
  }
}

std::expected<RunModel, TileFailure> RunModel::make(const ProgramModel& program, Run run) {
  // The granularity is read here, before run is moved into the constructor.
  auto profiles = program.profile(run.granularity);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  return RunModel(program, std::move(run), std::move(*profiles));
}

std::optional<std::size_t> RunModel::program_index(std::size_t index) const {
  const auto position = program_of_run_tile_.at(index);
  return position == NO_PROGRAM ? std::nullopt : std::optional<std::size_t>(position);
}

// The span points into profiles_, so it must not be used after this model is gone. It is empty for
// a tile without a program.
std::span<const vorn_package::ProfileStep> RunModel::steps(std::size_t index) const {
  const auto position = program_index(index);
  return position ? std::span<const vorn_package::ProfileStep>(profiles_[*position].steps)
                  : std::span<const vorn_package::ProfileStep>();
}

// Searches the run's tiles from the front on every call; with a repeated logical tile the lowest
// index is returned.
std::optional<std::size_t> RunModel::run_tile_of(std::uint16_t logical_tile) const {
  for (std::size_t index = 0; index < run_.tiles.size(); ++index) {
    if (run_.tiles[index].logical_tile == logical_tile) {
      return index;
    }
  }
  return std::nullopt;
}

vorn_runtime::Result<std::vector<vorn_runtime::CounterPair>>
RunModel::counters(std::size_t index) const {
  const auto& tile = run_.tiles.at(index);
  // The step count comes from the profile and not from the run, so the run must have been recorded
  // with this program and granularity. A tile without a program passes 0 steps.
  return vorn_runtime::read_tile_counters(run_.host_result, run_.output_offset, tile.file_offset,
                                          steps(index).size(), tile.boundary_samples);
}

Run make_run(const vorn_runtime::ProfileLayout& layout,
             std::span<const vorn_compiler::LoweredTileProgram> programs,
             std::vector<std::uint8_t> host_result, std::uint64_t clock_hz,
             ProfileGranularity granularity, std::string program_sha256) {
  Run run{.program_sha256 = std::move(program_sha256),
          .granularity = granularity,
          .clock_hz = clock_hz,
          .output_offset = layout.output_offset,
          .tiles = {},
          .host_result = std::move(host_result)};
  run.tiles.reserve(layout.tiles.size());
  for (std::size_t index = 0; index < layout.tiles.size(); ++index) {
    // Layout tiles and programs are paired by position: layout.tiles[i] must describe programs[i],
    // and there must be at least as many programs as layout tiles, because the lookup is
    // unchecked.
    const auto& tile = layout.tiles[index];
    run.tiles.push_back(RunTile{.logical_tile = programs[index].tile,
                                .physical_tile = tile.physical_tile,
                                .file_offset = tile.file_offset,
                                .boundary_samples = tile.boundary_samples});
  }
  return run;
}

} // namespace vorn_model
