// The options several subcommands share.
#include "options.hpp"

#include <vorn/board.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace vorn_profile {

// Words go through shell_word one at a time, before the joining space is added, so the separators
// are never taken for part of a word.
std::string command_text(const Context& context, std::initializer_list<std::string_view> words) {
  std::string out = vorn_text::shell_word(context.command);
  for (const auto word : words) {
    out += ' ';
    out += vorn_text::shell_word(word);
  }
  return out;
}

// The option keeps a reference to `value`, which must live until parsing is done and keeps its
// initial setting when the option is absent. The lookup is dereferenced without a test because
// CLI11 runs the membership check before the callback. A name added to the check must therefore
// also be known to granularity_from_name.
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value) {
  return command
      .add_option_function<std::string>(
          "--granularity",
          [&value](const std::string& name) { value = *vorn_model::granularity_from_name(name); },
          "How finely tiles are profiled: graph, phase or step (default phase)")
      ->check(CLI::IsMember({"graph", "phase", "step"}));
}

// Refuses a bad value in the validator and stores a good one in the callback, which CLI11 runs
// afterwards. Without the option `tile` is left as the caller set it, so an empty optional can
// mean that no tile was asked for.
CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint16_t>& tile,
                             const std::string& description) {
  constexpr unsigned long long HIGHEST = std::numeric_limits<std::uint16_t>::max();
  // A tile number is checked here for its form; whether the program has the
  // tile, the command says with the program's own range.
  const CLI::Validator tile_number(
      [](std::string& value) -> std::string {
        // Wider than a tile number, so that 70000 is read whole and refused by its range with a
        // message of its own.
        unsigned long long number = 0;
        char end = '\0';
        // The %c catches trailing text: "12" converts one item, "12x" two and an empty value none,
        // so a result other than 1 is refused. That test stands first, which keeps front() from
        // being called on an empty string. Signs are refused by hand because %llu accepts them and
        // would read -1 as a huge number.
        if (std::sscanf(value.c_str(), "%llu%c", &number, &end) != 1 || value.front() == '-' ||
            value.front() == '+') {
          return "expected a logical tile number, got \"" + value + "\"";
        }
        // 65535 passes and 65536 is refused, so the callback's cast to 16 bits loses nothing.
        if (number > HIGHEST) {
          return "tile " + value + " is beyond the tile numbers a program may have, 0 to " +
                 std::to_string(HIGHEST);
        }
        // CLI11 takes an empty message as a valid value.
        return {};
      },
      "", "tile number");
  return command
      .add_option_function<std::string>(
          "--tile",
          [&tile](const std::string& value) {
            tile = static_cast<std::uint16_t>(std::stoul(value));
          },
          description)
      ->check(tile_number)
      ->type_name("TILE");
}

void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output) {
  // Assigned before the options are added, since the help text below quotes `output` and the
  // default stands when -o is not given. An empty default leaves the help without a default.
  output = std::string(default_output);
  command.add_option("-o,--output", output,
                     "File to write; - is standard output" +
                         (default_output.empty() ? std::string() : " (default " + output + ")"));
  command.add_flag("--force", force, "Replace the output file if it exists");
}

void add_workload_options(CLI::App& command, WorkloadOptions& options) {
  command.add_option("--seed", options.seed, "Seed of the generated workload (default 1)");
  // The help quotes the value `options.tiles` holds at this moment, so a caller with another
  // default must set it before this call.
  command
      .add_option("--tiles", options.tiles,
                  "Logical tiles used (default " + std::to_string(options.tiles) + ", the board)")
      ->check(CLI::Range(std::uint16_t{1}, vorn_exchange::R816.tile_count));
  command
      .add_option("--layers", options.layers,
                  "Layers, each an exchange, a matrix multiply, an exchange and an elementwise "
                  "phase (default 4)")
      ->check(CLI::Range(1u, 1000u));
}

// Both references and the `slow_boards` pointer are captured by callbacks that run during parsing,
// so what they refer to must still exist then. A null `slow_boards` means a single board: the
// BOARD/ form is then refused and left out of the help.
void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options,
                        std::vector<vorn_model::BoardNumber>* slow_boards) {
  command
      .add_option_function<std::vector<std::string>>(
          "--slow",
          [&options, slow_boards](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              unsigned long long board = 0;
              unsigned long long tile = 0;
              unsigned long long phase = 0;
              unsigned long long cycles = 0;
              char end = '\0';
              // A slash selects the form with a board. "2/7:3:500" is board 2, tile 7, phase 3 and
              // 500 cycles; "7:3:500" has three numbers and leaves the board at 0.
              const bool on_board = value.find('/') != std::string::npos;
              const int read = on_board ? std::sscanf(value.c_str(), "%llu/%llu:%llu:%llu%c",
                                                      &board, &tile, &phase, &cycles, &end)
                                        : std::sscanf(value.c_str(), "%llu:%llu:%llu%c", &tile,
                                                      &phase, &cycles, &end);
              // The expected count is 4 with a board and 3 without; trailing text makes it one
              // more through %c, and a missing field makes it less. The limits of 65535 keep the
              // casts below from cutting off digits.
              if (read != (on_board ? 4 : 3) || tile > 65535 || board > 65535 ||
                  value.front() == '-' || (on_board && slow_boards == nullptr)) {
                throw CLI::ValidationError("--slow", std::string("expected ") +
                                                         (slow_boards == nullptr
                                                              ? "TILE:PHASE:CYCLES"
                                                              : "[BOARD/]TILE:PHASE:CYCLES") +
                                                         ", got " + value);
              }
              // The two lists grow together, so entry i of `slow_boards` belongs to entry i of
              // `options.slow_tiles`. A change that skips or reorders one must do the same to the
              // other.
              options.slow_tiles.push_back({static_cast<std::uint16_t>(tile), phase, cycles});
              if (slow_boards != nullptr) {
                slow_boards->push_back(static_cast<vorn_model::BoardNumber>(board));
              }
            }
          },
          slow_boards == nullptr
              ? "Make a tile slow in a compute phase by CYCLES, as TILE:PHASE:CYCLES (repeatable)"
              : "Make a tile slow in a compute phase by CYCLES, as TILE:PHASE:CYCLES, or "
                "BOARD/TILE:PHASE:CYCLES on a pod's board (repeatable)")
      ->type_name(slow_boards == nullptr ? "TILE:PHASE:CYCLES" : "[BOARD/]TILE:PHASE:CYCLES");
  // The upper limit of 999 keeps the variation below the whole of a command's cycles, which would
  // be 1000 per mille.
  command
      .add_option("--jitter", options.jitter_per_mille,
                  "Vary each command's cycles by up to this many per mille, from --seed")
      ->check(CLI::Range(0u, 999u));
  command
      .add_option_function<std::vector<std::string>>(
          "--kernel-factor",
          [&options](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              // The last equals sign separates the factor, so a kernel name may contain one
              // itself: "a=b=1.5" is the kernel "a=b" with factor 1.5. A value without a sign gets
              // no factor and is refused below.
              const auto equals = value.rfind('=');
              const auto factor = equals == std::string::npos
                                      ? std::nullopt
                                      : vorn_model::parse_factor(value.substr(equals + 1));
              if (!factor) {
                throw CLI::ValidationError(
                    "--kernel-factor",
                    "expected NAME=FACTOR with a factor from 0 to 1000 (at most 6 decimals), got " +
                        value);
              }
              options.kernel_factors.push_back({value.substr(0, equals), *factor});
            }
          },
          "A kernel's commands take FACTOR times as long, as NAME=FACTOR (repeatable)")
      ->type_name("NAME=FACTOR");
  command
      .add_option_function<std::string>(
          "--exchange-factor",
          [&options](const std::string& value) {
            // Parsed in the callback instead of a separate validator, so the text is read once;
            // throwing ValidationError still reports it as a bad option value.
            const auto factor = vorn_model::parse_factor(value);
            if (!factor) {
              throw CLI::ValidationError("--exchange-factor",
                                         "expected a factor from 0 to 1000 (at most 6 decimals), "
                                         "got " +
                                             value);
            }
            options.exchange_factor = *factor;
          },
          "Every exchange step takes FACTOR times as long")
      ->type_name("FACTOR");
}

} // namespace vorn_profile
