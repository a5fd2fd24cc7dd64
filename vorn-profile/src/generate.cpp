// vorn-profile generate: a program file from a seed and a shape, or a folder
// with a pod of boards.
#include "error.hpp"
#include "options.hpp"
#include "simulated.hpp"

namespace vorn_profile {

Subcommand add_generate(CLI::App& app) {
  struct Options {
    WorkloadOptions workload;
    // Optional so that "not given" can be told from a choice: --pod without --boards is refused,
    // while --boards without --pod means replicas.
    std::optional<std::string> pod;
    std::string output;
    bool force = false;
  };
  // Shared with the action, which runs after this function's locals are gone.
  auto options = std::make_shared<Options>();
  auto* command = app.add_subcommand(
      "generate",
      "Write the program file of a generated r816 workload, or with --boards a folder holding a "
      "pod: its program files and pod.json\n\nExamples:\n"
      "  vorn-profile generate --seed 7 --tiles 64 -o program.json\n"
      "  vorn-profile generate --boards 4 --pod replicas --tiles 64 -o pod\n"
      "  vorn-profile generate --boards 4 --pod pipeline --layers 8 --tiles 64 -o stages");
  // Fills every part of the workload but `boards`, which is bound just below because only this
  // option turns the output from a file into a folder.
  add_workload_options(*command, options->workload);
  add_number_option(*command, "--boards", options->workload.boards,
                    "Boards of a generated pod; -o is then its folder, written whole or not at "
                    "all (--force replaces a folder of a pod's files, whole)",
                    1u, 1024u);
  command
      ->add_option("--pod", options->pod,
                   "How the pod's boards share the work: replicas (every board the same program, "
                   "combining gradients after each layer's multiply; the default with --boards) "
                   "or pipeline (each board a stage of LAYERS / BOARDS layers of its own, run for "
                   "4 microbatches, handing each microbatch's activations to the next board)")
      ->check(CLI::IsMember({"replicas", "pipeline"}));
  add_output_options(*command, options->output, options->force, "");
  command->get_option("--output")->required();
  return {command, [options](const Context& context) {
            // The parser checks each option alone, so a rule that joins two of them has to be
            // tested here.
            if (options->pod && !options->workload.boards) {
              fail(Exit::Usage, "", "--pod needs --boards, the number of the pod's boards");
            }
            // Whether --boards was given decides, not its value: --boards 1 still writes a folder
            // with a pod of one board.
            if (options->workload.boards) {
              // An empty optional equals no string, so leaving out --pod falls to the replicas
              // side without a test of its own.
              write_generated_pod(context, options->workload,
                                  options->pod == "pipeline" ? vorn_model::PodKind::Pipeline
                                                             : vorn_model::PodKind::Replicas,
                                  options->output, options->force);
              return;
            }
            // Without --boards the output is a single program file.
            write_program_file(generate_program(context, options->workload), options->output,
                               options->force);
          }};
}

} // namespace vorn_profile
