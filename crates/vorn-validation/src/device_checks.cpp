// What the simulated device may have done to a run: the rules of its options,
// held by `simulate` against the command line and by run validation against
// the record a run file carries.
#include <vorn/validation.hpp>

#include <algorithm>

namespace vorn_validation {

// The number comes in as 64 bits because it may be unchecked user input. The range test must come
// before the cast: 65536 cast to 16 bits is 0, so it would pass as tile 0 wherever the program has
// one.
std::optional<std::string> tile_problem(const vorn_model::ProgramOutline& outline,
                                        std::uint64_t tile) {
  if (tile <= 65535 && outline.program_of(static_cast<std::uint16_t>(tile))) {
    return std::nullopt;
  }
  const auto tiles = outline.logical_tiles();
  // An outline without tiles has no largest element to dereference, so the message then gives 0 as
  // the highest number.
  const auto highest = tiles.empty() ? 0 : *std::max_element(tiles.begin(), tiles.end());
  return "logical tile " + std::to_string(tile) + " is not in the program, whose " +
         std::to_string(tiles.size()) + " tiles are numbered up to " + std::to_string(highest);
}

std::optional<std::string> compute_phase_problem(const vorn_model::ProgramOutline& outline,
                                                 std::uint64_t phase) {
  // With no phases, every number is beyond the schedule, and the message says "none" because 0 - 1
  // would wrap. With 4 phases, 3 passes this test and 4 is answered with "0 to 3".
  const auto phases = outline.phase_count();
  if (phase >= phases) {
    return "phase " + std::to_string(phase) + " is beyond the schedule, whose phases are " +
           (phases == 0 ? std::string("none") : "0 to " + std::to_string(phases - 1));
  }
  // The kind is asked only once the number is known to lie in the schedule.
  if (outline.phase_kind(phase) != vorn_model::PhaseKind::Compute) {
    return "phase " + std::to_string(phase) + " is an exchange phase, not a compute phase";
  }
  return std::nullopt;
}

std::vector<Problem> validate_device(const vorn_model::DeviceRecord& device,
                                     const vorn_model::ProgramOutline& outline,
                                     const DeviceFieldName& name) {
  std::vector<Problem> problems;
  // A default-constructed `name` is an empty std::function, which tests false and must not be
  // called, so the place is then spelled here.
  const auto add = [&](std::string_view field, std::optional<std::size_t> index, std::string what) {
    problems.push_back(
        Problem{name ? name(field, index)
                     : "device: " + std::string(field) +
                           (index ? "[" + std::to_string(*index) + "]" : std::string()),
                std::move(what)});
  };
  constexpr std::uint32_t MOST_JITTER = 999;
  if (device.jitter_per_mille > MOST_JITTER) {
    add("jitter_per_mille", std::nullopt,
        std::to_string(device.jitter_per_mille) +
            " per mille; the device varies commands by at most " + std::to_string(MOST_JITTER));
  }
  // A list that is too long gives this one problem in place of a check of its entries, so an
  // oversized record cannot produce thousands of messages.
  const auto too_many = [&](std::string_view field, std::size_t count) {
    add(field, std::nullopt,
        std::to_string(count) + " entries, more than the " + std::to_string(MOST_DEVICE_ENTRIES) +
            " a run may record");
  };
  if (device.slow_tiles.size() > MOST_DEVICE_ENTRIES) {
    too_many("slow_tiles", device.slow_tiles.size());
  } else {
    for (std::size_t index = 0; index < device.slow_tiles.size(); ++index) {
      const auto& slow = device.slow_tiles[index];
      // An entry gives at most one problem: its phase is looked at only when its tile is in the
      // program.
      if (const auto problem = tile_problem(outline, slow.tile)) {
        add("slow_tiles", index, *problem);
      } else if (const auto phase = compute_phase_problem(outline, slow.phase)) {
        add("slow_tiles", index, *phase);
      }
    }
  }
  // A fraction is zero exactly when its numerator is, so no division is needed.
  const auto zero = [](const vorn_model::Factor& factor) { return factor.numerator == 0; };
  if (device.kernel_factors.size() > MOST_DEVICE_ENTRIES) {
    too_many("kernel_factors", device.kernel_factors.size());
  } else {
    for (std::size_t index = 0; index < device.kernel_factors.size(); ++index) {
      if (zero(device.kernel_factors[index].factor)) {
        add("kernel_factors", index,
            "the factor of kernel " + vorn_text::quoted_text(device.kernel_factors[index].kernel) +
                " is 0; a factor is above zero");
      }
    }
  }
  if (zero(device.exchange_factor)) {
    add("exchange_factor", std::nullopt, "the factor is 0; a factor is above zero");
  }
  return problems;
}

} // namespace vorn_validation
