// Fuzzes the program file reader. Any bytes give a program or an error, never
// a crash; a program that was read, written and read again equals itself and
// writes the same text, and one that validation passes is profiled without a
// failure. Inputs that start with 0x00 build random records
// instead (names of arbitrary bytes, numbers at their limits), which must read
// back equal to themselves after writing. Read with its lowered programs held
// compactly, a file gives the same records, or fails with the same message.
#include "fuzz_support.hpp"

#include <vorn/files.hpp>
#include <vorn/validation.hpp>

#include <algorithm>

namespace {

using namespace vorn_compiler;
using vorn_fuzz::require;

// The round-trip checks compare this text as well as the records, since equal records alone would
// not show that writing them again gives the same bytes.
std::string written(const vorn_model::Program& program) {
  std::string text;
  vorn_files::write_program(program, text);
  return text;
}

/// The compact read of `text` agrees with `read`, record for record.
void require_compact_read_agrees(std::string_view text,
                                 const vorn_runtime::Result<vorn_model::Program>& read) {
  // Called for refused texts as well as readable ones, so agreement covers failures too. Whether
  // both reads succeeded is compared first, because everything below takes the value or the error
  // of both.
  const auto compact = vorn_files::read_compact_program(text);
  require(compact.has_value() == read.has_value(), "the compact read fails where the other does");
  if (!read) {
    // Both results hold an error here: `read` has no value, and the check above found that the
    // compact read has none either.
    require(to_string(compact.error()) == to_string(read.error()),
            "the compact read fails with the same message");
    return;
  }
  // A copy, because putting the commands back changes the schedule and `compact` is const. The
  // copy's graph can then be compared whole with the plain read's.
  auto graph = compact->graph;
  // This has to run before `put_back`, which fills the compute phases again. Without it, a compact
  // read that left the commands in the schedule could go unnoticed.
  require(std::ranges::none_of(graph.schedule.phases,
                               [](const vorn_compiler::Phase& phase) {
                                 const auto* compute =
                                     std::get_if<vorn_compiler::Phase::Compute>(&phase);
                                 return compute != nullptr && !compute->commands.empty();
                               }),
          "the compact read holds the schedule's commands apart");
  compact->commands.put_back(graph.schedule);
  require(graph == read->graph, "the compact read gives the same graph");
  require(compact->programs.size() == read->programs.size(),
          "the compact read gives every lowered program");
  // The sizes were found equal above, so one position is valid in both. Each lowered program is
  // rebuilt on its own and compared with the record at the same position, so order matters too.
  for (std::size_t position = 0; position < read->programs.size(); ++position) {
    require(compact->programs.program(position) == read->programs[position],
            "a compact lowered program gives back its record");
  }
}

// At most 24 bytes, possibly none, and not limited to printable characters: quotes, line breaks
// and zero bytes can all end up in a name and must survive the written text.
std::string any_text(FuzzedDataProvider& input) {
  return input.ConsumeRandomLengthString(24);
}

// Draws one of the three step kinds from the same input as the caller. When the bytes run out, the
// provider returns the lower bound of a range, so the choice falls to 0, an exchange step with an
// empty row.
LoweredTileStep lowered_step(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange<int>(0, 2)) {
  case 0:
    return LoweredTileStep::Exchange{
        .phase = input.ConsumeIntegral<std::uint64_t>(),
        .epoch = input.ConsumeIntegral<std::uint64_t>(),
        .row = std::vector<std::uint32_t>(input.ConsumeIntegralInRange<std::size_t>(0, 3),
                                          input.ConsumeIntegral<std::uint32_t>())};
  case 1: {
    // Wraps `input` by reference, so the shared generators and the direct draws here use up the
    // same bytes in turn.
    vorn_fuzz::FuzzedSource source(input);
    // The fields need not fit together: there is one input address however many inputs are drawn.
    // The record only has to survive writing and reading, not describe a runnable command.
    LoweredComputeCommand command{.op = OpId{input.ConsumeIntegral<std::uint64_t>()},
                                  .phase = input.ConsumeIntegral<std::uint64_t>(),
                                  .output = TensorId{input.ConsumeIntegral<std::uint64_t>()},
                                  .inputs = vorn_runtime::testing::random_tensors(source, 3, ~0ull),
                                  .output_address = input.ConsumeIntegral<std::uint32_t>(),
                                  .input_addresses = {input.ConsumeIntegral<std::uint32_t>()},
                                  .arguments = {},
                                  .specialization =
                                      vorn_runtime::testing::random_specialization(source),
                                  .metadata = {}};
    // Replaces the generated operation name with arbitrary bytes, so that the writer's handling of
    // text is tried here as well as in the metadata.
    command.specialization.operation = any_text(input);
    // The right side of an assignment is evaluated first, so the value is drawn before the key.
    // Either may be empty.
    command.metadata[any_text(input)] = any_text(input);
    return command;
  }
  default:
    return LoweredTileStep::IdleCompute{.op = OpId{input.ConsumeIntegral<std::uint64_t>()},
                                        .phase = input.ConsumeIntegral<std::uint64_t>()};
  }
}

// Builds records whose tiles, ids and addresses are drawn independently, so they may repeat or
// contradict each other. That suits a round trip, but such a program should not be expected to
// pass validation.
vorn_model::Program random_program(FuzzedDataProvider& input) {
  vorn_fuzz::FuzzedSource source(input);
  vorn_model::Program program{};
  program.graph.schedule = vorn_runtime::testing::random_schedule(
      source, 4, source.any<std::uint16_t>(), source.any<std::uint64_t>());
  auto& schedule = program.graph.schedule;
  schedule.layouts.push_back(
      Layout{.tensor = TensorId{input.ConsumeIntegral<std::uint64_t>()},
             .tiles = {input.ConsumeIntegral<std::uint16_t>()},
             .sharding = static_cast<Sharding>(input.ConsumeIntegralInRange<std::uint8_t>(0, 3)),
             .alignment = input.ConsumeIntegral<std::uint32_t>()});
  schedule.peak_sram[input.ConsumeIntegral<std::uint16_t>()] =
      input.ConsumeIntegral<std::uint32_t>();
  // The count is drawn once and then runs down: a draw of 2 adds two allocations, for 2 and 1. The
  // two ends of a live range are separate draws, so it may end before it starts.
  for (int allocation = input.ConsumeIntegralInRange<int>(0, 3); allocation > 0; --allocation) {
    schedule.allocations.push_back(
        Allocation{.tensor = TensorId{input.ConsumeIntegral<std::uint64_t>()},
                   .tile = input.ConsumeIntegral<std::uint16_t>(),
                   .address = input.ConsumeIntegral<std::uint32_t>(),
                   .size = input.ConsumeIntegral<std::uint32_t>(),
                   .live_from = input.ConsumeIntegral<std::uint64_t>(),
                   .live_until = input.ConsumeIntegral<std::uint64_t>(),
                   .kind = input.ConsumeBool() ? AllocationKind{AllocationKind::Home{}}
                                               : AllocationKind{AllocationKind::ExchangeStaging{
                                                     input.ConsumeIntegral<std::uint64_t>()}}});
  }
  program.graph.host_inputs.push_back(vorn_package::Binding{
      .name = any_text(input),
      .dtype = any_text(input),
      .shape = {input.ConsumeIntegral<std::uint32_t>()},
      .slices = {vorn_package::RegionSlice{.tile = input.ConsumeIntegral<std::uint32_t>(),
                                           .tile_address = input.ConsumeIntegral<std::uint32_t>(),
                                           .file_offset = input.ConsumeIntegral<std::uint64_t>(),
                                           .size = input.ConsumeIntegral<std::uint64_t>()}}});
  program.graph.initial_buffers.push_back(
      vorn_runtime::InitialBuffer{.tile = input.ConsumeIntegral<std::uint16_t>(),
                                  .address = input.ConsumeIntegral<std::uint32_t>(),
                                  .words = {input.ConsumeIntegral<std::uint32_t>()}});
  // Up to three lowered programs of up to four steps each. Tile numbers are not made unique, so
  // two programs may name the same tile.
  for (int tile = input.ConsumeIntegralInRange<int>(0, 3); tile > 0; --tile) {
    LoweredTileProgram lowered{.tile = input.ConsumeIntegral<std::uint16_t>(), .steps = {}};
    for (int step = input.ConsumeIntegralInRange<int>(0, 4); step > 0; --step) {
      lowered.steps.push_back(lowered_step(input));
    }
    program.programs.push_back(std::move(lowered));
  }
  return program;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte only picks the mode and is not passed on: the input 00 05 07 builds records
  // from 05 07. An empty input goes to the reader as an empty file.
  if (size > 0 && data[0] == 0) {
    FuzzedDataProvider input(data + 1, size - 1);
    const auto program = random_program(input);
    const auto text = written(program);
    const auto read = vorn_files::read_program(text);
    require(read.has_value(), "a written program reads back",
            read ? std::string() : to_string(read.error()));
    require(*read == program, "a written program reads back equal");
    require_compact_read_agrees(text, read);
    return 0;
  }
  const std::string_view given(reinterpret_cast<const char*>(data), size);
  const auto read = vorn_files::read_program(given);
  // Comes before the early return, so that refused files also compare the two readers' messages.
  require_compact_read_agrees(given, read);
  if (!read) {
    require(!to_string(read.error()).empty(), "an error says what went wrong");
    return 0;
  }
  // The model, holding its commands apart and rebuilding a batch's, profiles
  // and lays out memory exactly as the records do, failures included.
  const vorn_model::ProgramModel model(*read);
  require(model.schedule_records() == read->graph.schedule,
          "the model's schedule rebuilds its records");
  for (const auto granularity :
       {vorn_runtime::ProfileGranularity::Graph, vorn_runtime::ProfileGranularity::Phase,
        vorn_runtime::ProfileGranularity::Step}) {
    // The plain records give the expected result, a failure included, so a program that cannot be
    // profiled is still a useful input here.
    const auto expected =
        vorn_runtime::try_profile_board(read->graph.schedule, read->programs, granularity);
    const auto built = model.profile(granularity);
    require(built.has_value() == expected.has_value(),
            "the model profiles a program exactly when the records do");
    if (built) {
      require(*built == *expected, "the model's profile is the records'");
    } else {
      // Both the failing position and the message must match, so a model that stops at a different
      // tile is caught even when the wording is the same.
      require(built.error().program == expected.error().position &&
                  built.error().message == expected.error().message,
              "the model fails on the records' tile with their message");
    }
  }
  const auto memory = model.memory_profile();
  const auto expected_memory = vorn_runtime::allocator_memory_profile(read->graph);
  // Equal `has_value` is tested first, and `&&` stops there otherwise, so the branches below never
  // take a value or an error that one side lacks.
  require(memory.has_value() == expected_memory.has_value() &&
              (memory ? *memory == *expected_memory
                      : to_string(memory.error()) == to_string(expected_memory.error())),
          "the model's memory profile is the records'");
  // What validation accepts, the builder profiles: no tile fails it.
  if (vorn_validation::validate_program(model).empty()) {
    // The loop above accepts a failure that both sides share; this one demands success.
    for (const auto granularity :
         {vorn_runtime::ProfileGranularity::Phase, vorn_runtime::ProfileGranularity::Step}) {
      const auto profiles = model.profile(granularity);
      require(profiles.has_value(), "a program that validation passes is profiled",
              profiles ? std::string() : vorn_model::to_string(profiles.error()));
    }
  }
  // The given bytes are not compared with this text, since a readable file may be laid out
  // differently from a written one. From the first writing on, records and text must both stay the
  // same.
  const auto text = written(*read);
  const auto again = vorn_files::read_program(text);
  require(again.has_value(), "a program that was read writes a readable file");
  require(*again == *read, "a program read, written and read again equals itself");
  require(written(*again) == text, "writing a program that was read back gives the same text");
  return 0;
}
