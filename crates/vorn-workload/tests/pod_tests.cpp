// The simulated pod against its own rules: every pod synchronization releases
// when its last board is done, at one instant on every board's clock, a
// planted tile makes its board the last, and a pod of one board is that
// board's run alone.
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <map>

namespace {

using vorn_model::BoardNumber;
using vorn_model::Pod;
using vorn_workload::DeviceRun;

// Keeps both runs of every board beside the timing, so that a test can compare the holds with what
// the device did.
struct SimulatedPod {
  Pod pod;
  std::vector<vorn_model::BoardClock> clocks;
  vorn_workload::PodTiming timing;
  std::map<BoardNumber, DeviceRun> alone;
  std::map<BoardNumber, DeviceRun> held;
};

/// A pod of `boards` replicas of 16 tiles and 3 layers, with `slow` planted.
SimulatedPod simulate(std::uint32_t boards,
                      std::vector<std::pair<BoardNumber, vorn_model::SlowTile>> slow,
                      std::uint64_t seed = 7) {
  auto work = vorn_workload::generate_replicas(seed, {.tiles = 16, .layers = 3}, boards);
  SimulatedPod result;
  result.pod.kind = work.kind;
  // The records are only placeholders here: simulate_pod and time_pod read how many boards there
  // are, not what their entries say.
  result.pod.boards.assign(boards, {.program = "program.json", .run = std::nullopt});
  result.pod.synchronizations = work.synchronizations;
  result.clocks = vorn_workload::board_clocks(seed, boards);
  const auto program = vorn_model::records_of(std::move(work.programs.front()));
  const auto profiles = vorn_runtime::profile_board(program.graph.schedule, program.programs,
                                                    vorn_runtime::ProfileGranularity::Step);
  // simulate_pod calls this first without a record and then with one, so the missing record marks
  // the lone run. The lone run must be copied here, because simulate_pod reduces it to its
  // arrivals and does not pass it on.
  const auto run = [&](BoardNumber board, const std::optional<vorn_model::PodBoardRecord>& pod) {
    vorn_workload::DeviceOptions options;
    options.jitter_per_mille = 20;
    options.seed = seed + board;
    for (const auto& [on, tile] : slow) {
      if (on == board) {
        options.slow_tiles.push_back(tile);
      }
    }
    options.pod = pod;
    auto device =
        vorn_workload::simulate_device(program.graph.schedule, program.programs, profiles, options);
    if (!pod) {
      result.alone.emplace(board, device);
    }
    return device;
  };
  result.timing = vorn_workload::simulate_pod(
      result.pod, result.clocks, {}, run,
      [&](BoardNumber board, DeviceRun device) { result.held.emplace(board, std::move(device)); });
  return result;
}

// Finds a participant's meeting by phase and epoch, as free_synchronizations does. The result
// refers into the run, which must outlive it.
const vorn_workload::Synchronization& synchronization_of(const DeviceRun& run,
                                                         const vorn_model::PodParticipant& at) {
  const auto found =
      std::find_if(run.synchronizations.begin(), run.synchronizations.end(), [&](const auto& sync) {
        return sync.phase == at.phase && sync.epoch == at.epoch;
      });
  REQUIRE(found != run.synchronizations.end());
  return *found;
}

// Recomputes the board's arrival from its tiles, independently of the arrivals the timing reports.
std::uint64_t last_arrival(const vorn_workload::Synchronization& sync) {
  std::uint64_t last = 0;
  for (const auto& [tile, at] : sync.arrivals) {
    last = std::max(last, at);
  }
  return last;
}

} // namespace

TEST_CASE("a pod synchronization releases every board at one instant, when its last board is done",
          "[workload][pod]") {
  // Phase 5 is the multiply of layer 1 (1 * 4 + 1), so the extra cycles land just before that
  // layer's results exchange at phase 6.
  const auto pod = simulate(4, {{2, {.tile = 5, .phase = 5, .extra_cycles = 30000}}});
  REQUIRE(pod.timing.releases.size() == pod.pod.synchronizations.size());
  // One meeting at the start and one for each of the 3 layers.
  REQUIRE(pod.pod.synchronizations.size() == 4);
  for (std::size_t index = 0; index < pod.pod.synchronizations.size(); ++index) {
    INFO("pod synchronization " << index);
    const auto& sync = pod.pod.synchronizations[index];
    std::uint64_t ready = 0;
    for (const auto& participant : sync.participants) {
      const auto& clock = pod.clocks[participant.board];
      const auto& met = synchronization_of(pod.held.at(participant.board), participant);
      ready =
          std::max(ready, clock.pod_cycles(last_arrival(met) + vorn_workload::DEVICE_SYNC_CYCLES));
      // The board leaves at the pod's release, as its own clock tells it.
      const std::uint64_t left = clock.pod_cycles(met.release);
      // The release went from pod cycles to board cycles and back, which may add one cycle but
      // must never lose one.
      CHECK(left >= pod.timing.releases[index]);
      CHECK(left <= pod.timing.releases[index] + 1);
    }
    // The same default factor as in simulate must be used here. For the first synchronization the
    // link adds zero, as it has no transfers.
    CHECK(pod.timing.releases[index] == ready + vorn_workload::link_cycles(sync, {}));
  }
  // The planted tile makes board 2 the last at the synchronization after its phase.
  const auto& after_plant = pod.timing.arrivals[2];
  // Entry 0 is the start and entry 1 is layer 0, so entry 2 is layer 1. Participants are listed by
  // board number, which makes the position of the latest arrival the number of the board.
  CHECK(pod.pod.synchronizations[2].participants[2].phase == 6);
  CHECK(std::max_element(after_plant.begin(), after_plant.end()) - after_plant.begin() == 2);
}

TEST_CASE("a pod of one board is the board's run alone", "[workload][pod]") {
  // With one board there are no transfers and nobody to wait for, so each hold must equal the
  // moment the board would have left anyway. The planted tile shows that this also holds for a run
  // with a delay in it.
  const auto pod = simulate(1, {{0, {.tile = 3, .phase = 1, .extra_cycles = 5000}}});
  CHECK(pod.held.at(0).host_result == pod.alone.at(0).host_result);
  CHECK(pod.held.at(0).synchronizations == pod.alone.at(0).synchronizations);
}

TEST_CASE("boards' clocks start within the pod's window and drift within its bound",
          "[workload][pod]") {
  // Enough boards for many different draws; the second call with the same arguments must repeat
  // them exactly.
  const auto clocks = vorn_workload::board_clocks(11, 64);
  CHECK(clocks == vorn_workload::board_clocks(11, 64));
  // The starts are counted from the earliest board, so at least one of them is zero.
  CHECK(std::any_of(clocks.begin(), clocks.end(),
                    [](const auto& clock) { return clock.start == 0; }));
  for (const auto& clock : clocks) {
    CHECK(clock.start <= vorn_workload::POD_MAX_START_CYCLES);
    CHECK(std::abs(clock.drift_ppm) <= vorn_workload::POD_MAX_DRIFT_PPM);
    // A moment of the pod and back lands within a cycle of itself.
    for (const std::uint64_t moment : {clock.start, clock.start + 1, clock.start + 6'500'000}) {
      const auto back = clock.pod_cycles(clock.board_cycles(moment));
      CHECK(back >= moment);
      CHECK(back <= moment + 1);
    }
  }
}
