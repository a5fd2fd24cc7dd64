// The kernel commands of a schedule's compute phases, held compactly. A
// 100-layer program has over half a million commands, each with its lists,
// texts and metadata map allocated apart: as records they take more memory
// than the rest of the schedule together. Here each phase's commands are the
// compute steps of one compact program (texts stored once a phase), with
// their tiles beside them. Those who need records (the profile builder, the
// memory profile) rebuild the commands of a batch of tiles, or of all, when
// they ask.
#pragma once

#include <vorn/compact_program.hpp>
#include <vorn/compiler.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_model {

class CompactCommands {
public:
  CompactCommands() = default;

  /// One phase's commands held compactly, made apart from the others' on
  /// any thread: empty for an exchange phase.
  class Phase {
  public:
    Phase() = default;
    /// Holds `commands`, which it leaves empty and without room.
    explicit Phase(std::vector<vorn_compiler::KernelCommand>& commands);

    /// Adds the next command: one of `tile` with the fields of a compute
    /// step (its metadata names in order, each once), as a reader gathers
    /// them without a record. Throws std::length_error as
    /// CompactPrograms::TileBuilder does.
    void add(std::uint16_t tile, const CompactPrograms::StepFields& fields);
    /// Once every command is added.
    void finish();

  private:
    friend class CompactCommands;
    CompactPrograms::TileBuilder built_{0};
    std::vector<std::uint16_t> tiles_;
    std::vector<std::uint32_t> by_tile_;
    std::map<std::string, std::string> shared_;
  };
  /// Holds `phase` as the next phase's commands.
  void push_back(Phase&& phase);

  /// Holds the commands of `schedule`'s compute phases and leaves those
  /// phases without them (each keeps its op), a phase at a time on all cores,
  /// so that a phase's records go as soon as it is held.
  [[nodiscard]] static CompactCommands take_from(vorn_compiler::Schedule& schedule);
  /// Gives back to `schedule`, as take_from left it, every command it took.
  void put_back(vorn_compiler::Schedule& schedule) const;

  /// The number of phases of the schedule they were taken from.
  [[nodiscard]] std::size_t phase_count() const { return tiles_.size(); }
  /// The number of commands of `phase`; 0 for an exchange phase or a phase
  /// beyond the schedule.
  [[nodiscard]] std::size_t size(std::uint64_t phase) const;
  /// The tile of each command of `phase`, in schedule order.
  [[nodiscard]] std::span<const std::uint16_t> tiles(std::uint64_t phase) const;
  /// Command `index` of `phase`, rebuilt.
  [[nodiscard]] vorn_compiler::KernelCommand command(std::uint64_t phase, std::size_t index) const;
  /// The kernel command `index` of `phase` runs, without its record.
  [[nodiscard]] std::string_view operation(std::uint64_t phase, std::size_t index) const;

  /// Appends to `out` the commands of `phase` that the tiles `tiles`
  /// (ascending) run, in schedule order, and the phase's first command ahead
  /// of them when another tile runs it: what profiling those tiles needs.
  void commands_for(std::uint64_t phase, std::span<const std::uint16_t> tiles,
                    std::vector<vorn_compiler::KernelCommand>& out) const;
  /// What describes a tile that idles through `phase`: its first command and
  /// the same command with only the metadata that every command of the phase
  /// shares. Empty for a phase without commands.
  [[nodiscard]] std::vector<vorn_compiler::KernelCommand> idle_commands(std::uint64_t phase) const;

  /// The bytes the compact form holds, its tables' room included.
  [[nodiscard]] std::size_t bytes() const;

private:
  /// Program `phase` holds the commands of phase `phase` as compute steps
  /// (their op and phase left 0: the schedule's phase has them).
  CompactPrograms commands_;
  std::vector<std::vector<std::uint16_t>> tiles_;
  /// Each phase's command positions in order of tile, then of position.
  std::vector<std::vector<std::uint32_t>> by_tile_;
  /// Each phase's metadata that all its commands share.
  std::vector<std::map<std::string, std::string>> shared_;
};

/// A program whose kernel commands and lowered programs are held compactly,
/// as a program file is read for the commands.
struct CompactProgram {
  /// Its schedule's compute phases hold no commands when `commands` holds
  /// them (as a program file is read), and all of theirs otherwise.
  vorn_runtime::ExecutableGraph graph;
  CompactCommands commands;
  CompactPrograms programs;
};

} // namespace vorn_model
