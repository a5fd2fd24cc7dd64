// The run model: each run tile matched to its program's steps once, and its
// counters read one tile at a time.
#include <vorn/model.hpp>

#include <limits>
#include <stdexcept>

namespace vorn_model {
namespace {

// Marks a logical tile that has no run tile in run_tile_of_tile_. Being the largest 32-bit value,
// it can never also be a stored position, because match_tiles stores only positions below it.
constexpr std::uint32_t NO_RUN_TILE = std::numeric_limits<std::uint32_t>::max();
// 65535 + 1 = 65536 entries, one for each value a 16-bit tile number can take, so a lookup by
// logical tile needs no bounds check.
constexpr std::size_t LOGICAL_TILES = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;

} // namespace

RunModel::RunModel(const ProgramModel& program, Run run, CompactProfile profile)
    : RunModel(program.outline(), std::move(run), std::move(profile)) {
  // Only the address is kept, so the program has to outlive this model and the siblings made from
  // it.
  program_ = &program;
}

RunModel::RunModel(ProgramOutline outline, Run run, CompactProfile profile)
    : outline_(std::move(outline)), run_(std::move(run)),
      profile_(std::make_shared<const CompactProfile>(std::move(profile))) {
  match_tiles();
}

// A sibling shares the profile through the shared pointer, but matches its tiles afresh, since its
// run may list other tiles or another order.
RunModel::RunModel(const RunModel& sibling, Run run)
    : program_(sibling.program_), outline_(sibling.outline_), run_(std::move(run)),
      profile_(sibling.profile_) {
  match_tiles();
}

void RunModel::match_tiles() {
  program_of_run_tile_.reserve(run_.tiles.size());
  run_tile_of_tile_.assign(LOGICAL_TILES, NO_RUN_TILE);
  // Going backwards lets the first of two run tiles with the same logical tile win: with logical
  // tile 9 at positions 1 and 4, 4 is stored and then overwritten by 1. The test comes before the
  // decrement, so an empty run never wraps the unsigned index.
  for (std::size_t index = run_.tiles.size(); index-- > 0;) {
    if (index < NO_RUN_TILE) {
      run_tile_of_tile_[run_.tiles[index].logical_tile] = static_cast<std::uint32_t>(index);
    }
  }
  for (const auto& tile : run_.tiles) {
    const auto position = outline_.program_of(tile.logical_tile);
    // One entry is pushed for each run tile, matched or not, which keeps this list parallel to
    // run_.tiles. A position past the end of the profile counts as no program.
    program_of_run_tile_.push_back(position && *position < profile_->size()
                                       ? std::optional(static_cast<std::uint32_t>(*position))
                                       : std::nullopt);
  }
}

std::expected<RunModel, TileFailure>
RunModel::make(const ProgramModel& program, Run run,
               const ProgramModel::ProgressCallback& progress) {
  // The run is moved only after its granularity has been read and the profile built; a failure
  // returns before any model exists.
  auto profile = program.compact_profile(run.granularity, progress);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  return RunModel(program, std::move(run), std::move(*profile));
}

std::expected<RunModel, TileFailure>
RunModel::make_letting_go(ProgramModel& program, Run run,
                          const ProgramModel::ProgressCallback& progress) {
  auto profile = program.compact_profile_letting_go(run.granularity, progress);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  return RunModel(program, std::move(run), std::move(*profile));
}

const ProgramModel& RunModel::program() const {
  if (program_ == nullptr) {
    throw std::logic_error("this run was read against a program's index, without the program");
  }
  return *program_;
}

std::optional<std::size_t> RunModel::program_index(std::size_t index) const {
  // Throws std::out_of_range past the last run tile; an empty result means the tile exists but
  // matched no program.
  return program_of_run_tile_.at(index);
}

TileSteps RunModel::steps(std::size_t index) const {
  const auto position = program_index(index);
  return position ? profile_->steps(*position) : TileSteps();
}

std::optional<std::size_t> RunModel::run_tile_of(std::uint16_t logical_tile) const {
  const auto index = run_tile_of_tile_[logical_tile];
  return index == NO_RUN_TILE ? std::nullopt : std::optional<std::size_t>(index);
}

vorn_runtime::Result<std::vector<vorn_runtime::CounterPair>>
RunModel::counters(std::size_t index) const {
  const auto& tile = run_.tiles.at(index);
  // The step count comes from the matched program, so a tile without one is read with a count of
  // zero.
  return vorn_runtime::read_tile_counters(run_.host_result, run_.output_offset, tile.file_offset,
                                          steps(index).size(), tile.boundary_samples);
}

Run make_run(const vorn_runtime::ProfileLayout& layout,
             std::span<const std::uint16_t> logical_tiles, std::vector<std::uint8_t> host_result,
             std::uint64_t clock_hz, ProfileGranularity granularity, std::string program_sha256) {
  Run run{.program_sha256 = std::move(program_sha256),
          .granularity = granularity,
          .clock_hz = clock_hz,
          .output_offset = layout.output_offset,
          .tiles = {},
          .host_result = std::move(host_result),
          .device = std::nullopt};
  run.tiles.reserve(layout.tiles.size());
  for (std::size_t index = 0; index < layout.tiles.size(); ++index) {
    const auto& tile = layout.tiles[index];
    // The two lists are matched by position, so logical_tiles needs at least as many entries as
    // layout.tiles.
    run.tiles.push_back(RunTile{.logical_tile = logical_tiles[index],
                                .physical_tile = tile.physical_tile,
                                .file_offset = tile.file_offset,
                                .boundary_samples = tile.boundary_samples});
  }
  return run;
}

} // namespace vorn_model
