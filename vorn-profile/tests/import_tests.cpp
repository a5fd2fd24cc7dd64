// vorn-profile import: a host result as a runtime hands it back becomes the
// run file the simulated device would have written, and one that does not
// match its program is refused.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>

#include <catch2/catch.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vorn_profile_testing::make_demo;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

vorn_model::Run read(const std::string& path) {
  const auto bytes = slurp(path);
  auto run = vorn_files::read_run(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  REQUIRE(run.has_value());
  return std::move(*run);
}

} // namespace

TEST_CASE("import makes a run file of a board's host result", "[tool][import]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  for (const bool pairs : {false, true}) {
    INFO((pairs ? "pairs" : "boundaries"));
    // The simulated device stands in for a board: its run's host result is
    // what a runtime hands back.
    std::vector<std::string> simulate{
        "simulate", program, "--granularity",         "step",   "--jitter",
        "30",       "-o",    scratch / "device.vrun", "--force"};
    if (pairs) {
      simulate.emplace_back("--pair-samples");
    }
    REQUIRE(scratch.run(simulate).exit_code == 0);
    const auto device = read(scratch / "device.vrun");
    scratch.write("host.bin", std::string(device.host_result.begin(), device.host_result.end()));

    std::vector<std::string> import{"import",
                                    program,
                                    scratch / "host.bin",
                                    "--granularity",
                                    "step",
                                    "--output-offset",
                                    std::to_string(device.output_offset),
                                    "--clock-hz",
                                    std::to_string(device.clock_hz),
                                    "-o",
                                    scratch / "imported.vrun",
                                    "--force"};
    if (pairs) {
      import.emplace_back("--pair-samples");
    }
    const auto imported = scratch.run(import);
    INFO(imported.err);
    REQUIRE(imported.exit_code == 0);
    const auto run = read(scratch / "imported.vrun");
    CHECK(run.tiles == device.tiles);
    CHECK(run.host_result == device.host_result);
    CHECK(run.program_sha256 == device.program_sha256);
    CHECK(run.clock_hz == device.clock_hz);
    CHECK_FALSE(run.device.has_value());
    CHECK(scratch.run({"decode", program, scratch / "imported.vrun"}).out ==
          scratch.run({"decode", program, scratch / "device.vrun"}).out);

    // Told another granularity or where the profile area starts wrongly, the
    // counters do not fit the program's steps: refused, nothing written.
    auto coarser = import;
    coarser[4] = "phase";
    coarser[coarser.size() - (pairs ? 3 : 2)] = scratch / "never.vrun";
    const auto refused = scratch.run(coarser);
    CHECK(refused.exit_code == 65);
    CHECK_THAT(refused.err, Catch::Contains("host.bin"));
    CHECK_FALSE(fs::exists(scratch / "never.vrun"));
  }
}
