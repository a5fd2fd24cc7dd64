// vorn-profile: the profile builder from a shell. main parses the command line,
// hands it to the subcommand, and turns every failure into one message and one
// exit code here.
#include "context.hpp"
#include "error.hpp"
#include "index_cache.hpp"
#include "io.hpp"
#include "options.hpp"

#include <vorn/text.hpp>

#include <malloc.h>
#include <signal.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::string_view EXIT_CODES = R"(Exit codes:
  0   success
  1   check: the candidate run regressed beyond --max-regression
  64  the command line is wrong
  65  an input file is not valid (its message says where)
  66  an input file is missing or cannot be opened
  69  the Dask cluster of --scheduler cannot be reached or failed a board
  70  an internal failure
  73  an output file cannot be created (or exists, without --force)
  74  reading or writing failed)";

int report(const vorn_profile::ToolError& error) {
  for (const auto& line : error.lines) {
    std::cerr << "vorn-profile: ";
    if (!error.file.empty()) {
      std::cerr << vorn_text::printable_text(error.file) << ": ";
    }
    std::cerr << vorn_text::printable_text(line) << '\n';
  }
  return static_cast<int>(error.exit);
}

/// A whole board's run builds and frees large step and sample lists from one
/// stage to the next. By default glibc hands a freed heap back to the kernel and
/// the next stage faults every page in again; keeping it made the demo and the
/// exports 5-12% faster on a 2-core VM, with the same peak resident memory.
/// And every core allocates at once while the board is profiled: glibc grows
/// each thread's heap with mprotect, 128 KiB at a time by default, and each
/// call takes the address space's lock that every page fault of the other
/// threads waits for. Growing 64 MiB at a time makes those calls rare (a page
/// still counts as resident only once it is used).
void keep_freed_memory() {
  constexpr int MOST_MMAP_THRESHOLD = 32 * 1024 * 1024;
  constexpr int HEAP_GROWTH = 64 * 1024 * 1024;
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, MOST_MMAP_THRESHOLD);
  mallopt(M_TOP_PAD, HEAP_GROWTH);
}

constexpr std::string_view GLOBAL_OPTIONS =
    "Options of every subcommand, given before it: -q/--quiet, --no-validate, --no-index, "
    "--threads N "
    "(vorn-profile --help says more).\n";

/// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t column = 0; column <= b.size(); ++column) {
    row[column] = column;
  }
  for (std::size_t line = 1; line <= a.size(); ++line) {
    std::size_t diagonal = row[0];
    row[0] = line;
    for (std::size_t column = 1; column <= b.size(); ++column) {
      const std::size_t above = row[column];
      row[column] = std::min({row[column] + 1, row[column - 1] + 1,
                              diagonal + (a[line - 1] == b[column - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

/// The message for a command line whose first word is not a subcommand: the
/// word, and the nearest subcommand when one is near.
std::optional<std::string> unknown_subcommand(int argc, char** argv,
                                              const std::vector<vorn_profile::Subcommand>& known) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view word = argv[index];
    if (word == "--threads") {
      ++index;
      continue;
    }
    if (word.starts_with("-")) {
      continue;
    }
    std::string nearest;
    std::size_t distance = 3;
    for (const auto& subcommand : known) {
      const auto& name = subcommand.command->get_name();
      if (name == word) {
        return std::nullopt;
      }
      if (const auto edits = edit_distance(word, name); edits < distance) {
        distance = edits;
        nearest = name;
      }
    }
    return "unknown subcommand \"" + vorn_text::printable_text(word) + "\"" +
           (nearest.empty() ? std::string() : "; did you mean \"" + nearest + "\"?");
  }
  return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
  using namespace vorn_profile;
  keep_freed_memory();
  remove_temporaries_on_signals();
  // A reader that closed its pipe makes a write fail with EPIPE, reported like
  // any other write failure (74), instead of ending the process unannounced.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app("Profiles programs of the r816 board: program and run files, decoded reports, "
               "memory profiles and checks.\n\nStart with: vorn-profile demo",
               "vorn-profile");
  app.footer(std::string(EXIT_CODES));
  app.set_version_flag("--version", "vorn-profile 0.1.0");
  app.require_subcommand(1);
  app.fallthrough();
  Context context;
  if (argc > 0 && argv[0][0] != '\0') {
    // Shown relative to the working directory where it lies below it.
    std::error_code error;
    const auto relative = std::filesystem::proximate(argv[0], error);
    context.command = error || relative.string().starts_with("..") ? argv[0] : relative.string();
  }
  app.add_flag("-q,--quiet", context.quiet, "No progress lines on standard error");
  app.add_flag("--no-validate", context.no_validate,
               "Go on with programs and runs that fail their checks");
  app.add_flag("--no-index", context.no_index,
               "Neither read nor keep programs' indexes ($XDG_CACHE_HOME/vorn)");
  add_number_option(app, "--threads", context.threads,
                    "Threads for whole-board work (default: all cores)", 1u, 1024u);

  const std::vector<Subcommand> subcommands{
      add_demo(app),    add_generate(app), add_simulate(app), add_steps(app),
      add_decode(app),  add_memory(app),   add_validate(app), add_export(app),
      add_summary(app), add_diff(app),     add_whatif(app),   add_check(app),
      add_report(app),  add_cache(app),    add_import(app),   add_shard(app)};
  for (const auto& subcommand : subcommands) {
    subcommand.command->footer(std::string(GLOBAL_OPTIONS));
  }

  try {
    app.parse(argc, argv);
    context.index_cache_limit = index_cache_limit();
    announce_outputs(!context.quiet);
    std::unique_ptr<tbb::global_control> threads;
    if (context.threads != 0) {
      threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      context.threads);
    }
    for (const auto& subcommand : subcommands) {
      if (subcommand.command->parsed()) {
        context.usage =
            vorn_text::shell_word(context.command) + " " + subcommand.command->get_name();
        for (const auto* positional : subcommand.command->get_options(
                 [](const CLI::Option* option) { return option->get_positional(); })) {
          context.usage += " " + positional->get_name();
        }
        subcommand.run(context);
      }
    }
  } catch (const CLI::Success& success) {
    return app.exit(success);
  } catch (const CLI::ParseError& error) {
    const auto unknown = unknown_subcommand(argc, argv, subcommands);
    std::cerr << "vorn-profile: " << (unknown ? *unknown : error.what())
              << "\nRun vorn-profile --help for more.\n";
    return static_cast<int>(Exit::Usage);
  } catch (const ToolError& error) {
    return report(error);
  } catch (const std::bad_alloc&) {
    return report(ToolError{Exit::Software, "", {"out of memory"}});
  } catch (const std::exception& error) {
    return report(
        ToolError{Exit::Software, "", {std::string("internal failure: ") + error.what()}});
  }
  return 0;
}
