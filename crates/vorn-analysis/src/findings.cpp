// Findings: the defects a run shows (a slow tile, an imbalanced phase,
// synchronizations that cost more than their exchanges), each with the saving
// a replay of its fix predicts, then where the critical path spends its time
// and the tiles near their memory's end.
#include <vorn/diagnosis.hpp>
#include <vorn/numbers.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

namespace vorn_analysis {
namespace {

using vorn_package::ProfileStepKind;

/// A tile is slow in a phase when its busy time exceeds the phase's median by
/// more than this share (in per mille); of more such tiles than
/// SLOW_TILES_AT_MOST, only those that stand apart from the rest.
constexpr std::uint64_t SLOW_PER_MILLE = 50;
constexpr std::size_t SLOW_TILES_AT_MOST = 3;
/// A kernel dominates the critical path from this share (per mille) on; its
/// finding says what making it 10% faster saves.
constexpr std::uint64_t DOMINANT_PER_MILLE = 500;
/// A tile does a share of its phase's work apart from the rest when it is
/// this share (per mille) below or above the median.
constexpr std::uint64_t UNEVEN_PER_MILLE = 200;
/// A tile is near its memory's end from this share (per mille) on.
constexpr std::uint64_t FULL_PER_MILLE = 900;

/// A finding this file made, told: it gives every part its kind's texts
/// need.
Finding told(Finding finding) {
  auto made = told_finding(std::move(finding));
  if (!made) {
    throw std::logic_error(to_string(made.error()));
  }
  return std::move(*made);
}

std::uint64_t saving_of(const RunShape& shape, const Edits& edits) {
  const auto length = shape.measured().timing.length;
  const auto replayed = replayed_length(shape, edits);
  return length > replayed ? length - replayed : 0;
}

/// The slow tiles among `over` (tiles more than SLOW_PER_MILLE over the
/// median): all of them when they are few; otherwise the few slowest that stand
/// apart from the rest by a gap of that share of the median, for a phase whose
/// work is uneven by design can hide a slow tile among many over the median.
std::vector<std::pair<std::uint16_t, std::uint64_t>>
slowest_apart(std::vector<std::pair<std::uint16_t, std::uint64_t>> over, std::uint64_t median) {
  if (over.size() <= SLOW_TILES_AT_MOST) {
    return over;
  }
  std::sort(over.begin(), over.end(), [](const auto& a, const auto& b) {
    return std::tie(b.second, a.first) < std::tie(a.second, b.first);
  });
  for (std::size_t count = SLOW_TILES_AT_MOST; count > 0; --count) {
    if ((over[count - 1].second - over[count].second) * 1000 > median * SLOW_PER_MILLE) {
      over.erase(over.begin() + static_cast<std::ptrdiff_t>(count), over.end());
      return over;
    }
  }
  return {};
}

const Synchronization* held_back_by(const Analysis& analysis, std::uint16_t tile,
                                    std::uint32_t phase) {
  for (const auto& sync : analysis.synchronizations) {
    if (sync.phase > phase && sync.straggler == tile) {
      return &sync;
    }
    if (sync.phase > phase) {
      break;
    }
  }
  return nullptr;
}

/// The finding of one slow tile of `phase`: what bringing it to the median
/// saves, and whom it held back.
Finding lone_slow_tile_finding(const Analysis& analysis, const ComputePhase& phase,
                               const SlowMember& member) {
  SlowTileParts parts{.phase = phase.phase,
                      .kernel = phase.kernel,
                      .median = phase.median,
                      .members = {member},
                      .saving = member.saving_alone,
                      .held_back = std::nullopt};
  if (const auto* sync = held_back_by(analysis, member.tile, phase.phase)) {
    parts.held_back = {.cycles = sync->held_back, .phase = sync->phase, .epoch = sync->epoch};
  }
  return slow_tile_finding(std::move(parts));
}

/// The edits that bring each of `members` to the median of `phase`.
Edits to_the_median(const ComputePhase& phase, const std::vector<SlowMember>& members) {
  Edits edits;
  for (const auto& member : members) {
    edits.tiles.push_back({member.tile, phase.phase, -static_cast<std::int64_t>(member.excess)});
  }
  return edits;
}

/// The findings of the slow tiles of `phase`. Fixing one of several late
/// tiles lets the next one hold the board back, so they are one finding, the
/// group: every slow tile of the phase at first, then, one at a time, the
/// tile whose leaving costs the group's saving least leaves while that costs
/// less than `floor` (such a tile holds nobody back beyond the run's own
/// variation). A group of one is a finding of its own tile, as is each tile
/// that left. Each only when it saves at least `floor`.
std::vector<Finding>
slow_tile_findings(const RunShape& shape, const Analysis& analysis, const ComputePhase& phase,
                   const std::vector<std::pair<std::uint16_t, std::uint64_t>>& slow,
                   std::uint64_t floor) {
  std::vector<SlowMember> members;
  std::uint64_t most_excess = 0;
  for (const auto& [tile, busy] : slow) {
    const auto excess = busy - phase.median;
    members.push_back({tile, busy, excess, 0});
    most_excess = std::max(most_excess, excess);
  }
  // Taking cycles from one compute phase moves every later arrival by at
  // most the most taken from any tile, so no fix of these tiles saves more
  // than the largest excess: below the floor, there is nothing to replay.
  if (most_excess < std::max<std::uint64_t>(floor, 1)) {
    return {};
  }
  for (auto& member : members) {
    member.saving_alone = saving_of(shape, to_the_median(phase, {member}));
  }
  const auto floor_of_one = std::max<std::uint64_t>(floor, 1);
  std::vector<SlowMember> left;
  auto saving = saving_of(shape, to_the_median(phase, members));
  while (members.size() > 1) {
    std::uint64_t kept_most = 0;
    std::size_t leaving = members.size();
    for (std::size_t index = 0; index < members.size(); ++index) {
      auto without = members;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(index));
      if (const auto kept = saving_of(shape, to_the_median(phase, without));
          leaving == members.size() || kept > kept_most) {
        kept_most = kept;
        leaving = index;
      }
    }
    if (saving >= kept_most + floor_of_one) {
      break;
    }
    left.push_back(members[leaving]);
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(leaving));
    saving = kept_most;
  }
  std::vector<Finding> findings;
  for (const auto& member : left) {
    if (member.saving_alone >= floor_of_one) {
      findings.push_back(lone_slow_tile_finding(analysis, phase, member));
    }
  }
  if (members.empty() || saving < floor_of_one) {
    return findings;
  }
  if (members.size() == 1) {
    findings.push_back(lone_slow_tile_finding(analysis, phase, members.front()));
    return findings;
  }
  std::sort(members.begin(), members.end(), [](const SlowMember& a, const SlowMember& b) {
    return std::tie(b.excess, a.tile) < std::tie(a.excess, b.tile);
  });
  findings.push_back(slow_tile_finding({.phase = phase.phase,
                                        .kernel = phase.kernel,
                                        .median = phase.median,
                                        .members = std::move(members),
                                        .saving = saving,
                                        .held_back = std::nullopt}));
  return findings;
}

/// The findings of work a program splits unevenly: for each kernel that runs
/// in two compute phases or more, the tiles more than UNEVEN_PER_MILLE below
/// (or above) the median in every one of them, when there are two or more
/// such tiles and balancing those phases saves at least `floor` beyond what
/// `slow_fixed` (the slow tiles' fixes) saves. Adds the phases it is about to
/// `phases`.
std::vector<Finding> uneven_work_findings(const RunShape& shape, const Analysis& analysis,
                                          const Edits& slow_fixed, std::uint64_t floor,
                                          std::set<std::uint32_t>& phases) {
  std::map<std::string, std::vector<const ComputePhase*>> by_kernel;
  for (const auto& phase : analysis.compute_phases) {
    if (!phase.kernel.empty() && phase.median > 0) {
      by_kernel[phase.kernel].push_back(&phase);
    }
  }
  std::vector<Finding> findings;
  // The run with its slow tiles fixed, which every kernel's balancing is
  // measured against: replayed once, and only when it differs from the run.
  std::optional<std::uint64_t> fixed;
  for (const auto& [kernel, kernel_phases] : by_kernel) {
    if (kernel_phases.size() < 2) {
      continue;
    }
    // Per tile, the phases it is light and heavy in, and its busy cycles.
    struct Counts {
      std::size_t light = 0;
      std::size_t heavy = 0;
      std::uint64_t busy = 0;
    };
    std::map<std::uint16_t, Counts> tiles;
    std::uint64_t medians = 0;
    for (const auto* phase : kernel_phases) {
      medians += phase->median;
      const auto apart = phase->median * UNEVEN_PER_MILLE / 1000;
      for (const auto& [tile, busy] : phase->busy) {
        auto& counts = tiles[tile];
        counts.busy += busy;
        counts.light += busy + apart < phase->median ? 1 : 0;
        counts.heavy += busy > phase->median + apart ? 1 : 0;
      }
    }
    std::vector<std::uint16_t> light;
    std::vector<std::uint16_t> heavy;
    std::uint64_t light_busy = 0;
    std::uint64_t heavy_busy = 0;
    for (const auto& [tile, counts] : tiles) {
      if (counts.light == kernel_phases.size()) {
        light.push_back(tile);
        light_busy += counts.busy;
      } else if (counts.heavy == kernel_phases.size()) {
        heavy.push_back(tile);
        heavy_busy += counts.busy;
      }
    }
    if (light.size() + heavy.size() < 2) {
      continue;
    }
    auto balance = slow_fixed;
    for (const auto* phase : kernel_phases) {
      balance.balance.push_back(phase->phase);
    }
    if (!fixed) {
      fixed = slow_fixed.tiles.empty() ? shape.measured().timing.length
                                       : replayed_length(shape, slow_fixed);
    }
    const auto balanced = replayed_length(shape, balance);
    const auto saving = *fixed > balanced ? *fixed - balanced : 0;
    if (saving < std::max<std::uint64_t>(floor, 1)) {
      continue;
    }
    const auto count = kernel_phases.size();
    Edits edits;
    for (const auto* phase : kernel_phases) {
      edits.balance.push_back(phase->phase);
      phases.insert(phase->phase);
    }
    findings.push_back(
        told({.kind = Finding::Kind::UnevenWork,
              .title = {},
              .evidence = {},
              .edit = {},
              .saving = saving,
              .tile = std::nullopt,
              .phase = kernel_phases.front()->phase,
              .kernel = kernel,
              .figures = {{"phases", count},
                          {"median", medians / count},
                          {"light_tiles", light.size()},
                          {"heavy_tiles", heavy.size()},
                          {"light_busy", light.empty() ? 0 : light_busy / (light.size() * count)},
                          {"heavy_busy", heavy.empty() ? 0 : heavy_busy / (heavy.size() * count)}},
              .members = {},
              .edits = std::move(edits),
              .light_tiles = std::move(light),
              .heavy_tiles = std::move(heavy)}));
  }
  return findings;
}

} // namespace

Finding slow_tile_finding(SlowTileParts parts) {
  const auto slow = "slow: more than " + vorn_text::share_text(SLOW_PER_MILLE, 1000) + " over";
  const auto where = " in phase " + std::to_string(parts.phase) + " (" + parts.kernel + ")";
  Edits edits;
  for (const auto& member : parts.members) {
    edits.tiles.push_back({member.tile, parts.phase, -static_cast<std::int64_t>(member.excess)});
  }
  Finding finding{.kind = Finding::Kind::SlowTile,
                  .title = {},
                  .evidence = {},
                  .edit = edit_options(edits),
                  .saving = parts.saving,
                  .tile = parts.members.empty() ? std::nullopt
                                                : std::optional(parts.members.front().tile),
                  .phase = parts.phase,
                  .kernel = parts.kernel,
                  .figures = {},
                  .members = {},
                  .edits = std::move(edits)};
  if (parts.members.size() == 1) {
    const auto& member = parts.members.front();
    finding.title = "tile " + std::to_string(member.tile) + " is slow" + where;
    finding.evidence = "busy " + std::to_string(member.busy) +
                       " cycles against the phase's median " + std::to_string(parts.median) + ": " +
                       std::to_string(member.excess) + " over (" + slow + ")";
    finding.figures = {{"busy", member.busy}, {"median", parts.median}, {"excess", member.excess}};
    if (const auto& held = parts.held_back) {
      finding.evidence += "; it arrived last at phase " + std::to_string(held->phase) + " epoch " +
                          std::to_string(held->epoch) + " and held the board back " +
                          std::to_string(held->cycles) + " cycles";
      finding.figures.emplace_back("held_back", held->cycles);
      finding.figures.emplace_back("held_back_phase", held->phase);
      finding.figures.emplace_back("held_back_epoch", held->epoch);
    }
    return finding;
  }
  std::string tiles;
  std::string each;
  for (const auto& member : parts.members) {
    tiles += (tiles.empty() ? "" : ", ") + std::to_string(member.tile);
    each += (each.empty() ? "" : "; ") + std::string("tile ") + std::to_string(member.tile) +
            " busy " + std::to_string(member.busy) + ", " + std::to_string(member.excess) +
            " over, alone saves " + std::to_string(member.saving_alone);
  }
  finding.title = "tiles " + tiles + " are slow together" + where;
  finding.evidence = "against the phase's median " + std::to_string(parts.median) + " (" + slow +
                     "): " + each +
                     "; fixing one lets the next hold the board back, the saving is fixing all " +
                     std::to_string(parts.members.size());
  finding.figures = {{"median", parts.median}, {"tiles", parts.members.size()}};
  finding.members = std::move(parts.members);
  return finding;
}

std::optional<SlowTileParts> slow_tile_parts(const Finding& finding) {
  if (finding.kind != Finding::Kind::SlowTile || !finding.tile || !finding.phase ||
      !finding.kernel) {
    return std::nullopt;
  }
  const auto figure = [&](std::string_view name) -> std::optional<std::uint64_t> {
    const auto found = std::find_if(finding.figures.begin(), finding.figures.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    return found == finding.figures.end() ? std::nullopt : std::optional(found->second);
  };
  SlowTileParts parts{.phase = *finding.phase,
                      .kernel = *finding.kernel,
                      .median = figure("median").value_or(0),
                      .members = finding.members,
                      .saving = finding.saving,
                      .held_back = std::nullopt};
  if (parts.members.empty()) {
    const auto busy = figure("busy");
    const auto excess = figure("excess");
    if (!busy || !excess) {
      return std::nullopt;
    }
    parts.members.push_back({*finding.tile, *busy, *excess, finding.saving.value_or(0)});
    if (const auto held = figure("held_back")) {
      parts.held_back = {.cycles = *held,
                         .phase = figure("held_back_phase").value_or(0),
                         .epoch = figure("held_back_epoch").value_or(0)};
    }
  }
  return parts;
}

std::string edit_options(const Edits& edits) {
  std::string out;
  const auto option = [&](std::string_view name, const std::string& value) {
    out += (out.empty() ? "" : " ") + std::string(name) + " " + value;
  };
  for (const auto& kernel : edits.kernels) {
    option("--kernel", kernel.kernel + "=" + vorn_model::factor_text(kernel.factor));
  }
  for (const auto& tile : edits.tiles) {
    option("--tile", std::to_string(tile.tile) + ":" + std::to_string(tile.phase) + ":" +
                         std::to_string(tile.cycles));
  }
  for (const auto phase : edits.balance) {
    option("--balance", std::to_string(phase));
  }
  return out;
}

namespace {

/// What a kind's texts need of a finding: its figures by name and its
/// place, each read as a value (zero where it is missing) while the first
/// part missing is noted, so that a kind reads all it needs and then asks
/// once what was lacking.
class FindingParts {
public:
  explicit FindingParts(const Finding& finding) : finding_(finding) {}

  [[nodiscard]] std::uint64_t figure(std::string_view name) {
    const auto found = std::ranges::find_if(finding_.figures,
                                            [&](const auto& entry) { return entry.first == name; });
    if (found == finding_.figures.end()) {
      lacks("figure \"" + std::string(name) + "\"");
      return 0;
    }
    return found->second;
  }
  [[nodiscard]] std::uint32_t phase() {
    if (!finding_.phase) {
      lacks("phase");
    }
    return finding_.phase.value_or(0);
  }
  [[nodiscard]] std::string kernel() {
    if (!finding_.kernel) {
      lacks("kernel");
    }
    return finding_.kernel.value_or("");
  }
  [[nodiscard]] std::uint16_t tile() {
    if (!finding_.tile) {
      lacks("tile");
    }
    return finding_.tile.value_or(0);
  }
  /// Notes a mismatch unless its edits are `expected`, the fix its kind
  /// replays.
  void edits_are(const Edits& expected) {
    const auto& edits = finding_.edits;
    if (edits.kernels != expected.kernels || edits.balance != expected.balance ||
        edits.free_synchronization_phases != expected.free_synchronization_phases ||
        edits.synchronization_costs.empty() != expected.synchronization_costs.empty() ||
        !edits.tiles.empty() || edits.balance_all || edits.exchange || edits.fix_slowest != 0 ||
        edits.fix_synchronization) {
      wrong("has edits (" + edit_options(edits) + ") that are not the fix of a " +
            std::string(kind_text()) + " finding (" + edit_options(expected) + ")");
    }
  }
  /// Notes `problem` as the first, unless a part was lacking already.
  void wrong(std::string problem) {
    if (!problem_) {
      problem_ = std::move(problem);
    }
  }
  /// What the kind's texts lacked first; none when the finding held all.
  [[nodiscard]] vorn_runtime::Result<void> lacking() const {
    if (problem_) {
      return std::unexpected(vorn_runtime::Error(*problem_));
    }
    return {};
  }

private:
  [[nodiscard]] std::string_view kind_text() const { return to_string(finding_.kind); }
  void lacks(const std::string& what) {
    wrong("has no " + what + ", which a " + std::string(kind_text()) + " finding's texts need");
  }
  const Finding& finding_;
  std::optional<std::string> problem_;
};

/// Up to eight of `tiles`, and how many more.
std::string tiles_listed(const std::vector<std::uint16_t>& tiles) {
  constexpr std::size_t SHOWN = 8;
  std::string text;
  for (std::size_t index = 0; index < std::min(tiles.size(), SHOWN); ++index) {
    text += (index == 0 ? "" : ", ") + std::to_string(tiles[index]);
  }
  return tiles.size() > SHOWN ? text + " and " + std::to_string(tiles.size() - SHOWN) + " more"
                              : text;
}

vorn_runtime::Result<void> tell_uneven_work(Finding& finding) {
  FindingParts parts(finding);
  const auto kernel = parts.kernel();
  const auto phase = parts.phase();
  const auto count = parts.figure("phases");
  const auto median = parts.figure("median");
  const auto light = parts.figure("light_tiles");
  const auto heavy = parts.figure("heavy_tiles");
  const auto light_busy = parts.figure("light_busy");
  const auto heavy_busy = parts.figure("heavy_busy");
  const auto& phases = finding.edits.balance;
  Edits balanced;
  balanced.balance = phases;
  parts.edits_are(balanced);
  if (phases.size() < 2 || phases.front() != phase || count != phases.size()) {
    parts.wrong("balances " + std::to_string(phases.size()) + " phases in its edits, not the " +
                std::to_string(count) + " phases of its kernel from its phase " +
                std::to_string(phase));
  }
  if (light != finding.light_tiles.size() || heavy != finding.heavy_tiles.size() ||
      light + heavy < 2) {
    parts.wrong("counts " + std::to_string(light) + " light and " + std::to_string(heavy) +
                " heavy tiles and lists " + std::to_string(finding.light_tiles.size()) + " and " +
                std::to_string(finding.heavy_tiles.size()) + ": not two or more, each listed");
  }
  if (auto lacking = parts.lacking(); !lacking) {
    return lacking;
  }
  std::string phase_list;
  for (const auto at : phases) {
    phase_list += (phase_list.empty() ? "" : ", ") + std::to_string(at);
  }
  const auto apart = vorn_text::share_text(UNEVEN_PER_MILLE, 1000);
  auto evidence = "in all " + std::to_string(phases.size()) + " of its phases (" + phase_list +
                  "), against a median of " + std::to_string(median) + " cycles: ";
  if (light != 0) {
    evidence += std::to_string(light) + " tiles (" + tiles_listed(finding.light_tiles) +
                "), more than " + apart + " below it in every one, do " +
                std::to_string(light_busy) + " on average";
  }
  if (heavy != 0) {
    evidence += std::string(light == 0 ? "" : "; ") + std::to_string(heavy) + " tiles (" +
                tiles_listed(finding.heavy_tiles) + "), more than " + apart +
                " above it in every one, do " + std::to_string(heavy_busy) + " on average";
  }
  finding.title = "the program splits the work of " + kernel + " unevenly across tiles";
  finding.evidence = evidence + "; the saving is balancing these phases (each working tile at the "
                                "median), beyond fixing their slow tiles";
  finding.edit = edit_options(finding.edits);
  return {};
}

vorn_runtime::Result<void> tell_imbalanced_phase(Finding& finding) {
  FindingParts parts(finding);
  const auto kernel = parts.kernel();
  const auto phase = parts.phase();
  const auto slowest = parts.figure("slowest");
  const auto median = parts.figure("median");
  const auto over = parts.figure("tiles_over");
  const auto working = parts.figure("working_tiles");
  const auto slow = parts.figure("slow_tiles");
  Edits balanced;
  balanced.balance.push_back(phase);
  parts.edits_are(balanced);
  if (auto lacking = parts.lacking(); !lacking) {
    return lacking;
  }
  finding.title = "phase " + std::to_string(phase) + " (" + kernel + ") is imbalanced";
  finding.evidence = "slowest " + std::to_string(slowest) + " cycles against a median of " +
                     std::to_string(median) + " over " + std::to_string(working) +
                     " working tiles; " + std::to_string(over) + " tiles more than " +
                     vorn_text::share_text(SLOW_PER_MILLE, 1000) + " over" +
                     (slow == 0 ? std::string() : ", the saving beyond fixing its slow tiles");
  finding.edit = edit_options(finding.edits);
  return {};
}

vorn_runtime::Result<void> tell_synchronization_cost(Finding& finding) {
  FindingParts parts(finding);
  const auto phase = parts.phase();
  const auto count = parts.figure("synchronizations");
  const auto cost = parts.figure("synchronization_cycles");
  const auto exchange = parts.figure("exchange_cycles");
  // Where the phase holds a pod synchronization as well, only the board's own
  // are freed, one by one.
  const bool mixed = !finding.edits.synchronization_costs.empty();
  Edits freed;
  if (mixed) {
    freed.synchronization_costs = finding.edits.synchronization_costs;
  } else {
    freed.free_synchronization_phases.push_back(phase);
  }
  parts.edits_are(freed);
  if (auto lacking = parts.lacking(); !lacking) {
    return lacking;
  }
  finding.title = "synchronizations dominate exchange phase " + std::to_string(phase);
  finding.evidence = std::to_string(count) + " synchronizations cost " + std::to_string(cost) +
                     " cycles against " + std::to_string(exchange) +
                     " cycles of exchange; fewer epochs would save most of them";
  finding.edit = "(synchronizations of phase " + std::to_string(phase) +
                 (mixed ? " but the pod's" : "") + " free)";
  return {};
}

vorn_runtime::Result<void> tell_path_kernel(Finding& finding) {
  FindingParts parts(finding);
  const auto kernel = parts.kernel();
  const auto cycles = parts.figure("path_cycles");
  const auto length = parts.figure("run_cycles");
  Edits faster;
  faster.kernels.push_back({kernel, vorn_model::Factor{9, 10}});
  parts.edits_are(faster);
  if (auto lacking = parts.lacking(); !lacking) {
    return lacking;
  }
  finding.title =
      kernel + " takes " + vorn_text::share_text(cycles, length) + " of the critical path";
  finding.evidence = std::to_string(cycles) + " of the run's " + std::to_string(length) +
                     " cycles on the critical path are its steps; the saving is what making it "
                     "10% faster would save";
  finding.edit = edit_options(finding.edits);
  return {};
}

vorn_runtime::Result<void> tell_memory(Finding& finding) {
  FindingParts parts(finding);
  const auto tile = parts.tile();
  const auto phase = parts.phase();
  const auto bytes = parts.figure("bytes");
  const auto capacity = parts.figure("capacity");
  const auto full = parts.figure("tiles_above_90_percent");
  parts.edits_are({});
  if (auto lacking = parts.lacking(); !lacking) {
    return lacking;
  }
  finding.title = "tile " + std::to_string(tile) + " is near its memory's end";
  finding.evidence = std::to_string(bytes) + " of " + std::to_string(capacity) +
                     " bytes live at phase " + std::to_string(phase) + " (" +
                     vorn_text::share_text(bytes, capacity) + "); " + std::to_string(full) +
                     " tiles at " + vorn_text::share_text(FULL_PER_MILLE, 1000) + " or more";
  finding.edit.clear();
  return {};
}

} // namespace

vorn_runtime::Result<Finding> told_finding(Finding finding) {
  vorn_runtime::Result<void> told;
  switch (finding.kind) {
  case Finding::Kind::SlowTile: {
    auto parts = slow_tile_parts(finding);
    if (!parts) {
      return std::unexpected(vorn_runtime::Error(
          "has no tile, phase, kernel or figures, which a slow_tile finding's texts need"));
    }
    auto made = slow_tile_finding(std::move(*parts));
    made.saving = finding.saving;
    return made;
  }
  case Finding::Kind::UnevenWork:
    told = tell_uneven_work(finding);
    break;
  case Finding::Kind::ImbalancedPhase:
    told = tell_imbalanced_phase(finding);
    break;
  case Finding::Kind::SynchronizationCost:
    told = tell_synchronization_cost(finding);
    break;
  case Finding::Kind::PathKernel:
    told = tell_path_kernel(finding);
    break;
  case Finding::Kind::Memory:
    told = tell_memory(finding);
    break;
  case Finding::Kind::PodWait:
    told = std::unexpected(
        vorn_runtime::Error("is a pod wait, told where its pod is known, never from its numbers"));
    break;
  }
  if (!told) {
    return std::unexpected(told.error());
  }
  return finding;
}

std::string_view to_string(Finding::Kind kind) {
  switch (kind) {
  case Finding::Kind::SlowTile:
    return "slow_tile";
  case Finding::Kind::UnevenWork:
    return "uneven_work";
  case Finding::Kind::ImbalancedPhase:
    return "imbalanced_phase";
  case Finding::Kind::SynchronizationCost:
    return "synchronization_cost";
  case Finding::Kind::PathKernel:
    return "path_kernel";
  case Finding::Kind::Memory:
    return "memory";
  case Finding::Kind::PodWait:
    return "pod_wait";
  }
  return "unknown";
}

namespace {

/// The findings of the compute phases: their slow tiles (or groups of them),
/// the phases imbalanced beyond those, and the work a program splits
/// unevenly (which takes the place of its phases' imbalance), each saving at
/// least `worth`.
std::vector<Finding> compute_findings(const RunShape& shape, const Analysis& analysis,
                                      std::uint64_t worth) {
  const auto length = shape.measured().timing.length;
  std::vector<Finding> defects;
  // Every slow tile's fix, and the imbalanced phases, until the phases whose
  // kernel's work the program splits unevenly are known.
  Edits all_slow_fixed;
  std::vector<Finding> imbalanced;
  for (const auto& phase : analysis.compute_phases) {
    std::vector<std::pair<std::uint16_t, std::uint64_t>> over;
    for (const auto& [tile, busy] : phase.busy) {
      if (busy > phase.median && (busy - phase.median) * 1000 > phase.median * SLOW_PER_MILLE) {
        over.emplace_back(tile, busy);
      }
    }
    const auto slow = slowest_apart(over, phase.median);
    // The slow tiles' fixes together, to count what balancing adds to them.
    Edits slow_fixed;
    for (const auto& [tile, busy] : slow) {
      slow_fixed.tiles.push_back(
          {tile, phase.phase, -static_cast<std::int64_t>(busy - phase.median)});
      all_slow_fixed.tiles.push_back(slow_fixed.tiles.back());
    }
    for (auto& finding : slow_tile_findings(shape, analysis, phase, slow, worth)) {
      defects.push_back(std::move(finding));
    }
    if (phase.slowest - phase.median < std::max<std::uint64_t>(worth, 1)) {
      continue;
    }
    // What balancing saves beyond fixing the slow tiles.
    Edits edits;
    edits.balance.push_back(phase.phase);
    const auto balanced = replayed_length(shape, edits);
    const auto fixed = slow.empty() ? length : replayed_length(shape, slow_fixed);
    const auto saving = fixed > balanced ? fixed - balanced : 0;
    if (saving >= std::max<std::uint64_t>(worth, 1)) {
      imbalanced.push_back(told({.kind = Finding::Kind::ImbalancedPhase,
                                 .title = {},
                                 .evidence = {},
                                 .edit = {},
                                 .saving = saving,
                                 .tile = std::nullopt,
                                 .phase = phase.phase,
                                 .kernel = phase.kernel,
                                 .figures = {{"slowest", phase.slowest},
                                             {"median", phase.median},
                                             {"tiles_over", over.size()},
                                             {"working_tiles", phase.busy.size()},
                                             {"slow_tiles", slow.size()}},
                                 .members = {},
                                 .edits = std::move(edits)}));
    }
  }
  // A phase whose kernel's work is split unevenly is that finding's, not
  // one of its own.
  std::set<std::uint32_t> uneven_phases;
  for (auto& finding :
       uneven_work_findings(shape, analysis, all_slow_fixed, worth, uneven_phases)) {
    defects.push_back(std::move(finding));
  }
  for (auto& finding : imbalanced) {
    if (!uneven_phases.contains(*finding.phase)) {
      defects.push_back(std::move(finding));
    }
  }
  return defects;
}

/// Whether the board's synchronization at (`phase`, `epoch`) is its pod's.
const PodWait* pod_wait_at(std::span<const PodWait> waits, std::uint32_t phase,
                           std::uint32_t epoch) {
  const auto found = std::ranges::find_if(
      waits, [&](const PodWait& wait) { return wait.phase == phase && wait.epoch == epoch; });
  return found == waits.end() ? nullptr : &*found;
}

/// The exchange phases whose own synchronizations (not the pod's, whose time
/// is the wait for other boards) cost more than their exchanges and whose
/// costs, saved, save at least `worth`.
std::vector<Finding> synchronization_findings(const RunShape& shape, const Analysis& analysis,
                                              std::uint64_t worth,
                                              std::span<const PodWait> pod_waits) {
  std::vector<Finding> findings;
  std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> sync_costs;
  std::set<std::uint32_t> with_pod_waits;
  for (const auto& sync : analysis.synchronizations) {
    if (pod_wait_at(pod_waits, sync.phase, sync.epoch) != nullptr) {
      with_pod_waits.insert(sync.phase);
      continue;
    }
    auto& [count, cost] = sync_costs[sync.phase];
    ++count;
    cost += sync.cost;
  }
  for (const auto& exchange : analysis.exchanges) {
    std::uint64_t cycles = 0;
    for (const auto epoch : exchange.epoch_cycles) {
      cycles += epoch;
    }
    const auto [count, cost] = sync_costs[exchange.phase];
    if (cost < std::max<std::uint64_t>(cycles, 1)) {
      continue;
    }
    // A phase that holds a pod synchronization as well keeps that one's
    // time: only the board's own are freed.
    const bool mixed = with_pod_waits.contains(exchange.phase);
    Edits edits;
    if (mixed) {
      const auto& syncs = shape.synchronizations();
      for (std::uint32_t at = 0; at < syncs.size(); ++at) {
        if (syncs[at].phase == exchange.phase &&
            pod_wait_at(pod_waits, syncs[at].phase, syncs[at].epoch) == nullptr) {
          edits.synchronization_costs.emplace_back(at, 0);
        }
      }
    } else {
      edits.free_synchronization_phases.push_back(exchange.phase);
    }
    const auto saving = saving_of(shape, edits);
    if (saving >= std::max<std::uint64_t>(worth, 1)) {
      findings.push_back(told({.kind = Finding::Kind::SynchronizationCost,
                               .title = {},
                               .evidence = {},
                               .edit = {},
                               .saving = saving,
                               .tile = std::nullopt,
                               .phase = exchange.phase,
                               .kernel = std::nullopt,
                               .figures = {{"synchronizations", count},
                                           {"synchronization_cycles", cost},
                                           {"exchange_cycles", cycles}},
                               .members = {},
                               .edits = std::move(edits)}));
    }
  }
  return findings;
}

/// What the board spent waiting at its pod synchronizations, one finding for
/// each set of boards it waited for (a pipeline's stage: the stage before it
/// and the one after), most cycles first.
std::vector<Finding> pod_wait_findings(const RunShape& shape, const Analysis& analysis,
                                       std::span<const PodWait> pod_waits) {
  struct Waiting {
    std::vector<const PodWait*> waits;
    std::uint64_t cycles = 0;
  };
  std::map<std::optional<std::vector<vorn_model::BoardNumber>>, Waiting> by_boards;
  for (const auto& sync : analysis.synchronizations) {
    if (const auto* wait = pod_wait_at(pod_waits, sync.phase, sync.epoch)) {
      auto& waiting = by_boards[wait->boards];
      waiting.waits.push_back(wait);
      waiting.cycles += sync.cost;
    }
  }
  // Most cycles first; the boards (in order) tell equal waits apart.
  std::vector<const Waiting*> ranked;
  for (const auto& [boards, waiting] : by_boards) {
    if (waiting.cycles > 0) {
      ranked.push_back(&waiting);
    }
  }
  std::ranges::sort(ranked, [](const Waiting* a, const Waiting* b) {
    return std::tie(b->cycles, a->waits.front()->boards) <
           std::tie(a->cycles, b->waits.front()->boards);
  });
  const auto length = shape.measured().timing.length;
  std::vector<Finding> findings;
  for (const auto* ranked_waiting : ranked) {
    const auto& waiting = *ranked_waiting;
    constexpr std::size_t NAMED = 4;
    std::string named;
    for (std::size_t index = 0; index < std::min(NAMED, waiting.waits.size()); ++index) {
      const auto& wait = *waiting.waits[index];
      const auto at =
          "phase " + std::to_string(wait.phase) + " epoch " + std::to_string(wait.epoch);
      named +=
          (index == 0 ? "" : ", ") +
          (wait.pod_synchronization ? std::to_string(*wait.pod_synchronization) + " (" + at + ")"
                                    : at);
    }
    if (waiting.waits.size() > NAMED) {
      named += " and " + std::to_string(waiting.waits.size() - NAMED) + " more";
    }
    const auto& first = *waiting.waits.front();
    const auto count = waiting.waits.size();
    findings.push_back(Finding{
        .kind = Finding::Kind::PodWait,
        .title = "waiting for " + waited_for_text(first) + " at " + std::to_string(count) +
                 " pod synchronization" + (count == 1 ? "" : "s"),
        .evidence = std::to_string(waiting.cycles) + " cycles (" +
                    vorn_text::share_text(waiting.cycles, length) +
                    " of the run) from the board's last tile's arrival to the release at pod "
                    "synchronization" +
                    (count == 1 ? " " : "s ") + named +
                    ": the pod's time, which the pod page charges to the board that held it back",
        .edit = "",
        .saving = std::nullopt,
        .tile = std::nullopt,
        .phase = first.phase,
        .kernel = std::nullopt,
        .figures = {{"pod_synchronizations", count},
                    {"wait_cycles", waiting.cycles},
                    {"first_phase", first.phase},
                    {"first_epoch", first.epoch}},
        .members = {}});
  }
  return findings;
}

/// The kernels that take DOMINANT_PER_MILLE of the critical path or more,
/// with what making each 10% faster saves.
std::vector<Finding> path_kernel_findings(const RunShape& shape, const CriticalPath& path) {
  const auto length = shape.measured().timing.length;
  std::vector<Finding> findings;
  std::set<std::string> computed;
  for (const auto& item : path.items) {
    if (item.kind == ProfileStepKind::Compute && item.step) {
      computed.insert(path_item_name(shape, item));
    }
  }
  for (const auto& total : path.kernels) {
    if (!computed.contains(total.name) || total.cycles * 1000 < length * DOMINANT_PER_MILLE) {
      continue;
    }
    Edits edits;
    edits.kernels.push_back({total.name, vorn_model::Factor{9, 10}});
    auto saving = saving_of(shape, edits);
    findings.push_back(told({.kind = Finding::Kind::PathKernel,
                             .title = {},
                             .evidence = {},
                             .edit = {},
                             .saving = saving,
                             .tile = std::nullopt,
                             .phase = std::nullopt,
                             .kernel = total.name,
                             .figures = {{"path_cycles", total.cycles}, {"run_cycles", length}},
                             .members = {},
                             .edits = std::move(edits)}));
  }
  return findings;
}

/// The fullest tile when any tile's peak reaches FULL_PER_MILLE of its
/// memory.
std::optional<Finding> memory_finding(const Analysis& analysis, std::uint64_t memory_size) {
  if (memory_size == 0) {
    return std::nullopt;
  }
  std::size_t full = 0;
  const MemoryPeak* fullest = nullptr;
  for (const auto& peak : analysis.memory) {
    if (peak.bytes * 1000 >= memory_size * FULL_PER_MILLE) {
      ++full;
      if (fullest == nullptr || peak.bytes > fullest->bytes) {
        fullest = &peak;
      }
    }
  }
  if (fullest == nullptr) {
    return std::nullopt;
  }
  return told({.kind = Finding::Kind::Memory,
               .title = {},
               .evidence = {},
               .edit = {},
               .saving = std::nullopt,
               .tile = fullest->tile,
               .phase = static_cast<std::uint32_t>(fullest->phase),
               .kernel = std::nullopt,
               .figures = {{"bytes", fullest->bytes},
                           {"capacity", memory_size},
                           {"tiles_above_90_percent", full}},
               .members = {}});
}

} // namespace

std::vector<PodWait> pod_waits(const vorn_model::Pod& pod, vorn_model::BoardNumber board) {
  std::vector<PodWait> waits;
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    const auto& participants = pod.synchronizations[index].participants;
    const auto own = std::ranges::find_if(
        participants, [&](const vorn_model::PodParticipant& at) { return at.board == board; });
    // A participant's synchronization outside the numbers a board's can
    // hold is no synchronization of the board's.
    if (own == participants.end() || own->phase > std::numeric_limits<std::uint32_t>::max() ||
        own->epoch > std::numeric_limits<std::uint32_t>::max()) {
      continue;
    }
    std::vector<vorn_model::BoardNumber> others;
    for (const auto& at : participants) {
      if (at.board != board) {
        others.push_back(at.board);
      }
    }
    std::ranges::sort(others);
    waits.push_back({.phase = static_cast<std::uint32_t>(own->phase),
                     .epoch = static_cast<std::uint32_t>(own->epoch),
                     .pod_synchronization = index,
                     .boards = std::move(others)});
  }
  return waits;
}

std::string waited_for_text(const PodWait& wait) {
  if (!wait.boards) {
    return "the pod";
  }
  const auto& boards = *wait.boards;
  constexpr std::size_t LISTED = 3;
  if (boards.empty()) {
    return "no other board";
  }
  if (boards.size() > LISTED) {
    return std::to_string(boards.size()) + " other boards";
  }
  std::string text = boards.size() == 1 ? "board " : "boards ";
  for (std::size_t index = 0; index < boards.size(); ++index) {
    text += (index == 0                   ? ""
             : index + 1 == boards.size() ? " and "
                                          : ", ") +
            std::to_string(boards[index]);
  }
  return text;
}

Diagnosis diagnose(const RunShape& shape, const Analysis& analysis, std::uint64_t memory_size,
                   std::span<const PodWait> pod_waits) {
  Diagnosis diagnosis;
  diagnosis.path = critical_path(shape, shape.measured());
  if (shape.timeline().run().run().granularity == vorn_runtime::ProfileGranularity::Graph) {
    diagnosis.unseen = "This run was profiled at graph granularity, which records no step of any "
                       "tile: neither the run's length nor a slow tile, an imbalanced phase or the "
                       "critical path can be told from it; record it at phase or step granularity.";
  }
  {
    Edits balance;
    balance.balance_all = true;
    diagnosis.balanced_saving = saving_of(shape, balance);
  }
  const auto worth = shape.measured().timing.length * DEFECT_FLOOR_PER_MILLE / 1000;
  // Defects first, most saving first; then what is worth knowing.
  auto defects = compute_findings(shape, analysis, worth);
  for (auto& finding : synchronization_findings(shape, analysis, worth, pod_waits)) {
    defects.push_back(std::move(finding));
  }
  std::sort(defects.begin(), defects.end(), [](const Finding& a, const Finding& b) {
    return std::tie(*b.saving, a.phase, a.tile, a.kind) <
           std::tie(*a.saving, b.phase, b.tile, b.kind);
  });
  diagnosis.findings = std::move(defects);
  for (auto& finding : pod_wait_findings(shape, analysis, pod_waits)) {
    diagnosis.findings.push_back(std::move(finding));
  }
  for (auto& finding : path_kernel_findings(shape, diagnosis.path)) {
    diagnosis.findings.push_back(std::move(finding));
  }
  if (auto finding = memory_finding(analysis, memory_size)) {
    diagnosis.findings.push_back(std::move(*finding));
  }
  return diagnosis;
}

} // namespace vorn_analysis
