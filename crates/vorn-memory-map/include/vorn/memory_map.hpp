// The memory profile for people and scripts: the memory map page, one
// self-contained HTML file (styles, script and data
// inline, nothing fetched) that draws every tile of a program's memory profile
// as a cell coloured by its peak occupied bytes and, for a chosen tile, its
// address space against the run's phases, with a search over region names.
// Every name is data shown as text: nothing in a name can change the page.
// Also the JSON of `vorn-profile memory --json`.
#pragma once

#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_memory_map {

/// Writes the page of the memory profile `memory` of the program with
/// `outline` to `put`, titled `title` (a file name, say), the tiles' tables
/// handed over as they stand rather than copied into one text.
void write_memory_page(const vorn_text::Sink& put, const vorn_model::ProgramOutline& outline,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       std::string_view title);

/// The page's data as JSON, as the page embeds it:
///   {"title", "memory_base", "memory_size", "phases": [[kind, kernel], ...],
///    "categories": [...], "names": [...], "region_count", "fullest",
///    "tiles": [[logical, physical, peak_bytes, peak_phase, regions], ...]}
/// where `regions` holds seven numbers a region: address, size, category and
/// name (indexes into "categories" and "names"), tensor (-1 for none),
/// live_from and live_until (-1 for "until the end", and for any number
/// beyond 2^53 that a page's script could not hold exactly). "fullest" is the
/// logical tile with the highest peak, -1 without tiles. Where the regions'
/// numbers take more than 4 MiB, a tile's `regions` is their count and the
/// page holds the numbers of the tile at position P apart, in the data
/// element "memory-regions-P", read when the tile is shown or searched.
[[nodiscard]] std::string
memory_page_data(const vorn_model::ProgramOutline& outline,
                 const vorn_package::memory_profile::MemoryProfile& memory, std::string_view title);

/// Writes the JSON of `vorn-profile memory --json`: the memory window and
/// every region of every tile (of `only`, when given):
///   {"memory_base", "memory_size", "tiles": [{"logical_tile", "physical_tile",
///    "regions": [{"address", "size", "category", "name", "tensor" (null for
///    none), "live_from", "live_until"}, ...]}, ...]}
void write_memory_json(const vorn_package::memory_profile::MemoryProfile& memory,
                       std::optional<std::uint16_t> only, const vorn_text::Sink& sink);

} // namespace vorn_memory_map
