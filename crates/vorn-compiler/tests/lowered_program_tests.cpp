// Phase membership of lowered steps and the shape of the program records.
#include <vorn/compiler.hpp>

#include <catch2/catch.hpp>

using namespace vorn_compiler;

// Builds compiler records by hand and checks how they are read, compared and copied. The first
// case passes compute, idle and exchange steps through lowered_step_phase; the others reach into
// Phase, Allocation and Schedule with the std::variant accessors. The cases share no state.
TEST_CASE("lowered_step_phase reads the phase of every step kind", "[lowered]") {
  const LoweredComputeCommand command{.op = OpId{4},
                                      .phase = 7,
                                      .output = TensorId{1},
                                      .inputs = {},
                                      .output_address = 0,
                                      .input_addresses = {},
                                      .arguments = {},
                                      .specialization = {},
                                      .metadata = {}};
  // Operation numbers differ from phase numbers so that reading the wrong field shows.
  CHECK(lowered_step_phase(LoweredTileStep{command}) == 7u);
  CHECK(lowered_step_phase(LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 9}) == 9u);
  CHECK(lowered_step_phase(LoweredTileStep::Exchange{.phase = 3, .epoch = 5, .row = {1}}) == 3u);
  // The largest 64-bit phase must come back whole: cut to 32 bits on the way, it would no longer
  // equal the expected value.
  CHECK(lowered_step_phase(LoweredTileStep::Exchange{
            .phase = ~std::uint64_t{0}, .epoch = 0, .row = {}}) == ~std::uint64_t{0});
}

TEST_CASE("tagged choices expose their alternatives by nested name", "[records]") {
  KernelCommand command{};
  command.tile = 3;
  const Phase compute{Phase::Compute{OpId{9}, {command}}};
  REQUIRE(std::get_if<Phase::Exchange>(&compute) == nullptr);
  const auto* alternative = std::get_if<Phase::Compute>(&compute);
  // Ends the case on null, before the dereferences below.
  REQUIRE(alternative != nullptr);
  CHECK(alternative->op == OpId{9});
  CHECK(alternative->commands.at(0).tile == 3);

  const Allocation allocation{TensorId{3}, 0, 0xa0000, 0x1000, 0, ~0ull, AllocationKind::Home{}};
  CHECK(std::holds_alternative<AllocationKind::Home>(allocation.kind));
  // The two allocations differ only in kind, so equality has to take the kind into account.
  CHECK(allocation !=
        Allocation{TensorId{3}, 0, 0xa0000, 0x1000, 0, ~0ull, AllocationKind::ExchangeStaging{0}});
  // Both sides hold the same alternative, so comparing only which one is held would find them
  // equal; the numbers 4 and 5 must count too.
  CHECK(AllocationKind{AllocationKind::ExchangeStaging{4}} !=
        AllocationKind{AllocationKind::ExchangeStaging{5}});
}

TEST_CASE("copied records own their data", "[records]") {
  KernelCommand command{};
  command.metadata = {{"label", "a"}};
  Schedule original{.layouts = {},
                    .phases = {Phase::Compute{OpId{1}, {command}}},
                    .allocations = {},
                    .tile_count = 2,
                    .peak_sram = {{1, 64}}};
  // The copy has to be taken before the edits below, which touch only the original.
  const Schedule copy = original;
  // Edits a value nested inside the phase's commands; a copy that shared this storage would read
  // "changed" instead of "a".
  std::get<Phase::Compute>(original.phases[0]).commands[0].metadata["label"] = "changed";
  original.peak_sram[1] = 0;
  CHECK(std::get<Phase::Compute>(copy.phases[0]).commands[0].metadata.at("label") == "a");
  CHECK(copy.peak_sram.at(1) == 64u);
  CHECK(copy != original);
}
