// The shard file: a binary frame around a JSON body, so that a shard that
// crossed a network damaged or cut short is refused by its checksum before a
// number of it is read.
//
//   offset 0    8 bytes   "VORN-SHD"
//   offset 8    4 bytes   version, little-endian (2)
//   offset 12   4 bytes   zero
//   offset 16   8 bytes   body length B, little-endian
//   offset 24   32 bytes  SHA-256 of the body
//   offset 56   B bytes   the body: JSON, "format": "vorn-shard"
//
// Nothing may follow the body. The checksum proves that the shard arrived as
// it was sent, not that what it says is true: its numbers are then checked
// against every rule a board's run obeys, and its findings cross as numbers
// only, their texts made by the reader.
#include "pod_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/shard_file.hpp>
#include <vorn/text.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <tuple>

namespace vorn_files {
namespace detail {

using namespace vorn_analysis;

// The two types of the pair choose this schema. The pair of a 32-bit and a 64-bit number further
// down has another one with other keys, so changing a type here changes which keys a shard holds,
// or leaves the pair without a schema.
template <> struct Schema<std::pair<std::string, std::uint64_t>> {
  using Figure = std::pair<std::string, std::uint64_t>;
  static constexpr auto fields =
      std::tuple{field("name", &Figure::first), field("value", &Figure::second)};
};

// Two plain numbers, unlike the decimal text a run file's header uses for a factor. Reading alone
// does not rule out a denominator of 0; ShardRules refuses it in replays and in the kernels of an
// edit.
template <> struct Schema<vorn_model::Factor> {
  static constexpr auto fields = std::tuple{field("numerator", &vorn_model::Factor::numerator),
                                            field("denominator", &vorn_model::Factor::denominator)};
};

// Times are cycles of the board's run. ShardRules::run holds the entries to arrival no later than
// release, and each arrival no sooner than the release before it.
template <> struct Schema<BoardPodSynchronization> {
  static constexpr auto fields = std::tuple{field("arrival", &BoardPodSynchronization::arrival),
                                            field("last_tile", &BoardPodSynchronization::last_tile),
                                            field("release", &BoardPodSynchronization::release)};
};

// One piece of the run's critical path. The pieces must join without gap or overlap from 0 to the
// run's length, and name must be a kernel of the program or one of four fixed step names.
template <> struct Schema<BoardStretch> {
  static constexpr auto fields =
      std::tuple{field("tile", &BoardStretch::tile), field("start", &BoardStretch::start),
                 field("end", &BoardStretch::end), field("phase", &BoardStretch::phase),
                 field("name", &BoardStretch::name)};
};

template <> struct Schema<BoardRun> {
  static constexpr auto fields = std::tuple{
      field("length", &BoardRun::length), field("synchronizations", &BoardRun::synchronizations),
      field("path", &BoardRun::path), field("own_cost", &BoardRun::own_cost),
      field("device", &BoardRun::device)};
};

// The three lists run side by side: entry i of each is about the board's pod synchronization i.
// free_run checks that all three have the right size before it indexes them.
template <> struct Schema<BoardFree> {
  static constexpr auto fields = std::tuple{
      field("arrivals", &BoardFree::arrivals), field("last_tiles", &BoardFree::last_tiles),
      field("ready", &BoardFree::ready), field("length", &BoardFree::length)};
};

// busy and excess overlap on purpose: busy less excess must be the finding's median, which
// ShardRules::findings checks for each member.
template <> struct Schema<SlowMember> {
  static constexpr auto fields = std::tuple{
      field("tile", &SlowMember::tile), field("busy", &SlowMember::busy),
      field("excess", &SlowMember::excess), field("saving_alone", &SlowMember::saving_alone)};
};

template <> struct Schema<SlowTileParts::HeldBack> {
  using HeldBack = SlowTileParts::HeldBack;
  static constexpr auto fields =
      std::tuple{field("cycles", &HeldBack::cycles), field("phase", &HeldBack::phase),
                 field("epoch", &HeldBack::epoch)};
};

/// A slow-tile finding as a shard holds it: its numbers, its kernel that of
/// its phase.
struct ShardSlowTile {
  std::uint32_t phase = 0;
  // Shared by all members: one with busy 130 and excess 30 fits a median of 100 only.
  std::uint64_t median = 0;
  std::vector<SlowMember> members;
  // Absent is not an error. For a finding of one tile it counts as 0 when compared with that
  // member's saving_alone.
  std::optional<std::uint64_t> saving;
  // Allowed only where the finding has a single member.
  std::optional<SlowTileParts::HeldBack> held_back;
  // The board's run alone with this finding fixed; it may be no longer than the shard's own free
  // run.
  BoardFree free;
};

template <> struct Schema<ShardSlowTile> {
  static constexpr auto fields = std::tuple{
      field("phase", &ShardSlowTile::phase),         field("median", &ShardSlowTile::median),
      field("members", &ShardSlowTile::members),     field("saving", &ShardSlowTile::saving),
      field("held_back", &ShardSlowTile::held_back), field("free", &ShardSlowTile::free)};
};

// The names carry no enumerator beside them, so their order has to follow the enum's. slow_tile
// and pod_wait are named although board_findings refuses both: they are read first and then
// refused with a message about the kind.
template <> struct Schema<Finding::Kind> {
  static constexpr std::string_view what = "finding kind";
  static constexpr std::array<std::string_view, 7> names{
      "slow_tile",   "uneven_work", "imbalanced_phase", "synchronization_cost",
      "path_kernel", "memory",      "pod_wait"};
};

template <> struct Schema<vorn_model::KernelFactor> {
  static constexpr auto fields = std::tuple{field("kernel", &vorn_model::KernelFactor::kernel),
                                            field("factor", &vorn_model::KernelFactor::factor)};
};

template <> struct Schema<std::pair<std::uint32_t, std::uint64_t>> {
  using Cost = std::pair<std::uint32_t, std::uint64_t>;
  static constexpr auto fields =
      std::tuple{field("synchronization", &Cost::first), field("cycles", &Cost::second)};
};

/// The edits a board's finding of another kind than a slow tile is fixed
/// by: kernels made faster, phases balanced, synchronizations freed.
template <> struct Schema<Edits> {
  // Only these four lists cross. An edit of another sort has no key here and would be lost in
  // writing, which is why board_finding_record throws when one is set.
  static constexpr auto fields =
      std::tuple{field("kernels", &Edits::kernels), field("balance", &Edits::balance),
                 field("free_synchronization_phases", &Edits::free_synchronization_phases),
                 field("synchronization_costs", &Edits::synchronization_costs)};
};

/// For a pod of one board, one of the board's findings of another kind than
/// a slow tile, as a shard holds it: its numbers and its fix, never its
/// texts; where its kind is about a phase's kernel, its kernel is its
/// phase's and crosses as that phase.
template <> struct Schema<Finding> {
  // The kernel key stays empty for the kinds that kernel_by_phase names: board_finding_record
  // clears it, and shard_of fills it in again from the phase.
  static constexpr auto fields = std::tuple{field("kind", &Finding::kind),
                                            field("saving", &Finding::saving),
                                            field("tile", &Finding::tile),
                                            field("phase", &Finding::phase),
                                            field("kernel", &Finding::kernel),
                                            field("figures", &Finding::figures),
                                            field("members", &Finding::members),
                                            field("light_tiles", &Finding::light_tiles),
                                            field("heavy_tiles", &Finding::heavy_tiles),
                                            field("edits", &Finding::edits)};
};

template <> struct Schema<ShardReplay> {
  static constexpr auto fields =
      std::tuple{field("factor", &ShardReplay::factor), field("free", &ShardReplay::free)};
};

// phase_kernels is indexed by phase number, and an empty string stands for a phase that runs no
// kernel. tiles must be strictly ascending, because ShardRules looks tiles up by binary search.
template <> struct Schema<ShardProgram> {
  static constexpr auto fields = std::tuple{
      field("tiles", &ShardProgram::tiles), field("phase_kernels", &ShardProgram::phase_kernels),
      field("operations_sha256", &ShardProgram::operations_sha256)};
};

/// A shard as its file holds it: a BoardShard with its findings as numbers.
struct ShardRecord {
  vorn_model::BoardNumber board = 0;
  std::string pod_sha256;
  std::string program_sha256;
  std::string run_sha256;
  std::uint64_t clock_hz = 0;
  ShardProgram program;
  BoardRun run;
  BoardFree free;
  // Slow-tile findings only. The other kinds are kept apart in board_findings, since they have
  // other numbers and other rules.
  std::vector<ShardSlowTile> findings;
  std::vector<Finding> board_findings;
  // Present exactly when findings is not empty; board_findings does not count for this.
  std::optional<std::uint64_t> fixed_length;
  std::vector<ShardReplay> replays;
};

// Both read_shard and write_shard go through this one list, so a field added here is read and
// written alike. A rule for its values has to be added to ShardRules separately.
template <> struct Schema<ShardRecord> {
  static constexpr auto fields = std::tuple{field("board", &ShardRecord::board),
                                            field("pod_sha256", &ShardRecord::pod_sha256),
                                            field("program_sha256", &ShardRecord::program_sha256),
                                            field("run_sha256", &ShardRecord::run_sha256),
                                            field("clock_hz", &ShardRecord::clock_hz),
                                            field("program", &ShardRecord::program),
                                            field("run", &ShardRecord::run),
                                            field("free", &ShardRecord::free),
                                            field("findings", &ShardRecord::findings),
                                            field("board_findings", &ShardRecord::board_findings),
                                            field("fixed_length", &ShardRecord::fixed_length),
                                            field("replays", &ShardRecord::replays)};
};

} // namespace detail

namespace {

using vorn_analysis::Edits;
using vorn_analysis::Finding;

// The sum of the frame's parts: 8 + 4 + 4 + 8 + 32 bytes. The checksum takes the last 32 of them,
// from offset 24, and covers only what follows.
constexpr std::size_t BODY_START = 56;
constexpr std::size_t DIGEST_SIZE = 32;

constexpr detail::FileHeader HEADER{
    .noun = "a shard", .format = SHARD_FORMAT, .version = SHARD_VERSION};

// A failure of OpenSSL is thrown, not reported as a damaged shard, because it says nothing about
// the bytes. The size test makes sure the whole array was filled.
std::array<std::uint8_t, DIGEST_SIZE> digest_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, DIGEST_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != DIGEST_SIZE) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

// The width is the span's size, so callers cut out exactly the field they want. It may be at most
// 8 bytes, since a longer span would shift by 64 bits or more.
std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
    value |= std::uint64_t{bytes[byte]} << (8 * byte);
  }
  return value;
}

// Fixed widths keep the frame's offsets fixed whatever the values are: version 2 in 4 bytes is 02
// 00 00 00. Bits of value above the width are dropped.
void append_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t byte = 0; byte < width; ++byte) {
    out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
  }
}

/// A rule of a board's run that the shard breaks: the field, and what is
/// wrong with it.
struct Broken {
  // The path to the value within the body, such as findings[2].members[0].tile, built up with
  // indexed as the checks go deeper.
  std::string field;
  // Begins with a verb, because read_shard joins field and what with a space: "clock_hz" and "is
  // 0" become "clock_hz is 0".
  std::string what;
};

using Check = std::optional<Broken>;

std::string indexed(std::string_view list, std::size_t index) {
  return std::string(list) + "[" + std::to_string(index) + "]";
}

/// Whether a board finding of `kind` is about the kernel of its phase: its
/// kernel then crosses as its phase.
bool kernel_by_phase(vorn_analysis::Finding::Kind kind) {
  // Three places depend on this answer: the writer drops the kernel, board_findings refuses one
  // that is given, and shard_of restores it from the phase. Adding a kind here changes all three
  // at once, and so changes what a shard of that kind must look like.
  return kind == vorn_analysis::Finding::Kind::UnevenWork ||
         kind == vorn_analysis::Finding::Kind::ImbalancedPhase;
}

/// The shard's numbers against its program and against each other: what a
/// shard whose body was rewritten and its checksum made good again cannot
/// get past unless it is a board's run after all.
class ShardRules {
public:
  // Keeps a reference to the record and views into its kernel names, without copying them. The
  // record must outlive this object and must not be moved from or changed while it is in use.
  explicit ShardRules(const detail::ShardRecord& shard)
      : shard_(shard),
        kernels_(shard.program.phase_kernels.begin(), shard.program.phase_kernels.end()) {
    // Phases without a kernel put an empty name into the set. It is taken out so that an empty
    // name in a path or an edit is not accepted as a kernel.
    kernels_.erase("");
  }

  // Returns the first rule broken, or nothing. The order matters: program must pass before tiles
  // are searched or phases indexed, run settles the length and the number of synchronizations that
  // later checks compare with, and the shard's free run is checked before the findings are
  // measured against it.
  [[nodiscard]] Check broken() const {
    for (const auto& [name, hash] :
         {std::pair{"pod_sha256", &shard_.pod_sha256},
          std::pair{"program_sha256", &shard_.program_sha256},
          std::pair{"run_sha256", &shard_.run_sha256},
          std::pair{"program.operations_sha256", &shard_.program.operations_sha256}}) {
      if (!is_sha256_hex(*hash)) {
        return Broken{name, "is not a SHA-256 in 64 lower-case hexadecimal digits"};
      }
    }
    if (shard_.clock_hz == 0) {
      return Broken{"clock_hz", "is 0"};
    }
    if (auto problem = program()) {
      return problem;
    }
    if (auto problem = run()) {
      return problem;
    }
    if (auto problem = free_run(shard_.free, "free")) {
      return problem;
    }
    if (auto problem = findings()) {
      return problem;
    }
    if (auto problem = board_findings()) {
      return problem;
    }
    // Each factor in its lowest terms, with the replay that gave it first.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> factors;
    for (std::size_t index = 0; index < shard_.replays.size(); ++index) {
      const auto where = indexed("replays", index);
      const auto& factor = shard_.replays[index].factor;
      // Has to come before the reduction below: a factor of 0/0 has a greatest common divisor of
      // 0, and dividing by it is undefined. With a denominator of at least 1 the divisor is at
      // least 1 too.
      if (factor.denominator == 0) {
        return Broken{where + ".factor", "has no denominator"};
      }
      // Reducing finds equal factors that are written differently: 9/10 and 18/20 both become
      // 9/10, so the second is refused. A numerator of 0 also works: 0/5 becomes 0/1.
      const auto common = std::gcd(factor.numerator, factor.denominator);
      // A failed emplace leaves the old entry in place and returns it, which gives the message the
      // index of the earlier replay.
      const auto [first, added] =
          factors.emplace(std::pair{factor.numerator / common, factor.denominator / common}, index);
      if (!added) {
        return Broken{where + ".factor", "is the factor of " + indexed("replays", first->second)};
      }
      if (auto problem = free_run(shard_.replays[index].free, where + ".free")) {
        return problem;
      }
    }
    return std::nullopt;
  }

private:
  // Correct only on ascending tiles, which program has checked by the time this is called. The
  // comparison takes both sides as 64-bit numbers, so a large tile number is not cut down to one
  // the program has.
  [[nodiscard]] bool has_tile(std::uint64_t tile) const {
    const auto& tiles = shard_.program.tiles;
    return std::binary_search(tiles.begin(), tiles.end(), tile,
                              [](std::uint64_t a, std::uint64_t b) { return a < b; });
  }

  [[nodiscard]] Check tile(std::uint64_t tile, const std::string& where) const {
    if (!has_tile(tile)) {
      return Broken{where, "is tile " + std::to_string(tile) + ", which the board's program (" +
                               std::to_string(shard_.program.tiles.size()) +
                               " tiles) does not have"};
    }
    return std::nullopt;
  }

  // Phases count from 0: with 3 phases, 2 passes and 3 is refused. Callers rely on this check
  // before they use the number as an index into phase_kernels.
  [[nodiscard]] Check phase(std::uint64_t phase, const std::string& where) const {
    if (phase >= shard_.program.phase_kernels.size()) {
      return Broken{where, "is phase " + std::to_string(phase) + "; the board's program has " +
                               std::to_string(shard_.program.phase_kernels.size()) + " phases"};
    }
    return std::nullopt;
  }

  // A value equal to the length passes. The length itself comes from the shard too, but run ties
  // it to the end of the critical path.
  [[nodiscard]] Check at_most_length(std::uint64_t cycles, const std::string& where) const {
    if (cycles > shard_.run.length) {
      return Broken{where, "is " + std::to_string(cycles) + ", past the board's run of " +
                               std::to_string(shard_.run.length) + " cycles"};
    }
    return std::nullopt;
  }

  [[nodiscard]] Check program() const {
    const auto& tiles = shard_.program.tiles;
    if (tiles.empty()) {
      return Broken{"program.tiles", "is empty"};
    }
    // Strictly ascending, so this refuses a repeated tile as well as one out of order. The loop
    // starts at 1 because the first tile has none before it.
    for (std::size_t index = 1; index < tiles.size(); ++index) {
      if (tiles[index] <= tiles[index - 1]) {
        return Broken{indexed("program.tiles", index), "is not above the tile before it"};
      }
    }
    if (shard_.program.phase_kernels.empty()) {
      return Broken{"program.phase_kernels", "is empty"};
    }
    return std::nullopt;
  }

  // The step names are fixed words of the format and need no kernel behind them. Any other name
  // must be that of a kernel some phase runs.
  [[nodiscard]] bool is_path_name(std::string_view name) const {
    static constexpr std::array<std::string_view, 4> steps{"exchange", "synchronization", "idle",
                                                           "between counter reads"};
    return std::find(steps.begin(), steps.end(), name) != steps.end() || kernels_.contains(name);
  }

  [[nodiscard]] Check run() const {
    const auto& run = shard_.run;
    // The release of the synchronization before. It starts at 0, so the first arrival is free to
    // be anywhere up to its own release. After a release at 100, an arrival at 100 passes and one
    // at 99 is refused.
    std::uint64_t released = 0;
    for (std::size_t index = 0; index < run.synchronizations.size(); ++index) {
      const auto& sync = run.synchronizations[index];
      const auto where = indexed("run.synchronizations", index);
      if (sync.arrival > sync.release) {
        return Broken{where + ".arrival", "is " + std::to_string(sync.arrival) +
                                              ", after its release at " +
                                              std::to_string(sync.release)};
      }
      if (sync.arrival < released) {
        return Broken{where + ".arrival", "is " + std::to_string(sync.arrival) +
                                              ", before the synchronization before it released "
                                              "the board at " +
                                              std::to_string(released)};
      }
      if (auto problem = tile(sync.last_tile, where + ".last_tile")) {
        return problem;
      }
      // Bounds the arrival as well, which was found above to be no later than the release.
      if (auto problem = at_most_length(sync.release, where + ".release")) {
        return problem;
      }
      released = sync.release;
    }
    // Where the path has got to. Each stretch must start here and end later, so stretches of 0 to
    // 40 and 40 to 100 pass for a run of 100 cycles. A start at 41 would leave a gap, and one at
    // 39 an overlap.
    std::uint64_t reached = 0;
    for (std::size_t index = 0; index < run.path.size(); ++index) {
      const auto& stretch = run.path[index];
      const auto where = indexed("run.path", index);
      if (stretch.start != reached) {
        return Broken{
            where + ".start",
            "is " + std::to_string(stretch.start) + ", not " + std::to_string(reached) +
                (index == 0 ? ", where the run starts" : ", where the stretch before it ends")};
      }
      if (stretch.end <= stretch.start) {
        return Broken{where + ".end", "is " + std::to_string(stretch.end) +
                                          ", not after its start at " +
                                          std::to_string(stretch.start)};
      }
      if (auto problem = tile(stretch.tile, where + ".tile")) {
        return problem;
      }
      if (auto problem = phase(stretch.phase, where + ".phase")) {
        return problem;
      }
      if (!is_path_name(stretch.name)) {
        return Broken{where + ".name", "is " + vorn_text::quoted_text(stretch.name) +
                                           ", neither a kernel of the board's program nor a "
                                           "kind of step"};
      }
      reached = stretch.end;
    }
    // Catches a path that stops short of the run's end or goes past it. With no stretch at all
    // reached stays 0, so an empty path fits only a run of length 0.
    if (reached != run.length) {
      return Broken{"run.length", "is " + std::to_string(run.length) +
                                      "; its critical path ends at " + std::to_string(reached)};
    }
    if (run.own_cost > run.length) {
      return at_most_length(run.own_cost, "run.own_cost");
    }
    return std::nullopt;
  }

  /// A run of the board alone: one entry a pod synchronization, each
  /// arrival ready no sooner than it arrived and no later than the next
  /// arrival, within its length.
  [[nodiscard]] Check free_run(const vorn_analysis::BoardFree& free,
                               const std::string& where) const {
    // The sizes are compared before anything is indexed, as the loop below uses one index for all
    // three lists. The count comes from the run, so a free run has as many synchronizations as the
    // real one.
    const auto synchronizations = shard_.run.synchronizations.size();
    if (free.arrivals.size() != synchronizations || free.last_tiles.size() != synchronizations ||
        free.ready.size() != synchronizations) {
      return Broken{where, "lists " + std::to_string(free.arrivals.size()) + " arrivals, " +
                               std::to_string(free.last_tiles.size()) + " last tiles and " +
                               std::to_string(free.ready.size()) +
                               " ready times, not one for each of the board's " +
                               std::to_string(synchronizations) + " pod synchronizations"};
    }
    std::uint64_t ready = 0;
    for (std::size_t index = 0; index < synchronizations; ++index) {
      // Arrivals of 10 and 50 with ready times of 20 and 60 pass. A second arrival at 15 is
      // refused, since the board was not ready from the first until 20. Equal times are allowed in
      // both comparisons.
      if (free.arrivals[index] < ready || free.ready[index] < free.arrivals[index]) {
        return Broken{indexed(where + ".arrivals", index),
                      "is " + std::to_string(free.arrivals[index]) + ", ready at " +
                          std::to_string(free.ready[index]) +
                          ": not in order with the board's other pod synchronizations"};
      }
      if (auto problem = tile(free.last_tiles[index], indexed(where + ".last_tiles", index))) {
        return problem;
      }
      ready = free.ready[index];
    }
    // ready holds the last ready time here, or 0 for a board without pod synchronizations, in
    // which case any length passes.
    if (free.length < ready) {
      return Broken{where + ".length", "is " + std::to_string(free.length) +
                                           ", before its last pod synchronization at " +
                                           std::to_string(ready)};
    }
    return std::nullopt;
  }

  [[nodiscard]] Check findings() const {
    // Pairs of tile and phase, kept across all findings and not for each one alone, so the same
    // slow tile is caught in two findings as well as twice in one.
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (std::size_t index = 0; index < shard_.findings.size(); ++index) {
      const auto& finding = shard_.findings[index];
      const auto where = indexed("findings", index);
      // Must come before the kernel is looked up below, because the phase is used there as an
      // index.
      if (auto problem = phase(finding.phase, where + ".phase")) {
        return problem;
      }
      if (shard_.program.phase_kernels[finding.phase].empty()) {
        return Broken{where + ".phase",
                      "is phase " + std::to_string(finding.phase) + ", which runs no kernel"};
      }
      if (finding.members.empty()) {
        return Broken{where + ".members", "is empty"};
      }
      for (std::size_t at = 0; at < finding.members.size(); ++at) {
        const auto& member = finding.members[at];
        const auto member_where = indexed(where + ".members", at);
        if (auto problem = tile(member.tile, member_where + ".tile")) {
          return problem;
        }
        // The tests run from left to right, and the second keeps the unsigned subtraction from
        // wrapping. With a median of 100, busy 130 and excess 30 pass; busy 130 and excess 20
        // leave 110 and are refused. An excess of 0 is no slow tile.
        if (member.excess == 0 || member.busy < member.excess ||
            member.busy - member.excess != finding.median) {
          return Broken{member_where + ".excess",
                        "is " + std::to_string(member.excess) + " cycles over busy " +
                            std::to_string(member.busy) + ": not its excess over the median " +
                            std::to_string(finding.median)};
        }
        if (auto problem = at_most_length(member.saving_alone, member_where + ".saving_alone")) {
          return problem;
        }
        if (!seen.emplace(member.tile, finding.phase).second) {
          return Broken{member_where + ".tile", "is tile " + std::to_string(member.tile) +
                                                    " of phase " + std::to_string(finding.phase) +
                                                    " again: a slow tile is one finding"};
        }
      }
      if (finding.saving) {
        if (auto problem = at_most_length(*finding.saving, where + ".saving")) {
          return problem;
        }
      }
      // A tile alone saves what its finding saves: one number, said twice.
      if (finding.members.size() == 1 &&
          finding.members.front().saving_alone != finding.saving.value_or(0)) {
        return Broken{where + ".members[0].saving_alone",
                      "is " + std::to_string(finding.members.front().saving_alone) +
                          ", not the saving of its finding, " +
                          std::to_string(finding.saving.value_or(0))};
      }
      if (const auto& held = finding.held_back) {
        if (finding.members.size() != 1) {
          return Broken{where + ".held_back", "is given for tiles slow together"};
        }
        if (auto problem = phase(held->phase, where + ".held_back.phase")) {
          return problem;
        }
        if (auto problem = at_most_length(held->cycles, where + ".held_back.cycles")) {
          return problem;
        }
      }
      if (auto problem = free_run(finding.free, where + ".free")) {
        return problem;
      }
      // A fix may leave the board's length as it was but not make it longer. The comparison is
      // with the run of the board alone, not with run.length, which includes the pod's effect.
      if (finding.free.length > shard_.free.length) {
        return Broken{where + ".free.length",
                      "is " + std::to_string(finding.free.length) +
                          ": the board with its slow tile fixed is longer than without, " +
                          std::to_string(shard_.free.length)};
      }
    }
    // Two yes-or-no answers compared: refused when there is a fixed length but no slow-tile
    // finding, and when there are findings but no fixed length. The message tells the two apart by
    // whether findings is empty.
    if (shard_.fixed_length.has_value() != !shard_.findings.empty()) {
      return Broken{"fixed_length",
                    shard_.findings.empty() ? "is given, for no finding" : "is missing"};
    }
    if (shard_.fixed_length && *shard_.fixed_length > shard_.free.length) {
      return Broken{"fixed_length", "is " + std::to_string(*shard_.fixed_length) +
                                        ", longer than the board's run alone, " +
                                        std::to_string(shard_.free.length)};
    }
    return std::nullopt;
  }

  /// For a pod of one, the board's findings of other kinds: each where its
  /// program has it, its saving within the run, at most one a kind and phase
  /// (or kernel), so that no more come than the program's phases and kernels
  /// hold; their texts are told from them afterwards, which checks that each
  /// has what its kind's texts need.
  [[nodiscard]] Check board_findings() const {
    std::set<std::tuple<Finding::Kind, std::optional<std::uint32_t>, std::string>> seen;
    for (std::size_t index = 0; index < shard_.board_findings.size(); ++index) {
      const auto& finding = shard_.board_findings[index];
      const auto where = indexed("board_findings", index);
      const auto kind = std::string(to_string(finding.kind));
      // Slow tiles have a list of their own with stricter checks, and letting them in here would
      // pass those by.
      if (finding.kind == Finding::Kind::SlowTile || finding.kind == Finding::Kind::PodWait) {
        return Broken{where + ".kind", "is " + kind +
                                           ", which is never one of a board's own "
                                           "findings in a shard"};
      }
      if (finding.saving) {
        if (auto problem = at_most_length(*finding.saving, where + ".saving")) {
          return problem;
        }
      }
      if (finding.tile) {
        if (auto problem = tile(*finding.tile, where + ".tile")) {
          return problem;
        }
      }
      if (finding.phase) {
        if (auto problem = phase(*finding.phase, where + ".phase")) {
          return problem;
        }
      }
      // A kernel given for these kinds is refused even if it would match, so that it cannot
      // contradict the phase. The phase may still be missing here; what a kind's texts need is
      // left to told_finding, called in shard_of.
      if (kernel_by_phase(finding.kind)) {
        if (finding.kernel) {
          return Broken{where + ".kernel",
                        "is given; the kernel of a " + kind + " finding is its phase's"};
        }
        // Indexing is in range because the phase, where given, was checked just above.
        if (finding.phase && shard_.program.phase_kernels[*finding.phase].empty()) {
          return Broken{where + ".phase",
                        "is phase " + std::to_string(*finding.phase) + ", which runs no kernel"};
        }
      } else if (finding.kernel) {
        if (auto problem = kernel(*finding.kernel, where + ".kernel")) {
          return problem;
        }
      }
      for (std::size_t at = 0; at < finding.members.size(); ++at) {
        if (auto problem =
                tile(finding.members[at].tile, indexed(where + ".members", at) + ".tile")) {
          return problem;
        }
      }
      for (const auto& [list, tiles] : {std::pair{".light_tiles", &finding.light_tiles},
                                        std::pair{".heavy_tiles", &finding.heavy_tiles}}) {
        for (std::size_t at = 0; at < tiles->size(); ++at) {
          const auto tile_where = indexed(where + list, at);
          if (auto problem = tile((*tiles)[at], tile_where)) {
            return problem;
          }
          // The light and heavy tiles must be strictly ascending, which also rules out a tile
          // listed twice. Members carry no such rule; for them only the tile's existence is
          // checked.
          if (at > 0 && (*tiles)[at] <= (*tiles)[at - 1]) {
            return Broken{tile_where, "is not above the tile before it"};
          }
        }
      }
      if (auto problem = fix(finding.edits, where + ".edits")) {
        return problem;
      }
      // The kernel is part of the key only for kinds that carry one. Two uneven_work findings for
      // phase 3 share a key and the second is refused, while two path_kernel findings for
      // different kernels do not clash. An absent phase is a value of its own in the key.
      const auto key =
          kernel_by_phase(finding.kind) || !finding.kernel ? std::string() : *finding.kernel;
      if (!seen.emplace(finding.kind, finding.phase, key).second) {
        return Broken{where + ".kind",
                      "is " + kind + " again for " +
                          (key.empty() ? "phase " + std::to_string(finding.phase.value_or(0))
                                       : "kernel " + vorn_text::quoted_text(key)) +
                          ": one finding a kind and phase or kernel"};
      }
    }
    return std::nullopt;
  }

  // An empty name is refused too, since the constructor took it out of the set.
  [[nodiscard]] Check kernel(const std::string& name, const std::string& where) const {
    if (!kernels_.contains(name)) {
      return Broken{where, "is " + vorn_text::quoted_text(name) +
                               ", which no phase of the board's program runs"};
    }
    return std::nullopt;
  }

  /// A board finding's fix: kernels its program runs, made faster by a
  /// factor; phases it has; synchronizations costing no more than the run.
  [[nodiscard]] Check fix(const Edits& edits, const std::string& where) const {
    for (std::size_t at = 0; at < edits.kernels.size(); ++at) {
      const auto kernel_where = indexed(where + ".kernels", at);
      if (auto problem = kernel(edits.kernels[at].kernel, kernel_where + ".kernel")) {
        return problem;
      }
      if (edits.kernels[at].factor.denominator == 0) {
        return Broken{kernel_where + ".factor", "has no denominator"};
      }
    }
    for (const auto& [list, phases] :
         {std::pair{".balance", &edits.balance},
          std::pair{".free_synchronization_phases", &edits.free_synchronization_phases}}) {
      for (std::size_t at = 0; at < phases->size(); ++at) {
        if (auto problem = phase((*phases)[at], indexed(where + list, at))) {
          return problem;
        }
      }
    }
    for (std::size_t at = 0; at < edits.synchronization_costs.size(); ++at) {
      const auto cost_where = indexed(where + ".synchronization_costs", at);
      // Synchronization numbers must rise strictly, so none has two costs. The test of at comes
      // first and keeps the index at - 1 from wrapping for the first entry.
      if (at > 0 &&
          edits.synchronization_costs[at].first <= edits.synchronization_costs[at - 1].first) {
        return Broken{cost_where + ".synchronization",
                      "is not after the synchronization before it"};
      }
      if (auto problem =
              at_most_length(edits.synchronization_costs[at].second, cost_where + ".cycles")) {
        return problem;
      }
    }
    return std::nullopt;
  }

  // Not owned; the views in kernels_ point into this record's strings as well.
  const detail::ShardRecord& shard_;
  /// The kernels the program's phases run.
  std::set<std::string_view> kernels_;
};

/// The shard of a record that keeps every rule: its findings told from their
/// numbers; fails where a board finding lacks what its kind's texts need.
std::expected<BoardShard, Broken> shard_of(detail::ShardRecord record) {
  // The record is taken by value so that its large parts can be moved out. program stays behind
  // until the end, because both loops below still look up kernel names in it.
  BoardShard shard{.board = record.board,
                   .pod_sha256 = std::move(record.pod_sha256),
                   .program_sha256 = std::move(record.program_sha256),
                   .run_sha256 = std::move(record.run_sha256),
                   .clock_hz = record.clock_hz,
                   .program = {},
                   .run = std::move(record.run),
                   .free = std::move(record.free),
                   .findings = {},
                   .fixed_length = record.fixed_length,
                   .replays = std::move(record.replays)};
  for (auto& finding : record.findings) {
    auto told =
        vorn_analysis::slow_tile_finding({.phase = finding.phase,
                                          .kernel = record.program.phase_kernels[finding.phase],
                                          .median = finding.median,
                                          .members = std::move(finding.members),
                                          .saving = finding.saving,
                                          .held_back = finding.held_back});
    // Slow-tile findings come first and board findings after them, whatever order they had when
    // the shard was written.
    shard.findings.push_back(
        {.finding = vorn_analysis::pod_slow_tile_finding(shard.board, std::move(told)),
         .free = std::move(finding.free)});
  }
  for (std::size_t index = 0; index < record.board_findings.size(); ++index) {
    auto& finding = record.board_findings[index];
    // Puts back the kernel that board_finding_record left out. It must happen before told_finding,
    // which makes the texts from the finding's fields.
    if (kernel_by_phase(finding.kind) && finding.phase) {
      finding.kernel = record.program.phase_kernels[*finding.phase];
    }
    auto told = vorn_analysis::told_finding(std::move(finding));
    if (!told) {
      // Turns the failure into the same shape as a broken rule, so read_shard reports both alike,
      // with the entry's place in the list.
      return std::unexpected(Broken{indexed("board_findings", index), to_string(told.error())});
    }
    shard.findings.push_back(
        {.finding = vorn_analysis::pod_board_finding(shard.board, std::move(*told)),
         .free = shard.free});
  }
  // Only now, after the last use of record.program, may the program be moved.
  shard.program = std::move(record.program);
  return shard;
}

} // namespace

// Checks a shard against the pod it is to join, which read_shard cannot do as it sees no pod.
// Returns nothing when they fit. Otherwise the text starts with a verb, so that a caller can put
// the shard's name before it.
std::optional<std::string> shard_pod_problem(const BoardShard& shard, const vorn_model::Pod& pod,
                                             vorn_model::BoardNumber board,
                                             std::string_view pod_sha256) {
  if (shard.pod_sha256 != pod_sha256) {
    return "was made from another pod file (SHA-256 " + shard.pod_sha256 + ", the pod's is " +
           std::string(pod_sha256) + ")";
  }
  if (shard.board != board) {
    return "is board " + std::to_string(shard.board) + "'s";
  }
  // A board's own findings of other kinds than a slow tile are the pod's
  // only where the pod is the board.
  const auto own = std::ranges::count_if(shard.findings, [](const ShardFinding& finding) {
    return finding.finding.kind == vorn_analysis::PodFinding::Kind::Board;
  });
  if (own != 0 && pod.boards.size() != 1) {
    return "carries " + std::to_string(own) +
           " of the board's own findings, which only the shard of a pod of one board carries; "
           "the pod has " +
           std::to_string(pod.boards.size()) + " boards";
  }
  // Compared only where the pod records a run for the board. A board number past the pod's list
  // also gives no record here, which keeps the index in range.
  if (const auto& recorded =
          board < pod.boards.size() ? pod.boards[board].run_sha256 : std::nullopt;
      recorded && shard.run_sha256 != *recorded) {
    return "was made from another run than the pod records (its run's SHA-256 is " +
           shard.run_sha256 + ", the pod's record " + *recorded + ")";
  }
  // Counts how often the pod's synchronizations name this board. If a pod has three and the board
  // takes part in the first and the last, the shard's run must hold exactly two.
  std::size_t synchronizations = 0;
  for (std::size_t index = 0; index < pod.synchronizations.size(); ++index) {
    for (const auto& participant : pod.synchronizations[index].participants) {
      if (participant.board != board) {
        continue;
      }
      ++synchronizations;
      // The phase comes from the pod and the number of phases from the shard, so this is where the
      // two are first compared; 8 phases allow the numbers 0 to 7.
      if (participant.phase >= shard.program.phase_kernels.size()) {
        return "has a program of " + std::to_string(shard.program.phase_kernels.size()) +
               " phases; the pod's synchronization " + std::to_string(index) +
               " holds the board at phase " + std::to_string(participant.phase);
      }
    }
  }
  if (shard.run.synchronizations.size() != synchronizations) {
    return "has " + std::to_string(shard.run.synchronizations.size()) +
           " pod synchronizations, the pod gives the board " + std::to_string(synchronizations);
  }
  return std::nullopt;
}

// Sums the set of names: neither their order nor repeats change the result. Sorting has to come
// first, because unique removes only equal neighbours.
std::string operations_sha256(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string summed;
  for (const auto name : names) {
    // The length before each name keeps the borders between names in the sum. Without it, "ab"
    // with "c" and "a" with "bc" would both be summed as "abc".
    append_little_endian(summed, name.size(), 8);
    summed += name;
  }
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(summed.data()), summed.size()));
}

// Works from the outside in: frame, checksum, JSON, rules, and last the texts of the findings.
// Each step relies on the one before, so no number of the body is used before the checksum
// matches, and no finding is told before ShardRules has passed it.
vorn_runtime::Result<BoardShard> read_shard(std::span<const std::uint8_t> bytes) {
  const auto error = [](const std::string& message) {
    return std::unexpected(vorn_runtime::Error("not a shard vorn can read: " + message));
  };
  if (bytes.size() < SHARD_MAGIC.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), SHARD_MAGIC.size()) !=
          SHARD_MAGIC) {
    return error("it does not start with \"" + std::string(SHARD_MAGIC) + "\"");
  }
  // Makes the fixed offsets below readable and keeps bytes.size() - BODY_START from wrapping
  // around.
  if (bytes.size() < BODY_START) {
    return error("cut short: " + std::to_string(bytes.size()) + " bytes, not even its " +
                 std::to_string(BODY_START) + "-byte header");
  }
  // Comes before the remaining header fields, since another version may lay them out differently.
  // Older and newer versions are both refused, each with its own advice.
  if (const auto version = little_endian(bytes.subspan(8, 4)); version != SHARD_VERSION) {
    return error("version " + std::to_string(version) + "; this vorn reads version " +
                 std::to_string(SHARD_VERSION) +
                 (version < SHARD_VERSION ? " (made by an older vorn-profile: make it again "
                                            "with this one)"
                                          : " (made by a newer vorn-profile)"));
  }
  if (little_endian(bytes.subspan(12, 4)) != 0) {
    return error("its header's reserved bytes are not zero");
  }
  const auto body_size = little_endian(bytes.subspan(16, 8));
  // Must match exactly, so bytes after the body are refused as well as missing ones. A file of 156
  // bytes has to give a body length of 100.
  if (body_size != bytes.size() - BODY_START) {
    return error("its header says " + std::to_string(body_size) + " bytes of body, it holds " +
                 std::to_string(bytes.size() - BODY_START) +
                 (body_size > bytes.size() - BODY_START ? " (cut short)" : ""));
  }
  const auto body = bytes.subspan(BODY_START);
  const auto digest = digest_of(body);
  // The stored checksum lies at bytes 24 to 55, right before the body. The digest was taken over
  // the body only, so the header fields are covered by their own checks above.
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 24)) {
    return error("its checksum does not match its body (damaged)");
  }
  try {
    detail::JsonReader in(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    detail::ShardRecord record;
    detail::read_file_object<detail::Schema<detail::ShardRecord>::fields>(in, record, HEADER);
    // Copied now because the record is moved into shard_of below, and the message at the end still
    // needs the number.
    const auto board = record.board;
    // The rules object lives for this statement only, so its views into the record are gone before
    // the record is moved. The Broken it returns owns its strings.
    auto broken = ShardRules(record).broken();
    if (!broken) {
      auto shard = shard_of(std::move(record));
      if (shard) {
        return std::move(*shard);
      }
      broken = std::move(shard.error());
    }
    // Reached for a broken rule and for a finding whose texts could not be made. The whole message
    // then reads like "not a shard vorn can read: board 3: clock_hz is 0".
    return error("board " + std::to_string(board) + ": " + broken->field + " " + broken->what);
  } catch (const detail::ReadError& failure) {
    return error(failure.what());
  }
}

namespace {

/// A pod of one's board finding as its numbers and its fix, nothing of its
/// texts.
Finding board_finding_record(const vorn_analysis::PodFinding& pod_finding) {
  // These throws are for mistakes in the calling program, not for bad input, so they are logic
  // errors instead of a returned Error.
  if (!pod_finding.finding) {
    throw std::logic_error("a board's finding in a shard holds the board's own finding");
  }
  // A copy, since the kernel may be cleared below and the caller's shard must stay as it is.
  auto finding = *pod_finding.finding;
  const auto& edits = finding.edits;
  // These edits have no key in the schema of Edits. Writing them anyway would give a shard whose
  // finding has lost part of its fix without a word.
  if (!edits.tiles.empty() || edits.balance_all || edits.exchange || edits.fix_slowest != 0 ||
      edits.fix_synchronization) {
    throw std::logic_error("a board's finding in a shard is fixed by kernels, balanced phases "
                           "or freed synchronizations");
  }
  if (kernel_by_phase(finding.kind)) {
    // Left in place, the kernel would make read_shard refuse the file.
    finding.kernel.reset();
  }
  return finding;
}

} // namespace

// The reverse of read_shard: findings are reduced to their numbers, split into two lists by kind,
// and framed. Appends to out. The logic errors are thrown while the record is built, before out is
// touched.
void write_shard(const BoardShard& shard, std::string& out) {
  detail::ShardRecord record{.board = shard.board,
                             .pod_sha256 = shard.pod_sha256,
                             .program_sha256 = shard.program_sha256,
                             .run_sha256 = shard.run_sha256,
                             .clock_hz = shard.clock_hz,
                             .program = shard.program,
                             .run = shard.run,
                             .free = shard.free,
                             .findings = {},
                             .board_findings = {},
                             .fixed_length = shard.fixed_length,
                             .replays = shard.replays};
  for (const auto& finding : shard.findings) {
    // Only the numbers and the fix of a board finding are kept; its free run is not written, and a
    // reader uses the shard's instead.
    if (finding.finding.kind == vorn_analysis::PodFinding::Kind::Board) {
      record.board_findings.push_back(board_finding_record(finding.finding));
      continue;
    }
    // Only the numbers of a slow-tile finding are the shard's to say.
    const auto parts = finding.finding.finding
                           ? vorn_analysis::slow_tile_parts(*finding.finding.finding)
                           : std::nullopt;
    // Covers both a pod finding that holds no finding of the board and one from which
    // slow_tile_parts gets no numbers.
    if (!parts) {
      throw std::logic_error("a shard holds slow-tile findings only");
    }
    record.findings.push_back({.phase = parts->phase,
                               .median = parts->median,
                               .members = parts->members,
                               .saving = parts->saving,
                               .held_back = parts->held_back,
                               .free = finding.free});
  }
  // The whole body is built first, because its length and checksum stand before it in the file.
  std::string body;
  vorn_text::JsonWriter json(body);
  detail::write_file_object<detail::Schema<detail::ShardRecord>::fields>(json, record, HEADER);
  // Has to come before body.size() and the digest are taken, so that both cover the complete text.
  json.flush();
  out += SHARD_MAGIC;
  append_little_endian(out, SHARD_VERSION, 4);
  append_little_endian(out, 0, 4);
  append_little_endian(out, body.size(), 8);
  const auto digest =
      digest_of(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // The digest goes in as 32 raw bytes, not as hexadecimal text; it brings the frame to the 56
  // bytes at which read_shard looks for the body.
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out += body;
}

} // namespace vorn_files
