// The program model: the names of granularities and phase kinds, and the
// program indexed by logical tile once, profiled once on all cores.
#include <vorn/model.hpp>
#include <vorn/runtime/parallel.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace vorn_model {
namespace {

// Marks a tile without a program in the table of ProgramOutline. Being the largest 32-bit value,
// it can never be a position itself, which is why position_of refuses it along with anything
// larger.
constexpr std::uint32_t NO_PROGRAM = std::numeric_limits<std::uint32_t>::max();
// One slot for each value of a 16-bit tile number, 65536 in all, so a tile indexes the table
// without a bounds check.
constexpr std::size_t LOGICAL_TILES = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;
// Indexed by the enumerator's value in both directions, so the order here must follow that of
// ProfileGranularity.
constexpr std::array<std::string_view, 3> GRANULARITY_NAMES{"graph", "phase", "step"};

std::uint32_t position_of(std::size_t position) {
  if (position >= NO_PROGRAM) {
    throw std::length_error("more lowered programs than a program can index");
  }
  return static_cast<std::uint32_t>(position);
}

} // namespace

// A value outside the table gives "unknown", which granularity_from_name does not accept back.
std::string_view granularity_name(ProfileGranularity granularity) {
  const auto index = static_cast<std::size_t>(granularity);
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

// A phase past the schedule's end is Unknown rather than an error. Within the schedule, whatever
// is not Compute counts as Exchange.
PhaseKind phase_kind(const vorn_compiler::Schedule& schedule, std::uint64_t phase) {
  if (phase >= schedule.phases.size()) {
    return PhaseKind::Unknown;
  }
  return std::holds_alternative<vorn_compiler::Phase::Compute>(schedule.phases[phase])
             ? PhaseKind::Compute
             : PhaseKind::Exchange;
}

// The first command's operation stands for the whole phase; exchange phases, empty compute phases
// and phases past the end have an empty name. The result is a view, so a holder that may outlive
// the schedule has to copy it, as ProgramOutline::of does.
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

// begin is a table of offsets with one entry more than there are phases: the transfers of phase p
// run from begin[p] up to begin[p + 1]. The table is shared and constant, so copies of this object
// refer to one table.
PhaseTransfers::PhaseTransfers(std::vector<std::uint64_t> begin,
                               std::vector<vorn_compiler::Transfer> transfers)
    : table_(std::make_shared<const Table>(std::move(begin), std::move(transfers))) {
  // The empty test comes first, since front and back need an element. Starting at 0, rising and
  // ending at the number of transfers together keep the ranges taken by of_phase inside the list.
  if (table_->begin.empty() || table_->begin.front() != 0 ||
      table_->begin.back() != table_->transfers.size() || !std::ranges::is_sorted(table_->begin)) {
    throw std::invalid_argument("the phases' transfers do not follow one another");
  }
}

PhaseTransfers PhaseTransfers::of(const vorn_compiler::Schedule& schedule) {
  std::vector<std::uint64_t> begin{0};
  std::vector<vorn_compiler::Transfer> transfers;
  for (const auto& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<vorn_compiler::Phase::Exchange>(&phase)) {
      transfers.insert(transfers.end(), exchange->transfers.begin(), exchange->transfers.end());
    }
    // Added for compute phases too, which then get an empty range and keep the index equal to the
    // phase number: compute, an exchange of three transfers, compute gives 0, 0, 3, 3.
    begin.push_back(transfers.size());
  }
  return {std::move(begin), std::move(transfers)};
}

std::span<const vorn_compiler::Transfer> PhaseTransfers::of_phase(std::uint64_t phase) const {
  const auto begin = this->begin();
  // A default-made object has no table and an empty begin; testing that first keeps size() - 1
  // from wrapping around. The last offset closes the final phase and starts none, hence the - 1.
  if (begin.empty() || phase >= begin.size() - 1) {
    return {};
  }
  return all().subspan(begin[phase], begin[phase + 1] - begin[phase]);
}

// The span points into the shared table, so it is good for as long as some copy of this object is
// alive. The same holds for all and of_phase.
std::span<const std::uint64_t> PhaseTransfers::begin() const {
  return table_ ? std::span<const std::uint64_t>(table_->begin) : std::span<const std::uint64_t>();
}

std::span<const vorn_compiler::Transfer> PhaseTransfers::all() const {
  return table_ ? std::span<const vorn_compiler::Transfer>(table_->transfers)
                : std::span<const vorn_compiler::Transfer>();
}

ProgramOutline::ProgramOutline(std::vector<std::uint16_t> logical_tiles,
                               std::vector<PhaseKind> phase_kinds,
                               std::vector<std::string> phase_kernels, PhaseTransfers transfers)
    : logical_tiles_(std::move(logical_tiles)), phase_kinds_(std::move(phase_kinds)),
      phase_kernels_(std::move(phase_kernels)), transfers_(std::move(transfers)),
      program_of_tile_(LOGICAL_TILES, NO_PROGRAM) {
  if (phase_kinds_.size() != phase_kernels_.size()) {
    throw std::invalid_argument("a program outline needs a kernel for every phase kind");
  }
  // An outline may come without transfers at all. If it has them, the offsets need the phases plus
  // the closing entry, or of_phase would answer for the wrong phases.
  if (!transfers_.begin().empty() && transfers_.begin().size() != phase_kinds_.size() + 1) {
    throw std::invalid_argument("a program outline's transfers need an entry for every phase");
  }
  for (std::size_t position = 0; position < logical_tiles_.size(); ++position) {
    auto& entry = program_of_tile_[logical_tiles_[position]];
    // Of several programs for one tile the first keeps the entry: with tiles 7, 9, 7,
    // program_of(7) is 0.
    if (entry == NO_PROGRAM) {
      entry = position_of(position);
    }
  }
}

ProgramOutline ProgramOutline::of(const vorn_compiler::Schedule& schedule,
                                  std::span<const vorn_compiler::LoweredTileProgram> programs) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(programs.size());
  for (const auto& program : programs) {
    tiles.push_back(program.tile);
  }
  return of(schedule, std::move(tiles));
}

ProgramOutline ProgramOutline::of(const vorn_compiler::Schedule& schedule,
                                  std::vector<std::uint16_t> logical_tiles) {
  std::vector<PhaseKind> kinds;
  std::vector<std::string> kernels;
  for (std::uint64_t phase = 0; phase < schedule.phases.size(); ++phase) {
    // The qualified names reach the free functions; inside this class the plain names would find
    // the members, which take no schedule. emplace_back copies the kernel's text, so the outline
    // does not depend on the schedule afterwards.
    kinds.push_back(vorn_model::phase_kind(schedule, phase));
    kernels.emplace_back(vorn_model::phase_kernel(schedule, phase));
  }
  return ProgramOutline(std::move(logical_tiles), std::move(kinds), std::move(kernels),
                        PhaseTransfers::of(schedule));
}

std::optional<std::size_t> ProgramOutline::program_of(std::uint16_t logical_tile) const {
  // The table is empty in a default-made outline, which has no program for any tile. Otherwise it
  // has a slot for whatever 16-bit number is passed.
  const auto position = program_of_tile_.empty() ? NO_PROGRAM : program_of_tile_[logical_tile];
  return position == NO_PROGRAM ? std::nullopt : std::optional<std::size_t>(position);
}

PhaseKind ProgramOutline::phase_kind(std::uint64_t phase) const {
  return phase < phase_kinds_.size() ? phase_kinds_[phase] : PhaseKind::Unknown;
}

std::string_view ProgramOutline::phase_kernel(std::uint64_t phase) const {
  return phase < phase_kernels_.size() ? std::string_view(phase_kernels_[phase]) : "";
}

namespace {

std::vector<std::uint16_t> logical_tiles_of(const CompactPrograms& programs) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(programs.size());
  for (std::size_t position = 0; position < programs.size(); ++position) {
    tiles.push_back(programs.tile(position));
  }
  return tiles;
}

} // namespace

Program records_of(CompactProgram&& program) {
  // The commands must be back in the schedule before the graph is moved into the result on the
  // next line; later they would go into a moved-from graph.
  program.commands.put_back(program.graph.schedule);
  return Program{.graph = std::move(program.graph),
                 .programs = program.programs.programs(0, program.programs.size())};
}

// Passes empty commands on, whose phase count of zero tells the other constructor to take them out
// of the graph's schedule.
ProgramModel::ProgramModel(Program program)
    : ProgramModel(CompactProgram{.graph = std::move(program.graph),
                                  .commands = {},
                                  .programs = CompactPrograms::of(program.programs)}) {}

// commands_ may be taken out of graph_.schedule, so graph_ has to be declared, and with it
// initialized, before commands_. The kernels are read from commands_ for the same reason: by the
// time the body runs, the schedule may not hold them any more.
ProgramModel::ProgramModel(CompactProgram program)
    : graph_(std::move(program.graph)),
      commands_(program.commands.phase_count() == 0 ? CompactCommands::take_from(graph_.schedule)
                                                    : std::move(program.commands)),
      programs_(std::move(program.programs)) {
  const auto& phases = graph_.schedule.phases;
  std::vector<PhaseKind> kinds;
  std::vector<std::string> kernels;
  idle_.resize(phases.size());
  for (std::uint64_t phase = 0; phase < phases.size(); ++phase) {
    kinds.push_back(vorn_model::phase_kind(graph_.schedule, phase));
    kernels.emplace_back(commands_.size(phase) == 0 ? std::string_view()
                                                    : commands_.operation(phase, 0));
    // Taken from the commands of the whole program. profile_programs hands these to the profiler
    // beside a schedule cut down to a batch's tiles, which lacks the other tiles' commands.
    idle_[phase] = commands_.idle_commands(phase);
  }
  outline_ = ProgramOutline(logical_tiles_of(programs_), std::move(kinds), std::move(kernels),
                            PhaseTransfers::of(graph_.schedule));
}

// The way to the graph for whatever needs its layouts, allocations or initial buffers: after
// let_memory_go it throws instead of showing them as empty.
const vorn_runtime::ExecutableGraph& ProgramModel::held_graph() const {
  if (!holds_memory_) {
    throw std::logic_error("the program's memory layout was let go once it was no longer needed");
  }
  return graph_;
}

// Throws after let_schedule_go, since the empty commands left there would otherwise pass for a
// program that does nothing. let_memory_go alone leaves this working.
const CompactCommands& ProgramModel::commands() const {
  if (!holds_schedule_) {
    throw std::logic_error("the program's commands were let go once the board was profiled");
  }
  return commands_;
}

// Swapping with an empty vector gives the storage back, where clear() would keep the capacity.
// Phases and commands stay, so programs can still be profiled afterwards, but memory_profile,
// memory_tiles and schedule_records throw.
void ProgramModel::let_memory_go() {
  auto& schedule = graph_.schedule;
  std::vector<vorn_compiler::Layout>().swap(schedule.layouts);
  std::vector<vorn_compiler::Allocation>().swap(schedule.allocations);
  schedule.peak_sram.clear();
  std::vector<vorn_runtime::InitialBuffer>().swap(graph_.initial_buffers);
  holds_memory_ = false;
  // Profiling grows large tables, which cannot reuse these small blocks: the
  // pages go back to the system.
  malloc_trim(0);
}

void ProgramModel::let_schedule_go() {
  commands_ = CompactCommands();
  // The phases themselves stay, with their number and kinds; only the transfers inside go. The
  // outline copied the transfers when the model was made, so it still answers for them.
  for (auto& phase : graph_.schedule.phases) {
    if (auto* exchange = std::get_if<vorn_compiler::Phase::Exchange>(&phase)) {
      std::vector<vorn_compiler::Transfer>().swap(exchange->transfers);
    }
  }
  holds_schedule_ = false;
  let_memory_go();
}

// The commands are put back into a copy, so the model's own schedule stays without them. This
// holds both forms at once and needs the memory layout as well as the commands.
vorn_compiler::Schedule ProgramModel::schedule_records() const {
  auto schedule = held_graph().schedule;
  commands_.put_back(schedule);
  return schedule;
}

vorn_runtime::Result<vorn_package::memory_profile::MemoryProfile>
ProgramModel::memory_profile() const {
  // The allocator asks for the phases of some tiles at a time, and schedule_for rebuilds them for
  // those tiles alone, so the full command records need not exist all at once.
  return vorn_runtime::allocator_memory_profile(
      held_graph(),
      [this](std::span<const std::uint16_t> tiles) { return schedule_for(tiles).phases; },
      CompactPrograms::BATCH);
}

vorn_runtime::Result<vorn_package::memory_profile::MemoryProfile> ProgramModel::memory_tiles(
    const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each) const {
  return vorn_runtime::allocator_memory_tiles(
      held_graph(),
      [this](std::span<const std::uint16_t> tiles) { return schedule_for(tiles).phases; },
      CompactPrograms::BATCH, each);
}

// Builds a schedule with all the phases in their places, but with only the commands and transfers
// that concern the given tiles. Layouts, allocations and peak_sram are left empty.
vorn_compiler::Schedule ProgramModel::schedule_for(std::span<const std::uint16_t> tiles) const {
  // Going through commands() makes this throw once the schedule was let go. The graph is read
  // directly rather than through held_graph, because profiling must still work after
  // let_memory_go.
  const auto& commands = this->commands();
  const auto& bare = graph_.schedule;
  vorn_compiler::Schedule schedule{.layouts = {},
                                   .phases = std::vector<vorn_compiler::Phase>(bare.phases.size()),
                                   .allocations = {},
                                   .tile_count = bare.tile_count,
                                   .peak_sram = {}};
  // Filled before the parallel part and only read in it: vector<bool> packs its flags into shared
  // words, so tasks must not write to it at the same time.
  std::vector<bool> chosen(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1);
  for (const auto tile : tiles) {
    chosen[tile] = true;
  }
  // The phases vector already has its full size, and a task writes only the slot of its own phase,
  // so no lock is needed and the order of the tasks does not matter.
  vorn_runtime::for_each_in_parallel(bare.phases.size(), [&](std::size_t phase) {
    if (const auto* compute = std::get_if<vorn_compiler::Phase::Compute>(&bare.phases[phase])) {
      vorn_compiler::Phase::Compute part{.op = compute->op, .commands = {}};
      commands.commands_for(phase, tiles, part.commands);
      schedule.phases[phase] = std::move(part);
    } else {
      // A tile's exchange steps read only its own sends and receives.
      vorn_compiler::Phase::Exchange part;
      for (const auto& transfer :
           std::get<vorn_compiler::Phase::Exchange>(bare.phases[phase]).transfers) {
        // One end among the chosen tiles is enough. A transfer with both ends chosen is still
        // added once, and the transfers keep their order.
        if (chosen[transfer.source_tile] || chosen[transfer.destination_tile]) {
          part.transfers.push_back(transfer);
        }
      }
      schedule.phases[phase] = std::move(part);
    }
  });
  return schedule;
}

std::expected<std::vector<vorn_runtime::ProfileSteps>, vorn_runtime::BoardProfileFailure>
ProgramModel::profile_programs(std::span<const vorn_compiler::LoweredTileProgram> batch,
                               ProfileGranularity granularity) const {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(batch.size());
  for (const auto& program : batch) {
    tiles.push_back(program.tile);
  }
  // unique removes only neighbouring repeats, so the sort has to come first. It returns the
  // leftover tail, whose begin is where the kept tiles end: 5, 3, 5 becomes 3, 5.
  std::ranges::sort(tiles);
  tiles.erase(std::ranges::unique(tiles).begin(), tiles.end());
  const auto schedule = schedule_for(tiles);
  // The profiler works on this call's own cut-down schedule, so it must not outlive it. A
  // failure's position counts from the start of the batch, and the callers turn it into a program
  // of the whole model.
  const vorn_runtime::BoardProfiler profiler(schedule, idle_);
  return profiler.try_profile(batch, granularity);
}

// Holds the steps of all programs at once, in program order. The batches are moved in, not copied,
// and a failure drops what was gathered before it.
std::expected<std::vector<vorn_runtime::ProfileSteps>, TileFailure>
ProgramModel::profile(ProfileGranularity granularity) const {
  std::vector<vorn_runtime::ProfileSteps> profiles;
  profiles.reserve(programs_.size());
  const auto built =
      build_in_batches(granularity,
                       [&profiles](std::size_t, std::span<vorn_runtime::ProfileSteps> batch) {
                         profiles.insert(profiles.end(), std::make_move_iterator(batch.begin()),
                                         std::make_move_iterator(batch.end()));
                       },
                       {});
  if (!built) {
    return std::unexpected(built.error());
  }
  return profiles;
}

std::expected<void, TileFailure>
ProgramModel::profile_in_batches(ProfileGranularity granularity, const BatchCallback& take,
                                 const ProgressCallback& progress) const {
  return build_in_batches(granularity, take, progress);
}

// Batches run one after another in program order, and take sees a batch before progress counts it.
// The first failure ends the run; batches already handed to take stay with the caller.
std::expected<void, TileFailure>
ProgramModel::build_in_batches(ProfileGranularity granularity, const BuiltBatch& take,
                               const ProgressCallback& progress) const {
  for (std::size_t first = 0; first < programs_.size(); first += CompactPrograms::BATCH) {
    const auto batch = programs_.programs(first, CompactPrograms::BATCH);
    auto profiles = profile_programs(batch, granularity);
    if (!profiles) {
      // The failure's position is within the batch: 5 in a batch starting at 128 is program 133.
      // The failing batch never reached take, so compact_profile_letting_go has not released its
      // programs when the tile is looked up here.
      const auto position = first + profiles.error().position;
      return std::unexpected(
          TileFailure{position, programs_.tile(position), std::move(profiles.error().message)});
    }
    take(first, *profiles);
    if (progress) {
      // Counts the programs really in the batch, so a shorter last batch ends exactly at the
      // total.
      progress(first + batch.size(), programs_.size());
    }
  }
  return {};
}

std::expected<CompactProfile, TileFailure>
ProgramModel::compact_profile(ProfileGranularity granularity,
                              const ProgressCallback& progress) const {
  return build_compact_profile(granularity, progress, nullptr);
}

// Not const, because it releases the model's programs batch by batch as their profiles are stored.
// If a later batch fails, the earlier ones are already released.
std::expected<CompactProfile, TileFailure>
ProgramModel::compact_profile_letting_go(ProfileGranularity granularity,
                                         const ProgressCallback& progress) {
  return build_compact_profile(granularity, progress, &programs_);
}

// letting_go is null to keep the programs, or points to programs_, the container build_in_batches
// is reading meanwhile. Releasing a batch must therefore leave the size and the positions of later
// programs as they are.
std::expected<CompactProfile, TileFailure>
ProgramModel::build_compact_profile(ProfileGranularity granularity,
                                    const ProgressCallback& progress,
                                    CompactPrograms* letting_go) const {
  CompactProfile compact;
  compact.expect(programs_.size());
  // A batch's programs are let go once its profiles are held: the builder
  // reads each batch's records before it profiles them, and no batch twice.
  const auto built = profile_in_batches(
      granularity,
      [&compact, letting_go](std::size_t first,
                             std::span<const vorn_runtime::ProfileSteps> profiles) {
        // The profiles are stored before the programs they came from are released, and the number
        // released is the number of profiles just added.
        compact.append(profiles);
        if (letting_go != nullptr) {
          letting_go->release(first, profiles.size());
        }
      },
      progress);
  if (!built) {
    return std::unexpected(built.error());
  }
  // Reached only when all batches were appended; a failure returns above and the unfinished
  // profile is dropped.
  compact.finish();
  return compact;
}

// Runs one program as a batch of its own. The position in a failure would count within that batch,
// so the number passed in is reported instead.
std::expected<vorn_runtime::ProfileSteps, TileFailure>
ProgramModel::profile_tile(std::size_t program, ProfileGranularity granularity) const {
  const auto lowered = programs_.program(program);
  auto profiles = profile_programs(std::span(&lowered, 1), granularity);
  if (!profiles) {
    return std::unexpected(TileFailure{program, lowered.tile, std::move(profiles.error().message)});
  }
  return std::move(profiles->front());
}

} // namespace vorn_model
