// What every subcommand is handed: the process-wide options, and how a
// subcommand registers its own options and the work it runs.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn_profile {

/// The options every subcommand reads, parsed by main.
struct Context {
  /// How this process was started, for the commands it suggests.
  std::string command = "vorn-profile";
  /// The subcommand as it is typed, with its positional arguments' names:
  /// "vorn-profile decode PROGRAM RUN", for the hints that name it.
  std::string usage = "vorn-profile";
  /// No progress lines on standard error.
  bool quiet = false;
  /// Go on with programs and runs that fail their checks.
  bool no_validate = false;
  /// Neither read nor write programs' indexes.
  bool no_index = false;
  /// Threads for whole-board work; 0 for all cores.
  unsigned threads = 0;
  /// The most bytes of programs' indexes the cache keeps.
  std::uint64_t index_cache_limit = 0;
};

/// This tool's command line with `words`, each quoted for the shell, as a
/// person pastes it: "vorn-profile whatif 'my program.json' run.vrun".
[[nodiscard]] std::string command_text(const Context& context,
                                       std::initializer_list<std::string_view> words);

/// A subcommand: its parser and what it runs once its options are parsed.
struct Subcommand {
  CLI::App* command;
  std::function<void(const Context&)> run;
};

// One function a subcommand, each in its own file: it adds its parser to `app`
// with its options and example, and returns what it runs.
Subcommand add_demo(CLI::App& app);
Subcommand add_generate(CLI::App& app);
Subcommand add_simulate(CLI::App& app);
Subcommand add_steps(CLI::App& app);
Subcommand add_decode(CLI::App& app);
Subcommand add_memory(CLI::App& app);
Subcommand add_validate(CLI::App& app);
Subcommand add_export(CLI::App& app);
Subcommand add_summary(CLI::App& app);
Subcommand add_diff(CLI::App& app);
Subcommand add_whatif(CLI::App& app);
Subcommand add_check(CLI::App& app);
Subcommand add_report(CLI::App& app);
Subcommand add_cache(CLI::App& app);
Subcommand add_import(CLI::App& app);
Subcommand add_shard(CLI::App& app);

} // namespace vorn_profile
