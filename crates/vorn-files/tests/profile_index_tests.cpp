// The program index: read back as written, and refused, never misread, when it
// is truncated, damaged or made by another version.
#include <vorn/files.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <cstring>

namespace {

using vorn_files::ProfileIndex;
using vorn_model::CompactProfile;
using vorn_runtime::ProfileGranularity;

// Writes the index to memory as the blocks arrive, one after another. The memory profile comes
// from the second argument and not from the index's own field, so a null pointer writes an index
// that says it has no profile.
std::vector<std::uint8_t>
bytes_of(const ProfileIndex& index,
         const vorn_package::memory_profile::MemoryProfile* memory = nullptr) {
  std::vector<std::uint8_t> bytes;
  vorn_files::write_profile_index(
      {.stamp = index.stamp,
       .program_sha256 = index.program_sha256,
       .granularity = index.granularity,
       .outline = index.outline,
       .profile = index.profile,
       .lowered_steps = index.lowered_steps,
       .memory = vorn_files::index_memory(memory)},
      [&](std::string_view block) { bytes.insert(bytes.end(), block.begin(), block.end()); });
  return bytes;
}

ProfileIndex index_of(const vorn_model::ProgramModel& model, ProfileGranularity granularity) {
  auto profile = model.compact_profile(granularity);
  REQUIRE(profile);
  // The stamp holds a negative time and one above 2^53, so a reader that lost the sign or the low
  // digits would fail the comparison. The memory field stays empty because bytes_of() encodes its
  // own.
  return ProfileIndex{.stamp = {.size = 123456789,
                                .modified_ns = -5,
                                .changed_ns = 1'700'000'000'123'456'789,
                                .device = 2049,
                                .inode = 77},
                      .program_sha256 = std::string(64, 'c'),
                      .granularity = granularity,
                      .outline = model.outline(),
                      .profile = std::move(*profile),
                      .lowered_steps = vorn_files::lowered_step_outlines(model.tile_programs()),
                      .memory = {}};
}

TEST_CASE("an index reads back as it was written", "[index]") {
  const vorn_model::ProgramModel model(
      vorn_workload::generate_workload(4, {.tiles = 40, .layers = 2}));
  const auto memory = model.memory_profile();
  REQUIRE(memory);
  // Encoded a tile at a time as memory is laid out, the same field.
  vorn_files::IndexMemoryEncoder encoder;
  // Tiles go to the encoder as they are laid out, and the frame is known only when the last one is
  // done. That is why finish() takes the frame at the end; it is called on a moved encoder, which
  // must not be used afterwards.
  const auto frame = model.memory_tiles(
      [&](vorn_package::memory_profile::TileMemory&& tile) { encoder.add(tile); });
  REQUIRE(frame);
  CHECK(std::move(encoder).finish(*frame) == vorn_files::index_memory(&*memory));
  // Every granularity is written and read, since the profile and its steps differ between them
  // while the outline and the memory do not.
  for (const auto granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    const auto index = index_of(model, granularity);
    const auto read = vorn_files::read_profile_index(bytes_of(index, &*memory));
    REQUIRE(read);
    CHECK(read->stamp == index.stamp);
    CHECK(read->program_sha256 == index.program_sha256);
    CHECK(read->granularity == granularity);
    CHECK(std::ranges::equal(read->outline.logical_tiles(), index.outline.logical_tiles()));
    CHECK(std::ranges::equal(read->outline.phase_kinds(), index.outline.phase_kinds()));
    CHECK(std::ranges::equal(read->outline.phase_kernels(), index.outline.phase_kernels()));
    // Transfers are kept as one flat list with the offset where each phase begins. Both are
    // compared, because the same list with other offsets would give transfers to other phases.
    CHECK(std::ranges::equal(read->outline.transfers().begin(), index.outline.transfers().begin()));
    CHECK(std::ranges::equal(read->outline.transfers().all(), index.outline.transfers().all()));
    // The index carries the memory profile still encoded, and this call decodes it. The result has
    // two layers: the outer one says whether the field could be read, the inner one whether it
    // holds a profile.
    const auto read_memory = vorn_files::read_index_memory(read->memory);
    REQUIRE(read_memory);
    CHECK(*read_memory == memory);
    CHECK(read->lowered_steps == index.lowered_steps);
    // Must stop the test when the counts differ, because the loop below uses the same number to
    // index both the profile and the model.
    REQUIRE(read->profile.size() == model.tile_programs().size());
    for (std::size_t program = 0; program < read->profile.size(); ++program) {
      // The expected value is computed by the model for this one program and not taken from the
      // compact profile that was written, so an error in packing the profiles together would show
      // as well.
      CHECK(read->profile.profile(program) == *model.profile_tile(program, granularity));
    }
    // Read without its profile, the same outline and memory, and no steps.
    const auto outline_only = vorn_files::read_profile_index(
        bytes_of(index, &*memory), {}, vorn_files::IndexParts::WithoutProfile);
    REQUIRE(outline_only);
    CHECK(outline_only->stamp == index.stamp);
    CHECK(std::ranges::equal(outline_only->outline.logical_tiles(), index.outline.logical_tiles()));
    CHECK(std::ranges::equal(outline_only->outline.transfers().all(),
                             index.outline.transfers().all()));
    // Compares the encoded bytes, which is stricter than comparing decoded profiles.
    CHECK(outline_only->memory == read->memory);
    CHECK(outline_only->profile.size() == 0);
    CHECK(outline_only->lowered_steps.empty());
  }
  // A program whose memory cannot be laid out is kept without a profile.
  const auto read =
      vorn_files::read_profile_index(bytes_of(index_of(model, ProfileGranularity::Step)));
  // No memory was passed to bytes_of() here, so the index must still read, and its memory field
  // must decode to an empty inner value and not to an error.
  REQUIRE(read);
  const auto read_memory = vorn_files::read_index_memory(read->memory);
  REQUIRE(read_memory);
  CHECK_FALSE(*read_memory);
}

TEST_CASE("a reader that looks at each tile of an index's memory sees every tile as it was",
          "[index]") {
  // The second tile has fewer regions, without a tensor and with a shorter
  // name: nothing of the first may show through.
  using vorn_package::memory_profile::MemoryRegion;
  vorn_package::memory_profile::MemoryProfile memory{
      .memory_base = 0x1000, .memory_size = 0x8000, .tiles = {}};
  memory.tiles.push_back(
      {.logical_tile = 1,
       .physical_tile = 4,
       .regions = {MemoryRegion{0x1000, 64, "home", "a long name of a weights tensor", 7, 0, 3},
                   MemoryRegion{0x1040, 32, "exchange_staging", "b", 8, 1, 2}}});
  memory.tiles.push_back({.logical_tile = 2,
                          .physical_tile = 5,
                          .regions = {MemoryRegion{0x1000, 16, "home", "c", std::nullopt, 0, 1}}});
  const auto field = vorn_files::index_memory(&memory);
  std::vector<vorn_package::memory_profile::TileMemory> looked_at;
  vorn_package::memory_profile::MemoryProfile frame;
  // The callback copies the tile it is given. The vector therefore holds what each tile was during
  // its call, even if the same object is filled again for the next one.
  const auto read = vorn_files::read_index_memory_tiles(
      field, frame,
      [&](const vorn_package::memory_profile::TileMemory& tile) { looked_at.push_back(tile); });
  REQUIRE(read);
  // The value inside the result says whether the field held a profile at all; success alone would
  // also fit a field without one.
  CHECK(*read);
  CHECK(frame.memory_size == memory.memory_size);
  CHECK(looked_at == memory.tiles);
}

TEST_CASE("an index's memory profile that none could have written is refused", "[index]") {
  // A memory field of one tile with one region, its numbers as given.
  const auto field = [](std::uint8_t flag, std::uint32_t texts, std::uint32_t name,
                        std::uint8_t has_tensor) {
    std::vector<std::uint8_t> bytes;
    // Writes the lowest byte first in the given width: 0x1000 in four bytes becomes 00 10 00 00.
    const auto put = [&](std::uint64_t value, std::size_t width) {
      for (std::size_t at = 0; at < width; ++at) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * at)));
      }
    };
    put(flag, 1);
    put(0x1000, 4);
    put(0x8000, 4);
    put(texts, 8);
    // Each text is an eight-byte length and then its characters. All of them are the same "a", so
    // only their count matters to the cases.
    for (std::uint32_t text = 0; text < texts; ++text) {
      put(1, 8);
      put('a', 1);
    }
    put(1, 8);
    put(3, 2);
    put(7, 2);
    put(1, 8);
    // The region's address, its size and the number of the text that is its kind. Kind and name
    // are both numbers into the texts above.
    for (const std::uint64_t number : {0x1000U, 64U, 0U}) {
      put(number, 4);
    }
    put(name, 4);
    put(has_tensor, 1);
    for (const std::uint64_t number : {5U, 0U, 9U}) {
      put(number, 8);
    }
    return bytes;
  };
  // The name is text 1 of two, the last valid one. The reader accepts a text that is stored twice,
  // so the cases below are refused for their own reason and not for the repeated text.
  const auto good = vorn_files::read_index_memory(field(1, 2, 1, 1));
  REQUIRE(good);
  REQUIRE(*good);
  CHECK((*good)->tiles.at(0).regions.at(0).tensor == 5);
  // Its texts once each, the field is what the encoder writes.
  const auto once = vorn_files::read_index_memory(field(1, 1, 0, 1));
  REQUIRE(once);
  REQUIRE(*once);
  // With a single text, kind and name both refer to number 0. The encoder must do the same and
  // store a shared text once, or the bytes would differ. The two stars pass through both layers of
  // the result to the profile itself.
  CHECK(vorn_files::index_memory(&**once) == field(1, 1, 0, 1));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* words;
  };
  auto longer = field(1, 2, 1, 1);
  longer.push_back(0);
  auto shorter = field(1, 2, 1, 1);
  shorter.pop_back();
  // Each case changes one thing in the good field. Texts count from 0, so of two texts number 2 is
  // the first that does not exist. A flag may be 0 or 1, and the field must end exactly where its
  // last number does.
  const std::vector<Case> cases{
      {"a flag of 2", field(2, 2, 1, 1), "a memory profile flag of 2"},
      {"a name past the texts", field(1, 2, 2, 1), "a memory region names text 2 of 2"},
      {"a tensor flag of 3", field(1, 2, 1, 3), "a memory region's tensor flag of 3"},
      {"a byte more", longer, "bytes follow the payload"},
      {"a byte short", shorter, "a count runs past the end of the index"},
  };
  for (const auto& test : cases) {
    INFO(test.what);
    const auto read = vorn_files::read_index_memory(test.bytes);
    REQUIRE_FALSE(read);
    CHECK_THAT(to_string(read.error()), Catch::Contains(test.words));
  }
}

TEST_CASE("an index whose outline's transfers no schedule could have is refused", "[index]") {
  const vorn_model::ProgramModel model(
      vorn_workload::generate_workload(6, {.tiles = 8, .layers = 1}));
  auto index = index_of(model, ProfileGranularity::Phase);
  const auto& outline = model.outline();
  // The position of the first compute phase, which has no transfers of its own in a valid outline.
  const auto compute = std::ranges::find(outline.phase_kinds(), vorn_model::PhaseKind::Compute) -
                       outline.phase_kinds().begin();
  // The next exchange's first transfer moved into the first compute phase.
  std::vector<std::uint64_t> begin(outline.transfers().begin().begin(),
                                   outline.transfers().begin().end());
  const auto after = static_cast<std::size_t>(compute) + 1;
  // The next two checks make the change below meaningful: the phase after the compute phase exists
  // and has at least one transfer to give away.
  REQUIRE(after + 1 < begin.size());
  REQUIRE(begin[after] < begin[after + 1]);
  // Phase p owns the transfers from begin[p] up to begin[p + 1]. If the offsets were 0, 0, 8, they
  // become 0, 1, 8, and the compute phase owns transfer 0. They still ascend and end at the same
  // total, so nothing but the kind of the phase is wrong.
  ++begin[after];
  index.outline = vorn_model::ProgramOutline(
      {outline.logical_tiles().begin(), outline.logical_tiles().end()},
      {outline.phase_kinds().begin(), outline.phase_kinds().end()},
      {outline.phase_kernels().begin(), outline.phase_kernels().end()},
      vorn_model::PhaseTransfers(
          begin, {outline.transfers().all().begin(), outline.transfers().all().end()}));
  // The index is written from the changed outline, so its checksum matches. The refusal has to
  // come from checking what the outline says, not from finding damaged bytes.
  const auto read = vorn_files::read_profile_index(bytes_of(index));
  REQUIRE_FALSE(read);
  CHECK_THAT(to_string(read.error()), Catch::Contains("phase " + std::to_string(compute) +
                                                      " has transfers and is no exchange"));
}

TEST_CASE("a truncated, damaged or foreign index is refused", "[index]") {
  const vorn_model::ProgramModel model(
      vorn_workload::generate_workload(6, {.tiles = 8, .layers = 1}));
  const auto bytes = bytes_of(index_of(model, ProfileGranularity::Step));
  // Takes the bytes by value, so that a caller can pass a changed copy and the good bytes stay as
  // they are for the next case.
  const auto refused = [](std::vector<std::uint8_t> damaged, std::string_view words) {
    const auto read = vorn_files::read_profile_index(damaged);
    REQUIRE_FALSE(read);
    CHECK_THAT(to_string(read.error()), Catch::Contains(std::string(words)));
  };
  // The header is 32 bytes. Anything shorter is not recognised as an index, while at 32 bytes the
  // header is whole and the missing payload is what gets reported.
  for (const std::size_t length : {std::size_t{0}, std::size_t{7}, std::size_t{31}, std::size_t{32},
                                   bytes.size() / 2, bytes.size() - 1}) {
    INFO("truncated to " << length);
    refused({bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)},
            length < 32 ? "not an index" : "the payload is");
  }
  // Starts behind the header and visits at most 97 places spread over the payload. The added 1
  // keeps the step above zero when the index is shorter than 97 bytes.
  for (std::size_t at = 32; at < bytes.size(); at += bytes.size() / 97 + 1) {
    INFO("byte " << at << " flipped");
    auto damaged = bytes;
    damaged[at] ^= 0x10;
    refused(damaged, "the checksum does not match");
  }
  auto longer = bytes;
  // A byte too many is caught by the payload's length, before the checksum is what the message
  // speaks of.
  longer.push_back(0);
  refused(longer, "the payload is");
  auto other_version = bytes;
  // The version follows the eight bytes of the magic, lowest byte first. The rest of the file is
  // as written, so the version alone must be enough to refuse it.
  other_version[8] = static_cast<std::uint8_t>(vorn_files::INDEX_VERSION + 1);
  refused(other_version, "version " + std::to_string(vorn_files::INDEX_VERSION + 1) +
                             ", this build reads version " +
                             std::to_string(vorn_files::INDEX_VERSION));
  auto other_magic = bytes;
  other_magic[0] = 'X';
  refused(other_magic, "not an index");
}

TEST_CASE("parts whose numbers leave the profile are refused", "[index]") {
  // The smallest parts that are accepted. Offsets have one entry more than what they divide: 0, 1,
  // 2 cut "ab" into "a" and "b", and 0, 2 make one list with the name "a" and the value "b". The
  // step refers to texts and lists by number, and both step and boundary offsets describe one
  // program.
  const auto valid_parts = [] {
    CompactProfile::Parts parts;
    parts.texts = "ab";
    parts.text_begin = {0, 1, 2};
    parts.list_words = {0, 1};
    parts.list_begin = {0, 2};
    parts.steps = {{.local_index = 0,
                    .phase = 0,
                    .epoch = 0,
                    .operation = 0,
                    .kernel = 1,
                    .metadata = 0,
                    .kind = vorn_package::ProfileStepKind::Compute}};
    parts.step_begin = {0, 1};
    parts.boundaries = {{.after_sync = false, .after_step = true}};
    parts.boundary_begin = {0, 1};
    return parts;
  };
  // The undamaged parts must be accepted first, or a refusal below could have a cause other than
  // the damage.
  REQUIRE(CompactProfile::from_parts(valid_parts()));
  struct Case {
    const char* what;
    // The generic lambdas in the table convert to this pointer type, which fixes their parameter;
    // they can do so because they capture nothing.
    void (*damage)(CompactProfile::Parts&);
    const char* words;
  };
  // Offsets must ascend and stay within what they divide, and a list must hold pairs, so a single
  // word is a name without a value. Text 9 and list 1 do not exist. Boundary offsets 0, 0, 1
  // describe two programs where the steps describe one, and offsets need their leading 0 even for
  // no programs.
  const std::vector<Case> cases{
      {"text offsets past the texts", [](auto& p) { p.text_begin.back() = 3; }, "text offsets"},
      {"text offsets going back", [](auto& p) { p.text_begin = {0, 2, 1, 2}; }, "text offsets"},
      {"a list word beyond the texts", [](auto& p) { p.list_words[1] = 2; }, "beyond the table"},
      {"a name without a value",
       [](auto& p) {
         p.list_words = {0};
         p.list_begin = {0, 1};
       },
       "without a value"},
      {"an operation beyond the texts", [](auto& p) { p.steps[0].operation = 9; }, "step 0"},
      {"a list beyond the lists", [](auto& p) { p.steps[0].metadata = 1; }, "step 0"},
      {"an unknown kind",
       [](auto& p) { p.steps[0].kind = static_cast<vorn_package::ProfileStepKind>(4); }, "step 0"},
      {"steps and boundaries for different programs", [](auto& p) { p.boundary_begin = {0, 0, 1}; },
       "step and boundary offsets"},
      {"no offsets at all", [](auto& p) { p.step_begin.clear(); }, "step and boundary offsets"},
  };
  for (const auto& test : cases) {
    INFO(test.what);
    // Fresh parts for every case, since the damage is done in place and from_parts() is then given
    // them to take over.
    auto damaged = valid_parts();
    test.damage(damaged);
    const auto made = CompactProfile::from_parts(std::move(damaged));
    REQUIRE_FALSE(made);
    CHECK_THAT(to_string(made.error()), Catch::Contains(test.words));
  }
}

} // namespace
