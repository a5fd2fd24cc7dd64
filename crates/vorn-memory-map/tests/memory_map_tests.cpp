// The memory map page carries the memory profile exactly, and no name can
// leave the page's data element.
#include <vorn/analysis.hpp>
#include <vorn/memory_map.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace {

// Builds a small generated workload, takes its memory profile, edits a few regions into awkward
// cases and checks what the page writer and the JSON writer make of them. Each test owns a fresh
// fixture, so its edits must come before the write and reach no other test. The page is read back
// by cutting its JSON out of the HTML text and parsing it; region tables are then compared with
// the edited profile, number by number. Counting closing script tags shows whether a name ended an
// element early. The last test parses the plain JSON output, which has no HTML around it.
struct Fixture {
  vorn_model::Program program;
  vorn_model::ProgramOutline outline;
  vorn_package::memory_profile::MemoryProfile memory;

  // The initializers run in the order the members are declared, so `program` has to stay ahead of
  // `outline`, which is computed from it.
  Fixture()
      : program(vorn_workload::generate_workload(3, {.tiles = 24, .layers = 2})),
        outline(vorn_model::ProgramOutline::of(program.graph.schedule, program.programs)) {
    auto profile = vorn_runtime::allocator_memory_profile(program.graph);
    REQUIRE(profile.has_value());
    memory = std::move(*profile);
  }
};

/// The text of the page's data element.
std::string embedded_data(const std::string& page) {
  const std::string open = R"(<script type="application/json" id="memory-data">)";
  const auto start = page.find(open);
  REQUIRE(start != std::string::npos);
  // Ends at the first closing tag, as an HTML parser would, so an unescaped one inside a name
  // would cut the JSON short and make the callers' parse throw.
  const auto end = page.find("</script>", start);
  REQUIRE(end != std::string::npos);
  // With the opening tag's 49 characters found at 100 and the closing tag at 200, this takes 51
  // characters from 149.
  return page.substr(start + open.size(), end - start - open.size());
}

std::size_t count_closing_scripts(std::string page) {
  // Lowercases the by-value copy, so mixed-case tags count too. The parameter is unsigned char
  // because std::tolower is undefined for negative values.
  std::transform(page.begin(), page.end(), page.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t count = 0;
  // The pattern stops before the '>', so a spelling such as "</SCRIPT >" is counted as well.
  for (auto at = page.find("</script"); at != std::string::npos;
       at = page.find("</script", at + 1)) {
    ++count;
  }
  return count;
}

/// Checks that `numbers`, seven a region, are the regions of `tile`, their
/// texts looked up in the page's `data`.
void check_regions(const nlohmann::json& data, const nlohmann::json& numbers,
                   const vorn_package::memory_profile::TileMemory& tile) {
  // Guards the unchecked indexing below. A page that holds only a region count here fails too, as
  // a JSON number has size 1, never a multiple of seven.
  REQUIRE(numbers.size() == 7 * tile.regions.size());
  for (std::size_t at = 0; at < tile.regions.size(); ++at) {
    const auto& region = tile.regions[at];
    // Regions lie flat, one after the other: the name number of region 2 is at 7 * 2 + 3 = 17.
    const auto field = [&](std::size_t offset) { return numbers[7 * at + offset]; };
    CHECK(field(0) == region.address);
    CHECK(field(1) == region.size);
    CHECK(data["categories"][field(2).get<std::size_t>()] == region.category);
    CHECK(data["names"][field(3).get<std::size_t>()] == region.name);
    CHECK(field(4).get<std::int64_t>() ==
          (region.tensor ? static_cast<std::int64_t>(*region.tensor) : -1));
    CHECK(field(5) == region.live_from);
    // An all-ones `live_until` marks a region kept to the end; the page shows it as -1, the same
    // mark it uses for a missing tensor.
    CHECK(field(6).get<std::int64_t>() == (region.live_until == ~std::uint64_t{0}
                                               ? -1
                                               : static_cast<std::int64_t>(region.live_until)));
  }
}

} // namespace

TEST_CASE("the page's data is the memory profile, region for region", "[memory map]") {
  Fixture fixture;
  // A region kept to the end and one without a tensor, as the profile has them.
  auto& regions = fixture.memory.tiles[5].regions;
  regions.back().live_until = ~std::uint64_t{0};
  regions.back().tensor.reset();
  std::string page;
  vorn_memory_map::write_memory_page(vorn_text::append_to(page), fixture.outline, fixture.memory,
                                     "demo.json");
  const auto data = nlohmann::json::parse(embedded_data(page));

  CHECK(data["title"] == "demo.json");
  CHECK(data["memory_base"] == fixture.memory.memory_base);
  CHECK(data["memory_size"] == fixture.memory.memory_size);
  const auto phases = fixture.program.graph.schedule.phases.size();
  REQUIRE(data["phases"].size() == phases);
  CHECK(data["phases"][0][0] == "Exchange");
  CHECK(data["phases"][1] == nlohmann::json::array({"Compute", "gemm_f32_accumulate"}));
  REQUIRE(data["tiles"].size() == fixture.memory.tiles.size());

  std::size_t count = 0;
  std::uint64_t highest = 0;
  for (std::size_t index = 0; index < fixture.memory.tiles.size(); ++index) {
    const auto& tile = fixture.memory.tiles[index];
    const auto& row = data["tiles"][index];
    CHECK(row[0] == tile.logical_tile);
    CHECK(row[1] == tile.physical_tile);
    // Computed afresh from the edited profile, so the region now kept to the end counts in the
    // expected peak.
    const auto peak = vorn_analysis::memory_peak(tile, phases);
    CHECK(row[2] == peak.bytes);
    CHECK(row[3] == peak.phase);
    highest = std::max(highest, peak.bytes);
    check_regions(data, row[4], tile);
    count += tile.regions.size();
  }
  CHECK(data["region_count"] == count);
  // `fullest` is a position in `tiles`. Comparing its bytes rather than the position accepts any
  // of several tiles that tie for the highest peak.
  const auto fullest = data["fullest"].get<std::size_t>();
  CHECK(data["tiles"][fullest][2] == highest);
  CHECK(count_closing_scripts(page) == 2);
}

TEST_CASE("a large profile's page keeps each tile's regions apart, and only numbers there",
          "[memory map]") {
  Fixture fixture;
  // One tile with enough regions to pass the bound, named to break out.
  auto& crowded = fixture.memory.tiles[3].regions;
  crowded.front().name = "</script><script>alert(1)</script>";
  // A separate copy is needed because inserting a vector's own range into itself is not allowed.
  // It is taken after the renaming, so each repetition carries the hostile name.
  const auto original = crowded;
  // Grows by whole copies, so the final count may pass 300,000 by less than one copy.
  while (crowded.size() < 300'000) {
    crowded.insert(crowded.end(), original.begin(), original.end());
  }
  std::string page;
  vorn_memory_map::write_memory_page(vorn_text::append_to(page), fixture.outline, fixture.memory,
                                     "big.json");
  const auto data = nlohmann::json::parse(embedded_data(page));
  const auto& tiles = fixture.memory.tiles;
  REQUIRE(data["tiles"].size() == tiles.size());
  // In this form each tile's regions have a script element of their own: 24 tiles would give 26
  // closing tags.
  CHECK(count_closing_scripts(page) == 2 + tiles.size());
  for (std::size_t position = 0; position < tiles.size(); ++position) {
    INFO("tile position " << position);
    const auto& row = data["tiles"][position];
    CHECK(row[0] == tiles[position].logical_tile);
    // Here the row holds the number of regions, where the smaller page holds the region numbers
    // themselves.
    CHECK(row[4] == tiles[position].regions.size());
    const std::string open =
        "<script type=\"application/json\" id=\"memory-regions-" + std::to_string(position) + "\">";
    const auto start = page.find(open);
    REQUIRE(start != std::string::npos);
    const auto end = page.find("</script>", start);
    const auto table = page.substr(start + open.size(), end - start - open.size());
    // The minus sign is allowed for the -1 marks. Without quotes or letters no name can be in the
    // table; names are reached by number through the shared data element.
    CHECK(table.find_first_not_of("0123456789,-[]") == std::string::npos);
    check_regions(data, nlohmann::json::parse(table), tiles[position]);
  }
  // The data element's JSON is what memory_page_data gives.
  CHECK(embedded_data(page) == [&] {
    auto json = vorn_memory_map::memory_page_data(fixture.outline, fixture.memory, "big.json");
    std::string escaped;
    for (const char c : json) {
      escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
    }
    return escaped;
  }());
}

TEST_CASE("hostile names stay data inside the page", "[memory map]") {
  Fixture fixture;
  // Ends in malformed UTF-8: 0xff can't begin a character, and 0xc3 needs a continuation byte,
  // which 0x28, a '(', is not.
  const std::string hostile =
      "</script><img src=x onerror=\"alert(1)\"></SCRIPT ><!-- \x01\"\\ \xff\xc3\x28";
  fixture.memory.tiles[0].regions[0].name = hostile;
  fixture.memory.tiles[0].regions[1].category = "<b>";
  std::string page;
  vorn_memory_map::write_memory_page(vorn_text::append_to(page), fixture.outline, fixture.memory,
                                     "</title><script>");
  // Only the template's own elements close; no '<' of a name is in the page.
  CHECK(count_closing_scripts(page) == 2);
  CHECK(page.find("<img") == std::string::npos);
  CHECK(page.find("<!-- ") == std::string::npos);
  CHECK(page.find("<b>") == std::string::npos);
  const auto data = nlohmann::json::parse(embedded_data(page));
  CHECK(data["title"] == "</title><script>");
  const auto name = data["names"][data["tiles"][0][4][3].get<std::size_t>()].get<std::string>();
  // Each of the two bad bytes comes back as U+FFFD (ef bf bd), while the '(' after them survives.
  CHECK(name == "</script><img src=x onerror=\"alert(1)\"></SCRIPT ><!-- \x01\"\\ "
                "\xef\xbf\xbd\xef\xbf\xbd(");
  // Index 7 + 2 is the category number of region 1, the second group of seven.
  CHECK(data["categories"][data["tiles"][0][4][7 + 2].get<std::size_t>()] == "<b>");
}

TEST_CASE("the memory JSON holds every region of every tile, or of one", "[memory map][json]") {
  Fixture fixture;
  auto& region = fixture.memory.tiles[4].regions.front();
  region.name = "name \"q\" </script> \x01";
  region.tensor.reset();
  region.live_until = ~std::uint64_t{0};
  // An empty `only` asks for all tiles and 4 for one; the region edited above is in tile 4, so
  // both passes meet it.
  for (const auto only : {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(4)}) {
    std::string out;
    vorn_memory_map::write_memory_json(fixture.memory, only, vorn_text::append_to(out));
    const auto json = nlohmann::json::parse(out);
    CHECK(json["memory_base"] == fixture.memory.memory_base);
    CHECK(json["memory_size"] == fixture.memory.memory_size);
    REQUIRE(json["tiles"].size() == (only ? 1 : fixture.memory.tiles.size()));
    for (const auto& tile : json["tiles"]) {
      // Finds the expected tile by using the logical number as a position, which holds only while
      // the fixture's tiles are in logical order from 0.
      const auto& expected = fixture.memory.tiles.at(tile["logical_tile"].get<std::size_t>());
      CHECK(tile["physical_tile"] == expected.physical_tile);
      REQUIRE(tile["regions"].size() == expected.regions.size());
      for (std::size_t index = 0; index < expected.regions.size(); ++index) {
        const auto& shown = tile["regions"][index];
        const auto& kept = expected.regions[index];
        CHECK(shown["address"] == kept.address);
        CHECK(shown["size"] == kept.size);
        CHECK(shown["category"] == kept.category);
        CHECK(shown["name"] == kept.name);
        // A missing tensor is null here, not the page's -1.
        CHECK(shown["tensor"] == (kept.tensor ? nlohmann::json(*kept.tensor) : nlohmann::json()));
        CHECK(shown["live_from"] == kept.live_from);
        // The kept-to-the-end mark stays the full unsigned value, 18446744073709551615, in this
        // output.
        CHECK(shown["live_until"] == kept.live_until);
      }
    }
  }
}
