// The pod page, written as HTML text: tables and bars with inline styles,
// every name escaped and made valid UTF-8.
#include <vorn/numbers.hpp>
#include <vorn/pod_page.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <cstdio>

namespace vorn_run_page {
namespace {

/// `text` as HTML text or an attribute's value: shown as the terminal
/// shows it (printable_text: control characters, bytes that are not UTF-8
/// and the bidirectional formatting characters, a right-to-left override
/// say, as escapes), then escaped for HTML.
std::string escaped(std::string_view text) {
  // The printable form is made first and escaped after, so whatever it writes for an unprintable
  // character goes through the escaping as well.
  std::string out;
  for (const char character : vorn_text::printable_text(text)) {
    switch (character) {
    // Each character is looked at once and the entities go to a separate string, so their own
    // ampersands are not escaped again: a<b becomes a&lt;b, not a&amp;lt;b.
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    // Both quotes are replaced because the result also stands inside quoted title and href
    // attributes, which a bare quote would end.
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += character;
    }
  }
  return out;
}

/// A name (a file's, a kernel's) or a text that holds names, as HTML text
/// isolated from the text around it: its direction, a right-to-left
/// override in it say, never reaches the sentence it stands in.
std::string isolated(std::string_view text) {
  // The element is added after the escaping, which would otherwise turn its tags into text.
  return "<bdi>" + escaped(text) + "</bdi>";
}

/// The same, for an attribute's value (a tooltip): between U+2068 and
/// U+2069, which isolate it as the element does.
std::string isolated_attribute(std::string_view text) {
  // An attribute cannot hold an element, so characters do the isolating. They go around the
  // escaped text because printable_text would turn them into visible escapes.
  return "\u2068" + escaped(text) + "\u2069";
}

/// The command that replays a finding's fix, its every word quoted for the
/// shell as a terminal's would be; none for a fix the pod's replay does not
/// make (a finding of a pod of one's board, replayed on the board).
std::string replay_line(std::string_view pod_file, const vorn_analysis::PodFinding& finding) {
  // An edit that starts with a parenthesis is a description in words, not options to run. The
  // empty result lets the caller append it without asking.
  if (finding.kind == vorn_analysis::PodFinding::Kind::Board || finding.edit.empty() ||
      finding.edit.starts_with("(")) {
    return {};
  }
  // Quoting for the shell comes first and escaping for HTML second: the browser undoes the outer
  // layer, so the command copied from the page is the one the shell should read. No space is
  // written between the parts, as option_words begins with one.
  return "<br><code>" +
         escaped("vorn-profile whatif " + vorn_text::shell_word(pod_file) +
                 vorn_text::option_words(finding.edit)) +
         "</code>";
}

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

/// A background from white to `rgb` by `share` (0 to 1) of its strength.
std::string shade(double share, int red, int green, int blue) {
  // Clamping keeps every channel between its full colour and 255. With share 0.5 and (214, 39,
  // 40), mix gives 255 - 41 * 0.5, cut to 234, and 147 for each of the others.
  share = std::clamp(share, 0.0, 1.0);
  const auto mix = [&](int full) { return static_cast<int>(255 - (255 - full) * share); };
  // The longest result, with three channels of three digits, has 27 characters and fits.
  char text[48];
  std::snprintf(text, sizeof text, "background:rgb(%d,%d,%d)", mix(red), mix(green), mix(blue));
  return text;
}

/// A board's colour on the path's bar, one of a few that tell boards apart.
std::string board_colour(vorn_model::BoardNumber board) {
  static constexpr const char* COLOURS[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759",
                                            "#76b7b2", "#edc948", "#b07aa1", "#9c755f"};
  // The colours repeat after eight boards, so board 8 looks like board 0. The number in the text
  // beside it is what identifies a board.
  return COLOURS[board % std::size(COLOURS)];
}

// The classes that write_pod_page puts on its elements are defined here, so a class renamed in one
// place must be renamed in the other. The .grid rules come after the general td and th rules and
// override their padding for the small cells.
constexpr std::string_view STYLE = R"(<style>
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px}
.facts{color:#555}
table{border-collapse:collapse}td,th{padding:2px 8px;text-align:right;white-space:nowrap}
th{font-weight:600;border-bottom:1px solid #ccc}td.name,th.name{text-align:left}
.grid td{padding:0;width:28px;height:22px;border:1px solid #fff;font-size:11px;text-align:center}
.grid th{font-size:11px;padding:0 2px}
.scroll{overflow-x:auto;max-width:100%}
.bar{display:flex;height:26px;border:1px solid #999;margin:6px 0}
.bar div{height:100%}
ol li{margin-bottom:8px}code{background:#f3f3f3;padding:1px 4px}
bdi{unicode-bidi:isolate}
.key span{display:inline-block;width:14px;height:14px;vertical-align:middle;margin:0 4px 0 12px}
</style>)";

} // namespace

// Appends section by section, in page order. Every board of the pod needs an entry in board_pages,
// boards and alignment.boards, and every stretch of the path one in path_words. A list read
// through at() throws when it is too short, and what was appended by then stays in the output.
void write_pod_page(std::string& out, const PodPageInput& input) {
  const auto& pod = input.pod;
  const auto& analysis = input.analysis;
  // Converts by the pod's clock, so it must be given cycles of the pod's time, not those of a
  // board's own counter.
  const auto us = [&](std::uint64_t cycles) {
    return vorn_timeline::microseconds_text(cycles, input.clock_hz);
  };
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>";
  // A title element holds only text, so the name is isolated by characters here and by an element
  // in the heading below.
  out += isolated_attribute(input.title) + " · pod run</title>\n";
  out += STYLE;
  out += "</head><body>\n<h1>" + isolated(input.title) + "</h1>\n<p class=\"facts\">A pod of " +
         number(pod.boards.size()) + " boards (" + escaped(vorn_model::pod_kind_name(pod.kind)) +
         "), " + number(pod.synchronizations.size()) +
         " pod synchronizations: " + number(analysis.length) + " cycles = " + us(analysis.length) +
         " µs on the pod's time (board 0's cycles from the moment the first board started).</p>\n";

  out += "<h2>What to fix first</h2>\n";
  // The findings are shown as given. The 1.0% in this sentence is not tested here, so the text
  // must follow the threshold used to gather them.
  if (input.findings.empty()) {
    out += "<p>Nothing: no board's fix saves the pod 1.0% of its run.</p>\n";
  } else {
    out += "<ol>\n";
    // The order given is the order of the numbered list, so the first finding reads as the first
    // thing to fix.
    for (const auto& finding : input.findings) {
      out += "<li><b>" + isolated(finding.title) + "</b>: saves the pod " + number(finding.saving) +
             " cycles = " + us(finding.saving) + " µs (" +
             escaped(vorn_text::share_text(finding.saving, analysis.length)) + ")<br>" +
             isolated(finding.evidence) + replay_line(input.title, finding) + "</li>\n";
    }
    out += "</ol>\n";
  }

  // Boards x pod synchronizations: each board's wait for the last, the last
  // board's cell red by what it held back.
  std::uint64_t most_wait = 1;
  // Both maxima start at 1 because they divide below: in a run where nobody waited, the shares
  // come out as 0 instead of 0/0.
  std::uint64_t most_held = 1;
  for (const auto& sync : analysis.synchronizations) {
    // Holding back and waiting are scaled apart, so a deep red and a deep blue need not stand for
    // the same number of cycles.
    most_held = std::max(most_held, sync.held_back);
    for (const auto& arrival : sync.arrivals) {
      most_wait = std::max(most_wait, arrival.wait);
    }
  }
  out += "<h2>Who held the pod back</h2>\n<p class=\"key\">Each cell is a board at a pod "
         "synchronization: <span style=\"background:#d62728\"></span>the board that arrived "
         "last, as red as what it held the others back <span "
         "style=\"background:#1f77b4\"></span>the others, as blue as how long they waited for "
         "it. Hover a cell for its figures.</p>\n<div class=\"scroll\"><table class=\"grid\">"
         "<tr><th class=\"name\">board</th>";
  // The column's number is the synchronization's index, the same one the cells' tooltips name.
  for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
    out += "<th>" + number(index) + "</th>";
  }
  out += "</tr>\n";
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    // at() checks the list for every board here, which the plain indexing in the clocks table
    // further down relies on.
    out += "<tr><th class=\"name\"><a href=\"" + escaped(input.board_pages.at(board)) +
           "\">board " + number(board) + "</a></th>";
    for (std::size_t index = 0; index < analysis.synchronizations.size(); ++index) {
      const auto& sync = analysis.synchronizations[index];
      // Arrivals are searched by board, since a synchronization need not include every board and
      // an index into the list is not a board number.
      const auto arrival = std::find_if(sync.arrivals.begin(), sync.arrivals.end(),
                                        [&](const auto& entry) { return entry.board == board; });
      if (arrival == sync.arrivals.end()) {
        // A board that took no part still gets an empty cell. Without it, the rest of its row
        // would slide one column to the left.
        out += "<td title=\"not in pod synchronization " + number(index) + "\"></td>";
        continue;
      }
      const bool last = sync.last_board == board;
      // The last board's tooltip gives what it held back and its last tile as board/tile. The
      // others' gives their wait and the board they waited for.
      const auto tip =
          "board " + number(board) + " at pod synchronization " + number(index) + ": arrived at " +
          number(arrival->arrival) +
          (last ? ", last (tile " + number(board) + "/" + number(sync.last_tile) + "), " +
                      number(sync.held_back) + " cycles after the board before it"
                : ", waited " + number(arrival->wait) + " cycles for board " +
                      number(sync.last_board));
      // The last board's red starts at a quarter of full strength, so its cell shows even when it
      // held nobody back. With held_back 100 and most_held 200 the share is 0.25 + 0.75 * 0.5 =
      // 0.625, which gives rgb(229,120,120). A waiting board's blue starts at 0, so no wait is
      // white.
      out += "<td title=\"" + escaped(tip) + "\" style=\"" +
             (last ? shade(0.25 + 0.75 * static_cast<double>(sync.held_back) /
                                      static_cast<double>(most_held),
                           214, 39, 40)
                   : shade(static_cast<double>(arrival->wait) / static_cast<double>(most_wait), 31,
                           119, 180)) +
             "\">" + (last ? "●" : "") + "</td>";
    }
    out += "</tr>\n";
  }
  out += "</table></div>\n";

  out += "<h2>The critical path across boards</h2>\n<p class=\"facts\">Its stretches add up to "
         "the pod's length; it crosses to another board only at a pod synchronization.</p>\n"
         "<div class=\"bar\">";
  // This must stay a reference into the path: the stretch's words are found by its position,
  // worked out below from its address, and a copy would have another address.
  for (const auto& stretch : analysis.path) {
    // An empty stretch would draw nothing, and a run of length 0 would divide by zero below.
    if (stretch.end == stretch.start || analysis.length == 0) {
      continue;
    }
    char width[32];
    // The width is the stretch's share of the run: 250 cycles of 1000 give 25.0000%. As the
    // stretches add up to the length, the widths fill the bar.
    std::snprintf(width, sizeof width, "%.4f%%",
                  100.0 * static_cast<double>(stretch.end - stretch.start) /
                      static_cast<double>(analysis.length));
    const bool board = stretch.kind == vorn_analysis::PodStretch::Kind::Board;
    out += "<div title=\"" + escaped(number(stretch.start) + " to " + number(stretch.end) + ": ") +
           isolated_attribute(
               input.path_words.at(static_cast<std::size_t>(&stretch - analysis.path.data()))) +
           "\" style=\"width:" + width +
           ";background:" + (board ? board_colour(stretch.board) : std::string("#bbb")) +
           "\"></div>";
  }
  out += "</div>\n<table><tr><th>from</th><th>to</th><th>cycles</th><th>share</th><th "
         "class=\"name\">what</th></tr>\n";
  for (std::size_t index = 0; index < analysis.path.size(); ++index) {
    const auto& stretch = analysis.path[index];
    // Skipping a row does not shift the words, which are looked up by the index in the full path.
    if (stretch.end == stretch.start) {
      continue;
    }
    out += "<tr><td>" + number(stretch.start) + "</td><td>" + number(stretch.end) + "</td><td>" +
           number(stretch.end - stretch.start) + "</td><td>" +
           escaped(vorn_text::share_text(stretch.end - stretch.start, analysis.length)) +
           "</td><td class=\"name\"><span style=\"color:" +
           (stretch.kind == vorn_analysis::PodStretch::Kind::Board ? board_colour(stretch.board)
                                                                   : std::string("#777")) +
           "\">■</span> " + isolated(input.path_words[index]) + "</td></tr>\n";
  }
  out += "</table>\n";

  out += "<h2>The waiting, charged to what the last board did meanwhile</h2>\n<p "
         "class=\"facts\">Every board's waiting for the last at pod synchronizations: " +
         number(analysis.waiting) +
         " cycles; each list adds up to it.</p>\n<table><tr><th class=\"name\">by "
         "board</th><th>cycles</th><th class=\"name\">by kernel</th><th>cycles</th><th "
         "class=\"name\">by phase</th><th>cycles</th></tr>\n";
  // Three lists of different lengths stand side by side, so the longest decides the number of
  // rows. A list that has run out writes two empty cells, which keeps the lists to its right in
  // their columns.
  const auto rows = std::max({analysis.waiting_by_board.size(), analysis.waiting_by_name.size(),
                              analysis.waiting_by_phase.size()});
  for (std::size_t row = 0; row < rows; ++row) {
    out += "<tr>";
    if (row < analysis.waiting_by_board.size()) {
      out += "<td class=\"name\">board " + number(analysis.waiting_by_board[row].first) +
             "</td><td>" + number(analysis.waiting_by_board[row].second) + "</td>";
    } else {
      out += "<td></td><td></td>";
    }
    if (row < analysis.waiting_by_name.size()) {
      out += "<td class=\"name\">" + isolated(analysis.waiting_by_name[row].name) + "</td><td>" +
             number(analysis.waiting_by_name[row].cycles) + "</td>";
    } else {
      out += "<td></td><td></td>";
    }
    if (row < analysis.waiting_by_phase.size()) {
      // The phase is optional: waiting charged to no phase is listed as "not started".
      const auto& [phase, cycles] = analysis.waiting_by_phase[row];
      out += "<td class=\"name\">" + (phase ? "phase " + number(*phase) : "not started") +
             "</td><td>" + number(cycles) + "</td>";
    } else {
      out += "<td></td><td></td>";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";

  char disagreement[32];
  std::snprintf(disagreement, sizeof disagreement, "%.1f", input.alignment.disagreement);
  out += "<h2>Clocks</h2>\n<p class=\"facts\">Aligned from the pod synchronizations' releases; "
         "the largest disagreement is " +
         std::string(disagreement) +
         " cycles.</p>\n<table><tr><th class=\"name\">board</th><th>started at</th><th>drift "
         "ppm</th><th>ended at</th></tr>\n";
  for (vorn_model::BoardNumber board = 0; board < pod.boards.size(); ++board) {
    const auto& alignment = input.alignment.boards[board];
    char drift[32];
    std::snprintf(drift, sizeof drift, "%+.1f", alignment.drift_ppm);
    // Comparing the rounded text catches small drifts as well as an exact zero: -0.04 prints as
    // "-0.0" and 0.04 as "+0.0", and both become "0.0" without a sign.
    if (std::string_view(drift) == "+0.0" || std::string_view(drift) == "-0.0") {
      std::snprintf(drift, sizeof drift, "0.0");
    }
    // The board's cycle 0 and its own length are both carried over to the pod's time, so starts
    // and ends can be compared between boards.
    out += "<tr><td class=\"name\"><a href=\"" + escaped(input.board_pages[board]) + "\">board " +
           number(board) + "</a></td><td>" + number(alignment.pod_cycle(0)) + "</td><td>" + drift +
           "</td><td>" + number(alignment.pod_cycle(input.boards.at(board).length)) +
           "</td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
}

} // namespace vorn_run_page
