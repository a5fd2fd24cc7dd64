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
  // The current count is offered as the new text's number, and try_emplace ignores it when the
  // text is already known. The texts "a", "b", "a" therefore get 0, 1 and 0.
  std::size_t index(const std::string& text) {
    const auto [at, added] = indexes_.try_emplace(text, texts_.size());
    if (added) {
      // The pointer refers to the key inside the map. Keys of an unordered_map stay in place when
      // it rehashes, and nothing here erases entries, so the pointers stay good while the table
      // grows.
      texts_.push_back(&at->first);
    }
    return at->second;
  }

  // Texts go out in the order of their numbers, so a number given by index is also the position in
  // this array.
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
  // These point into indexes_, so a copy of the object would still refer to the original's keys.
  std::vector<const std::string*> texts_;
};

/// Above this many bytes of region numbers, a page keeps each tile's regions
/// in a data element of their own, read when the tile is shown or searched,
/// so that the board draws from the peaks alone (a browser holds a string of
/// at most about 512 MiB, which a 1000-layer program's regions exceed); below
/// it, every tile's regions are inline in the page's data.
constexpr std::size_t REGIONS_APART_ABOVE = std::size_t{4} << 20;

/// The page's data: the JSON of its data element and, when they are kept
/// apart, each tile's region numbers (tile position P's are
/// `regions[region_begin[P], region_begin[P + 1])`, a JSON array).
struct PageData {
  std::string json;
  bool apart = false;
  std::string regions;
  std::vector<std::size_t> region_begin{0};
};

PageData page_data(const vorn_model::ProgramOutline& outline,
                   const vorn_package::memory_profile::MemoryProfile& memory,
                   std::string_view title) {
  Strings categories;
  Strings names;
  PageData page;
  auto& numbers = page.regions;
  std::size_t region_count = 0;
  for (const auto& tile : memory.tiles) {
    numbers += '[';
    for (std::size_t at = 0; at < tile.regions.size(); ++at) {
      const auto& region = tile.regions[at];
      if (at > 0) {
        numbers += ',';
      }
      numbers += std::to_string(region.address) + ',' + std::to_string(region.size) + ',' +
                 std::to_string(categories.index(region.category)) + ',' +
                 std::to_string(names.index(region.name)) + ',';
      if (region.tensor) {
        vorn_text::append_script_number(numbers, *region.tensor);
      } else {
        numbers += "-1";
      }
      numbers += ',';
      vorn_text::append_script_number(numbers, region.live_from);
      numbers += ',';
      vorn_text::append_script_number(numbers, region.live_until);
    }
    numbers += ']';
    page.region_begin.push_back(numbers.size());
    region_count += tile.regions.size();
  }
  page.apart = numbers.size() > REGIONS_APART_ABOVE;

  const auto peaks = vorn_analysis::memory_peaks(memory, outline.phase_count());
  std::string tiles;
  for (std::size_t position = 0; position < memory.tiles.size(); ++position) {
    const auto& tile = memory.tiles[position];
    const auto& peak = peaks.tiles[position];
    tiles += tiles.empty() ? "\n[" : ",\n[";
    tiles += std::to_string(tile.logical_tile) + ',' + std::to_string(tile.physical_tile) + ',' +
             std::to_string(peak.bytes) + ',' + std::to_string(peak.phase) + ',';
    if (page.apart) {
      tiles += std::to_string(tile.regions.size());
    } else {
      tiles.append(numbers, page.region_begin[position],
                   page.region_begin[position + 1] - page.region_begin[position]);
    }
    tiles += ']';
  }
  if (!page.apart) {
    numbers = {};
    page.region_begin = {0};
  }

  auto& out = page.json;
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
  return page;
}

} // namespace

std::string memory_page_data(const vorn_model::ProgramOutline& outline,
                             const vorn_package::memory_profile::MemoryProfile& memory,
                             std::string_view title) {
  return page_data(outline, memory, title).json;
}

void write_memory_page(const vorn_text::Sink& put, const vorn_model::ProgramOutline& outline,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       std::string_view title) {
  const auto page = page_data(outline, memory, title);
  // The tiles' tables, when kept apart, follow the data element.
  constexpr std::string_view CLOSE = "</script>";
  const auto data_end = PAGE_TEMPLATE.find(CLOSE, PAGE_TEMPLATE.find(DATA_MARKER)) + CLOSE.size();
  vorn_text::write_page_with_data(put, PAGE_TEMPLATE.substr(0, data_end), DATA_MARKER, page.json);
  std::string open;
  for (std::size_t position = 0; position + 1 < page.region_begin.size(); ++position) {
    // Numbers, commas and brackets only: nothing in them can close the element.
    open = "\n<script type=\"application/json\" id=\"memory-regions-";
    open += std::to_string(position);
    open += "\">";
    put(open);
    put(std::string_view(page.regions)
            .substr(page.region_begin[position],
                    page.region_begin[position + 1] - page.region_begin[position]));
    put(CLOSE);
  }
  put(PAGE_TEMPLATE.substr(data_end));
}

} // namespace vorn_memory_map
