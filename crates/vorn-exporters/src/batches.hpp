// Streaming a whole board: tiles are read and written a batch at a time on all
// cores, each into its own buffer, and handed to the sink in tile order, so
// that the output is the same whatever the thread count and memory holds one
// batch of samples, not the whole report.
#pragma once

#include <vorn/exporters.hpp>
#include <vorn/runtime/parallel.hpp>

namespace vorn_exporters::detail {

using vorn_timeline::Sink;
using vorn_timeline::Timeline;

inline constexpr std::size_t TILES_PER_BATCH = 64;

/// Calls `write_tile(out, index, spans)` for every tile into its own buffer and
/// hands the buffers to `sink` in order; the first failing tile's error is the
/// result.
template <class WriteTile>
vorn_runtime::Result<void> write_tile_batches(const Timeline& timeline, const Sink& sink,
                                              WriteTile&& write_tile) {
  const std::size_t tiles = timeline.tiles().size();
  std::vector<std::string> buffers(std::min(tiles, TILES_PER_BATCH));
  for (std::size_t first = 0; first < tiles; first += TILES_PER_BATCH) {
    const std::size_t count = std::min(TILES_PER_BATCH, tiles - first);
    const auto failure = vorn_runtime::first_failure_in_parallel(count, [&](std::size_t slot) {
      buffers[slot].clear();
      auto spans = timeline.spans(first + slot);
      if (!spans) {
        throw std::move(spans.error());
      }
      write_tile(buffers[slot], first + slot, *spans);
    });
    if (failure) {
      try {
        std::rethrow_exception(failure->failure);
      } catch (vorn_runtime::Error& error) {
        return std::unexpected(std::move(error));
      }
    }
    for (std::size_t slot = 0; slot < count; ++slot) {
      sink(buffers[slot]);
    }
  }
  return {};
}

} // namespace vorn_exporters::detail
