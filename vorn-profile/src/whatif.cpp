// vorn-profile whatif: a run replayed with edits, what a change would buy
// before making it.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "pod_summary.hpp"
#include "progress.hpp"
#include "run_tables.hpp"
#include "shards.hpp"
#include "table.hpp"

#include <vorn/json_writer.hpp>
#include <vorn/numbers.hpp>
#include <vorn/workload.hpp>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <limits>
#include <map>
#include <set>

namespace vorn_profile {
namespace {

using vorn_analysis::Edits;

/// The edits of the command line, checked against the run: every kernel runs
/// in it, every tile is in it, every phase is one of its compute phases.
struct EditOptions {
  // Kept as the raw NAME=FACTOR texts. They can be checked only once a run is loaded, because the
  // run decides which kernel names exist.
  std::vector<std::string> kernels;
  std::vector<std::string> tiles;
  std::vector<std::string> balance;
  // 0 means that no arrival is fixed.
  std::uint32_t fix_slowest = 0;
  // Empty means not given, which differs from an explicit factor of 1: that one still becomes an
  // edit and is named in the output.
  std::string exchange;
  /// A pod's links, its boards as BOARD=FACTOR, and work moved between a
  /// pipeline's stages as FROM:TO=SHARE.
  std::string link;
  std::vector<std::string> boards;
  std::vector<std::string> moves;
};

// Binds each option to a field of `options` by reference, so the struct must outlive parsing.
// Apart from the range of --fix-slowest, values are stored as text here and checked later by
// edits_of or pod_whatif, which know the run or the pod.
void add_edit_options(CLI::App& command, EditOptions& options) {
  command
      .add_option("--kernel", options.kernels,
                  "A kernel's steps take FACTOR times as long, as NAME=FACTOR (repeatable)")
      ->type_name("NAME=FACTOR");
  command
      .add_option("--tile", options.tiles,
                  "Add (or, negative, remove) cycles of a tile in a compute phase, as "
                  "TILE:PHASE:CYCLES, or BOARD/TILE:PHASE:CYCLES for a pod (repeatable)")
      ->type_name("TILE:PHASE:CYCLES");
  command
      .add_option("--balance", options.balance,
                  "Every working tile of the compute phase takes the phase's median busy "
                  "time; \"all\" for every compute phase (repeatable)")
      ->type_name("PHASE|all");
  add_number_option(command, "--fix-slowest", options.fix_slowest,
                    "The K last tiles of every synchronization arrive with the one before them", 0u,
                    65535u)
      ->type_name("K");
  command
      .add_option("--exchange", options.exchange, "Every exchange step takes FACTOR times as long")
      ->type_name("FACTOR");
  command
      .add_option("--link", options.link,
                  "A pod's links take FACTOR times as long as they did (a pod only)")
      ->type_name("FACTOR");
  command
      .add_option("--board", options.boards,
                  "Every kernel and exchange of a pod's board takes FACTOR times as long, as "
                  "BOARD=FACTOR (repeatable; a pod only)")
      ->type_name("BOARD=FACTOR");
  command
      .add_option("--move", options.moves,
                  "A share of a pipeline stage's work moved to its neighbour, as FROM:TO=SHARE "
                  "(0.1: a tenth of stage FROM's run alone; repeatable; a pipeline pod only)")
      ->type_name("FROM:TO=SHARE");
}

// Parses one factor; `option` serves only to name the culprit in the error. The dereference at the
// end relies on fail not returning.
vorn_model::Factor factor_of(std::string_view option, std::string_view text) {
  const auto factor = vorn_model::parse_factor(text);
  if (!factor) {
    fail(Exit::Usage, "",
         std::string(option) +
             ": expected a factor from 0 to 1000 with at most 6 decimals, such as 0.9; got \"" +
             std::string(text) + "\"");
  }
  return *factor;
}

// Turns text into a phase number in two steps, each with its own error: it must be a whole number,
// then the outline must accept it as a compute phase. The narrowing cast comes last because only a
// phase the outline accepted is known to fit.
std::uint32_t compute_phase_of(const vorn_model::ProgramOutline& outline, std::string_view option,
                               std::string_view text) {
  const auto phase = whole_number(text);
  if (!phase) {
    fail(Exit::Usage, "",
         std::string(option) + ": expected a phase number, got " + vorn_text::quoted_text(text));
  }
  if (const auto problem = vorn_validation::compute_phase_problem(outline, *phase)) {
    fail(Exit::Usage, "", std::string(option) + ": " + *problem);
  }
  return static_cast<std::uint32_t>(*phase);
}

/// The tile edits of `texts` as TILE:PHASE:CYCLES, checked against the run's
/// outline; `option` names them in errors.
std::vector<Edits::TileCycles> tile_edits(const std::vector<std::string>& texts,
                                          const vorn_model::ProgramOutline& outline,
                                          std::string_view option) {
  std::vector<Edits::TileCycles> tiles;
  for (const auto& text : texts) {
    // `option` brings its own separator, so the error shows the edit as it was typed: "--tile "
    // gives "--tile 7:5:-20000", and "--tile 2/" gives "--tile 2/40:5:-30000".
    const auto where = std::string(option) + text;
    const auto fields = fields_of(text, ':');
    // The field count is tested before any field is read. With a count other than three, `tile`
    // stays empty, and the condition below stops at it before it reaches fields[1].
    const auto tile = fields.size() == 3 ? whole_number(fields[0]) : std::nullopt;
    const auto cycles = fields.size() == 3 ? signed_number(fields[2]) : std::nullopt;
    if (!tile || !whole_number(fields[1]) || !cycles) {
      fail(Exit::Usage, "", where + ": expected TILE:PHASE:CYCLES (whole numbers, CYCLES signed)");
    }
    // Far beyond any run, and far enough from the 64-bit ends that the
    // replay's sums of cycles never wrap.
    constexpr std::int64_t MOST_CYCLES = std::int64_t{1} << 48;
    const std::int64_t added = cycles.value_or(0);
    if (added < -MOST_CYCLES || added > MOST_CYCLES) {
      fail(Exit::Usage, "",
           where + ": CYCLES must be from -" + std::to_string(MOST_CYCLES) + " to " +
               std::to_string(MOST_CYCLES));
    }
    // Must come before the cast to 16 bits below, which would otherwise cut a large number down to
    // some other tile's.
    if (const auto problem = vorn_validation::tile_problem(outline, *tile)) {
      fail(Exit::Usage, "", where + ": " + *problem);
    }
    // The phase is parsed a second time here: the test above only settled that it is a number,
    // while compute_phase_of also checks it against the outline.
    tiles.push_back(
        {static_cast<std::uint16_t>(*tile), compute_phase_of(outline, where, fields[1]), added});
  }
  return tiles;
}

// Builds the edits that a replay of one board takes, checking them against that board's run. It
// does not read the link, boards and moves fields: pod_whatif handles those, and the handler
// refuses them for a single run.
Edits edits_of(const EditOptions& options, const vorn_analysis::RunShape& shape) {
  const auto& outline = shape.timeline().run().outline();
  Edits edits;
  const auto kernels = run_kernels(shape);
  for (const auto& text : options.kernels) {
    // Splits at the last '=', so a kernel name may itself contain one: "a=b=0.9" is kernel "a=b"
    // at 0.9.
    const auto equals = text.rfind('=');
    if (equals == std::string::npos) {
      fail(Exit::Usage, "", "--kernel: expected NAME=FACTOR, got \"" + text + "\"");
    }
    const auto name = text.substr(0, equals);
    // An unknown name is an error, not an edit without effect, so a misspelt kernel cannot pass
    // for a change that saves nothing. The message lists the names that would be accepted.
    if (!kernels.contains(name)) {
      std::string known;
      for (const auto kernel : kernels) {
        known += (known.empty() ? "" : ", ") + std::string(kernel);
      }
      fail(Exit::Usage, "",
           "--kernel: no step of the run runs kernel \"" + name + "\"; its kernels are " + known);
    }
    edits.kernels.push_back(
        {name, factor_of("--kernel", std::string_view(text).substr(equals + 1))});
  }
  edits.tiles = tile_edits(options.tiles, outline, "--tile ");
  // "all" sets a flag and leaves the list alone, so it can be given together with single phases;
  // edits_text then names both.
  for (const auto& text : options.balance) {
    if (text == "all") {
      edits.balance_all = true;
    } else {
      edits.balance.push_back(compute_phase_of(outline, "--balance", text));
    }
  }
  // The factor stays unset unless the option was given, and edits_text and pod_whatif test for
  // that, not for a factor of 1.
  if (!options.exchange.empty()) {
    edits.exchange = factor_of("--exchange", options.exchange);
  }
  edits.fix_slowest = options.fix_slowest;
  return edits;
}

// Describes the edits in one line for the reports and the JSON. The parts stand in a fixed reading
// order, kernels first, which is not the order in which the replay applies them.
std::string edits_text(const Edits& edits) {
  std::vector<std::string> parts;
  for (const auto& kernel : edits.kernels) {
    parts.push_back(kernel.kernel + " x" + vorn_model::factor_text(kernel.factor));
  }
  for (const auto& tile : edits.tiles) {
    parts.push_back("tile " + std::to_string(tile.tile) + " in phase " +
                    std::to_string(tile.phase) + " " + vorn_text::signed_text(tile.cycles) +
                    " cycles");
  }
  if (edits.balance_all) {
    parts.emplace_back("every compute phase balanced");
  }
  for (const auto phase : edits.balance) {
    parts.push_back("phase " + std::to_string(phase) + " balanced");
  }
  if (edits.exchange) {
    parts.push_back("exchanges x" + vorn_model::factor_text(*edits.exchange));
  }
  if (edits.fix_slowest != 0) {
    parts.push_back("the " + std::to_string(edits.fix_slowest) +
                    " last arrivals of every synchronization fixed");
  }
  std::string out;
  for (const auto& part : parts) {
    out += (out.empty() ? "" : ", ") + part;
  }
  return out.empty() ? "no edits" : out;
}

/// The board of a pod's tile edit, BOARD/TILE:PHASE:CYCLES, and the rest.
std::pair<vorn_model::BoardNumber, std::string> board_edit(const std::string& text) {
  // Only the board is parsed here. "2/40:5:-30000" gives board 2 and "40:5:-30000", which
  // tile_edits checks later, when that board's outline is at hand. Text without a slash leaves
  // `board` empty and fails.
  const auto slash = text.find('/');
  const auto board = slash == std::string::npos
                         ? std::nullopt
                         : whole_number(std::string_view(text).substr(0, slash), 0,
                                        std::numeric_limits<vorn_model::BoardNumber>::max());
  if (!board) {
    fail(Exit::Usage, "",
         "--tile: a pod's tiles are named by board, as BOARD/TILE:PHASE:CYCLES; got \"" + text +
             "\"");
  }
  return {static_cast<vorn_model::BoardNumber>(*board), text.substr(slash + 1)};
}

/// A board's factor as `simulate POD --slow-board` gives it, from its run's
/// device record: every kernel and exchange at one factor (1 for none);
/// empty for other factors (`--kernel-factor`, `--exchange-factor`).
std::optional<vorn_model::Factor> board_factor(const vorn_model::DeviceRecord& record) {
  const auto& exchange = record.exchange_factor;
  // all_of is true for an empty list, hence the second condition. Kernels at 1.2 with exchanges at
  // 1.2 give 1.2; no kernel factors and exchanges at 1 give 1; no kernel factors and exchanges at
  // 1.2 give nothing, because the kernels then ran at another factor than the exchanges.
  if (std::all_of(record.kernel_factors.begin(), record.kernel_factors.end(),
                  [&](const auto& kernel) { return same_factor(kernel.factor, exchange); }) &&
      (!record.kernel_factors.empty() || exchange == vorn_model::Factor{})) {
    return exchange;
  }
  return std::nullopt;
}

/// The links' factor the simulated pod ran at, from what its boards' runs
/// record of each pod synchronization's links: the one of fewest decimals
/// that gives every recorded link's cycles.
std::optional<vorn_model::Factor>
link_factor(const vorn_model::Pod& pod, const std::vector<vorn_model::DeviceRecord>& records) {
  // Each pod synchronization's links as a board that took part recorded them.
  std::vector<std::pair<const vorn_model::PodSynchronization*, std::uint64_t>> links;
  // For each board, how many pod synchronizations it has taken part in so far. A board's record
  // lists its holds in that order, so the count is the index of the matching hold.
  std::vector<std::size_t> met(records.size(), 0);
  for (const auto& sync : pod.synchronizations) {
    for (const auto& participant : sync.participants) {
      const auto& holds = records.at(participant.board).pod->holds;
      // Counts up even when the synchronization has no transfers and is not used below; otherwise
      // every later hold of this board would be matched to the wrong synchronization.
      const auto at = met[participant.board]++;
      if (at < holds.size() && !sync.transfers.empty()) {
        links.emplace_back(&sync, holds[at].link_cycles);
      }
    }
  }
  // When no synchronization moved data, nothing was recorded that could show a factor, so the
  // links count as unscaled.
  if (links.empty()) {
    return vorn_model::Factor{};
  }
  constexpr std::uint64_t MILLION = 1'000'000;
  // The first link's cycles at factor 1. They are the divisor below, so a link that costs nothing
  // cannot yield a factor.
  const auto base = vorn_workload::link_cycles(*links.front().first, vorn_model::Factor{});
  if (base == 0) {
    return std::nullopt;
  }
  // The millionths that scale the first links' cycles to those recorded.
  const auto first = (links.front().second * MILLION + base - 1) / base;
  // The end of the range, itself excluded. Both bounds are rounded up, since a scaled cost loses
  // its fraction. For a base of 300 cycles and 450 recorded, the candidates run from 1,500,000 up
  // to but not including 1,503,334 millionths.
  const auto last = ((links.front().second + 1) * MILLION + base - 1) / base;
  std::optional<vorn_model::Factor> found;
  // Goes from whole numbers to tenths and on to millionths, so the first hit has the fewest
  // decimals. For the range 1,500,000 to 1,503,334, whole numbers offer only 2,000,000, which is
  // too large; tenths offer 1,500,000, so 1.5 is tried. After step 1 the division gives 0 and ends
  // the loop.
  for (std::uint64_t step = MILLION; step >= 1 && !found; step /= 10) {
    // Starts at the first multiple of `step` that is not below `first`; a start rounded down could
    // lie outside the range.
    for (auto millionths = (first + step - 1) / step * step; millionths < last && !found;
         millionths += step) {
      const auto factor = vorn_model::composed({millionths, MILLION}, {});
      // The first link only narrows the candidates. Each must also reproduce every other link's
      // cycles exactly, because a long transfer tells apart factors that a short one rounds to the
      // same cost.
      if (std::all_of(links.begin(), links.end(), [&](const auto& link) {
            return vorn_workload::link_cycles(*link.first, factor) == link.second;
          })) {
        found = factor;
      }
    }
  }
  return found;
}

/// The simulate command that runs the pod on the device as the replay has
/// it: the boards' recorded granularity, jitter, seed, slow tiles, factors
/// and links, with `factors` composed on the boards they edit and `link` on
/// the links; or why there is none.
std::expected<std::string, std::string>
device_command(const Context& context, const std::string& path, const vorn_model::Pod& pod,
               const std::vector<std::optional<vorn_model::DeviceRecord>>& recorded,
               vorn_runtime::ProfileGranularity granularity,
               const std::map<vorn_model::BoardNumber, vorn_model::Factor>& factors,
               const std::optional<vorn_model::Factor>& link) {
  // Each board needs a record with its pod part: link_factor reads the holds through it without
  // testing again. The position in this list serves as the board number from here on.
  std::vector<vorn_model::DeviceRecord> records;
  for (const auto& record : recorded) {
    if (!record || !record->pod) {
      return std::unexpected("the boards' runs do not record how the device made them");
    }
    records.push_back(*record);
  }
  const auto& first = records.front();
  std::vector<std::string> words{"simulate", path, "--granularity",
                                 std::string(vorn_model::granularity_name(granularity))};
  // Jitter and seed are left out of the command when they are 0.
  if (first.jitter_per_mille != 0) {
    words.insert(words.end(), {"--jitter", std::to_string(first.jitter_per_mille)});
  }
  if (first.seed != 0) {
    words.insert(words.end(), {"--seed", std::to_string(first.seed)});
  }
  std::vector<std::string> slow_boards;
  for (vorn_model::BoardNumber board = 0; board < records.size(); ++board) {
    const auto& record = records[board];
    // The command can carry one jitter and one seed, both taken from board 0, and each board's
    // seed is expected to be that seed plus its number: with 7 on board 0, board 2 must have
    // recorded 9. Any other pattern cannot be expressed, so the reason is returned in place of a
    // command.
    if (record.jitter_per_mille != first.jitter_per_mille || record.seed != first.seed + board) {
      return std::unexpected("board " + std::to_string(board) +
                             "'s run was made with another jitter or seed than board 0's");
    }
    for (const auto& slow : record.slow_tiles) {
      words.insert(words.end(),
                   {"--slow", board_tile_text(board, slow.tile) + ":" + std::to_string(slow.phase) +
                                  ":" + std::to_string(slow.extra_cycles)});
    }
    auto factor = board_factor(record);
    if (!factor) {
      return std::unexpected("board " + std::to_string(board) +
                             "'s run records kernel or exchange factors that simulate gives "
                             "every board alike, which --slow-board cannot join");
    }
    // The edit is relative to the recorded run, so the two factors multiply: a board simulated at
    // 1.2 and edited by 0.5 has to run at 0.6.
    if (const auto edit = factors.find(board); edit != factors.end()) {
      factor = vorn_model::composed(*factor, edit->second);
    }
    if (!(*factor == vorn_model::Factor{})) {
      slow_boards.insert(slow_boards.end(), {"--slow-board", std::to_string(board) + "=" +
                                                                 vorn_model::factor_text(*factor)});
    }
  }
  // Collected apart during the loop so that the --slow-board options follow all --slow options.
  words.insert(words.end(), slow_boards.begin(), slow_boards.end());
  auto links = link_factor(pod, records);
  if (!links) {
    return std::unexpected("the links' cycles the boards' runs record are not those of one factor");
  }
  // As with the boards, the edit scales what the links already ran at, not their unscaled cost.
  if (link) {
    links = vorn_model::composed(*links, *link);
  }
  if (!(*links == vorn_model::Factor{})) {
    words.insert(words.end(), {"--link-factor", vorn_model::factor_text(*links)});
  }
  // Each word is quoted for the shell on its own, so a path with spaces stays one argument when
  // the line is pasted.
  std::string command = vorn_text::shell_word(context.command);
  for (const auto& word : words) {
    command += " " + vorn_text::shell_word(word);
  }
  return command;
}

/// whatif on a pod: each board replayed with its edits while it is read, then
/// the pod replayed from the boards.
void pod_whatif(const Context& context, const std::string& path, const EditOptions& options,
                bool json, const std::string& output, bool force) {
  // From here the options are checked as far as possible before any board is read, so that a
  // mistyped edit fails early. Checks that need the pod or a run wait for the callback below.
  if (!options.balance.empty() || options.fix_slowest != 0) {
    fail(Exit::Usage, "",
         "--balance and --fix-slowest replay one board's run; a pod takes --tile "
         "BOARD/TILE:PHASE:CYCLES, --kernel, --exchange and --link");
  }
  // An ordered map: its last key is the highest board named, which is all the check against the
  // pod's size needs.
  std::map<vorn_model::BoardNumber, std::vector<std::string>> tiles;
  std::vector<std::string> parts;
  for (const auto& text : options.tiles) {
    auto [board, rest] = board_edit(text);
    tiles[board].push_back(rest);
  }
  std::optional<vorn_model::Factor> link;
  if (!options.link.empty()) {
    link = factor_of("--link", options.link);
  }
  std::map<vorn_model::BoardNumber, vorn_model::Factor> board_factors;
  for (const auto& text : options.boards) {
    const auto equals = text.find('=');
    const auto board = equals == std::string::npos
                           ? std::nullopt
                           : whole_number(std::string_view(text).substr(0, equals), 0,
                                          std::numeric_limits<vorn_model::BoardNumber>::max());
    if (!board) {
      fail(Exit::Usage, "", "--board: expected BOARD=FACTOR, got " + vorn_text::quoted_text(text));
    }
    // Giving the same board twice keeps the later factor; the two are not multiplied.
    board_factors[static_cast<vorn_model::BoardNumber>(*board)] =
        factor_of("--board", std::string_view(text).substr(equals + 1));
  }
  std::vector<StageMove> moves;
  // Boards that already belong to a move, as source or as target.
  std::set<vorn_model::BoardNumber> moved;
  for (const auto& text : options.moves) {
    const auto equals = text.find('=');
    const auto share = equals == std::string::npos
                           ? std::nullopt
                           : vorn_model::parse_factor(std::string_view(text).substr(equals + 1));
    // Without an '=', substr takes the whole text, which does no harm: `share` is empty then and
    // the test below fails anyway.
    const auto stages = fields_of(std::string_view(text).substr(0, equals), ':');
    constexpr auto LAST_BOARD = std::numeric_limits<vorn_model::BoardNumber>::max();
    const auto from = stages.size() == 2 ? whole_number(stages[0], 0, LAST_BOARD) : std::nullopt;
    const auto to = stages.size() == 2 ? whole_number(stages[1], 0, LAST_BOARD) : std::nullopt;
    if (!share || !from || !to) {
      fail(Exit::Usage, "",
           "--move: expected FROM:TO=SHARE, such as 2:3=0.1, got \"" +
               vorn_text::printable_text(text) + "\"");
    }
    moves.push_back({.from = static_cast<vorn_model::BoardNumber>(*from),
                     .to = static_cast<vorn_model::BoardNumber>(*to),
                     .share = *share});
    // Each board may occur in one move only, since a move later replaces the board's whole replay
    // and would drop any other edit. The failing insert also catches a move onto itself: for
    // 2:2=0.1 the second insert of 2 finds it present.
    for (const auto board : {moves.back().from, moves.back().to}) {
      if (!moved.insert(board).second || tiles.contains(board) || board_factors.contains(board)) {
        fail(Exit::Usage, "",
             "--move scales every kernel and exchange of boards " +
                 std::to_string(moves.back().from) + " and " + std::to_string(moves.back().to) +
                 ": give no other edit of board " + std::to_string(board));
      }
    }
  }
  // Kernel and exchange factors apply to every board, so they would overlap with a factor that
  // already scales all kernels and exchanges of one board.
  if ((!board_factors.empty() || !moves.empty()) &&
      (!options.kernels.empty() || !options.exchange.empty())) {
    fail(Exit::Usage, "",
         std::string(moves.empty() ? "--board" : "--move") +
             " scales every kernel and exchange of its boards: give it without --kernel and "
             "--exchange");
  }
  // One replayed board per entry, appended as the boards are read. The moves below index it by
  // board number, so the boards have to arrive in order from 0.
  std::vector<vorn_analysis::BoardFree> edited;
  std::string edits_words;
  // How the device made each board's run, for the command that runs the
  // edited pod on it.
  std::vector<std::optional<vorn_model::DeviceRecord>> records;
  auto granularity = vorn_runtime::ProfileGranularity::Phase;
  auto run = read_pod_run(
      context, path,
      [&](const vorn_model::Pod& pod, vorn_model::BoardNumber board, RunPipeline& pipeline,
          const vorn_analysis::BoardRun& board_run) {
        // Runs inside the callback because the number of boards is not known until the pod is
        // read.
        const auto check_board = [&](std::string_view option, vorn_model::BoardNumber named) {
          if (named >= pod.boards.size()) {
            fail(Exit::Usage, "",
                 std::string(option) + ": the pod has no board " + std::to_string(named) +
                     " (boards 0 to " + std::to_string(pod.boards.size() - 1) + ")");
          }
        };
        // Checked at board 0, so a wrong number stops the command before the other boards are
        // replayed. It also has to precede tiles[board] below, which adds empty entries to the
        // map.
        if (board == 0 && !tiles.empty()) {
          check_board("--tile", tiles.rbegin()->first);
        }
        if (board == 0 && !board_factors.empty()) {
          check_board("--board", board_factors.rbegin()->first);
        }
        records.push_back(pipeline.run().model.run().device);
        granularity = pipeline.run().model.run().granularity;
        // Tile edits are taken out because edits_of expects them without a board. The texts that
        // board_edit stripped are parsed separately, against this board's own outline.
        auto board_options = options;
        board_options.tiles.clear();
        auto edits = edits_of(board_options, pipeline.shape());
        // For a board without tile edits, this lookup inserts an empty list. The map therefore no
        // longer tells whether --tile was given, and later code asks options.tiles instead.
        edits.tiles = tile_edits(tiles[board], pipeline.shape().timeline().run().outline(),
                                 "--tile " + std::to_string(board) + "/");
        // Described once, at board 0; doing so for each board would repeat the same words. The
        // tiles are cleared from the copy because they are listed per board below.
        if (board == 0) {
          // Kernel and exchange factors apply to every board alike.
          auto shared = edits;
          shared.tiles.clear();
          if (!shared.kernels.empty() || shared.exchange) {
            edits_words = edits_text(shared) + " on every board";
          }
        }
        if (const auto factor = board_factors.find(board); factor != board_factors.end()) {
          edits = board_factor_edits(pipeline.shape(), factor->second);
          parts.push_back("board " + std::to_string(board) + " x" +
                          vorn_model::factor_text(factor->second));
        }
        for (const auto& tile : edits.tiles) {
          parts.push_back("tile " + board_tile_text(board, tile.tile) + " in phase " +
                          std::to_string(tile.phase) + " " + vorn_text::signed_text(tile.cycles) +
                          " cycles");
        }
        // Done while this board's pipeline is at hand, so only the result has to be kept for the
        // pod's replay. The board's own_cost from the measured run goes in along with the edits.
        auto free =
            vorn_analysis::board_free(pipeline.shape(), pod, board, board_run.own_cost, edits);
        if (!free) {
          fail(Exit::DataError, path, to_string(free.error()));
        }
        edited.push_back(std::move(*free));
      });
  // Has to wait until every board is read, as it needs the whole pod's run. It overwrites the two
  // stages' entries, which loses nothing: the checks above refused every other edit of those
  // boards.
  for (const auto& move : moves) {
    const auto [from_factor, to_factor] = stage_move_factors(run, move);
    auto [from, to] = moved_stage_free(context, run, move);
    edited[move.from] = std::move(from);
    edited[move.to] = std::move(to);
    parts.push_back(vorn_model::factor_text(move.share) + " of stage " + std::to_string(move.from) +
                    "'s work moved to stage " + std::to_string(move.to) + " (board " +
                    std::to_string(move.from) + " x" + vorn_model::factor_text(from_factor) +
                    ", board " + std::to_string(move.to) + " x" +
                    vorn_model::factor_text(to_factor) + ")");
  }
  // The shared edits come first, then boards and tiles in the order they were read, then the
  // moves, and the links last.
  for (const auto& part : parts) {
    edits_words += (edits_words.empty() ? "" : ", ") + part;
  }
  if (link) {
    edits_words +=
        (edits_words.empty() ? "" : ", ") + std::string("links x") + vorn_model::factor_text(*link);
  }
  if (edits_words.empty()) {
    edits_words = "no edits";
  }
  // The link factor is passed separately because it belongs to no single board: it changes the
  // transfers between them.
  const auto predicted = predicted_pod(run, edited, link);
  // JSON ends here, without the notes and the simulate command that the text report adds.
  if (json) {
    std::string out;
    vorn_analysis::write_pod_whatif_json(run.analysis, predicted, edits_words,
                                         vorn_text::append_to(out));
    write_output(output, out, force);
    return;
  }
  const auto measured = run.analysis.length;
  std::string out = "Replayed the pod " + vorn_text::printable_text(path) + " with " +
                    vorn_text::printable_text(edits_words) + "\n";
  // The lengths are unsigned, so the comparison picks which one is subtracted and no difference
  // wraps. 1000 measured and 900 predicted saves 100; 1100 predicted costs 100 more; equal lengths
  // read as saving 0.
  out += "Pod length: " + number_text(measured) + " cycles measured, " +
         number_text(predicted.length) + " predicted: " +
         (predicted.length <= measured
              ? "saves " + number_text(measured - predicted.length) +
                    " cycles = " + microseconds_text(measured - predicted.length, run.clock_hz) +
                    " us (" + vorn_text::share_text(measured - predicted.length, measured) +
                    " of the pod's run)"
              : "costs " + number_text(predicted.length - measured) + " cycles more (" +
                    vorn_text::share_text(predicted.length - measured, measured) + ")") +
         "\n";
  if (!run.device.recorded) {
    out += wrapped_text("The boards' runs do not say how the device held them, so the replay "
                        "takes the clocks from their alignment (whole parts per million) and each "
                        "link's cost from its release: a prediction may be a few cycles off",
                        "  ", "");
  }
  if (!moves.empty()) {
    out += wrapped_text("Moving work between stages is replayed as the two stages' every kernel "
                        "and exchange scaled. Programs compiled with layers moved split the work "
                        "as their layers allow, so take it as an estimate of them",
                        "  ", "");
  }
  // The edits the simulated device can make, on a pod it made: boards and
  // links scaled.
  if (run.device.recorded && (!board_factors.empty() || !moves.empty() || link) &&
      options.tiles.empty() && options.kernels.empty() && options.exchange.empty()) {
    // The moves' boards cannot be in this map yet, as a board with both edits was refused, so the
    // assignments below overwrite no --board factor. A move 1:2=0.1 adds one factor for board 1
    // and one for board 2.
    auto factors = board_factors;
    for (const auto& move : moves) {
      const auto [from_factor, to_factor] = stage_move_factors(run, move);
      factors[move.from] = from_factor;
      factors[move.to] = to_factor;
    }
    // Holds either the command or the reason why there is none, and the report prints whichever it
    // is.
    const auto command =
        device_command(context, path, run.pod.pod, records, granularity, factors, link);
    out += command ? wrapped_text("The device runs the pod so edited, with every factor its "
                                  "boards' runs record composed with the edits' (it writes the "
                                  "boards' runs again: add --force, or run it on a copy):",
                                  "  ", "") +
                         "    " + *command + "\n"
                   : wrapped_text("The device cannot be asked to run the same: " + command.error(),
                                  "  ", "");
  }
  out += "\nWho arrives last at each pod synchronization, measured and predicted (pod cycles):\n";
  Table table({"pod sync", "last", "released at", "now last", "now released at"});
  // Pairs both results by index, which requires the prediction to keep the measured
  // synchronizations in their order.
  for (std::size_t index = 0; index < predicted.synchronizations.size(); ++index) {
    const auto& before = run.analysis.synchronizations[index];
    const auto& after = predicted.synchronizations[index];
    table.row({number_text(index), board_tile_text(before.last_board, before.last_tile),
               number_text(before.release), board_tile_text(after.last_board, after.last_tile),
               number_text(after.release)});
  }
  table.print(out);
  write_output(output, out, force);
}

} // namespace

// Registers the command for both kinds of input. The handler sends a pod file to pod_whatif; for a
// single run it replays the edits, replays them again for each rung of the ladder, and reports
// everything against the measured run.
Subcommand add_whatif(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    EditOptions edits;
    std::uint32_t ladder = 5;
    std::size_t top = TOP_TILES;
    bool json = false;
    std::string output;
    bool force = false;
  };
  // Shared with the handler, because the parser writes to these fields after this function has
  // returned.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "whatif",
      "Replay a run with edits and predict its length: what a change would buy before making "
      "it\n\nThe replay keeps every step's measured cycles but the edited ones, and every "
      "synchronization's own cost; a tile leaves a synchronization when its last tile has "
      "arrived. Edits apply in the order: --tile, --balance, --kernel, --exchange, then "
      "--fix-slowest.\n\nExamples:\n"
      "  vorn-profile whatif program.json run.vrun --tile 7:5:-20000\n"
      "  vorn-profile whatif program.json run.vrun --kernel gemm_f32_accumulate=0.9 --ladder 10\n"
      "  vorn-profile whatif pod/pod.json --tile 2/40:5:-30000 --link 0.5\n"
      "  vorn-profile whatif pipeline/pod.json --move 1:2=0.1");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  // Not marked as required, since whether it is needed depends on PROGRAM: the handler demands it
  // for a program file and refuses it for a pod.
  command->add_option("RUN", options->run,
                      "Run file of that program (phase or step granularity; none for a pod)");
  add_edit_options(*command, options->edits);
  add_number_option(*command, "--ladder", options->ladder,
                    "Rows of the table that fixes the 1, 2, ... last tiles of every "
                    "synchronization, after the edits (default 5; 0 for none)",
                    0u, 1000u);
  add_number_option(*command, "--top", options->top, "Rows of each critical-path table (default 5)",
                    std::size_t{1}, std::size_t{100000});
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  return {command, [options](const Context& context) {
            if (is_pod_file(options->program)) {
              if (!options->run.empty()) {
                fail(Exit::Usage, "",
                     "a pod's boards name their runs in its pod file: vorn-profile whatif POD");
              }
              pod_whatif(context, options->program, options->edits, options->json, options->output,
                         options->force);
              return;
            }
            if (options->run.empty()) {
              fail(Exit::Usage, "", "RUN is required");
            }
            // Refused here because edits_of does not read these three, so they would otherwise
            // vanish without a word. The message names the first one given, in the order --link,
            // --board, --move.
            if (!options->edits.link.empty() || !options->edits.boards.empty() ||
                !options->edits.moves.empty()) {
              fail(Exit::Usage, "",
                   std::string(!options->edits.link.empty()     ? "--link"
                               : !options->edits.boards.empty() ? "--board"
                                                                : "--move") +
                       ": a pod's; this is one board's run");
            }
            // Replays need the run's shape alone, never the memory profile.
            RunPipeline pipeline(context, options->program, options->run, TOP_TILES,
                                 TilePrograms::LetGoWithMemory);
            const auto& run = pipeline.run();
            // Has to come before the replay, which works on synchronizations that such a run does
            // not hold.
            if (run.model.run().granularity == vorn_runtime::ProfileGranularity::Graph) {
              fail(Exit::Usage, run.path,
                   "the run was profiled at graph granularity, which records no "
                   "synchronization; simulate it at phase or step granularity");
            }
            const auto& shape = pipeline.shape();
            const auto edits = edits_of(options->edits, shape);
            Progress progress(context, "replaying " + run.path);
            const auto replayed = vorn_analysis::replay(shape, edits);
            std::vector<std::uint64_t> ladder;
            // One full replay per rung, so --ladder 10 makes eleven with the one above. Entry 0 is
            // the run with one arrival fixed.
            for (std::uint32_t fixed = 1; fixed <= options->ladder; ++fixed) {
              auto step = edits;
              // Overwrites the count from --fix-slowest instead of adding to it: with
              // --fix-slowest 3, rung 1 still fixes one arrival, while the other edits stay in
              // force.
              step.fix_slowest = fixed;
              ladder.push_back(vorn_analysis::replay(shape, step).timing.length);
            }
            // Returns before the critical paths are computed, as only the tables use them.
            if (options->json) {
              std::string out;
              vorn_analysis::write_whatif_json(
                  shape, {.edits = edits_text(edits), .replayed = replayed, .ladder = ladder},
                  vorn_text::append_to(out));
              write_output(options->output, out, options->force);
              return;
            }
            // Both paths are taken over the same shape, once with the measured timing and once
            // with the replayed one, so the tables below can set them side by side.
            const auto before = vorn_analysis::critical_path(shape, shape.measured());
            const auto after = vorn_analysis::critical_path(shape, replayed);
            const auto clock_hz = run.model.run().clock_hz;
            const auto measured = shape.measured().timing.length;
            const auto predicted = replayed.timing.length;
            std::string out = "Replayed " + vorn_text::printable_text(run.path) + " with " +
                              vorn_text::printable_text(edits_text(edits)) + "\n";
            // Stays at 0 when the prediction is longer, because the unsigned subtraction would
            // wrap. That case takes the "costs" branch, which subtracts the other way round.
            const auto saved = measured > predicted ? measured - predicted : 0;
            out += "Run length: " + number_text(measured) + " cycles measured, " +
                   number_text(predicted) + " predicted: " +
                   (predicted <= measured
                        ? "saves " + number_text(saved) +
                              " cycles = " + microseconds_text(saved, clock_hz) + " us (" +
                              vorn_text::share_text(saved, measured) + " of the run)"
                        : "costs " + number_text(predicted - measured) + " cycles more (" +
                              vorn_text::share_text(predicted - measured, measured) + ")") +
                   "\n";
            out += "\nThe critical path by kernel, measured and predicted\n\n";
            out += paths_by_kernel(before, after, "measured", "predicted", options->top);
            out += critical_path_moves(shape, shape.measured(), replayed, options->top);
            if (options->ladder != 0) {
              out += "\nFixing the last tiles of every synchronization (after the edits)\n\n";
              Table table({"fixed", "run length", "saving", "share"});
              for (std::size_t rung = 0; rung < ladder.size(); ++rung) {
                const auto length = ladder[rung];
                // Counted from the measured run, not from the edited replay, so it includes what
                // the edits save: with 1000 measured, 900 after the edits and 850 on this rung,
                // the row shows 150. A rung longer than the measured run shows 0.
                const auto saving = measured > length ? measured - length : 0;
                table.row({number_text(rung + 1), number_text(length), number_text(saving),
                           vorn_text::share_text(saving, measured)});
              }
              table.print(out);
            }
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
