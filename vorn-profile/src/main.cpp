// vorn-profile: the profile builder from a shell. main parses the command line,
// hands it to the subcommand, and turns every failure into one message and one
// exit code here.
#include "context.hpp"
#include "error.hpp"

#include <vorn/text.hpp>

#include <malloc.h>
#include <tbb/global_control.h>

#include <climits>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr std::string_view EXIT_CODES = R"(Exit codes:
  0   success
  64  the command line is wrong
  65  an input file is not valid (its message says where)
  66  an input file is missing or cannot be opened
  70  an internal failure
  73  an output file cannot be created (or exists, without --force)
  74  reading or writing failed)";

int report(const vorn_profile::ToolError& error) {
  for (const auto& line : error.lines) {
    std::cerr << "vorn-profile: ";
    if (!error.file.empty()) {
      std::cerr << vorn_text::printable_text(error.file) << ": ";
    }
    std::cerr << line << '\n';
  }
  return static_cast<int>(error.exit);
}

/// A whole board's run builds and frees large step and sample lists from one
/// stage to the next. By default glibc hands a freed heap back to the kernel and
/// the next stage faults every page in again; keeping it made the demo and the
/// exports 5-12% faster on a 2-core VM, with the same peak resident memory.
void keep_freed_memory() {
  constexpr int MOST_MMAP_THRESHOLD = 32 * 1024 * 1024;
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_MMAP_THRESHOLD, MOST_MMAP_THRESHOLD);
}

} // namespace

int main(int argc, char** argv) {
  using namespace vorn_profile;
  keep_freed_memory();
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
  app.add_option("--threads", context.threads, "Threads for whole-board work (default: all cores)")
      ->check(CLI::Range(1u, 1024u));

  const std::vector<Subcommand> subcommands{
      add_demo(app),   add_generate(app), add_simulate(app), add_steps(app),   add_decode(app),
      add_memory(app), add_validate(app), add_export(app),   add_summary(app), add_diff(app)};

  try {
    app.parse(argc, argv);
    std::unique_ptr<tbb::global_control> threads;
    if (context.threads != 0) {
      threads = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      context.threads);
    }
    for (const auto& subcommand : subcommands) {
      if (subcommand.command->parsed()) {
        subcommand.run(context);
      }
    }
  } catch (const CLI::Success& success) {
    return app.exit(success);
  } catch (const CLI::ParseError& error) {
    std::cerr << "vorn-profile: " << error.what() << "\nRun vorn-profile --help for more.\n";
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
