// The pod's analysis against the simulated pod's truth: clocks aligned as they
// were seeded, every release within a cycle, the critical path across boards
// exact and through the planted tile, and pods that cannot be aligned refused.
#include <vorn/pod_analysis.hpp>
#include <vorn/testing/simulated_run.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <cmath>
#include <memory>

namespace {

using vorn_model::BoardNumber;
using vorn_runtime::testing::SimulatedRun;
using vorn_runtime::testing::SimulatedShape;

// One seed feeds the replicas, the boards' clocks and the devices' jitter, so two pods built with
// the same arguments come out cycle for cycle alike. The replay test depends on this.
constexpr std::uint64_t SEED = 5;
// The replicas' generation and each `SimulatedRun` both take their sizes from here. The pod's
// simulation and the runs read back have to describe the same program, so change the two together.
constexpr SimulatedShape SHAPE{.seed = SEED, .tiles = 16, .layers = 3};

/// A simulated pod of replicas (or a pipeline of one layer a stage) with
/// plants on its boards and its links scaled by `link`, each board's run read
/// back as a command reads it.
struct SimulatedPod {
  vorn_model::Pod pod;
  std::vector<vorn_model::BoardClock> clocks;
  // The truth the tests measure against: the releases in pod time, and for each board the record
  // its device is run with again.
  vorn_workload::PodTiming timing;
  // Indexed by board number, as are `clocks`, `runs`, `timelines` and `shapes`.
  std::vector<vorn_analysis::BoardRun> boards;
  /// What each board's run was read from, kept for replays.
  std::vector<std::unique_ptr<SimulatedRun>> runs;
  std::vector<std::unique_ptr<vorn_timeline::Timeline>> timelines;
  std::vector<vorn_analysis::RunShape> shapes;

  SimulatedPod(std::uint32_t count, std::vector<std::pair<BoardNumber, vorn_model::SlowTile>> slow,
               vorn_model::Factor link = {},
               vorn_model::PodKind kind = vorn_model::PodKind::Replicas,
               std::uint64_t seed = SEED) {
    const bool pipeline = kind == vorn_model::PodKind::Pipeline;
    auto work =
        pipeline
            ? vorn_workload::generate_pipeline(seed, {.tiles = SHAPE.tiles, .layers = count}, count)
            : vorn_workload::generate_replicas(seed, {.tiles = SHAPE.tiles, .layers = SHAPE.layers},
                                               count);
    pod = {.kind = work.kind,
           .boards = std::vector<vorn_model::PodBoard>(count, {"program.json", std::nullopt}),
           .synchronizations = work.synchronizations};
    clocks = vorn_workload::board_clocks(seed, count);
    std::vector<vorn_model::Program> programs;
    std::vector<std::vector<vorn_runtime::ProfileSteps>> profiles;
    for (auto& generated : work.programs) {
      programs.push_back(vorn_model::records_of(std::move(generated)));
      profiles.push_back(vorn_runtime::profile_board(programs.back().graph.schedule,
                                                     programs.back().programs, SHAPE.granularity));
    }
    const auto program_of = [&](BoardNumber board) { return pipeline ? board : 0U; };
    // A stage's program is the workload of its own seed, a layer for each
    // microbatch.
    const auto shape_of = [&](BoardNumber board) {
      return pipeline ? SimulatedShape{.seed = seed + board,
                                       .tiles = SHAPE.tiles,
                                       .layers = vorn_workload::PIPELINE_MICROBATCHES,
                                       .granularity = SHAPE.granularity}
                      : SimulatedShape{.seed = seed,
                                       .tiles = SHAPE.tiles,
                                       .layers = SHAPE.layers,
                                       .granularity = SHAPE.granularity};
    };
    const auto options = [&](BoardNumber board,
                             const std::optional<vorn_model::PodBoardRecord>& held) {
      vorn_workload::DeviceOptions device;
      device.jitter_per_mille = 20;
      device.seed = seed + board;
      for (const auto& [on, tile] : slow) {
        if (on == board) {
          device.slow_tiles.push_back(tile);
        }
      }
      device.pod = held;
      return device;
    };
    timing = vorn_workload::simulate_pod(
        pod, clocks, link,
        [&](BoardNumber board, const std::optional<vorn_model::PodBoardRecord>& held) {
          const auto& program = programs[program_of(board)];
          return vorn_workload::simulate_device(program.graph.schedule, program.programs,
                                                profiles[program_of(board)], options(board, held));
        },
        [](BoardNumber, vorn_workload::DeviceRun) {});
    for (BoardNumber board = 0; board < count; ++board) {
      runs.push_back(
          std::make_unique<SimulatedRun>(options(board, timing.boards[board]), shape_of(board)));
      auto timeline =
          vorn_timeline::Timeline::build(runs.back()->run(), vorn_timeline::TimeUnit::Cycles);
      REQUIRE(timeline.has_value());
      timelines.push_back(std::make_unique<vorn_timeline::Timeline>(std::move(*timeline)));
      auto shape = vorn_analysis::RunShape::of(*timelines.back());
      REQUIRE(shape.has_value());
      auto board_run = vorn_analysis::board_run(
          *shape, vorn_analysis::critical_path(*shape, shape->measured()), pod, board);
      REQUIRE(board_run.has_value());
      board_run->device = timing.boards[board];
      boards.push_back(std::move(*board_run));
      shapes.push_back(std::move(*shape));
    }
  }

  /// Board `board` free of the pod, replayed with `edits`.
  [[nodiscard]] vorn_analysis::BoardFree free(BoardNumber board,
                                              const vorn_analysis::Edits& edits = {}) const {
    // The board's own cost comes from its measured run, whatever the edits are. With the default
    // empty edits this is a plain replay of the measurement.
    auto free = vorn_analysis::board_free(shapes[board], pod, board, boards[board].own_cost, edits);
    REQUIRE(free.has_value());
    return *free;
  }

  [[nodiscard]] vorn_analysis::PodAnalysis analysis() const {
    const auto alignment = vorn_analysis::align_pod(pod, boards);
    REQUIRE(alignment.has_value());
    return vorn_analysis::analyse_pod(pod, boards, *alignment);
  }

  /// A moment of the device's pod time on the first board's clock.
  [[nodiscard]] double on_first_board(std::uint64_t pod_cycles) const {
    // Scales only and adds no start offset, so it suits moments already counted in pod time. With
    // a drift of 50 ppm, 1000000 pod cycles become 1000050 cycles on the first board.
    return static_cast<double>(pod_cycles) * (1e6 + clocks[0].drift_ppm) / 1e6;
  }
};

} // namespace

TEST_CASE("a pod's clocks are aligned as they were seeded, every release within a cycle",
          "[analysis][pod]") {
  const SimulatedPod simulated(4, {{2, {.tile = 5, .phase = 5, .extra_cycles = 30000}}});
  const auto alignment = vorn_analysis::align_pod(simulated.pod, simulated.boards);
  REQUIRE(alignment.has_value());
  CHECK(alignment->disagreement <= 1.0);
  // The device's pod time starts with the earliest board, as the alignment's does.
  for (BoardNumber board = 0; board < 4; ++board) {
    INFO("board " << board);
    const auto& clock = simulated.clocks[board];
    CHECK(std::abs(alignment->boards[board].offset - simulated.on_first_board(clock.start)) <= 2.0);
    // A release is known to a cycle, so over the run's span the drift is known
    // to two cycles in that span.
    const auto& releases = simulated.boards[board].synchronizations;
    // Relies on releases in ascending order, as the subtraction is unsigned, and on at least two
    // of them, as the span is a divisor below.
    const double span = static_cast<double>(releases.back().release - releases.front().release);
    // Drift is relative to the first board, so board 0 is expected at zero. The bound is in parts
    // per million: two cycles over a span of 1000000 allow 2 ppm, and a longer run is held to a
    // tighter bound.
    CHECK(std::abs(alignment->boards[board].drift_ppm -
                   (clock.drift_ppm - simulated.clocks[0].drift_ppm)) <= 2e6 / span);
  }
  const auto analysis = vorn_analysis::analyse_pod(simulated.pod, simulated.boards, *alignment);
  // Stops the test on a mismatch, because the loop indexes both lists with one counter.
  REQUIRE(analysis.synchronizations.size() == simulated.timing.releases.size());
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    INFO("pod synchronization " << index);
    CHECK(std::abs(static_cast<double>(analysis.synchronizations[index].release) -
                   simulated.on_first_board(simulated.timing.releases[index])) <= 2.0);
  }
}

TEST_CASE("the critical path across boards adds up to the pod's length, through the planted tile",
          "[analysis][pod]") {
  const SimulatedPod simulated(4, {{2, {.tile = 5, .phase = 5, .extra_cycles = 30000}}});
  const auto alignment = vorn_analysis::align_pod(simulated.pod, simulated.boards);
  REQUIRE(alignment.has_value());
  const auto analysis = vorn_analysis::analyse_pod(simulated.pod, simulated.boards, *alignment);
  REQUIRE_FALSE(analysis.path.empty());
  // This check, the one on the last end and the one on neighbours together demand a path without
  // gaps or overlaps from zero to the pod's length.
  CHECK(analysis.path.front().start == 0);
  CHECK(analysis.path.back().end == analysis.length);
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < analysis.path.size(); ++index) {
    total += analysis.path[index].end - analysis.path[index].start;
    if (index > 0) {
      CHECK(analysis.path[index].start == analysis.path[index - 1].end);
    }
  }
  CHECK(total == analysis.length);
  // The planted tile's board arrives last after its phase, and the path runs
  // through the tile there.
  CHECK(analysis.synchronizations[2].last_board == 2);
  CHECK(analysis.synchronizations[2].last_tile == 5);
  // The plant adds 30000 cycles; the bound leaves 5000 for slack and jitter that hide part of it.
  CHECK(analysis.synchronizations[2].held_back > 25000);
  // Whoever arrives last, it held the pod back by its lead on the latest of the others.
  for (const auto& sync : analysis.synchronizations) {
    // With arrivals at 100, 120 and 150, `last` becomes 150 and `others` 120, so the board held
    // the pod back by 30.
    std::uint64_t last = 0;
    std::uint64_t others = 0;
    for (const auto& arrival : sync.arrivals) {
      if (arrival.board == sync.last_board) {
        last = arrival.arrival;
      } else {
        others = std::max(others, arrival.arrival);
      }
    }
    CHECK(sync.held_back == last - others);
  }
  const bool through_plant =
      std::any_of(analysis.path.begin(), analysis.path.end(), [](const auto& stretch) {
        // The kind is tested first and `focus` before it is dereferenced, since a stretch may have
        // none.
        return stretch.kind == vorn_analysis::PodStretch::Kind::Board && stretch.board == 2 &&
               stretch.focus && stretch.focus->tile == 5 && stretch.focus->phase == 5;
      });
  CHECK(through_plant);
  std::uint64_t by_board = 0;
  for (const auto& [board, cycles] : analysis.path_by_board) {
    by_board += cycles;
  }
  CHECK(by_board == analysis.length);
  // The waiting, charged to what the last board did meanwhile, adds up under
  // every heading, and the plant's phase on its board carries the others'
  // wait for it.
  const auto sum = [](const auto& totals, auto cycles) {
    std::uint64_t added = 0;
    for (const auto& entry : totals) {
      added += cycles(entry);
    }
    return added;
  };
  CHECK(sum(analysis.waiting_by_board, [](auto& entry) { return entry.second; }) ==
        analysis.waiting);
  CHECK(sum(analysis.waiting_by_name, [](auto& entry) { return entry.cycles; }) ==
        analysis.waiting);
  CHECK(sum(analysis.waiting_by_phase, [](auto& entry) { return entry.second; }) ==
        analysis.waiting);
  const auto planted =
      std::find_if(analysis.waiting_by_phase.begin(), analysis.waiting_by_phase.end(),
                   [](const auto& entry) { return entry.first == 5u; });
  REQUIRE(planted != analysis.waiting_by_phase.end());
  // Three boards wait for board 2, and even the latest of them waits for the full time it was held
  // back: at least 3 * 25000 = 75000 cycles.
  CHECK(planted->second >= 3 * 25000);
  CHECK(analysis.waiting_by_board.front().first == 2);
}

TEST_CASE("a pod of one board is the board's own run", "[analysis][pod]") {
  const SimulatedPod simulated(1, {});
  const auto alignment = vorn_analysis::align_pod(simulated.pod, simulated.boards);
  REQUIRE(alignment.has_value());
  const auto analysis = vorn_analysis::analyse_pod(simulated.pod, simulated.boards, *alignment);
  CHECK(analysis.length == simulated.boards[0].length);
  // With no other board there is nobody to wait for.
  CHECK(analysis.waiting == 0);
  REQUIRE(analysis.path_by_board.size() == 1);
  CHECK(analysis.path_by_board[0].second == analysis.length);
}

TEST_CASE("releases that cannot be aligned are refused, naming the board and the synchronization",
          "[analysis][pod]") {
  const SimulatedPod simulated(3, {});
  {
    // Works on a copy, so the next block starts from untouched boards.
    auto boards = simulated.boards;
    // An offset and a drift can absorb a change to either of two releases, but not one among three
    // or more. Moving the third by 1000 cycles therefore leaves no clock that fits them all.
    boards[1].synchronizations[2].release += 1000;
    const auto alignment = vorn_analysis::align_pod(simulated.pod, boards);
    REQUIRE_FALSE(alignment.has_value());
    CHECK_THAT(to_string(alignment.error()),
               Catch::Contains("board 1's release of pod synchronization 2") &&
                   Catch::Contains("cannot be aligned"));
  }
  {
    // Board 2 takes part in one pod synchronization only.
    auto pod = simulated.pod;
    auto boards = simulated.boards;
    for (std::size_t index = 1; index < pod.synchronizations.size(); ++index) {
      // Removes board 2 because it is the last participant, which relies on participants being
      // listed in board order. Synchronization 0 keeps it.
      pod.synchronizations[index].participants.pop_back();
    }
    // Keeps the board's own list in step with the edited pod. One release could fix an offset but
    // says nothing about drift.
    boards[2].synchronizations.resize(1);
    const auto alignment = vorn_analysis::align_pod(pod, boards);
    REQUIRE_FALSE(alignment.has_value());
    CHECK_THAT(to_string(alignment.error()),
               Catch::Contains("board 2 cannot be aligned") &&
                   Catch::Contains("fewer than two pod synchronizations"));
  }
}

// Each case measures one pod, replays it with edits, and simulates a second pod that really has
// the edited properties. Exact equality can be asked for because seeds, clocks and program are the
// same in both.
TEST_CASE("the pod's replay equals the pod simulated again", "[analysis][pod]") {
  using Plants = std::vector<std::pair<BoardNumber, vorn_model::SlowTile>>;
  const vorn_model::SlowTile plant{.tile = 5, .phase = 5, .extra_cycles = 30000};
  const vorn_model::SlowTile other{.tile = 3, .phase = 9, .extra_cycles = 20000};
  struct Case {
    const char* name;
    Plants measured;
    vorn_model::Factor measured_link;
    /// The replay's edits: one board's tiles, and the links.
    BoardNumber board;
    // Each entry gives tile, phase and a signed change in cycles: `{5, 5, -30000}` cancels
    // `plant`, and `{3, 9, 20000}` adds what `other` describes.
    std::vector<vorn_analysis::Edits::TileCycles> tiles;
    // Applied on top of the links as measured, not in place of them: links measured at 2/1 and
    // edited by 1/2 must match a pod simulated with the default factor.
    std::optional<vorn_model::Factor> link;
    /// The device's run of what the edits describe.
    Plants simulated;
    vorn_model::Factor simulated_link;
  };
  const std::vector<Case> cases{
      {"no edit", {{2, plant}}, {}, 0, {}, std::nullopt, {{2, plant}}, {}},
      {"the plant taken away", {{2, plant}}, {}, 2, {{5, 5, -30000}}, std::nullopt, {}, {}},
      {"a tile of another board slowed",
       {{2, plant}},
       {},
       1,
       {{3, 9, 20000}},
       std::nullopt,
       {{2, plant}, {1, other}},
       {}},
      {"links twice as slow, halved",
       {{2, plant}},
       {2, 1},
       0,
       {},
       vorn_model::Factor{1, 2},
       {{2, plant}},
       {}},
      {"links three times as slow", {}, {}, 0, {}, vorn_model::Factor{3, 1}, {}, {3, 1}},
  };
  for (const auto& test : cases) {
    // Catch runs the test case again for each section and tells them apart by name, so the names
    // of the cases must differ.
    SECTION(test.name) {
      const SimulatedPod measured(4, test.measured, test.measured_link);
      const auto measured_analysis = measured.analysis();
      // `analysis()` keeps its alignment to itself, and `pod_device` needs one too, so the same
      // boards are aligned again.
      const auto alignment = vorn_analysis::align_pod(measured.pod, measured.boards);
      REQUIRE(alignment.has_value());
      const auto device =
          vorn_analysis::pod_device(measured.pod, measured.boards, *alignment, measured_analysis);
      CHECK(device.recorded);
      std::vector<vorn_analysis::BoardFree> free;
      // Every board is freed, edited or not, in board order, because the replay takes the whole
      // pod: a change on one board can move the releases of the others.
      for (BoardNumber board = 0; board < 4; ++board) {
        vorn_analysis::Edits edits;
        if (board == test.board) {
          edits.tiles = test.tiles;
        }
        free.push_back(measured.free(board, edits));
      }
      const auto predicted = vorn_analysis::replay_pod(measured.pod, free, device, test.link);
      const SimulatedPod simulated(4, test.simulated, test.simulated_link);
      for (BoardNumber board = 0; board < 4; ++board) {
        INFO("board " << board);
        CHECK(predicted[board].length == simulated.boards[board].length);
        REQUIRE(predicted[board].synchronizations.size() ==
                simulated.boards[board].synchronizations.size());
        for (std::size_t index = 0; index < predicted[board].synchronizations.size(); ++index) {
          INFO("its pod synchronization " << index);
          const auto& replayed = predicted[board].synchronizations[index];
          const auto& truth = simulated.boards[board].synchronizations[index];
          CHECK(replayed.arrival == truth.arrival);
          CHECK(replayed.last_tile == truth.last_tile);
          CHECK(replayed.release == truth.release);
        }
      }
      // Aligned and analysed as a measured pod, the prediction is the pod's
      // length to the cycle.
      const auto predicted_alignment = vorn_analysis::align_pod(measured.pod, predicted);
      // The measured pod's description serves for the prediction as well, since plants and link
      // factors do not enter it.
      REQUIRE(predicted_alignment.has_value());
      CHECK(vorn_analysis::analyse_pod(measured.pod, predicted, *predicted_alignment).length ==
            simulated.analysis().length);
    }
  }
}

TEST_CASE("a board is slow when it stands out of its peers' noise", "[analysis][pod]") {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> alone;
    bool stages;
    std::vector<BoardNumber> slow;
  };
  const std::vector<Case> cases{
      {"replicas, one 6% over the median", {1000, 1010, 990, 1060}, false, {3}},
      {"replicas, 5% over is not yet slow", {1000, 1000, 1000, 1050}, false, {}},
      {"stages close together, one slowed", {1000, 1015, 985, 1008, 1150}, true, {4}},
      {"stages spread wider than a slowed one's excess",
       {1000, 1040, 960, 1080, 920, 1130},
       true,
       {}},
      {"replicas spread as wide: only the 5% rule",
       {1000, 1040, 960, 1080, 920, 1130},
       false,
       {3, 5}},
      {"two stages slowed, the others' spread still small",
       {1000, 1010, 990, 1200, 1250},
       true,
       {3, 4}},
      {"two stages, both rules on the lighter one's length", {1000, 1100}, true, {1}},
      {"one board has no peers", {5000}, false, {}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    std::vector<BoardNumber> peers;
    for (BoardNumber board = 0; board < test.alone.size(); ++board) {
      peers.push_back(board);
    }
    const auto found = vorn_analysis::slow_boards(test.alone, peers, test.stages);
    std::vector<BoardNumber> boards;
    for (const auto& slow : found) {
      boards.push_back(slow.board);
      CHECK(slow.alone == test.alone[slow.board]);
    }
    CHECK(boards == test.slow);
  }
  // Peers are those named: a board outside them is neither judged nor counted.
  const auto found = vorn_analysis::slow_boards({1000, 9000, 1000, 1100}, {0, 2, 3}, false);
  REQUIRE(found.size() == 1);
  CHECK(found[0].board == 3);
  CHECK(found[0].median == 1000);
}

TEST_CASE(
    "each board's placement is as uncertain as the alignment says, against the device's truth",
    "[analysis][pod]") {
  struct Case {
    const char* name;
    vorn_model::PodKind kind;
    std::uint32_t boards;
    std::uint64_t seed;
  };
  const std::vector<Case> cases{
      {"replicas", vorn_model::PodKind::Replicas, 4, SEED},
      {"a pipeline of 4 stages", vorn_model::PodKind::Pipeline, 4, 7},
      {"a pipeline of 6 stages", vorn_model::PodKind::Pipeline, 6, 8},
      {"a pipeline of 8 stages", vorn_model::PodKind::Pipeline, 8, 9},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const SimulatedPod simulated(test.boards, {}, {}, test.kind, test.seed);
    const auto alignment = vorn_analysis::align_pod(simulated.pod, simulated.boards);
    REQUIRE(alignment.has_value());
    REQUIRE(alignment->start_uncertainty.size() == test.boards);
    for (BoardNumber board = 0; board < test.boards; ++board) {
      INFO("board " << board);
      const auto& clock = simulated.clocks[board];
      const double start = alignment->boards[board].offset;
      const double truth = simulated.on_first_board(clock.start);
      CHECK(std::abs(start - truth) <= alignment->start_uncertainty[board]);
      // Where the board ended, on the device's time: its last count.
      const double end =
          static_cast<double>(alignment->boards[board].offset) +
          alignment->boards[board].scale * static_cast<double>(simulated.boards[board].length);
      const double true_end =
          simulated.on_first_board(clock.pod_cycles(simulated.boards[board].length));
      CHECK(std::abs(end - true_end) <= alignment->end_uncertainty[board] + 1.0);
    }
    // The pod's length, the latest end, is as uncertain as the boards that
    // may have ended last.
    const auto analysis = vorn_analysis::analyse_pod(simulated.pod, simulated.boards, *alignment);
    double true_length = 0;
    for (BoardNumber board = 0; board < test.boards; ++board) {
      true_length =
          std::max(true_length, simulated.on_first_board(simulated.clocks[board].pod_cycles(
                                    simulated.boards[board].length)));
    }
    CHECK(std::abs(static_cast<double>(analysis.length) - true_length) <=
          alignment->length_uncertainty + 1.0);
    CHECK(alignment->length_uncertainty > 0);
  }
}

TEST_CASE("a pipeline fills until its last stage has its first microbatch and drains from the "
          "first stage's end",
          "[analysis][pod]") {
  const SimulatedPod simulated(4, {}, {}, vorn_model::PodKind::Pipeline, 7);
  const auto alignment = vorn_analysis::align_pod(simulated.pod, simulated.boards);
  REQUIRE(alignment.has_value());
  const auto analysis = vorn_analysis::analyse_pod(simulated.pod, simulated.boards, *alignment);
  // Microbatch m goes from stage s to s + 1 at synchronization (m + s, s) in
  // order: each stage but the first first meets the handoff of microbatch 0
  // to it, and the first its own handoff of microbatch 0.
  const auto first = vorn_analysis::first_meetings(simulated.pod);
  for (std::size_t index = 0; index < simulated.pod.synchronizations.size(); ++index) {
    INFO("pod synchronization " << index);
    bool someone_first = false;
    for (const auto& participant : simulated.pod.synchronizations[index].participants) {
      const auto earlier = std::any_of(
          simulated.pod.synchronizations.begin(),
          simulated.pod.synchronizations.begin() + static_cast<std::ptrdiff_t>(index),
          [&](const auto& sync) {
            return std::any_of(sync.participants.begin(), sync.participants.end(),
                               [&](const auto& at) { return at.board == participant.board; });
          });
      someone_first = someone_first || !earlier;
    }
    CHECK(first[index] == someone_first);
  }
  const auto fill =
      vorn_analysis::pipeline_fill(simulated.pod, simulated.boards, *alignment, analysis);
  REQUIRE(fill.has_value());
  // The last stage is filled last, when microbatch 0 reaches it; the first
  // stage is done first, with its last microbatch handed on.
  CHECK(fill->last_filled == 3);
  CHECK(first[fill->fill_synchronization]);
  CHECK(fill->filled == analysis.synchronizations[fill->fill_synchronization].release);
  const auto& participants =
      simulated.pod.synchronizations[fill->fill_synchronization].participants;
  CHECK(std::any_of(participants.begin(), participants.end(),
                    [](const auto& at) { return at.board == 3; }));
  CHECK(fill->first_done == 0);
  CHECK(fill->draining == alignment->boards[0].pod_cycle(simulated.boards[0].length));
  CHECK(fill->filled < analysis.length);
  CHECK(fill->draining < analysis.length);
  // Replicas and a pod of one neither fill nor drain.
  const SimulatedPod replicas(3, {});
  const auto replica_alignment = vorn_analysis::align_pod(replicas.pod, replicas.boards);
  REQUIRE(replica_alignment.has_value());
  CHECK_FALSE(vorn_analysis::pipeline_fill(replicas.pod, replicas.boards, *replica_alignment,
                                           replicas.analysis())
                  .has_value());
}

TEST_CASE("a board's run alone tells where its pod held it for the others by its device record",
          "[analysis][pod]") {
  struct Case {
    const char* name;
    std::uint32_t boards;
    vorn_model::PodKind kind;
  };
  const std::vector<Case> cases{{"replicas", 3, vorn_model::PodKind::Replicas},
                                {"a pipeline", 3, vorn_model::PodKind::Pipeline},
                                {"a pod of one", 1, vorn_model::PodKind::Replicas}};
  for (const auto& test : cases) {
    INFO(test.name);
    const SimulatedPod simulated(test.boards, {}, {}, test.kind);
    std::size_t held_in_all = 0;
    for (BoardNumber board = 0; board < test.boards; ++board) {
      INFO("board " << board);
      const auto& record = simulated.timing.boards[board];
      const auto& met = simulated.boards[board].synchronizations;
      REQUIRE(record.holds.size() == met.size());
      // The device released the board at its own synchronization's end or at
      // the hold, whichever came later: the hold is a wait where it came later.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
      for (std::size_t index = 0; index < met.size(); ++index) {
        if (record.holds[index].release > met[index].arrival + vorn_workload::DEVICE_SYNC_CYCLES) {
          expected.emplace_back(record.holds[index].phase, record.holds[index].epoch);
        }
      }
      const auto waits = vorn_analysis::pod_waits(simulated.shapes[board], record);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> found;
      for (const auto& wait : waits) {
        found.emplace_back(wait.phase, wait.epoch);
        // Whom it waited for, and which of the pod's it was, the run alone
        // cannot tell.
        CHECK(wait.boards == std::nullopt);
        CHECK(wait.pod_synchronization == std::nullopt);
        CHECK(vorn_analysis::waited_for_text(wait) == "the pod");
      }
      CHECK(found == expected);
      held_in_all += found.size();
      // A record that does not fit the run: holds at synchronizations the run
      // does not have are none of its waits, and without holds there is none.
      auto beyond = record;
      for (auto& hold : beyond.holds) {
        hold.phase += 1000;
      }
      CHECK(vorn_analysis::pod_waits(simulated.shapes[board], beyond).empty());
      auto none = record;
      none.holds.clear();
      CHECK(vorn_analysis::pod_waits(simulated.shapes[board], none).empty());
    }
    // A pod of one never holds its board for another; the others do.
    CHECK((held_in_all == 0) == (test.boards == 1));
  }
}
