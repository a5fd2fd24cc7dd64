// Generated pods and the simulated pod's timing: boards that start at their own
// moments, count at slightly different rates, and wait for each other at the
// synchronizations they share.
#include <vorn/workload.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorn_workload {
namespace {

using vorn_model::BoardClock;
using vorn_model::BoardNumber;
using vorn_model::Pod;
using vorn_model::PodSynchronization;

// Charged once for a synchronization that moves bytes, however many transfers it has; link_cycles
// leaves it out when nothing moves.
constexpr std::uint64_t LINK_SETUP_CYCLES = 1'500;
constexpr std::uint64_t LINK_BYTES_PER_CYCLE = 64;
constexpr std::uint64_t GRADIENT_TILES = 64;

/// Phases of a generated layer: an exchange, the multiply, the exchange of its
/// results, the elementwise phase.
constexpr std::uint64_t PHASES_PER_LAYER = 4;
// Counted from zero within a layer, so the results exchange of layer 2 is phase 2 * 4 + 2 = 10.
// Both generators rely on this position and would pick the wrong phase if the generated layer
// changed its order.
constexpr std::uint64_t RESULTS_EXCHANGE = 2;

// Spreads the bits of a value over the whole word with shifts, exclusive ors and multiplications
// that wrap at 64 bits. Each step can be undone, as both factors are odd, so different inputs give
// different results; zero stays zero.
std::uint64_t mixed(std::uint64_t value) {
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9u;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebu;
  return value ^ (value >> 31);
}

} // namespace

// All boards share one program, so board_programs holds index 0 for each. The synchronizations
// come in phase order, which time_pod needs because it matches a board's meetings by count.
PodWorkload generate_replicas(std::uint64_t seed, const WorkloadShape& shape,
                              std::uint32_t boards) {
  if (boards == 0) {
    throw std::invalid_argument("a pod has at least one board");
  }
  PodWorkload pod{.kind = vorn_model::PodKind::Replicas,
                  .programs = {},
                  .board_programs = std::vector<std::size_t>(boards, 0),
                  .synchronizations = {}};
  pod.programs.push_back(generate_compact_workload(seed, shape));
  // This refers into pod.programs, so nothing may be added to that vector while the reference is
  // in use.
  const auto& schedule = pod.programs.front().graph.schedule;
  const auto all_boards = [&](std::uint64_t phase) {
    PodSynchronization sync;
    for (BoardNumber board = 0; board < boards; ++board) {
      sync.participants.push_back({.board = board, .phase = phase, .epoch = 0});
    }
    return sync;
  };
  // The boards first meet at phase 0, with no transfers, so this synchronization costs no link
  // time and only lines up their different starts.
  pod.synchronizations.push_back(all_boards(0));
  for (std::uint64_t layer = 0; layer < shape.layers; ++layer) {
    const std::uint64_t phase = layer * PHASES_PER_LAYER + RESULTS_EXCHANGE;
    const auto* exchange =
        phase < schedule.phases.size()
            ? std::get_if<vorn_compiler::Phase::Exchange>(&schedule.phases[phase])
            : nullptr;
    // A layer whose phase is absent, is not an exchange or has no epochs offers no epoch to meet
    // at, so it adds no synchronization.
    if (exchange == nullptr || shape.epochs_per_exchange == 0) {
      continue;
    }
    auto sync = all_boards(phase);
    // The gradients a board sends: the bytes its exchange moves on 64 tiles,
    // whatever the board's tile count, so that the links weigh the same
    // against a layer on a small board as on a whole one.
    std::uint64_t bytes = 0;
    for (const auto& transfer : exchange->transfers) {
      bytes += transfer.bytes;
    }
    // Multiplying before dividing keeps the precision: 1600 bytes on 16 tiles become 1600 * 64 /
    // 16 = 6400. The lower bound of one avoids a division by zero.
    bytes = bytes * GRADIENT_TILES / std::max<std::uint64_t>(shape.tiles, 1);
    // The transfers form a ring: of 4 boards, board 3 sends to board 0. A single board would be
    // its own neighbour, so it sends nothing and pays no link time.
    for (BoardNumber board = 0; boards > 1 && board < boards; ++board) {
      sync.transfers.push_back(
          {.source_board = board, .destination_board = (board + 1) % boards, .bytes = bytes});
    }
    pod.synchronizations.push_back(std::move(sync));
  }
  return pod;
}

// Gives each board its own program, seeded with seed + board, and links neighbouring boards by one
// synchronization per handed-on microbatch. With a sink, each program goes to it as soon as it is
// generated and pod.programs stays empty, while board_programs still numbers them by board.
PodWorkload generate_pipeline(std::uint64_t seed, const WorkloadShape& shape, std::uint32_t boards,
                              const ProgramSink& each) {
  if (boards == 0 || shape.layers < boards) {
    throw std::invalid_argument("a pipeline of " + std::to_string(boards) +
                                " boards needs a layer for each board at least; the workload has " +
                                std::to_string(shape.layers));
  }
  if (shape.epochs_per_exchange < 2) {
    throw std::invalid_argument("a pipeline hands its activations on in an exchange's second "
                                "epoch: its exchanges need two epochs at least");
  }
  // The division rounds down: 10 layers on 4 boards give stages of 2 layers.
  const std::uint64_t stage_layers = shape.layers / boards;
  PodWorkload pod{.kind = vorn_model::PodKind::Pipeline,
                  .programs = {},
                  .board_programs = {},
                  .synchronizations = {}};
  auto stage_shape = shape;
  // A board's program repeats its stage once per microbatch, so microbatch m starts at phase m *
  // stage_layers * PHASES_PER_LAYER.
  stage_shape.layers = static_cast<std::uint32_t>(stage_layers * PIPELINE_MICROBATCHES);
  // The activations each stage hands on: the bytes its results exchange moves
  // on 64 tiles, as a replica's gradients.
  std::vector<std::uint64_t> activations;
  for (std::uint32_t board = 0; board < boards; ++board) {
    auto program = generate_compact_workload(seed + board, stage_shape);
    // The bytes must be summed before the program is moved away below. Only the first layer's
    // results exchange is measured, and its size stands for every handoff of this stage.
    std::uint64_t bytes = 0;
    if (const auto* exchange = std::get_if<vorn_compiler::Phase::Exchange>(
            &program.graph.schedule.phases.at(RESULTS_EXCHANGE))) {
      for (const auto& transfer : exchange->transfers) {
        bytes += transfer.bytes;
      }
    }
    activations.push_back(bytes * GRADIENT_TILES / std::max<std::uint64_t>(shape.tiles, 1));
    if (each) {
      each(board, std::move(program));
    } else {
      pod.programs.push_back(std::move(program));
    }
    pod.board_programs.push_back(board);
  }
  // The handoff of microbatch m from stage s to s + 1, in the order (m + s,
  // s): every board meets its own handoffs in the order its program reaches
  // them.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  // The last microbatch has no handoff: its sender would meet at the phase after its final layer,
  // which is one past the end of the program.
  for (std::uint64_t microbatch = 0; microbatch + 1 < PIPELINE_MICROBATCHES; ++microbatch) {
    for (std::uint32_t board = 0; board + 1 < boards; ++board) {
      order.emplace_back(microbatch + board, board);
    }
  }
  // Sorting by wave, then board, puts a board's receive before its send. In wave 1, board 0 hands
  // microbatch 1 to board 1 at epoch 0, then board 1 hands on microbatch 0 at epoch 1 of the same
  // phase. The reverse order would break the matching by count in time_pod.
  std::sort(order.begin(), order.end());
  for (const auto& [wave, board] : order) {
    // The wave is the microbatch plus the board, so this cannot fall below zero.
    const std::uint64_t microbatch = wave - board;
    PodSynchronization sync;
    // The sender takes part at the second epoch of the first phase after the microbatch's layers,
    // the receiver at the first epoch of the phase that begins the same microbatch. With stages of
    // 2 layers, microbatch 0 leaves at phase 8 and enters at phase 0.
    sync.participants.push_back(
        {.board = board, .phase = (microbatch + 1) * stage_layers * PHASES_PER_LAYER, .epoch = 1});
    sync.participants.push_back(
        {.board = board + 1, .phase = microbatch * stage_layers * PHASES_PER_LAYER, .epoch = 0});
    sync.transfers.push_back(
        {.source_board = board, .destination_board = board + 1, .bytes = activations[board]});
    pod.synchronizations.push_back(std::move(sync));
  }
  return pod;
}

// The transfers run side by side, so the largest alone sets the time. 6400 bytes take 1500 + 6400
// / 64 = 1600 cycles before the factor; a remainder below 64 bytes adds nothing.
std::uint64_t link_cycles(const PodSynchronization& synchronization,
                          const vorn_model::Factor& link_factor) {
  std::uint64_t largest = 0;
  for (const auto& transfer : synchronization.transfers) {
    largest = std::max(largest, transfer.bytes);
  }
  if (largest == 0) {
    return 0;
  }
  return link_factor.apply(LINK_SETUP_CYCLES + largest / LINK_BYTES_PER_CYCLE);
}

// The clocks follow from the seed and the number of boards alone, so a pod can be simulated again
// with the same ones.
std::vector<BoardClock> board_clocks(std::uint64_t seed, std::size_t boards) {
  std::vector<BoardClock> clocks;
  for (std::size_t board = 0; board < boards; ++board) {
    // Counting boards from one keeps the product from being zero for board 0, whose draw would
    // otherwise be the mixed seed itself.
    const std::uint64_t draw = mixed(seed ^ (0xa0761d6478bd642fu * (board + 1)));
    // The span counts both signs and zero: a bound of 100 would give 201 values, 0 to 200, shifted
    // to -100 to 100. The drift uses the upper half of the draw, the start the whole of it.
    const auto span = static_cast<std::uint64_t>(2 * POD_MAX_DRIFT_PPM + 1);
    clocks.push_back(
        {.start = draw % (POD_MAX_START_CYCLES + 1),
         .drift_ppm = static_cast<std::int32_t>((draw >> 32) % span) - POD_MAX_DRIFT_PPM});
  }
  // Moving every start back by the earliest makes the first board begin at pod cycle 0 and keeps
  // the distances between boards. Without boards there is no earliest clock to read.
  const auto first = std::min_element(clocks.begin(), clocks.end(),
                                      [](auto& a, auto& b) { return a.start < b.start; });
  const std::uint64_t earliest = first == clocks.end() ? 0 : first->start;
  for (auto& clock : clocks) {
    clock.start -= earliest;
  }
  return clocks;
}

// Reduces a run to the moments that matter to the pod, in the order of pod.synchronizations, so
// entry k belongs to the k-th synchronization the board takes part in. time_pod and simulate_pod
// index by that position.
std::vector<FreeSynchronization> free_synchronizations(const DeviceRun& alone, const Pod& pod,
                                                       BoardNumber board) {
  std::vector<FreeSynchronization> result;
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    for (const auto& participant : pod.synchronizations[index].participants) {
      if (participant.board != board) {
        continue;
      }
      const auto found = std::find_if(
          alone.synchronizations.begin(), alone.synchronizations.end(), [&](const auto& sync) {
            return sync.phase == participant.phase && sync.epoch == participant.epoch;
          });
      if (found == alone.synchronizations.end()) {
        throw std::invalid_argument(
            "board " + std::to_string(board) + " never reaches phase " +
            std::to_string(participant.phase) + " epoch " + std::to_string(participant.epoch) +
            " of its program, where it takes part in pod synchronization " + std::to_string(index));
      }
      // A board has arrived only when its slowest tile has, so the latest arrival counts.
      std::uint64_t arrival = 0;
      for (const auto& [tile, at] : found->arrivals) {
        arrival = std::max(arrival, at);
      }
      result.push_back({.arrival = arrival, .release = found->release});
    }
  }
  return result;
}

// Works out every hold from the lone runs without simulating again. Participants must name boards
// below pod.boards.size(), and the synchronizations must list each board's meetings in the order
// its program reaches them. Holds are in the board's own cycles, while releases and arrivals are
// in pod cycles.
PodTiming time_pod(const Pod& pod, std::span<const std::vector<FreeSynchronization>> alone,
                   std::span<const BoardClock> clocks, const vorn_model::Factor& link_factor) {
  const std::size_t boards = pod.boards.size();
  if (alone.size() != boards || clocks.size() != boards) {
    throw std::invalid_argument("time_pod needs every board's run alone and clock");
  }
  PodTiming timing;
  for (BoardNumber board = 0; board < boards; ++board) {
    timing.boards.push_back({.board = board,
                             .start = clocks[board].start,
                             .drift_ppm = clocks[board].drift_ppm,
                             .holds = {}});
  }
  // How much later than in its run alone each board now runs, and how many of
  // its pod synchronizations it has met.
  std::vector<std::uint64_t> shift(boards, 0);
  std::vector<std::size_t> met(boards, 0);
  for (const auto& sync : pod.synchronizations) {
    std::vector<std::uint64_t> arrivals;
    // The moment the last board is ready to leave: its last tile arrived and
    // its own synchronization is done, in its own cycles.
    std::uint64_t ready = 0;
    // All participants must be read before any is released, since the release depends on the
    // latest of them. Each clock converts to pod cycles first, because boards' own cycles cannot
    // be compared.
    for (const auto& participant : sync.participants) {
      const auto board = participant.board;
      const auto& free = alone[board].at(met[board]);
      const std::uint64_t arrival = free.arrival + shift[board];
      arrivals.push_back(clocks[board].pod_cycles(arrival));
      ready = std::max(ready, clocks[board].pod_cycles(arrival + DEVICE_SYNC_CYCLES));
    }
    const std::uint64_t link = link_cycles(sync, link_factor);
    const std::uint64_t release = ready + link;
    for (const auto& participant : sync.participants) {
      const auto board = participant.board;
      const auto& free = alone[board][met[board]];
      const std::uint64_t own = free.arrival + shift[board] + DEVICE_SYNC_CYCLES;
      // Converting the release to the board's clock must not let the board leave before its own
      // synchronization is done, hence the larger of the two.
      const std::uint64_t held = std::max(own, clocks[board].board_cycles(release));
      timing.boards[board].holds.push_back({.phase = participant.phase,
                                            .epoch = participant.epoch,
                                            .release = held,
                                            .link_cycles = link});
      // The delay replaces the old one instead of adding to it, as held already contains it. A
      // board held to 5000 that alone left at 3200 has a shift of 1800, so a later arrival at 4000
      // alone becomes 5800.
      shift[board] = held - free.release;
      ++met[board];
    }
    timing.releases.push_back(release);
    timing.arrivals.push_back(std::move(arrivals));
  }
  return timing;
}

// Runs every board twice: alone to learn its arrivals, then with the holds computed from them. The
// runner must give the same run for the same board apart from the holds, or the check below
// throws.
PodTiming simulate_pod(const Pod& pod, std::span<const BoardClock> clocks,
                       const vorn_model::Factor& link_factor, const BoardRunner& run,
                       const std::function<void(BoardNumber, DeviceRun)>& done) {
  std::vector<std::vector<FreeSynchronization>> alone;
  for (BoardNumber board = 0; board < pod.boards.size(); ++board) {
    // Only the reduced moments are kept, so the full lone run is released before the next board
    // starts.
    alone.push_back(free_synchronizations(run(board, std::nullopt), pod, board));
  }
  auto timing = time_pod(pod, alone, clocks, link_factor);
  for (BoardNumber board = 0; board < pod.boards.size(); ++board) {
    auto held = run(board, timing.boards[board]);
    const auto met = free_synchronizations(held, pod, board);
    std::uint64_t shift = 0;
    for (std::size_t index = 0; index < met.size(); ++index) {
      const auto& hold = timing.boards[board].holds[index];
      // The shift used here comes from the previous hold and is zero for the first. This confirms
      // what time_pod assumes: a hold delays everything up to the next meeting by the same number
      // of cycles.
      if (met[index].arrival != alone[board][index].arrival + shift ||
          met[index].release != hold.release) {
        throw std::logic_error("board " + std::to_string(board) +
                               " of the simulated pod arrived at phase " +
                               std::to_string(hold.phase) + " epoch " + std::to_string(hold.epoch) +
                               " at cycle " + std::to_string(met[index].arrival) + " and left at " +
                               std::to_string(met[index].release) + ", where its run alone says " +
                               std::to_string(alone[board][index].arrival + shift) +
                               " and its hold " + std::to_string(hold.release));
      }
      shift = hold.release - alone[board][index].release;
    }
    // The run is handed over only after all its meetings agree with the timing, and boards arrive
    // here in ascending order.
    done(board, std::move(held));
  }
  return timing;
}

} // namespace vorn_workload
