// Exchange and synchronization steps, their assembly with boundary flags, and
// compaction.
#include <vorn/testing/fixtures.hpp>

#include <limits>

using namespace vorn_compiler;
using namespace vorn_runtime;
using namespace vorn_runtime::fixtures;
using vorn_package::ProfileStepKind;

namespace {

/// Phase 3 exchanges three tensors; phase 4 computes on tile 0.
Schedule worked_example(Metadata next_metadata = {{"layer", "2"}, {"label", "q"}}) {
  // The position in this list is the phase number, so the exchange must stay at index 3. The
  // arguments of transfer read as source tile, destination tile, tensor and bytes. Phase 4 lists
  // the kernel of tile 3 first, so a look-ahead for tile 0 that took the first command would name
  // "other" instead of add_u32.
  return schedule_of({
      Phase::Compute{OpId{0}, {}},
      Phase::Compute{OpId{1}, {}},
      Phase::Compute{OpId{2}, {}},
      Phase::Exchange{{transfer(0, 1, 7, 256), transfer(1, 0, 8, 128), transfer(0, 2, 9, 64)}},
      Phase::Compute{OpId{4},
                     {kernel(3, "other", "elsewhere"),
                      kernel(0, "add_u32", "elementwise", std::move(next_metadata))}},
  });
}

} // namespace

TEST_CASE("an exchange step lists sends, receives and the next command", "[exchange]") {
  const ProfileStep step = exchange_profile_step(worked_example(), 0, 5, 3, 1, true);
  CHECK(step.kind == ProfileStepKind::Exchange);
  CHECK(step.operation == "exchange for add_u32 (elementwise)");
  CHECK(step.kernel.empty());
  CHECK(step.local_index == 5u);
  CHECK(step.phase == 3u);
  CHECK(step.epoch == 1u);
  // Transfers are numbered per direction in list order, so the third transfer of the phase becomes
  // send_1, the second one being a receive. The sends add up to 256 + 64 = 320 bytes. The
  // comparison also fixes the order of the entries, and the label "q" of the next kernel is left
  // out.
  CHECK(step.metadata == Entries{
                             {"active", "true"},
                             {"send_count", "2"},
                             {"receive_count", "1"},
                             {"send_bytes", "320"},
                             {"receive_bytes", "128"},
                             {"send_0", "tensor=7,destination_tile=1,bytes=256"},
                             {"send_1", "tensor=9,destination_tile=2,bytes=64"},
                             {"receive_0", "tensor=8,source_tile=1,bytes=128"},
                             {"next_kernel", "add_u32"},
                             {"next_role", "elementwise"},
                             {"next_layer", "2"},
                         });

  // The synchronization step has the same look-ahead and flag, but no counts, byte totals or
  // transfers.
  const ProfileStep sync = synchronization_profile_step(worked_example(), 0, 5, 3, 1, true);
  CHECK(sync.kind == ProfileStepKind::Synchronization);
  CHECK(sync.operation == "sync before exchange for add_u32 (elementwise)");
  CHECK(sync.kernel.empty());
  CHECK(sync.local_index == 5u);
  CHECK(sync.epoch == 1u);
  CHECK(sync.metadata == Entries{{"active", "true"},
                                 {"next_kernel", "add_u32"},
                                 {"next_role", "elementwise"},
                                 {"next_layer", "2"}});
}

TEST_CASE("a transfer to the tile itself is both a send and a receive", "[exchange]") {
  const auto schedule = schedule_of(
      {Phase::Exchange{{transfer(1, 0, 4, 8), transfer(2, 2, 5, 16), transfer(2, 3, 6, 1)}}});
  // Seen from tile 2, the transfer from 2 to 2 counts in both directions, so 16 + 1 = 17 bytes are
  // sent and 16 received, while the transfer from 1 to 0 is ignored. No phase follows, so the
  // operation falls back to the phase number and there are no next_ entries.
  const ProfileStep step = exchange_profile_step(schedule, 2, 0, 0, 0, false);
  CHECK(step.operation == "exchange phase 0");
  CHECK(step.metadata == Entries{
                             {"active", "false"},
                             {"send_count", "2"},
                             {"receive_count", "1"},
                             {"send_bytes", "17"},
                             {"receive_bytes", "16"},
                             {"send_0", "tensor=5,destination_tile=2,bytes=16"},
                             {"send_1", "tensor=6,destination_tile=3,bytes=1"},
                             {"receive_0", "tensor=5,source_tile=2,bytes=16"},
                         });
}

TEST_CASE("byte totals are summed in 64 bits", "[exchange]") {
  const auto schedule = schedule_of({Phase::Exchange{
      {transfer(0, 1, 1, 0xffffffff), transfer(0, 1, 2, 0xffffffff), transfer(0, 1, 3, 2)}}});
  // Tile 0 sends 2 * 4294967295 + 2 = 8589934592 bytes, which is 2^33; a 32-bit sum would wrap to
  // 0.
  const auto metadata = exchange_profile_step(schedule, 0, 0, 0, 0, true).metadata;
  // Indexes 3 and 4 rely on the fixed order of the leading entries: active, the two counts, then
  // the two byte totals.
  CHECK(metadata[3] == Entries::value_type{"send_bytes", "8589934592"});
  CHECK(exchange_profile_step(schedule, 1, 0, 0, 0, true).metadata[4] ==
        Entries::value_type{"receive_bytes", "8589934592"});
}

TEST_CASE("an exchange step without transfers of its tile has zero totals", "[exchange]") {
  // An empty role still gives a next_role entry. The command named here runs on tile 5, because
  // tile 0 has none in the phase that follows.
  const Entries quiet{{"active", "true"},  {"send_count", "0"},    {"receive_count", "0"},
                      {"send_bytes", "0"}, {"receive_bytes", "0"}, {"next_kernel", "copy"},
                      {"next_role", ""}};
  // Phase 0 has transfers of other tiles only; phase 1 is a compute phase named
  // by an exchange step, whose transfer list counts as empty.
  const auto schedule = schedule_of({Phase::Exchange{{transfer(1, 2, 1, 4)}},
                                     Phase::Compute{OpId{0}, {kernel(5, "copy")}},
                                     Phase::Compute{OpId{1}, {kernel(5, "copy")}}});
  CHECK(exchange_profile_step(schedule, 0, 0, 0, 0, true).metadata == quiet);
  CHECK(exchange_profile_step(schedule, 0, 0, 1, 0, true).metadata == quiet);
}

TEST_CASE("the look-ahead finds the tile's next command", "[exchange][look-ahead]") {
  const auto schedule = schedule_of({
      Phase::Exchange{{}},
      Phase::Compute{OpId{1}, {kernel(4, "first"), kernel(2, "own", "r"), kernel(2, "later")}},
      Phase::Exchange{{}},
      Phase::Exchange{{}},
      Phase::Compute{OpId{4}, {}},
      Phase::Exchange{{}},
  });
  // Tile 2 gets the first of its two commands, and tile 7, which has none, gets the first command
  // listed for the phase. The last three rows find nothing: phase 2 is followed by another
  // exchange, and the search does not go on past it; phase 3 is followed by a compute phase
  // without commands; phase 5 is the last.
  const auto [tile, phase, operation] = GENERATE(table<std::uint16_t, std::uint64_t, std::string>({
      {2, 0, "exchange for own (r)"},
      {7, 0, "exchange for first ()"},
      {2, 2, "exchange phase 2"},
      {2, 3, "exchange phase 3"},
      {2, 5, "exchange phase 5"},
  }));
  CAPTURE(tile, phase);
  const ProfileStep step = exchange_profile_step(schedule, tile, 0, phase, 0, true);
  CHECK(step.operation == operation);
  const bool has_look_ahead = std::ranges::any_of(
      step.metadata, [](const auto& entry) { return entry.name.starts_with("next_"); });
  CHECK(has_look_ahead == operation.starts_with("exchange for"));
  CHECK(synchronization_profile_step(schedule, tile, 0, phase, 0, true).operation ==
        "sync before " + operation);
}

TEST_CASE("look-ahead entries skip only the label; sync keeps the layer entries",
          "[exchange][look-ahead]") {
  const auto schedule = worked_example({{"label", "skipped"},
                                        {"labels", "kept"},
                                        {"group", "g"},
                                        {"kernel", "dup"},
                                        {"layer", "2"},
                                        {"layer_norm", "yes"},
                                        {"role", "dup role"}});
  const ProfileStep step = exchange_profile_step(schedule, 0, 0, 3, 0, true);
  // Two entries come from the command itself and six from its metadata, hence the last 8. The six
  // are ordered by name, not as written above. Names may repeat: the first next_kernel is the
  // command's operation, the second is metadata, so a lookup by name has to expect both.
  CHECK(Entries(step.metadata.end() - 8, step.metadata.end()) ==
        Entries{{"next_kernel", "add_u32"},
                {"next_role", "elementwise"},
                {"next_group", "g"},
                {"next_kernel", "dup"},
                {"next_labels", "kept"},
                {"next_layer", "2"},
                {"next_layer_norm", "yes"},
                {"next_role", "dup role"}});
  // The synchronization step drops next_group and next_labels. It keeps next_layer_norm beside
  // next_layer, so the layer rule is not an exact match on the name, and it keeps both copies of
  // next_kernel and next_role.
  CHECK(synchronization_profile_step(schedule, 0, 0, 3, 0, true).metadata ==
        Entries{{"active", "true"},
                {"next_kernel", "add_u32"},
                {"next_role", "elementwise"},
                {"next_kernel", "dup"},
                {"next_layer", "2"},
                {"next_layer_norm", "yes"},
                {"next_role", "dup role"}});
}

TEST_CASE("exchange steps keep the low 32 bits of positions and epochs", "[exchange]") {
  const auto schedule = schedule_of({Phase::Exchange{{}}});
  // Positions and epochs wrap without an error: 2^32 + 3 becomes 3, 7 * 2^32 + 9 becomes 9, the
  // largest 64-bit value becomes 4294967295, and an epoch of 2^32 becomes 0.
  const auto [local_index, epoch] = GENERATE(table<std::uint64_t, std::uint64_t>({
      {(1ull << 32) + 3, (7ull << 32) + 9},
      {std::numeric_limits<std::uint64_t>::max(), 1ull << 32},
  }));
  for (const auto& step :
       {exchange_profile_step(schedule, 0, local_index, 0, epoch, true),
        synchronization_profile_step(schedule, 0, local_index, 0, epoch, true)}) {
    CHECK(step.local_index == static_cast<std::uint32_t>(local_index));
    CHECK(step.epoch == static_cast<std::uint32_t>(epoch));
  }
}

TEST_CASE("exchange steps stop on a phase outside the schedule", "[exchange][failure]") {
  const auto schedule = schedule_of({Phase::Exchange{{}}});
  CHECK_THROWS_AS(exchange_profile_step(schedule, 0, 0, 1, 0, true), std::out_of_range);
  CHECK_THROWS_AS(synchronization_profile_step(schedule, 0, 0, 9, 0, true), std::out_of_range);
}

TEST_CASE("the first row word alone decides whether the tile takes part", "[assembly]") {
  // The first word must equal the marker exactly: the marker plus one is active, and so is a row
  // with the marker in second place. An empty row has no first word to match and counts as active.
  const auto [row, active] = GENERATE(table<std::vector<std::uint32_t>, std::string>({
      {{INACTIVE_EXCHANGE_WORD}, "false"},
      {{INACTIVE_EXCHANGE_WORD, 1, 2}, "false"},
      {std::vector<std::uint32_t>{}, "true"},
      {{0}, "true"},
      {{INACTIVE_EXCHANGE_WORD + 1}, "true"},
      {{1, INACTIVE_EXCHANGE_WORD}, "true"},
  }));
  const auto schedule = schedule_of({Phase::Exchange{{}}});
  const LoweredTileProgram program{.tile = 0, .steps = {exchange_step(0, 0, row)}};
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(1);
  append_exchange_profile(schedule, program, steps, boundaries, 0, true);
  REQUIRE(steps.size() == 2);
  CHECK(steps[0].metadata.front() == Entries::value_type{"active", active});
  CHECK(steps[1].metadata.front() == Entries::value_type{"active", active});
}

TEST_CASE("assembly appends sync then exchange and marks one boundary", "[assembly]") {
  const auto schedule = worked_example();
  const LoweredTileProgram program{
      .tile = 0, .steps = {idle_step(0, 0), exchange_step(3, 2), idle_step(4, 4)}};
  const bool compact = GENERATE(false, true);
  // Two steps already stand in the profile, so the new ones get the local indexes 2 and 3, the
  // length of the list when they are appended.
  std::vector<ProfileStep> steps{compute_profile_step(0, lowered(0, "a")),
                                 compute_profile_step(1, lowered(0, "b"))};
  std::vector<ProfileBoundary> boundaries(3);
  append_exchange_profile(schedule, program, steps, boundaries, 1, compact);

  REQUIRE(steps.size() == 4);
  CHECK(steps[2] == synchronization_profile_step(schedule, 0, 2, 3, 2, true));
  ProfileStep exchange = exchange_profile_step(schedule, 0, 3, 3, 2, true);
  if (compact) {
    // The compact flag changes the exchange step alone; the synchronization step is expected to be
    // the same either way.
    compact_exchange_profile(exchange);
  }
  CHECK(steps[3] == exchange);
  // The marked slot is chosen by the program step index 1, not by the phase 3 or the local index.
  CHECK(boundaries ==
        std::vector<ProfileBoundary>{{}, {.after_sync = true, .after_step = true}, {}});
}

TEST_CASE("compaction drops per-transfer entries only", "[assembly]") {
  ProfileStep step = exchange_profile_step(worked_example(), 0, 0, 3, 0, true);
  compact_exchange_profile(step);
  CHECK(step.metadata == Entries{
                             {"active", "true"},
                             {"send_count", "2"},
                             {"receive_count", "1"},
                             {"send_bytes", "320"},
                             {"receive_bytes", "128"},
                             {"next_kernel", "add_u32"},
                             {"next_role", "elementwise"},
                             {"next_layer", "2"},
                         });
  ProfileStep foreign{.local_index = 0,
                      .phase = 0,
                      .epoch = 0,
                      .operation = "x",
                      .kind = ProfileStepKind::Exchange,
                      .kernel = {},
                      .metadata = {{"other", "1"}, {"next_", "2"}, {"send_countx", "3"}}};
  compact_exchange_profile(foreign);
  // Entries are kept by name: the count and byte names must match in full, so send_countx goes,
  // whereas the bare prefix next_ is enough to stay. An unknown name such as "other" is dropped as
  // well, so a new summary entry would need its own place in the rule.
  CHECK(foreign.metadata == Entries{{"next_", "2"}});
}

TEST_CASE("assembly failures leave the steps and boundaries untouched", "[assembly][failure]") {
  const auto schedule = schedule_of({Phase::Exchange{{}}, Phase::Compute{OpId{1}, {}}});
  const LoweredTileProgram program{
      .tile = 0, .steps = {exchange_step(0, 0), idle_step(1, 1), exchange_step(7, 0)}};
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(3);

  // Step 1 of the program is idle, so there is nothing to exchange.
  CHECK_THROWS_MATCHES(append_exchange_profile(schedule, program, steps, boundaries, 1, true),
                       InvariantViolation, Catch::Message("expected a lowered exchange step"));
  CHECK_THROWS_AS(append_exchange_profile(schedule, program, steps, boundaries, 3, true),
                  std::out_of_range);
  // Step 2 names phase 7, but the schedule has two phases.
  CHECK_THROWS_AS(append_exchange_profile(schedule, program, steps, boundaries, 2, true),
                  std::out_of_range);
  // Step 0 is a valid exchange step, so the missing boundary slot is what fails, and that failure
  // must leave no step behind.
  std::vector<ProfileBoundary> too_few(0);
  CHECK_THROWS_AS(append_exchange_profile(schedule, program, steps, too_few, 0, true),
                  std::out_of_range);
  // The same step list went through the failing calls, so a synchronization step left behind
  // without its exchange step would show here.
  CHECK(steps.empty());
  CHECK(boundaries == std::vector<ProfileBoundary>(3));
}
