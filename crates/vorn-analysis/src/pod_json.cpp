// A pod's analysis as the JSON of `vorn-profile summary POD --json`; every
// field is described in docs/json-outputs.md.
#include <vorn/json_writer.hpp>
#include <vorn/pod_analysis.hpp>

#include <cmath>
#include <cstdio>

namespace vorn_analysis {
namespace {

using vorn_text::JsonFields;
using vorn_text::JsonWriter;

/// A decimal with `decimals` places, as JSON takes it; values that cannot
/// be written as a number (never met: alignment refuses them) are null.
void decimal(JsonWriter& json, double value, int decimals) {
  // printf spells these values "nan" and "inf", which are not JSON, so they are turned away before
  // the formatting.
  if (!std::isfinite(value)) {
    json.raw("null");
    return;
  }
  // Holds 63 characters and the terminator: with three decimals, a sign and 58 digits before the
  // point.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // A small negative value rounds to a zero that keeps its sign: -0.0004 with three decimals
  // prints as "-0.000". The view then starts one character later and gives "0.000". The two
  // spellings compared are those for three decimals and for one; the callers below pass three.
  json.raw(std::string_view(text) == "-0.000" || std::string_view(text) == "-0.0"
               ? std::string_view(text + 1)
               : std::string_view(text));
}

// The words are part of the output's format. There is no default label, so a compiler that checks
// switches over enums can point out a new kind that has no word here. Board leaves the switch so
// that the function ends in a return on every path.
std::string_view stretch_kind(PodStretch::Kind kind) {
  switch (kind) {
  case PodStretch::Kind::Start:
    return "start";
  case PodStretch::Kind::Synchronization:
    return "synchronization";
  case PodStretch::Kind::Board:
    break;
  }
  return "board";
}

} // namespace

// Built like stretch_kind, with the last kind's word returned after the switch. It names the pod's
// own kinds; a board finding carried inside one has a kind of its own, written beside it as
// "board_kind".
std::string_view to_string(PodFinding::Kind kind) {
  switch (kind) {
  case PodFinding::Kind::SlowTile:
    return "slow_tile";
  case PodFinding::Kind::SlowBoard:
    return "slow_board";
  case PodFinding::Kind::Board:
    return "board";
  case PodFinding::Kind::StageOutOfBalance:
    break;
  }
  return "stage_out_of_balance";
}

// Several inputs are read side by side by position and must agree. `boards` and both uncertainty
// lists need an entry for each of alignment.boards, in the same order. The pod's synchronizations
// must line up with the analysis's, and each one's participants with its arrivals. None of these
// lengths is checked here.
void write_pod_json(const vorn_model::Pod& pod, const PodAlignment& alignment,
                    const PodAnalysis& analysis, const std::vector<BoardRun>& boards,
                    const std::vector<PodFinding>& findings, std::uint64_t clock_hz,
                    const vorn_text::Sink& sink) {
  JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](JsonFields& field) {
    field("kind").string(vorn_model::pod_kind_name(pod.kind));
    field("clock_hz").number(clock_hz);
    field("pod_cycles").number(analysis.length);
    field("alignment").object([&](JsonFields& aligned) {
      decimal(aligned("disagreement_cycles"), alignment.disagreement, 3);
      decimal(aligned("length_uncertainty_cycles"), alignment.length_uncertainty, 3);
      aligned("boards").lines(alignment.boards, [&](const BoardAlignment& board) {
        // The board's number is its position, worked out from its address. This holds only while
        // the callback is handed the vector's own element; a copy would give a meaningless offset.
        // The same is done below for synchronizations and arrivals.
        const auto number = static_cast<std::size_t>(&board - alignment.boards.data());
        json.object([&](JsonFields& entry) {
          entry("board").number(number);
          // Both ends go through the board's own mapping onto the pod's cycles: its cycle 0 here,
          // and its full run length for the end.
          entry("start_cycle").number(board.pod_cycle(0));
          decimal(entry("start_uncertainty_cycles"), alignment.start_uncertainty[number], 3);
          entry("end_cycle").number(board.pod_cycle(boards[number].length));
          decimal(entry("end_uncertainty_cycles"), alignment.end_uncertainty[number], 3);
          decimal(entry("drift_ppm"), board.drift_ppm, 3);
        });
      });
    });
    // A pod may have no fill to report. The key is still written then, as null, so a reader finds
    // "pipeline" in either case.
    if (const auto fill = pipeline_fill(pod, boards, alignment, analysis)) {
      field("pipeline").object([&](JsonFields& entry) {
        entry("filled_cycle").number(fill->filled);
        entry("last_filled_board").number(fill->last_filled);
        entry("fill_synchronization").number(fill->fill_synchronization);
        entry("draining_cycle").number(fill->draining);
        entry("first_done_board").number(fill->first_done);
      });
    } else {
      field("pipeline").raw("null");
    }
    // Worked out once for the whole pod, then looked up by synchronization number in the loop.
    const auto first = first_meetings(pod);
    field("synchronizations")
        .lines(analysis.synchronizations, [&](const PodSynchronizationResult& sync) {
          const auto index = static_cast<std::size_t>(&sync - analysis.synchronizations.data());
          json.object([&](JsonFields& entry) {
            entry("synchronization").number(index);
            entry("release_cycle").number(sync.release);
            entry("last_board").number(sync.last_board);
            entry("last_tile").number(sync.last_tile);
            entry("held_back_cycles").number(sync.held_back);
            entry("first_meeting").boolean(first[index]);
            entry("arrivals").array(sync.arrivals, [&](const PodArrival& arrival) {
              json.object([&](JsonFields& at) {
                at("board").number(arrival.board);
                // The phase is taken from the pod's description, not from the arrival. The second
                // arrival of synchronization 4, for example, reads participants[1] of
                // pod.synchronizations[4], so sorting the arrivals alone would pair boards with
                // the wrong phases.
                at("phase").number(
                    pod.synchronizations[index]
                        .participants[static_cast<std::size_t>(&arrival - sync.arrivals.data())]
                        .phase);
                at("arrival_cycle").number(arrival.arrival);
                at("wait_cycles").number(arrival.wait);
              });
            });
          });
        });
    field("waiting_cycles").number(analysis.waiting);
    // Written as rows, not as an object keyed by board: the board stays a number, where a JSON key
    // would have to be a string, and the rows keep the analysis's order.
    field("waiting_by_board").array(analysis.waiting_by_board, [&](const auto& entry) {
      json.object([&](JsonFields& board) {
        board("board").number(entry.first);
        board("cycles").number(entry.second);
      });
    });
    field("waiting_by_name").array(analysis.waiting_by_name, [&](const PathTotal& entry) {
      json.object([&](JsonFields& name) {
        name("name").string(entry.name);
        name("cycles").number(entry.cycles);
      });
    });
    field("waiting_by_phase").array(analysis.waiting_by_phase, [&](const auto& entry) {
      json.object([&](JsonFields& phase) {
        // Waiting need not belong to a phase, so the key of this total is optional, unlike the
        // board's above.
        phase("phase").optional_number(entry.first);
        phase("cycles").number(entry.second);
      });
    });
    field("path").lines(analysis.path, [&](const PodStretch& stretch) {
      json.object([&](JsonFields& entry) {
        entry("kind").string(stretch_kind(stretch.kind));
        entry("board").number(stretch.board);
        entry("start_cycle").number(stretch.start);
        entry("end_cycle").number(stretch.end);
        entry("synchronization").optional_number(stretch.synchronization);
        // The explicit optional gives both arms of the conditional a common type; a bare tile
        // number and std::nullopt have none. Tile, phase and name all come from the focus, so they
        // are present or missing together.
        entry("tile").optional_number(
            stretch.focus ? std::optional<std::uint64_t>(stretch.focus->tile) : std::nullopt);
        entry("phase").optional_number(
            stretch.focus ? std::optional<std::uint64_t>(stretch.focus->phase) : std::nullopt);
        if (stretch.focus) {
          entry("name").string(stretch.focus->name);
        } else {
          entry("name").raw("null");
        }
      });
    });
    field("path_by_board").array(analysis.path_by_board, [&](const auto& entry) {
      json.object([&](JsonFields& board) {
        board("board").number(entry.first);
        board("cycles").number(entry.second);
      });
    });
    field("findings").lines(findings, [&](const PodFinding& finding) {
      // Null when the finding is the pod's own and carries no board finding. The fields that only
      // a board can supply are then written as null, so the entries keep the same keys.
      const auto* board_finding = finding.finding ? &*finding.finding : nullptr;
      json.object([&](JsonFields& entry) {
        entry("kind").string(to_string(finding.kind));
        if (board_finding) {
          entry("board_kind").string(to_string(board_finding->kind));
        } else {
          entry("board_kind").raw("null");
        }
        entry("board").number(finding.board);
        entry("tile").optional_number(board_finding ? board_finding->tile : std::nullopt);
        entry("phase").optional_number(board_finding ? board_finding->phase : std::nullopt);
        if (board_finding && board_finding->kernel) {
          entry("kernel").string(*board_finding->kernel);
        } else {
          entry("kernel").raw("null");
        }
        entry("title").string(finding.title);
        entry("evidence").string(finding.evidence);
        entry("edit").string(finding.edit);
        // pod_board_finding stores a missing saving as 0, so finding.saving alone cannot tell
        // "none known" from "saves nothing". The board's optional is asked instead: empty gives
        // null, and a real 0 stays 0. The dereference relies on a finding of kind Board carrying
        // its board finding, as pod_board_finding makes it.
        if (finding.kind == PodFinding::Kind::Board && !board_finding->saving) {
          entry("saving_cycles").raw("null");
        } else {
          entry("saving_cycles").number(finding.saving);
        }
        entry("figures").object([&](JsonFields& figures) {
          for (const auto& [name, value] : finding.figures) {
            figures(name).number(value);
          }
        });
      });
    });
  });
  // The newline follows the closed object, so the output ends as a full line of text; the flush
  // has to come after the last write.
  json.raw("\n");
  json.flush();
}

// Walks the predicted synchronizations and looks up the measured one at the same position, so both
// analyses must be of the same pod, with their synchronizations in the same order. Plain keys hold
// the measured figures and "now_" keys the predicted ones.
void write_pod_whatif_json(const PodAnalysis& measured, const PodAnalysis& predicted,
                           std::string_view edits, const vorn_text::Sink& sink) {
  JsonWriter json(sink, vorn_text::InvalidUtf8::Replace);
  json.object([&](JsonFields& field) {
    field("edits").string(edits);
    field("measured_cycles").number(measured.length);
    field("predicted_cycles").number(predicted.length);
    // Both lengths are made signed before the subtraction, because an edit can make the pod
    // slower: 1000 cycles measured and 1200 predicted give -200, where unsigned arithmetic would
    // wrap to a huge number.
    field("saving_cycles")
        .signed_number(static_cast<std::int64_t>(measured.length) -
                       static_cast<std::int64_t>(predicted.length));
    field("synchronizations")
        .lines(predicted.synchronizations, [&](const PodSynchronizationResult& after) {
          const auto index = static_cast<std::size_t>(&after - predicted.synchronizations.data());
          const auto& before = measured.synchronizations[index];
          json.object([&](JsonFields& entry) {
            entry("synchronization").number(index);
            entry("last_board").number(before.last_board);
            entry("last_tile").number(before.last_tile);
            entry("release_cycle").number(before.release);
            entry("now_last_board").number(after.last_board);
            entry("now_last_tile").number(after.last_tile);
            entry("now_release_cycle").number(after.release);
          });
        });
  });
  json.raw("\n");
  json.flush();
}

} // namespace vorn_analysis
