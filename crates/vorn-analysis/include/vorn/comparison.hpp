// Two runs compared: of the same program, or of programs whose phases and
// kernels match by name. Each figure is A, B, their difference and ratio;
// rows are sorted by the size of the difference, so what changed most comes
// first. A row present in one run only keeps the other side empty.
#pragma once

#include <vorn/analysis.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_analysis {

/// One figure in runs A and B, in cycles; empty where a run does not have it.
struct Difference {
  std::string name;
  std::optional<std::uint64_t> a;
  std::optional<std::uint64_t> b;
  friend bool operator==(const Difference&, const Difference&) = default;

  /// B minus A, a missing side counting as 0.
  [[nodiscard]] std::int64_t difference() const;
  /// B over A; empty when either side is missing or A is 0.
  [[nodiscard]] std::optional<double> ratio() const;
};

struct Comparison {
  /// The runs' lengths.
  Difference run;
  /// Each phase's share of the run (see PhaseTime), matched by number and name:
  /// "5 Compute gemm_0", "6 Exchange".
  std::vector<Difference> phases;
  /// Each kernel's total compute cycles, matched by name.
  std::vector<Difference> kernels;
  /// The compute (busy) cycles of each group of `group_size` logical tiles,
  /// named by their range: "64-127".
  std::vector<Difference> tile_groups;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

/// Compares run A, analysed as `a`, with run B, analysed as `b`; `group_size`
/// (at least 1) tiles make a tile group.
[[nodiscard]] Comparison compare(const Analysis& a, const Analysis& b, std::uint32_t group_size);

/// Writes the JSON of `vorn-profile diff --json` (docs/json-outputs.md); the
/// comparison's tile groups are of `group_size` tiles.
void write_diff_json(const Comparison& comparison, std::uint32_t group_size,
                     const vorn_text::Sink& sink);

} // namespace vorn_analysis
