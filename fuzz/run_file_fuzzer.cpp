// Fuzzes the road of a run file: any bytes, read as a run of a small generated
// program, go through the reader, validation, the timeline, both trace
// writers and the decode JSON into sinks that only count. Nothing may crash or
// hang (the fuzzer's timeout makes a hang a finding), a run that validation
// passes must go the whole road (what validation accepts, every command can
// read), and no step read is 2^31 cycles or longer (a counter that ran
// backwards).
#include "fuzz_support.hpp"

#include <vorn/exporters.hpp>
#include <vorn/files.hpp>
#include <vorn/validation.hpp>
#include <vorn/workload.hpp>

#include <array>
#include <memory>
#include <numeric>

namespace {

using vorn_fuzz::require;
using vorn_runtime::ProfileGranularity;

/// The program the seed runs belong to: `vorn-profile generate --tiles 6
/// --layers 1 --seed 3` writes the same bytes.
struct Program {
  vorn_model::ProgramModel model;
  std::string sha256;
  std::array<std::vector<vorn_runtime::ProfileSteps>, 3> profiles;

  Program() : Program(vorn_workload::generate_workload(3, {.tiles = 6, .layers = 1})) {}
  explicit Program(const vorn_model::Program& generated) : model(generated) {
    std::string text;
    vorn_files::write_program(generated, text);
    sha256 = vorn_files::sha256_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      profiles[static_cast<std::size_t>(granularity)] = *model.profile(granularity);
    }
  }
};

const Program& program() {
  static const Program generated;
  return generated;
}

/// Writes everything a command would write of `run`, into counting sinks.
vorn_runtime::Result<void> every_output(const vorn_model::RunModel& run,
                                        vorn_timeline::TimeUnit unit) {
  auto timeline = vorn_timeline::Timeline::build(run, unit);
  if (!timeline) {
    return std::unexpected(std::move(timeline.error()));
  }
  // Whatever reads counters reads no step of 2^31 cycles or more: that is a
  // counter that ran backwards, refused in either format.
  for (std::size_t tile = 0; tile < timeline->tiles().size(); ++tile) {
    const auto spans = timeline->spans(tile);
    require(spans.has_value(), "a timeline that was built reads every tile");
    for (const auto& span : *spans) {
      require(span.end_cycle - span.start_cycle < (std::uint64_t{1} << 31),
              "no step of 2^31 cycles or more is read");
    }
  }
  std::uint64_t bytes = 0;
  const vorn_text::Sink count = [&](std::string_view written) { bytes += written.size(); };
  if (auto chrome = vorn_exporters::write_chrome_trace(*timeline, count); !chrome) {
    return chrome;
  }
  if (auto perfetto = vorn_exporters::write_perfetto_trace(*timeline, count); !perfetto) {
    return perfetto;
  }
  std::vector<std::size_t> tiles(timeline->tiles().size());
  std::iota(tiles.begin(), tiles.end(), std::size_t{0});
  return vorn_exporters::write_decode_json(*timeline, tiles, count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = vorn_files::read_run(std::span(data, size));
  if (!read) {
    require(!to_string(read.error()).empty(), "an error says what went wrong");
    return 0;
  }
  const auto& generated = program();
  const auto granularity = static_cast<std::size_t>(read->granularity);
  if (granularity >= generated.profiles.size()) {
    return 0;
  }
  const vorn_model::RunModel run(generated.model, std::move(*read),
                                 vorn_model::CompactProfile::of(generated.profiles[granularity]));
  const auto problems = vorn_validation::validate_run(run, generated.sha256);
  for (const auto unit : {vorn_timeline::TimeUnit::Cycles, vorn_timeline::TimeUnit::Nanoseconds}) {
    const auto written = every_output(run, unit);
    if (problems.empty()) {
      require(written.has_value(), "a run that validation passes goes the whole road",
              written ? std::string() : to_string(written.error()));
    }
  }
  return 0;
}
