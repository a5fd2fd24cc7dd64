// The run page: its data as compact JSON (a wait per tile and
// synchronization, the path's segments, the statistics' rows), placed inside
// the page's data element with every '<' written as \u003c, so that no name
// can close the element.
#include <vorn/run_page.hpp>

#include "page_template.hpp"

#include <vorn/json_writer.hpp>
#include <vorn/numbers.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace vorn_run_page {
namespace {

// Appends JSON pieces to a string that it refers to but does not own, so the string must outlive
// it. It does not track nesting: callers open and close brackets with raw, and key puts a comma
// before its name, so the first member of every object has to be written by hand.
class Writer {
public:
  explicit Writer(std::string& out) : out_(out) {}

  // Takes only unsigned values, so a -1 has to go through raw as text; passed here it would turn
  // into a huge number.
  void number(std::uint64_t value) { vorn_text::append_script_number(out_, value); }
  /// A number, or -1 for none.
  template <class Number> void optional(const std::optional<Number>& value) {
    if (value) {
      number(*value);
    } else {
      out_ += "-1";
    }
  }
  // Names can hold bytes that are not UTF-8. They are replaced, which keeps the JSON readable at
  // the price of an inexact name.
  void text(std::string_view value) {
    vorn_text::append_json_string(out_, value, vorn_text::InvalidUtf8::Replace);
  }
  // Nothing is escaped, so this is for punctuation and finished numbers, not for names.
  void raw(std::string_view value) { out_ += value; }
  void key(std::string_view name) {
    out_ += ",\"";
    out_ += name;
    out_ += "\":";
  }
  /// `[a,b,...]` of `values`, each written by `element`.
  template <class Range, class Element> void list(const Range& values, Element&& element) {
    // The separator goes before every element but the first, so an empty range gives [] and no
    // comma is left at the end.
    out_ += '[';
    bool first = true;
    for (const auto& value : values) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      element(value);
    }
    out_ += ']';
  }

private:
  std::string& out_;
};

void write_groups(Writer& out, std::span<const vorn_analysis::Group> groups) {
  out.list(groups, [&](const vorn_analysis::Group& group) {
    out.raw("[");
    out.text(group.name);
    // The columns carry no names, so their order is the format. The elements of a braced list must
    // share one type, hence the conversions to 64 bits. The mean is sent as hundredths in a whole
    // number: 12.5 becomes 1250.
    for (const auto value :
         {group.cycles.count, group.cycles.total,
          static_cast<std::uint64_t>(std::llround(group.cycles.mean * 100)), group.cycles.median,
          group.cycles.p99, group.cycles.maximum, std::uint64_t{group.maximum_at.tile},
          std::uint64_t{group.maximum_at.phase}, std::uint64_t{group.maximum_at.epoch}}) {
      out.raw(",");
      out.number(value);
    }
    out.raw("]");
  });
}

/// What fixing each of the synchronizations that held the board back most
/// saves, replayed; -1 for the others.
std::vector<std::int64_t> synchronization_savings(const vorn_analysis::RunShape& shape) {
  const auto& timing = shape.measured().timing;
  const auto& syncs = shape.synchronizations();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> held_back;
  for (std::uint32_t sync = 0; sync < syncs.size(); ++sync) {
    // A copy, because the sort below reorders it, while the arrivals in the timing must stay in
    // step with the participants.
    auto arrivals = timing.arrivals[sync];
    // A lone tile holds nobody back, and the sort needs two elements.
    if (arrivals.size() < 2) {
      continue;
    }
    // Only the two latest arrivals matter: of 40, 90 and 70 the front becomes 90, 70, so the last
    // tile held the board back by 20.
    std::partial_sort(arrivals.begin(), arrivals.begin() + 2, arrivals.end(), std::greater<>());
    held_back.emplace_back(arrivals[0] - arrivals[1], sync);
  }
  // Largest first; on a tie the higher synchronization number comes first.
  std::sort(held_back.begin(), held_back.end(), std::greater<>());
  std::vector<std::int64_t> savings(syncs.size(), -1);
  // Each rank costs a replay of the run, so the limit bounds the work on a long one.
  for (std::size_t rank = 0; rank < std::min(REPLAYED_SYNCHRONIZATIONS, held_back.size()); ++rank) {
    vorn_analysis::Edits edits;
    edits.fix_synchronization = held_back[rank].second;
    const auto length = vorn_analysis::replayed_length(shape, edits);
    // The lengths are unsigned, so a replay that is no shorter is caught before the subtraction.
    // It is stored as 0, which says replayed without gain, unlike the -1 of one not replayed.
    savings[held_back[rank].second] =
        static_cast<std::int64_t>(timing.length > length ? timing.length - length : 0);
  }
  return savings;
}

/// The synchronization a finding is about, as a position in `syncs`: the one
/// a slow tile held back, the first a pod wait waited at.
std::optional<std::size_t>
held_back_at(const vorn_analysis::Finding& finding,
             const std::vector<vorn_analysis::ShapeSynchronization>& syncs) {
  std::optional<std::uint64_t> phase;
  std::optional<std::uint64_t> epoch;
  // The two kinds of finding name their figures differently, and either pair of names fills the
  // same two values.
  for (const auto& [name, value] : finding.figures) {
    if (name == "held_back_phase" || name == "first_phase") {
      phase = value;
    } else if (name == "held_back_epoch" || name == "first_epoch") {
      epoch = value;
    }
  }
  // Epochs count within a phase, so one value without the other does not identify a
  // synchronization.
  if (!phase || !epoch) {
    return std::nullopt;
  }
  const auto found = std::find_if(syncs.begin(), syncs.end(), [&](const auto& sync) {
    return sync.phase == *phase && sync.epoch == *epoch;
  });
  return found == syncs.end() ? std::nullopt
                              : std::optional(static_cast<std::size_t>(found - syncs.begin()));
}

/// The pod synchronization `sync` is, for a board's page of a pod.
const vorn_analysis::PodWait* pod_wait_at(const RunPageInput& input,
                                          const vorn_analysis::ShapeSynchronization& sync) {
  if (!input.pod) {
    return nullptr;
  }
  // The result points into the caller's waits and is valid only as long as they are. Null means
  // the synchronization is the board's own.
  const auto found = std::ranges::find_if(input.pod->waits, [&](const auto& wait) {
    return wait.phase == sync.phase && wait.epoch == sync.epoch;
  });
  return found == input.pod->waits.end() ? nullptr : &*found;
}

} // namespace

std::string run_page_data(const RunPageInput& input) {
  const auto& shape = input.shape;
  const auto& timeline = shape.timeline();
  const auto& analysis = input.analysis;
  const auto& timing = shape.measured().timing;
  const auto& syncs = shape.synchronizations();
  std::string text;
  Writer out(text);
  // Written by hand because key would put a comma after the opening brace.
  out.raw("{\"title\":");
  out.text(input.title);
  out.key("provenance");
  out.text(input.provenance);
  out.key("unseen");
  out.text(input.diagnosis.unseen);
  out.key("defect_floor_per_mille");
  out.number(vorn_analysis::DEFECT_FLOOR_PER_MILLE);
  out.key("run_cycles");
  out.number(analysis.run_cycles);
  out.key("run_us");
  out.text(vorn_timeline::microseconds_text(analysis.run_cycles, analysis.clock_hz));
  out.key("efficiency");
  // Compute cycles are measured against every tile being busy for the whole run: 6000 on 8 tiles
  // over 1000 cycles are 6000 of 8000.
  out.text(
      vorn_text::share_text(analysis.board.compute, analysis.tiles.size() * analysis.run_cycles));
  const auto& outline = timeline.run().outline();
  out.key("phases");
  // The lambda counts phases itself, as list passes only the kind. This works because list calls
  // the one lambda in order and does not copy it.
  out.list(outline.phase_kinds(), [&, phase = std::size_t{0}](vorn_model::PhaseKind kind) mutable {
    out.raw("[");
    out.text(vorn_model::to_string(kind));
    out.raw(",");
    out.text(outline.phase_kernel(phase++));
    out.raw("]");
  });
  out.key("tiles");
  out.raw("[");
  for (std::size_t tile = 0; tile < timeline.tiles().size(); ++tile) {
    out.raw(tile == 0 ? "" : ",");
    out.number(timeline.tiles()[tile].logical_tile);
    out.raw(",");
    out.number(timeline.tiles()[tile].physical_tile);
  }
  out.raw("]");

  const auto savings = synchronization_savings(shape);
  out.key("syncs");
  out.raw("[");
  // One slot for each tile position, used again for every synchronization.
  std::vector<std::int64_t> waits(timeline.tiles().size());
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    const auto& arrivals = timing.arrivals[sync];
    const auto releaser = timing.releasers[sync];
    // The latest arrival apart from the releaser's, which is what its own arrival is measured
    // against.
    std::uint64_t second = 0;
    for (std::size_t at = 0; at < arrivals.size(); ++at) {
      if (at != releaser) {
        second = std::max(second, arrivals[at]);
      }
    }
    out.raw(sync == 0 ? "\n[" : ",\n[");
    out.number(syncs[sync].phase);
    out.raw(",");
    out.number(syncs[sync].epoch);
    out.raw(",");
    out.number(timing.releases[sync]);
    out.raw(",");
    out.number(syncs[sync].cost);
    out.raw(",");
    // The releaser is an index into the participants, while the page needs a position among the
    // run's tiles, which the participant holds.
    out.number(syncs[sync].participants[releaser].first);
    out.raw(",");
    // The minimum keeps the unsigned subtraction from wrapping if another arrival is later than
    // the releaser's: 90 against 70 gives 20, 90 against 95 gives 0.
    out.number(arrivals.size() > 1 ? arrivals[releaser] - std::min(second, arrivals[releaser]) : 0);
    out.raw(",");
    out.raw(std::to_string(savings[sync]));
    const auto wait = pod_wait_at(input, syncs[sync]);
    out.raw(",");
    // A wait is numbered among the pod's synchronizations where the pod
    // file is known, as on a board's page of a pod.
    out.raw(wait == nullptr || !wait->pod_synchronization
                ? "-1"
                : std::to_string(*wait->pod_synchronization));
    out.raw(",");
    out.text(wait == nullptr ? "" : vorn_analysis::waited_for_text(*wait));
    out.raw("]");
  }
  out.raw("]");
  out.key("waits");
  out.raw("[");
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    // Cleared every time, or a tile that is not in this synchronization would show its wait from
    // an earlier one.
    std::fill(waits.begin(), waits.end(), -1);
    const auto& participants = syncs[sync].participants;
    for (std::size_t at = 0; at < participants.size(); ++at) {
      const auto release = timing.releases[sync];
      const auto arrival = timing.arrivals[sync][at];
      // A release before the arrival, or a wait too large for the script to hold exactly, counts
      // as none. The conversion to a signed number therefore cannot overflow.
      waits[participants[at].first] =
          release >= arrival && release - arrival < vorn_text::EXACT_IN_SCRIPT
              ? static_cast<std::int64_t>(release - arrival)
              : -1;
    }
    out.raw(sync == 0 ? "\n" : ",\n");
    out.list(waits, [&](std::int64_t wait) { out.raw(std::to_string(wait)); });
  }
  out.raw("]");

  const auto& path = input.diagnosis.path;
  // Many segments share a label, so each distinct text is stored once and the path refers to it by
  // number.
  std::unordered_map<std::string, std::size_t> label_numbers;
  // Pointers to the map's keys stay valid as it grows, since a rehash does not move its elements.
  std::vector<const std::string*> labels;
  out.key("path");
  out.raw("[");
  for (std::size_t index = 0; index < path.segments.size(); ++index) {
    const auto& segment = path.segments[index];
    const auto focus = vorn_analysis::segment_focus(shape, path, segment);
    std::string label = "phase " + std::to_string(focus.phase) + ": " + focus.name;
    // The number offered is the next free one and is taken only if the label is new: labels A, B,
    // A get 0, 1, 0.
    const auto [at, added] = label_numbers.try_emplace(std::move(label), labels.size());
    if (added) {
      labels.push_back(&at->first);
    }
    out.raw(index == 0 ? "\n[" : ",\n[");
    out.number(segment.position);
    out.raw(",");
    out.number(segment.start);
    out.raw(",");
    out.number(segment.end);
    out.raw(",");
    out.optional(segment.synchronization);
    out.raw(segment.is_synchronization ? ",1," : ",0,");
    out.number(at->second);
    out.raw(",");
    out.number(focus.phase);
    out.raw("]");
  }
  out.raw("]");
  out.key("labels");
  // Comes after the path because writing the path collects the labels; first-use order matches the
  // numbers given out.
  out.list(labels, [&](const std::string* label) { out.text(*label); });

  out.key("findings");
  out.list(input.diagnosis.findings, [&](const vorn_analysis::Finding& finding) {
    out.raw("\n{\"kind\":");
    out.text(vorn_analysis::to_string(finding.kind));
    out.key("title");
    out.text(finding.title);
    out.key("evidence");
    out.text(finding.evidence);
    // Replayable options as a shell reads them back; a fix the replay cannot
    // make, in words.
    out.key("edit");
    // option_words begins with a space, which is cut off here. An empty edit has nothing to cut,
    // and substr(1) on an empty string would throw.
    out.text(finding.edit.starts_with("(")
                 ? finding.edit
                 : vorn_text::option_words(finding.edit).substr(finding.edit.empty() ? 0 : 1));
    out.key("saving");
    out.optional(finding.saving);
    out.key("saving_us");
    // Without a saving the number above is -1 and both texts are empty, so the page has no made-up
    // zero to show.
    out.text(finding.saving ? vorn_timeline::microseconds_text(*finding.saving, analysis.clock_hz)
                            : std::string());
    out.key("saving_share");
    out.text(finding.saving ? vorn_text::share_text(*finding.saving, analysis.run_cycles)
                            : std::string());
    out.key("tile");
    out.optional(finding.tile);
    out.key("phase");
    out.optional(finding.phase);
    out.key("at_sync");
    // A position in the list written under "syncs", or -1 if the finding names no synchronization
    // or one the list lacks.
    out.optional(held_back_at(finding, syncs));
    out.raw("}");
  });
  out.key("kernels");
  write_groups(out, analysis.kernels);
  out.key("operations");
  // first() must not be asked for more elements than there are. It takes the head of the list, so
  // the analysis has to supply the operations in the order they should be kept.
  write_groups(out, std::span(analysis.operations)
                        .first(std::min(LISTED_OPERATIONS, analysis.operations.size())));
  out.key("operations_total");
  // The count before the cut, so a shortened list can be told from a complete one.
  out.number(analysis.operations.size());
  out.key("memory_size");
  out.number(input.memory_size);
  out.key("memory");
  out.list(analysis.memory, [&](const vorn_analysis::MemoryPeak& peak) {
    out.raw("[");
    out.number(peak.tile);
    out.raw(",");
    out.number(peak.bytes);
    out.raw(",");
    out.number(peak.phase);
    out.raw("]");
  });
  out.key("memory_page");
  out.text(input.memory_page);
  out.key("pod");
  if (input.pod) {
    out.raw("{\"title\":");
    out.text(input.pod->pod_title);
    out.key("board");
    out.number(input.pod->board);
    out.key("page");
    out.text(input.pod->pod_page);
    out.raw("}");
  } else {
    out.raw("null");
  }
  out.raw("}");
  return text;
}

void write_run_page(std::string& out, const RunPageInput& input) {
  // The data is built in full before anything is appended, so an exception while building it
  // leaves the output untouched.
  const auto data = run_page_data(input);
  vorn_text::write_page_with_data(vorn_text::append_to(out), PAGE_TEMPLATE, DATA_MARKER, data);
}

} // namespace vorn_run_page
