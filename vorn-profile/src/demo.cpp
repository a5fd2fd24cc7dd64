// vorn-profile demo: the whole road on a generated workload. It writes the
// program file, runs it on the simulated device, writes the run file, reads
// both back as any other user of the files would, decodes the report and
// prints what the run did.
#include "tool.hpp"

#include <iostream>
#include <map>

namespace vorn_profile {
namespace {

namespace fs = std::filesystem;

/// Cycles of a sample; counters are 32-bit and wrap, and a step is shorter
/// than 2^32 cycles.
std::uint64_t sample_cycles(const vorn_package::CycleSample& sample) {
  return static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
}

struct PhaseTime {
  std::uint64_t cycles = 0;
  std::uint64_t tile = 0;
  std::string kind;
  std::string operation;
};

std::string summary(const vorn_package::ProfileReport& report, const LoadedRun& run,
                    const LoadedProgram& program) {
  std::uint64_t samples = 0;
  std::uint64_t longest_tile_cycles = 0;
  std::map<std::uint32_t, PhaseTime> phases;
  for (std::size_t index = 0; index < report.tiles.size(); ++index) {
    std::uint64_t tile_cycles = 0;
    std::map<std::uint32_t, std::uint64_t> tile_phases;
    for (const auto& sample : report.tiles[index].samples) {
      tile_cycles += sample_cycles(sample);
      tile_phases[sample.step.phase] += sample_cycles(sample);
    }
    samples += report.tiles[index].samples.size();
    longest_tile_cycles = std::max(longest_tile_cycles, tile_cycles);
    for (const auto& [phase, cycles] : tile_phases) {
      auto& longest = phases[phase];
      if (cycles > longest.cycles) {
        longest = PhaseTime{cycles, run.run.tiles[index].logical_tile, "", ""};
      }
    }
  }
  const auto longest =
      std::max_element(phases.begin(), phases.end(), [](const auto& a, const auto& b) {
        return a.second.cycles < b.second.cycles;
      });
  const auto& schedule = program.program.graph.schedule;
  std::string out;
  out += "Profiled " + number_text(report.tiles.size()) + " tiles of the r816 board through " +
         number_text(schedule.phases.size()) + " phases at " +
         std::string(vorn_files::granularity_name(run.run.granularity)) +
         " granularity: " + number_text(samples) + " samples\n";
  out += "Run length: " + number_text(longest_tile_cycles) +
         " cycles = " + microseconds_text(longest_tile_cycles, report.clock_hz) + " us at " +
         number_text(report.clock_hz / 1'000'000) + " MHz (the busiest tile)\n";
  if (longest != phases.end()) {
    const auto phase = longest->first;
    std::string what = "phase " + number_text(phase);
    if (phase < schedule.phases.size()) {
      if (const auto* compute =
              std::get_if<vorn_compiler::Phase::Compute>(&schedule.phases[phase])) {
        what += ", compute op " + number_text(compute->op.value);
        if (!compute->commands.empty()) {
          what += " (" +
                  vorn_files::printable_text(compute->commands.front().specialization.operation) +
                  ")";
        }
      } else {
        what += ", exchange";
      }
    }
    out += "Longest phase: " + what + ": " + number_text(longest->second.cycles) +
           " cycles = " + microseconds_text(longest->second.cycles, report.clock_hz) +
           " us on tile " + number_text(longest->second.tile) + "\n";
  }
  return out;
}

} // namespace

void add_demo(CLI::App& app) {
  struct Options {
    WorkloadOptions workload;
    vorn_runtime::ProfileGranularity granularity = vorn_runtime::ProfileGranularity::Phase;
    bool pair_samples = false;
    vorn_workload::DeviceOptions device;
    std::string out = "vorn-demo";
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "demo", "Generate a workload, run it on the simulated device, decode and summarise it\n\n"
              "Writes DIR/program.json and DIR/run.vrun, replacing earlier demo files.\n"
              "Example:\n  vorn-profile demo --tiles 64 --granularity step --out /tmp/demo");
  add_workload_options(*command, options->workload);
  add_granularity_option(*command, options->granularity);
  options->device.jitter_per_mille = 20;
  add_device_options(*command, options->device);
  command->add_flag("--pair-samples", options->pair_samples,
                    "Counters as a start/end pair per step instead of shared boundaries");
  command->add_option("--out", options->out, "Directory for the files (default vorn-demo)");
  on_run(command, [options] {
    std::error_code error;
    fs::create_directories(options->out, error);
    if (error || !fs::is_directory(options->out)) {
      fail(Exit::CannotCreate, options->out,
           "cannot create the directory" + (error ? ": " + error.message() : std::string()));
    }
    const std::string program_path = (fs::path(options->out) / "program.json").string();
    const std::string run_path = (fs::path(options->out) / "run.vrun").string();
    {
      const auto generated = generate_program(options->workload);
      OutputFile file(program_path, true);
      vorn_files::write_program(generated, [&file](std::string_view text) { file.write(text); });
      file.commit();
    }
    const auto program = load_program(program_path);
    // Unless told otherwise, one tile is slow in the second matrix multiply
    // (the first with fewer than two layers), to show what a straggler does.
    auto device = options->device;
    device.boundary_samples = !options->pair_samples;
    device.seed = options->workload.seed;
    if (device.slow_tiles.empty()) {
      const auto tile = static_cast<std::uint16_t>(options->workload.tiles * 2 / 3);
      device.slow_tiles.push_back({tile, options->workload.layers >= 2 ? 5u : 1u, 30'000});
    }
    {
      const auto profiles = profile_program(program, options->granularity);
      const auto run = simulate_run(program, profiles, options->granularity, device);
      std::string bytes;
      vorn_files::write_run(run, bytes);
      write_output(run_path, bytes, true);
    }
    const auto run = load_run(run_path, program);
    const auto report = decode_run(run, program);
    const std::string chrome_path = (fs::path(options->out) / "trace.json").string();
    const std::string perfetto_path = (fs::path(options->out) / "trace.pftrace").string();
    export_timeline(program, run, "chrome", vorn_timeline::TimeUnit::Nanoseconds, chrome_path,
                    true);
    export_timeline(program, run, "perfetto", vorn_timeline::TimeUnit::Nanoseconds, perfetto_path,
                    true);
    const std::string database_path = (fs::path(options->out) / "run.db").string();
    export_timeline(program, run, "sqlite", vorn_timeline::TimeUnit::Nanoseconds, database_path,
                    true);
    const std::string memory_path = (fs::path(options->out) / "memory.html").string();
    write_memory_page(program, memory_profile(program), memory_path, true);
    std::string out = summary(report, run, program);
    for (const auto& slow : device.slow_tiles) {
      out += "Planted: tile " + number_text(slow.tile) + " is slow in phase " +
             number_text(slow.phase) + " by " + number_text(slow.extra_cycles) +
             " cycles (--slow TILE:PHASE:CYCLES chooses)\n";
    }
    out += "\n" + run_summary(program, run, 5, false);
    const auto size = [](const std::string& path) { return bytes_text(fs::file_size(path)); };
    out += "\nWrote\n";
    out += "  " + program_path + "  (the program, " + size(program_path) + ")\n";
    out += "  " + run_path + "  (the run, " + size(run_path) + ")\n";
    out += "  " + chrome_path + "  (Chrome trace JSON, " + size(chrome_path) + ")\n";
    out += "  " + perfetto_path + "  (Perfetto trace, " + size(perfetto_path) + ")\n";
    out += "  " + database_path + "  (SQLite database, " + size(database_path) +
           "; queries in the README)\n";
    out += "  " + memory_path + "  (memory map page, " + size(memory_path) + ")\n";
    out += "\nOpen a trace in https://ui.perfetto.dev (Open trace file), chrome://tracing (Load)\n"
           "or speedscope (trace.json): every tile is a track, the board's phases on top.\n"
           "Open memory.html in a browser for every tile's memory (it works offline).\n";
    const auto& tool = settings().command;
    out += "\nNext\n";
    out += "  " + tool + " decode " + program_path + " " + run_path + " --tile 0\n";
    out += "  " + tool + " steps " + program_path + " --tile 0\n";
    out += "  " + tool + " memory " + program_path + " --tile 0\n";
    out += "  " + tool + " --help\n";
    write_output("-", out, false);
  });
}

} // namespace vorn_profile
