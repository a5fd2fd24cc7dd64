// Options several subcommands share: the granularity, the output file, the
// shape of a generated workload and the simulated device's plants.
#pragma once

#include "context.hpp"

#include <vorn/board.hpp>
#include <vorn/model.hpp>
#include <vorn/workload.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorn_profile {

/// A whole number in decimal digits alone (no sign, space, prefix or
/// fraction: "-1" is not 2^64-1, "010" is ten) from `least` to `most`; none
/// otherwise.
[[nodiscard]] std::optional<std::uint64_t>
whole_number(std::string_view text, std::uint64_t least = 0,
             std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

/// The same with a leading "-" allowed, within the range of std::int64_t.
[[nodiscard]] std::optional<std::int64_t> signed_number(std::string_view text);

/// A number in decimal with at most one point ("2", "0.5"; no exponent, sign
/// or unit), from `least` to `most`; none otherwise.
[[nodiscard]] std::optional<double> decimal_number(std::string_view text, double least,
                                                   double most);

/// The fields of `text` between each `separator`: "1:2:3" has three.
[[nodiscard]] std::vector<std::string_view> fields_of(std::string_view text, char separator);

/// "expected a whole number from 1 to 1024, got \"-1\"": what a number's
/// message says, the value made printable.
[[nodiscard]] std::string expected_number_text(std::string_view accepted, std::string_view text);

/// Adds an option whose text `parse` reads (an optional value), handed to
/// `store`; a text it cannot read is refused (64) naming the option, the
/// value and what it accepts, `accepted`.
template <class Parse, class Store>
CLI::Option* add_checked_option(CLI::App& command, const std::string& name,
                                const std::string& accepted, const std::string& description,
                                Parse parse, Store store) {
  return command.add_option_function<std::string>(
      name,
      [name, accepted, parse, store](const std::string& text) {
        const auto value = parse(text);
        if (!value) {
          throw CLI::ValidationError(name, expected_number_text(accepted, text));
        }
        store(*value);
      },
      description);
}

template <class Target> struct NumberOf {
  using type = Target;
};
template <class Number> struct NumberOf<std::optional<Number>> {
  using type = Number;
};

/// Adds an option that holds a whole number from `least` to `most` (into
/// `value`, a number or an optional one): anything else (a sign, a fraction,
/// text, a value out of range) is refused (64) naming the option, the value
/// and what it accepts.
template <class Target, class Number = typename NumberOf<Target>::type>
CLI::Option*
add_number_option(CLI::App& command, const std::string& name, Target& value,
                  const std::string& description, std::type_identity_t<Number> least = 0,
                  std::type_identity_t<Number> most = std::numeric_limits<Number>::max()) {
  return add_checked_option(
             command, name,
             "a whole number from " + std::to_string(least) + " to " + std::to_string(most),
             description,
             [least, most](std::string_view text) { return whole_number(text, least, most); },
             [&value](std::uint64_t number) { value = static_cast<Number>(number); })
      ->type_name("N");
}

/// Adds an option that holds a number with at most one decimal point, from
/// `least` to `most`, refused as add_number_option refuses.
CLI::Option* add_decimal_option(CLI::App& command, const std::string& name, double& value,
                                const std::string& description, double least, double most);

/// Adds the option that picks a granularity, "graph", "phase" or "step".
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value);

/// Adds --tile, a logical tile from 0 to 65535 (a value out of that range is
/// refused with the range).
CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint16_t>& tile,
                             const std::string& description);

/// Adds -o/--output and --force.
void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output);

/// The shape of a generated workload.
struct WorkloadOptions {
  std::uint64_t seed = 1;
  std::uint16_t tiles = vorn_exchange::R816.tile_count;
  std::uint32_t layers = 4;
  /// Boards of a generated pod; none for one board's program.
  std::optional<std::uint32_t> boards;
};

/// Adds --seed, --tiles and --layers.
void add_workload_options(CLI::App& command, WorkloadOptions& options);

/// Adds --boards, the boards of a generated pod (1 to 1024).
void add_boards_option(CLI::App& command, WorkloadOptions& options, const std::string& description);

/// Adds --slow TILE:PHASE:CYCLES (repeatable), --jitter PER_MILLE,
/// --kernel-factor NAME=FACTOR (repeatable) and --exchange-factor FACTOR for
/// the simulated device. With `slow_boards`, a plant may name a pod's board
/// (BOARD/TILE:PHASE:CYCLES), which goes there, one for each slow tile (0
/// where no board is named).
void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options,
                        std::vector<vorn_model::BoardNumber>* slow_boards = nullptr);

} // namespace vorn_profile
