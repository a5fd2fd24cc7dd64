// Looking up the entries of a map in the order a tile's steps come.
#pragma once

#include <iterator>

namespace vorn_analysis {

/// An entry of `map` found by key. A tile's steps come in run order, in runs
/// of the same phase, epoch and kernel: the key is most often the one found
/// last, or the entry after it, and only then is the map searched.
template <class Map> class NearEntry {
public:
  explicit NearEntry(Map& map) : map_(&map), at_(map.end()) {}
  typename Map::mapped_type& operator[](const typename Map::key_type& key) {
    if (at_ != map_->end()) {
      if (at_->first == key) {
        return at_->second;
      }
      if (const auto next = std::next(at_); next != map_->end() && next->first == key) {
        at_ = next;
        return at_->second;
      }
    }
    at_ = map_->try_emplace(key).first;
    return at_->second;
  }

private:
  Map* map_;
  typename Map::iterator at_;
};

} // namespace vorn_analysis
