// vorn-profile decode: the profile report of a run, every sample with its
// counters and duration.
#include "tool.hpp"

#include <vorn/json_writer.hpp>

namespace vorn_profile {

void add_decode(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::optional<std::uint16_t> tile;
    bool json = false;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "decode", "Decode a run into the profile report of every tile\n\nExample:\n"
                "  vorn-profile decode program.json run.vrun --tile 0");
  command->add_option("PROGRAM", options->program, "Program file")->required();
  command->add_option("RUN", options->run, "Run file of that program")->required();
  command->add_option("--tile", options->tile, "Only this logical tile");
  command->add_flag("--json", options->json, "JSON for scripts instead of a table");
  add_output_options(*command, options->output, options->force, "-");
  on_run(command, [options] {
    const auto program = load_program(options->program);
    const auto run = load_run(options->run, program);
    const auto report = decode_run(run, program);
    const auto selected = [&](std::size_t index) {
      return !options->tile || run.run.tiles[index].logical_tile == *options->tile;
    };
    bool found = false;
    for (std::size_t index = 0; index < report.tiles.size(); ++index) {
      found = found || selected(index);
    }
    if (!found) {
      fail(Exit::Usage, run.path,
           "logical tile " + std::to_string(options->tile.value_or(0)) + " is not in the run");
    }
    std::string out;
    if (options->json) {
      vorn_files::JsonWriter json(out, vorn_files::InvalidUtf8::Replace);
      json.raw("{");
      json.key("clock_hz", true);
      json.number(report.clock_hz);
      json.key("granularity");
      json.string(vorn_files::granularity_name(run.run.granularity));
      json.key("tiles");
      json.raw("[");
      bool first = true;
      for (std::size_t index = 0; index < report.tiles.size(); ++index) {
        if (!selected(index)) {
          continue;
        }
        const auto& tile = report.tiles[index];
        json.raw(first ? "\n{" : ",\n{");
        first = false;
        json.key("logical_tile", true);
        json.number(run.run.tiles[index].logical_tile);
        json.key("physical_tile");
        json.number(tile.physical_tile);
        json.key("samples");
        json.lines(tile.samples, [&](const vorn_package::CycleSample& sample) {
          json.raw("{");
          json.key("local_index", true);
          json.number(sample.step.local_index);
          json.key("kind");
          json.string(vorn_package::to_string(sample.step.kind));
          json.key("phase");
          json.number(sample.step.phase);
          json.key("epoch");
          json.number(sample.step.epoch);
          json.key("operation");
          json.string(sample.step.operation);
          json.key("kernel");
          json.string(sample.step.kernel);
          json.key("start_cycle");
          json.number(sample.start_cycle);
          json.key("end_cycle");
          json.number(sample.end_cycle);
          json.key("cycles");
          // Counters are 32-bit and wrap: a step is shorter than 2^32 cycles.
          json.number(static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle));
          json.raw("}");
        });
        json.raw("}");
      }
      json.raw("\n]}\n");
    } else {
      Table table({"tile", "physical", "step", "kind", "phase", "epoch", "operation", "start",
                   "end", "cycles", "us"});
      for (std::size_t index = 0; index < report.tiles.size(); ++index) {
        if (!selected(index)) {
          continue;
        }
        const auto& tile = report.tiles[index];
        for (const auto& sample : tile.samples) {
          const auto cycles = static_cast<std::uint32_t>(sample.end_cycle - sample.start_cycle);
          table.row({number_text(run.run.tiles[index].logical_tile),
                     number_text(tile.physical_tile), number_text(sample.step.local_index),
                     std::string(vorn_package::to_string(sample.step.kind)),
                     number_text(sample.step.phase), number_text(sample.step.epoch),
                     sample.step.operation, number_text(sample.start_cycle),
                     number_text(sample.end_cycle), number_text(cycles),
                     microseconds_text(cycles, report.clock_hz)});
        }
      }
      table.print(out);
    }
    write_output(options->output, out, options->force);
  });
}

} // namespace vorn_profile
