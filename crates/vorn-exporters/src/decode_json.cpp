// The decoded report as JSON: every sample of the chosen tiles with the raw
// counters the device wrote and the cycles the timeline unwrapped from them.
#include <vorn/exporters.hpp>
#include <vorn/json_writer.hpp>

#include <ranges>

namespace vorn_exporters {

// The writers work on the time model's records throughout.
using namespace vorn_timeline;

// The entries of `tiles` are indices into timeline.tiles(), not logical tile numbers, and must be
// in range. Bytes may already have reached the sink when an error comes back, so a caller has to
// discard that output.
vorn_runtime::Result<void> write_decode_json(const Timeline& timeline,
                                             std::span<const std::size_t> tiles, const Sink& sink) {
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  const auto& run = timeline.run();
  // The callbacks return nothing, so a read error is kept here until the document is closed. The
  // tile that failed adds no object, the tiles after it are still tried, and a later error
  // replaces an earlier one.
  std::optional<vorn_runtime::Error> failure;
  json.object([&](vorn_text::JsonFields& field) {
    field("clock_hz").number(run.run().clock_hz);
    field("granularity").string(vorn_model::granularity_name(run.run().granularity));
    field("tiles").lines(tiles, [&](std::size_t index) {
      const auto& tile = timeline.tiles()[index];
      auto read = timeline.samples(index);
      if (!read) {
        failure.emplace(std::move(read.error()));
        return;
      }
      const auto& counters = read->counters;
      const auto& spans = read->spans;
      json.object([&](vorn_text::JsonFields& tile_field) {
        tile_field("logical_tile").number(tile.logical_tile);
        tile_field("physical_tile").number(tile.physical_tile);
        // One index picks the step, its counter and its span, so the three sequences must run in
        // parallel.
        tile_field("samples").lines(std::views::iota(std::size_t{0}, spans.size()),
                                    [&](std::size_t step_index) {
                                      const auto& step = tile.steps[step_index];
                                      const auto& counter = counters[step_index];
                                      const auto& span = spans[step_index];
                                      json.object([&](vorn_text::JsonFields& sample) {
                                        sample("local_index").number(step.local_index);
                                        sample("kind").string(vorn_package::to_string(step.kind));
                                        sample("phase").number(step.phase);
                                        sample("epoch").number(step.epoch);
                                        sample("operation").string(step.operation);
                                        sample("kernel").string(step.kernel);
                                        // Raw counters can wrap, so the end may be below the
                                        // start.
                                        sample("start_cycle").number(counter.start);
                                        sample("end_cycle").number(counter.end);
                                        // Taken from the unwrapped span: raw counters 0xffffff00
                                        // and 0x00000010 still give 272 cycles.
                                        sample("cycles").number(span.end_cycle - span.start_cycle);
                                      });
                                    });
      });
    });
  });
  // Follows the root object's closing brace, so the report ends in a newline.
  json.raw("\n");
  json.flush();
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  return {};
}

} // namespace vorn_exporters
