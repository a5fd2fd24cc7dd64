// The run model: each run tile matched to its program's steps once, and its
// counters read one tile at a time.
#include <vorn/model.hpp>

namespace vorn_model {

RunModel::RunModel(const ProgramModel& program, Run run,
                   std::vector<vorn_runtime::ProfileSteps> profiles)
    : program_(&program), run_(std::move(run)), profiles_(std::move(profiles)) {
  program_of_run_tile_.reserve(run_.tiles.size());
  for (const auto& tile : run_.tiles) {
    const auto position = program.program_of(tile.logical_tile);
    program_of_run_tile_.push_back(position && *position < profiles_.size()
                                       ? std::optional(static_cast<std::uint32_t>(*position))
                                       : std::nullopt);
  }
}

std::expected<RunModel, TileFailure> RunModel::make(const ProgramModel& program, Run run) {
  auto profiles = program.profile(run.granularity);
  if (!profiles) {
    return std::unexpected(std::move(profiles.error()));
  }
  return RunModel(program, std::move(run), std::move(*profiles));
}

std::optional<std::size_t> RunModel::program_index(std::size_t index) const {
  return program_of_run_tile_.at(index);
}

std::span<const vorn_package::ProfileStep> RunModel::steps(std::size_t index) const {
  const auto position = program_index(index);
  return position ? std::span<const vorn_package::ProfileStep>(profiles_[*position].steps)
                  : std::span<const vorn_package::ProfileStep>();
}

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
    const auto& tile = layout.tiles[index];
    run.tiles.push_back(RunTile{.logical_tile = programs[index].tile,
                                .physical_tile = tile.physical_tile,
                                .file_offset = tile.file_offset,
                                .boundary_samples = tile.boundary_samples});
  }
  return run;
}

} // namespace vorn_model
