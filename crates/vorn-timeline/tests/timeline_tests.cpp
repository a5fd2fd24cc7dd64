// The timeline: counters unwrapped and converted without drift, the clock's
// rule, and the board's phases on lanes that nest.
#include <vorn/testing/timeline_fixture.hpp>
#include <vorn/timeline.hpp>

#include <catch2/catch.hpp>

#include <algorithm>
#include <map>

namespace {

using vorn_runtime::CounterPair;
using vorn_runtime::ProfileGranularity;
using vorn_timeline::CounterFormat;
using vorn_timeline::TimeUnit;
using Fixture = vorn_runtime::testing::TimelineFixture;

} // namespace

TEST_CASE("counters unwrap across the 32-bit wrap and run backwards only as an error",
          "[timeline]") {
  // At 1 GHz one cycle is one nanosecond, so the cycles and the times of a span must be equal.
  const auto clock = vorn_timeline::Clock::make(1'000'000'000, TimeUnit::Nanoseconds);
  REQUIRE(clock.has_value());
  // The counter wraps inside the second step: from 0xfffffffa to 6 is 12 cycles. With 10 cycles on
  // either side the steps end at 10, 22 and 32.
  const std::vector<CounterPair> wrapping{
      {0xffff'fff0u, 0xffff'fffau}, {0xffff'fffau, 0x0000'0006u}, {0x0000'0006u, 0x0000'0010u}};
  const auto spans = vorn_timeline::unwrap_counters(wrapping, CounterFormat::Pair, *clock);
  REQUIRE(spans.has_value());
  CHECK((*spans)[0] == vorn_timeline::Span{0, 10, 0, 10});
  CHECK((*spans)[1] == vorn_timeline::Span{10, 22, 10, 22});
  CHECK((*spans)[2] == vorn_timeline::Span{22, 32, 22, 32});

  struct Case {
    std::vector<CounterPair> counters;
    CounterFormat format;
    std::string error;
  };
  // A counter can go back between two steps or within one, and the message must say which. The
  // step from 0 to 0x80000000 is exactly 2^31 cycles, the shortest that is refused; the one from
  // 0xffff0000 to 0x7fff0000 has the same length but crosses the wrap.
  const std::vector<Case> refused{
      {{{100, 200}, {150, 300}},
       CounterFormat::Pair,
       "the cycle counter runs backwards from 200 at the end of step 0 to 150 at the start of "
       "step 1"},
      {{{100, 200}, {300, 250}},
       CounterFormat::Pair,
       "the cycle counter runs backwards within step 1, from 300 at its start to 250 at its end"},
      {{{0, 0x8000'0000u}}, CounterFormat::Pair, "runs backwards within step 0"},
      // Shared boundaries: the read after 200 is 150, which is a step of
      // 2^32 - 50 cycles if read forwards.
      {{{100, 200}, {200, 150}},
       CounterFormat::Boundary,
       "the cycle counter runs backwards within step 1, from 200 at its start to 150 at its end"},
      {{{0, 0x8000'0000u}}, CounterFormat::Boundary, "runs backwards within step 0"},
      {{{0xffff'0000u, 0x7fff'0000u}}, CounterFormat::Boundary, "2^31 cycles or more"},
  };
  for (const auto& test : refused) {
    const auto result = vorn_timeline::unwrap_counters(test.counters, test.format, *clock);
    // The error may be read just when there is no value, so the test must stop here if the
    // counters were accepted.
    REQUIRE_FALSE(result.has_value());
    // The expected texts are fragments, since the full message goes on with the difference and,
    // for shared boundaries, the format.
    CHECK_THAT(to_string(result.error()), Catch::Contains(test.error));
  }
  // The longest step either format can hold is 2^31 - 1 cycles, across a wrap.
  for (const auto format : {CounterFormat::Boundary, CounterFormat::Pair}) {
    // 0x7ffffeff - 0xffffff00 is 0x7fffffff modulo 2^32, one cycle below the refused length.
    const std::vector<CounterPair> longest{{0xffff'ff00u, 0x7fff'feffu}};
    const auto read = vorn_timeline::unwrap_counters(longest, format, *clock);
    REQUIRE(read.has_value());
    CHECK((*read)[0].end_cycle == 0x7fff'ffffu);
  }
}

TEST_CASE("times that do not fit in 64-bit nanoseconds are refused, not wrapped", "[timeline]") {
  // Ten steps of 0x7fff0000 cycles each: 2.1 * 10^10 cycles, 2.1 * 10^19 ns at 1 Hz.
  std::vector<CounterPair> counters;
  // The raw counter is meant to wrap on its way through the ten steps, as a tile's counter does;
  // each step is still below 2^31 cycles and so valid by itself.
  std::uint32_t counter = 0;
  for (int step = 0; step < 10; ++step) {
    counters.push_back({counter, counter + 0x7fff'0000u});
    counter += 0x7fff'0000u;
  }
  // 1 Hz lies below MIN_CLOCK_HZ, but Clock::make refuses no clock except 0 Hz, which lets the
  // test reach the limit in a few steps.
  const auto slow = vorn_timeline::Clock::make(1, TimeUnit::Nanoseconds);
  REQUIRE(slow.has_value());
  // The limit at 1 Hz is 18446744073 cycles. Eight steps end at 17179344896 and fit; the ninth
  // ends at 19326763008 and is refused.
  const auto refused = vorn_timeline::unwrap_counters(counters, CounterFormat::Boundary, *slow);
  REQUIRE_FALSE(refused.has_value());
  CHECK_THAT(to_string(refused.error()), Catch::Contains("beyond 2^64 nanoseconds at 1 Hz"));
  const auto in_cycles = vorn_timeline::Clock::make(1, TimeUnit::Cycles);
  REQUIRE(in_cycles.has_value());
  // The same counters pass when times are in cycles, so it is the conversion that was refused and
  // not the counters.
  CHECK(vorn_timeline::unwrap_counters(counters, CounterFormat::Boundary, *in_cycles));
  for (const std::uint64_t clock_hz :
       std::vector<std::uint64_t>{1, 3, 1330000000, ~std::uint64_t{0}}) {
    const auto clock = vorn_timeline::Clock::make(clock_hz, TimeUnit::Nanoseconds);
    REQUIRE(clock.has_value());
    // Together with the check below, this shows that the limit is exact: its own time fits and
    // that of one cycle more does not.
    CHECK(vorn_timeline::nanoseconds(clock->max_cycles(), clock_hz).has_value());
    // At 1.33 GHz and above the limit is the largest 64-bit number, and adding one would wrap to
    // 0, whose time fits. The second check therefore runs for 1 and 3 Hz.
    if (clock->max_cycles() < ~0ull) {
      CHECK_FALSE(vorn_timeline::nanoseconds(clock->max_cycles() + 1, clock_hz).has_value());
    }
  }
}

TEST_CASE("cycles become nanoseconds without drift, and 0 Hz only counts cycles", "[timeline]") {
  struct Case {
    std::uint64_t clock_hz;
    std::uint64_t cycles;
    std::uint64_t nanoseconds;
  };
  // The most whole seconds whose nanoseconds fit in 64 bits: 18446744073.
  constexpr std::uint64_t LARGE = ~0ull / 1'000'000'000;
  // A full second of 1.33 * 10^9 cycles must give exactly 10^9 ns, which a sum of rounded cycle
  // times would miss. 133 and 134 cycles both give 100 ns, as 100.75 is rounded down.
  for (const auto& test : std::vector<Case>{{1'330'000'000, 1'330'000'000, 1'000'000'000},
                                            {1'330'000'000, 133, 100},
                                            {1'330'000'000, 134, 100},
                                            {3, 1, 333'333'333},
                                            {1, LARGE, LARGE * 1'000'000'000}}) {
    const auto clock = vorn_timeline::Clock::make(test.clock_hz, TimeUnit::Nanoseconds);
    REQUIRE(clock.has_value());
    CHECK(clock->time(test.cycles) == test.nanoseconds);
  }
  CHECK_FALSE(vorn_timeline::Clock::make(0, TimeUnit::Nanoseconds).has_value());
  const auto cycles = vorn_timeline::Clock::make(0, TimeUnit::Cycles);
  REQUIRE(cycles.has_value());
  // Without a frequency the count itself is the time.
  CHECK(cycles->time(77) == 77);
}

TEST_CASE("the board's phases span all tiles and their lanes nest", "[timeline]") {
  const Fixture fixture({}, ProfileGranularity::Phase, 12);
  const auto timeline = fixture.timeline();
  // Works the extents out again with a plain lookup per step, without the remembered entry that
  // the build uses, so a mistake in that shortcut would show as a difference.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, std::uint64_t>>
      expected;
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    for (std::size_t step = 0; step < spans->size(); ++step) {
      const auto& profile_step = timeline.tiles()[index].steps[step];
      // A new entry starts with this step's own times, so the min and max below change nothing the
      // first time.
      auto [entry, added] = expected.try_emplace({profile_step.phase, profile_step.epoch},
                                                 (*spans)[step].start, (*spans)[step].end);
      entry->second.first = std::min(entry->second.first, (*spans)[step].start);
      entry->second.second = std::max(entry->second.second, (*spans)[step].end);
    }
  }
  // Equal sizes rule out a phase missing from the board; in the loop, at() throws for a phase the
  // samples do not have.
  REQUIRE(timeline.board().size() == expected.size());
  std::map<std::uint32_t, std::uint64_t> lane_end;
  for (const auto& span : timeline.board()) {
    CHECK(std::pair{span.start, span.end} == expected.at({span.phase, span.epoch}));
    // The map gives 0 for a lane not seen before, so its first span passes. The board is sorted by
    // start, so comparing with the previous end on the same lane is enough to show that no two
    // spans there overlap.
    CHECK(span.start >= lane_end[span.lane]);
    lane_end[span.lane] = span.end;
  }
}

TEST_CASE("the run's length is the last tile's last counter read", "[timeline]") {
  const Fixture fixture;
  const auto timeline = fixture.timeline(TimeUnit::Cycles);
  // Looks at every span of every tile, while the build takes the last span of a tile; the two
  // agree because positions do not decrease.
  std::uint64_t last = 0;
  for (std::size_t index = 0; index < timeline.tiles().size(); ++index) {
    const auto spans = timeline.spans(index);
    REQUIRE(spans.has_value());
    for (const auto& span : *spans) {
      last = std::max(last, span.end_cycle);
    }
  }
  // Without this, a fixture with no samples would pass by comparing 0 with 0.
  CHECK(last > 0);
  CHECK(timeline.run_cycles() == last);
}

TEST_CASE("the clock's rule: a run's clock lies in its range", "[timeline][clock]") {
  CHECK(vorn_timeline::nanoseconds(1330, 1'330'000'000) == 1000u);
  // At 1 GHz the whole 64-bit range still fits. One hertz less makes the largest count's time
  // longer than 2^64 ns, so the next line expects no value.
  CHECK(vorn_timeline::nanoseconds(~std::uint64_t{0}, 1'000'000'000) == ~std::uint64_t{0});
  CHECK_FALSE(vorn_timeline::nanoseconds(~std::uint64_t{0}, 999'999'999));
  CHECK_FALSE(vorn_timeline::nanoseconds(5, 0));
  // Both ends of the range are allowed clocks.
  for (const std::uint64_t good :
       {vorn_timeline::MIN_CLOCK_HZ, std::uint64_t{1'330'000'000}, vorn_timeline::MAX_CLOCK_HZ}) {
    CHECK_FALSE(vorn_timeline::clock_problem(good));
  }
  REQUIRE(vorn_timeline::clock_problem(0));
  CHECK_THAT(*vorn_timeline::clock_problem(0), Catch::Contains("0 Hz"));
  // The values just outside either end, 999 Hz and 10^12 + 1 Hz, catch a comparison that is off by
  // one.
  for (const std::uint64_t bad : {std::uint64_t{1}, vorn_timeline::MIN_CLOCK_HZ - 1,
                                  vorn_timeline::MAX_CLOCK_HZ + 1, ~std::uint64_t{0}}) {
    REQUIRE(vorn_timeline::clock_problem(bad));
    CHECK_THAT(*vorn_timeline::clock_problem(bad),
               Catch::Contains(std::to_string(bad) + " Hz, outside the range of 1000 to "
                                                     "1000000000000 Hz"));
  }
}

TEST_CASE("a run tile without a program is refused by name", "[timeline]") {
  Fixture fixture;
  // Changed before the model is built from the run, so the model sees tile 2 under a number that
  // the program does not have.
  fixture.run.tiles[2].logical_tile = 40;
  const vorn_model::RunModel loaded(*fixture.program, fixture.run,
                                    vorn_model::CompactProfile::of(fixture.profiles));
  // With times in cycles the clock cannot be what fails, which leaves the missing program as the
  // cause.
  const auto timeline = vorn_timeline::Timeline::build(loaded, TimeUnit::Cycles);
  REQUIRE_FALSE(timeline.has_value());
  // The whole message is compared: it gives the tile's place in the run as well as its logical
  // number, which differ here.
  CHECK(to_string(timeline.error()) == "run tile 2 is logical tile 40, which has no program");
}
