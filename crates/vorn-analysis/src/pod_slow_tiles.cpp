// A board's findings as its pod names them: a slow tile's, its tiles and its
// fix named by board and tile; for a pod of one, every other kind as the
// board tells it. Made wherever the pod is analysed, from the finding's
// numbers.
#include <vorn/pod_analysis.hpp>

namespace vorn_analysis {

std::string board_tile_text(vorn_model::BoardNumber board, std::uint32_t tile) {
  return std::to_string(board) + "/" + std::to_string(tile);
}

PodFinding pod_slow_tile_finding(vorn_model::BoardNumber board, Finding finding) {
  const auto where = " in phase " + std::to_string(finding.phase.value_or(0)) + " (" +
                     finding.kernel.value_or("") + ")";
  const auto parts = slow_tile_parts(finding);
  const auto members = parts ? parts->members : std::vector<SlowMember>{};
  std::string tiles;
  std::string edit;
  for (const auto& member : members) {
    tiles += (tiles.empty() ? "" : ", ") + board_tile_text(board, member.tile);
    edit += (edit.empty() ? "" : " ") + std::string("--tile ") +
            board_tile_text(board, member.tile) + ":" + std::to_string(finding.phase.value_or(0)) +
            ":-" + std::to_string(member.excess);
  }
  auto title = finding.members.empty() ? "tile " + tiles + " is slow" + where
                                       : "tiles " + tiles + " are slow together" + where;
  auto evidence = finding.evidence;
  auto figures = finding.figures;
  return {.kind = PodFinding::Kind::SlowTile,
          .board = board,
          .title = std::move(title),
          .evidence = std::move(evidence),
          .edit = std::move(edit),
          .saving = 0,
          .finding = std::move(finding),
          .figures = std::move(figures)};
}

PodFinding pod_board_finding(vorn_model::BoardNumber board, Finding finding) {
  auto title = finding.title;
  auto evidence = finding.evidence;
  auto edit = finding.edit;
  auto figures = finding.figures;
  const auto saving = finding.saving.value_or(0);
  return {.kind = PodFinding::Kind::Board,
          .board = board,
          .title = std::move(title),
          .evidence = std::move(evidence),
          .edit = std::move(edit),
          .saving = saving,
          .finding = std::move(finding),
          .figures = std::move(figures)};
}

} // namespace vorn_analysis
