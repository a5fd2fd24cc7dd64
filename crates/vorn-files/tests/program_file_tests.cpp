// The program file keeps every record exactly and refuses, with the place and
// the reason, anything that is not a program file of this version; read with
// its lowered programs held compactly, it gives the same records and the same
// refusals, in less memory than the file.
#include <vorn/files.hpp>
#include <vorn/workload.hpp>

#include <catch2/catch.hpp>
#include <tbb/global_control.h>

#include <optional>
#include <string>
#include <tuple>

namespace {

using namespace vorn_compiler;
using vorn_model::Program;

// Checks the program file from both sides: what write_program produces must read back equal and be
// valid UTF-8, and read_program must refuse altered text with its place and reason. Programs come
// from the workload generator by seed and shape, and hostile_program adds values the generator is
// not relied on to give. The refusal cases edit the text of a valid file, so they depend on its
// exact spelling: no spaces, a fixed order of fields, and the numbers that seed 1 yields.
std::string written(const Program& program) {
  std::string text;
  vorn_files::write_program(program, text);
  return text;
}

/// What writing the compact `program` hands its sink, block by block.
std::string written(const vorn_model::CompactProgram& program) {
  std::string text;
  vorn_files::write_program(program, [&text](std::string_view block) { text.append(block); });
  return text;
}

/// The graph of a program read compactly, its commands given back to its
/// schedule; fails a check when its schedule still held any.
vorn_runtime::ExecutableGraph graph_of(const vorn_model::CompactProgram& compact) {
  auto graph = compact.graph;
  for (const auto& phase : graph.schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
      CHECK(compute->commands.empty());
    }
  }
  compact.commands.put_back(graph.schedule);
  return graph;
}

Program generated(std::uint64_t seed, vorn_workload::WorkloadShape shape) {
  return vorn_workload::generate_workload(seed, shape);
}

/// A program whose names hold every kind of byte a JSON writer can get wrong.
Program hostile_program() {
  // After the quoting and control characters come bytes that are not UTF-8: 0xff and 0xfe, a lead
  // byte without its continuation, and an encoded surrogate. Valid two-byte and four-byte
  // characters follow, to show that these survive beside them. The NUL is added as a string of its
  // own, because a literal converted to std::string ends at its first NUL.
  const std::string hostile = std::string("q\"b\\s</script><img onerror=x>\x01\x1f\x7f tab\t") +
                              "\xff\xfe bad \xc3\x28 \xed\xa0\x80 ok \xc3\xa9 \xf0\x9f\x98\x80" +
                              std::string(1, '\0') + "end";
  Program program = generated(3, {.tiles = 4, .layers = 1});
  auto& schedule = program.graph.schedule;
  // ~0ull is the largest 64-bit value, beyond what a double holds exactly, and 0xffffffff the
  // largest 32-bit one; both must come back to the last digit.
  schedule.layouts.push_back(Layout{TensorId{~0ull}, {0, 3}, Sharding::Heads, 0xffffffffu});
  schedule.peak_sram = {{0, 0xffffffffu}, {3, 7}};
  schedule.allocations.front().live_until = ~0ull;
  // std::get throws if the phase is of another kind, so this needs phase 1 of the seed 3 workload
  // to be a compute phase. The same goes for step 3 of programs[1] below.
  auto& compute = std::get<Phase::Compute>(schedule.phases[1]);
  // The hostile text is both key and value, since keys need the same escapes.
  compute.commands.front().metadata[hostile] = hostile;
  compute.commands.front().specialization.operation = hostile;
  compute.op = OpId{~0ull};
  program.graph.host_inputs.front().name = hostile;
  program.graph.host_inputs.front().slices.front().size = ~0ull;
  program.graph.initial_buffers.push_back(
      vorn_runtime::InitialBuffer{2, 0x4c000, {0, 1, 0xffffffffu}});
  // Added by hand so that an idle step is in the file whatever the generator made.
  program.programs.front().steps.emplace_back(LoweredTileStep::IdleCompute{OpId{5}, 9});
  std::get<LoweredComputeCommand>(program.programs[1].steps[3]).metadata["label"] = hostile;
  return program;
}

/// Calls `read(threads)` on every core (threads 0) and then on a thread held
/// to one (threads 1).
template <class Read> void on_every_core_and_on_one(Read&& read) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}}) {
    INFO("threads " << threads);
    std::optional<tbb::global_control> held;
    if (threads > 0) {
      held.emplace(tbb::global_control::max_allowed_parallelism, threads);
    }
    read(threads);
  }
}

/// Checks that `compact` holds the graph and lowered programs of `program`.
void check_holds(const vorn_model::CompactProgram& compact, const Program& program) {
  CHECK(graph_of(compact) == program.graph);
  REQUIRE(compact.programs.size() == program.programs.size());
  for (std::size_t position = 0; position < program.programs.size(); ++position) {
    CHECK(compact.programs.program(position) == program.programs[position]);
  }
}

/// Reads `text` as records and compactly, on every core and then on a thread
/// held to one, and checks that the two fail with the same message or give
/// the same graph and lowered programs; gives how many of the two reads (one
/// a thread count) failed.
std::size_t refusals_of_both_reads(const std::string& text) {
  std::size_t refused = 0;
  on_every_core_and_on_one([&](std::size_t) {
    const auto read = vorn_files::read_program(text);
    const auto compact = vorn_files::read_compact_program(text);
    REQUIRE(compact.has_value() == read.has_value());
    if (!read) {
      CHECK(to_string(compact.error()) == to_string(read.error()));
      ++refused;
      return;
    }
    check_holds(*compact, *read);
  });
  return refused;
}

} // namespace

TEST_CASE("a program file reads back equal to what was written", "[files][program]") {
  const std::vector<std::pair<std::string, Program>> programs{
      {"one tile", generated(1, {.tiles = 1, .layers = 1})},
      {"no exchange epochs", generated(2, {.tiles = 8, .layers = 2, .epochs_per_exchange = 0})},
      {"many idle tiles", generated(5, {.tiles = 40, .layers = 3, .idle_per_mille = 900})},
      {"hostile names and extreme numbers", hostile_program()},
      {"empty", Program{}},
  };
  for (const auto& [name, program] : programs) {
    INFO(name);
    const auto text = written(program);
    const auto read = vorn_files::read_program(text);
    REQUIRE(read.has_value());
    CHECK(*read == program);
    CHECK(written(*read) == text);
    // Read on every core, and in turn as on a machine held to one.
    on_every_core_and_on_one([&](std::size_t threads) {
      if (threads > 0) {
        const auto serial = vorn_files::read_program(text);
        REQUIRE(serial.has_value());
        CHECK(*serial == program);
      }
      const auto compact = vorn_files::read_compact_program(text);
      REQUIRE(compact.has_value());
      check_holds(*compact, program);
      CHECK(written(*compact) == text);
    });
    // A compact program whose schedule still holds its commands writes them
    // as they are.
    const vorn_model::CompactProgram holding{.graph = program.graph,
                                             .commands = {},
                                             .programs =
                                                 vorn_model::CompactPrograms::of(program.programs)};
    CHECK(written(holding) == text);
  }
}

TEST_CASE("a phase in another order than the writer's reads compactly as its record",
          "[files][program]") {
  const std::string valid = written(generated(2, {.tiles = 3, .layers = 1}));
  // The text with the first `from` among the schedule's phases made `to`.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    REQUIRE(at < text.find("\"allocations\":"));
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::tuple<std::string, std::string, bool>> cases{
      {"a phase's op before its kind",
       replaced(R"({"kind":"compute","op":1,)", R"({"op":1,"kind":"compute",)"), false},
      {"a command's field twice",
       replaced(R"({"tile":0,"output":)", R"({"metadata":{},"tile":0,"output":)"), false},
      {"metadata names out of order",
       replaced(R"("metadata":{"label":)", R"("metadata":{"zz":"last","label":)"), true},
      {"a metadata name twice",
       replaced(R"("metadata":{"label":)", R"("metadata":{"label":"a","label":)"), false},
      {"an unknown field in a command",
       replaced(R"({"tile":0,"output":)", R"({"tile":0,"x":1,"output":)"), false},
      {"a compute phase's field in an exchange phase",
       replaced(R"({"kind":"exchange",)", R"({"kind":"exchange","op":1,)"), false},
      {"a command without its tile", replaced(R"({"tile":0,"output":)", R"({"output":)"), false},
      {"spaces, line breaks and escapes",
       replaced(R"({"kind":"compute","op":1,"commands":[)",
                "{ \"kind\" :\n\"compute\" , \"\\u006fp\"\t: 1 , \"commands\" : [ "),
       true},
  };
  for (const auto& [name, text, reads] : cases) {
    INFO(name);
    CHECK(refusals_of_both_reads(text) == (reads ? 0U : 2U));
  }
}

TEST_CASE("a tile's program in another order than the writer's reads compactly as its record",
          "[files][program]") {
  const std::string valid = written(generated(2, {.tiles = 3, .layers = 1}));
  const auto programs = valid.find("\"programs\":");
  // The text with the first `from` among the tiles' programs made `to`.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    const auto at = text.find(from, programs);
    REQUIRE(at != std::string::npos);
    return text.replace(at, from.size(), to);
  };
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a step's epoch before its kind", replaced(R"({"kind":"exchange","phase":0,"epoch":0,)",
                                                  R"({"phase":0,"epoch":0,"kind":"exchange",)")},
      {"metadata names out of order", replaced(R"({"label":)", R"({"zz":"last","label":)")},
      {"metadata names out of order in every tile",
       [&] {
         // Every tile is read through a record, one after the other on a
         // thread held to one.
         std::string text = valid;
         for (auto at = text.find(R"({"label":)", programs); at != std::string::npos;
              at = text.find(R"({"label":)", at + 20)) {
           text.replace(at, 9, R"({"zz":"last","label":)");
         }
         return text;
       }()},
      {"the steps before the tile",
       replaced(R"({"tile":0,"steps":[)",
                R"({"steps":[{"kind":"idle_compute","op":0,"phase":1}],"tile":0,"x":[)")},
      {"spaces and line breaks everywhere",
       replaced(R"({"kind":"exchange","phase":0,)",
                "{ \"kind\" :\n\"exchange\" , \"phase\"\t: 0 ,")},
      {"escapes in a field name",
       replaced(R"({"kind":"exchange","phase":0,)", R"({"kind":"exchange","ph\u0061se":0,)")},
  };
  std::size_t refused = 0;
  for (const auto& [name, text] : cases) {
    INFO(name);
    refused += refusals_of_both_reads(text);
  }
  // A field before the kind and an unknown field are refused, on every core
  // and on one; the rest read.
  CHECK(refused == 4);
}

TEST_CASE("lowered programs read compactly hold less than their text", "[files][program]") {
  const auto program = generated(4, {.tiles = 64, .layers = 4});
  const auto text = written(program);
  const auto compact = vorn_files::read_compact_program(text);
  REQUIRE(compact.has_value());
  CHECK(compact->programs.bytes() < text.size() - text.find("\"programs\":"));
  // As records, their steps' entries alone (each as large as the largest
  // kind, before any list or text) take more than twice as much.
  std::size_t steps = 0;
  for (const auto& lowered : program.programs) {
    steps += lowered.steps.size();
  }
  CHECK(2 * compact->programs.bytes() < steps * sizeof(LoweredTileStep));
}

TEST_CASE("a program file is valid UTF-8 whatever the names hold", "[files][program]") {
  const auto text = written(hostile_program());
  // Steps by whole characters, so the loop has no increment of its own. A length of zero stops the
  // test at the REQUIRE; without that the position would stand still for good.
  for (std::size_t position = 0; position < text.size();) {
    const auto length = vorn_text::utf8_sequence_length(std::string_view(text).substr(position));
    REQUIRE(length > 0);
    // A one-byte character below 0x0a, such as a raw NUL or tab, fails here, so those must have
    // been escaped. The first byte of a longer character must be 0x80 or more.
    REQUIRE(static_cast<unsigned char>(text[position]) >= (length == 1 ? 0x0a : 0x80));
    position += length;
  }
  CHECK(text.find("\\udcff") != std::string::npos);
}

TEST_CASE("reading a program file refuses what is not one, saying where", "[files][program]") {
  const std::string valid = written(generated(1, {.tiles = 2, .layers = 1}));
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    const auto at = text.find(from);
    REQUIRE(at != std::string::npos);
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      {"empty", "", {"at the top", "expected an object, found the end of the text"}},
      {"truncated", valid.substr(0, valid.size() / 2), {"line", "column"}},
      {"another format",
       replaced("\"vorn-program\"", "\"vorn-run\""),
       {"at /format", "not a program file", "\"vorn-run\""}},
      {"a later version",
       replaced("\"version\":1", "\"version\":2"),
       {"at /version", "unsupported program file version 2", "reads version 1"}},
      {"the header after the body",
       replaced("{\"format\":\"vorn-program\",\"version\":1,", "{") + "",
       {"at /schedule", "starts with \"format\""}},
      {"a tile above 16 bits",
       replaced("\"tile_count\":2", "\"tile_count\":70000"),
       {"at /schedule/tile_count", "unsigned 16-bit", "70000", "out of range"}},
      {"a negative count",
       replaced("\"tile_count\":2", "\"tile_count\":-2"),
       {"at /schedule/tile_count", "negative"}},
      {"a fraction",
       replaced("\"tile_count\":2", "\"tile_count\":2.5"),
       {"at /schedule/tile_count", "not an integer"}},
      {"an address above 32 bits",
       replaced("\"address\":311296", "\"address\":4294967296"),
       {"at /schedule/allocations/0/address", "32-bit"}},
      {"a leading zero", replaced("\"tile_count\":2", "\"tile_count\":02"), {"leading zero"}},
      {"a string where a number belongs",
       replaced("\"tile_count\":2", "\"tile_count\":\"2\""),
       {"at /schedule/tile_count", "found a string"}},
      {"a missing field",
       replaced("\"tile_count\":2,", ""),
       {"at /schedule", "missing field \"tile_count\""}},
      {"an unknown field",
       replaced("\"tile_count\":2", "\"tile_count\":2,\"tiles\":3"),
       {"at /schedule", "unknown field \"tiles\"", "\"tile_count\""}},
      {"a doubled field",
       replaced("\"tile_count\":2", "\"tile_count\":2,\"tile_count\":2"),
       {"duplicate field \"tile_count\""}},
      {"a field of another phase kind",
       replaced("{\"kind\":\"exchange\",", "{\"kind\":\"exchange\",\"op\":3,"),
       {"at /schedule/phases/0", "\"op\" does not belong to an exchange phase"}},
      {"a field of another allocation kind",
       replaced("\"kind\":\"home\"", "\"kind\":\"home\",\"staging_phase\":1"),
       {"at /schedule/allocations/0", "\"staging_phase\" does not belong to a home allocation"}},
      {"a kind's field before its kind",
       replaced("{\"kind\":\"exchange\",\"phase\":0,", "{\"phase\":0,\"kind\":\"exchange\","),
       {"at /programs/0/steps/0/phase", "\"phase\" must follow \"kind\""}},
      {"an unknown step kind",
       replaced("{\"kind\":\"exchange\",\"phase\"", "{\"kind\":\"barrier\",\"phase\""),
       {"at /programs/0/steps/0/kind", "unknown lowered step kind \"barrier\""}},
      {"raw invalid UTF-8",
       replaced("\"gemm_f32_accumulate\"", "\"gemm\xff\""),
       {"/specialization/operation", "invalid UTF-8", "0xff"}},
      {"a raw control character",
       replaced("\"gemm_f32_accumulate\"", "\"gemm\x01\""),
       {"control character"}},
      {"an unpaired surrogate",
       replaced("\"gemm_f32_accumulate\"", "\"gemm\\ud800\""),
       {"high surrogate"}},
      {"text after the object", valid + "{}", {"expected the end of the text"}},
      // Tiles' programs, phases and allocations are read apart on every core;
      // a failure among them names its place as a reading in turn does.
      {"tiles' programs without a comma between",
       replaced("]},\n{\"tile\":1", "]}\n{\"tile\":1"),
       {"at /programs/0 (line", "expected ',' or ']' in an array, found an object"}},
      {"a tile's steps not closed",
       replaced("]},\n{\"tile\":1", "},\n{\"tile\":1"),
       {"at /programs/0/steps/", "expected ',' or ']' in an array"}},
      {"a string in the second allocation",
       replaced("\"tile\":1,\"address\":311296", "\"tile\":\"1\",\"address\":311296"),
       {"at /schedule/allocations/1/tile (line", "found a string"}},
      {"a tile's program cut in a string",
       valid.substr(0, valid.find("\"kind\":\"exchange\",\"phase\":2") + 5),
       {"at /programs/0/steps/", "line"}},
  };
  for (const auto& test : cases) {
    INFO(test.name);
    const auto read = vorn_files::read_program(test.text);
    REQUIRE_FALSE(read.has_value());
    const auto message = to_string(read.error());
    for (const auto& word : test.words) {
      CHECK_THAT(message, Catch::Contains(word));
    }
    const auto compact = vorn_files::read_compact_program(test.text);
    REQUIRE_FALSE(compact.has_value());
    CHECK(to_string(compact.error()) == message);
  }
}

TEST_CASE("a line and column point at the offending value", "[files][program]") {
  // Lines and columns count from 1. On the third line two spaces and the ten characters of
  // "schedule" with its quotes fill columns 1 to 12, the colon is 13 and the 7 is 14. The whole
  // message is compared, so a change in its wording shows here.
  const std::string text = "{\"format\":\"vorn-program\",\n\"version\":1,\n  \"schedule\":7}";
  const auto read = vorn_files::read_program(text);
  REQUIRE_FALSE(read.has_value());
  CHECK(to_string(read.error()) ==
        "at /schedule (line 3, column 14): expected an object, found the number 7");
}
