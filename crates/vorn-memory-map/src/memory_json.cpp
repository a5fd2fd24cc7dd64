// The memory profile as JSON, every region of every tile, for scripts.
#include <vorn/json_writer.hpp>
#include <vorn/memory_map.hpp>

#include <ranges>

namespace vorn_memory_map {

// Streams the profile to `sink` through nested callbacks: the outer object holds the memory window
// and the tiles, a tile holds its regions, and one JsonWriter is shared by all levels. Tiles are
// filtered while they are written, so no second list is built. When `only` names a tile the
// profile lacks, the window is still written, with an empty tile list.
void write_memory_json(const vorn_package::memory_profile::MemoryProfile& memory,
                       std::optional<std::uint16_t> only, const vorn_text::Sink& sink) {
  using vorn_package::memory_profile::MemoryRegion;
  using vorn_package::memory_profile::TileMemory;
  vorn_text::JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  // An empty `only` lets every tile through; a value of 4 keeps the tiles whose logical number is
  // 4, whatever their position.
  const auto selected = [&](const TileMemory& tile) { return !only || tile.logical_tile == *only; };
  json.object([&](vorn_text::JsonFields& field) {
    field("memory_base").number(memory.memory_base);
    field("memory_size").number(memory.memory_size);
    field("tiles").lines(memory.tiles | std::views::filter(selected), [&](const TileMemory& tile) {
      json.object([&](vorn_text::JsonFields& tile_field) {
        tile_field("logical_tile").number(tile.logical_tile);
        tile_field("physical_tile").number(tile.physical_tile);
        tile_field("regions").lines(tile.regions, [&](const MemoryRegion& region) {
          json.object([&](vorn_text::JsonFields& region_field) {
            region_field("address").number(region.address);
            region_field("size").number(region.size);
            region_field("category").string(region.category);
            region_field("name").string(region.name);
            region_field("tensor").optional_number(region.tensor);
            region_field("live_from").number(region.live_from);
            // Written in full, so "until the end" appears as 18446744073709551615 here, not as the
            // page's -1.
            region_field("live_until").number(region.live_until);
          });
        });
      });
    });
  });
  json.raw("\n");
  // Flushing comes last so that the closing newline reaches the sink too.
  json.flush();
}

} // namespace vorn_memory_map
