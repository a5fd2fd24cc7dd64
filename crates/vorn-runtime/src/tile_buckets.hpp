// Grouping by tile: what the whole-board profile and the memory profile share
// (their per-tile work runs through <vorn/runtime/parallel.hpp>).
#pragma once

#include <vorn/runtime/parallel.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vorn_runtime::detail {

/// Items grouped by tile, each tile's in the order they were added. Sized by the
/// items, not by the tile numbers: when the tiles are dense (no more tile
/// numbers than twice the items, as on a board) the items are laid out by a
/// counting pass and a tile's items are found by its offset; otherwise (a few
/// items on high tile numbers) they are sorted into runs found by binary search,
/// so a lone item on tile 65535 costs no more than one on tile 0.
template <class Item> class TileBuckets {
public:
  void add(std::uint16_t tile, Item item) { pending_.push_back({tile, std::move(item)}); }

  /// Groups what was added; `of` answers only after this.
  void finish() {
    std::size_t tile_end = 0;
    for (const Pending& pending : pending_) {
      tile_end = std::max<std::size_t>(tile_end, std::size_t{pending.tile} + 1);
    }
    if (tile_end <= 2 * pending_.size()) {
      lay_out_by_offsets(tile_end);
    } else {
      sort_into_runs();
    }
    pending_ = {};
  }

  /// Tile `tile`'s items; none for a tile without any.
  [[nodiscard]] std::span<const Item> of(std::uint16_t tile) const {
    const auto [begin, end] = bounds(tile);
    return std::span(items_).subspan(begin, end - begin);
  }

  /// The tiles that have items, ascending.
  [[nodiscard]] std::vector<std::uint16_t> tiles() const {
    std::vector<std::uint16_t> tiles;
    for_each_run([&](std::uint16_t tile, std::size_t, std::size_t) { tiles.push_back(tile); });
    return tiles;
  }

  /// Visits each tile's items as a mutable span, tiles ascending.
  template <class Visit> void for_each_tile(Visit&& visit) {
    for_each_run([&](std::uint16_t, std::size_t begin, std::size_t end) {
      visit(std::span(items_).subspan(begin, end - begin));
    });
  }

private:
  struct Pending {
    std::uint16_t tile;
    Item item;
  };
  struct Run {
    std::uint16_t tile;
    std::size_t begin;
    std::size_t end;
  };

  /// Counting layout: offsets_[tile] .. offsets_[tile + 1] hold the tile's items.
  void lay_out_by_offsets(std::size_t tile_end) {
    offsets_.assign(tile_end + 1, 0);
    for (const Pending& pending : pending_) {
      ++offsets_[pending.tile + 1];
    }
    for (std::size_t tile = 1; tile <= tile_end; ++tile) {
      offsets_[tile] += offsets_[tile - 1];
    }
    // Where each pending item goes, in the order added, so each tile keeps it.
    std::vector<std::size_t> next(offsets_.begin(), offsets_.end() - 1);
    std::vector<std::size_t> source(pending_.size());
    for (std::size_t position = 0; position < pending_.size(); ++position) {
      source[next[pending_[position].tile]++] = position;
    }
    items_.reserve(pending_.size());
    for (const std::size_t position : source) {
      items_.push_back(std::move(pending_[position].item));
    }
  }

  /// Sorted layout: the items in (tile, order added) order, one run per tile.
  void sort_into_runs() {
    std::vector<std::size_t> source(pending_.size());
    for (std::size_t position = 0; position < source.size(); ++position) {
      source[position] = position;
    }
    std::ranges::sort(source, {}, [&](std::size_t position) {
      return std::pair(pending_[position].tile, position);
    });
    items_.reserve(pending_.size());
    for (const std::size_t position : source) {
      const std::uint16_t tile = pending_[position].tile;
      if (runs_.empty() || runs_.back().tile != tile) {
        runs_.push_back({tile, items_.size(), items_.size()});
      }
      items_.push_back(std::move(pending_[position].item));
      ++runs_.back().end;
    }
  }

  [[nodiscard]] std::pair<std::size_t, std::size_t> bounds(std::uint16_t tile) const {
    if (!offsets_.empty()) {
      return std::size_t{tile} + 1 < offsets_.size()
                 ? std::pair(offsets_[tile], offsets_[std::size_t{tile} + 1])
                 : std::pair(std::size_t{0}, std::size_t{0});
    }
    const auto run = std::ranges::lower_bound(runs_, tile, {}, &Run::tile);
    if (run == runs_.end() || run->tile != tile) {
      return {0, 0};
    }
    return {run->begin, run->end};
  }

  /// Calls `visit(tile, begin, end)` for each tile with items, ascending.
  template <class Visit> void for_each_run(Visit&& visit) const {
    for (std::size_t tile = 0; tile + 1 < offsets_.size(); ++tile) {
      if (offsets_[tile] != offsets_[tile + 1]) {
        visit(static_cast<std::uint16_t>(tile), offsets_[tile], offsets_[tile + 1]);
      }
    }
    for (const Run& run : runs_) {
      visit(run.tile, run.begin, run.end);
    }
  }

  std::vector<Pending> pending_;
  std::vector<Item> items_;
  /// The counting layout's offsets, one past each tile; empty for the sorted one.
  std::vector<std::size_t> offsets_;
  /// The sorted layout's runs; empty for the counting one.
  std::vector<Run> runs_;
};

} // namespace vorn_runtime::detail
