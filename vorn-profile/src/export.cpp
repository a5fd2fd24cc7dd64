// vorn-profile export: a run as a timeline for the viewers people use, Chrome
// trace JSON (Perfetto UI, chrome://tracing), a Perfetto trace or speedscope's
// own format, streamed to the output a batch of tiles at a time, or as a
// SQLite database.
#include "error.hpp"
#include "exporters.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "pod_export.hpp"
#include "pods.hpp"

#include <string>
#include <vector>

namespace vorn_profile {

Subcommand add_export(CLI::App& app) {
  struct Options {
    std::string program;
    std::string run;
    std::string format = "chrome";
    std::string time_unit = "ns";
    std::string output;
    bool force = false;
    Cluster cluster;
  };
  // Held by a shared pointer that the action copies: the parser writes to these fields after this
  // function has returned, and the action reads them after that.
  auto options = std::make_shared<Options>();
  const auto& formats = export_formats();
  // "a (x), b (y) or c (z)" over the formats' own words.
  const auto listed = [&](auto&& text_of) {
    std::string out;
    // The first entry gets no separator, the last gets " or " and those between get ", ", so the
    // four formats read "a, b, c or d". The choices and the help thus follow the table when a row
    // is added.
    for (std::size_t index = 0; index < formats.size(); ++index) {
      out += std::string(index == 0                   ? ""
                         : index + 1 < formats.size() ? ", "
                                                      : " or ") +
             text_of(formats[index]);
    }
    return out;
  };
  // The table holds string views; the check on --format gets strings of its own, in the table's
  // order.
  std::vector<std::string> names;
  for (const auto& format : formats) {
    names.emplace_back(format.name);
  }
  auto* command = app.add_subcommand(
      "export",
      "Export a run: " +
          listed([](const ExportFormat& format) { return std::string(format.in_sentence); }) +
          "\n\n"
          "Open a trace in https://ui.perfetto.dev or chrome://tracing, a speedscope profile in\n"
          "speedscope.\n"
          "Examples:\n  vorn-profile export program.json run.vrun --format chrome -o trace.json\n"
          "  vorn-profile export program.json run.vrun --format perfetto -o trace.pftrace\n"
          "  vorn-profile export program.json run.vrun --format speedscope -o "
          "trace.speedscope.json\n"
          "  vorn-profile export program.json run.vrun --format sqlite -o run.db\n"
          "  vorn-profile export pod/pod.json -o pod-trace.json\n"
          "  vorn-profile export pod/pod.json --format sqlite --scheduler tcp://10.0.0.5:8786 -o "
          "pod.db");
  command->add_option("PROGRAM", options->program, "Program file, or a pod file")->required();
  // Optional for the parser because a pod file already names its boards' runs. The action refuses
  // a RUN beside a pod and asks for one otherwise.
  command->add_option("RUN", options->run, "Run file of that program (none for a pod)");
  command
      ->add_option("--format", options->format, listed([](const ExportFormat& format) {
                     return std::string(format.name) + " (" + std::string(format.option_help) + ")";
                   }))
      ->check(CLI::IsMember(names));
  command
      ->add_option("--time-unit", options->time_unit,
                   "ns (from the run's clock) or cycles (shown by viewers as nanoseconds)")
      ->check(CLI::IsMember({"ns", "cycles"}));
  add_cluster_options(*command, options->cluster);
  add_output_options(*command, options->output, options->force, "");
  // Has to follow add_output_options, which creates the option looked up here. An export has no
  // default place to go, so the parser itself insists on one.
  command->get_option("--output")->required();
  return {command, [options](const Context& context) {
            // The parser admits only "ns" and "cycles", so whatever is not "cycles" here is "ns".
            const auto unit = options->time_unit == "cycles" ? vorn_timeline::TimeUnit::Cycles
                                                             : vorn_timeline::TimeUnit::Nanoseconds;
            // A pod takes a path of its own and returns. It gets the format by name, before the
            // single run's lookup further down, and it is the only branch that uses the cluster
            // options.
            if (is_pod_file(options->program)) {
              if (!options->run.empty()) {
                fail(Exit::Usage, "",
                     "a pod's boards name their runs in its pod file: vorn-profile export POD");
              }
              export_pod(context, options->program, options->format, unit, options->output,
                         options->force, options->cluster);
              return;
            }
            if (options->run.empty()) {
              fail(Exit::Usage, "", "RUN is required");
            }
            // Reached only for a single run. Options that would have no effect here are refused
            // before the program and run are loaded, not silently dropped.
            if (gives_shards(options->cluster)) {
              fail(Exit::Usage, "",
                   "--scheduler and --shards: a pod's boards go to a cluster; this is one run");
            }
            // Every format needs the run's profile, the program's outline
            // and perhaps its memory profile alone, which the program's index
            // holds.
            const auto& format = *export_format(options->format);
            // The choice is made when the pipeline is built, before the writer runs, so a row
            // whose writer walks the memory tiles has to set `needs_memory`. Of the present rows
            // only "sqlite" does.
            RunPipeline run(context, options->program, options->run, TOP_TILES,
                            format.needs_memory ? TilePrograms::LetGo
                                                : TilePrograms::LetGoWithMemory);
            export_run(context, run, format, unit, options->output, options->force);
          }};
}

} // namespace vorn_profile
