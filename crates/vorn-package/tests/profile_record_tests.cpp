// Profile step kinds and the value semantics of profile records.
#include <vorn/package.hpp>

#include <catch2/catch.hpp>

using namespace vorn_package;

// Pins down what users of the profile records rely on: the name and number of each step kind,
// copies that are independent of their original, and fields that accept empty, absent or very
// large values.
TEST_CASE("step kinds have their display names", "[kind]") {
  // GENERATE runs the case once for each row, so a failure belongs to a single kind.
  const auto [kind, name, value] = GENERATE(table<ProfileStepKind, std::string_view, int>({
      {ProfileStepKind::Exchange, "Exchange", 0},
      {ProfileStepKind::Compute, "Compute", 1},
      {ProfileStepKind::Synchronization, "Synchronization", 2},
      {ProfileStepKind::Idle, "Idle", 3},
  }));
  CHECK(to_string(kind) == name);
  // The numbers are checked apart from the names, so reordering the enumerators fails here even if
  // the names stay right.
  CHECK(static_cast<int>(kind) == value);
}

TEST_CASE("a copied step equals its original and shares nothing with it", "[records]") {
  // The name "role" is given twice on purpose: metadata is a list, and both entries must survive
  // the copy.
  ProfileStep original{.local_index = 1,
                       .phase = 2,
                       .epoch = 3,
                       .operation = "add",
                       .kind = ProfileStepKind::Compute,
                       .kernel = "add_u32",
                       .metadata = {{"role", "elementwise"}, {"role", "second"}}};
  const ProfileStep copy = original;
  CHECK(copy == original);
  // One change lies inside a nested vector element and one in a direct string, so a copy that
  // shared either would show it.
  original.metadata[0].value = "changed";
  original.operation += "!";
  CHECK(copy.metadata[0].value == "elementwise");
  CHECK(copy.operation == "add");
  CHECK(copy != original);
}

TEST_CASE("memory records accept empty regions and absent tensors", "[records]") {
  const memory_profile::TileMemory empty{.logical_tile = 5, .physical_tile = 130, .regions = {}};
  CHECK(empty.regions.empty());
  const memory_profile::MemoryRegion region{.address = 0x4c000,
                                            .size = 16,
                                            .category = "home",
                                            .name = "scratch",
                                            .tensor = std::nullopt,
                                            .live_from = 0,
                                            .live_until = 1};
  CHECK_FALSE(region.tensor.has_value());
  // 2^40 does not fit in 32 bits, so this fails if size is ever narrowed. The ull suffix matters
  // too, since shifting a 32-bit int by 40 is undefined.
  const RegionSlice wide{.tile = 0, .tile_address = 0, .file_offset = 0, .size = 1ull << 40};
  CHECK(wide.size == 1ull << 40);
}
