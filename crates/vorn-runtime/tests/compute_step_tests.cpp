// Compute steps: one lowered command, a tile's grouped compute phase, and idle
// tiles described by what the phase runs elsewhere.
#include <vorn/testing/fixtures.hpp>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_runtime::fixtures;
using vorn_package::ProfileStepKind;

TEST_CASE("a compute step lists the command's whole description in order", "[compute]") {
  const ProfileStep step = compute_profile_step(8, gemm_block_command());
  CHECK(step.kernel == "gemm_f32_accumulate");
  CHECK(step.operation == "GEMM block (2, 5) inner block 3");
  CHECK(step.kind == ProfileStepKind::Compute);
  CHECK(step.local_index == 8u);
  CHECK(step.phase == 7u);
  CHECK(step.epoch == 0u);
  // Entries compare in sequence, so this pins the layout: six fixed entries from "role" to
  // "output_address", then a tensor and address entry per input, then the arguments, then the
  // command's own metadata. The label appears twice in the step, as its operation and again as a
  // metadata entry.
  CHECK(step.metadata == Entries{
                             {"role", "inner-block-3"},
                             {"shape", "64x64x64"},
                             {"worker_count", "6"},
                             {"alignment", "32"},
                             {"output_tensor", "11"},
                             {"output_address", "0x80000"},
                             {"input_0_tensor", "9"},
                             {"input_0_address", "0x50000"},
                             {"input_1_tensor", "10"},
                             {"input_1_address", "0x54000"},
                             {"argument_0", "64"},
                             {"label", "GEMM block (2, 5) inner block 3"},
                             {"output_block_row", "2"},
                         });
}

TEST_CASE("a compute step's operation follows the label rules", "[compute]") {
  // A "label" key wins whenever it is present, even with an empty value, which gives an empty
  // operation. Without one the kernel name is used, followed by the role in parentheses only if
  // the role is not empty. The "labels" row guards against matching a key by its prefix.
  const auto [metadata, role, operation] = GENERATE(table<Metadata, std::string, std::string>({
      {{{"label", "named"}}, "elementwise", "named"},
      {{{"label", ""}}, "elementwise", ""},
      {{}, "", "add_u32"},
      {{}, "elementwise", "add_u32 (elementwise)"},
      {{{"labels", "not a label"}}, "", "add_u32"},
  }));
  CHECK(compute_profile_step(0, lowered(0, "add_u32", role, metadata)).operation == operation);
}

TEST_CASE("a compute step pairs inputs with addresses up to the shorter list", "[compute]") {
  auto command = lowered(0, "k");
  const auto [inputs, addresses, pairs] = GENERATE(
      table<std::size_t, std::size_t, std::size_t>({{2, 3, 2}, {3, 2, 2}, {0, 2, 0}, {2, 0, 0}}));
  // Tensor ids start at 20, so an id cannot be mistaken for the input's position: input 1 must
  // show up as tensor 21.
  for (std::size_t input = 0; input < inputs; ++input) {
    command.inputs.push_back(TensorId{input + 20});
  }
  command.input_addresses.assign(addresses, 0xabc0);
  const ProfileStep step = compute_profile_step(0, command);
  // Six fixed entries come before the pairs, and this command adds no arguments or metadata after
  // them. With 3 inputs and 2 addresses that makes 6 + 2 * 2 = 10 entries, the third input being
  // dropped. The check must stop the test on failure because the loop below indexes by this size.
  REQUIRE(step.metadata.size() == 6 + 2 * pairs);
  for (std::size_t pair = 0; pair < pairs; ++pair) {
    CHECK(step.metadata[6 + 2 * pair] ==
          profile_metadata("input_" + std::to_string(pair) + "_tensor", 20 + pair));
    CHECK(step.metadata[7 + 2 * pair] ==
          profile_metadata("input_" + std::to_string(pair) + "_address", "0xabc0"));
  }
}

TEST_CASE("a compute step formats shapes, addresses and arguments", "[compute]") {
  // The "role" key in the command's metadata collides with the fixed "role" entry on purpose: both
  // must survive, the fixed one first with its empty value. The keys are given out of order, yet
  // are expected sorted, "a_first" before "role".
  auto command = lowered(0, "k", "", {{"role", "from map"}, {"a_first", "x"}});
  // An empty shape still yields an entry, with an empty value, so the entries after it keep their
  // positions.
  command.specialization.shape = {};
  command.output_address = 0;
  // The largest 32-bit value shows that arguments are printed as unsigned; a signed conversion
  // would give -1.
  command.arguments = {7, 4294967295u};
  const ProfileStep step = compute_profile_step(0, command);
  CHECK(step.metadata == Entries{
                             {"role", ""},
                             {"shape", ""},
                             {"worker_count", "1"},
                             {"alignment", "4"},
                             {"output_tensor", "1"},
                             {"output_address", "0x0"},
                             {"argument_0", "7"},
                             {"argument_1", "4294967295"},
                             {"a_first", "x"},
                             {"role", "from map"},
                         });
  command.specialization.shape = {3};
  CHECK(compute_profile_step(0, command).metadata[1] == Entries::value_type{"shape", "3"});
}

TEST_CASE("compute steps keep the low 32 bits of positions and phases", "[compute]") {
  // Both inputs exceed 32 bits: 2^32 + 8 must come out as 8 and 5 * 2^32 + 7 as 7. The excess is
  // dropped silently instead of being clamped or raising an error.
  const ProfileStep step = compute_profile_step((1ull << 32) + 8, lowered((5ull << 32) + 7, "k"));
  CHECK(step.local_index == 8u);
  CHECK(step.phase == 7u);
}

namespace {

KernelCommand gelu(std::uint16_t tile, std::string label, Metadata extra = {}) {
  Metadata metadata{{"label", std::move(label)}, {"layer", "3"}};
  // Merging only adds keys that are not there yet, so `extra` cannot replace the label or the
  // layer set above.
  metadata.merge(extra);
  auto command = kernel(tile, "gelu_c16_to_a8", "activation", std::move(metadata));
  command.specialization.shape = {64, 64};
  return command;
}

} // namespace

TEST_CASE("a tile's compute phase becomes one step named by its first command", "[phase]") {
  // The command on tile 2 stands between the two of tile 7, so the count of 2 expected below shows
  // that commands are picked by tile and need not be neighbours.
  const auto schedule = schedule_of({Phase::Compute{
      OpId{9}, {gelu(7, "layer 3 GeLU"), gelu(2, "elsewhere"), gelu(7, "second command")}}});
  const ProfileStep step = phase_compute_profile_step(schedule, 7, 4, 0);
  CHECK(step.operation == "layer 3 GeLU");
  CHECK(step.kernel == "gelu_c16_to_a8");
  CHECK(step.kind == ProfileStepKind::Compute);
  CHECK(step.local_index == 4u);
  // The label only names the operation here and is left out of the entries, unlike in a single
  // command's step. Alignment, tensors and addresses are absent too, and "active_commands" takes
  // their place.
  CHECK(step.metadata == Entries{{"role", "activation"},
                                 {"shape", "64x64"},
                                 {"worker_count", "6"},
                                 {"active_commands", "2"},
                                 {"layer", "3"}});
}

TEST_CASE("a grouped step describes only its representative", "[phase]") {
  auto first = kernel(3, "add_u32", "elementwise", {{"group", "a"}});
  auto second = kernel(3, "mul_u32", "other", {{"group", "b"}, {"extra", "x"}});
  const auto schedule = schedule_of({Phase::Compute{OpId{1}, {first, second}}});
  const ProfileStep step = phase_compute_profile_step(schedule, 3, 0, 0);
  // Without a label a grouped step falls back to the bare kernel name, although the role is
  // "elementwise"; a single command's step would read "add_u32 (elementwise)".
  CHECK(step.operation == "add_u32");
  CHECK(step.kernel == "add_u32");
  // The second command leaves its mark only in the count of 2: its kernel, role, "group" value and
  // "extra" key do not appear.
  CHECK(step.metadata == Entries{{"role", "elementwise"},
                                 {"shape", "64"},
                                 {"worker_count", "6"},
                                 {"active_commands", "2"},
                                 {"group", "a"}});
}

TEST_CASE("a tile without commands in a phase gets an idle step", "[idle]") {
  const auto schedule = schedule_of(
      {Phase::Compute{OpId{9},
                      {gelu(7, "layer 3 GeLU", {{"group", "a"}, {"late", "x"}}),
                       gelu(5, "second command", {{"group", "b"}, {"z", "only here"}})}}});
  const ProfileStep step = phase_compute_profile_step(schedule, 1, 2, 0);
  CHECK(step.kind == ProfileStepKind::Idle);
  // The text is built from the first command's kernel and role; its label, "layer 3 GeLU", is not
  // used.
  CHECK(step.operation == "idle during gelu_c16_to_a8 (activation)");
  CHECK(step.kernel.empty());
  CHECK(step.local_index == 2u);
  // "group" differs between commands and "late"/"z" are not on every command.
  CHECK(step.metadata == Entries{{"active", "false"},
                                 {"scheduled_kernel", "gelu_c16_to_a8"},
                                 {"scheduled_role", "activation"},
                                 {"scheduled_shape", "64x64"},
                                 {"layer", "3"}});
  // Both entry points must agree for a waiting tile. The operation id passed here does not show in
  // the result, since the phase has commands to describe it.
  CHECK(idle_compute_profile_step(schedule, 2, OpId{9}, 0) == step);
}

TEST_CASE("an idle step keeps the parentheses of an empty role", "[idle]") {
  const auto schedule = schedule_of({Phase::Compute{OpId{1}, {kernel(0, "copy")}}});
  // Here the role is always put in parentheses, whereas a compute step drops them when the role is
  // empty.
  CHECK(idle_compute_profile_step(schedule, 0, OpId{1}, 0).operation == "idle during copy ()");
}

TEST_CASE("a phase without commands gives the plain idle step", "[idle]") {
  const auto schedule =
      schedule_of({Phase::Compute{OpId{12}, {}}, Phase::Exchange{{transfer(0, 1, 1, 4)}}});
  const Entries inactive{{"active", "false"}};
  const ProfileStep from_compute = phase_compute_profile_step(schedule, 0, 0, 0);
  // The operation id 12 is taken from the compute phase itself, as the call passes none.
  CHECK(from_compute.operation == "idle compute op 12");
  CHECK(from_compute.metadata == inactive);
  // An exchange phase is accepted here and treated as one without commands, even though it holds a
  // transfer. The id 5 comes from the caller.
  const ProfileStep from_exchange = idle_compute_profile_step(schedule, 3, OpId{5}, 1);
  CHECK(from_exchange.operation == "idle compute op 5");
  CHECK(from_exchange.metadata == inactive);
  CHECK(from_exchange.phase == 1u);
  CHECK(from_exchange.kind == ProfileStepKind::Idle);
}

TEST_CASE("compute phase steps reject the wrong phase", "[phase][failure]") {
  const auto schedule = schedule_of({Phase::Exchange{{}}});
  CHECK_THROWS_MATCHES(phase_compute_profile_step(schedule, 0, 0, 0), InvariantViolation,
                       Catch::Message("expected a compute phase"));
  // The schedule has a single phase, so index 1 is the first one past its end. That is reported as
  // a range error, distinct from the invariant failure for a phase of the wrong kind.
  CHECK_THROWS_AS(phase_compute_profile_step(schedule, 0, 0, 1), std::out_of_range);
  CHECK_THROWS_AS(idle_compute_profile_step(schedule, 0, OpId{0}, 1), std::out_of_range);
}
