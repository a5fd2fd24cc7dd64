// Whole-board work on all cores with a deterministic failure: positions (tiles,
// batches) run in parallel, fail independently, and the failure reported is
// the one at the lowest position, whatever the thread count or timing.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

namespace vorn_runtime {

/// A position whose work failed, and its failure.
struct PositionFailure {
  std::size_t position;
  std::exception_ptr failure;
};

/// Runs `work(position)` for every position in [0, count) on all cores, in tasks
/// of at least `grain` positions (work that is small for a whole board is best
/// left in one task). Positions fail independently and a failure does not stop
/// the others; the result is the failure at the lowest position, so what is
/// reported does not depend on the thread count or timing.
template <class Work>
[[nodiscard]] std::optional<PositionFailure>
first_failure_in_parallel(std::size_t count, Work&& work, std::size_t grain = 1) {
  std::vector<std::exception_ptr> failures(count);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, std::max<std::size_t>(grain, 1)),
                    [&](const tbb::blocked_range<std::size_t>& positions) {
                      for (std::size_t position = positions.begin(); position != positions.end();
                           ++position) {
                        try {
                          work(position);
                        } catch (...) {
                          failures[position] = std::current_exception();
                        }
                      }
                    });
  for (std::size_t position = 0; position < count; ++position) {
    if (failures[position]) {
      return PositionFailure{position, failures[position]};
    }
  }
  return std::nullopt;
}

/// first_failure_in_parallel, throwing the failure at the lowest position.
template <class Work>
void for_each_in_parallel(std::size_t count, Work&& work, std::size_t grain = 1) {
  if (const auto failure = first_failure_in_parallel(count, work, grain)) {
    std::rethrow_exception(failure->failure);
  }
}

} // namespace vorn_runtime
