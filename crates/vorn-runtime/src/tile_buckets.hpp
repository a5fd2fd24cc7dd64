// Grouping by tile and running per-tile work on all cores: what the whole-board
// profile and the memory profile share.
#pragma once

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <vector>

namespace vorn_runtime::detail {

/// Items grouped by tile, each tile's in the order they were added. Sized by the
/// items, not by the tile numbers, so a lone item on tile 65535 costs no more
/// than one on tile 0.
template <class Item> class TileBuckets {
public:
  void add(std::uint16_t tile, Item item) {
    pending_.push_back({tile, pending_.size(), std::move(item)});
  }

  /// Groups what was added; `of` answers only after this.
  void finish() {
    std::ranges::sort(pending_, {}, [](const Pending& pending) {
      return std::pair(pending.tile, pending.order);
    });
    items_.reserve(pending_.size());
    for (auto& [tile, order, item] : pending_) {
      if (runs_.empty() || runs_.back().tile != tile) {
        runs_.push_back({tile, items_.size(), items_.size()});
      }
      items_.push_back(std::move(item));
      ++runs_.back().end;
    }
    pending_ = {};
  }

  /// Tile `tile`'s items; none for a tile without any.
  [[nodiscard]] std::span<const Item> of(std::uint16_t tile) const {
    const auto [begin, count] = bounds(tile);
    return std::span(items_).subspan(begin, count);
  }

  /// The tiles that have items, ascending.
  [[nodiscard]] std::vector<std::uint16_t> tiles() const {
    std::vector<std::uint16_t> tiles;
    tiles.reserve(runs_.size());
    for (const Run& run : runs_) {
      tiles.push_back(run.tile);
    }
    return tiles;
  }

  /// Visits each tile's items as a mutable span, tiles ascending.
  template <class Visit> void for_each_tile(Visit&& visit) {
    for (const Run& run : runs_) {
      visit(std::span(items_).subspan(run.begin, run.end - run.begin));
    }
  }

private:
  [[nodiscard]] std::pair<std::size_t, std::size_t> bounds(std::uint16_t tile) const {
    const auto run = std::ranges::lower_bound(runs_, tile, {}, &Run::tile);
    if (run == runs_.end() || run->tile != tile) {
      return {0, 0};
    }
    return {run->begin, run->end - run->begin};
  }

  struct Pending {
    std::uint16_t tile;
    /// Position among the added items, so that each tile keeps their order.
    std::size_t order;
    Item item;
  };
  struct Run {
    std::uint16_t tile;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Pending> pending_;
  std::vector<Item> items_;
  std::vector<Run> runs_;
};

/// Runs `work(position)` for every position in [0, count) on all cores, in tasks
/// of at least `grain` positions (work that is small for a whole board is best
/// left in one task). Positions fail independently and a failure does not stop
/// the others; afterwards the failure at the lowest position is thrown, so what
/// is reported does not depend on the thread count or timing.
template <class Work>
void for_each_in_parallel(std::size_t count, Work&& work, std::size_t grain = 1) {
  std::vector<std::exception_ptr> failures(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, std::max<std::size_t>(grain, 1)),
                    [&](const tbb::blocked_range<std::size_t>& positions) {
                      for (std::size_t position = positions.begin(); position != positions.end();
                           ++position) {
                        try {
                          work(position);
                        } catch (...) {
                          failures[position] = std::current_exception();
                        }
                      }
                    });
  for (const auto& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

} // namespace vorn_runtime::detail
