// Streaming a whole board: tiles are read and written a batch at a time on all
// cores, each into its own buffer, and handed to the sink in tile order, so
// that the output is the same whatever the thread count and memory holds two
// batches of samples, not the whole report: one handed to the sink while the
// next is written.
#pragma once

#include <vorn/exporters.hpp>
#include <vorn/runtime/parallel.hpp>

#include <tbb/task_group.h>

#include <array>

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
  std::array<std::vector<std::string>, 2> buffers;
  buffers.fill(std::vector<std::string>(std::min(tiles, TILES_PER_BATCH)));
  tbb::task_group handing;
  for (std::size_t first = 0, batch = 0; first < tiles; first += TILES_PER_BATCH, ++batch) {
    auto& written = buffers[batch % 2];
    const std::size_t count = std::min(TILES_PER_BATCH, tiles - first);
    const auto failure = vorn_runtime::first_failure_in_parallel(count, [&](std::size_t slot) {
      written[slot].clear();
      auto spans = timeline.spans(first + slot);
      if (!spans) {
        throw std::move(spans.error());
      }
      write_tile(written[slot], first + slot, *spans);
    });
    handing.wait();
    if (failure) {
      try {
        std::rethrow_exception(failure->failure);
      } catch (vorn_runtime::Error& error) {
        return std::unexpected(std::move(error));
      }
    }
    handing.run([&sink, &written, count] {
      for (std::size_t slot = 0; slot < count; ++slot) {
        sink(written[slot]);
      }
    });
  }
  handing.wait();
  return {};
}

} // namespace vorn_exporters::detail
