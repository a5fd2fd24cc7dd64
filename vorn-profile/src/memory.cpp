// vorn-profile memory: the memory profile, every tile's occupied regions with
// the names of what occupies them.
#include "error.hpp"
#include "io.hpp"
#include "loading.hpp"
#include "options.hpp"
#include "pages.hpp"
#include "table.hpp"

#include <vorn/memory_map.hpp>

#include <filesystem>
#include <limits>

namespace vorn_profile {
namespace {

using vorn_package::memory_profile::TileMemory;

// Builds the memory subcommand and the handler that runs it. The parser fills one shared Options
// object, which the handler reads later, so the handler must run after parsing. It first settles
// which file a page goes to, then loads the profile and checks the tile. The page is written
// directly and ends the handler there; the JSON and the two tables are gathered in one string that
// is written out in a single call at the end. In the table of one tile, a live bound holding the
// largest 64-bit value is shown as "end".
std::string live_text(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? "end" : number_text(value);
}

} // namespace

Subcommand add_memory(CLI::App& app) {
  struct Options {
    std::string program;
    std::optional<std::uint16_t> tile;
    std::string html;
    bool json = false;
    std::string output;
    bool force = false;
  };
  // The parser keeps references to these fields after this function has returned. The handler's
  // copy of the pointer keeps them alive, so a plain local would leave those references dangling.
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
  add_tile_option(*command, options->tile, "Every region of this logical tile");
  command->add_flag("--json", options->json, "JSON for scripts (every region) instead of tables");
  // The value is optional, so the option can be present while its string is empty. The handler
  // therefore asks count() whether a page is wanted, not the string.
  auto* html = command
                   ->add_option("--html", options->html,
                                "Write the memory map page to this file, or with -o FILE to that "
                                "one (with --force, replace it)")
                   ->expected(0, 1)
                   ->excludes("--json");
  // The default "-" doubles as the mark for "no file named": the handler compares against it, so
  // an explicit "-o -" counts as not given.
  add_output_options(*command, options->output, options->force, "-");
  return {
      command, [options, html](const Context& context) {
        // The page goes where --html or -o names, like every other output.
        if (html->count() > 0) {
          const bool output_given = options->output != "-";
          if (!options->html.empty() && output_given) {
            fail(Exit::Usage, "",
                 "--html " + options->html + " and -o " + options->output +
                     " both name the page's file; give one");
          }
          if (options->html.empty() && !output_given) {
            fail(Exit::Usage, "", "--html needs the page's file: --html FILE or --html -o FILE");
          }
          // From here on options->html alone carries the page's path: "--html -o map.html" ends up
          // the same as "--html map.html".
          if (options->html.empty()) {
            options->html = options->output;
          }
        }
        const auto loaded = load_memory_through_index(context, options->program);
        // Parsing checked only the form of the number; the program's own tiles are known once it
        // is loaded. The test comes before the choice of format, so an unknown tile is refused for
        // each of them.
        if (options->tile && !loaded.outline.program_of(*options->tile)) {
          fail(Exit::Usage, options->program,
               vorn_validation::tile_problem(loaded.outline, *options->tile)
                   .value_or("logical tile " + number_text(*options->tile) + " has no program"));
        }
        const auto& profile = loaded.memory;
        if (!options->html.empty()) {
          write_memory_page(options->program, loaded.outline, profile, options->html,
                            options->force);
          return;
        }
        std::string out;
        if (options->json) {
          vorn_memory_map::write_memory_json(profile, options->tile, vorn_text::append_to(out));
        } else if (options->tile) {
          // The logical number serves as the position in profile.tiles, so this relies on the
          // tiles being held in that order; at() throws past the end.
          const TileMemory& tile = profile.tiles.at(*options->tile);
          out += "Tile " + number_text(tile.logical_tile) + " (physical " +
                 number_text(tile.physical_tile) + "): " + number_text(tile.regions.size()) +
                 " regions\n\n";
          Table table({"address", "size", "category", "name", "tensor", "live from", "live until"});
          for (const auto& region : tile.regions) {
            table.row({hex_text(region.address), number_text(region.size), region.category,
                       region.name, region.tensor ? number_text(*region.tensor) : "-",
                       live_text(region.live_from), live_text(region.live_until)});
          }
          table.print(out);
        } else {
          Table table({"tile", "physical", "regions", "bytes", "highest address"});
          for (const auto& tile : profile.tiles) {
            std::uint64_t bytes = 0;
            std::uint64_t highest = 0;
            for (const auto& region : tile.regions) {
              // Sizes are summed without regard to overlap: two regions of 100 bytes at one
              // address, live at different times, count as 200.
              bytes += region.size;
              // This is the end of the region, one past its last byte. The address is widened
              // before the addition so that it cannot wrap in a narrower type: 0xfffffff0 plus
              // 0x20 gives 0x100000010.
              highest =
                  std::max<std::uint64_t>(highest, std::uint64_t{region.address} + region.size);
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
      }};
}

} // namespace vorn_profile
