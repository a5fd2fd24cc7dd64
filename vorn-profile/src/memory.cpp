// vorn-profile memory: the memory profile, every tile's occupied regions with
// the names of what occupies them.
#include "tool.hpp"

#include <vorn/json_writer.hpp>
#include <vorn/memory_map.hpp>

namespace vorn_profile {
namespace {

using vorn_package::memory_profile::MemoryRegion;
using vorn_package::memory_profile::TileMemory;

std::string live_text(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? "end" : number_text(value);
}

void write_json(std::string& out, const vorn_package::memory_profile::MemoryProfile& profile,
                const std::optional<std::uint16_t>& only) {
  vorn_files::JsonWriter json(out, vorn_files::InvalidUtf8::Replace);
  json.raw("{");
  json.key("memory_base", true);
  json.number(profile.memory_base);
  json.key("memory_size");
  json.number(profile.memory_size);
  json.key("tiles");
  json.raw("[");
  bool first = true;
  for (const auto& tile : profile.tiles) {
    if (only && tile.logical_tile != *only) {
      continue;
    }
    json.raw(first ? "\n{" : ",\n{");
    first = false;
    json.key("logical_tile", true);
    json.number(tile.logical_tile);
    json.key("physical_tile");
    json.number(tile.physical_tile);
    json.key("regions");
    json.lines(tile.regions, [&](const MemoryRegion& region) {
      json.raw("{");
      json.key("address", true);
      json.number(region.address);
      json.key("size");
      json.number(region.size);
      json.key("category");
      json.string(region.category);
      json.key("name");
      json.string(region.name);
      json.key("tensor");
      if (region.tensor) {
        json.number(*region.tensor);
      } else {
        json.raw("null");
      }
      json.key("live_from");
      json.number(region.live_from);
      json.key("live_until");
      json.number(region.live_until);
      json.raw("}");
    });
    json.raw("}");
  }
  json.raw("\n]}\n");
}

} // namespace

vorn_package::memory_profile::MemoryProfile memory_profile(const LoadedProgram& program) {
  Progress progress("laying out memory");
  auto profile = vorn_runtime::allocator_memory_profile(program.program.graph);
  if (!profile) {
    fail(Exit::DataError, program.path, "memory profile: " + to_string(profile.error()));
  }
  return std::move(*profile);
}

void write_memory_page(const LoadedProgram& program,
                       const vorn_package::memory_profile::MemoryProfile& memory,
                       const std::string& output, bool force) {
  std::string page;
  vorn_memory_map::write_memory_page(page, program.program, memory,
                                     std::filesystem::path(program.path).filename().string());
  write_output(output, page, force);
}

void add_memory(CLI::App& app) {
  struct Options {
    std::string program;
    std::optional<std::uint16_t> tile;
    std::string html;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "memory",
      "Show the memory profile: a line per tile, or every region of one tile; or write it as "
      "a page to look at\n\n"
      "The page (--html) is one self-contained file that opens offline in a browser: every tile "
      "coloured by its peak occupied bytes, a tile's address space against the phases on "
      "click, and a search over tensor and binding names.\n\n"
      "Example:\n  vorn-profile memory program.json --tile 3\n"
      "  vorn-profile memory program.json --html memory.html");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("--tile", options->tile, "Every region of this logical tile");
  command->add_flag("--json", options->json, "JSON for scripts (every region) instead of tables");
  command
      ->add_option("--html", options->html,
                   "Write the memory map page to this file (with --force, replace it)")
      ->excludes("--json");
  add_output_options(*command, options->output, options->force, "-");
  on_run(command, [options] {
    const auto program = load_program(options->program);
    if (options->tile) {
      static_cast<void>(program_index_of_tile(program, *options->tile));
    }
    const auto profile = memory_profile(program);
    if (!options->html.empty()) {
      write_memory_page(program, profile, options->html, options->force);
      return;
    }
    std::string out;
    if (options->json) {
      write_json(out, profile, options->tile);
    } else if (options->tile) {
      const TileMemory& tile = profile.tiles.at(*options->tile);
      out += "Tile " + number_text(tile.logical_tile) + " (physical " +
             number_text(tile.physical_tile) + "): " + number_text(tile.regions.size()) +
             " regions\n\n";
      Table table({"address", "size", "category", "name", "tensor", "live from", "live until"});
      for (const auto& region : tile.regions) {
        table.row({hex_text(region.address), number_text(region.size), region.category, region.name,
                   region.tensor ? number_text(*region.tensor) : "-", live_text(region.live_from),
                   live_text(region.live_until)});
      }
      table.print(out);
    } else {
      Table table({"tile", "physical", "regions", "bytes", "highest address"});
      for (const auto& tile : profile.tiles) {
        std::uint64_t bytes = 0;
        std::uint64_t highest = 0;
        for (const auto& region : tile.regions) {
          bytes += region.size;
          highest = std::max<std::uint64_t>(highest, std::uint64_t{region.address} + region.size);
        }
        table.row({number_text(tile.logical_tile), number_text(tile.physical_tile),
                   number_text(tile.regions.size()), number_text(bytes),
                   tile.regions.empty() ? "-" : hex_text(highest)});
      }
      out += "Memory of " + number_text(profile.tiles.size()) + " tiles from " +
             hex_text(profile.memory_base) + ", " + bytes_text(profile.memory_size) +
             " each (bytes count every region, whatever its live range)\n\n";
      table.print(out);
    }
    write_output(options->output, out, options->force);
  });
}

} // namespace vorn_profile
