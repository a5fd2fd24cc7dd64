// vorn-profile whatif and check: a run replayed with edits (what a change
// would buy before making it), and a candidate run held against a baseline of
// the same program (a regression gate for CI). Both align runs of one program
// synchronization by synchronization.
#include "error.hpp"
#include "io.hpp"
#include "outputs.hpp"
#include "progress.hpp"
#include "table.hpp"

#include <vorn/json_writer.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace vorn_profile {
namespace {

using vorn_analysis::Edits;

std::string share_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) {
    return "-";
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buffer;
}

std::string signed_text(std::int64_t value) {
  return (value < 0 ? "-" : "+") +
         number_text(static_cast<std::uint64_t>(value < 0 ? -value : value));
}

std::int64_t difference(std::uint64_t after, std::uint64_t before) {
  return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
}

/// The edits of the command line, checked against the run: every kernel runs
/// in it, every tile is in it, every phase is one of its compute phases.
struct EditOptions {
  std::vector<std::string> kernels;
  std::vector<std::string> tiles;
  std::vector<std::string> balance;
  std::uint32_t fix_slowest = 0;
  std::string exchange;
};

void add_edit_options(CLI::App& command, EditOptions& options) {
  command
      .add_option("--kernel", options.kernels,
                  "A kernel's steps take FACTOR times as long, as NAME=FACTOR (repeatable)")
      ->type_name("NAME=FACTOR");
  command
      .add_option("--tile", options.tiles,
                  "Add (or, negative, remove) cycles of a tile in a compute phase, as "
                  "TILE:PHASE:CYCLES (repeatable)")
      ->type_name("TILE:PHASE:CYCLES");
  command
      .add_option("--balance", options.balance,
                  "Every working tile of the compute phase takes the phase's median busy "
                  "time; \"all\" for every compute phase (repeatable)")
      ->type_name("PHASE|all");
  command
      .add_option("--fix-slowest", options.fix_slowest,
                  "The K last tiles of every synchronization arrive with the one before them")
      ->type_name("K")
      ->check(CLI::Range(0u, 65535u));
  command
      .add_option("--exchange", options.exchange, "Every exchange step takes FACTOR times as long")
      ->type_name("FACTOR");
}

vorn_model::Factor factor_of(std::string_view option, std::string_view text) {
  const auto factor = vorn_model::parse_factor(text);
  if (!factor) {
    fail(Exit::Usage, "",
         std::string(option) +
             ": expected a factor from 0 to 1000 with at most 6 decimals, such as 0.9; got \"" +
             std::string(text) + "\"");
  }
  return *factor;
}

std::uint32_t compute_phase_of(const vorn_model::ProgramOutline& outline, std::string_view option,
                               std::string_view text) {
  unsigned long long phase = 0;
  char end = '\0';
  if (std::sscanf(std::string(text).c_str(), "%llu%c", &phase, &end) != 1) {
    fail(Exit::Usage, "",
         std::string(option) + ": expected a phase number, got \"" + std::string(text) + "\"");
  }
  if (const auto problem = vorn_validation::compute_phase_problem(outline, phase)) {
    fail(Exit::Usage, "", std::string(option) + ": " + *problem);
  }
  return static_cast<std::uint32_t>(phase);
}

Edits edits_of(const EditOptions& options, const vorn_analysis::RunShape& shape) {
  const auto& outline = shape.timeline().run().outline();
  Edits edits;
  std::set<std::string_view> kernels;
  for (std::size_t tile = 0; tile < shape.tiles().size(); ++tile) {
    for (const auto& step : shape.timeline().tiles()[tile].steps) {
      if (step.kind == vorn_package::ProfileStepKind::Compute) {
        kernels.insert(step.kernel);
      }
    }
  }
  for (const auto& text : options.kernels) {
    const auto equals = text.rfind('=');
    if (equals == std::string::npos) {
      fail(Exit::Usage, "", "--kernel: expected NAME=FACTOR, got \"" + text + "\"");
    }
    const auto name = text.substr(0, equals);
    if (!kernels.contains(name)) {
      std::string known;
      for (const auto kernel : kernels) {
        known += (known.empty() ? "" : ", ") + std::string(kernel);
      }
      fail(Exit::Usage, "",
           "--kernel: no step of the run runs kernel \"" + name + "\"; its kernels are " + known);
    }
    edits.kernels.push_back(
        {name, factor_of("--kernel", std::string_view(text).substr(equals + 1))});
  }
  for (const auto& text : options.tiles) {
    unsigned long long tile = 0;
    unsigned long long phase = 0;
    long long cycles = 0;
    char end = '\0';
    if (std::sscanf(text.c_str(), "%llu:%llu:%lld%c", &tile, &phase, &cycles, &end) != 3) {
      fail(Exit::Usage, "", "--tile: expected TILE:PHASE:CYCLES, got \"" + text + "\"");
    }
    if (const auto problem = vorn_validation::tile_problem(outline, tile)) {
      fail(Exit::Usage, "", "--tile " + text + ": " + *problem);
    }
    edits.tiles.push_back({static_cast<std::uint16_t>(tile),
                           compute_phase_of(outline, "--tile " + text, std::to_string(phase)),
                           cycles});
  }
  for (const auto& text : options.balance) {
    if (text == "all") {
      edits.balance_all = true;
    } else {
      edits.balance.push_back(compute_phase_of(outline, "--balance", text));
    }
  }
  if (!options.exchange.empty()) {
    edits.exchange = factor_of("--exchange", options.exchange);
  }
  edits.fix_slowest = options.fix_slowest;
  return edits;
}

std::string edits_text(const Edits& edits) {
  std::vector<std::string> parts;
  for (const auto& kernel : edits.kernels) {
    parts.push_back(kernel.kernel + " x" + vorn_model::factor_text(kernel.factor));
  }
  for (const auto& tile : edits.tiles) {
    parts.push_back("tile " + std::to_string(tile.tile) + " in phase " +
                    std::to_string(tile.phase) + " " + signed_text(tile.cycles) + " cycles");
  }
  if (edits.balance_all) {
    parts.emplace_back("every compute phase balanced");
  }
  for (const auto phase : edits.balance) {
    parts.push_back("phase " + std::to_string(phase) + " balanced");
  }
  if (edits.exchange) {
    parts.push_back("exchanges x" + vorn_model::factor_text(*edits.exchange));
  }
  if (edits.fix_slowest != 0) {
    parts.push_back("the " + std::to_string(edits.fix_slowest) +
                    " last arrivals of every synchronization fixed");
  }
  std::string out;
  for (const auto& part : parts) {
    out += (out.empty() ? "" : ", ") + part;
  }
  return out.empty() ? "no edits" : out;
}

} // namespace

DiagnosedRun shape_run(const LoadedRun& run) {
  DiagnosedRun result{std::make_unique<vorn_timeline::Timeline>(
                          build_timeline(run, vorn_timeline::TimeUnit::Cycles)),
                      nullptr};
  auto shape = vorn_analysis::RunShape::of(*result.timeline);
  if (!shape) {
    fail(Exit::DataError, run.path, to_string(shape.error()));
  }
  result.shape = std::make_unique<vorn_analysis::RunShape>(std::move(*shape));
  return result;
}

Subcommand add_whatif(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    EditOptions edits;
    std::uint32_t ladder = 5;
    std::size_t top = 5;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "whatif",
      "Replay a run with edits and predict its length: what a change would buy before making "
      "it\n\nThe replay keeps every step's measured cycles but the edited ones, and every "
      "synchronization's own cost; a tile leaves a synchronization when its last tile has "
      "arrived. Edits apply in the order: --tile, --balance, --kernel, --exchange, then "
      "--fix-slowest.\n\nExamples:\n"
      "  vorn-profile whatif program.json run.vrun --tile 7:5:-20000\n"
      "  vorn-profile whatif program.json run.vrun --kernel gemm_f32_accumulate=0.9 --ladder 10");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program (phase or step granularity)")
      ->required();
  add_edit_options(*command, options->edits);
  command
      ->add_option("--ladder", options->ladder,
                   "Rows of the table that fixes the 1, 2, ... last tiles of every "
                   "synchronization, after the edits (default 5; 0 for none)")
      ->check(CLI::Range(0u, 1000u));
  command->add_option("--top", options->top, "Rows of each critical-path table (default 5)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  command->add_flag("--json", options->json, "JSON for scripts instead of tables");
  add_output_options(*command, options->output, options->force, "-");
  return {command, [options](const Context& context) {
            const auto loaded = load_run_through_index(context, options->program, options->run);
            const auto& run = loaded.run;
            if (run.model.run().granularity == vorn_runtime::ProfileGranularity::Graph) {
              fail(Exit::Usage, run.path,
                   "the run was profiled at graph granularity, which records no "
                   "synchronization; simulate it at phase or step granularity");
            }
            const auto diagnosed = shape_run(run);
            const auto& shape = *diagnosed.shape;
            const auto edits = edits_of(options->edits, shape);
            Progress progress(context, "replaying " + run.path);
            const auto replayed = vorn_analysis::replay(shape, edits);
            std::vector<std::uint64_t> ladder;
            for (std::uint32_t fixed = 1; fixed <= options->ladder; ++fixed) {
              auto step = edits;
              step.fix_slowest = fixed;
              ladder.push_back(vorn_analysis::replay(shape, step).timing.length);
            }
            if (options->json) {
              std::string out;
              vorn_analysis::write_whatif_json(
                  shape, {.edits = edits_text(edits), .replayed = replayed, .ladder = ladder},
                  vorn_text::append_to(out));
              write_output(options->output, out, options->force);
              return;
            }
            const auto before = vorn_analysis::critical_path(shape, shape.measured());
            const auto after = vorn_analysis::critical_path(shape, replayed);
            const auto clock_hz = run.model.run().clock_hz;
            const auto measured = shape.measured().timing.length;
            const auto predicted = replayed.timing.length;
            std::string out = "Replayed " + vorn_text::printable_text(run.path) + " with " +
                              vorn_text::printable_text(edits_text(edits)) + "\n";
            const auto saved = measured > predicted ? measured - predicted : 0;
            out += "Run length: " + number_text(measured) + " cycles measured, " +
                   number_text(predicted) + " predicted: " +
                   (predicted <= measured
                        ? "saves " + number_text(saved) +
                              " cycles = " + microseconds_text(saved, clock_hz) + " us (" +
                              share_text(saved, measured) + " of the run)"
                        : "costs " + number_text(predicted - measured) + " cycles more (" +
                              share_text(predicted - measured, measured) + ")") +
                   "\n";
            out += "\nThe critical path by kernel, measured and predicted\n\n";
            out += paths_by_kernel(before, after, "measured", "predicted", options->top);
            out += critical_path_moves(shape, shape.measured(), replayed, options->top);
            if (options->ladder != 0) {
              out += "\nFixing the last tiles of every synchronization (after the edits)\n\n";
              Table table({"fixed", "run length", "saving", "share"});
              for (std::size_t rung = 0; rung < ladder.size(); ++rung) {
                const auto length = ladder[rung];
                const auto saving = measured > length ? measured - length : 0;
                table.row({number_text(rung + 1), number_text(length), number_text(saving),
                           share_text(saving, measured)});
              }
              table.print(out);
            }
            write_output(options->output, out, options->force);
          }};
}

std::string paths_by_kernel(const vorn_analysis::CriticalPath& a,
                            const vorn_analysis::CriticalPath& b, const std::string& a_name,
                            const std::string& b_name, std::size_t top) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kernels;
  for (const auto& total : a.kernels) {
    kernels[total.name].first = total.cycles;
  }
  for (const auto& total : b.kernels) {
    kernels[total.name].second = total.cycles;
  }
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> rows(kernels.begin(),
                                                                                    kernels.end());
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    const auto most = [](const auto& row) { return std::max(row.second.first, row.second.second); };
    return std::pair{most(y), x.first} < std::pair{most(x), y.first};
  });
  std::string out;
  Table table({"name", a_name, "share", b_name, "share", "change"});
  for (std::size_t index = 0; index < std::min(top, rows.size()); ++index) {
    const auto& [name, cycles] = rows[index];
    table.row({name, number_text(cycles.first), share_text(cycles.first, a.length),
               number_text(cycles.second), share_text(cycles.second, b.length),
               signed_text(difference(cycles.second, cycles.first))});
  }
  table.print(out);
  return out;
}

std::string critical_path_moves(const vorn_analysis::RunShape& shape,
                                const vorn_analysis::Replay& before,
                                const vorn_analysis::Replay& after, std::size_t top) {
  const auto& syncs = shape.synchronizations();
  std::string out;
  Table table({"phase", "epoch", "last tile", "now", "released at", "now at", "change"});
  std::size_t changed = 0;
  std::size_t rows = 0;
  for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
    const auto& participants = syncs[sync].participants;
    const auto tile_before = shape.logical_tile(participants[before.timing.releasers[sync]].first);
    const auto tile_after = shape.logical_tile(participants[after.timing.releasers[sync]].first);
    if (tile_before == tile_after) {
      continue;
    }
    ++changed;
    if (rows < top) {
      ++rows;
      table.row(
          {number_text(syncs[sync].phase), number_text(syncs[sync].epoch), number_text(tile_before),
           number_text(tile_after), number_text(before.timing.releases[sync]),
           number_text(after.timing.releases[sync]),
           signed_text(difference(after.timing.releases[sync], before.timing.releases[sync]))});
    }
  }
  if (changed == 0) {
    return "\nEvery synchronization is released by the same tile as before.\n";
  }
  out += "\nSynchronizations released by another tile (" + number_text(changed) + " of " +
         number_text(syncs.size()) + ")\n\n";
  table.print(out);
  return out;
}

std::string stretches_that_grew(const vorn_analysis::RunShape& baseline,
                                const vorn_analysis::RunShape& candidate, std::size_t top) {
  // Each run's stretches: from one synchronization's release to the next's,
  // and from the last to the end, keyed by the synchronization they end at.
  struct Stretch {
    std::uint64_t cycles = 0;
    std::uint16_t tile = 0;
    /// Where the stretch's critical path spent most: "phase 5 gemm".
    std::string mostly;
  };
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  const auto stretches = [](const vorn_analysis::RunShape& shape) {
    std::map<std::optional<Key>, Stretch> result;
    const auto& syncs = shape.synchronizations();
    const auto& timing = shape.measured().timing;
    // The leg of the critical path that ends at each synchronization (or at
    // the end) is the stretch's work before its synchronization's cost.
    const auto path = vorn_analysis::critical_path(shape, shape.measured());
    std::map<std::optional<std::uint32_t>, std::string> mostly;
    for (const auto& segment : path.segments) {
      if (!segment.is_synchronization) {
        const auto focus = vorn_analysis::segment_focus(shape, path, segment);
        mostly[segment.synchronization] = "phase " + number_text(focus.phase) + " " + focus.name;
      }
    }
    const auto mostly_of = [&](std::optional<std::uint32_t> sync) {
      const auto found = mostly.find(sync);
      return found == mostly.end() ? std::string("-") : found->second;
    };
    std::uint64_t previous = 0;
    for (std::size_t sync = 0; sync < syncs.size(); ++sync) {
      const auto releaser = syncs[sync].participants[timing.releasers[sync]].first;
      result[Key{syncs[sync].phase, syncs[sync].epoch}] =
          Stretch{timing.releases[sync] - std::min(previous, timing.releases[sync]),
                  shape.logical_tile(releaser), mostly_of(static_cast<std::uint32_t>(sync))};
      previous = timing.releases[sync];
    }
    const auto last = std::max_element(timing.ends.begin(), timing.ends.end());
    result[std::nullopt] =
        Stretch{timing.length - std::min(previous, timing.length),
                last == timing.ends.end()
                    ? std::uint16_t{0}
                    : shape.logical_tile(static_cast<std::size_t>(last - timing.ends.begin())),
                mostly_of(std::nullopt)};
    return result;
  };
  const auto before = stretches(baseline);
  const auto after = stretches(candidate);
  struct Row {
    std::optional<Key> key;
    Stretch before;
    Stretch after;
  };
  std::vector<Row> grew;
  std::size_t unmatched = 0;
  for (const auto& [key, stretch] : after) {
    const auto found = before.find(key);
    if (found == before.end()) {
      ++unmatched;
    } else if (stretch.cycles > found->second.cycles) {
      grew.push_back(Row{key, found->second, stretch});
    }
  }
  std::sort(grew.begin(), grew.end(), [](const Row& a, const Row& b) {
    const auto growth = [](const Row& row) { return row.after.cycles - row.before.cycles; };
    return std::pair{growth(b), a.key} < std::pair{growth(a), b.key};
  });
  std::string out;
  if (unmatched != 0) {
    out += "\n" + number_text(unmatched) +
           " synchronizations of the candidate are not in the baseline: the runs do not align "
           "there\n";
  }
  if (grew.empty()) {
    return out + "\nNo stretch between synchronizations grew.\n";
  }
  out += "\nStretches that grew most (each ends at a synchronization's release, or at the end)\n\n";
  Table table({"until", "baseline", "candidate", "change", "last tile", "now", "now mostly in"});
  for (std::size_t index = 0; index < std::min(top, grew.size()); ++index) {
    const auto& row = grew[index];
    table.row(
        {row.key ? "phase " + number_text(row.key->first) + " epoch " + number_text(row.key->second)
                 : "the end",
         number_text(row.before.cycles), number_text(row.after.cycles),
         signed_text(difference(row.after.cycles, row.before.cycles)), number_text(row.before.tile),
         number_text(row.after.tile), row.after.mostly});
  }
  table.print(out);
  return out;
}

Subcommand add_check(CLI::App& app) {
  struct Options {
    std::string program;
    std::string baseline;
    std::string candidate;
    std::string program_b;
    double max_regression = 0;
    std::size_t top = 5;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "check",
      "Hold a candidate run against a baseline run: exit 0 when its run length is within the "
      "bound, 1 when it regressed\n\nRuns align synchronization by synchronization; a "
      "regression lists the stretches between synchronizations that grew most, with the tile "
      "that released each in both runs and the phase and kernel the candidate's stretch spent "
      "most in.\n\n"
      "Example (in CI):\n"
      "  vorn-profile check program.json baseline.vrun candidate.vrun --max-regression 2");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("BASELINE", options->baseline, "Run file to hold the candidate against")
      ->required();
  command->add_option("CANDIDATE", options->candidate, "Run file to check")->required();
  command->add_option("--program-b", options->program_b,
                      "The candidate's program file, when it is another build of the model "
                      "(default PROGRAM); the runs align where their synchronizations' phases "
                      "and epochs match");
  command
      ->add_option("--max-regression", options->max_regression,
                   "How much longer, in percent of the baseline's run length, the candidate may "
                   "run")
      ->required()
      ->type_name("PERCENT")
      ->check(CLI::Range(0.0, 1e6));
  command->add_option("--top", options->top, "Rows of the table of what grew (default 5)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100000}));
  return {command, [options](const Context& context) {
            const auto baseline =
                load_run_through_index(context, options->program, options->baseline);
            const auto candidate = load_run_through_index(
                context, options->program_b.empty() ? options->program : options->program_b,
                options->candidate);
            const auto before = shape_run(baseline.run);
            const auto after = shape_run(candidate.run);
            const auto old_length = before.shape->measured().timing.length;
            const auto new_length = after.shape->measured().timing.length;
            const double change =
                old_length == 0
                    ? (new_length == 0 ? 0.0 : 100.0)
                    : 100.0 * (static_cast<double>(new_length) - static_cast<double>(old_length)) /
                          static_cast<double>(old_length);
            const bool regressed = change > options->max_regression;
            char figure[64];
            std::snprintf(figure, sizeof figure, "%+.2f%%", change);
            char bound[64];
            std::snprintf(bound, sizeof bound, "%.2f%%", options->max_regression);
            std::string out = "Baseline " + vorn_text::printable_text(baseline.run.path) + ": " +
                              number_text(old_length) + " cycles\nCandidate " +
                              vorn_text::printable_text(candidate.run.path) + ": " +
                              number_text(new_length) + " cycles (" + figure + ")\n";
            out += regressed ? "Regressed: longer than the baseline by more than " +
                                   std::string(bound) + "\n"
                             : "Within the bound of " + std::string(bound) + "\n";
            out += stretches_that_grew(*before.shape, *after.shape, options->top);
            write_output("-", out, false);
            if (regressed) {
              throw ToolError{Exit::Regressed, "", {}};
            }
          }};
}

} // namespace vorn_profile
