// A Perfetto trace read back by its tracks, as the Perfetto UI draws it: each
// packet sequence's events on its track, checked to come in time order with
// every slice's end closing the slice begun last, so that the slices of a
// track nest or are disjoint. Tests that include it link the Perfetto
// schema's generated code.
#pragma once

#include <vorn/testing/trace_nesting.hpp>

#include "perfetto_trace.pb.h"

#include <algorithm>

namespace vorn_runtime::testing {

/// The slices of every track of `trace` by the track's name (after its
/// parent's: "board 1 / tile 0003 · physical 0003"), in order of start.
inline DrawnTracks perfetto_tracks(const perfetto::protos::Trace& trace) {
  struct Sequence {
    std::uint64_t track = 0;
    std::uint64_t last = 0;
    std::map<std::uint64_t, std::string> names;
    std::vector<DrawnSlice> open;
  };
  std::map<std::uint64_t, perfetto::protos::TrackDescriptor> descriptors;
  std::map<std::uint32_t, Sequence> sequences;
  std::map<std::uint64_t, std::vector<DrawnSlice>> slices;
  for (const auto& packet : trace.packet()) {
    if (packet.has_track_descriptor()) {
      descriptors[packet.track_descriptor().uuid()] = packet.track_descriptor();
      continue;
    }
    REQUIRE(packet.has_track_event());
    auto& sequence = sequences[packet.trusted_packet_sequence_id()];
    if (packet.sequence_flags() == 1) {
      sequence.track = packet.trace_packet_defaults().track_event_defaults().track_uuid();
    }
    INFO("track " << sequence.track << " at " << packet.timestamp());
    CHECK(packet.timestamp() >= sequence.last);
    sequence.last = packet.timestamp();
    for (const auto& name : packet.interned_data().event_names()) {
      sequence.names[name.iid()] = name.name();
    }
    const auto& event = packet.track_event();
    if (event.type() == perfetto::protos::TrackEvent::TYPE_SLICE_BEGIN) {
      sequence.open.push_back({packet.timestamp(), 0, sequence.names.at(event.name_iid())});
      continue;
    }
    REQUIRE(event.type() == perfetto::protos::TrackEvent::TYPE_SLICE_END);
    REQUIRE_FALSE(sequence.open.empty());
    auto slice = sequence.open.back();
    sequence.open.pop_back();
    slice.end = packet.timestamp();
    slices[sequence.track].push_back(slice);
  }
  DrawnTracks tracks;
  for (auto& [uuid, on_track] : slices) {
    const auto& descriptor = descriptors.at(uuid);
    const std::string name =
        descriptor.has_parent_uuid()
            ? descriptors.at(descriptor.parent_uuid()).name() + " / " + descriptor.name()
            : descriptor.name();
    std::sort(on_track.begin(), on_track.end());
    REQUIRE(tracks.emplace(name, std::move(on_track)).second);
  }
  for (const auto& [id, sequence] : sequences) {
    CHECK(sequence.open.empty());
  }
  return tracks;
}

} // namespace vorn_runtime::testing
