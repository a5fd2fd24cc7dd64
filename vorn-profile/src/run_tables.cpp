/*
 * Turns the results of an analysis into the text that subcommands print, and cuts a run into
 * stretches that can be compared with another run's. Most functions here follow one course:
 * collect rows, sort them where the order matters, print at most `top` of them into a string and
 * return it. Comparing two runs takes two steps: stretches_of reduces each run to a map keyed by
 * phase and epoch, and stretches_that_grew joins two such maps by key. Nothing is kept between
 * calls. Cycle counts are unsigned throughout, so each subtraction is either guarded against
 * wrapping or made signed first.
 */
#include "run_tables.hpp"

#include "table.hpp"

#include <vorn/numbers.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace vorn_profile {
namespace {

// Both counts are converted before subtracting, so a fall comes out negative: 5 after 8 gives -3,
// where unsigned arithmetic would wrap to a huge number. Each count must fit in a signed 64-bit
// integer.
std::int64_t difference(std::uint64_t after, std::uint64_t before) {
  return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
}

} // namespace

// Builds one comma-separated line. Seed and jitter are always in it, while the pod part in front
// and the clauses behind appear only when the record holds them, as in "board 2 of a pod, meeting
// it at 1 pod synchronization, seed 7, jitter 5 per mille".
std::string device_text(const vorn_model::DeviceRecord& device) {
  std::string out;
  if (const auto& pod = device.pod) {
    const auto holds = pod->holds.size();
    out += "board " + std::to_string(pod->board) + " of a pod, meeting it at " +
           std::to_string(holds) + " pod synchronization" + (holds == 1 ? "" : "s") + ", ";
  }
  out += "seed " + std::to_string(device.seed) + ", jitter " +
         std::to_string(device.jitter_per_mille) + " per mille";
  for (const auto& slow : device.slow_tiles) {
    out += ", tile " + std::to_string(slow.tile) + " slow in phase " + std::to_string(slow.phase) +
           " by " + std::to_string(slow.extra_cycles) + " cycles";
  }
  for (const auto& kernel : device.kernel_factors) {
    out += ", " + kernel.kernel + " x" + vorn_model::factor_text(kernel.factor);
  }
  // Compared with a default-made factor, so an exchange factor left at its default adds nothing to
  // the line; the kernel factors above are printed for every entry.
  if (device.exchange_factor != vorn_model::Factor{}) {
    out += ", exchanges x" + vorn_model::factor_text(device.exchange_factor);
  }
  // Tests whether a start is recorded, not its value, so a recorded start of 0 is still printed.
  if (device.start_cycle) {
    out += ", counters from " + std::to_string(*device.start_cycle);
  }
  return out;
}

// Kernels and tiles are printed in the order the path already holds them, so `top` cuts off
// whatever the analysis put last. Only the stretches are sorted here. Shares are taken of the
// whole path's length, so the rows of a shortened table need not add up to 100%.
std::string critical_path_text(RunPipeline& run, std::size_t top) {
  const auto& path = run.diagnosis().path;
  const auto& shape = run.shape();
  const auto& syncs = shape.synchronizations();
  std::string out;
  std::size_t tiles = path.tiles.size();
  out +=
      "\n" +
      wrapped_text("Critical path: " + number_text(path.length) + " cycles through " +
                       number_text(path.segments.size()) + " stretches on " + number_text(tiles) +
                       " tiles (each synchronization waits for its last tile)",
                   "  ", "") +
      "\n";
  Table kernels({"on the path", "cycles", "share"});
  for (std::size_t index = 0; index < std::min(top, path.kernels.size()); ++index) {
    kernels.row({path.kernels[index].name, number_text(path.kernels[index].cycles),
                 vorn_text::share_text(path.kernels[index].cycles, path.length)});
  }
  kernels.print(out);
  out += "\n";
  Table tile_table({"tile", "cycles on the path", "share"});
  for (std::size_t index = 0; index < std::min(top, path.tiles.size()); ++index) {
    tile_table.row({number_text(path.tiles[index].first), number_text(path.tiles[index].second),
                    vorn_text::share_text(path.tiles[index].second, path.length)});
  }
  tile_table.print(out);
  // Holds indices into path.segments instead of copies, because the table below needs each
  // stretch's neighbour in the path to say where it starts.
  std::vector<std::size_t> longest;
  for (std::size_t index = 0; index < path.segments.size(); ++index) {
    if (!path.segments[index].is_synchronization) {
      longest.push_back(index);
    }
  }
  std::sort(longest.begin(), longest.end(), [&](std::size_t a, std::size_t b) {
    const auto length = [&](std::size_t index) {
      return path.segments[index].end - path.segments[index].start;
    };
    // The lengths are swapped between the two pairs and the indices are not, which sorts longest
    // first and, among equals, earliest in the path first. With lengths of 50 at indices 2 and 4,
    // (50, 2) < (50, 4) puts index 2 ahead.
    return std::pair{length(b), a} < std::pair{length(a), b};
  });
  out += "\nLongest stretches of the path\n\n";
  Table stretches({"tile", "from", "until", "cycles", "share", "mostly"});
  for (std::size_t rank = 0; rank < std::min(top, longest.size()); ++rank) {
    const auto& segment = path.segments[longest[rank]];
    const auto at = [&](std::optional<std::uint32_t> sync) {
      return sync ? "phase " + number_text(syncs[*sync].phase) + " epoch " +
                        number_text(syncs[*sync].epoch)
                  : std::string("the end");
    };
    std::string from = "the start";
    // A segment doesn't record its own start by name, so the synchronization of the segment just
    // before it in the path is used. The first segment has none before it and keeps "the start".
    if (longest[rank] > 0) {
      from = at(path.segments[longest[rank] - 1].synchronization);
    }
    // Sums the segment's items by name and phase together, so a kernel that runs in two phases
    // counts as two entries: 30 and 20 cycles in phase 5 make 50, apart from its 40 in phase 6.
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t> what;
    for (std::size_t item = 0; item < segment.item_count; ++item) {
      const auto& entry = path.items[segment.first_item + item];
      what[{vorn_analysis::path_item_name(shape, entry), entry.phase}] += entry.cycles;
    }
    // The first of equal maxima wins, which in this map is the lowest name, then the lowest phase.
    // A segment without items leaves the map empty, and the result is then what.end(), shown as
    // "-".
    const auto most = std::max_element(
        what.begin(), what.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // A segment knows its tile by position in the shape, which has to be translated to the logical
    // tile before it is shown.
    stretches.row({number_text(shape.logical_tile(segment.position)), from,
                   at(segment.synchronization), number_text(segment.end - segment.start),
                   vorn_text::share_text(segment.end - segment.start, path.length),
                   most == what.end()
                       ? "-"
                       : most->first.first + " in phase " + number_text(most->first.second)});
  }
  stretches.print(out);
  return out;
}

// Joins the two paths by kernel name. A kernel found on one path only keeps 0 for the other, since
// the map zero-initialises a new pair. Each share is of its own path's length, so the two columns
// can be compared even when the lengths differ.
std::string paths_by_kernel(const vorn_analysis::CriticalPath& a,
                            const vorn_analysis::CriticalPath& b, const std::string& a_name,
                            const std::string& b_name, std::size_t top) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kernels;
  for (const auto& total : a.kernels) {
    // Assigns instead of adding, which relies on a path listing each kernel name once.
    kernels[total.name].first = total.cycles;
  }
  for (const auto& total : b.kernels) {
    kernels[total.name].second = total.cycles;
  }
  // Copied out of the map because a map stays in name order and the rows are ranked by cycles.
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> rows(kernels.begin(),
                                                                                    kernels.end());
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    const auto most = [](const auto& row) { return std::max(row.second.first, row.second.second); };
    // Ranks by the larger of the two counts, so a kernel that went from 900 cycles to 0 still
    // comes before one that went from 500 to 510. Ties go by name.
    return std::pair{most(y), x.first} < std::pair{most(x), y.first};
  });
  std::string out;
  Table table({"name", a_name, "share", b_name, "share", "change"});
  for (std::size_t index = 0; index < std::min(top, rows.size()); ++index) {
    const auto& [name, cycles] = rows[index];
    table.row({name, number_text(cycles.first), vorn_text::share_text(cycles.first, a.length),
               number_text(cycles.second), vorn_text::share_text(cycles.second, b.length),
               vorn_text::signed_text(difference(cycles.second, cycles.first))});
  }
  table.print(out);
  return out;
}

// Both replays must be of this shape: their releasers and releases are indexed by its
// synchronizations, and a releaser is itself an index into that synchronization's participants,
// not a tile number.
std::string critical_path_moves(const vorn_analysis::RunShape& shape,
                                const vorn_analysis::Replay& before,
                                const vorn_analysis::Replay& after, std::size_t top) {
  const auto& syncs = shape.synchronizations();
  std::string out;
  Table table({"phase", "epoch", "last tile", "now", "released at", "now at", "change"});
  std::size_t changed = 0;
  std::size_t rows = 0;
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    const auto& participants = syncs[sync].participants;
    const auto tile_before = shape.logical_tile(participants[before.timing.releasers[sync]].first);
    const auto tile_after = shape.logical_tile(participants[after.timing.releasers[sync]].first);
    // A synchronization that only moved in time, with the same last tile, is not a change here.
    if (tile_before == tile_after) {
      continue;
    }
    // Counted before the limit is applied, so the heading gives the full number: with 40 changes
    // and a `top` of 10, it says 40 above a table of 10 rows.
    ++changed;
    if (rows < top) {
      ++rows;
      table.row({number_text(syncs[sync].phase), number_text(syncs[sync].epoch),
                 number_text(tile_before), number_text(tile_after),
                 number_text(before.timing.releases[sync]),
                 number_text(after.timing.releases[sync]),
                 vorn_text::signed_text(
                     difference(after.timing.releases[sync], before.timing.releases[sync]))});
    }
  }
  if (changed == 0) {
    return "\nEvery synchronization is released by the same tile as before.\n";
  }
  out += "\nSynchronizations released by another tile (" + number_text(changed) + " of " +
         number_text(syncs.size()) + ")\n\n";
  table.print(out);
  return out;
}

// Measures each stretch as the gap between successive releases, with a last one up to the run's
// length. Releases at 100 and 250 in a run of 300 cycles give stretches of 100, 150 and 50, the
// last under the empty key.
RunStretches stretches_of(const vorn_analysis::RunShape& shape) {
  using Key = RunStretches::key_type::value_type;
  RunStretches result;
  const auto& syncs = shape.synchronizations();
  const auto& timing = shape.measured().timing;
  // The leg of the critical path that ends at each synchronization (or at
  // the end) is the stretch's work before its synchronization's cost.
  const auto path = vorn_analysis::critical_path(shape, shape.measured());
  std::map<std::optional<std::uint32_t>, std::string> mostly;
  for (const auto& segment : path.segments) {
    if (!segment.is_synchronization) {
      const auto focus = vorn_analysis::segment_focus(shape, path, segment);
      // The segment that runs to the end has no synchronization, so its text is stored under the
      // empty key, where the last stretch looks it up.
      mostly[segment.synchronization] = "phase " + number_text(focus.phase) + " " + focus.name;
    }
  }
  const auto mostly_of = [&](std::optional<std::uint32_t> sync) {
    const auto found = mostly.find(sync);
    return found == mostly.end() ? std::string("-") : found->second;
  };
  std::uint64_t previous = 0;
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    const auto releaser = syncs[sync].participants[timing.releasers[sync]].first;
    // Taking the smaller of the two keeps the subtraction from wrapping when a release comes
    // before the previous one in this order: 90 after 100 gives 0 cycles.
    result[Key{syncs[sync].phase, syncs[sync].epoch}] =
        Stretch{timing.releases[sync] - std::min(previous, timing.releases[sync]),
                shape.logical_tile(releaser), mostly_of(static_cast<std::uint32_t>(sync))};
    previous = timing.releases[sync];
  }
  // The position of the latest end is the index of the tile that finished last, the first such
  // tile on a tie. With no ends at all, tile 0 is reported.
  const auto last = std::max_element(timing.ends.begin(), timing.ends.end());
  result[std::nullopt] =
      Stretch{timing.length - std::min(previous, timing.length),
              last == timing.ends.end()
                  ? std::uint16_t{0}
                  : shape.logical_tile(static_cast<std::size_t>(last - timing.ends.begin())),
              mostly_of(std::nullopt)};
  return result;
}

// Walks the candidate's stretches and looks each up in the baseline, so a stretch found only in
// the baseline is not reported. Stretches that shrank or stayed equal are dropped, and those
// without a partner are merely counted.
std::string stretches_that_grew(const RunStretches& before, const RunStretches& after,
                                std::size_t top) {
  using Key = RunStretches::key_type::value_type;
  struct Row {
    // Empty for the stretch that runs to the end.
    std::optional<Key> key;
    Stretch before;
    Stretch after;
  };
  std::vector<Row> grew;
  std::size_t unmatched = 0;
  for (const auto& [key, stretch] : after) {
    const auto found = before.find(key);
    if (found == before.end()) {
      ++unmatched;
    } else if (stretch.cycles > found->second.cycles) {
      grew.push_back(Row{key, found->second, stretch});
    }
  }
  std::sort(grew.begin(), grew.end(), [](const Row& a, const Row& b) {
    // The unsigned subtraction can't wrap, because only stretches that grew were put in the list.
    const auto growth = [](const Row& row) { return row.after.cycles - row.before.cycles; };
    // Most growth first, ties by key. An empty optional orders before any value, so on a tie the
    // stretch to the end precedes the others.
    return std::pair{growth(b), a.key} < std::pair{growth(a), b.key};
  });
  std::string out;
  // Written before the early return below, so the reader learns that the runs don't align even
  // when nothing grew.
  if (unmatched != 0) {
    out += "\n" + number_text(unmatched) +
           " synchronizations of the candidate are not in the baseline: the runs do not align "
           "there\n";
  }
  if (grew.empty()) {
    return out + "\nNo stretch between synchronizations grew.\n";
  }
  out += "\nStretches that grew most (each ends at a synchronization's release, or at the end)\n\n";
  Table table({"until", "baseline", "candidate", "change", "last tile", "now", "now mostly in"});
  for (std::size_t index = 0; index < std::min(top, grew.size()); ++index) {
    const auto& row = grew[index];
    table.row(
        {row.key ? "phase " + number_text(row.key->first) + " epoch " + number_text(row.key->second)
                 : "the end",
         number_text(row.before.cycles), number_text(row.after.cycles),
         vorn_text::signed_text(difference(row.after.cycles, row.before.cycles)),
         number_text(row.before.tile), number_text(row.after.tile), row.after.mostly});
  }
  table.print(out);
  return out;
}

} // namespace vorn_profile
