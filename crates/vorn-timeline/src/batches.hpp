// Streaming a whole board: tiles are read and written a batch at a time on all
// cores, each into its own buffer, and handed to the sink in tile order, so
// that the output is the same whatever the thread count and memory holds one
// batch of samples, not the whole report.
#pragma once

#include <vorn/timeline.hpp>

#include <tbb/parallel_for.h>

#include <optional>

namespace vorn_timeline::detail {

inline constexpr std::size_t TILES_PER_BATCH = 64;

/// Calls `write_tile(out, index, spans)` for every tile into its own buffer and
/// hands the buffers to `sink` in order; the first failing tile's error is the
/// result.
template <class WriteTile>
vorn_runtime::Result<void> write_tile_batches(const Timeline& timeline, const Sink& sink,
                                              WriteTile&& write_tile) {
  const std::size_t tiles = timeline.tiles().size();
  std::vector<std::string> buffers(std::min(tiles, TILES_PER_BATCH));
  std::vector<std::optional<vorn_runtime::Error>> errors(buffers.size());
  for (std::size_t first = 0; first < tiles; first += TILES_PER_BATCH) {
    const std::size_t count = std::min(TILES_PER_BATCH, tiles - first);
    tbb::parallel_for(std::size_t{0}, count, [&](std::size_t slot) {
      buffers[slot].clear();
      errors[slot].reset();
      auto spans = timeline.spans(first + slot);
      if (!spans) {
        errors[slot].emplace(std::move(spans.error()));
        return;
      }
      write_tile(buffers[slot], first + slot, *spans);
    });
    for (std::size_t slot = 0; slot < count; ++slot) {
      if (errors[slot]) {
        return std::unexpected(std::move(*errors[slot]));
      }
      sink(buffers[slot]);
    }
  }
  return {};
}

} // namespace vorn_timeline::detail
