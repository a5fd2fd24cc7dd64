// The names of the traces' tracks and of the board's slices, shared by the
// Chrome and Perfetto writers so that both formats show the same names.
#include <vorn/board.hpp>
#include <vorn/exporters.hpp>

#include <cstdio>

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

std::string board_lane_name(std::uint32_t lane) {
  return lane == 0 ? "board phases" : "board phases (overlap " + number_text(lane) + ")";
}

} // namespace vorn_exporters
