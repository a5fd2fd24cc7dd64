// The program file's records, each described once: the fields a file holds,
// in the order it holds them. The program file's reader and writer both follow
// these descriptions; a field added here is one line.
#pragma once

#include "record_schema.hpp"

#include <vorn/compiler.hpp>
#include <vorn/model.hpp>
#include <vorn/package.hpp>
#include <vorn/runtime.hpp>

namespace vorn_files::detail {

using namespace vorn_compiler;

// Maps the records of a program file to named JSON fields, all at compile time. The root is
// Schema<vorn_model::Program> at the end: its schedule leads to layouts, phases and allocations,
// and its programs lead to each tile's lowered steps. A schema takes one of three forms: a list of
// names for an enum, a tuple that pairs each JSON name with a member, or a choice whose "kind"
// selects the fields that go with it. Reader and writer follow the same tuples, so renaming an
// entry changes what is written and what is accepted together.
template <> struct Schema<Sharding> {
  static constexpr std::string_view what = "sharding";
  // Matched to the enum by position alone: inserting or reordering a name here without the same
  // change to Sharding would give existing files another meaning.
  static constexpr std::array<std::string_view, 4> names{"replicated", "rows", "columns", "heads"};
};

template <> struct Schema<Layout> {
  static constexpr auto fields =
      std::tuple{field("tensor", &Layout::tensor), field("tiles", &Layout::tiles),
                 field("sharding", &Layout::sharding), field("alignment", &Layout::alignment)};
};

template <> struct Schema<Transfer> {
  static constexpr auto fields =
      std::tuple{field("source_tile", &Transfer::source_tile),
                 field("destination_tile", &Transfer::destination_tile),
                 field("tensor", &Transfer::tensor), field("bytes", &Transfer::bytes)};
};

template <> struct Schema<SpecializationKey> {
  static constexpr auto fields = std::tuple{
      field("operation", &SpecializationKey::operation), field("shape", &SpecializationKey::shape),
      field("worker_count", &SpecializationKey::worker_count),
      field("role", &SpecializationKey::role), field("alignment", &SpecializationKey::alignment)};
};

template <> struct Schema<KernelCommand> {
  static constexpr auto fields = std::tuple{field("tile", &KernelCommand::tile),
                                            field("output", &KernelCommand::output),
                                            field("inputs", &KernelCommand::inputs),
                                            field("arguments", &KernelCommand::arguments),
                                            field("specialization", &KernelCommand::specialization),
                                            field("metadata", &KernelCommand::metadata)};
};

// A phase is itself the choice, hence Itself{} in place of a member pointer. The chosen kind's
// fields sit beside "kind" in one object, as in {"kind": "exchange", "transfers": [...]};
// "commands" in that object would be refused, since it belongs to "compute".
template <> struct Schema<Phase> {
  static constexpr auto fields = std::tuple{choice(
      "kind", "phase kind", Itself{},
      alternative<Phase::Exchange>("exchange", "an exchange phase",
                                   field("transfers", &Phase::Exchange::transfers)),
      alternative<Phase::Compute>("compute", "a compute phase", field("op", &Phase::Compute::op),
                                  field("commands", &Phase::Compute::commands)))};
};

// Here the choice is one member among plain fields, yet its fields are still written flat in the
// allocation's own object. A staging allocation ends with "kind": "exchange_staging" and
// "staging_phase": 3, while a home allocation ends with "kind": "home" and has no further field.
// The JSON name staging_phase stands for the member called phase.
template <> struct Schema<Allocation> {
  static constexpr auto fields =
      std::tuple{field("tensor", &Allocation::tensor),
                 field("tile", &Allocation::tile),
                 field("address", &Allocation::address),
                 field("size", &Allocation::size),
                 field("live_from", &Allocation::live_from),
                 field("live_until", &Allocation::live_until),
                 choice("kind", "allocation kind", &Allocation::kind,
                        alternative<AllocationKind::Home>("home", "a home allocation"),
                        alternative<AllocationKind::ExchangeStaging>(
                            "exchange_staging", "an exchange staging allocation",
                            field("staging_phase", &AllocationKind::ExchangeStaging::phase)))};
};

/// A tile's peak memory, as the schedule's `peak_sram` lists it.
template <> struct Schema<MapEntry<std::uint16_t, std::uint32_t>> {
  using Entry = MapEntry<std::uint16_t, std::uint32_t>;
  // A list in a file can name one tile twice, which a map keyed by tile cannot hold. This is the
  // start of the message for that case; the trailing space leaves room for the key, as in "a
  // second peak for tile 7".
  static constexpr std::string_view duplicate = "a second peak for tile ";
  static constexpr auto fields =
      std::tuple{field("tile", &Entry::key), field("bytes", &Entry::value)};
};

/// A schedule as the compact program reads it: its phases' commands held
/// compactly as each phase is read, so that the records of all never exist.
struct PhasesInto {
  std::vector<Phase>& phases;
  vorn_model::CompactCommands& commands;
};
struct ScheduleInto {
  Schedule& schedule;
  PhasesInto phases;
};

/// The schedule, and where its phases go, of a schedule or of what reads one.
inline Schedule& schedule_of(Schedule& schedule) {
  return schedule;
}
inline const Schedule& schedule_of(const Schedule& schedule) {
  return schedule;
}
inline Schedule& schedule_of(ScheduleInto& into) {
  return into.schedule;
}
inline std::vector<Phase>& phases_of(Schedule& schedule) {
  return schedule.phases;
}
inline const std::vector<Phase>& phases_of(const Schedule& schedule) {
  return schedule.phases;
}
inline PhasesInto& phases_of(ScheduleInto& into) {
  return into.phases;
}

template <> struct Schema<Schedule> {
  static constexpr auto fields = std::tuple{
      field("layouts", [](auto& into) -> auto& { return schedule_of(into).layouts; }),
      field("phases", [](auto& into) -> auto& { return phases_of(into); }),
      field("allocations", [](auto& into) -> auto& { return schedule_of(into).allocations; }),
      field("tile_count", [](auto& into) -> auto& { return schedule_of(into).tile_count; }),
      field("peak_sram", [](auto& into) -> auto& { return schedule_of(into).peak_sram; })};
};

template <> struct Schema<ScheduleInto> {
  static constexpr auto fields = Schema<Schedule>::fields;
};

/// A schedule written from a compact program: each compute phase's commands
/// rebuilt from `commands` as the phase is written, when it holds them.
struct PhasesFrom {
  const std::vector<Phase>& phases;
  const vorn_model::CompactCommands& commands;
};
struct ScheduleFrom {
  const Schedule& schedule;
  PhasesFrom phases;
};
inline const Schedule& schedule_of(const ScheduleFrom& from) {
  return from.schedule;
}
inline const PhasesFrom& phases_of(const ScheduleFrom& from) {
  return from.phases;
}

template <> struct Schema<ScheduleFrom> {
  static constexpr auto fields = Schema<Schedule>::fields;
};

/// Writes the phases as their records would be written, each compute
/// phase's commands rebuilt as it is written.
inline void write_held(vorn_text::JsonWriter& out, const PhasesFrom& from) {
  write_rebuilt(out, from.phases.size(), [&](std::size_t index) {
    const auto* compute = std::get_if<Phase::Compute>(&from.phases[index]);
    if (compute == nullptr || from.commands.size(index) == 0) {
      return from.phases[index];
    }
    Phase phase(Phase::Compute{.op = compute->op, .commands = {}});
    auto& commands = std::get<Phase::Compute>(phase).commands;
    commands.reserve(from.commands.size(index));
    for (std::size_t command = 0; command < from.commands.size(index); ++command) {
      commands.push_back(from.commands.command(index, command));
    }
    return phase;
  });
}

/// A phase read with its commands straight into their compact form, without
/// their records, when its text is as the program file's writer writes it:
/// the phase's "kind" first, each command's metadata names in order. Whatever
/// it accepts, the record's reader reads the same; anything else throws a
/// ReadError, and the caller reads the phase's record instead, for its
/// message or its other order.
inline void read_phase_directly(JsonReader& in, Phase& phase,
                                vorn_model::CompactCommands::Phase& held) {
  static constexpr std::array<std::string_view, 4> PHASE{"kind", "transfers", "op", "commands"};
  static constexpr std::array<std::string_view, 2> KINDS{"exchange", "compute"};
  // The fields of each kind, a bit per position in PHASE.
  static constexpr std::array<std::uint64_t, 2> KIND_FIELDS{0b11, 0b1101};
  static constexpr std::array<std::string_view, 6> COMMAND{
      "tile", "output", "inputs", "arguments", "specialization", "metadata"};
  thread_local vorn_model::CompactPrograms::StepFields fields;
  std::size_t read = 0;
  std::size_t kind = 0;
  const auto found = in.object(PHASE, 0b1, [&](std::size_t name) {
    if ((read++ == 0) != (name == 0)) {
      refuse_direct_read();
    }
    if (name == 0) {
      kind = read_name(in, KINDS, "phase kind");
      if (kind == 0) {
        phase.emplace<Phase::Exchange>();
      } else {
        phase.emplace<Phase::Compute>();
      }
      return;
    }
    if ((KIND_FIELDS[kind] >> name & 1u) == 0) {
      refuse_direct_read();
    }
    if (name == 1) {
      read_value(in, std::get<Phase::Exchange>(phase).transfers);
    } else if (name == 2) {
      std::get<Phase::Compute>(phase).op.value = in.unsigned_as<std::uint64_t>();
    } else {
      in.array([&] {
        fields.clear();
        fields.kind = static_cast<std::uint8_t>(LoweredTileStep(LoweredComputeCommand{}).index());
        std::uint16_t tile = 0;
        in.object(COMMAND, 0b111111, [&](std::size_t field) {
          switch (field) {
          case 0:
            tile = in.unsigned_as<std::uint16_t>();
            break;
          case 1:
            fields.output = in.unsigned_as<std::uint64_t>();
            break;
          case 2:
            read_numbers_into(in, fields.inputs);
            break;
          case 3:
            read_numbers_into(in, fields.arguments);
            break;
          case 4:
            read_specialization_into(in, fields);
            break;
          default:
            read_metadata_into(in, fields);
            break;
          }
        });
        held.add(tile, fields);
      });
    }
  });
  if ((found.seen & KIND_FIELDS[kind]) != KIND_FIELDS[kind]) {
    refuse_direct_read();
  }
  held.finish();
}

/// Reads the phase at `in` into `phase`, its commands into `held`: straight
/// from its text when it can, else from its record, read again from the same
/// place.
inline void read_held_phase(JsonReader& in, Phase& phase,
                            vorn_model::CompactCommands::Phase& held) {
  const JsonReader start = in;
  try {
    read_phase_directly(in, phase, held);
    return;
  } catch (const ReadError&) {
    in = start;
  }
  phase = Phase();
  held = vorn_model::CompactCommands::Phase();
  read_value(in, phase);
  if (auto* compute = std::get_if<Phase::Compute>(&phase)) {
    held = vorn_model::CompactCommands::Phase(compute->commands);
  }
}

/// Reads the phases into `into`, each compute phase's commands held compactly
/// as soon as the phase is read, on the core that read it.
inline void read_held(JsonReader& in, PhasesInto& into) {
  using Held = vorn_model::CompactCommands::Phase;
  using Chunk = std::pair<std::vector<Phase>, std::vector<Held>>;
  read_apart(
      in, [](std::size_t count) { return Chunk(count, count); },
      [](Chunk& chunk, std::size_t index, JsonReader& element) {
        read_held_phase(element, chunk.first[index], chunk.second[index]);
      },
      [&into](Chunk&& chunk) {
        for (std::size_t index = 0; index < chunk.first.size(); ++index) {
          into.phases.push_back(std::move(chunk.first[index]));
          into.commands.push_back(std::move(chunk.second[index]));
        }
      },
      [&] {
        auto& phase = into.phases.emplace_back();
        Held held;
        read_held_phase(in, phase, held);
        into.commands.push_back(std::move(held));
      });
  give_back_room(into.phases);
}

template <> struct Schema<vorn_package::RegionSlice> {
  using Slice = vorn_package::RegionSlice;
  static constexpr auto fields =
      std::tuple{field("tile", &Slice::tile), field("tile_address", &Slice::tile_address),
                 field("file_offset", &Slice::file_offset), field("size", &Slice::size)};
};

// The name, dtype and shape hold for the binding as a whole, while each slice places one piece of
// it on a tile and in a file.
template <> struct Schema<vorn_package::Binding> {
  using Binding = vorn_package::Binding;
  static constexpr auto fields =
      std::tuple{field("name", &Binding::name), field("dtype", &Binding::dtype),
                 field("shape", &Binding::shape), field("slices", &Binding::slices)};
};

template <> struct Schema<vorn_runtime::InitialBuffer> {
  using Buffer = vorn_runtime::InitialBuffer;
  static constexpr auto fields =
      std::tuple{field("tile", &Buffer::tile), field("address", &Buffer::address),
                 field("words", &Buffer::words)};
};

// As with Phase, the step is itself the choice. The kinds may reuse a field name, since "kind"
// decides which member it fills: "phase" occurs in all three, each time through its own struct. An
// idle step keeps just its op and phase, so an "output" there is refused.
template <> struct Schema<LoweredTileStep> {
  using Exchange = LoweredTileStep::Exchange;
  using Compute = LoweredTileStep::Compute;
  using Idle = LoweredTileStep::IdleCompute;
  static constexpr auto fields = std::tuple{choice(
      "kind", "lowered step kind", Itself{},
      alternative<Exchange>("exchange", "an exchange step", field("phase", &Exchange::phase),
                            field("epoch", &Exchange::epoch), field("row", &Exchange::row)),
      alternative<Compute>(
          "compute", "a compute step", field("op", &Compute::op), field("phase", &Compute::phase),
          field("output", &Compute::output), field("inputs", &Compute::inputs),
          field("output_address", &Compute::output_address),
          field("input_addresses", &Compute::input_addresses),
          field("arguments", &Compute::arguments),
          field("specialization", &Compute::specialization), field("metadata", &Compute::metadata)),
      alternative<Idle>("idle_compute", "an idle compute step", field("op", &Idle::op),
                        field("phase", &Idle::phase)))};
};

// The order of the steps carries meaning outside this file: lowered_step_outlines walks them in
// sequence, and the program index pairs the resulting outlines one to one with the profile's
// boundary entries.
template <> struct Schema<LoweredTileProgram> {
  static constexpr auto fields = std::tuple{field("tile", &LoweredTileProgram::tile),
                                            field("steps", &LoweredTileProgram::steps)};
};

/// Most of a program file: the tiles' lowered programs, and the schedule's
/// phases and allocations, each read apart.
template <> inline constexpr bool READ_APART<LoweredTileProgram> = true;
template <> inline constexpr bool READ_APART<Phase> = true;
template <> inline constexpr bool READ_APART<Allocation> = true;

/// A compact program as it is read: its schedule's commands go to
/// `program.commands` as each phase is read.
struct CompactProgramReading {
  vorn_model::CompactProgram program;
  ScheduleInto schedule{program.graph.schedule, {program.graph.schedule.phases, program.commands}};
};

/// The parts of a program, or of a compact program as it is read.
inline auto& graph_of(auto& program) {
  return program.graph;
}
inline auto& graph_of(CompactProgramReading& reading) {
  return reading.program.graph;
}
inline auto& schedule_part(auto& program) {
  return program.graph.schedule;
}
inline ScheduleInto& schedule_part(CompactProgramReading& reading) {
  return reading.schedule;
}
inline auto& programs_of(auto& program) {
  return program.programs;
}
inline auto& programs_of(CompactProgramReading& reading) {
  return reading.program.programs;
}

/// The program's records after the file's header ("format" and "version"),
/// its lowered programs held as records or compactly.
template <> struct Schema<vorn_model::Program> {
  static constexpr auto fields = std::tuple{
      field("schedule", [](auto& program) -> auto& { return schedule_part(program); }),
      field("initial_buffers",
            [](auto& program) -> auto& { return graph_of(program).initial_buffers; }),
      field("outputs", [](auto& program) -> auto& { return graph_of(program).outputs; }),
      field("host_inputs", [](auto& program) -> auto& { return graph_of(program).host_inputs; }),
      field("host_outputs", [](auto& program) -> auto& { return graph_of(program).host_outputs; }),
      field("programs", [](auto& program) -> auto& { return programs_of(program); })};
};

template <> struct Schema<CompactProgramReading> {
  static constexpr auto fields = Schema<vorn_model::Program>::fields;
};

/// A compact program as it is written: its records rebuilt a phase's
/// commands, or a tile's program, at a time.
struct CompactProgramWriting {
  const vorn_model::CompactProgram& program;
  ScheduleFrom schedule{program.graph.schedule, {program.graph.schedule.phases, program.commands}};
};
inline const auto& graph_of(const CompactProgramWriting& writing) {
  return writing.program.graph;
}
inline const ScheduleFrom& schedule_part(const CompactProgramWriting& writing) {
  return writing.schedule;
}
inline const auto& programs_of(const CompactProgramWriting& writing) {
  return writing.program.programs;
}

template <> struct Schema<CompactProgramWriting> {
  static constexpr auto fields = Schema<vorn_model::Program>::fields;
};

} // namespace vorn_files::detail
