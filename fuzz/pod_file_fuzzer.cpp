// Fuzzes the pod file: any bytes give a pod or an error, never a crash, and
// are told a program file, a pod file, a run file or neither, a file that
// reads as a pod always a pod file; a pod that was read is checked by the pod's own rules without a
// crash, and one that passes them, written and read again, equals itself and writes the same text.
// Its boards' runs are then made up from the bytes left (releases at any moments) and aligned and
// analysed: the alignment refuses or places every board, and an analysed pod's critical path adds
// up to its length.
#include "fuzz_support.hpp"

#include <vorn/files.hpp>
#include <vorn/pod_analysis.hpp>

namespace {

using vorn_fuzz::require;

std::string written(const vorn_model::Pod& pod) {
  std::string text;
  vorn_files::write_pod(pod, text);
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pod = vorn_files::read_pod(text);
  const auto kind = vorn_files::file_kind(text);
  require(kind || !to_string(kind.error()).empty(),
          "telling what a file is says why it is neither");
  require(!pod || (kind && *kind == vorn_files::FileKind::Pod),
          "a file that reads as a pod is told a pod file");
  if (!pod) {
    require(!to_string(pod.error()).empty(), "an error says what went wrong");
    return 0;
  }
  if (vorn_model::pod_problems(*pod, 0).count != 0 || pod->boards.size() > 64) {
    return 0;
  }
  const auto once = written(*pod);
  auto again = vorn_files::read_pod(once);
  require(again.has_value(), "a written pod reads back",
          again ? std::string() : to_string(again.error()));
  require(*again == *pod, "a pod read back equals itself");
  require(written(*again) == once, "a pod read back writes the same text");

  // Each board's run, made up: its pod synchronizations' releases, arrivals
  // just before them, and its length past the last.
  FuzzedDataProvider input(data, size);
  std::vector<vorn_analysis::BoardRun> boards(
      pod->boards.size(), vorn_analysis::BoardRun{.length = 0, .synchronizations = {}, .path = {}});
  for (const auto& sync : pod->synchronizations) {
    for (const auto& participant : sync.participants) {
      auto& board = boards[participant.board];
      const std::uint64_t before =
          board.synchronizations.empty() ? 0 : board.synchronizations.back().release;
      const std::uint64_t release =
          before + input.ConsumeIntegralInRange<std::uint64_t>(1, 1'000'000);
      board.synchronizations.push_back(
          {.arrival = release - 1,
           .last_tile = static_cast<vorn_model::LogicalTile>(participant.board % 1472),
           .release = release});
      board.length = release;
    }
  }
  for (auto& board : boards) {
    board.length += input.ConsumeIntegralInRange<std::uint64_t>(0, 1'000'000);
    board.path.push_back(
        {.tile = 0, .start = 0, .end = board.length, .phase = 0, .name = "made up"});
  }
  const auto alignment = vorn_analysis::align_pod(*pod, boards);
  if (!alignment) {
    require(!to_string(alignment.error()).empty(), "a refused alignment says why");
    return 0;
  }
  require(alignment->boards.size() == boards.size(), "every board is placed");
  const auto analysis = vorn_analysis::analyse_pod(*pod, boards, *alignment);
  std::uint64_t path = 0;
  for (const auto& stretch : analysis.path) {
    require(stretch.end >= stretch.start, "a stretch does not end before it starts");
    path += stretch.end - stretch.start;
  }
  require(path == analysis.length, "the critical path adds up to the pod's length");
  return 0;
}
