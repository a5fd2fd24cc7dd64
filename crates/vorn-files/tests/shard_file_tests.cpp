// A board's shard reads back exactly, its findings told from their numbers;
// and a shard cut short, damaged, of another kind, or whose numbers break a
// rule of a board's run although its checksum is good, is refused, never
// misread.
#include <vorn/files.hpp>
#include <vorn/shard_file.hpp>
#include <vorn/testing/sealed_shard.hpp>

#include <catch2/catch.hpp>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vorn_analysis;

/// Board 2 of a pod: 16 tiles, 8 phases, two pod synchronizations, a slow
/// tile that held the board back and two tiles slow together.
vorn_files::BoardShard sample() {
  // The board run without waiting for the pod: one arrival, last tile and ready time for each of
  // the two synchronizations in run below. Each is ready 120 cycles after its arrival (10 to 130,
  // 500 to 620), and the length of 900 is the bound that fixed_length and the findings' own
  // lengths are held to.
  const BoardFree free{
      .arrivals = {10, 500}, .last_tiles = {3, 7}, .ready = {130, 620}, .length = 900};
  // The numbers have to agree with each other or the reader refuses them: the excess of 1200 is
  // busy 4000 less the median 2800, and a lone tile's saving_alone equals the saving of its
  // finding.
  const auto lone = slow_tile_finding(
      {.phase = 5,
       .kernel = "gemm",
       .median = 2800,
       .members = {{.tile = 7, .busy = 4000, .excess = 1200, .saving_alone = 110}},
       .saving = 110,
       .held_back = SlowTileParts::HeldBack{.cycles = 100, .phase = 6, .epoch = 0}});
  // Two members without a held_back part, so the reader also has to tell a finding where that part
  // is absent. The excesses are 800 - 500 and 700 - 500.
  const auto together =
      slow_tile_finding({.phase = 1,
                         .kernel = "gemm",
                         .median = 500,
                         .members = {{.tile = 9, .busy = 800, .excess = 300, .saving_alone = 50},
                                     {.tile = 2, .busy = 700, .excess = 200, .saving_alone = 40}},
                         .saving = 90,
                         .held_back = std::nullopt});
  // Tiles have to ascend without repeats; the tests below rely on 0 to 15 being present and on 16,
  // 40 and 99 being absent.
  std::vector<vorn_model::LogicalTile> tiles;
  for (vorn_model::LogicalTile tile = 0; tile < 16; ++tile) {
    tiles.push_back(tile);
  }
  // The run has to be consistent for the rule tests to break one thing at a time. The path's
  // stretches join end to start (0 to 140, 140 to 520, 520 to 1000) and end at the run's length.
  // The place in phase_kernels is the phase, and an empty name is a phase that runs no kernel, so
  // both findings' phases, 5 and 1, name "gemm". The fixed length of 880 is allowed because it is
  // not above the free length of 900.
  return {
      .board = 2,
      .pod_sha256 = std::string(64, 'c'),
      .program_sha256 = std::string(64, 'a'),
      .run_sha256 = std::string(64, 'b'),
      .clock_hz = 1'330'000'000,
      .program = {.tiles = tiles,
                  .phase_kernels = {"", "gemm", "", "gelu \"f32\"", "", "gemm", "", ""},
                  .operations_sha256 = vorn_files::operations_sha256({"load", "GEMM block"})},
      .run = {.length = 1000,
              .synchronizations = {{.arrival = 10, .last_tile = 3, .release = 140},
                                   {.arrival = 520, .last_tile = 7, .release = 640}},
              .path = {{.tile = 3, .start = 0, .end = 140, .phase = 0, .name = "synchronization"},
                       {.tile = 7, .start = 140, .end = 520, .phase = 5, .name = "gemm"},
                       {.tile = 7, .start = 520, .end = 1000, .phase = 6, .name = "exchange"}},
              .own_cost = 120,
              .device =
                  vorn_model::PodBoardRecord{
                      .board = 2,
                      .start = 4000,
                      .drift_ppm = -13,
                      .holds = {{.phase = 0, .epoch = 0, .release = 140, .link_cycles = 0}}}},
      .free = free,
      .findings = {{.finding = pod_slow_tile_finding(2, lone), .free = free},
                   {.finding = pod_slow_tile_finding(2, together), .free = free}},
      .fixed_length = 880,
      .replays = {{.factor = {.numerator = 9, .denominator = 10}, .free = free}}};
}

/// A board finding made as the board's analysis makes it: its texts told
/// from its parts.
Finding told(Finding finding) {
  // Building a fixture stops here if a finding's parts do not suffice for its texts, instead of
  // dereferencing an empty result.
  auto made = told_finding(std::move(finding));
  REQUIRE(made.has_value());
  return std::move(*made);
}

/// The board of a pod of one: sample()'s, with a finding of every kind other
/// than a slow tile, in this order: uneven work, an imbalanced phase, costly
/// synchronizations, a kernel on the path, memory.
vorn_files::BoardShard alone() {
  using Figures = std::vector<std::pair<std::string, std::uint64_t>>;
  // Leaves the texts empty, since told() makes them from the other parts, and leaves out the tile
  // and the light and heavy tile lists, which two of the kinds below set afterwards.
  const auto finding = [](Finding::Kind kind, std::optional<std::uint64_t> saving,
                          std::optional<std::uint32_t> phase, std::optional<std::string> kernel,
                          Figures figures, Edits edits) {
    return Finding{.kind = kind,
                   .title = {},
                   .evidence = {},
                   .edit = {},
                   .saving = saving,
                   .tile = std::nullopt,
                   .phase = phase,
                   .kernel = std::move(kernel),
                   .figures = std::move(figures),
                   .members = {},
                   .edits = std::move(edits)};
  };
  // Counts and lists have to match: phases is 2 for the two entries of balance, light_tiles is 2
  // for tiles 4 and 11, and heavy_tiles is 1 for tile 13. The averages also fit the 20% limits
  // named in the evidence, 300 being under 400 and 800 over 600 for a median of 500.
  auto uneven = finding(Finding::Kind::UnevenWork, 70, 1, "gemm",
                        {{"phases", 2},
                         {"median", 500},
                         {"light_tiles", 2},
                         {"heavy_tiles", 1},
                         {"light_busy", 300},
                         {"heavy_busy", 800}},
                        {.balance = {1, 5}});
  uneven.light_tiles = {4, 11};
  uneven.heavy_tiles = {13};
  // A memory finding needs a tile for its texts and carries no edits. Here 950 of 1000 bytes is
  // 95%.
  auto memory = finding(Finding::Kind::Memory, std::nullopt, 4, std::nullopt,
                        {{"bytes", 950}, {"capacity", 1000}, {"tiles_above_90_percent", 1}}, {});
  memory.tile = 6;
  // The order is what board_finding() and the cases' board_findings[n] messages count by, so a new
  // finding belongs at the end. Each kernel given with a phase is the one sample() lists for that
  // phase, and each set of edits is the one its kind calls for, such as balancing phase 3 for the
  // imbalanced phase 3.
  const std::vector<Finding> findings{
      uneven,
      finding(Finding::Kind::ImbalancedPhase, 60, 3, "gelu \"f32\"",
              {{"slowest", 900},
               {"median", 600},
               {"tiles_over", 5},
               {"working_tiles", 16},
               {"slow_tiles", 0}},
              {.balance = {3}}),
      finding(Finding::Kind::SynchronizationCost, 40, 2, std::nullopt,
              {{"synchronizations", 4}, {"synchronization_cycles", 300}, {"exchange_cycles", 100}},
              {.free_synchronization_phases = {2}}),
      finding(Finding::Kind::PathKernel, 50, std::nullopt, "gemm",
              {{"path_cycles", 600}, {"run_cycles", 1000}},
              {.kernels = {{"gemm", {.numerator = 9, .denominator = 10}}}}),
      memory,
  };
  // sample()'s two slow tile findings stay in front, so the board's own findings start at position
  // 2. They reuse the free run of the shard, which keeps their lengths within its 900 cycles.
  auto shard = sample();
  for (const auto& each : findings) {
    shard.findings.push_back(
        {.finding = pod_board_finding(shard.board, told(each)), .free = shard.free});
  }
  return shard;
}

/// The board finding at `index` among alone()'s board findings.
Finding& board_finding(vorn_files::BoardShard& shard, std::size_t index) {
  // Skips the two slow tile findings. The reference points into the shard's list, so it must not
  // be kept across an insertion into findings.
  return *shard.findings[2 + index].finding.finding;
}

std::string written(const vorn_files::BoardShard& shard) {
  std::string bytes;
  vorn_files::write_shard(shard, bytes);
  return bytes;
}

// Views the string's bytes as unsigned without copying them, so the string has to live until
// read_shard returns.
vorn_runtime::Result<vorn_files::BoardShard> read(const std::string& bytes) {
  return vorn_files::read_shard(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

/// A rule a shard's numbers obey, broken: how, and what the reader says.
struct RuleCase {
  // The name labels a failing case, the edit changes a valid shard in place, and the message is
  // matched as the text that comes straight after "board 2: ".
  std::string name;
  std::function<void(vorn_files::BoardShard&)> edit;
  std::string message;
};

/// Each case's edit made to a shard of `fixture`, written whole (so that its
/// checksum is good) and read: refused, naming board 2 and the field.
void check_refused(const std::vector<RuleCase>& cases,
                   const std::function<vorn_files::BoardShard()>& fixture) {
  // The fixture is made anew for each case, so no edit carries over into the next.
  for (const auto& test : cases) {
    INFO(test.name);
    auto shard = fixture();
    test.edit(shard);
    const auto read_back = read(written(shard));
    // A check rather than a requirement, so a shard that is wrongly accepted does not hide the
    // cases after it. The condition below then keeps error() from being asked of a result that
    // holds a shard.
    CHECK_FALSE(read_back.has_value());
    if (!read_back) {
      CHECK_THAT(to_string(read_back.error()),
                 Catch::Contains("not a shard vorn can read: board 2: " + test.message));
    }
  }
}

} // namespace

TEST_CASE("a shard reads back equal to what was written", "[files][shard]") {
  const auto bytes = written(sample());
  const auto shard = read(bytes);
  REQUIRE(shard.has_value());
  // Writing the shard again and comparing bytes covers whatever write_shard puts in the file. The
  // two fields after it are looked at directly: a negative number, and a kernel name with quotes
  // in it.
  CHECK(written(*shard) == bytes);
  CHECK(shard->run.device->drift_ppm == -13);
  CHECK(shard->program.phase_kernels[3] == "gelu \"f32\"");
  // The optional parts are left out. The findings and the fixed length have to go together,
  // because a fixed length without findings is refused, and so are findings without a fixed
  // length.
  auto bare = sample();
  bare.run.device.reset();
  bare.findings.clear();
  bare.fixed_length.reset();
  bare.replays.clear();
  const auto read_bare = read(written(bare));
  REQUIRE(read_bare.has_value());
  CHECK(written(*read_bare) == written(bare));
}

TEST_CASE("a shard's findings cross as numbers and are told again by the reader",
          "[files][shard]") {
  // The texts a worker put in its findings never reach the file: the reader
  // tells each finding from its numbers and its phase's kernel.
  auto planted = sample();
  // The texts are planted in both places that hold them, the pod's finding and the board finding
  // inside it, since either could leak into the file.
  auto& finding = planted.findings[0].finding;
  finding.title = "\x1b]0;owned\x07 tile";
  finding.edit = "--tile 2/7:5:-1200; touch FILE";
  finding.evidence = "\u202e reversed";
  finding.finding->title = finding.title;
  finding.finding->edit = finding.edit;
  const auto bytes = written(planted);
  // "slow" stands for the genuine texts, such as "is slow in phase 5": those stay out of the file
  // as well as the planted ones.
  for (const auto* text : {"owned", "touch", "reversed", "slow", "\"title\"", "\"edit\""}) {
    INFO(text);
    CHECK(bytes.find(text) == std::string::npos);
  }
  const auto shard = read(bytes);
  REQUIRE(shard.has_value());
  REQUIRE(shard->findings.size() == 2);
  const auto& lone = shard->findings[0].finding;
  CHECK(lone.kind == PodFinding::Kind::SlowTile);
  CHECK(lone.board == 2);
  // The pod's texts name a tile by board and tile, 2/7, while the board finding within says tile
  // 7. The edit's -1200 is the excess taken off again, 2800 - 4000.
  CHECK(lone.title == "tile 2/7 is slow in phase 5 (gemm)");
  CHECK(lone.edit == "--tile 2/7:5:-1200");
  CHECK(lone.evidence == "busy 4000 cycles against the phase's median 2800: 1200 over (slow: "
                         "more than 5.0% over); it arrived last at phase 6 epoch 0 and held the "
                         "board back 100 cycles");
  CHECK(lone.finding->title == "tile 7 is slow in phase 5 (gemm)");
  CHECK(lone.finding->edit == "--tile 7:5:-1200");
  CHECK(lone.finding->saving == 110);
  CHECK(lone.figures == sample().findings[0].finding.figures);
  const auto& together = shard->findings[1].finding;
  // The members keep the order they were given in, tile 9 before tile 2, and each gets its own
  // edit, -300 and -200.
  CHECK(together.title == "tiles 2/9, 2/2 are slow together in phase 1 (gemm)");
  CHECK(together.edit == "--tile 2/9:1:-300 --tile 2/2:1:-200");
  CHECK(together.finding->members == sample().findings[1].finding.finding->members);
  CHECK(together.finding->evidence == sample().findings[1].finding.finding->evidence);
}

TEST_CASE("a pod of one's board findings cross as numbers and are told as the board tells them",
          "[files][shard]") {
  auto planted = alone();
  // Texts a worker put in the findings never reach the file.
  for (std::size_t index = 0; index < 5; ++index) {
    // Positions 2 to 6 are the board's own findings; the two slow tile findings before them keep
    // their texts.
    auto& finding = planted.findings[2 + index].finding;
    finding.title = finding.finding->title = "\x1b]0;owned\x07";
    finding.evidence = finding.finding->evidence = "\u202e reversed";
    finding.edit = finding.finding->edit = "--balance 1; touch FILE";
  }
  const auto bytes = written(planted);
  // Longer phrases than in the test above, because figure names and kinds such as "slow_tiles" and
  // "imbalanced_phase" do belong in these bytes.
  for (const auto* text : {"owned", "touch", "reversed", "is imbalanced", "near its memory",
                           "\"title\"", "\"edit\""}) {
    INFO(text);
    CHECK(bytes.find(text) == std::string::npos);
  }
  const auto shard = read(bytes);
  REQUIRE(shard.has_value());
  CHECK(written(*shard) == bytes);
  const auto expected = alone();
  REQUIRE(shard->findings.size() == expected.findings.size());
  // The titles and edits are spelled out as well as compared with the fixture's. The fixture's
  // texts come from told_finding too, so a changed wording could alter both sides alike and pass
  // that comparison alone.
  struct Case {
    std::size_t index;
    Finding::Kind kind;
    std::string title;
    std::string edit;
  };
  // The kernel of a phase's finding is named by the program's phase.
  const std::vector<Case> cases{
      {0, Finding::Kind::UnevenWork, "the program splits the work of gemm unevenly across tiles",
       "--balance 1 --balance 5"},
      {1, Finding::Kind::ImbalancedPhase, "phase 3 (gelu \"f32\") is imbalanced", "--balance 3"},
      {2, Finding::Kind::SynchronizationCost, "synchronizations dominate exchange phase 2",
       "(synchronizations of phase 2 free)"},
      {3, Finding::Kind::PathKernel, "gemm takes 60.0% of the critical path", "--kernel gemm=0.9"},
      {4, Finding::Kind::Memory, "tile 6 is near its memory's end", ""},
  };
  // The index counts the board's own findings, so 2 is added to pass the slow tile findings.
  for (const auto& test : cases) {
    const auto& read_back = shard->findings[2 + test.index].finding;
    const auto& made = expected.findings[2 + test.index].finding;
    INFO(made.title);
    CHECK(read_back.kind == PodFinding::Kind::Board);
    CHECK(read_back.board == 2);
    REQUIRE(read_back.finding.has_value());
    CHECK(read_back.finding->kind == test.kind);
    CHECK(read_back.title == test.title);
    CHECK(read_back.edit == test.edit);
    CHECK(read_back.title == made.title);
    CHECK(read_back.evidence == made.evidence);
    CHECK(read_back.edit == made.edit);
    CHECK(read_back.saving == made.saving);
    CHECK(read_back.figures == made.figures);
    CHECK(read_back.finding->saving == made.finding->saving);
    CHECK(read_back.finding->kernel == made.finding->kernel);
    CHECK(read_back.finding->tile == made.finding->tile);
    CHECK(read_back.finding->phase == made.finding->phase);
    CHECK(read_back.finding->edits.balance == made.finding->edits.balance);
  }
  // The longest of the texts, checked whole: the median of 500 and the averages 300 and 800 come
  // from the figures, and the tiles named in brackets come from light_tiles and heavy_tiles.
  CHECK(shard->findings[2].finding.evidence ==
        "in all 2 of its phases (1, 5), against a median of 500 cycles: 2 tiles (4, 11), more "
        "than 20.0% below it in every one, do 300 on average; 1 tiles (13), more than 20.0% "
        "above it in every one, do 800 on average; the saving is balancing these phases (each "
        "working tile at the median), beyond fixing their slow tiles");
}

TEST_CASE("a pod of one's board findings that break a rule are refused, naming the board and the "
          "field",
          "[files][shard]") {
  // Gives a reference into the finding, so a case can assign a figure by its name. FAIL leaves by
  // an exception when the name is absent; the throw after it is not reached and only keeps that
  // path from ending without a return value.
  const auto figure = [](Finding& finding, std::string_view name) -> std::uint64_t& {
    for (auto& entry : finding.figures) {
      if (entry.first == name) {
        return entry.second;
      }
    }
    FAIL("no figure " << name);
    throw;
  };
  // The five accessors name the findings by their place in alone(). They return references into
  // the shard being edited, so a case's assignment changes what is then written.
  const auto uneven = [](auto& shard) -> Finding& { return board_finding(shard, 0); };
  const auto imbalanced = [](auto& shard) -> Finding& { return board_finding(shard, 1); };
  const auto costly = [](auto& shard) -> Finding& { return board_finding(shard, 2); };
  const auto path = [](auto& shard) -> Finding& { return board_finding(shard, 3); };
  const auto memory = [](auto& shard) -> Finding& { return board_finding(shard, 4); };
  // Messages count the board's own findings apart from the slow tiles, so findings[3] of the shard
  // is board_findings[1], and a copy added at the end is board_findings[5]. Where a finding's
  // edits depend on the field being broken, a case may change both, so that the reader stops at
  // the rule being tested and not at the mismatch between them.
  const std::vector<RuleCase> cases{
      {"a slow tile among them", [&](auto& shard) { uneven(shard).kind = Finding::Kind::SlowTile; },
       "board_findings[0].kind is slow_tile, which is never one of a board's own findings"},
      {"a pod wait among them", [&](auto& shard) { memory(shard).kind = Finding::Kind::PodWait; },
       "board_findings[4].kind is pod_wait, which is never one of a board's own findings"},
      {"a saving past the run", [&](auto& shard) { imbalanced(shard).saving = 5000; },
       "board_findings[1].saving is 5000, past the board's run of 1000 cycles"},
      {"a phase the program does not have", [&](auto& shard) { costly(shard).phase = 8; },
       "board_findings[2].phase is phase 8; the board's program has 8 phases"},
      {"a phase's finding in a phase that runs no kernel",
       [&](auto& shard) {
         // Balancing phase 2 is the matching edit for an imbalanced phase 2, so what is left to
         // refuse is that phase 2 has an empty kernel name.
         imbalanced(shard).phase = 2;
         imbalanced(shard).edits.balance = {2};
       },
       "board_findings[1].phase is phase 2, which runs no kernel"},
      {"a kernel the program does not run",
       [&](auto& shard) {
         // The control characters have to come back escaped in the message, as the four characters
         // \x1b, so that printing the error cannot send them to a terminal.
         path(shard).kernel = "\x1b]0;owned\x07";
         path(shard).edits.kernels[0].kernel = "\x1b]0;owned\x07";
       },
       "board_findings[3].kernel is \"\\x1b]0;owned\\x07\", which no phase of the board's "
       "program runs"},
      {"a tile the program does not have", [&](auto& shard) { memory(shard).tile = 40; },
       "board_findings[4].tile is tile 40"},
      {"a light tile the program does not have",
       [&](auto& shard) { uneven(shard).light_tiles = {4, 99}; },
       "board_findings[0].light_tiles[1] is tile 99"},
      {"light tiles out of order or repeated",
       [&](auto& shard) { uneven(shard).light_tiles = {11, 11}; },
       "board_findings[0].light_tiles[1] is not above the tile before it"},
      {"a fix of a kernel the program does not run",
       [&](auto& shard) { path(shard).edits.kernels[0].kernel = "load"; },
       "board_findings[3].edits.kernels[0].kernel is \"load\", which no phase"},
      {"a fix's factor without a denominator",
       [&](auto& shard) { path(shard).edits.kernels[0].factor.denominator = 0; },
       "board_findings[3].edits.kernels[0].factor has no denominator"},
      {"a fix balancing a phase the program does not have",
       [&](auto& shard) { uneven(shard).edits.balance = {1, 9}; },
       "board_findings[0].edits.balance[1] is phase 9"},
      {"a fix freeing synchronizations of a phase the program does not have",
       [&](auto& shard) { costly(shard).edits.free_synchronization_phases = {12}; },
       "board_findings[2].edits.free_synchronization_phases[0] is phase 12"},
      {"a synchronization's cost past the run",
       [&](auto& shard) {
         // The phase's free synchronizations are cleared so that the cost of 5000 is the one entry
         // in the edits; it is past the run of 1000 cycles.
         costly(shard).edits.free_synchronization_phases.clear();
         costly(shard).edits.synchronization_costs = {{0, 5000}};
       },
       "board_findings[2].edits.synchronization_costs[0].cycles is 5000, past the board's run"},
      {"a finding repeated", [](auto& shard) { shard.findings.push_back(shard.findings[3]); },
       "board_findings[5].kind is imbalanced_phase again for phase 3: one finding a kind and "
       "phase or kernel"},
      {"a kernel's finding repeated",
       [](auto& shard) { shard.findings.push_back(shard.findings[5]); },
       "board_findings[5].kind is path_kernel again for kernel \"gemm\""},
      {"a figure its texts need missing",
       [&](auto& shard) {
         // The reader makes the texts from the figures, so one missing figure leaves it nothing to
         // put in the sentence.
         std::erase_if(uneven(shard).figures,
                       [](const auto& entry) { return entry.first == "light_busy"; });
       },
       "board_findings[0] has no figure \"light_busy\", which a uneven_work finding's texts "
       "need"},
      {"no tile for memory", [&](auto& shard) { memory(shard).tile.reset(); },
       "board_findings[4] has no tile, which a memory finding's texts need"},
      {"a fix that is not its kind's", [&](auto& shard) { imbalanced(shard).edits.balance = {5}; },
       "board_findings[1] has edits (--balance 5) that are not the fix of a imbalanced_phase "
       "finding (--balance 3)"},
      {"a fix for memory, which has none", [&](auto& shard) { memory(shard).edits.balance = {5}; },
       "board_findings[4] has edits (--balance 5) that are not the fix of a memory finding ()"},
      {"tiles counted and listed apart",
       [&](auto& shard) { figure(uneven(shard), "light_tiles") = 3; },
       "board_findings[0] counts 3 light and 1 heavy tiles and lists 2 and 1"},
      {"uneven work of one phase",
       [&](auto& shard) {
         // Both numbers are brought to 1, so they agree with each other, and the finding is still
         // refused: one phase is not enough for uneven work.
         uneven(shard).edits.balance = {1};
         figure(uneven(shard), "phases") = 1;
       },
       "board_findings[0] balances 1 phases in its edits, not the 1 phases of its kernel"},
  };
  check_refused(cases, alone);
}

TEST_CASE("a shard cut short, damaged or of another kind is refused", "[files][shard]") {
  const auto valid = written(sample());
  // Flips a single bit by XOR with 0x10. On the version byte this turns 2 into 18, the number the
  // case below expects.
  const auto flipped = [&](std::size_t at) {
    auto bytes = valid;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
  };
  // A default pod written as a pod file gives a well-formed file of another kind, to be refused by
  // its first eight bytes.
  std::string pod_file;
  vorn_files::write_pod({}, pod_file);
  // The body's lists of another length, written with a good checksum.
  auto inconsistent = sample();
  // Leaves one ready time for two synchronizations. write_shard does not object, so the refusal
  // has to come from the reader.
  inconsistent.free.ready.pop_back();
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Each message tells which check stopped the reader. A wrong version and set reserved bytes are
  // named as such, not as a checksum failure, so those checks come before the checksum has a say.
  // The flip in the clock relies on 1330000000 being written in plain digits, as sample() gives
  // it.
  const std::vector<Case> cases{
      {"empty", "", "does not start with \"VORN-SHD\""},
      {"a pod file", pod_file, "does not start with \"VORN-SHD\""},
      {"a run file's magic", "VORN-RUN" + valid.substr(8), "does not start with \"VORN-SHD\""},
      {"cut inside the header", valid.substr(0, 30), "cut short: 30 bytes"},
      {"cut inside the body", valid.substr(0, valid.size() - 7), "(cut short)"},
      {"a byte after the body", valid + "x", "it holds"},
      {"another version", flipped(8), "version 18; this vorn reads version 2"},
      {"an older vorn-profile's", valid.substr(0, 8) + std::string("\x01", 1) + valid.substr(9),
       "version 1; this vorn reads version 2 (made by an older vorn-profile"},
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
    // Both parts have to be present: the common opening that says what was being read, and the
    // reason particular to the case.
    CHECK_THAT(to_string(shard.error()),
               Catch::Contains("not a shard vorn can read") && Catch::Contains(test.message));
  }
}

TEST_CASE("a shard whose numbers break a rule of a board's run is refused, naming the board and "
          "the field, though its checksum is good",
          "[files][shard]") {
  // Each shard is written whole by write_shard, so its checksum is good: only
  // the rules its numbers obey can refuse it.
  const auto lone = [](vorn_files::BoardShard& shard) -> Finding& {
    // The first finding is the lone slow tile 7 of phase 5, so the messages of cases that use this
    // start with findings[0].
    return *shard.findings[0].finding.finding;
  };
  // Looks only among the lone tile's figures, whose names include "excess" and "held_back_phase".
  // As in the test above, FAIL leaves by an exception before the throw is reached.
  const auto figure = [&](vorn_files::BoardShard& shard, std::string_view name) -> std::uint64_t& {
    for (auto& entry : lone(shard).figures) {
      if (entry.first == name) {
        return entry.second;
      }
    }
    FAIL("no figure " << name);
    throw;
  };
  // The values follow from sample(). An arrival at 700 is after its release at 640, and one at 100
  // is before the release at 140 of the synchronization before it. Inserting a copy of the second
  // stretch makes path[2] start at 140 where the one before it ends at 520. An excess of 1300 is
  // not 4000 - 2800, and a fixed finding's free length of 901 is one cycle over the free run's
  // 900.
  const std::vector<RuleCase> cases{
      {"an arrival after its release",
       [](auto& shard) { shard.run.synchronizations[1].arrival = 700; },
       "run.synchronizations[1].arrival is 700, after its release at 640"},
      {"an arrival before the release before it",
       [](auto& shard) { shard.run.synchronizations[1].arrival = 100; },
       "run.synchronizations[1].arrival is 100, before the synchronization before it"},
      {"a last tile the board does not have",
       [](auto& shard) { shard.run.synchronizations[0].last_tile = 60000; },
       "run.synchronizations[0].last_tile is tile 60000, which the board's program (16 tiles) "
       "does not have"},
      {"a release past the run's end",
       [](auto& shard) { shard.run.synchronizations[1].release = 1001; },
       "run.synchronizations[1].release is 1001, past the board's run of 1000 cycles"},
      {"a run shorter than its path", [](auto& shard) { shard.run.length = 900; },
       "run.length is 900; its critical path ends at 1000"},
      {"a path stretch repeated",
       [](auto& shard) { shard.run.path.insert(shard.run.path.begin() + 1, shard.run.path[1]); },
       "run.path[2].start is 140, not 520, where the stretch before it ends"},
      {"a path that starts late", [](auto& shard) { shard.run.path[0].start = 5; },
       "run.path[0].start is 5, not 0, where the run starts"},
      {"a path stretch of no length", [](auto& shard) { shard.run.path[1].end = 140; },
       "run.path[1].end is 140, not after its start"},
      {"a path stretch in a phase the program does not have",
       [](auto& shard) { shard.run.path[1].phase = 99; },
       "run.path[1].phase is phase 99; the board's program has 8 phases"},
      {"a path stretch of a tile the program does not have",
       [](auto& shard) { shard.run.path[1].tile = 16; }, "run.path[1].tile is tile 16"},
      {"a path stretch named neither a kernel nor a step",
       [](auto& shard) { shard.run.path[1].name = "\x1b]0;owned\x07"; },
       "run.path[1].name is \"\\x1b]0;owned\\x07\", neither a kernel"},
      {"a finding repeated", [](auto& shard) { shard.findings.push_back(shard.findings[0]); },
       "findings[2].members[0].tile is tile 7 of phase 5 again: a slow tile is one finding"},
      {"a finding of a phase that runs no kernel", [&](auto& shard) { lone(shard).phase = 2; },
       "findings[0].phase is phase 2, which runs no kernel"},
      {"a finding of a phase the program does not have",
       [&](auto& shard) { lone(shard).phase = 8; },
       "findings[0].phase is phase 8; the board's program has 8 phases"},
      {"a finding's tile the program does not have", [&](auto& shard) { lone(shard).tile = 40; },
       "findings[0].members[0].tile is tile 40"},
      {"a finding's excess not its busy time over the median",
       [&](auto& shard) { figure(shard, "excess") = 1300; },
       "findings[0].members[0].excess is 1300 cycles over busy 4000: not its excess over the "
       "median 2800"},
      {"a lone tile's saving past the run", [&](auto& shard) { lone(shard).saving = 5000; },
       "findings[0].members[0].saving_alone is 5000, past the board's run of 1000 cycles"},
      {"tiles' saving together past the run",
       [](auto& shard) { shard.findings[1].finding.finding->saving = 5000; },
       "findings[1].saving is 5000, past the board's run of 1000 cycles"},
      {"a finding held back in a phase the program does not have",
       [&](auto& shard) { figure(shard, "held_back_phase") = 12; },
       "findings[0].held_back.phase is phase 12"},
      {"a fix that makes the board longer",
       [](auto& shard) { shard.findings[1].free.length = 901; },
       "findings[1].free.length is 901: the board with its slow tile fixed is longer"},
      {"a fixed length of 2^32-1",
       [](auto& shard) { shard.fixed_length = std::numeric_limits<std::uint32_t>::max(); },
       "fixed_length is 4294967295, longer than the board's run alone, 900"},
      {"findings without a fixed length", [](auto& shard) { shard.fixed_length.reset(); },
       "fixed_length is missing"},
      {"a fixed length without findings", [](auto& shard) { shard.findings.clear(); },
       "fixed_length is given, for no finding"},
      {"a free run's arrivals out of order", [](auto& shard) { shard.free.arrivals[1] = 100; },
       "free.arrivals[1] is 100, ready at 620: not in order"},
      {"a free run ready before it arrived", [](auto& shard) { shard.free.ready[0] = 5; },
       "free.arrivals[0] is 10, ready at 5"},
      {"a free run that ends before its last synchronization",
       [](auto& shard) { shard.free.length = 600; },
       "free.length is 600, before its last pod synchronization at 620"},
      {"a replay's last tile the program does not have",
       [](auto& shard) { shard.replays[0].free.last_tiles[1] = 99; },
       "replays[0].free.last_tiles[1] is tile 99"},
      {"one factor replayed twice",
       [](auto& shard) {
         shard.replays.push_back(shard.replays[0]);
         // 18/20 is 9/10 in other terms, so the reader has to compare factors by value and not by
         // numerator and denominator.
         shard.replays[1].factor = {.numerator = 18, .denominator = 20};
       },
       "replays[1].factor is the factor of replays[0]"},
      {"a hash that is no SHA-256", [](auto& shard) { shard.pod_sha256 = "pod"; },
       "pod_sha256 is not a SHA-256"},
      {"an operations' hash in capitals",
       [](auto& shard) {
         // Only the letters a to f change, and the digits stay as they are. The result is the same
         // hash in value but no longer in the one spelling the file allows.
         for (auto& digit : shard.program.operations_sha256) {
           digit = static_cast<char>(std::toupper(digit));
         }
       },
       "program.operations_sha256 is not a SHA-256 in 64 lower-case hexadecimal digits"},
      {"a program's tiles out of order",
       [](auto& shard) { std::swap(shard.program.tiles[1], shard.program.tiles[2]); },
       "program.tiles[2] is not above the tile before it"},
      {"no clock", [](auto& shard) { shard.clock_hz = 0; }, "clock_hz is 0"},
  };
  check_refused(cases, sample);
}

TEST_CASE("a shard's body edited by hand and sealed again is held to the same rules",
          "[files][shard]") {
  // What write_shard cannot write: a lone tile's saving said twice, two ways.
  const auto bytes = written(sample());
  // Copied into a string of its own so that it can be edited while the bytes it came from stay
  // whole for sealing.
  std::string body(vorn_runtime::testing::shard_body_text(bytes));
  const std::string from = "\"saving_alone\":110";
  // The first finding's member is the one with a saving_alone of 110; the other finding's members
  // have 50 and 40, so the search cannot land on them.
  const auto at = body.find(from);
  REQUIRE(at != std::string::npos);
  body.replace(at, from.size(), "\"saving_alone\":7");
  // The body is now two characters shorter and its checksum differs. Sealing it again on the first
  // shard's bytes lets the reader get past those checks to the rule on the numbers.
  const auto shard = read(vorn_runtime::testing::sealed_shard(bytes, body));
  REQUIRE_FALSE(shard.has_value());
  CHECK_THAT(to_string(shard.error()),
             Catch::Contains("board 2: findings[0].members[0].saving_alone is 7, not the saving "
                             "of its finding, 110"));
}

TEST_CASE("a phase's kernel given by hand in a board finding is refused", "[files][shard]") {
  // write_shard names a phase's kernel by its phase only.
  const auto bytes = written(alone());
  std::string body(vorn_runtime::testing::shard_body_text(bytes));
  // The text has to match write_shard's field order and lack of spaces exactly. The saving of 60
  // and phase 3 are those of the second finding in alone(), and the null kernel at its end is how
  // a phase's finding is written.
  const std::string from = "\"kind\":\"imbalanced_phase\",\"saving\":60,\"tile\":null,"
                           "\"phase\":3,\"kernel\":null";
  const auto at = body.find(from);
  REQUIRE(at != std::string::npos);
  // Steps back over the four characters of null and puts a quoted name in their place. The kernel
  // is refused for being given at all, before any question of whether "gemm" is what phase 3 runs.
  body.replace(at + from.size() - 4, 4, "\"gemm\"");
  const auto shard = read(vorn_runtime::testing::sealed_shard(bytes, body));
  REQUIRE_FALSE(shard.has_value());
  CHECK_THAT(to_string(shard.error()),
             Catch::Contains("board 2: board_findings[1].kernel is given; the kernel of a "
                             "imbalanced_phase finding is its phase's"));
}

TEST_CASE("a shard is held against the pod it claims", "[files][shard]") {
  const auto shard = sample();
  const std::string pod_sha256(64, 'c');
  // Board 2 takes part in both synchronizations, at phases 2 and 6, which matches the two that
  // sample() has in its run. Board 1 shares the first one only.
  vorn_model::Pod pod{.kind = vorn_model::PodKind::Replicas,
                      .boards = {{}, {}, {}},
                      .synchronizations = {{.participants = {{.board = 1, .phase = 2, .epoch = 0},
                                                             {.board = 2, .phase = 2, .epoch = 0}},
                                            .transfers = {}},
                                           {.participants = {{.board = 2, .phase = 6, .epoch = 0}},
                                            .transfers = {}}}};
  // No value means no problem: the hash, the board's number, the phases and the count of
  // synchronizations agree.
  CHECK_FALSE(vorn_files::shard_pod_problem(shard, pod, 2, pod_sha256).has_value());
  // The board's own findings are a pod of one's.
  auto one = pod;
  // Turns the pod into a pod of one whose single board is the former board 2, renumbered 0 because
  // boards are numbered by their place in the list.
  one.boards.resize(1);
  for (auto& sync : one.synchronizations) {
    std::erase_if(sync.participants, [](const auto& at) { return at.board != 2; });
    // Board 2 is in both synchronizations, so one participant is left in each after the others are
    // erased and the first element exists.
    sync.participants[0].board = 0;
  }
  auto own = alone();
  own.board = 0;
  CHECK_FALSE(vorn_files::shard_pod_problem(own, one, 0, pod_sha256).has_value());
  // The same shard as board 2 of the three-board pod: its hash and number match again, so what is
  // left to object to is the five findings of the board's own.
  own.board = 2;
  const auto carried = vorn_files::shard_pod_problem(own, pod, 2, pod_sha256);
  REQUIRE(carried.has_value());
  CHECK_THAT(*carried,
             Catch::Contains("carries 5 of the board's own findings, which only the "
                             "shard of a pod of one board carries; the pod has 3 boards"));
  // Phases run from 0 to 7, so 8 is the first one past the program.
  auto late = pod;
  late.synchronizations[1].participants[0].phase = 8;
  // Without the last synchronization the pod gives board 2 one, while the shard still has two.
  auto fewer = pod;
  fewer.synchronizations.pop_back();
  struct Case {
    std::string name;
    // A reference, so pod, late and fewer have to outlive the cases and must not be changed once
    // the table is built.
    const vorn_model::Pod& pod;
    vorn_model::BoardNumber board;
    std::string pod_sha256;
    std::string message;
  };
  const std::vector<Case> cases{
      {"another pod file", pod, 2, std::string(64, 'd'), "was made from another pod file"},
      {"another board", pod, 1, pod_sha256, "is board 2's"},
      {"a synchronization in a phase past the program", late, 2, pod_sha256,
       "has a program of 8 phases; the pod's synchronization 1 holds the board at phase 8"},
      {"another number of synchronizations", fewer, 2, pod_sha256,
       "has 2 pod synchronizations, the pod gives the board 1"},
  };
  // The shard stays the same valid one throughout; only the pod, the board's number or the hash it
  // is held against differs.
  for (const auto& test : cases) {
    INFO(test.name);
    const auto problem =
        vorn_files::shard_pod_problem(shard, test.pod, test.board, test.pod_sha256);
    REQUIRE(problem.has_value());
    CHECK_THAT(*problem, Catch::Contains(test.message));
  }
}

TEST_CASE("the operations' hash sums the distinct names, whatever their order", "[files][shard]") {
  // "load" is given twice here and once in the next line, in the other order, and the hashes have
  // to be equal: repeats and order do not count.
  const auto hash = vorn_files::operations_sha256({"load", "GEMM block", "load"});
  CHECK(hash == vorn_files::operations_sha256({"GEMM block", "load"}));
  // Each name after its length: names that join to the same bytes differ.
  CHECK(vorn_files::operations_sha256({"ab", "c"}) != vorn_files::operations_sha256({"a", "bc"}));
  // One more name changes the hash, so a board that runs an additional operation is told apart.
  CHECK(hash != vorn_files::operations_sha256({"GEMM block", "load", "store"}));
  // SHA-256 of no bytes: no names.
  CHECK(vorn_files::operations_sha256({}) ==
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
