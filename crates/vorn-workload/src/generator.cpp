// Generation of mutually consistent workloads: every layer's phases, the
// commands and transfers of every tile, the allocations that hold their tensors,
// host bindings over them, and each tile's lowered program.
#include <vorn/board.hpp>
#include <vorn/workload.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace vorn_workload {
namespace {

using namespace vorn_compiler;
using vorn_package::Binding;
using vorn_package::RegionSlice;

/// A live range that lasts past the run.
constexpr std::uint64_t UNTIL_THE_END = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t MEMORY_BASE = vorn_exchange::R816.memory_base;
constexpr std::uint32_t MEMORY_SPAN = vorn_exchange::R816.memory_size;

/// The positions of the lowered step kinds among LoweredTileStep's
/// alternatives.
constexpr std::uint8_t EXCHANGE_STEP = 0;
constexpr std::uint8_t COMPUTE_STEP = 1;
constexpr std::uint8_t IDLE_STEP = 2;
static_assert(std::is_same_v<std::variant_alternative_t<EXCHANGE_STEP, LoweredTileStep::variant>,
                             LoweredTileStep::Exchange> &&
              std::is_same_v<std::variant_alternative_t<COMPUTE_STEP, LoweredTileStep::variant>,
                             LoweredTileStep::Compute> &&
              std::is_same_v<std::variant_alternative_t<IDLE_STEP, LoweredTileStep::variant>,
                             LoweredTileStep::IdleCompute>);

/// Portable draws: the standard distributions differ between libraries.
class Draw {
public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t below(std::uint64_t bound) { return engine_() % bound; }
  bool chance(std::uint32_t per_mille) { return below(1000) < per_mille; }
  std::uint32_t word() { return static_cast<std::uint32_t>(engine_() >> 32); }

private:
  std::mt19937_64 engine_;
};

/// Where the tensors the host reads or writes lie in every tile's memory,
/// from its base: bytes of their own, so that no other tensor (which the
/// memory profile would name after the binding over its bytes, whenever it
/// lives there) ever lies under a binding. The input; the slot each layer's
/// weights arrive in, the one before the next; the last layer's blocks (the
/// logits of a tile that sits the last elementwise phase out) and its
/// elementwise outputs (the other tiles' logits).
constexpr std::uint32_t INPUT_AT = 0;
constexpr std::uint32_t WEIGHTS_AT = 0x400;
constexpr std::uint32_t LAST_BLOCK_AT = 0xc00;
constexpr std::uint32_t LOGITS_AT = 0x1c00;
constexpr std::uint32_t PLANNED_FROM = 0x2000;

/// Places the other tensors in one tile's memory by live range, first fit,
/// from PLANNED_FROM: each at the lowest address, on a 64-byte boundary, where
/// it shares no byte with a tensor live at the same time (live ranges run from
/// `live_from` up to, not including, `live_until`). Tensors are placed in the
/// order their ranges start, so one that ended before the latest start is no
/// one's neighbour any more.
class TileMemoryPlan {
public:
  std::uint32_t place(std::uint32_t size, std::uint64_t live_from, std::uint64_t live_until) {
    std::erase_if(placed_, [&](const Placed& other) { return other.until <= live_from; });
    std::vector<const Placed*> neighbours;
    for (const auto& other : placed_) {
      if (other.from < live_until) {
        neighbours.push_back(&other);
      }
    }
    std::sort(neighbours.begin(), neighbours.end(),
              [](const Placed* a, const Placed* b) { return a->offset < b->offset; });
    std::uint64_t offset = PLANNED_FROM;
    for (const auto* other : neighbours) {
      if (offset + size <= other->offset) {
        break;
      }
      offset = std::max<std::uint64_t>(offset, (std::uint64_t{other->end} + 0x3f) / 0x40 * 0x40);
    }
    if (offset + size > MEMORY_SPAN) {
      throw std::length_error("the generated workload needs more than a tile's " +
                              std::to_string(MEMORY_SPAN) + " bytes of memory at phase " +
                              std::to_string(live_from));
    }
    placed_.push_back(Placed{static_cast<std::uint32_t>(offset),
                             static_cast<std::uint32_t>(offset + size), live_from, live_until});
    return MEMORY_BASE + static_cast<std::uint32_t>(offset);
  }

private:
  struct Placed {
    std::uint32_t offset;
    std::uint32_t end;
    std::uint64_t from;
    std::uint64_t until;
  };
  std::vector<Placed> placed_;
};

class Generator {
public:
  Generator(std::uint64_t seed, const WorkloadShape& shape)
      : draw_(seed), shape_(shape),
        tiles_(std::min<std::uint16_t>(shape.tiles, vorn_exchange::R816.tile_count)),
        memory_(tiles_), held_(tiles_) {
    programs_.reserve(tiles_);
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      programs_.emplace_back(tile);
    }
  }

  vorn_model::CompactProgram run() && {
    schedule_.tile_count = tiles_;
    // The input is sent in phase 0 and read by the first multiply in phase 1.
    std::vector<TensorId> activations =
        home_everywhere(0x400, 0, 2, INPUT_AT, "input", &graph_.host_inputs);
    for (std::uint32_t layer = 0; layer < shape_.layers; ++layer) {
      activations = add_layer(layer, activations);
    }
    bind_everywhere("logits", activations, &graph_.host_outputs);
    graph_.schedule = std::move(schedule_);
    vorn_model::CompactPrograms programs(tiles_);
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      programs.set(tile, std::move(programs_[tile]));
    }
    return vorn_model::CompactProgram{.graph = std::move(graph_),
                                      .commands = std::move(commands_),
                                      .programs = std::move(programs)};
  }

private:
  std::uint64_t phase_count() const { return schedule_.phases.size(); }

  TensorId new_tensor() { return TensorId{next_tensor_++}; }

  /// Allocates `tensor` on `tile`, at `at` (from the memory's base) or where
  /// the tile's plan places it.
  void allocate(std::uint16_t tile, TensorId tensor, std::uint32_t size, std::uint64_t live_from,
                std::uint64_t live_until, AllocationKind kind,
                std::optional<std::uint32_t> at = std::nullopt) {
    const std::uint32_t address =
        at ? MEMORY_BASE + *at : memory_[tile].place(size, live_from, live_until);
    held_[tile][tensor.value] = Held{address, live_until};
    schedule_.allocations.push_back(Allocation{
        .tensor = tensor,
        .tile = tile,
        .address = address,
        .size = size,
        .live_from = live_from,
        .live_until = live_until,
        .kind = kind,
    });
  }

  std::uint32_t address_of(std::uint16_t tile, TensorId tensor) const {
    const auto found = held_[tile].find(tensor.value);
    return found != held_[tile].end() ? found->second.address : 0;
  }

  /// A tensor per tile, each at home on its tile, optionally bound to the host.
  /// A tensor per tile, each at home on its tile at `at` (from the memory's
  /// base), bound to the host as `binding` in `bindings` unless that is null.
  std::vector<TensorId> home_everywhere(std::uint32_t size, std::uint64_t live_from,
                                        std::uint64_t live_until, std::uint32_t at,
                                        const std::string& binding,
                                        std::vector<Binding>* bindings) {
    std::vector<TensorId> tensors;
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      tensors.push_back(new_tensor());
      allocate(tile, tensors.back(), size, live_from, live_until, AllocationKind::Home{}, at);
    }
    if (bindings != nullptr) {
      bind_everywhere(binding, tensors, bindings);
    }
    return tensors;
  }

  /// A host binding with one slice per tile over the tile's copy of the tensor.
  void bind_everywhere(const std::string& name, std::span<const TensorId> tensors,
                       std::vector<Binding>* bindings) {
    Binding binding{.name = name, .dtype = "f32", .shape = {tiles_, 256}, .slices = {}};
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      if (!held_[tile].contains(tensors[tile].value)) {
        continue;
      }
      binding.slices.push_back(RegionSlice{
          .tile = vorn_exchange::R816.physical_tile(tile),
          .tile_address = address_of(tile, tensors[tile]),
          .file_offset = std::uint64_t{tile} * 0x400,
          .size = 0x400,
      });
    }
    bindings->push_back(std::move(binding));
  }

  /// An exchange phase in which every tile sends `tensors[tile]` to a few peers,
  /// the transfers spread over the epochs; receivers stage what they receive.
  /// Returns, per tile, the tensors it receives.
  std::vector<std::vector<TensorId>> add_exchange(std::span<const TensorId> tensors,
                                                  std::uint64_t stride) {
    const std::uint64_t phase = phase_count();
    Phase::Exchange exchange;
    std::vector<std::vector<bool>> sends_in_epoch(
        tiles_, std::vector<bool>(shape_.epochs_per_exchange, false));
    std::vector<std::vector<TensorId>> received(tiles_);
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      for (std::uint32_t transfer = 0; transfer < shape_.transfers_per_tile; ++transfer) {
        const auto destination =
            static_cast<std::uint16_t>((tile + 1 + transfer * stride) % tiles_);
        const auto bytes = static_cast<std::uint32_t>(64 * (4 + draw_.below(252)));
        exchange.transfers.push_back(Transfer{.source_tile = tile,
                                              .destination_tile = destination,
                                              .tensor = tensors[tile],
                                              .bytes = bytes});
        if (shape_.epochs_per_exchange > 0) {
          sends_in_epoch[tile][transfer % shape_.epochs_per_exchange] = true;
        }
        // What a tile receives is staged, unless it holds the tensor live
        // already, and read by the compute phase after the exchange. A tensor
        // it held before (and has let go of since) is staged again, but it is
        // not news to the tile.
        const auto held = held_[destination].find(tensors[tile].value);
        if (held == held_[destination].end() || held->second.until <= phase) {
          if (held == held_[destination].end()) {
            received[destination].push_back(tensors[tile]);
          }
          allocate(destination, tensors[tile], bytes, phase, phase + 2,
                   AllocationKind::ExchangeStaging{phase});
        }
      }
    }
    schedule_.phases.emplace_back(std::move(exchange));
    commands_.push_back(vorn_model::CompactCommands::Phase());
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      for (std::uint32_t epoch = 0; epoch < shape_.epochs_per_exchange; ++epoch) {
        // The first word of a tile's row tells whether it takes part; the rest
        // is its exchange program, opaque here.
        step_.clear();
        step_.kind = EXCHANGE_STEP;
        step_.phase = phase;
        step_.first = epoch;
        step_.row.push_back(sends_in_epoch[tile][epoch] ? draw_.word() & 0x3fffffffu
                                                        : vorn_runtime::INACTIVE_EXCHANGE_WORD);
        step_.row.push_back(draw_.word());
        programs_[tile].add(step_);
      }
    }
    return received;
  }

  /// The lowered step of `command`, which runs `op` in `phase`: the
  /// command, with the addresses its tensors have on its tile now.
  void add_lowered_command(const KernelCommand& command, OpId op, std::uint64_t phase) {
    step_.clear();
    step_.kind = COMPUTE_STEP;
    step_.phase = phase;
    step_.first = op.value;
    step_.take_command(command);
    step_.output_address = address_of(command.tile, command.output);
    for (const auto& input : command.inputs) {
      step_.input_addresses.push_back(address_of(command.tile, input));
    }
    programs_[command.tile].add(step_);
  }

  /// The lowered step of `tile` sitting out `phase`, which runs `op`.
  void add_idle(std::uint16_t tile, OpId op, std::uint64_t phase) {
    step_.clear();
    step_.kind = IDLE_STEP;
    step_.phase = phase;
    step_.first = op.value;
    programs_[tile].add(step_);
  }

  /// Holds `compute` as the next phase, its commands compactly.
  void add_compute(Phase::Compute&& compute) {
    commands_.push_back(vorn_model::CompactCommands::Phase(compute.commands));
    schedule_.phases.emplace_back(std::move(compute));
  }

  std::vector<TensorId> add_layer(std::uint32_t layer, std::span<const TensorId> activations) {
    const std::string layer_text = std::to_string(layer);
    const auto feeds = add_exchange(activations, 37 + 11 * layer);

    // Blocked matrix multiply: every tile accumulates its output block from what
    // it received and its own weights.
    const std::uint64_t gemm_phase = phase_count();
    const OpId gemm_op{next_op_++};
    // A layer's weights come from the host while its activations are
    // exchanged, and go once its multiply has run (a hundred layers' weights
    // would not fit a tile together): every layer's arrive in one slot, which
    // the host input "weights" covers.
    const auto weights = home_everywhere(0x800, gemm_phase - 1, gemm_phase + 1, WEIGHTS_AT,
                                         "weights", layer == 0 ? &graph_.host_inputs : nullptr);
    const bool last = layer + 1 == shape_.layers;
    std::vector<TensorId> accumulators;
    Phase::Compute gemm{.op = gemm_op, .commands = {}};
    static constexpr std::array<std::array<std::uint64_t, 3>, 3> gemm_shapes{
        {{64, 64, 64}, {128, 64, 32}, {32, 32, 128}}};
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      // A block is sent to the neighbours and read by the elementwise phase;
      // a tile that sits that phase out passes it on to the next layer, whose
      // exchange and multiply read it (or, in the last layer, to the host).
      accumulators.push_back(new_tensor());
      allocate(tile, accumulators.back(), 0x1000, gemm_phase, last ? UNTIL_THE_END : gemm_phase + 5,
               AllocationKind::Home{}, last ? std::optional(LAST_BLOCK_AT) : std::nullopt);
      const TensorId operand = feeds[tile].empty() ? activations[tile] : feeds[tile].front();
      const auto row = std::to_string(tile / 46);
      const auto column = std::to_string(tile % 46);
      const auto& shape = gemm_shapes[draw_.below(gemm_shapes.size())];
      for (std::uint32_t block = 0; block < shape_.gemm_commands_per_tile; ++block) {
        const auto inner = std::to_string(block);
        gemm.commands.push_back(KernelCommand{
            .tile = tile,
            .output = accumulators.back(),
            .inputs = {operand, weights[tile]},
            .arguments = {64, block},
            .specialization = {.operation = "gemm_f32_accumulate",
                               .shape = {shape.begin(), shape.end()},
                               .worker_count = 6,
                               .role = "inner-block-" + inner,
                               .alignment = 64},
            .metadata = {{"label", "GEMM block (" + row + ", " + column + ") inner block " + inner},
                         {"layer", layer_text},
                         {"output_block_column", column},
                         {"output_block_row", row}},
        });
        add_lowered_command(gemm.commands.back(), gemm_op, gemm_phase);
      }
      for (std::uint32_t scratch = 0; scratch < shape_.scratch_allocations; ++scratch) {
        allocate(tile, new_tensor(), 0x200, gemm_phase, gemm_phase + 1, AllocationKind::Home{});
      }
    }
    add_compute(std::move(gemm));

    // Neighbours exchange their blocks, then an elementwise phase that some tiles
    // sit out combines them.
    const auto neighbours = add_exchange(accumulators, 1);
    const std::uint64_t elementwise_phase = phase_count();
    const OpId elementwise_op{next_op_++};
    Phase::Compute elementwise{.op = elementwise_op, .commands = {}};
    std::vector<TensorId> outputs;
    for (std::uint16_t tile = 0; tile < tiles_; ++tile) {
      if (draw_.chance(shape_.idle_per_mille)) {
        // A tile that sits out the phase passes its block on unchanged.
        outputs.push_back(accumulators[tile]);
        add_idle(tile, elementwise_op, elementwise_phase);
        continue;
      }
      // Read by the next layer's exchange and multiply; the last layer's
      // are the logits, which the host reads once the run is over.
      outputs.push_back(new_tensor());
      allocate(tile, outputs.back(), 0x400, elementwise_phase,
               last ? UNTIL_THE_END : elementwise_phase + 3, AllocationKind::Home{},
               last ? std::optional(LOGITS_AT) : std::nullopt);
      std::vector<TensorId> inputs{accumulators[tile]};
      inputs.insert(inputs.end(), neighbours[tile].begin(), neighbours[tile].end());
      elementwise.commands.push_back(KernelCommand{
          .tile = tile,
          .output = outputs.back(),
          .inputs = std::move(inputs),
          .arguments = {},
          .specialization = {.operation = "gelu_c16_to_a8",
                             .shape = {64, 64},
                             .worker_count = 6,
                             .role = "activation",
                             .alignment = 32},
          .metadata = {{"label", "layer " + layer_text + " GeLU"}, {"layer", layer_text}},
      });
      add_lowered_command(elementwise.commands.back(), elementwise_op, elementwise_phase);
    }
    add_compute(std::move(elementwise));
    return outputs;
  }

  Draw draw_;
  WorkloadShape shape_;
  std::uint16_t tiles_;
  std::vector<TileMemoryPlan> memory_;
  /// Where a tile holds a tensor, and until when.
  struct Held {
    std::uint32_t address;
    std::uint64_t until;
  };
  /// Per tile, each tensor it holds or held: its latest allocation.
  std::vector<std::unordered_map<std::uint64_t, Held>> held_;
  /// Each tile's lowered program, a step at a time, and the step being made.
  std::vector<vorn_model::CompactPrograms::TileBuilder> programs_;
  vorn_model::CompactPrograms::StepFields step_;
  Schedule schedule_{};
  /// The commands of the phases of `schedule_`, which holds none.
  vorn_model::CompactCommands commands_;
  vorn_runtime::ExecutableGraph graph_{};
  std::uint64_t next_tensor_ = 1;
  std::uint64_t next_op_ = 1;
};

} // namespace

vorn_model::CompactProgram generate_compact_workload(std::uint64_t seed,
                                                     const WorkloadShape& shape) {
  return Generator(seed, shape).run();
}

vorn_model::Program generate_workload(std::uint64_t seed, const WorkloadShape& shape) {
  return vorn_model::records_of(generate_compact_workload(seed, shape));
}

} // namespace vorn_workload
