// The analysis as the JSON of `vorn-profile summary --json`; every field is
// described in docs/json-outputs.md.
#include "summary_fields.hpp"

#include <array>

namespace vorn_analysis {
namespace {

using vorn_text::JsonFields;
using vorn_text::JsonWriter;

// The writer arrives placed after a key, so the object opened here becomes that key's value. The
// mean is not written, since a reader can get it from the other figures: a count of 4 and a total
// of 10 give 2.5.
void write_statistics(JsonWriter& json, const Statistics& stats) {
  json.object([&](JsonFields& field) {
    field("count").number(stats.count);
    field("total").number(stats.total);
    field("minimum").number(stats.minimum);
    field("median").number(stats.median);
    field("p90").number(stats.p90);
    field("p99").number(stats.p99);
    field("maximum").number(stats.maximum);
  });
}

} // namespace

// Adds its fields to an object the caller has opened and closes itself, so other fields can stand
// beside these. `field` has to belong to an object of this same `json`, because the row lambdas
// write their values through `json` while the key named by `field` is still waiting for them.
void write_analysis_fields(const Analysis& analysis, JsonFields& field, JsonWriter& json) {
  field("clock_hz").number(analysis.clock_hz);
  field("run_cycles").number(analysis.run_cycles);
  field("board_cycles").object([&](JsonFields& board) {
    board("compute").number(analysis.board.compute);
    board("exchange").number(analysis.board.exchange);
    board("synchronization").number(analysis.board.synchronization);
    board("idle").number(analysis.board.idle);
  });
  // The share goes out as whole millionths and the cast drops the remainder: 0.8734567 becomes
  // 873456. The summary test computes the same expression, so a change of scale or rounding has to
  // be made in both places.
  field("efficiency_per_million").number(static_cast<std::uint64_t>(analysis.efficiency * 1e6));
  field("phases").lines(analysis.phases, [&](const PhaseTime& phase) {
    json.object([&](JsonFields& entry) {
      entry("phase").number(phase.phase);
      entry("kind").string(vorn_model::to_string(phase.kind));
      entry("kernel").string(phase.kernel);
      entry("cycles").number(phase.cycles);
    });
  });
  // The arrivals and waits of the single tiles stay out of the JSON; a row keeps the straggler and
  // the figures of the synchronization as a whole.
  field("synchronizations").lines(analysis.synchronizations, [&](const Synchronization& sync) {
    json.object([&](JsonFields& entry) {
      entry("phase").number(sync.phase);
      entry("epoch").number(sync.epoch);
      entry("straggler").number(sync.straggler);
      entry("latest_arrival").number(sync.latest_arrival);
      entry("held_back").number(sync.held_back);
      entry("release").number(sync.release);
      entry("cost").number(sync.cost);
    });
  });
  field("compute_phases").lines(analysis.compute_phases, [&](const ComputePhase& phase) {
    json.object([&](JsonFields& entry) {
      entry("phase").number(phase.phase);
      entry("kernel").string(phase.kernel);
      entry("slowest").number(phase.slowest);
      entry("median").number(phase.median);
      entry("imbalance").number(phase.imbalance);
      entry("slowest_tiles").numbers<std::uint16_t>(phase.slowest_tiles);
    });
  });
  field("stragglers").lines(analysis.stragglers, [&](const Straggler& straggler) {
    json.object([&](JsonFields& entry) {
      entry("tile").number(straggler.tile);
      // A place is a (phase, epoch) pair written as a bare array such as [2, 0]. It has no keys,
      // so the order of the two numbers is part of the format.
      entry("synchronizations").array(straggler.synchronizations, [&](const auto& at) {
        json.array(std::array{at.first, at.second},
                   [&](std::uint32_t number) { json.number(number); });
      });
    });
  });
  // Kernels and operations share one row type, so one body writes both. The pairs hold pointers to
  // avoid copying the lists.
  for (const auto& [name, list] :
       {std::pair{"kernels", &analysis.kernels}, std::pair{"operations", &analysis.operations}}) {
    field(name).lines(*list, [&](const Group& group) {
      json.object([&](JsonFields& entry) {
        entry("name").string(group.name);
        write_statistics(entry("cycles"), group.cycles);
        for (const auto& [place_name, place] :
             {std::pair{"maximum_at", &group.maximum_at}, std::pair{"p99_at", &group.p99_at}}) {
          entry(place_name).object([&](JsonFields& at) {
            at("tile").number(place->tile);
            at("phase").number(place->phase);
            at("epoch").number(place->epoch);
          });
        }
      });
    });
  }
  field("exchanges").lines(analysis.exchanges, [&](const ExchangePhase& exchange) {
    json.object([&](JsonFields& entry) {
      entry("phase").number(exchange.phase);
      entry("bytes").number(exchange.bytes);
      entry("epoch_cycles").numbers<std::uint64_t>(exchange.epoch_cycles);
      entry("fastest_tile").number(exchange.fastest_tile);
    });
  });
  field("memory_peak").object([&](JsonFields& peak) {
    peak("tile").number(analysis.highest_memory.tile);
    peak("bytes").number(analysis.highest_memory.bytes);
    peak("phase").number(analysis.highest_memory.phase);
  });
}

void write_summary_json(const Analysis& analysis, const vorn_text::Sink& sink) {
  JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](JsonFields& field) { write_analysis_fields(analysis, field, json); });
  // The newline comes after the closed object, and the flush comes last so that it covers the
  // newline too.
  json.raw("\n");
  json.flush();
}

} // namespace vorn_analysis
