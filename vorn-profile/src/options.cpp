// The options several subcommands share.
#include "options.hpp"

#include <vorn/board.hpp>
#include <vorn/text.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace vorn_profile {

// Turns option text into checked values and registers the options that subcommands share.
// whole_number is the base of the number parsing: the signed, decimal, tile and slow-tile readers
// go through it, and an empty optional means the text was refused. The registering functions turn
// that into a message quoting what was given, and store a value only once it has been read. Their
// callbacks write through references to the caller's variables, which must therefore outlive
// parsing.
std::string command_text(const Context& context, std::initializer_list<std::string_view> words) {
  std::string out = vorn_text::shell_word(context.command);
  for (const auto word : words) {
    out += ' ';
    out += vorn_text::shell_word(word);
  }
  return out;
}

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t least,
                                          std::uint64_t most) {
  // The largest 64-bit value has 20 digits, so longer text is refused unread. Leading zeros count
  // towards the length.
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') {
      return std::nullopt;
    }
    const auto next = static_cast<std::uint64_t>(digit - '0');
    // Tests for overflow before it can happen. With value 1844674407370955161, a next digit of 5
    // gives exactly the 64-bit maximum and passes; with 6 the quotient is one lower, and the text
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - next) / 10) {
      return std::nullopt;
    }
    value = value * 10 + next;
  }
  // Both bounds are inclusive.
  if (value < least || value > most) {
    return std::nullopt;
  }
  return value;
}

// At most one minus is taken off, and whole_number judges the rest: "-" fails as empty and "--5"
// fails on its second sign.
std::optional<std::int64_t> signed_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  constexpr auto MOST = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive, so 9223372036854775808 is accepted
  // only behind a minus.
  const auto magnitude =
      whole_number(negative ? text.substr(1) : text, 0, MOST + (negative ? 1 : 0));
  if (!magnitude) {
    return std::nullopt;
  }
  // Negates in unsigned arithmetic, where wrapping is defined. A magnitude of 5 becomes 2^64-5,
  // which converts to -5; 2^63 maps to itself and converts to the lowest std::int64_t, which
  // negating a signed value could not reach.
  return negative ? static_cast<std::int64_t>(~*magnitude + 1)
                  : static_cast<std::int64_t>(*magnitude);
}

std::optional<double> decimal_number(std::string_view text, double least, double most) {
  // Splits at the first point only. A second one lands in the fraction, where whole_number refuses
  // it: "1.2.3" leaves "2.3".
  const auto point = text.find('.');
  const auto whole = text.substr(0, point);
  const auto fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  // Digits on both sides of a point, at most 15 of them: exact enough for
  // any bound a double holds.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      whole.size() + fraction.size() > 15 || !whole_number(whole) ||
      (!fraction.empty() && !whole_number(fraction))) {
    return std::nullopt;
  }
  double value = 0;
  // The result code is not needed, since the checks above leave only digits and at most one point.
  // from_chars ignores the locale, so the point is always the decimal separator.
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < least || value > most) {
    return std::nullopt;
  }
  return value;
}

// The result has at least one field, so callers may read the first unchecked: "" gives one empty
// field, "1:" gives "1" and an empty one. The views point into the caller's text, which must
// outlive them.
std::vector<std::string_view> fields_of(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    // Without a further separator, end is npos and the count is huge; substr cuts it to what
    // remains.
    fields.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return fields;
    }
    start = end + 1;
  }
}

std::string expected_number_text(std::string_view accepted, std::string_view text) {
  return "expected " + std::string(accepted) + ", got " + vorn_text::quoted_text(text);
}

CLI::Option* add_decimal_option(CLI::App& command, const std::string& name, double& value,
                                const std::string& description, double least, double most) {
  const auto bound = [](double number) {
    std::string text = std::to_string(number);
    // to_string writes six decimals, so 0.5 arrives as "0.500000" and becomes "0.5". For 100 the
    // trimming stops at the point, leaving "100.", and the point goes next.
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) {
      text.pop_back();
    }
    return text;
  };
  const std::string accepted = "a number from " + bound(least) + " to " + bound(most) +
                               " (digits with at most one decimal point)";
  return add_checked_option(
             command, name, accepted, description,
             [least, most](std::string_view text) { return decimal_number(text, least, most); },
             [&value](double number) { value = number; })
      ->type_name("NUMBER");
}

// The caller's value is left alone unless the option is given, so the default named in the help
// has to be set there. The dereference relies on the check having refused other names first: a
// name added to the list must also be known to granularity_from_name.
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value) {
  return command
      .add_option_function<std::string>(
          "--granularity",
          [&value](const std::string& name) { value = *vorn_model::granularity_from_name(name); },
          "How finely tiles are profiled: graph, phase or step (default phase)")
      ->check(CLI::IsMember({"graph", "phase", "step"}));
}

CLI::Option* add_tile_option(CLI::App& command, std::optional<std::uint16_t>& tile,
                             const std::string& description) {
  constexpr std::uint64_t HIGHEST = std::numeric_limits<std::uint16_t>::max();
  // A tile number is checked here for its form; whether the program has the
  // tile, the command says with the program's own range.
  const CLI::Validator tile_number(
      [](std::string& value) -> std::string {
        // Parsed twice to tell two mistakes apart: "-1" is not a tile number at all, while "70000"
        // is one but gets the message with the range.
        if (!whole_number(value)) {
          return "expected a logical tile number, got " + vorn_text::quoted_text(value);
        }
        if (!whole_number(value, 0, HIGHEST)) {
          return "tile " + value + " is beyond the tile numbers a program may have, 0 to " +
                 std::to_string(HIGHEST);
        }
        return {};
      },
      "", "tile number");
  return command
      .add_option_function<std::string>(
          "--tile",
          [&tile](const std::string& value) {
            // The validator has already accepted the text, so the optional holds a value, and the
            // limit makes the cast lossless.
            tile = static_cast<std::uint16_t>(*whole_number(value, 0, HIGHEST));
          },
          description)
      ->check(tile_number)
      ->type_name("TILE");
}

void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output) {
  // Set before the option is added, because the help text below quotes it. An empty default leaves
  // output empty and adds no note to the help.
  output = std::string(default_output);
  command.add_option("-o,--output", output,
                     "File to write; - is standard output" +
                         (default_output.empty() ? std::string() : " (default " + output + ")"));
  command.add_flag("--force", force, "Replace the output file if it exists");
}

void add_workload_options(CLI::App& command, WorkloadOptions& options) {
  add_number_option(command, "--seed", options.seed, "Seed of the generated workload (default 1)");
  // The default shown is read from options at this moment, so a caller that wants another must set
  // it before this call. The defaults for seed and layers are fixed text and must be kept in step
  // with WorkloadOptions.
  add_number_option(command, "--tiles", options.tiles,
                    "Logical tiles used (default " + std::to_string(options.tiles) + ", the board)",
                    std::uint16_t{1}, vorn_exchange::R816.tile_count);
  add_number_option(command, "--layers", options.layers,
                    "Layers, each an exchange, a matrix multiply, an exchange and an elementwise "
                    "phase (default 4)",
                    1u, 1000u);
}

void add_device_options(CLI::App& command, vorn_workload::DeviceOptions& options,
                        std::vector<vorn_model::BoardNumber>* slow_boards) {
  command
      .add_option_function<std::vector<std::string>>(
          "--slow",
          [&options, slow_boards](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              const auto slash = value.find('/');
              const bool on_board = slash != std::string::npos;
              // A plant without a slash belongs to board 0. "2/7:3:500" gives board 2, then tile
              // 7, phase 3 and 500 cycles.
              const auto board = on_board ? whole_number(value.substr(0, slash), 0, 65535)
                                          : std::optional<std::uint64_t>(0);
              // Cut from a string_view on purpose: substr on the string itself would make a
              // temporary, and the fields would point into it after it is gone.
              const auto fields =
                  fields_of(std::string_view(value).substr(on_board ? slash + 1 : 0), ':');
              const auto tile = whole_number(fields[0], 0, 65535);
              // With more or fewer than three fields, phase and cycles stay empty, so a wrong
              // count ends in the same refusal as a bad number.
              const auto phase = fields.size() == 3 ? whole_number(fields[1]) : std::nullopt;
              const auto cycles = fields.size() == 3 ? whole_number(fields[2]) : std::nullopt;
              if (!board || !tile || !phase || !cycles || (on_board && slow_boards == nullptr)) {
                throw CLI::ValidationError(
                    "--slow", std::string("expected ") +
                                  (slow_boards == nullptr ? "TILE:PHASE:CYCLES"
                                                          : "[BOARD/]TILE:PHASE:CYCLES") +
                                  " (whole numbers), got " + vorn_text::quoted_text(value));
              }
              options.slow_tiles.push_back({static_cast<std::uint16_t>(*tile), *phase, *cycles});
              // Both lists grow together, so the board at an index belongs to the slow tile at
              // that index as long as they start at equal length.
              if (slow_boards != nullptr) {
                slow_boards->push_back(static_cast<vorn_model::BoardNumber>(*board));
              }
            }
          },
          slow_boards == nullptr
              ? "Make a tile slow in a compute phase by CYCLES, as TILE:PHASE:CYCLES (repeatable)"
              : "Make a tile slow in a compute phase by CYCLES, as TILE:PHASE:CYCLES, or "
                "BOARD/TILE:PHASE:CYCLES on a pod's board (repeatable)")
      ->type_name(slow_boards == nullptr ? "TILE:PHASE:CYCLES" : "[BOARD/]TILE:PHASE:CYCLES");
  add_number_option(command, "--jitter", options.jitter_per_mille,
                    "Vary each command's cycles by up to this many per mille, from --seed", 0u,
                    999u)
      ->type_name("PER_MILLE");
  command
      .add_option_function<std::vector<std::string>>(
          "--kernel-factor",
          [&options](const std::vector<std::string>& values) {
            for (const auto& value : values) {
              // The last equals sign divides the text, so a name may contain one itself: "a=b=1.5"
              // is the name "a=b" with factor 1.5.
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
            const auto factor = vorn_model::parse_factor(value);
            // Read by the same parse_factor as the kernel factors, so both accept the same texts.
            // A refused one leaves exchange_factor as it was.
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
