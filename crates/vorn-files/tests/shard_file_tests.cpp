// A board's shard reads back exactly, and a shard cut short, damaged or of
// another kind is refused, never misread.
#include <vorn/files.hpp>
#include <vorn/shard_file.hpp>

#include <catch2/catch.hpp>

#include <string>
#include <vector>

namespace {

using namespace vorn_analysis;

// A filled shard is the base of both tests: written turns it into bytes, read turns them back, and
// the tests either write the result again to compare or damage the bytes and look at the error.
// The board has two synchronizations, so the lists in `free` hold two entries, a match that the
// reader checks. The figures fit together too: tile 7 is busy 4000 cycles against a median of
// 2800, which gives the excess of 1200 and the edit of -1200. The clock's digits and the board's
// number appear in the damage cases and must change together with them.
vorn_files::BoardShard sample() {
  const BoardFree free{
      .arrivals = {10, 500}, .last_tiles = {3, 7}, .ready = {130, 620}, .length = 900};
  Finding finding{.kind = Finding::Kind::SlowTile,
                  .title = "tile 7 is slow in phase 5 (gemm \"f32\")",
                  .evidence = "busy 4000 cycles </script>\x01\xff",
                  .edit = "--tile 7:5:-1200",
                  .saving = 1100,
                  .tile = 7,
                  .phase = 5,
                  .kernel = "gemm",
                  .figures = {{"busy", 4000}, {"median", 2800}},
                  .members = {{.tile = 7, .busy = 4000, .excess = 1200, .saving_alone = 1100}}};
  return {.board = 2,
          .program_sha256 = std::string(64, 'a'),
          .run_sha256 = std::string(64, 'b'),
          .clock_hz = 1'330'000'000,
          .run = {.length = 1000,
                  .synchronizations = {{.arrival = 10, .last_tile = 3, .release = 140},
                                       {.arrival = 520, .last_tile = 7, .release = 640}},
                  .path = {{.tile = 7, .start = 140, .end = 520, .phase = 5, .name = "gemm"}},
                  .own_cost = 120,
                  .device =
                      vorn_model::PodBoardRecord{
                          .board = 2,
                          .start = 4000,
                          .drift_ppm = -13,
                          .holds = {{.phase = 0, .epoch = 0, .release = 140, .link_cycles = 0}}}},
          .free = free,
          .findings = {{.finding = {.kind = PodFinding::Kind::SlowTile,
                                    .board = 2,
                                    .title = "tile 2/7 is slow",
                                    .evidence = "alone",
                                    .edit = "--tile 2/7:5:-1200",
                                    .saving = 0,
                                    .finding = finding,
                                    .figures = finding.figures},
                        .free = free}},
          .fixed_length = 880,
          .replays = {{.factor = {.numerator = 9, .denominator = 10}, .free = free}}};
}

std::string written(const vorn_files::BoardShard& shard) {
  std::string bytes;
  vorn_files::write_shard(shard, bytes);
  return bytes;
}

// The span only refers to `bytes`. Passing a temporary, as in read(written(bare)), still works
// because it lives until the end of the full expression and so through the whole call.
vorn_runtime::Result<vorn_files::BoardShard> read(const std::string& bytes) {
  return vorn_files::read_shard(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

} // namespace

TEST_CASE("a shard reads back equal to what was written", "[files][shard]") {
  const auto bytes = written(sample());
  const auto shard = read(bytes);
  REQUIRE(shard.has_value());
  // Equality is judged by writing the shard that was read and comparing bytes, which also needs
  // the writer to give the same bytes for the same content.
  CHECK(written(*shard) == bytes);
  // Checked directly on the innermost finding, because its evidence holds a closing tag, a control
  // character and a byte that is not UTF-8, which must come back unaltered.
  CHECK(shard->findings.at(0).finding.finding->evidence ==
        sample().findings[0].finding.finding->evidence);
  CHECK(shard->run.device->drift_ppm == -13);
  // The second round leaves out the optional and repeatable parts, so that absent values and empty
  // lists are read back as such. `free` stays, since its lists must still match the two
  // synchronizations.
  auto bare = sample();
  bare.run.device.reset();
  bare.findings.clear();
  bare.fixed_length.reset();
  bare.replays.clear();
  const auto read_bare = read(written(bare));
  REQUIRE(read_bare.has_value());
  CHECK(written(*read_bare) == written(bare));
}

TEST_CASE("a shard cut short, damaged or of another kind is refused", "[files][shard]") {
  const auto valid = written(sample());
  // XOR with 0x10 flips a single bit, so the byte is sure to change. Version byte 1 becomes 0x11,
  // which is the 17 expected below, and the clock's leading '1' (0x31) becomes '!' (0x21).
  const auto flipped = [&](std::size_t at) {
    auto bytes = valid;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
  };
  std::string pod_file;
  // A default pod written by its own writer is a proper file of another kind, so its opening bytes
  // are what gives it away.
  vorn_files::write_pod({}, pod_file);
  // The body rewritten with its checksum made good again: the body's own
  // checks still refuse it.
  auto inconsistent = sample();
  // `ready` drops to one entry while the run still has two synchronizations.
  inconsistent.free.ready.pop_back();
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The expected messages also fix the order of the checks. A body cut by 7 bytes no longer fits
  // its checksum either, yet it must be reported as cut short, so the length is looked at before
  // the checksum. The kind is settled first: a run file's magic in front of otherwise intact shard
  // bytes is refused for the magic.
  const std::vector<Case> cases{
      {"empty", "", "does not start with \"VORN-SHD\""},
      {"a pod file", pod_file, "does not start with \"VORN-SHD\""},
      {"a run file's magic", "VORN-RUN" + valid.substr(8), "does not start with \"VORN-SHD\""},
      {"cut inside the header", valid.substr(0, 30), "cut short: 30 bytes"},
      {"cut inside the body", valid.substr(0, valid.size() - 7), "(cut short)"},
      {"a byte after the body", valid + "x", "it holds"},
      {"another version", flipped(8), "version 17"},
      {"reserved bytes set", flipped(13), "reserved bytes"},
      {"a flipped bit in the checksum", flipped(40), "checksum does not match"},
      {"a flipped bit in the body's numbers", flipped(valid.find("1330000000")),
       "checksum does not match"},
      {"a flipped bit in the body's last byte", flipped(valid.size() - 2),
       "checksum does not match"},
      {"free run lists that do not match the board's synchronizations", written(inconsistent),
       "not one for each of the board's 2 pod synchronizations"},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto shard = read(test.bytes);
    REQUIRE_FALSE(shard.has_value());
    // The combined matcher needs both texts in one message: the general refusal and the case's own
    // reason.
    CHECK_THAT(to_string(shard.error()),
               Catch::Contains("not a shard vorn can read") && Catch::Contains(test.message));
  }
}
