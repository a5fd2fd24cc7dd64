// The program file: every record of the executable graph and of the lowered
// tile programs as JSON, written field by field in declared order and read
// back strictly. Tagged choices (phases, allocation kinds, lowered steps) are
// objects with a "kind" field; the fields of the other kinds are refused.
#include "json_reader.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>

#include <iterator>
#include <map>
#include <tuple>

namespace vorn_files {
namespace {

using namespace vorn_compiler;
using detail::JsonReader;
using vorn_model::Program;
using vorn_text::JsonWriter;

using vorn_package::Binding;
using vorn_package::RegionSlice;
using vorn_runtime::ExecutableGraph;
using vorn_runtime::InitialBuffer;

/// A bit for each of the given field positions.
constexpr std::uint64_t fields_mask(std::initializer_list<std::size_t> positions) {
  std::uint64_t mask = 0;
  for (const std::size_t position : positions) {
    mask |= std::uint64_t{1} << position;
  }
  return mask;
}

template <std::size_t Count> constexpr std::uint64_t all_fields() {
  return Count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << Count) - 1;
}

constexpr std::array<std::string_view, 4> SHARDING_NAMES{"replicated", "rows", "columns", "heads"};

// ---- writing -------------------------------------------------------------

void write_metadata(JsonWriter& out, const std::map<std::string, std::string>& metadata) {
  out.raw("{");
  bool first = true;
  for (const auto& [name, value] : metadata) {
    if (!first) {
      out.raw(",");
    }
    first = false;
    out.string(name);
    out.raw(":");
    out.string(value);
  }
  out.raw("}");
}

void write_tensors(JsonWriter& out, const std::vector<TensorId>& tensors) {
  out.raw("[");
  for (std::size_t index = 0; index < tensors.size(); ++index) {
    if (index != 0) {
      out.raw(",");
    }
    out.number(tensors[index].value);
  }
  out.raw("]");
}

void write_specialization(JsonWriter& out, const SpecializationKey& key) {
  out.key("operation", true);
  out.string(key.operation);
  out.key("shape");
  out.numbers<std::uint64_t>(key.shape);
  out.key("worker_count");
  out.number(key.worker_count);
  out.key("role");
  out.string(key.role);
  out.key("alignment");
  out.number(key.alignment);
}

void write_command(JsonWriter& out, const KernelCommand& command) {
  out.raw("{");
  out.key("tile", true);
  out.number(command.tile);
  out.key("output");
  out.number(command.output.value);
  out.key("inputs");
  write_tensors(out, command.inputs);
  out.key("arguments");
  out.numbers<std::uint32_t>(command.arguments);
  out.key("specialization");
  out.raw("{");
  write_specialization(out, command.specialization);
  out.raw("}");
  out.key("metadata");
  write_metadata(out, command.metadata);
  out.raw("}");
}

void write_phase(JsonWriter& out, const Phase& phase) {
  out.raw("{");
  if (const auto* exchange = std::get_if<Phase::Exchange>(&phase)) {
    out.key("kind", true);
    out.string("exchange");
    out.key("transfers");
    out.lines(exchange->transfers, [&](const Transfer& transfer) {
      out.raw("{");
      out.key("source_tile", true);
      out.number(transfer.source_tile);
      out.key("destination_tile");
      out.number(transfer.destination_tile);
      out.key("tensor");
      out.number(transfer.tensor.value);
      out.key("bytes");
      out.number(transfer.bytes);
      out.raw("}");
    });
  } else {
    const auto& compute = std::get<Phase::Compute>(phase);
    out.key("kind", true);
    out.string("compute");
    out.key("op");
    out.number(compute.op.value);
    out.key("commands");
    out.lines(compute.commands, [&](const KernelCommand& command) { write_command(out, command); });
  }
  out.raw("}");
}

void write_allocation(JsonWriter& out, const Allocation& allocation) {
  out.raw("{");
  out.key("tensor", true);
  out.number(allocation.tensor.value);
  out.key("tile");
  out.number(allocation.tile);
  out.key("address");
  out.number(allocation.address);
  out.key("size");
  out.number(allocation.size);
  out.key("live_from");
  out.number(allocation.live_from);
  out.key("live_until");
  out.number(allocation.live_until);
  out.key("kind");
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
    out.string("exchange_staging");
    out.key("staging_phase");
    out.number(staging->phase);
  } else {
    out.string("home");
  }
  out.raw("}");
}

void write_schedule(JsonWriter& out, const Schedule& schedule) {
  out.raw("{");
  out.key("layouts", true);
  out.lines(schedule.layouts, [&](const Layout& layout) {
    out.raw("{");
    out.key("tensor", true);
    out.number(layout.tensor.value);
    out.key("tiles");
    out.numbers<std::uint16_t>(layout.tiles);
    out.key("sharding");
    const auto sharding = static_cast<std::size_t>(layout.sharding);
    if (sharding < SHARDING_NAMES.size()) {
      out.string(SHARDING_NAMES[sharding]);
    } else {
      out.number(sharding);
    }
    out.key("alignment");
    out.number(layout.alignment);
    out.raw("}");
  });
  out.key("phases");
  out.lines(schedule.phases, [&](const Phase& phase) { write_phase(out, phase); });
  out.key("allocations");
  out.lines(schedule.allocations,
            [&](const Allocation& allocation) { write_allocation(out, allocation); });
  out.key("tile_count");
  out.number(schedule.tile_count);
  out.key("peak_sram");
  out.lines(schedule.peak_sram, [&](const std::pair<const std::uint16_t, std::uint32_t>& entry) {
    out.raw("{");
    out.key("tile", true);
    out.number(entry.first);
    out.key("bytes");
    out.number(entry.second);
    out.raw("}");
  });
  out.raw("}");
}

void write_bindings(JsonWriter& out, const std::vector<Binding>& bindings) {
  out.lines(bindings, [&](const Binding& binding) {
    out.raw("{");
    out.key("name", true);
    out.string(binding.name);
    out.key("dtype");
    out.string(binding.dtype);
    out.key("shape");
    out.numbers<std::uint32_t>(binding.shape);
    out.key("slices");
    out.lines(binding.slices, [&](const RegionSlice& slice) {
      out.raw("{");
      out.key("tile", true);
      out.number(slice.tile);
      out.key("tile_address");
      out.number(slice.tile_address);
      out.key("file_offset");
      out.number(slice.file_offset);
      out.key("size");
      out.number(slice.size);
      out.raw("}");
    });
    out.raw("}");
  });
}

void write_lowered_step(JsonWriter& out, const LoweredTileStep& step) {
  out.raw("{");
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) {
    out.key("kind", true);
    out.string("exchange");
    out.key("phase");
    out.number(exchange->phase);
    out.key("epoch");
    out.number(exchange->epoch);
    out.key("row");
    out.numbers<std::uint32_t>(exchange->row);
  } else if (const auto* command = std::get_if<LoweredComputeCommand>(&step)) {
    out.key("kind", true);
    out.string("compute");
    out.key("op");
    out.number(command->op.value);
    out.key("phase");
    out.number(command->phase);
    out.key("output");
    out.number(command->output.value);
    out.key("inputs");
    write_tensors(out, command->inputs);
    out.key("output_address");
    out.number(command->output_address);
    out.key("input_addresses");
    out.numbers<std::uint32_t>(command->input_addresses);
    out.key("arguments");
    out.numbers<std::uint32_t>(command->arguments);
    out.key("specialization");
    out.raw("{");
    write_specialization(out, command->specialization);
    out.raw("}");
    out.key("metadata");
    write_metadata(out, command->metadata);
  } else {
    const auto& idle = std::get<LoweredTileStep::IdleCompute>(step);
    out.key("kind", true);
    out.string("idle_compute");
    out.key("op");
    out.number(idle.op.value);
    out.key("phase");
    out.number(idle.phase);
  }
  out.raw("}");
}

// ---- reading -------------------------------------------------------------

/// Reads an array of numbers into `out` with one allocation: most arrays are
/// short, and growing them one element at a time would allocate for each.
template <class Number> void read_numbers(JsonReader& in, std::vector<Number>& out) {
  thread_local std::vector<Number> numbers;
  numbers.clear();
  in.array([&] { numbers.push_back(in.unsigned_as<Number>()); });
  out.assign(numbers.begin(), numbers.end());
}

TensorId read_tensor(JsonReader& in) {
  return TensorId{in.unsigned_as<std::uint64_t>()};
}

void read_tensors(JsonReader& in, std::vector<TensorId>& out) {
  thread_local std::vector<TensorId> tensors;
  tensors.clear();
  in.array([&] { tensors.push_back(read_tensor(in)); });
  out.assign(tensors.begin(), tensors.end());
}

void read_metadata(JsonReader& in, std::map<std::string, std::string>& out) {
  in.map([&](std::string_view name) {
    // Files list names in order, so each usually goes at the end.
    auto at = out.end();
    if (out.empty() || std::prev(at)->first < name) {
      at = out.emplace_hint(at, std::string(name), std::string());
    } else {
      bool added = false;
      std::tie(at, added) = out.try_emplace(std::string(name));
      if (!added) {
        in.fail("duplicate metadata name " + vorn_text::quoted_text(name));
      }
    }
    in.string_into(at->second);
  });
}

/// The position of `name` in `names`, or a failure listing them.
template <std::size_t Count>
std::size_t read_name(JsonReader& in, const std::array<std::string_view, Count>& names,
                      std::string_view what) {
  const std::string name = in.string();
  for (std::size_t index = 0; index < Count; ++index) {
    if (names[index] == name) {
      return index;
    }
  }
  std::string expected;
  for (std::size_t index = 0; index < Count; ++index) {
    expected += (index == 0 ? "\"" : (index + 1 == Count ? " or \"" : ", \""));
    expected += std::string(names[index]) + "\"";
  }
  in.fail("unknown " + std::string(what) + " " + vorn_text::quoted_text(name) + "; expected " +
          expected);
}

/// Refuses the fields of another kind of a tagged record.
template <std::size_t Count>
void refuse_other_fields(JsonReader& in, const detail::ObjectFields& found, std::uint64_t allowed,
                         const std::array<std::string_view, Count>& fields, std::string_view kind) {
  for (std::size_t index = 0; index < Count; ++index) {
    if (found.has(index) && (allowed >> index & 1u) == 0) {
      in.fail_at(found.start, "field \"" + std::string(fields[index]) + "\" does not belong to " +
                                  std::string(kind));
    }
  }
}

SpecializationKey read_specialization(JsonReader& in) {
  static constexpr std::array<std::string_view, 5> FIELDS{"operation", "shape", "worker_count",
                                                          "role", "alignment"};
  SpecializationKey key{};
  in.object(FIELDS, all_fields<5>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      in.string_into(key.operation);
      break;
    case 1:
      read_numbers(in, key.shape);
      break;
    case 2:
      key.worker_count = in.unsigned_as<std::uint8_t>();
      break;
    case 3:
      in.string_into(key.role);
      break;
    default:
      key.alignment = in.unsigned_as<std::uint32_t>();
      break;
    }
  });
  return key;
}

KernelCommand read_command(JsonReader& in) {
  static constexpr std::array<std::string_view, 6> FIELDS{
      "tile", "output", "inputs", "arguments", "specialization", "metadata"};
  KernelCommand command{};
  in.object(FIELDS, all_fields<6>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      command.tile = in.unsigned_as<std::uint16_t>();
      break;
    case 1:
      command.output = read_tensor(in);
      break;
    case 2:
      read_tensors(in, command.inputs);
      break;
    case 3:
      read_numbers(in, command.arguments);
      break;
    case 4:
      command.specialization = read_specialization(in);
      break;
    default:
      read_metadata(in, command.metadata);
      break;
    }
  });
  return command;
}

Transfer read_transfer(JsonReader& in) {
  static constexpr std::array<std::string_view, 4> FIELDS{"source_tile", "destination_tile",
                                                          "tensor", "bytes"};
  Transfer transfer{};
  in.object(FIELDS, all_fields<4>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      transfer.source_tile = in.unsigned_as<std::uint16_t>();
      break;
    case 1:
      transfer.destination_tile = in.unsigned_as<std::uint16_t>();
      break;
    case 2:
      transfer.tensor = read_tensor(in);
      break;
    default:
      transfer.bytes = in.unsigned_as<std::uint32_t>();
      break;
    }
  });
  return transfer;
}

Phase read_phase(JsonReader& in) {
  static constexpr std::array<std::string_view, 4> FIELDS{"kind", "transfers", "op", "commands"};
  static constexpr std::array<std::string_view, 2> KINDS{"exchange", "compute"};
  std::size_t kind = 0;
  Phase::Exchange exchange;
  Phase::Compute compute{};
  const auto found = in.object(FIELDS, fields_mask({0}), [&](std::size_t field) {
    switch (field) {
    case 0:
      kind = read_name(in, KINDS, "phase kind");
      break;
    case 1:
      in.array([&] { exchange.transfers.push_back(read_transfer(in)); });
      break;
    case 2:
      compute.op = OpId{in.unsigned_as<std::uint64_t>()};
      break;
    default:
      in.array([&] { compute.commands.push_back(read_command(in)); });
      break;
    }
  });
  if (kind == 0) {
    in.require(found, fields_mask({1}), FIELDS);
    refuse_other_fields(in, found, fields_mask({0, 1}), FIELDS, "an exchange phase");
    return Phase{std::move(exchange)};
  }
  in.require(found, fields_mask({2, 3}), FIELDS);
  refuse_other_fields(in, found, fields_mask({0, 2, 3}), FIELDS, "a compute phase");
  return Phase{std::move(compute)};
}

Allocation read_allocation(JsonReader& in) {
  static constexpr std::array<std::string_view, 8> FIELDS{
      "tensor", "tile", "address", "size", "live_from", "live_until", "kind", "staging_phase"};
  static constexpr std::array<std::string_view, 2> KINDS{"home", "exchange_staging"};
  Allocation allocation{};
  std::size_t kind = 0;
  std::uint64_t staging_phase = 0;
  const auto found = in.object(FIELDS, all_fields<7>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      allocation.tensor = read_tensor(in);
      break;
    case 1:
      allocation.tile = in.unsigned_as<std::uint16_t>();
      break;
    case 2:
      allocation.address = in.unsigned_as<std::uint32_t>();
      break;
    case 3:
      allocation.size = in.unsigned_as<std::uint32_t>();
      break;
    case 4:
      allocation.live_from = in.unsigned_as<std::uint64_t>();
      break;
    case 5:
      allocation.live_until = in.unsigned_as<std::uint64_t>();
      break;
    case 6:
      kind = read_name(in, KINDS, "allocation kind");
      break;
    default:
      staging_phase = in.unsigned_as<std::uint64_t>();
      break;
    }
  });
  if (kind == 0) {
    refuse_other_fields(in, found, all_fields<7>(), FIELDS, "a home allocation");
    allocation.kind = AllocationKind::Home{};
  } else {
    in.require(found, fields_mask({7}), FIELDS);
    allocation.kind = AllocationKind::ExchangeStaging{staging_phase};
  }
  return allocation;
}

Layout read_layout(JsonReader& in) {
  static constexpr std::array<std::string_view, 4> FIELDS{"tensor", "tiles", "sharding",
                                                          "alignment"};
  Layout layout{};
  in.object(FIELDS, all_fields<4>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      layout.tensor = read_tensor(in);
      break;
    case 1:
      read_numbers(in, layout.tiles);
      break;
    case 2:
      layout.sharding = static_cast<Sharding>(read_name(in, SHARDING_NAMES, "sharding"));
      break;
    default:
      layout.alignment = in.unsigned_as<std::uint32_t>();
      break;
    }
  });
  return layout;
}

void read_peak_sram(JsonReader& in, std::map<std::uint16_t, std::uint32_t>& out) {
  static constexpr std::array<std::string_view, 2> FIELDS{"tile", "bytes"};
  in.array([&] {
    std::uint16_t tile = 0;
    std::uint32_t bytes = 0;
    const auto found = in.object(FIELDS, all_fields<2>(), [&](std::size_t field) {
      if (field == 0) {
        tile = in.unsigned_as<std::uint16_t>();
      } else {
        bytes = in.unsigned_as<std::uint32_t>();
      }
    });
    if (!out.emplace(tile, bytes).second) {
      in.fail_at(found.start, "a second peak for tile " + std::to_string(tile));
    }
  });
}

Schedule read_schedule(JsonReader& in) {
  static constexpr std::array<std::string_view, 5> FIELDS{"layouts", "phases", "allocations",
                                                          "tile_count", "peak_sram"};
  Schedule schedule{};
  in.object(FIELDS, all_fields<5>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      in.array([&] { schedule.layouts.push_back(read_layout(in)); });
      break;
    case 1:
      in.array([&] { schedule.phases.push_back(read_phase(in)); });
      break;
    case 2:
      in.array([&] { schedule.allocations.push_back(read_allocation(in)); });
      break;
    case 3:
      schedule.tile_count = in.unsigned_as<std::uint16_t>();
      break;
    default:
      read_peak_sram(in, schedule.peak_sram);
      break;
    }
  });
  return schedule;
}

RegionSlice read_slice(JsonReader& in) {
  static constexpr std::array<std::string_view, 4> FIELDS{"tile", "tile_address", "file_offset",
                                                          "size"};
  RegionSlice slice{};
  in.object(FIELDS, all_fields<4>(), [&](std::size_t field) {
    switch (field) {
    case 0:
      slice.tile = in.unsigned_as<std::uint32_t>();
      break;
    case 1:
      slice.tile_address = in.unsigned_as<std::uint32_t>();
      break;
    case 2:
      slice.file_offset = in.unsigned_as<std::uint64_t>();
      break;
    default:
      slice.size = in.unsigned_as<std::uint64_t>();
      break;
    }
  });
  return slice;
}

void read_bindings(JsonReader& in, std::vector<Binding>& out) {
  static constexpr std::array<std::string_view, 4> FIELDS{"name", "dtype", "shape", "slices"};
  in.array([&] {
    Binding binding{};
    in.object(FIELDS, all_fields<4>(), [&](std::size_t field) {
      switch (field) {
      case 0:
        in.string_into(binding.name);
        break;
      case 1:
        in.string_into(binding.dtype);
        break;
      case 2:
        read_numbers(in, binding.shape);
        break;
      default:
        in.array([&] { binding.slices.push_back(read_slice(in)); });
        break;
      }
    });
    out.push_back(std::move(binding));
  });
}

void read_initial_buffers(JsonReader& in, std::vector<InitialBuffer>& out) {
  static constexpr std::array<std::string_view, 3> FIELDS{"tile", "address", "words"};
  in.array([&] {
    InitialBuffer buffer{};
    in.object(FIELDS, all_fields<3>(), [&](std::size_t field) {
      switch (field) {
      case 0:
        buffer.tile = in.unsigned_as<std::uint16_t>();
        break;
      case 1:
        buffer.address = in.unsigned_as<std::uint32_t>();
        break;
      default:
        read_numbers(in, buffer.words);
        break;
      }
    });
    out.push_back(std::move(buffer));
  });
}

LoweredTileStep read_lowered_step(JsonReader& in) {
  static constexpr std::array<std::string_view, 12> FIELDS{"kind",
                                                           "phase",
                                                           "epoch",
                                                           "row",
                                                           "op",
                                                           "output",
                                                           "inputs",
                                                           "output_address",
                                                           "input_addresses",
                                                           "arguments",
                                                           "specialization",
                                                           "metadata"};
  static constexpr std::array<std::string_view, 3> KINDS{"exchange", "compute", "idle_compute"};
  std::size_t kind = 0;
  std::uint64_t phase = 0;
  std::uint64_t epoch = 0;
  std::vector<std::uint32_t> row;
  LoweredComputeCommand command{};
  const auto found = in.object(FIELDS, fields_mask({0, 1}), [&](std::size_t field) {
    switch (field) {
    case 0:
      kind = read_name(in, KINDS, "lowered step kind");
      break;
    case 1:
      phase = in.unsigned_as<std::uint64_t>();
      break;
    case 2:
      epoch = in.unsigned_as<std::uint64_t>();
      break;
    case 3:
      read_numbers(in, row);
      break;
    case 4:
      command.op = OpId{in.unsigned_as<std::uint64_t>()};
      break;
    case 5:
      command.output = read_tensor(in);
      break;
    case 6:
      read_tensors(in, command.inputs);
      break;
    case 7:
      command.output_address = in.unsigned_as<std::uint32_t>();
      break;
    case 8:
      read_numbers(in, command.input_addresses);
      break;
    case 9:
      read_numbers(in, command.arguments);
      break;
    case 10:
      command.specialization = read_specialization(in);
      break;
    default:
      read_metadata(in, command.metadata);
      break;
    }
  });
  if (kind == 0) {
    constexpr auto fields = fields_mask({0, 1, 2, 3});
    in.require(found, fields, FIELDS);
    refuse_other_fields(in, found, fields, FIELDS, "an exchange step");
    return LoweredTileStep::Exchange{.phase = phase, .epoch = epoch, .row = std::move(row)};
  }
  if (kind == 1) {
    constexpr auto fields = fields_mask({0, 1, 4, 5, 6, 7, 8, 9, 10, 11});
    in.require(found, fields, FIELDS);
    refuse_other_fields(in, found, fields, FIELDS, "a compute step");
    command.phase = phase;
    return LoweredTileStep{std::move(command)};
  }
  constexpr auto fields = fields_mask({0, 1, 4});
  in.require(found, fields, FIELDS);
  refuse_other_fields(in, found, fields, FIELDS, "an idle compute step");
  return LoweredTileStep::IdleCompute{.op = command.op, .phase = phase};
}

LoweredTileProgram read_lowered_program(JsonReader& in) {
  static constexpr std::array<std::string_view, 2> FIELDS{"tile", "steps"};
  LoweredTileProgram program{};
  in.object(FIELDS, all_fields<2>(), [&](std::size_t field) {
    if (field == 0) {
      program.tile = in.unsigned_as<std::uint16_t>();
    } else {
      in.array([&] { program.steps.push_back(read_lowered_step(in)); });
    }
  });
  return program;
}

Program read_program_object(JsonReader& in) {
  static constexpr std::array<std::string_view, 8> FIELDS{
      "format",  "version",     "schedule",     "initial_buffers",
      "outputs", "host_inputs", "host_outputs", "programs"};
  Program program{};
  std::size_t fields_read = 0;
  in.object(FIELDS, all_fields<8>(), [&](std::size_t field) {
    // The header comes first, so that another file or version is named as such
    // rather than as a field out of place.
    if (fields_read++ != field && field < 2) {
      in.fail("\"format\" and \"version\" must be the first two fields");
    }
    if (field >= 2 && fields_read <= 2) {
      in.fail("a program file starts with \"format\": \"vorn-program\" and \"version\"");
    }
    switch (field) {
    case 0:
      if (const auto format = in.string(); format != PROGRAM_FORMAT) {
        in.fail("not a program file: the format is " + vorn_text::quoted_text(format) +
                ", expected \"vorn-program\"");
      }
      break;
    case 1:
      if (const auto version = in.unsigned_as<std::uint64_t>(); version != PROGRAM_VERSION) {
        in.fail("unsupported program file version " + std::to_string(version) +
                "; this build reads version " + std::to_string(PROGRAM_VERSION));
      }
      break;
    case 2:
      program.graph.schedule = read_schedule(in);
      break;
    case 3:
      read_initial_buffers(in, program.graph.initial_buffers);
      break;
    case 4:
      read_bindings(in, program.graph.outputs);
      break;
    case 5:
      read_bindings(in, program.graph.host_inputs);
      break;
    case 6:
      read_bindings(in, program.graph.host_outputs);
      break;
    default:
      in.array([&] { program.programs.push_back(read_lowered_program(in)); });
      break;
    }
  });
  in.finish();
  return program;
}

} // namespace

vorn_runtime::Result<Program> read_program(std::string_view text) {
  try {
    JsonReader in(text);
    return read_program_object(in);
  } catch (const detail::ReadError& error) {
    return std::unexpected(vorn_runtime::Error(error.what()));
  }
}

void write_program(const Program& program, std::string& out) {
  write_program(program, [&out](std::string_view text) { out.append(text); });
}

void write_program(const Program& program, const vorn_text::Sink& sink) {
  JsonWriter json(sink);
  const auto& graph = program.graph;
  json.raw("{");
  json.key("format", true);
  json.string(PROGRAM_FORMAT);
  json.key("version");
  json.number(PROGRAM_VERSION);
  json.raw(",\n");
  json.key("schedule", true);
  write_schedule(json, graph.schedule);
  json.raw(",\n");
  json.key("initial_buffers", true);
  json.lines(graph.initial_buffers, [&](const InitialBuffer& buffer) {
    json.raw("{");
    json.key("tile", true);
    json.number(buffer.tile);
    json.key("address");
    json.number(buffer.address);
    json.key("words");
    json.numbers<std::uint32_t>(buffer.words);
    json.raw("}");
  });
  json.raw(",\n");
  json.key("outputs", true);
  write_bindings(json, graph.outputs);
  json.raw(",\n");
  json.key("host_inputs", true);
  write_bindings(json, graph.host_inputs);
  json.raw(",\n");
  json.key("host_outputs", true);
  write_bindings(json, graph.host_outputs);
  json.raw(",\n");
  json.key("programs", true);
  json.lines(program.programs, [&](const LoweredTileProgram& tile_program) {
    json.raw("{");
    json.key("tile", true);
    json.number(tile_program.tile);
    json.key("steps");
    json.lines(tile_program.steps,
               [&](const LoweredTileStep& step) { write_lowered_step(json, step); });
    json.raw("}");
  });
  json.raw("}\n");
  json.flush();
}

} // namespace vorn_files
