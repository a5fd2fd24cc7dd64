// The run page's data holds the run's own figures: every wait is the
// release minus the tile's arrival, the planted straggler's synchronization
// is released by it with the saving a replay gives, the path covers the run;
// and no text in the data can close the script element it sits in.
#include <vorn/run_page.hpp>
#include <vorn/testing/simulated_run.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

namespace {

using vorn_runtime::ProfileGranularity;

struct Page {
  vorn_runtime::testing::SimulatedRun simulated;
  vorn_timeline::Timeline timeline;
  vorn_analysis::RunShape shape;
  vorn_analysis::Analysis analysis;
  vorn_analysis::Diagnosis diagnosis;

  explicit Page(vorn_workload::DeviceOptions device)
      : simulated(std::move(device),
                  {.seed = 5, .tiles = 24, .layers = 2, .granularity = ProfileGranularity::Phase}),
        timeline(*vorn_timeline::Timeline::build(simulated.run(), vorn_timeline::TimeUnit::Cycles)),
        shape(*vorn_analysis::RunShape::of(timeline)),
        analysis(*vorn_analysis::analyse(timeline, *simulated.program().memory_profile(), 3)),
        diagnosis(vorn_analysis::diagnose(shape, analysis, 0x9c000)) {}

  [[nodiscard]] vorn_run_page::RunPageInput input(std::string_view title) const {
    return {.title = title,
            .provenance = "seed 3",
            .analysis = analysis,
            .shape = shape,
            .diagnosis = diagnosis,
            .memory_size = 0x9c000,
            .memory_page = "memory.html"};
  }
};

vorn_workload::DeviceOptions planted() {
  vorn_workload::DeviceOptions options;
  options.slow_tiles = {{7, 5, 30000}};
  options.jitter_per_mille = 30;
  options.seed = 3;
  return options;
}

} // namespace

TEST_CASE("the run page's data holds the run's waits, straggler, saving and path", "[run_page]") {
  const Page page(planted());
  const auto data = nlohmann::json::parse(vorn_run_page::run_page_data(page.input("run.vrun")));
  const auto& tiles = data["tiles"];
  REQUIRE(tiles.size() == 2 * page.timeline.tiles().size());

  // Every wait is the device's own: release minus arrival.
  const auto& truth = page.simulated.device().synchronizations;
  REQUIRE(data["syncs"].size() == truth.size());
  for (std::size_t sync = 0; sync < truth.size(); ++sync) {
    const auto& row = data["syncs"][sync];
    CHECK(row[0] == truth[sync].phase);
    CHECK(row[1] == truth[sync].epoch);
    CHECK(row[2] == truth[sync].release);
    for (const auto& [tile, arrival] : truth[sync].arrivals) {
      const auto position = *page.simulated.run().run_tile_of(tile);
      CHECK(data["waits"][sync][position] == truth[sync].release - arrival);
    }
  }

  // The synchronization after the planted phase is released by the planted
  // tile, and fixing it saves what the replay of that fix gives.
  std::size_t after = 0;
  while (data["syncs"][after][0] <= 5) {
    ++after;
  }
  const auto& row = data["syncs"][after];
  CHECK(tiles[2 * row[4].get<std::size_t>()] == 7);
  vorn_analysis::Edits edits;
  edits.fix_synchronization = static_cast<std::uint32_t>(after);
  const auto replayed = vorn_analysis::replay(page.shape, edits).timing.length;
  CHECK(row[6].get<std::int64_t>() ==
        static_cast<std::int64_t>(page.timeline.run_cycles() - replayed));
  CHECK(row[6].get<std::int64_t>() > 0);

  // The path covers the run; the findings come first as the summary has them.
  std::uint64_t covered = 0;
  for (const auto& segment : data["path"]) {
    covered += segment[2].get<std::uint64_t>() - segment[1].get<std::uint64_t>();
  }
  CHECK(covered == data["run_cycles"].get<std::uint64_t>());
  REQUIRE_FALSE(data["findings"].empty());
  CHECK(data["findings"][0]["kind"] == "slow_tile");
  CHECK(data["findings"][0]["tile"] == 7);
  CHECK(data["memory"].size() == page.analysis.memory.size());
  CHECK(data["memory_page"] == "memory.html");
}

TEST_CASE("no text in the run page's data closes its script element", "[run_page]") {
  const Page page(planted());
  const std::string hostile = "</script><img src=x onerror=alert(1)>\x01\xff\"\\";
  std::string html;
  vorn_run_page::write_run_page(html, page.input(hostile));
  const auto open = html.find("<script type=\"application/json\" id=\"run-data\">");
  REQUIRE(open != std::string::npos);
  const auto start = html.find('>', open) + 1;
  const auto end = html.find("</script>", start);
  REQUIRE(end != std::string::npos);
  const auto embedded = html.substr(start, end - start);
  CHECK(embedded.find('<') == std::string::npos);
  const auto data = nlohmann::json::parse(embedded);
  // Invalid UTF-8 becomes U+FFFD; everything else survives.
  CHECK(data["title"] == "</script><img src=x onerror=alert(1)>\x01\xef\xbf\xbd\"\\");
}
