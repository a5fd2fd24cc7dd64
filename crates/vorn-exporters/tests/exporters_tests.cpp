// The writers over the timeline: Chrome trace JSON that a JSON parser reads
// with everything viewers rely on, Perfetto traces that the protobuf library
// decodes into the same slices, the decode JSON, and the names both traces
// give their tracks.
#include <vorn/exporters.hpp>
#include <vorn/testing/perfetto_tracks.hpp>
#include <vorn/testing/timeline_fixture.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>
#include <tbb/task_arena.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using vorn_runtime::ProfileGranularity;
using vorn_timeline::TimeUnit;
using Fixture = vorn_runtime::testing::TimelineFixture;
using vorn_runtime::testing::check_drawn_as;
using vorn_runtime::testing::DrawnSlice;
using vorn_runtime::testing::DrawnTracks;
using vorn_runtime::testing::every_slice;

// Runs one writer and returns all it gave the sink, joined in the order it came. `write` is any
// callable taking a timeline, a sink and a path, which lets the tests pass the three trace writers
// alike; the empty default path gives a trace without a critical path.
template <class Write>
std::string written(const vorn_timeline::Timeline& timeline, Write write,
                    std::span<const vorn_timeline::PathSlice> path = {}) {
  std::string out;
  const auto result = write(timeline, [&](std::string_view bytes) { out.append(bytes); }, path);
  REQUIRE(result.has_value());
  return out;
}

/// Three decimals after the point, as the writer promises.
bool has_three_decimals(std::string_view number) {
  const auto point = number.find('.');
  // The point and three digits make 4 characters: in "12.345" the point is at 2 and the size is 6.
  // A number without a point fails.
  return point != std::string_view::npos && number.size() - point == 4;
}

} // namespace

// Starting at 0xffffff00, a 32-bit counter wraps after 256 cycles, early in the run. The exports
// must still equal, byte for byte, those of a run from 0, with boundary samples and without.
TEST_CASE("a run whose counters wrap exports what the same run from 0 exports", "[timeline]") {
  const auto starting = [](bool boundary_samples, std::uint32_t start_cycle) {
    vorn_workload::DeviceOptions device;
    device.boundary_samples = boundary_samples;
    device.start_cycle = start_cycle;
    return device;
  };
  const Fixture from_zero(starting(true, 0));
  const Fixture near_wrap(starting(true, 0xffff'ff00u));
  const Fixture pairs_near_wrap(starting(false, 0xffff'ff00u));
  const auto chrome = written(from_zero.timeline(), vorn_exporters::write_chrome_trace);
  CHECK(written(near_wrap.timeline(), vorn_exporters::write_chrome_trace) == chrome);
  CHECK(written(pairs_near_wrap.timeline(), vorn_exporters::write_chrome_trace) == chrome);
  CHECK(written(near_wrap.timeline(), vorn_exporters::write_perfetto_trace) ==
        written(from_zero.timeline(), vorn_exporters::write_perfetto_trace));
}

// Reads the trace back as JSON and groups its events by thread, then checks times, names and
// arguments against the timeline, and lastly the numbers' text, whose decimals parsing does not
// keep.
TEST_CASE("the Chrome trace holds what viewers rely on", "[timeline][chrome]") {
  const Fixture fixture;
  const auto timeline = fixture.timeline();
  const auto text = written(timeline, vorn_exporters::write_chrome_trace);
  const auto trace = nlohmann::json::parse(text);
  CHECK(trace["displayTimeUnit"] == "ns");
  std::map<std::int64_t, std::string> thread_names;
  std::map<std::int64_t, std::vector<nlohmann::json>> events;
  for (const auto& event : trace["traceEvents"]) {
    // Process and thread ids must be above 0, which is why a tile's thread is its logical number
    // plus 1.
    REQUIRE(event["pid"].get<std::int64_t>() > 0);
    if (event["ph"] == "M" && event["name"] == "thread_name") {
      REQUIRE(event["tid"].get<std::int64_t>() > 0);
      thread_names[event["tid"].get<std::int64_t>()] = event["args"]["name"];
    } else if (event["ph"] == "X" || event["ph"] == "i") {
      // Kept in the file's order, since the checks below take the event at index `step` to be that
      // step's. Steps that take no time are instants ("i") and are kept too, or the indexes would
      // shift.
      events[event["tid"].get<std::int64_t>()].push_back(event);
    }
  }
  std::set<std::string> unique_names;
  for (const auto& [thread, name] : thread_names) {
    unique_names.insert(name);
  }
  // Two threads of one name would shrink the set, and a viewer could not tell them apart.
  CHECK(unique_names.size() == thread_names.size());
  CHECK(thread_names.at(1) == "tile 0000 \xc2\xb7 physical 0000");

  // On every track each event ends, as a viewer adds start and duration in
  // doubles, no later than the next begins, so that none nests in another.
  std::size_t shortened = 0;
  for (const auto& [thread, track] : events) {
    double previous_end = 0;
    for (const auto& event : track) {
      const auto start = event["ts"].get<double>();
      CHECK(start >= previous_end);
      // An instant has no duration and counts as 0. The sum is left in doubles on purpose:
      // rounding it to whole nanoseconds would hide an overlap that a viewer sees.
      previous_end = start + event.value("dur", 0.0);
    }
  }
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    const auto& track = events.at(std::int64_t{timeline.tiles()[index].logical_tile} + 1);
    for (std::size_t step = 0; step < spans->size(); ++step) {
      // Durations are in microseconds with three decimals; times 1000 plus a half, cut to an
      // integer, gives nanoseconds back: 1.234 becomes 1234.5 and then 1234, even if the product
      // falls slightly short.
      const auto written_duration =
          static_cast<std::uint64_t>(track[step].value("dur", 0.0) * 1000 + 0.5);
      const auto duration = (*spans)[step].end - (*spans)[step].start;
      // A duration may be written 1 ns short, which keeps an event's end, added up in doubles,
      // from passing the next one's start; no other difference is allowed.
      CHECK((written_duration == duration || written_duration + 1 == duration));
      shortened += written_duration == duration ? 0u : 1u;
    }
  }
  // At least one duration must have been shortened, or the allowance above would go untested.
  CHECK(shortened > 0);
  // Every tile's events in step order, with every metadata entry.
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto& tile = timeline.tiles()[index];
    const auto& track = events.at(std::int64_t{tile.logical_tile} + 1);
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    REQUIRE(track.size() == tile.steps.size());
    for (std::size_t step = 0; step < track.size(); ++step) {
      const auto& event = track[step];
      const auto& expected = tile.steps[step];
      CHECK(event["name"] == expected.operation);
      CHECK(event["cat"] == vorn_package::to_string(expected.kind));
      CHECK(event["args"]["step"] == expected.local_index);
      // The cycles argument comes from the unwrapped cycles, not from the duration, so the
      // nanosecond taken off a duration does not show in it.
      CHECK(event["args"]["cycles"] == (*spans)[step].end_cycle - (*spans)[step].start_cycle);
      for (const auto& entry : expected.metadata) {
        CHECK(event["args"][entry.name] == entry.value);
      }
    }
  }
  // Searched in the text itself, since a parsed 1.000 is the same double as 1 and the missing
  // decimals would go unnoticed. A field's number runs up to the next comma.
  for (const std::string_view field : {"\"ts\":", "\"dur\":"}) {
    for (auto at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
      const auto start = at + field.size();
      REQUIRE(
          has_three_decimals(std::string_view(text).substr(start, text.find(',', start) - start)));
    }
  }
}

// A JSON object read by this parser keeps one value per key, so repeated names would lose entries
// unless each had a key of its own.
TEST_CASE("metadata names that repeat are all kept", "[timeline][chrome]") {
  Fixture fixture;
  fixture.profiles[0].steps[0].metadata = {{"phase", "a"}, {"x", "1"}, {"x", "2"}, {"x", "3"}};
  const auto trace =
      nlohmann::json::parse(written(fixture.timeline(), vorn_exporters::write_chrome_trace));
  bool found = false;
  for (const auto& event : trace["traceEvents"]) {
    // Thread 1 is logical tile 0, and step 0 is the step whose metadata was replaced.
    if (event["ph"] == "X" && event["tid"] == 1 && event["args"]["step"] == 0) {
      found = true;
      CHECK(event["args"]["x"] == "1");
      CHECK(event["args"]["x #2"] == "2");
      CHECK(event["args"]["x #3"] == "3");
      // The metadata has a single "phase", yet it is numbered 2, because the event's arguments
      // already hold that name.
      CHECK(event["args"]["phase #2"] == "a");
    }
  }
  // Without this the test would pass if no event matched and none of the checks ran.
  CHECK(found);
}

// The same names go through all three trace formats; each must still parse and show them with the
// invalid bytes replaced.
TEST_CASE("hostile names give valid traces", "[timeline]") {
  Fixture fixture;
  // Holds quotes, a backslash, markup and control characters, then 0xff, which is never valid
  // UTF-8, 0xc3 followed by a parenthesis, which is a sequence cut short, and a valid two-byte
  // character.
  const std::string hostile = "q\"b\\s</script><img onerror=x>\x01\x1f\x7f\xff\xc3\x28\xc3\xa9";
  for (auto& step : fixture.profiles[1].steps) {
    step.operation = hostile;
    step.metadata.push_back({hostile, hostile});
  }
  // Another name that reads the same once its invalid bytes are replaced.
  fixture.profiles[2].steps[0].operation =
      "q\"b\\s</script><img onerror=x>\x01\x1f\x7f\xfe\xc3\x28\xc3\xa9";
  const auto timeline = fixture.timeline();
  const auto trace = nlohmann::json::parse(written(timeline, vorn_exporters::write_chrome_trace));
  // 0xff and the lone 0xc3 each become U+FFFD (ef bf bd). The parenthesis after 0xc3 stays, as it
  // is a character of its own, and the valid c3 a9 is unchanged.
  const std::string shown =
      "q\"b\\s</script><img onerror=x>\x01\x1f\x7f\xef\xbf\xbd\xef\xbf\xbd(\xc3\xa9";
  bool found = false;
  for (const auto& event : trace["traceEvents"]) {
    found =
        found || (event["ph"] == "X" && event["name"] == shown && event["args"][shown] == shown);
  }
  CHECK(found);
  perfetto::protos::Trace decoded;
  REQUIRE(decoded.ParseFromString(written(timeline, vorn_exporters::write_perfetto_trace)));
  bool interned = false;
  for (const auto& packet : decoded.packet()) {
    // Perfetto events carry only a name's number; the text itself is in the interned data.
    for (const auto& name : packet.interned_data().event_names()) {
      interned = interned || name.name() == shown;
    }
  }
  CHECK(interned);
  const auto profiles =
      nlohmann::json::parse(written(timeline, vorn_exporters::write_speedscope_trace));
  // One frame for both names, as the checks of the file's shape require.
  const auto tracks = vorn_runtime::testing::speedscope_tracks(profiles);
  const auto& frames = profiles["shared"]["frames"];
  // The two names differ in one invalid byte, 0xff or 0xfe. SpeedscopeTrace::frame looks each up
  // again after replacing such bytes, so both get one number and one entry in the list.
  CHECK(std::count_if(frames.begin(), frames.end(),
                      [&](const auto& frame) { return frame["name"] == shown; }) == 1);
  // No path was given, so there is no profile for the critical path: one per tile and one per
  // board lane is all.
  CHECK(tracks.size() == timeline.tiles().size() + timeline.board_lanes());
}

// Rebuilds the slices as a reader of the format would, following each packet sequence with its own
// interned names and default track, then compares tracks and slices with the timeline.
TEST_CASE("the Perfetto trace decodes into every track and slice of the run",
          "[timeline][perfetto]") {
  const Fixture fixture({}, ProfileGranularity::Phase);
  const auto timeline = fixture.timeline();
  // A critical path of two stretches (and one of no time, which is left out).
  const auto half = timeline.run_cycles() / 2;
  const std::vector<vorn_timeline::PathSlice> path{
      {0, half, 1, "tile 1 \u00b7 first"},
      {half, half, 2, "empty"},
      {half, timeline.run_cycles(), 2, "tile 2 \u00b7 q\"<\x01"}};
  perfetto::protos::Trace trace;
  REQUIRE(trace.ParseFromString(written(timeline, vorn_exporters::write_perfetto_trace, path)));

  struct Slice {
    std::string name;
    std::uint64_t start;
    std::uint64_t end;
  };
  // What a reader keeps for one packet sequence. Interned numbers mean something only within their
  // sequence, so names must not be shared between sequences; `open` is the stack of slices begun
  // but not yet ended.
  struct SequenceState {
    std::uint64_t track = 0;
    std::uint64_t last_timestamp = 0;
    std::map<std::uint64_t, std::string> names;
    std::vector<Slice> slices;
    std::vector<Slice> open;
  };
  std::map<std::uint64_t, perfetto::protos::TrackDescriptor> tracks;
  std::map<std::uint32_t, SequenceState> sequences;
  for (const auto& packet : trace.packet()) {
    if (packet.has_track_descriptor()) {
      tracks[packet.track_descriptor().uuid()] = packet.track_descriptor();
      continue;
    }
    REQUIRE(packet.has_track_event());
    auto& sequence = sequences[packet.trusted_packet_sequence_id()];
    // Flag 1 marks the packet that clears the sequence's state, and here it also carries the
    // default track. Packets with flag 2 rely on that state and name no track themselves.
    if (packet.sequence_flags() == 1) {
      sequence.track = packet.trace_packet_defaults().track_event_defaults().track_uuid();
    } else {
      REQUIRE(packet.sequence_flags() == 2);
    }
    // Holds within one sequence only; different tracks' packets may go back in time.
    CHECK(packet.timestamp() >= sequence.last_timestamp);
    sequence.last_timestamp = packet.timestamp();
    // Read before the event, since a packet may bring the very name that its own event uses.
    for (const auto& name : packet.interned_data().event_names()) {
      sequence.names[name.iid()] = name.name();
    }
    const auto& event = packet.track_event();
    if (event.type() == perfetto::protos::TrackEvent::TYPE_SLICE_BEGIN) {
      // `at` throws on a number that was not interned before, which fails the test instead of
      // giving an empty name.
      sequence.open.push_back({sequence.names.at(event.name_iid()), packet.timestamp(), 0});
    } else {
      REQUIRE(event.type() == perfetto::protos::TrackEvent::TYPE_SLICE_END);
      REQUIRE_FALSE(sequence.open.empty());
      // An end event has no name of its own: it closes the slice begun last, which supplies name
      // and start.
      sequence.slices.push_back(
          {sequence.open.back().name, sequence.open.back().start, packet.timestamp()});
      sequence.open.pop_back();
    }
  }
  // The board, the critical path above its lanes and one track per tile under
  // it, ordered by tile.
  REQUIRE(tracks.at(1).name() == "r816 board");
  // The 2 are the board's own track and the critical path; the rest are one per lane and one per
  // tile.
  CHECK(tracks.size() == 2 + timeline.board_lanes() + timeline.tiles().size());
  const auto path_track = std::find_if(tracks.begin(), tracks.end(), [](const auto& entry) {
    return entry.second.name() == "critical path";
  });
  REQUIRE(path_track != tracks.end());
  // A rank of -1 sorts the path above its siblings; tiles are ranked from board_lanes() up, below
  // the lanes.
  CHECK(path_track->second.sibling_order_rank() == -1);
  const auto path_sequence =
      std::find_if(sequences.begin(), sequences.end(),
                   [&](const auto& entry) { return entry.second.track == path_track->first; });
  REQUIRE(path_sequence != sequences.end());
  const auto& stretches = path_sequence->second.slices;
  // The stretch from `half` to `half` is left out, so path entry 2 is slice 1 on the track.
  REQUIRE(stretches.size() == 2);
  CHECK(stretches[0].name == path[0].name);
  CHECK(stretches[1].name == path[2].name);
  CHECK(stretches[0].start == timeline.clock().time(0));
  CHECK(stretches[0].end == timeline.clock().time(half));
  CHECK(stretches[1].end == timeline.clock().time(timeline.run_cycles()));
  std::set<std::string> names;
  for (const auto& [uuid, track] : tracks) {
    names.insert(track.name());
    // Track 1 is the root; all others hang directly under it, lanes and tiles alike.
    CHECK((uuid == 1 || track.parent_uuid() == 1));
  }
  CHECK(names.size() == tracks.size());
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto& tile = timeline.tiles()[index];
    // A tile's track id follows from its logical number alone: tile 5 has 1000005, wherever it
    // stands in the timeline.
    const std::uint64_t uuid = 1'000'000 + tile.logical_tile;
    CHECK(tracks.at(uuid).name() == vorn_exporters::tile_track_name(tile));
    CHECK(tracks.at(uuid).sibling_order_rank() ==
          static_cast<std::int32_t>(timeline.board_lanes() + tile.logical_tile));
    const auto found = std::find_if(sequences.begin(), sequences.end(),
                                    [&](const auto& entry) { return entry.second.track == uuid; });
    REQUIRE(found != sequences.end());
    const auto& sequence = found->second;
    // An open slice left here would mean a begin without its end.
    CHECK(sequence.open.empty());
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    REQUIRE(sequence.slices.size() == tile.steps.size());
    for (std::size_t step = 0; step < spans->size(); ++step) {
      CHECK(sequence.slices[step].name == tile.steps[step].operation);
      CHECK(sequence.slices[step].start == (*spans)[step].start);
      CHECK(sequence.slices[step].end == (*spans)[step].end);
    }
  }
}

TEST_CASE("every annotation of a tile's slices reads back, however many texts the tile has",
          "[timeline][perfetto]") {
  // One tile with more texts than the writer remembers by their numbers: texts
  // it has forgotten are found again by their content.
  const Fixture fixture({}, ProfileGranularity::Step, 1, 700);
  const auto timeline = fixture.timeline();
  // Fails if the fixture ever becomes too small to reach the case, instead of passing without
  // testing it.
  REQUIRE(timeline.run().profile().text_count() > 2 * 4096);
  perfetto::protos::Trace trace;
  REQUIRE(trace.ParseFromString(written(timeline, vorn_exporters::write_perfetto_trace)));
  using Annotations = std::vector<std::pair<std::string, std::string>>;
  // Interned ids are a sequence's own.
  struct SequenceState {
    // Names and string values are interned in separate number ranges, so the same number may stand
    // in both maps.
    std::uint64_t track = 0;
    std::map<std::uint64_t, std::string> names;
    std::map<std::uint64_t, std::string> values;
    std::vector<Annotations> slices;
  };
  std::map<std::uint32_t, SequenceState> sequences;
  for (const auto& packet : trace.packet()) {
    if (!packet.has_track_event()) {
      continue;
    }
    auto& sequence = sequences[packet.trusted_packet_sequence_id()];
    if (packet.sequence_flags() == 1) {
      sequence.track = packet.trace_packet_defaults().track_event_defaults().track_uuid();
    }
    for (const auto& name : packet.interned_data().debug_annotation_names()) {
      // Interning one number twice in a sequence fails here, so a text the writer comes across
      // again may not be given a number already in use.
      CHECK(sequence.names.emplace(name.iid(), name.name()).second);
    }
    for (const auto& value : packet.interned_data().debug_annotation_string_values()) {
      CHECK(sequence.values.emplace(value.iid(), value.str()).second);
    }
    // Skipped only after the interned data has been read: a later slice may use a text that came
    // with any earlier packet.
    if (packet.track_event().type() != perfetto::protos::TrackEvent::TYPE_SLICE_BEGIN) {
      continue;
    }
    auto& annotations = sequence.slices.emplace_back();
    for (const auto& annotation : packet.track_event().debug_annotations()) {
      // Annotations with numbers are left out, as the comparison covers the texts only.
      if (annotation.has_uint_value()) {
        continue;
      }
      // A value is either a reference to an interned text or written out in place; both read back
      // the same here.
      annotations.emplace_back(sequence.names.at(annotation.name_iid()),
                               annotation.has_string_value_iid()
                                   ? sequence.values.at(annotation.string_value_iid())
                                   : annotation.string_value());
    }
  }
  REQUIRE(timeline.tiles().size() == 1);
  const auto& steps = timeline.tiles()[0].steps;
  const std::uint64_t track = 1'000'000 + timeline.tiles()[0].logical_tile;
  const auto tile =
      std::ranges::find(sequences, track, [](const auto& entry) { return entry.second.track; });
  REQUIRE(tile != sequences.end());
  const auto& slices = tile->second.slices;
  REQUIRE(slices.size() == steps.size());
  for (std::size_t step = 0; step < steps.size(); ++step) {
    // The kernel comes first, when there is one, and then the metadata in its own order. These are
    // compared as lists, so an entry moved, repeated or lost shows up.
    Annotations expected;
    if (!steps[step].kernel.empty()) {
      expected.emplace_back("kernel", steps[step].kernel);
    }
    for (const auto& entry : steps[step].metadata) {
      expected.emplace_back(entry.name, entry.value);
    }
    INFO("step " << step);
    CHECK(slices[step] == expected);
  }
}

// Writers may work on tiles in parallel, but the bytes must not depend on it. SpeedscopeTrace, for
// one, numbers its frames before its tiles are written.
TEST_CASE("the output is the same whatever the thread count", "[timeline]") {
  const Fixture fixture({}, ProfileGranularity::Step, 130);
  const auto timeline = fixture.timeline();
  const auto check_writer = [&](auto write) {
    const auto all_cores = written(timeline, write);
    // An arena of one slot: the parallel work that `write` starts inside execute stays on the
    // calling thread.
    tbb::task_arena one(1);
    const auto one_core = one.execute([&] { return written(timeline, write); });
    CHECK(one_core == all_cores);
  };
  check_writer(vorn_exporters::write_perfetto_trace);
  check_writer(vorn_exporters::write_chrome_trace);
  check_writer(vorn_exporters::write_speedscope_trace);
}

TEST_CASE("slices that overlap go on lanes, each drawn with its own start and end, in every "
          "trace format",
          "[timeline]") {
  // Synchronizations of a pipeline, in their own order: 1 and 2 overlap 0,
  // 3 starts where 0 ends, 4 takes no time. Far from 0, where doubles are
  // coarse.
  constexpr std::uint64_t FAR = 987'654'321'123;
  // By start, 0 takes the first lane until 69000; 1 starts at 50000 and needs a second lane, and 2
  // at 60000 a third. 3 starts at 69000, just as the first lane is free again, and goes there, as
  // do 4 and 5. Synchronization 3 also overlaps 2 by 1001, which does not matter on separate
  // lanes.
  const std::vector<vorn_exporters::TraceSlice> slices{
      {FAR + 50'000, FAR + 150'000, "synchronization 1", {{"board", 1}}},
      {FAR + 1'000, FAR + 69'000, "synchronization 0", {{"board", 0}}},
      {FAR + 69'000, FAR + 90'000, "synchronization 3", {{"board", 0}}},
      {FAR + 60'000, FAR + 70'001, "synchronization 2", {{"board", 2}}},
      {FAR + 150'000, FAR + 150'000, "synchronization 4", {}},
      {FAR + 200'000, FAR + 300'000, "synchronization 5", {}}};
  const auto drawn = [&](std::size_t index) {
    return DrawnSlice{slices[index].start, slices[index].end, slices[index].name};
  };
  // Indexes are into `slices`, whose order is not that of the names: index 0 is synchronization 1,
  // alone on the second lane, and index 3 is synchronization 2, alone on the third.
  const DrawnTracks expected{{"syncs", {drawn(1), drawn(2), drawn(4), drawn(5)}},
                             {"syncs (overlap 1)", {drawn(0)}},
                             {"syncs (overlap 2)", {drawn(3)}}};
  // Takes its tracks by value, so `expected` keeps the slice of no time for the Perfetto
  // comparison, while the other two formats are compared without it.
  const auto without_empty = [](DrawnTracks tracks) {
    for (auto& [name, on_track] : tracks) {
      std::erase_if(on_track, [](const DrawnSlice& slice) { return slice.end == slice.start; });
    }
    return tracks;
  };

  std::string out;
  const vorn_timeline::Sink sink = [&](std::string_view bytes) { out.append(bytes); };
  // Returns the number of lanes used, which tells a caller where the next free track is.
  REQUIRE(vorn_exporters::write_perfetto_track(sink, 0, "syncs", "Pod", slices) == 3u);
  perfetto::protos::Trace perfetto;
  REQUIRE(perfetto.ParseFromString(out));
  CHECK(vorn_runtime::testing::perfetto_tracks(perfetto) == expected);
  // Lanes past the tracks a trace holds are refused, and nothing written.
  out.clear();
  // Two tracks are left below the limit and the slices need three, so only the last lane is too
  // many; the whole track is refused all the same.
  const auto refused = vorn_exporters::write_perfetto_track(
      sink, vorn_exporters::MAX_PERFETTO_TRACKS - 2, "syncs", "Pod", slices);
  REQUIRE_FALSE(refused.has_value());
  CHECK(to_string(refused.error()) ==
        "the track syncs takes 3 lanes, past the 50000 tracks a trace holds");
  // The lanes are counted before anything reaches the sink, so a refusal leaves no half-written
  // track behind.
  CHECK(out.empty());

  out.clear();
  // The constructor writes the file's head, each track adds profiles and finish adds the shared
  // frames; the output parses as JSON only after finish.
  vorn_exporters::SpeedscopeTrace profiles(sink, "pod", TimeUnit::Nanoseconds);
  profiles.track("", "syncs", slices);
  profiles.finish();
  CHECK(vorn_runtime::testing::speedscope_tracks(nlohmann::json::parse(out)) ==
        without_empty(expected));

  out.clear();
  vorn_exporters::ChromeTrace chrome(sink, 1'000'000'000, TimeUnit::Nanoseconds);
  chrome.process(1, "pod", std::nullopt);
  // The same three lanes as in Perfetto, as all formats are to lay out slices alike.
  CHECK(chrome.track(1, 1, "syncs", 0, "Pod", slices) == 3u);
  chrome.finish();
  const auto chrome_tracks = vorn_runtime::testing::chrome_tracks(nlohmann::json::parse(out));
  for (const auto& [name, on_track] : without_empty(expected)) {
    INFO(name);
    // Compared through check_drawn_as and not with ==, since Chrome durations may be written a
    // nanosecond short.
    check_drawn_as(chrome_tracks.at("pod / " + name), on_track);
  }
  // The loop only looks up the tracks it expects; the count shows that there are no others.
  CHECK(chrome_tracks.size() == expected.size());
}

TEST_CASE("every step is drawn with its own start and end wherever the board lies on the time, "
          "in every trace format",
          "[timeline]") {
  // A board of a pod starts later than 0, and a slow clock's board far
  // later: speedscope shifts each track to 0 in doubles, where back-to-back
  // steps must stay in order.
  const auto placement =
      GENERATE((vorn_timeline::Placement{}), (vorn_timeline::Placement{.offset = 26'434}),
               (vorn_timeline::Placement{.offset = 123'456.4}),
               (vorn_timeline::Placement{.offset = 7.5e12, .scale = 1.0000003}));
  // The test runs once for each placement above, and a failure would not otherwise say which one
  // it was.
  INFO("offset " << placement.offset);
  const Fixture fixture({}, ProfileGranularity::Step, 32, 3);
  const auto timeline = fixture.timeline(TimeUnit::Nanoseconds, placement);
  const std::vector<vorn_timeline::PathSlice> path{
      {0, timeline.run_cycles() / 2, 1, "first"},
      {timeline.run_cycles() / 2, timeline.run_cycles(), 2, "second"}};
  perfetto::protos::Trace perfetto;
  REQUIRE(perfetto.ParseFromString(written(timeline, vorn_exporters::write_perfetto_trace, path)));
  // The slices read back from Perfetto are the reference for the two other formats.
  const auto expected = every_slice(vorn_runtime::testing::perfetto_tracks(perfetto));
  std::size_t steps = 0;
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    // Steps that take no time are not counted, as the comparison leaves them out.
    steps += static_cast<std::size_t>(std::count_if(
        spans->begin(), spans->end(), [](const auto& span) { return span.end > span.start; }));
  }
  const auto phases = std::count_if(timeline.board().begin(), timeline.board().end(),
                                    [](const auto& span) { return span.end > span.start; });
  // Holds the reference itself against the timeline; otherwise a slice missing from all three
  // formats would go unnoticed.
  CHECK(expected.size() == steps + static_cast<std::size_t>(phases) + path.size());
  CHECK(every_slice(vorn_runtime::testing::speedscope_tracks(nlohmann::json::parse(
            written(timeline, vorn_exporters::write_speedscope_trace, path)))) == expected);
  check_drawn_as(every_slice(vorn_runtime::testing::chrome_tracks(nlohmann::json::parse(
                     written(timeline, vorn_exporters::write_chrome_trace, path)))),
                 expected);
}

TEST_CASE("a speedscope profile shares one frame per name and draws each tile's steps",
          "[timeline][speedscope]") {
  const Fixture fixture({}, ProfileGranularity::Step, 8);
  const auto timeline = fixture.timeline();
  const auto file =
      nlohmann::json::parse(written(timeline, vorn_exporters::write_speedscope_trace));
  const auto tracks = vorn_runtime::testing::speedscope_tracks(file);
  std::set<std::string> names;
  // Collects each name that needs a frame, board phases and steps alike, so the number of frames
  // can be checked exactly.
  for (const auto& span : timeline.board()) {
    names.insert(vorn_exporters::board_span_name(span));
  }
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto& tile = timeline.tiles()[index];
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    std::vector<DrawnSlice> steps;
    for (std::size_t step = 0; step < spans->size(); ++step) {
      // Added even for a step that takes no time: its name still gets a frame, although the step
      // is missing from the slices compared below.
      names.insert(std::string(tile.steps[step].operation));
      if ((*spans)[step].end > (*spans)[step].start) {
        steps.push_back(
            {(*spans)[step].start, (*spans)[step].end, std::string(tile.steps[step].operation)});
      }
    }
    CHECK(tracks.at(vorn_exporters::tile_track_name(tile)) == steps);
  }
  // Steps of one name on every tile are one frame, so that speedscope adds
  // up their time.
  CHECK(file["shared"]["frames"].size() == names.size());
  // For each frame number, the names of the profiles that use it.
  std::map<std::size_t, std::set<std::string>> profiles_of_frame;
  for (const auto& profile : file["profiles"]) {
    for (const auto& event : profile["events"]) {
      profiles_of_frame[event["frame"].get<std::size_t>()].insert(profile["name"]);
    }
  }
  // More than 2 profiles must share some frame, which holds only if frames are numbered for the
  // file and not for each profile.
  CHECK(std::any_of(profiles_of_frame.begin(), profiles_of_frame.end(),
                    [](const auto& entry) { return entry.second.size() > 2; }));
  CHECK(tracks.size() == timeline.tiles().size() + timeline.board_lanes());
  CHECK(file["profiles"][0]["unit"] == "nanoseconds");
  // Speedscope has no unit for cycles, so they are written with "none".
  CHECK(nlohmann::json::parse(
            written(fixture.timeline(TimeUnit::Cycles),
                    vorn_exporters::write_speedscope_trace))["profiles"][0]["unit"] == "none");
}

TEST_CASE("board spans and lanes are named for both trace formats", "[timeline]") {
  using vorn_model::PhaseKind;
  // The 2 is the epoch. It is set for all kinds but appears in the name of an Exchange only.
  const auto span = [](std::uint32_t phase, PhaseKind kind, std::string kernel) {
    return vorn_timeline::BoardSpan{phase, 2, kind, std::move(kernel), 0, 1, 0};
  };
  CHECK(vorn_exporters::board_span_name(span(5, PhaseKind::Compute, "gemm")) ==
        "phase 5 \xc2\xb7 Compute \xc2\xb7 gemm");
  // Without a kernel the name ends after the kind, with no separator left over.
  CHECK(vorn_exporters::board_span_name(span(5, PhaseKind::Compute, "")) ==
        "phase 5 \xc2\xb7 Compute");
  CHECK(vorn_exporters::board_span_name(span(6, PhaseKind::Exchange, "")) ==
        "phase 6 \xc2\xb7 Exchange epoch 2");
  // A kind that is not known is shown as "Phase".
  CHECK(vorn_exporters::board_span_name(span(9, PhaseKind::Unknown, "")) ==
        "phase 9 \xc2\xb7 Phase");
  // Lane 0 has the bare name; later lanes are told apart by their number.
  CHECK(vorn_exporters::board_lane_name(0) == "board phases");
  CHECK(vorn_exporters::board_lane_name(3) == "board phases (overlap 3)");
}

// The counters are written as the device gave them, wrapped, while the cycles are the true length:
// a step from 0xfffffff0 to 0x10 shows those two numbers and 32 cycles.
TEST_CASE("the decode JSON holds each step's raw counters and unwrapped cycles",
          "[timeline][json]") {
  vorn_workload::DeviceOptions device;
  device.start_cycle = 0xffff'ff00u;
  device.boundary_samples = false;
  const Fixture fixture(device);
  const auto timeline = fixture.timeline(TimeUnit::Cycles);
  // Not in ascending order, so the check also shows that the report follows the caller's order and
  // not the timeline's.
  const std::vector<std::size_t> chosen{4, 1};
  std::string out;
  REQUIRE(vorn_exporters::write_decode_json(timeline, chosen, vorn_text::append_to(out)));
  const auto report = nlohmann::json::parse(out);
  CHECK(report["clock_hz"] == fixture.run.clock_hz);
  CHECK(report["granularity"] == "step");
  REQUIRE(report["tiles"].size() == chosen.size());
  bool wrapped = false;
  for (std::size_t at = 0; at < chosen.size(); ++at) {
    const auto& tile = timeline.tiles()[chosen[at]];
    const auto& json = report["tiles"][at];
    CHECK(json["logical_tile"] == tile.logical_tile);
    CHECK(json["physical_tile"] == tile.physical_tile);
    const auto counters = timeline.run().counters(chosen[at]);
    const auto spans = timeline.spans(chosen[at]);
    REQUIRE(counters.has_value());
    REQUIRE(spans.has_value());
    REQUIRE(json["samples"].size() == tile.steps.size());
    for (std::size_t step = 0; step < tile.steps.size(); ++step) {
      const auto& sample = json["samples"][step];
      CHECK(sample["local_index"] == tile.steps[step].local_index);
      CHECK(sample["kind"] == vorn_package::to_string(tile.steps[step].kind));
      CHECK(sample["operation"] == tile.steps[step].operation);
      CHECK(sample["start_cycle"] == (*counters)[step].start);
      CHECK(sample["end_cycle"] == (*counters)[step].end);
      CHECK(sample["cycles"] == (*spans)[step].end_cycle - (*spans)[step].start_cycle);
      // An end below its start means that the counter wrapped within this step.
      wrapped = wrapped || (*counters)[step].end < (*counters)[step].start;
    }
  }
  // At least one step must contain the wrap, or raw and unwrapped values would never have differed
  // within a step.
  CHECK(wrapped);
}

// Chrome viewers nest an event that starts before the previous one on its thread has ended. The
// test adds start and duration in doubles, as they do, and allows no such overlap.
TEST_CASE("every tile nests at depth 1 as a viewer that adds doubles reads it",
          "[timeline][chrome]") {
  const Fixture fixture({}, ProfileGranularity::Phase, 12);
  const auto timeline = fixture.timeline();
  std::size_t zero_length = 0;
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    for (const auto& span : *spans) {
      zero_length += span.start == span.end ? 1 : 0;
    }
  }
  // Required before the board's spans are added, so that the tiles alone are known to have steps
  // of no time.
  REQUIRE(zero_length > 0);
  for (const auto& span : timeline.board()) {
    zero_length += span.start == span.end ? 1 : 0;
  }
  const auto trace = nlohmann::json::parse(written(timeline, vorn_exporters::write_chrome_trace));
  std::map<std::int64_t, double> thread_end;
  std::size_t instants = 0;
  for (const auto& event : trace["traceEvents"]) {
    // What takes no time is written as an instant on its thread ("t") and without a duration; it
    // takes no part in the order checked below.
    if (event["ph"] == "i") {
      ++instants;
      CHECK(event["s"] == "t");
      CHECK_FALSE(event.contains("dur"));
      continue;
    }
    if (event["ph"] != "X") {
      continue;
    }
    const auto thread = event["tid"].get<std::int64_t>();
    const double start = event["ts"].get<double>();
    const double duration = event["dur"].get<double>();
    CHECK(duration > 0);
    // Within a thread, events come in time order and none starts before the
    // previous one ends: nothing nests.
    CHECK(start >= thread_end[thread]);
    // A thread seen for the first time starts from 0, the value a new map entry gets.
    thread_end[thread] = start + duration;
  }
  // Tile steps and board spans of no time each give exactly one instant; none is dropped or drawn
  // with a made-up length.
  CHECK(instants == zero_length);
}

// Writes one pod track and the same timeline as two boards into one trace. Only the slot and the
// name differ, so any id that did not depend on the slot would collide.
TEST_CASE("boards of one Perfetto trace keep their tracks and sequences apart",
          "[timeline][perfetto]") {
  const Fixture fixture({}, ProfileGranularity::Phase);
  const auto timeline = fixture.timeline();
  std::string out;
  const vorn_timeline::Sink sink = [&](std::string_view bytes) { out.append(bytes); };
  const std::vector<vorn_exporters::TraceSlice> slices{{0, 100, "first", {{"board", 1}}},
                                                       {100, 250, "second \"<", {}}};
  // The second slice starts at 100, where the first ends, so one lane is enough.
  REQUIRE(vorn_exporters::write_perfetto_track(sink, 0, "pod synchronizations", "Pod", slices) ==
          1u);
  // Slot 0 belongs to the pod's track above, so board 0 gets slot 1 and board 1 slot 2.
  for (const std::uint32_t slot : {1u, 2u}) {
    REQUIRE(vorn_exporters::write_perfetto_board(timeline, sink, {}, slot,
                                                 "board " + std::to_string(slot - 1))
                .has_value());
  }
  perfetto::protos::Trace trace;
  REQUIRE(trace.ParseFromString(out));
  std::map<std::uint64_t, std::string> tracks;
  std::map<std::uint32_t, std::uint64_t> track_of_sequence;
  std::map<std::uint64_t, std::size_t> slices_on_track;
  for (const auto& packet : trace.packet()) {
    if (packet.has_track_descriptor()) {
      const auto& track = packet.track_descriptor();
      // Each track is described once, its parent before it.
      CHECK(tracks.emplace(track.uuid(), track.name()).second);
      if (track.has_parent_uuid()) {
        CHECK(tracks.contains(track.parent_uuid()));
      }
      continue;
    }
    const auto sequence = packet.trusted_packet_sequence_id();
    if (packet.sequence_flags() == 1) {
      // A sequence starts once, on one track.
      CHECK(
          track_of_sequence
              .emplace(sequence, packet.trace_packet_defaults().track_event_defaults().track_uuid())
              .second);
    }
    // An event on a sequence that has not yet been started would have no track.
    REQUIRE(track_of_sequence.contains(sequence));
    // Only begin events are counted, so each slice counts once.
    slices_on_track[track_of_sequence[sequence]] +=
        packet.track_event().type() == perfetto::protos::TrackEvent::TYPE_SLICE_BEGIN ? 1u : 0u;
  }
  // The pod's track, then for each of the two boards its root, lanes and tiles. With an empty path
  // neither board has a critical path track.
  CHECK(tracks.size() == 1 + 2 * (1 + timeline.board_lanes() + timeline.tiles().size()));
  std::set<std::uint64_t> sequence_tracks;
  for (const auto& [sequence, track] : track_of_sequence) {
    CHECK(tracks.contains(track));
    // No two sequences may write to one track, or their slices would mix.
    CHECK(sequence_tracks.insert(track).second);
  }
  std::size_t steps = 0;
  for (std::size_t tile = 0; tile < timeline.tiles().size(); ++tile) {
    steps += timeline.tiles()[tile].steps.size();
  }
  std::size_t on_tiles = 0;
  for (const auto& [track, count] : slices_on_track) {
    on_tiles += tracks.at(track).starts_with("tile ") ? count : 0;
  }
  // Twice the steps, as the same timeline was written for both boards. Were tiles of the two
  // boards to share tracks, the checks on ids above would have failed first.
  CHECK(on_tiles == 2 * steps);
  const auto pod = std::find_if(tracks.begin(), tracks.end(), [](const auto& entry) {
    return entry.second == "pod synchronizations";
  });
  REQUIRE(pod != tracks.end());
  CHECK(slices_on_track[pod->first] == 2);
}
