// Rows of two runs joined by name, then ranked by how much they changed.
#include <vorn/comparison.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

namespace vorn_analysis {
namespace {

/// Rows from the figures of A and B joined by name.
class Rows {
public:
  // The member pointer picks which side of the row `add` fills, so both runs share one joining
  // routine.
  void add_a(const std::string& name, std::uint64_t cycles) { add(name, cycles, &Difference::a); }
  void add_b(const std::string& name, std::uint64_t cycles) { add(name, cycles, &Difference::b); }

  /// The rows, largest difference first; equal differences in the order they
  /// were first added.
  [[nodiscard]] std::vector<Difference> ranked() && {
    const auto size = [](const Difference& row) { return std::abs(row.difference()); };
    std::sort(rows_.begin(), rows_.end(), [&](const Difference& x, const Difference& y) {
      // Swapping x and y in the first element sorts sizes downwards, while the index keeps ties in
      // insertion order: -50 goes before 30, whatever the sign. std::sort isn't stable, so the
      // index is what settles ties.
      return std::tuple{size(y), index_.at(x.name)} < std::tuple{size(x), index_.at(y.name)};
    });
    return std::move(rows_);
  }

private:
  void add(const std::string& name, std::uint64_t cycles,
           std::optional<std::uint64_t> Difference::* side) {
    // `rows_.size()` is the position the new row will take, so the push below must follow at once.
    // For a known name nothing is inserted and `at` points to its existing row.
    const auto [at, added] = index_.try_emplace(name, rows_.size());
    if (added) {
      rows_.push_back(Difference{name, {}, {}});
    }
    auto& value = rows_[at->second].*side;
    // A name added again on the same side is summed: tiles with 100 and 150 cycles in one group
    // give 250. A side that was not added stays empty instead of becoming 0.
    value = value.value_or(0) + cycles;
  }

  std::vector<Difference> rows_;
  std::map<std::string, std::size_t> index_;
};

std::string phase_name(const PhaseTime& phase) {
  auto name = vorn_exchange::number_text(phase.phase) + " " +
              std::string(vorn_model::to_string(phase.kind));
  if (!phase.kernel.empty()) {
    name += " " + phase.kernel;
  }
  return name;
}

// Integer division rounds down to the group's first tile: tile 5 in groups of 4 gives "4-7".
// `group_size` must not be 0.
std::string group_name(std::uint16_t tile, std::uint32_t group_size) {
  const auto first = tile / group_size * group_size;
  return std::to_string(first) + "-" + std::to_string(first + group_size - 1);
}

} // namespace

std::int64_t Difference::difference() const {
  return static_cast<std::int64_t>(b.value_or(0)) - static_cast<std::int64_t>(a.value_or(0));
}

std::optional<double> Difference::ratio() const {
  // A row missing from either run has no ratio, nor does one that starts from 0 cycles.
  if (!a || !b || *a == 0) {
    return std::nullopt;
  }
  return static_cast<double>(*b) / static_cast<double>(*a);
}

Comparison compare(const Analysis& a, const Analysis& b, std::uint32_t group_size) {
  // A group size of 0 would divide by zero in `group_name`, so it counts as 1.
  group_size = std::max<std::uint32_t>(group_size, 1);
  Comparison result;
  result.run = Difference{"run", a.run_cycles, b.run_cycles};
  Rows phases;
  Rows kernels;
  Rows groups;
  // A is added before B, so equal differences list A's names first, then those found only in B.
  for (const auto& phase : a.phases) {
    phases.add_a(phase_name(phase), phase.cycles);
  }
  for (const auto& phase : b.phases) {
    phases.add_b(phase_name(phase), phase.cycles);
  }
  for (const auto& kernel : a.kernels) {
    kernels.add_a(kernel.name, kernel.cycles.total);
  }
  for (const auto& kernel : b.kernels) {
    kernels.add_b(kernel.name, kernel.cycles.total);
  }
  for (const auto& tile : a.tiles) {
    groups.add_a(group_name(tile.tile, group_size), tile.compute);
  }
  for (const auto& tile : b.tiles) {
    groups.add_b(group_name(tile.tile, group_size), tile.compute);
  }
  result.phases = std::move(phases).ranked();
  result.kernels = std::move(kernels).ranked();
  result.tile_groups = std::move(groups).ranked();
  return result;
}

} // namespace vorn_analysis
