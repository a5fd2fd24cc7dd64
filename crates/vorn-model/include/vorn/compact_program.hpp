// The tiles' lowered programs, held compactly: each tile's steps as flat
// fixed-size entries, their lists of numbers in two tables (64-bit and 32-bit)
// and their texts (operations, roles, metadata names and values) stored once a
// tile. A
// 100-layer program has about 1.5 million lowered steps; as records (a variant
// the size of the largest kind, every list and text allocated apart) they take
// several times the program file, here a fraction of it. Each tile is held
// apart, so that tiles can be added on all cores and in any order. The
// profile builder, the device and the checks take the records of one tile or
// of a batch of tiles, rebuilt exactly when they ask.
#pragma once

#include <vorn/runtime.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn_model {

class CompactPrograms {
private:
  /// One lowered step: what every kind has, and where the rest lies in its
  /// tile's tables.
  struct Step {
    std::uint64_t phase = 0;
    /// An exchange's epoch, a compute or idle step's op.
    std::uint64_t first = 0;
    /// Where the step's lists begin in its tile's tables, one after the
    /// other: an exchange's row in `words`; a compute step's inputs and
    /// specialization shape in `numbers`, its input addresses and arguments
    /// in `words`.
    std::uint32_t numbers = 0;
    std::uint32_t words = 0;
    /// The length of an exchange's row or a compute step's inputs.
    std::uint32_t length = 0;
    /// A compute step's position among its tile's commands.
    std::uint32_t command = 0;
    /// The step's alternative: exchange, compute or idle compute.
    std::uint8_t kind = 0;
  };
  /// What a compute step has besides.
  struct Command {
    std::uint64_t output = 0;
    /// Lengths of the shape, the input addresses and the arguments.
    std::uint32_t lengths[3] = {};
    std::uint32_t metadata = 0;
    std::uint32_t metadata_entries = 0;
    std::uint32_t output_address = 0;
    std::uint32_t alignment = 0;
    /// Text numbers of the specialization's operation and role.
    std::uint32_t operation = 0;
    std::uint32_t role = 0;
    std::uint8_t worker_count = 0;
  };
  struct Tile {
    std::uint16_t tile = 0;
    std::vector<Step> steps;
    std::vector<Command> commands;
    std::vector<std::uint64_t> numbers;
    std::vector<std::uint32_t> words;
    /// Name and value text numbers, alternating.
    std::vector<std::uint32_t> metadata;
    /// Text n is [text_end[n - 1], text_end[n]) of `texts` (from 0 for n = 0).
    std::string texts;
    std::vector<std::uint32_t> text_end;
    /// Whether the tile's steps were let go (only `tile` is left).
    bool released = false;
  };

public:
  /// The fields of one lowered step as a reader gathers them, for a tile
  /// built without its record. Cleared, it keeps its room for the next step.
  struct StepFields {
    /// The position of its alternative in LoweredTileStep.
    std::uint8_t kind = 0;
    std::uint64_t phase = 0;
    /// An exchange's epoch, a compute or idle step's op.
    std::uint64_t first = 0;
    std::uint64_t output = 0;
    std::uint32_t output_address = 0;
    std::uint32_t alignment = 0;
    std::uint8_t worker_count = 0;
    std::vector<std::uint32_t> row;
    std::vector<std::uint64_t> inputs;
    std::vector<std::uint32_t> input_addresses;
    std::vector<std::uint32_t> arguments;
    std::vector<std::uint64_t> shape;
    std::string operation;
    std::string role;
    /// Name and value, in the order of the names, each name once.
    std::vector<std::pair<std::string, std::string>> metadata;
    /// The entries of `metadata` in use: the rest is room.
    std::size_t metadata_entries = 0;
    /// The next metadata entry, to be filled (its old texts may be left).
    [[nodiscard]] std::pair<std::string, std::string>& new_metadata();
    void clear();
    /// Takes from `command` (a kernel command or a lowered compute command)
    /// the fields the two share: output, inputs, arguments, specialization
    /// and metadata.
    template <class Command> void take_command(const Command& command) {
      output = command.output.value;
      for (const auto input : command.inputs) {
        inputs.push_back(input.value);
      }
      arguments = command.arguments;
      shape = command.specialization.shape;
      operation = command.specialization.operation;
      role = command.specialization.role;
      worker_count = command.specialization.worker_count;
      alignment = command.specialization.alignment;
      for (const auto& [name, value] : command.metadata) {
        auto& entry = new_metadata();
        entry.first = name;
        entry.second = value;
      }
    }
  };

  /// One tile's program, built a step at a time. Throws std::length_error
  /// for a tile whose lists or texts do not fit in 32-bit offsets (over 4 G
  /// numbers or bytes of text).
  class TileBuilder {
  public:
    explicit TileBuilder(std::uint16_t tile);
    void add(const StepFields& step);

  private:
    friend class CompactPrograms;
    std::uint32_t text_number(std::string_view text);
    /// Puts text `number` in its slot of `slots_`.
    void place(std::uint32_t number, std::size_t hash);
    Tile tile_;
    /// The tile's texts by hash, with open addressing: a slot holds the high
    /// half of its text's hash and its number + 1, or 0 when empty. Texts are
    /// looked up in the tile's own table, so that none is stored twice or
    /// allocated apart.
    std::vector<std::uint64_t> slots_;
  };

  /// How many tiles' records those who rebuild them take at a time: enough
  /// to keep every core busy, few enough that a batch's records are a small
  /// part of the board's.
  static constexpr std::size_t BATCH = 32;

  CompactPrograms() = default;
  /// `count` empty programs (of tile 0, without steps), to be set in any
  /// order, on any threads, one position per thread at a time.
  explicit CompactPrograms(std::size_t count);
  /// The compact form of `programs`, in their order.
  [[nodiscard]] static CompactPrograms
  of(std::span<const vorn_compiler::LoweredTileProgram> programs);

  /// Holds `program` at `position`, which must be below `size()`. Throws
  /// std::length_error as TileBuilder does.
  void set(std::size_t position, const vorn_compiler::LoweredTileProgram& program);
  /// Holds the tile `built` at `position`, which must be below `size()`.
  void set(std::size_t position, TileBuilder&& built);
  /// Holds `program`, or the tile `built`, after the others.
  void push_back(const vorn_compiler::LoweredTileProgram& program);
  void push_back(TileBuilder&& built);
  /// Holds the programs of `more` after these, in their order.
  void append(CompactPrograms&& more);

  [[nodiscard]] std::size_t size() const { return tiles_.size(); }
  [[nodiscard]] bool empty() const { return tiles_.empty(); }
  /// The logical tile of program `position`.
  [[nodiscard]] std::uint16_t tile(std::size_t position) const { return tiles_.at(position).tile; }
  [[nodiscard]] std::size_t step_count(std::size_t position) const {
    return held(position).steps.size();
  }
  /// Lets go of the steps of programs `first` up to `first + count`, for a
  /// caller that has no more use for them: `size()` and their tiles stay,
  /// and reading their steps, step counts, outlines or records throws
  /// std::logic_error.
  void release(std::size_t first, std::size_t count);
  /// Whether no program's steps were let go.
  [[nodiscard]] bool holds_all() const;
  /// What lowered step `index` of program `position` is, without its record:
  /// what the checks and an index need of it.
  struct StepOutline {
    /// The position of its alternative in LoweredTileStep: exchange,
    /// compute, idle compute.
    std::uint8_t kind;
    std::uint64_t phase;
    /// An exchange's epoch; 0 for the other kinds.
    std::uint64_t epoch;
    /// How many inputs and input addresses a compute step has; 0 for the
    /// other kinds.
    std::size_t inputs;
    std::size_t input_addresses;
  };
  [[nodiscard]] StepOutline step_outline(std::size_t position, std::size_t index) const;
  /// The record of lowered step `index` of program `position`.
  [[nodiscard]] vorn_compiler::LoweredTileStep step(std::size_t position, std::size_t index) const;
  /// The operation of the specialization of lowered step `index` of program
  /// `position` when it is a compute step, else empty; without its record.
  [[nodiscard]] std::string_view operation(std::size_t position, std::size_t index) const;
  /// The record of program `position`, exactly as it was held.
  [[nodiscard]] vorn_compiler::LoweredTileProgram program(std::size_t position) const;
  /// The records of programs `first` up to `first + count` (fewer at the
  /// end), rebuilt on all cores.
  [[nodiscard]] std::vector<vorn_compiler::LoweredTileProgram> programs(std::size_t first,
                                                                        std::size_t count) const;
  /// The bytes the compact form holds, its tables' room included.
  [[nodiscard]] std::size_t bytes() const;

private:
  /// Program `position`'s tile, which must still hold its steps.
  [[nodiscard]] const Tile& held(std::size_t position) const;
  [[nodiscard]] static vorn_compiler::LoweredTileStep step_record(const Tile& tile,
                                                                  const Step& step);
  [[nodiscard]] static vorn_compiler::LoweredTileProgram record(const Tile& tile);

  std::vector<Tile> tiles_;
  /// Programs let go since their pages were last given back, and how many
  /// are given back at once.
  std::size_t untrimmed_ = 0;
  static constexpr std::size_t TRIMMED_AT = 4 * BATCH;
};

} // namespace vorn_model
