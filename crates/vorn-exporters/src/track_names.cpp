// The names of the traces' tracks and of the board's slices, and the lanes a
// track's slices are drawn on, shared by the trace writers so that every
// format shows the same tracks.
#include <vorn/board.hpp>
#include <vorn/exporters.hpp>

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace vorn_exporters {

using vorn_exchange::number_text;
using vorn_timeline::BoardSpan;
using vorn_timeline::TileTrack;

std::string tile_track_name(const TileTrack& tile) {
  char name[64];
  const int digits = vorn_exchange::R816.tile_digits();
  std::snprintf(name, sizeof name, "tile %0*u \xc2\xb7 physical %0*u", digits,
                static_cast<unsigned>(tile.logical_tile), digits,
                static_cast<unsigned>(tile.physical_tile));
  return name;
}

std::string board_span_name(const BoardSpan& span) {
  std::string name = "phase " + number_text(span.phase) + " \xc2\xb7 " +
                     std::string(vorn_model::to_string(span.kind));
  if (span.kind == vorn_model::PhaseKind::Exchange) {
    name += " epoch " + number_text(span.epoch);
  } else if (!span.kernel.empty()) {
    name += " \xc2\xb7 " + span.kernel;
  }
  return name;
}

std::string lane_name(std::string_view track, std::uint32_t lane) {
  return lane == 0 ? std::string(track)
                   : std::string(track) + " (overlap " + number_text(lane) + ")";
}

std::string board_lane_name(std::uint32_t lane) {
  return lane_name("board phases", lane);
}

std::vector<std::vector<TraceSlice>> slice_lanes(std::span<const TraceSlice> slices) {
  std::vector<const TraceSlice*> by_start;
  for (const auto& slice : slices) {
    by_start.push_back(&slice);
  }
  // Slices that start together keep their order: they point into one span.
  std::sort(by_start.begin(), by_start.end(), [](const TraceSlice* a, const TraceSlice* b) {
    return std::tie(a->start, a) < std::tie(b->start, b);
  });
  std::vector<std::vector<TraceSlice>> lanes(1);
  vorn_timeline::Lanes placed;
  for (const auto* slice : by_start) {
    const auto lane = placed.place(slice->start, slice->end);
    lanes.resize(std::max<std::size_t>(lanes.size(), lane + 1));
    lanes[lane].push_back(*slice);
  }
  return lanes;
}

} // namespace vorn_exporters
