// vorn-profile shard: one board's shard of a pod, made where the board's files
// are, for the pod's analysis to read wherever the pod is analysed; or the
// board's run page or its rows of the pod's database, for a pod's page or
// database put together elsewhere.
#include "error.hpp"
#include "io.hpp"
#include "options.hpp"
#include "pod_export.hpp"
#include "shards.hpp"

#include <vorn/shard_file.hpp>

namespace vorn_profile {

// The handler checks the arguments and the pod first, then makes one of three outputs chosen by
// --part. As in the other subcommands, the options sit behind a shared pointer because CLI11 fills
// them after this function has returned.
Subcommand add_shard(CLI::App& app) {
  struct Options {
    std::string pod;
    vorn_model::BoardNumber board = 0;
    std::vector<std::string> replays;
    // Doubles as the default and as the last case of the handler: the parser admits only "shard",
    // "page" and "rows", so whatever is neither of the latter two is a shard.
    std::string part = "shard";
    std::string pod_page;
    std::string pod_sha256;
    std::string output;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "shard",
      "Write one board's shard of a pod: what the pod's analysis needs of the board's run (its "
      "pod synchronizations, its critical path, its findings replayed), about 110 KB at 100 "
      "layers where its program is 630 MB. summary --scheduler has the workers of a Dask cluster "
      "write them; "
      "this is the command they run. With --part, the board's run page as report POD links it "
      "(report --scheduler), or its rows of the pod's database, a SQLite file that export "
      "--format sqlite --scheduler puts together\n\n"
      "Examples:\n  vorn-profile shard pod/pod.json --board 2 -o board-2.shard\n"
      "  vorn-profile shard pod/pod.json --board 2 --part rows -o board-2.rows");
  command->add_option("POD", options->pod, "Pod file")->required();
  add_number_option(*command, "--board", options->board, "The board (0 for the first)")->required();
  command
      ->add_option("--replay", options->replays,
                   "Also replay the board alone with its every kernel and exchange FACTOR times "
                   "as long (repeatable)")
      ->type_name("FACTOR");
  command
      ->add_option("--part", options->part,
                   "shard (what the pod's analysis needs), page (the board's run page) or rows "
                   "(its tiles and steps for the pod's database)")
      ->check(CLI::IsMember({"shard", "page", "rows"}));
  command->add_option("--pod-page", options->pod_page,
                      "With --part page: the pod page it links back to, relative to it (report "
                      "POD --scheduler gives the page it writes)");
  command
      ->add_option("--pod-sha256", options->pod_sha256,
                   "Refuse (65) a pod file whose SHA-256 is not HEX: the pod the client "
                   "analyses, which the Dask driver gives every task")
      ->type_name("HEX");
  add_output_options(*command, options->output, options->force, "");
  return {command, [options](const Context& context) {
            // Asked for here, since the command offers no default file name.
            if (options->output.empty()) {
              fail(Exit::Usage, "", "-o FILE is required (- for standard output)");
            }
            ShardRequest request{.board = options->board, .replays = {}};
            // Every factor is parsed before the pod is read, so a mistyped --replay fails at once.
            // The replays keep the order of the command line.
            for (const auto& text : options->replays) {
              const auto factor = vorn_model::parse_factor(text);
              if (!factor) {
                fail(Exit::Usage, "",
                     "--replay: expected a factor from 0 to 1000 with at most 6 decimals, got \"" +
                         vorn_text::printable_text(text) + "\"");
              }
              request.replays.push_back(*factor);
            }
            // Loaded as an input, so the output can't replace the pod file, and two boards that
            // share one run are refused.
            const auto pod = load_pod(context, options->pod, true);
            // Compared before the board number is looked at, because in a different pod the same
            // number would mean another board. The comparison is of plain text, so HEX must be
            // written exactly as the pod's hash is, letter case included.
            if (!options->pod_sha256.empty() && options->pod_sha256 != pod.sha256) {
              fail(Exit::DataError, options->pod,
                   "not the pod the client analyses: its SHA-256 is " + pod.sha256 + ", not " +
                       vorn_text::quoted_text(options->pod_sha256) +
                       " (does --worker-pod name another pod?)");
            }
            // Boards count from 0, so a pod of 4 takes 0 to 3. This has to precede the calls
            // below, which are handed the number as a board of this pod.
            if (options->board >= pod.pod.boards.size()) {
              fail(Exit::Usage, "",
                   "--board: the pod has boards 0 to " + std::to_string(pod.pod.boards.size() - 1));
            }
            // An option that the chosen part would not use is refused instead of ignored, so
            // nobody takes a page or rows for something that holds replays.
            if (options->part != "shard" && !request.replays.empty()) {
              fail(Exit::Usage, "", "--replay: only a shard holds replays");
            }
            if (options->part != "page" && !options->pod_page.empty()) {
              fail(Exit::Usage, "", "--pod-page: only a page links back to its pod's");
            }
            // Keeps references to the context and the pod, not copies, so `pod` has to stay a
            // named local that outlives it.
            BoardPrograms programs(context, pod);
            if (options->part == "page") {
              write_output(
                  options->output,
                  board_page_html(context, pod, programs, options->board, options->pod_page),
                  options->force);
              return;
            }
            // Unlike the other two parts, the rows are not built as a string here:
            // write_board_rows is given the output path and `force` and does the writing itself.
            if (options->part == "rows") {
              write_board_rows(pod, programs, options->board, options->output, options->force);
              return;
            }
            // The shard is made and serialised in memory first, and write_output comes last, so a
            // failure while reading or replaying the board happens before the output is touched.
            std::string out;
            vorn_files::write_shard(make_shard(context, pod, programs, request), out);
            write_output(options->output, out, options->force);
          }};
}

} // namespace vorn_profile
