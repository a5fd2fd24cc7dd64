// The run written in the formats people keep: Chrome trace JSON and Perfetto
// traces for timeline viewers, a SQLite database for queries, and the decoded
// samples as JSON. Every writer is one function over the timeline; the stream
// writers take a sink, the database (SQLite writes a file of its own) a path.
#pragma once

#include <vorn/timeline.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn_exporters {

/// Track names that sort and say both numbers: "tile 0007 · physical 0012".
[[nodiscard]] std::string tile_track_name(const vorn_timeline::TileTrack& tile);

/// The name of a board span's slice: "phase 5 · Compute · gemm",
/// "phase 6 · Exchange epoch 2".
[[nodiscard]] std::string board_span_name(const vorn_timeline::BoardSpan& span);

/// The name of board lane `lane`'s track: "board phases", then
/// "board phases (overlap 1)", ...
[[nodiscard]] std::string board_lane_name(std::uint32_t lane);

/// The name of the critical path's track.
inline constexpr std::string_view CRITICAL_PATH_TRACK_NAME = "critical path";

/// Writes Chrome trace JSON (the object form) to `sink`, tiles in batches on
/// all cores, in the same order whatever the thread count; `path` (in run
/// order, without overlaps) becomes a track above the board's phases.
[[nodiscard]] vorn_runtime::Result<void>
write_chrome_trace(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                   std::span<const vorn_timeline::PathSlice> path = {});

/// Writes a Perfetto trace (a stream of TracePacket) to `sink`, likewise.
[[nodiscard]] vorn_runtime::Result<void>
write_perfetto_trace(const vorn_timeline::Timeline& timeline, const vorn_timeline::Sink& sink,
                     std::span<const vorn_timeline::PathSlice> path = {});

/// Writes the decoded samples of the tiles at `tiles` (positions in
/// `timeline.tiles()`) as the JSON of `vorn-profile decode --json`: the clock,
/// the granularity, and per tile every step with its raw start and end
/// counters and its cycles.
[[nodiscard]] vorn_runtime::Result<void> write_decode_json(const vorn_timeline::Timeline& timeline,
                                                           std::span<const std::size_t> tiles,
                                                           const vorn_timeline::Sink& sink);

/// Writes the database of `timeline`'s run, with `memory` its program's memory
/// profile, to `path`, a new file, in one transaction: every tile, phase, step
/// (with its cycles and nanoseconds), step metadata entry, transfer and memory
/// region, with indexes for the usual joins. Texts that are not valid UTF-8 are
/// stored with U+FFFD; numbers above 2^63 - 1 (a live range "until the end")
/// are stored as NULL.
[[nodiscard]] vorn_runtime::Result<void>
write_database(const std::string& path, const vorn_timeline::Timeline& timeline,
               const vorn_package::memory_profile::MemoryProfile& memory);

} // namespace vorn_exporters
