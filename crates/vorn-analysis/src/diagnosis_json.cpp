// The summary JSON with the findings first and the critical path last; every
// field is described in docs/json-outputs.md.
#include "summary_fields.hpp"

#include <vorn/diagnosis.hpp>

namespace vorn_analysis {
namespace {

using vorn_text::JsonFields;
using vorn_text::JsonWriter;

// Writes one finding with the same keys whatever its kind, so a reader need not know which kinds
// lack a tile, a saving or a kernel. What differs between kinds goes into `figures` and `members`.
void write_finding(JsonWriter& json, const Finding& finding) {
  json.object([&](JsonFields& field) {
    field("kind").string(to_string(finding.kind));
    field("title").string(finding.title);
    field("evidence").string(finding.evidence);
    field("edit").string(finding.edit);
    field("saving_cycles").optional_number(finding.saving);
    field("tile").optional_number(finding.tile);
    field("phase").optional_number(finding.phase);
    // Synchronization and memory findings carry no kernel. The raw null is unquoted, which keeps
    // it apart from a kernel that happens to be named "null".
    if (finding.kernel) {
      field("kernel").string(*finding.kernel);
    } else {
      field("kernel").raw("null");
    }
    // The keys here depend on the finding: a slow tile has busy, median and excess, and gains the
    // held_back figures only when it was last at a later synchronization.
    field("figures").object([&](JsonFields& figure) {
      for (const auto& [name, value] : finding.figures) {
        figure(name).number(value);
      }
    });
    // Filled only for a group of slow tiles, largest excess first. Each `saving_alone` comes from
    // a replay fixing that tile alone, so the sum need not equal the finding's `saving`.
    field("members").array(finding.members, [&](const SlowMember& member) {
      json.object([&](JsonFields& member_field) {
        member_field("tile").number(member.tile);
        member_field("busy").number(member.busy);
        member_field("excess").number(member.excess);
        member_field("saving_alone").number(member.saving_alone);
      });
    });
  });
}

// Writes the path's segments with their items nested inside, then its totals by kernel, phase and
// tile.
void write_path(JsonWriter& json, const RunShape& shape, const CriticalPath& path) {
  const auto& syncs = shape.synchronizations();
  json.object([&](JsonFields& field) {
    field("length").number(path.length);
    field("segments").lines(path.segments, [&](const PathSegment& segment) {
      json.object([&](JsonFields& entry) {
        // A segment holds a position, which has to go through logical_tile to become the tile
        // number printed.
        entry("tile").number(shape.logical_tile(segment.position));
        entry("kind").string(segment.is_synchronization ? "synchronization" : "leg");
        entry("start").number(segment.start);
        entry("end").number(segment.end);
        // Tests for presence, not value: the content is an index into `syncs`, and index 0 is a
        // valid one.
        if (segment.synchronization) {
          entry("until").object([&](JsonFields& at) {
            at("phase").number(syncs[*segment.synchronization].phase);
            at("epoch").number(syncs[*segment.synchronization].epoch);
          });
        } else {
          entry("until").raw("null");
        }
        // All segments share one flat item list: first_item 3 with item_count 2 selects items 3
        // and 4. The range must lie within `path.items`, as subspan does not check it.
        entry("items").array(std::span(path.items).subspan(segment.first_item, segment.item_count),
                             [&](const PathItem& item) {
                               json.object([&](JsonFields& fields) {
                                 fields("kind").string(vorn_package::to_string(item.kind));
                                 fields("phase").number(item.phase);
                                 fields("epoch").number(item.epoch);
                                 fields("name").string(path_item_name(shape, item));
                                 fields("cycles").number(item.cycles);
                               });
                             });
      });
    });
    field("kernels").lines(path.kernels, [&](const PathTotal& total) {
      json.object([&](JsonFields& entry) {
        entry("name").string(total.name);
        entry("cycles").number(total.cycles);
      });
    });
    field("phases").lines(path.phases, [&](const auto& total) {
      json.object([&](JsonFields& entry) {
        entry("phase").number(total.first);
        entry("cycles").number(total.second);
      });
    });
    field("tiles").lines(path.tiles, [&](const auto& total) {
      json.object([&](JsonFields& entry) {
        entry("tile").number(total.first);
        entry("cycles").number(total.second);
      });
    });
  });
}

} // namespace

void write_summary_json(const Analysis& analysis, const RunShape& shape, const Diagnosis& diagnosis,
                        const vorn_text::Sink& sink) {
  JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](JsonFields& field) {
    field("findings").lines(diagnosis.findings, [&](const Finding& finding) {
      write_finding(json, finding);
    });
    // Adds its fields to the object already open here, so its keys must differ from the ones
    // written around it.
    write_analysis_fields(analysis, field, json);
    field("balanced_saving_cycles").number(diagnosis.balanced_saving);
    // diagnose sets this text only for a run profiled at graph granularity; the key is written
    // either way.
    field("unseen").string(diagnosis.unseen);
    write_path(field("critical_path"), shape, diagnosis.path);
  });
  json.raw("\n");
  json.flush();
}

} // namespace vorn_analysis
