// The memory map page: the data as compact JSON (a region is seven numbers,
// names are stored once), placed inside the page's data element with every
// '<' written as \u003c, so that no name can close the element.
#include <vorn/memory_map.hpp>

#include <vorn/numbers.hpp>

#include "page_template.hpp"

#include <vorn/analysis.hpp>
#include <vorn/json_writer.hpp>

#include <unordered_map>

namespace vorn_memory_map {
namespace {

/// Indexes of distinct texts, in first-seen order.
class Strings {
public:
  std::size_t index(const std::string& text) {
    const auto [at, added] = indexes_.try_emplace(text, texts_.size());
    if (added) {
      texts_.push_back(&at->first);
    }
    return at->second;
  }

  void write(std::string& out) const {
    out += '[';
    for (std::size_t at = 0; at < texts_.size(); ++at) {
      if (at > 0) {
        out += ',';
      }
      vorn_text::append_json_string(out, *texts_[at], vorn_text::InvalidUtf8::Replace);
    }
    out += ']';
  }

private:
  std::unordered_map<std::string, std::size_t> indexes_;
  std::vector<const std::string*> texts_;
};

} // namespace

std::string memory_page_data(const vorn_model::ProgramOutline& outline,
                             const vorn_package::memory_profile::MemoryProfile& memory,
                             std::string_view title) {
  Strings categories;
  Strings names;
  std::string tiles;
  std::size_t region_count = 0;
  const auto peaks = vorn_analysis::memory_peaks(memory, outline.phase_count());
  for (std::size_t position = 0; position < memory.tiles.size(); ++position) {
    const auto& tile = memory.tiles[position];
    const auto& peak = peaks.tiles[position];
    tiles += tiles.empty() ? "\n[" : ",\n[";
    tiles += std::to_string(tile.logical_tile) + ',' + std::to_string(tile.physical_tile) + ',' +
             std::to_string(peak.bytes) + ',' + std::to_string(peak.phase) + ",[";
    for (std::size_t at = 0; at < tile.regions.size(); ++at) {
      const auto& region = tile.regions[at];
      if (at > 0) {
        tiles += ',';
      }
      tiles += std::to_string(region.address) + ',' + std::to_string(region.size) + ',' +
               std::to_string(categories.index(region.category)) + ',' +
               std::to_string(names.index(region.name)) + ',';
      if (region.tensor) {
        vorn_text::append_script_number(tiles, *region.tensor);
      } else {
        tiles += "-1";
      }
      tiles += ',';
      vorn_text::append_script_number(tiles, region.live_from);
      tiles += ',';
      vorn_text::append_script_number(tiles, region.live_until);
    }
    tiles += "]]";
    region_count += tile.regions.size();
  }

  std::string out;
  out += "{\"title\":";
  vorn_text::append_json_string(out, title, vorn_text::InvalidUtf8::Replace);
  out += ",\"memory_base\":" + std::to_string(memory.memory_base) +
         ",\"memory_size\":" + std::to_string(memory.memory_size) + ",\"phases\":[";
  for (std::size_t index = 0; index < outline.phase_count(); ++index) {
    out += index == 0 ? "[" : ",[";
    vorn_text::append_json_string(out, vorn_model::to_string(outline.phase_kind(index)),
                                  vorn_text::InvalidUtf8::Replace);
    out += ',';
    vorn_text::append_json_string(out, outline.phase_kernel(index),
                                  vorn_text::InvalidUtf8::Replace);
    out += ']';
  }
  out += "],\"categories\":";
  categories.write(out);
  out += ",\"names\":";
  names.write(out);
  out += ",\"region_count\":" + std::to_string(region_count) + ",\"fullest\":" +
         (peaks.fullest ? std::to_string(memory.tiles[*peaks.fullest].logical_tile) : "-1") +
         ",\"tiles\":[" + tiles + "\n]}";
  return out;
}

void write_memory_page(std::string& out, const vorn_model::ProgramOutline& outline,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       std::string_view title) {
  const auto data = memory_page_data(outline, memory, title);
  vorn_text::append_page_with_data(out, PAGE_TEMPLATE, DATA_MARKER, data);
}

} // namespace vorn_memory_map
