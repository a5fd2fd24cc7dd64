// The compact kernel commands: each compute phase's commands flattened as the
// compute steps of one compact program, and rebuilt field by field on request.
#include <vorn/compact_commands.hpp>
#include <vorn/runtime/parallel.hpp>

#include <algorithm>
#include <numeric>
#include <utility>
#include <variant>

namespace vorn_model {
namespace {

using vorn_compiler::KernelCommand;
using vorn_compiler::LoweredTileStep;

/// The position of a compute step among LoweredTileStep's alternatives.
constexpr std::uint8_t COMPUTE_STEP = 1;

/// `command` as the fields of a compute step.
void fields_of(const KernelCommand& command, CompactPrograms::StepFields& fields) {
  // The same `fields` serves one command after another, so what the last one left must go first.
  // Phase, op and addresses then stay at zero, since nothing here sets them.
  fields.clear();
  fields.kind = COMPUTE_STEP;
  fields.take_command(command);
}

/// The command of `tile` whose compute step `step` is, its lists moved out.
KernelCommand command_of(std::uint16_t tile, LoweredTileStep&& step) {
  // Throws std::bad_variant_access for any other kind of step. That cannot arise from Phase::add,
  // whose fields come from fields_of with the kind set to COMPUTE_STEP.
  auto& lowered = std::get<LoweredTileStep::Compute>(step);
  // The tile is passed in because a compute step carries none; the step's phase, op and addresses
  // are dropped.
  return KernelCommand{.tile = tile,
                       .output = lowered.output,
                       .inputs = std::move(lowered.inputs),
                       .arguments = std::move(lowered.arguments),
                       .specialization = std::move(lowered.specialization),
                       .metadata = std::move(lowered.metadata)};
}

} // namespace

CompactCommands::Phase::Phase(std::vector<KernelCommand>& commands) {
  CompactPrograms::StepFields fields;
  tiles_.reserve(commands.size());
  for (const auto& command : commands) {
    fields_of(command, fields);
    add(command.tile, fields);
  }
  // Must follow the last add, since the index by tile is built from the complete list of tiles.
  finish();
  // Swapping with an empty vector frees the storage, which clear() would keep. It comes last, so a
  // throw while adding leaves the commands in place.
  std::vector<KernelCommand>().swap(commands);
}

// Keeps `shared_` as the metadata common to all commands so far: after {a:1, b:2} and then {a:1,
// b:3}, only a:1 is left.
void CompactCommands::Phase::add(std::uint16_t tile, const CompactPrograms::StepFields& fields) {
  // StepFields keeps old entries for reuse, so only the first `metadata_entries` belong to this
  // command.
  const auto entries = std::span(fields.metadata).first(fields.metadata_entries);
  // No tiles yet means this is the first command, whose entries are all shared. Testing `shared_`
  // instead would refill it once the commands had nothing in common.
  if (tiles_.empty()) {
    for (const auto& [name, value] : entries) {
      shared_.emplace_hint(shared_.end(), name, value);
    }
  } else if (!shared_.empty()) {
    // Both lists are in order of name: what the command lacks, or has with
    // another value, is no longer shared.
    std::erase_if(shared_, [&entries](const auto& entry) {
      const auto found =
          std::ranges::lower_bound(entries, entry.first, std::less<>{},
                                   [](const auto& pair) -> std::string_view { return pair.first; });
      return found == entries.end() || found->first != entry.first || found->second != entry.second;
    });
  }
  built_.add(fields);
  // Grows in step with `built_`, so that one index finds both a command and its tile.
  tiles_.push_back(tile);
}

void CompactCommands::Phase::finish() {
  // Positions ordered by tile, then by position: tiles 5, 2, 5 give 1, 0, 2. commands_for needs
  // this order to find a tile's commands by binary search.
  by_tile_.resize(tiles_.size());
  std::iota(by_tile_.begin(), by_tile_.end(), std::uint32_t{0});
  std::ranges::sort(by_tile_, [this](std::uint32_t left, std::uint32_t right) {
    return std::pair(tiles_[left], left) < std::pair(tiles_[right], right);
  });
}

// The four lists run in parallel with one entry per phase, so they must be extended together.
void CompactCommands::push_back(Phase&& phase) {
  commands_.push_back(std::move(phase.built_));
  tiles_.push_back(std::move(phase.tiles_));
  by_tile_.push_back(std::move(phase.by_tile_));
  shared_.push_back(std::move(phase.shared_));
}

CompactCommands CompactCommands::take_from(vorn_compiler::Schedule& schedule) {
  // One slot for each phase of the schedule, so that each parallel call writes only its own. A
  // phase that is not a compute phase keeps an empty slot, and phase numbers stay those of the
  // schedule.
  std::vector<Phase> phases(schedule.phases.size());
  vorn_runtime::for_each_in_parallel(phases.size(), [&](std::size_t phase) {
    if (auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase])) {
      phases[phase] = Phase(compute->commands);
    }
  });
  CompactCommands compact;
  for (auto& phase : phases) {
    compact.push_back(std::move(phase));
  }
  return compact;
}

void CompactCommands::put_back(vorn_compiler::Schedule& schedule) const {
  vorn_runtime::for_each_in_parallel(
      std::min(schedule.phases.size(), phase_count()), [&](std::size_t phase) {
        if (auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase])) {
          // Whatever the schedule holds is replaced, so putting back twice does not double the
          // commands.
          compute->commands.clear();
          compute->commands.reserve(size(phase));
          for (std::size_t index = 0; index < size(phase); ++index) {
            compute->commands.push_back(command(phase, index));
          }
        }
      });
}

std::span<const std::uint16_t> CompactCommands::tiles(std::uint64_t phase) const {
  // A phase beyond the last has no tiles, hence size 0, which lets commands_for and idle_commands
  // return before they index the other lists.
  return phase < tiles_.size() ? std::span<const std::uint16_t>(tiles_[phase])
                               : std::span<const std::uint16_t>();
}

std::size_t CompactCommands::size(std::uint64_t phase) const {
  return tiles(phase).size();
}

KernelCommand CompactCommands::command(std::uint64_t phase, std::size_t index) const {
  // The span does not check `index`: the caller must keep it below size(phase).
  return command_of(tiles(phase)[index], commands_.step(phase, index));
}

std::string_view CompactCommands::operation(std::uint64_t phase, std::size_t index) const {
  return commands_.operation(phase, index);
}

// `tiles` must be in ascending order for the binary search below, and a tile named twice gives its
// commands twice. The commands are appended to `out`, which is not cleared.
void CompactCommands::commands_for(std::uint64_t phase, std::span<const std::uint16_t> tiles,
                                   std::vector<KernelCommand>& out) const {
  const auto owners = this->tiles(phase);
  if (owners.empty()) {
    return;
  }
  const auto& order = by_tile_[phase];
  std::vector<std::uint32_t> positions;
  for (const auto tile : tiles) {
    const auto [first, last] = std::ranges::equal_range(
        order, tile, {}, [&owners](std::uint32_t position) { return owners[position]; });
    positions.insert(positions.end(), first, last);
  }
  // The positions were gathered tile by tile; sorting puts them back in the order of the phase.
  // With owners 5, 2, 5, 3 and tiles 3, 5 they go from 3, 0, 2 to 0, 2, 3.
  std::ranges::sort(positions);
  // The phase's first command is always given, even when its tile was not asked for. If it was,
  // position 0 is already among the positions and must not be added again.
  if (!std::ranges::binary_search(tiles, owners.front())) {
    out.push_back(command(phase, 0));
  }
  for (const auto position : positions) {
    out.push_back(command(phase, position));
  }
}

std::vector<KernelCommand> CompactCommands::idle_commands(std::uint64_t phase) const {
  if (size(phase) == 0) {
    return {};
  }
  auto first = command(phase, 0);
  // Two commands come back: the first as it stands, and a copy that keeps only the metadata all
  // the phase's commands agree on.
  auto shared = first;
  shared.metadata = shared_[phase];
  return {std::move(first), std::move(shared)};
}

std::size_t CompactCommands::bytes() const {
  std::size_t bytes = commands_.bytes();
  for (std::size_t phase = 0; phase < tiles_.size(); ++phase) {
    // Counts the room held, not just the entries in use.
    bytes += tiles_[phase].capacity() * sizeof(std::uint16_t) +
             by_tile_[phase].capacity() * sizeof(std::uint32_t);
  }
  return bytes;
}

} // namespace vorn_model
