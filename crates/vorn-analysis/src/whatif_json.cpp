// The JSON of a replay with edits: the predicted length beside the measured
// one, both critical paths by kernel, the synchronizations another tile now
// releases, and the ladder of fixed last arrivals; every field is described
// in docs/json-outputs.md.
#include <vorn/diagnosis.hpp>
#include <vorn/json_writer.hpp>

#include <map>
#include <ranges>

namespace vorn_analysis {

void write_whatif_json(const RunShape& shape, const WhatIf& whatif, const vorn_text::Sink& sink) {
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  const auto& measured = shape.measured();
  const auto before = critical_path(shape, measured);
  // Both paths are taken over the same shape and differ in the timing alone, so their kernel
  // totals can be set side by side.
  const auto after = critical_path(shape, whatif.replayed);
  // Joins the two paths by kernel name, measured cycles first and predicted second. A name found
  // on one path alone keeps the zero its pair starts with: 500 measured cycles on a kernel that
  // leaves the path give 500 and 0. The map also puts the rows in name order.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kernels;
  for (const auto& total : before.kernels) {
    kernels[total.name].first = total.cycles;
  }
  for (const auto& total : after.kernels) {
    kernels[total.name].second = total.cycles;
  }
  const auto& syncs = shape.synchronizations();
  std::vector<std::size_t> moved;
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    // A releaser is an index into the synchronization's participants, and both timings use the
    // same lists, so the indices compare directly. A synchronization that merely moves in time,
    // with the same releaser, is not listed.
    if (measured.timing.releasers[sync] != whatif.replayed.timing.releasers[sync]) {
      moved.push_back(sync);
    }
  }
  const auto length = measured.timing.length;
  json.object([&](vorn_text::JsonFields& field) {
    field("edits").string(whatif.edits);
    field("measured_cycles").number(length);
    field("predicted_cycles").number(whatif.replayed.timing.length);
    // Both lengths are made signed before the subtraction, because edits can lengthen the run:
    // 1000 measured and 1200 predicted give -200, where unsigned numbers would wrap.
    field("saving_cycles")
        .signed_number(static_cast<std::int64_t>(length) -
                       static_cast<std::int64_t>(whatif.replayed.timing.length));
    field("path_by_kernel").lines(kernels, [&](const auto& entry) {
      json.object([&](vorn_text::JsonFields& kernel) {
        kernel("name").string(entry.first);
        kernel("measured_cycles").number(entry.second.first);
        kernel("predicted_cycles").number(entry.second.second);
      });
    });
    field("released_by_another").lines(moved, [&](std::size_t sync) {
      const auto& participants = syncs[sync].participants;
      json.object([&](vorn_text::JsonFields& row) {
        row("phase").number(syncs[sync].phase);
        row("epoch").number(syncs[sync].epoch);
        // The releaser index leads to a participant, whose first value is a position in the shape;
        // `logical_tile` turns that into the tile number that is reported.
        row("last_tile")
            .number(shape.logical_tile(participants[measured.timing.releasers[sync]].first));
        row("now_last_tile")
            .number(shape.logical_tile(participants[whatif.replayed.timing.releasers[sync]].first));
        row("released_at").number(measured.timing.releases[sync]);
        row("now_released_at").number(whatif.replayed.timing.releases[sync]);
      });
    });
    field("ladder").lines(std::views::iota(std::size_t{0}, whatif.ladder.size()),
                          [&](std::size_t rung) {
                            const auto run_cycles = whatif.ladder[rung];
                            json.object([&](vorn_text::JsonFields& row) {
                              // The ladder starts with one fixed arrival, so rung 0 is written as
                              // 1. Its saving is counted from the measured run, not from the rung
                              // before.
                              row("fixed").number(rung + 1);
                              row("run_cycles").number(run_cycles);
                              row("saving_cycles")
                                  .signed_number(static_cast<std::int64_t>(length) -
                                                 static_cast<std::int64_t>(run_cycles));
                            });
                          });
  });
  json.raw("\n");
  json.flush();
}

} // namespace vorn_analysis
