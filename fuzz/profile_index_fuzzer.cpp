// Fuzzes the program index reader: any bytes are refused with a message or read
// into an index whose every step and boundary can be walked, and which writes
// back to the very bytes it was read from (nothing is dropped or guessed). The
// checksum is made right first, so that changed bytes reach the decoder
// rather than stop at the checksum. A run read through an index that checks
// as valid against it can be read whole: where the index disagrees with a run,
// validation says so, so that the tool reads the program instead of failing
// on the run.
#include "fuzz_support.hpp"

#include <vorn/files.hpp>
#include <vorn/testing/simulated_run.hpp>
#include <vorn/timeline.hpp>
#include <vorn/validation.hpp>

#include <array>
#include <cstring>
#include <memory>

namespace {

using vorn_fuzz::require;

/// A run of a small generated program at `granularity`, made once.
const vorn_model::Run& simulated_run(vorn_runtime::ProfileGranularity granularity) {
  static std::array<std::unique_ptr<vorn_runtime::testing::SimulatedRun>, 3> runs;
  auto& made = runs.at(static_cast<std::size_t>(granularity));
  if (!made) {
    made = std::make_unique<vorn_runtime::testing::SimulatedRun>(
        vorn_workload::DeviceOptions{},
        vorn_runtime::testing::SimulatedShape{
            .seed = 3, .tiles = 6, .layers = 1, .granularity = granularity});
  }
  return made->run().run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  constexpr std::size_t HEADER = 32;
  std::vector<std::uint8_t> bytes(input, input + size);
  if (size >= HEADER) {
    auto sum = vorn_files::profile_index_checksum(std::span(bytes).subspan(HEADER));
    for (std::size_t byte = 0; byte < 8; ++byte, sum >>= 8) {
      bytes[HEADER - 8 + byte] = static_cast<std::uint8_t>(sum);
    }
  }
  const auto* data = bytes.data();
  auto read = vorn_files::read_profile_index(bytes);
  if (!read) {
    require(!to_string(read.error()).empty(), "an error says what went wrong");
    return 0;
  }
  const auto& profile = read->profile;
  require(profile.size() == read->outline.logical_tiles().size(),
          "a profile for every program of the outline");
  for (std::size_t program = 0; program < profile.size(); ++program) {
    const auto records = profile.profile(program);
    require(records.steps.size() == profile.steps(program).size(), "every step is read");
    static_cast<void>(read->outline.program_of(read->outline.logical_tiles()[program]));
  }
  const auto memory = vorn_files::read_index_memory(read->memory);
  require(memory || !to_string(memory.error()).empty(), "an error says what went wrong");
  std::string written;
  vorn_files::write_profile_index(
      {.stamp = read->stamp,
       .program_sha256 = read->program_sha256,
       .granularity = read->granularity,
       .outline = read->outline,
       .profile = read->profile,
       .lowered_steps = read->lowered_steps,
       .memory = vorn_files::index_memory(memory && *memory ? &**memory : nullptr)},
      [&](std::string_view bytes) { written.append(bytes); });
  // Everything but the memory profile writes back to its bytes; the memory
  // profile to the same profile (its texts in the order of their first use).
  const auto before_memory = size - read->memory.size();
  require(written.size() >= before_memory &&
              std::memcmp(written.data() + HEADER, data + HEADER, before_memory - HEADER) == 0,
          "an index writes back to the bytes it was read from");
  const auto again = vorn_files::read_profile_index(
      std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  require(again.has_value(), "a written index reads back");
  const auto memory_again = vorn_files::read_index_memory(again->memory);
  require(memory_again.has_value() &&
              (memory ? *memory_again == *memory : !memory_again->has_value()),
          "a memory profile writes back to the same profile");
  if (static_cast<std::size_t>(read->granularity) < 3) {
    auto run = simulated_run(read->granularity);
    const vorn_model::RunModel through_index(read->outline, std::move(run),
                                             std::move(read->profile));
    if (vorn_validation::validate_run(through_index, through_index.run().program_sha256).empty()) {
      const auto timeline =
          vorn_timeline::Timeline::build(through_index, vorn_timeline::TimeUnit::Cycles);
      require(timeline.has_value(), "a run that agrees with the index reads whole through it",
              timeline ? std::string() : to_string(timeline.error()));
    }
  }
  return 0;
}
