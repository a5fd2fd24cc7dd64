// Program checks: every record's tile numbers and addresses against the board,
// and every tile's lowered program against the schedule's phases.
#include "tile_list.hpp"

#include <vorn/board.hpp>
#include <vorn/validation.hpp>

#include <vorn/runtime/parallel.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory_resource>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace vorn_validation {
namespace {

using namespace vorn_compiler;
/// The board programs are checked against.
constexpr const vorn_exchange::Board& BOARD = vorn_exchange::R816;
/// The kinds of a compact program's step outlines: their alternatives'
/// positions in LoweredTileStep.
constexpr std::uint8_t EXCHANGE_STEP = 0;
constexpr std::uint8_t COMPUTE_STEP = 1;
/// The highest logical tile a record can name.
constexpr std::size_t TILE_LIMIT = std::numeric_limits<std::uint16_t>::max();

std::string hex(std::uint64_t value) {
  return "0x" + vorn_exchange::number_text(value, 16);
}

using vorn_exchange::number_text;

/// A message when the `size` bytes from `address` leave the tile memory window.
std::optional<std::string> outside_memory(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t end = BOARD.memory_end();
  if (address >= BOARD.memory_base && address <= end && size <= end - address) {
    return std::nullopt;
  }
  return "the " + number_text(size) + " bytes from " + hex(address) + " are outside tile memory (" +
         hex(BOARD.memory_base) + " to " + hex(end) + ")";
}

class ProgramChecker {
public:
  explicit ProgramChecker(const vorn_model::ProgramModel& model)
      : model_(model), graph_(model.bare_graph()), schedule_(model.bare_schedule()) {}

  // Callable only on a temporary, since it moves the list out and leaves the checker spent. The
  // order of the calls is the order in which problems are reported.
  std::vector<Problem> run() && {
    check_tile_count();
    check_phases();
    check_allocations();
    check_overlapping_allocations();
    check_bindings();
    check_initial_buffers();
    check_programs();
    return std::move(problems_);
  }

private:
  void add(std::string where, std::string what) {
    problems_.push_back(Problem{std::move(where), std::move(what)});
  }

  /// Adds a problem unless `tile` is a logical tile of the schedule.
  /// `where()` names the record; a place's name is made only for a problem,
  /// as a large program has millions of records and few problems.
  template <class Where>
  void check_tile(const Where& where, std::string_view role, std::uint64_t tile) {
    if (tile >= schedule_.tile_count) {
      add(where(), std::string(role) + " " + number_text(tile) + " is not below the tile count " +
                       number_text(schedule_.tile_count));
    }
  }

  // The other checks use the count as it stands, so a wrong count is reported here once, on the
  // schedule itself.
  void check_tile_count() {
    if (schedule_.tile_count == 0) {
      add("schedule", "the tile count is 0");
    } else if (schedule_.tile_count > BOARD.tile_count) {
      add("schedule", "the tile count is " + number_text(schedule_.tile_count) + ", but the " +
                          std::string(BOARD.name) + " board has " + number_text(BOARD.tile_count) +
                          " tiles");
    }
  }

  void check_phases() {
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule_.phases[phase])) {
        for (std::size_t index = 0; index < exchange->transfers.size(); ++index) {
          const auto& transfer = exchange->transfers[index];
          const auto at = [&] {
            return "phase " + number_text(phase) + ", transfer " + number_text(index);
          };
          check_tile(at, "source tile", transfer.source_tile);
          check_tile(at, "destination tile", transfer.destination_tile);
        }
      } else {
        const auto tiles = model_.commands().tiles(phase);
        for (std::size_t index = 0; index < tiles.size(); ++index) {
          check_tile(
              [&] { return "phase " + number_text(phase) + ", command " + number_text(index); },
              "tile", tiles[index]);
        }
      }
    }
  }

  void check_allocations() {
    for (std::size_t index = 0; index < schedule_.allocations.size(); ++index) {
      const auto& allocation = schedule_.allocations[index];
      const auto where = [&] {
        return "allocation " + number_text(index) + " (tensor " +
               number_text(allocation.tensor.value) + ")";
      };
      check_tile(where, "tile", allocation.tile);
      if (const auto outside = outside_memory(allocation.address, allocation.size)) {
        add(where(), *outside);
      }
      if (allocation.live_until < allocation.live_from) {
        add(where(), "its live range ends at phase " + number_text(allocation.live_until) +
                         ", before it starts at phase " + number_text(allocation.live_from));
      }
      if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
        if (staging->phase >= schedule_.phases.size()) {
          add(where(), "stages for phase " + number_text(staging->phase) +
                           ", but the schedule has " + number_text(schedule_.phases.size()) +
                           " phases");
        } else if (!std::holds_alternative<Phase::Exchange>(schedule_.phases[staging->phase])) {
          add(where(), "stages for phase " + number_text(staging->phase) +
                           ", which is not an exchange phase");
        }
      }
    }
  }

  /// Two allocations of one tile that share bytes while both are live would
  /// hold two tensors in one place (a live range runs from `live_from` up to,
  /// not including, `live_until`). Each tile's allocations are swept in the
  /// order their ranges start, against those still live, kept by address: as
  /// those share no byte, only the ones just below and just above a new
  /// allocation can share one with it. Tiles are swept apart, on all cores,
  /// and their problems listed tile after tile.
  void check_overlapping_allocations() {
    const auto& allocations = schedule_.allocations;
    // The allocations that hold bytes while live, tile by tile, each tile's
    // in the order of the schedule.
    std::vector<std::size_t> tile_begin(TILE_LIMIT + 3, 0);
    const auto holds_bytes = [&](const Allocation& allocation) {
      return allocation.size > 0 && allocation.live_from < allocation.live_until;
    };
    for (const auto& allocation : allocations) {
      if (holds_bytes(allocation)) {
        ++tile_begin[std::size_t{allocation.tile} + 2];
      }
    }
    std::partial_sum(tile_begin.begin(), tile_begin.end(), tile_begin.begin());
    std::vector<std::size_t> order(tile_begin.back());
    for (std::size_t index = 0; index < allocations.size(); ++index) {
      if (holds_bytes(allocations[index])) {
        order[tile_begin[std::size_t{allocations[index].tile} + 1]++] = index;
      }
    }
    // Only the tiles that hold any are swept, so that the cores share them
    // evenly (a board's tiles are the first of the 65536 a tile number
    // names).
    std::vector<std::size_t> occupied;
    for (std::size_t tile = 0; tile <= TILE_LIMIT; ++tile) {
      if (tile_begin[tile + 1] > tile_begin[tile]) {
        occupied.push_back(tile);
      }
    }
    std::vector<std::vector<Problem>> found(occupied.size());
    constexpr std::size_t GRAIN = 4;
    vorn_runtime::for_each_in_parallel(
        occupied.size(),
        [&](std::size_t position) {
          const auto tile = occupied[position];
          const std::span<std::size_t> swept(order.data() + tile_begin[tile],
                                             tile_begin[tile + 1] - tile_begin[tile]);
          std::ranges::sort(swept, [&](std::size_t a, std::size_t b) {
            return std::tie(allocations[a].live_from, a) < std::tie(allocations[b].live_from, b);
          });
          sweep_tile(swept, found[position]);
        },
        GRAIN);
    for (auto& problems : found) {
      std::ranges::move(problems, std::back_inserter(problems_));
    }
  }

  /// The sweep of one tile's allocations, `order` sorted by the start of
  /// their live ranges.
  void sweep_tile(std::span<const std::size_t> order, std::vector<Problem>& found) const {
    const auto& allocations = schedule_.allocations;
    const auto end_of = [&](std::size_t index) {
      return std::uint64_t{allocations[index].address} + allocations[index].size;
    };
    // The live allocations, by address, their nodes from a pool of the
    // sweep's own; and when each stops being live, soonest first.
    std::pmr::unsynchronized_pool_resource pool;
    std::pmr::map<std::uint64_t, std::size_t> live(&pool);
    using Ending = std::pair<std::uint64_t, std::size_t>;
    std::vector<Ending> ending;
    for (const auto index : order) {
      const auto& allocation = allocations[index];
      while (!ending.empty() && ending.front().first <= allocation.live_from) {
        live.erase(allocations[ending.front().second].address);
        std::ranges::pop_heap(ending, std::greater<>());
        ending.pop_back();
      }
      std::optional<std::size_t> shared;
      auto above = live.upper_bound(allocation.address);
      if (above != live.begin() && end_of(std::prev(above)->second) > allocation.address) {
        shared = std::prev(above)->second;
      } else if (above != live.end() && above->first < end_of(index)) {
        shared = above->second;
      }
      if (!shared) {
        live.emplace(allocation.address, index);
        ending.emplace_back(allocation.live_until, index);
        std::ranges::push_heap(ending, std::greater<>());
        continue;
      }
      const auto& other = allocations[*shared];
      found.push_back(Problem{
          "allocation " + number_text(index) + " (tensor " + number_text(allocation.tensor.value) +
              ")",
          "shares bytes " + hex(std::max(allocation.address, other.address)) + " to " +
              hex(std::min(end_of(index), end_of(*shared))) + " of tile " +
              number_text(allocation.tile) + " with allocation " + number_text(*shared) +
              " (tensor " + number_text(other.tensor.value) + ") while both are live, from phase " +
              number_text(std::max(allocation.live_from, other.live_from))});
    }
  }

  void check_bindings() {
    const std::pair<std::string_view, const std::vector<vorn_package::Binding>*> lists[] = {
        {"host input", &graph_.host_inputs},
        {"host output", &graph_.host_outputs},
        {"output", &graph_.outputs}};
    for (const auto& [list, bindings] : lists) {
      for (std::size_t index = 0; index < bindings->size(); ++index) {
        const auto& binding = (*bindings)[index];
        for (std::size_t slice_index = 0; slice_index < binding.slices.size(); ++slice_index) {
          const auto& slice = binding.slices[slice_index];
          const std::string where = std::string(list) + " binding " + number_text(index) + " (" +
                                    vorn_text::printable_text(binding.name) + "), slice " +
                                    number_text(slice_index);
          if (slice.tile >= BOARD.tile_count) {
            add(where, "physical tile " + number_text(slice.tile) + " is not on the " +
                           std::string(BOARD.name) + " board (0 to " +
                           number_text(BOARD.tile_count - 1u) + ")");
          }
          if (const auto outside = outside_memory(slice.tile_address, slice.size)) {
            add(where, *outside);
          }
          if (slice.size > std::numeric_limits<std::uint64_t>::max() - slice.file_offset) {
            add(where, "its file offset " + number_text(slice.file_offset) + " and size " +
                           number_text(slice.size) + " end beyond 2^64 bytes");
          }
        }
      }
    }
  }

  void check_initial_buffers() {
    const auto& buffers = graph_.initial_buffers;
    for (std::size_t index = 0; index < buffers.size(); ++index) {
      const std::string where = "initial buffer " + number_text(index);
      check_tile([&] { return where; }, "tile", buffers[index].tile);
      if (const auto outside = outside_memory(buffers[index].address,
                                              std::uint64_t{4} * buffers[index].words.size())) {
        add(where, *outside);
      }
    }
  }

  /// The exchange epochs a program runs in each phase: (phase, count) pairs,
  /// by phase.
  using EpochRuns = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

  void check_programs() {
    const auto& programs = model_.tile_programs();
    // Each program is walked on its own, on every core; the problems come
    // out in program order.
    std::vector<std::vector<Problem>> found(programs.size());
    std::vector<EpochRuns> epochs(programs.size());
    constexpr std::size_t GRAIN = 16;
    vorn_runtime::for_each_in_parallel(
        programs.size(),
        [&](std::size_t index) {
          const auto tile = programs.tile(index);
          if (tile >= schedule_.tile_count) {
            found[index].push_back(Problem{"program " + number_text(index),
                                           "is for tile " + number_text(tile) +
                                               ", which is not below the tile count " +
                                               number_text(schedule_.tile_count)});
          } else if (const auto first = *model_.program_of(tile); first != index) {
            found[index].push_back(Problem{"program " + number_text(index),
                                           "is a second program for tile " + number_text(tile) +
                                               " (program " + number_text(first) +
                                               " is the first)"});
          } else {
            epochs[index] = check_steps(index, found[index]);
          }
        },
        GRAIN);
    for (auto& problems : found) {
      std::ranges::move(problems, std::back_inserter(problems_));
    }
    std::vector<std::uint16_t> missing;
    for (std::uint16_t tile = 0; tile < std::min(schedule_.tile_count, BOARD.tile_count); ++tile) {
      if (!model_.program_of(tile)) {
        missing.push_back(tile);
      }
    }
    if (!missing.empty()) {
      add("programs",
          number_text(missing.size()) + " tile" + (missing.size() == 1 ? "" : "s") +
              " of the schedule have no lowered program: " + detail::tile_list(missing));
    }
    check_epoch_counts(epochs);
  }

  /// The kind of phase a lowered step needs, and whether `phase` is of it.
  /// `where()` names the step, made only for a problem.
  template <class Where>
  void check_step_kind(const Where& where, bool exchange_step, std::uint64_t phase,
                       std::vector<Problem>& found) const {
    const bool exchange_phase = std::holds_alternative<Phase::Exchange>(schedule_.phases[phase]);
    if (exchange_step != exchange_phase) {
      found.push_back(
          Problem{where(), std::string(exchange_step ? "an exchange step" : "a compute step") +
                               " in phase " + number_text(phase) + ", which is " +
                               (exchange_phase ? "an exchange phase" : "a compute phase")});
    }
  }

  /// The steps of lowered program `position`, walked as the compact program
  /// holds them, their problems added to `found`; gives the epochs it runs.
  EpochRuns check_steps(std::size_t position, std::vector<Problem>& found) const {
    const auto& programs = model_.tile_programs();
    const auto tile = programs.tile(position);
    const auto add = [&](std::string where, std::string what) {
      found.push_back(Problem{std::move(where), std::move(what)});
    };
    EpochRuns runs;
    std::optional<std::uint64_t> current;
    std::uint64_t highest = 0;
    std::uint64_t next_epoch = 0;
    for (std::size_t index = 0; index < programs.step_count(position); ++index) {
      const auto step = programs.step_outline(position, index);
      const std::uint64_t phase = step.phase;
      const auto where = [&] {
        return "tile " + number_text(tile) + ", lowered step " + number_text(index);
      };
      if (phase >= schedule_.phases.size()) {
        add(where(), "phase " + number_text(phase) + " is not in the schedule, which has " +
                         number_text(schedule_.phases.size()) + " phases");
        continue;
      }
      if (!current || phase != *current) {
        if (current && phase < highest) {
          add(where(), "phase " + number_text(phase) + " comes again after phase " +
                           number_text(highest) +
                           ": the steps of a phase must stand together, in phase order");
        }
        current = phase;
        highest = std::max(highest, phase);
        next_epoch = 0;
      }
      const bool exchange = step.kind == EXCHANGE_STEP;
      check_step_kind(where, exchange, phase, found);
      if (step.kind == COMPUTE_STEP && step.inputs != step.input_addresses) {
        add(where(), number_text(step.inputs) + " inputs but " + number_text(step.input_addresses) +
                         " input addresses: each input needs its address");
      }
      if (exchange) {
        if (step.epoch != next_epoch) {
          add(where(), "epoch " + number_text(step.epoch) + " of phase " + number_text(phase) +
                           " where epoch " + number_text(next_epoch) + " comes next");
        }
        next_epoch = step.epoch + 1;
        if (runs.empty() || runs.back().first != phase) {
          runs.emplace_back(phase, 0);
        }
        ++runs.back().second;
      }
    }
    // A phase that comes again counts once, with all its epochs.
    std::ranges::sort(runs);
    EpochRuns merged;
    for (const auto& [phase, count] : runs) {
      if (!merged.empty() && merged.back().first == phase) {
        merged.back().second += count;
      } else {
        merged.emplace_back(phase, count);
      }
    }
    return merged;
  }

  /// Every tile takes part in every synchronization of an exchange phase, so
  /// all tiles run the same number of epochs there. `epochs` holds each
  /// program's, empty for those not walked.
  void check_epoch_counts(const std::vector<EpochRuns>& epochs) {
    std::vector<std::uint64_t> most(schedule_.phases.size(), 0);
    for (const auto& runs : epochs) {
      for (const auto& [phase, count] : runs) {
        most[phase] = std::max(most[phase], count);
      }
    }
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      if (!std::holds_alternative<Phase::Exchange>(schedule_.phases[phase])) {
        continue;
      }
      for (std::uint16_t tile = 0; tile < schedule_.tile_count; ++tile) {
        const auto program = model_.program_of(tile);
        if (!program) {
          continue;
        }
        const auto& runs = epochs[*program];
        const auto found = std::ranges::lower_bound(runs, phase, {}, &EpochRuns::value_type::first);
        const std::uint64_t count =
            found != runs.end() && found->first == phase ? found->second : 0;
        if (count != most[phase]) {
          add("tile " + number_text(tile) + ", phase " + number_text(phase),
              "runs " + number_text(count) + " exchange epoch" + (count == 1 ? "" : "s") +
                  " where other tiles run " + number_text(most[phase]));
        }
      }
    }
  }

  const vorn_model::ProgramModel& model_;
  const vorn_runtime::ExecutableGraph& graph_;
  const Schedule& schedule_;
  std::vector<Problem> problems_;
};

} // namespace

std::vector<Problem> validate_program(const vorn_model::ProgramModel& program) {
  return ProgramChecker(program).run();
}

} // namespace vorn_validation
