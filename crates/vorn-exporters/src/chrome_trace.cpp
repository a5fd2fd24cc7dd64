// Chrome trace JSON, as the Perfetto UI, chrome://tracing and speedscope read
// it: one process for the board, a thread per tile and per board lane, and a
// complete ("X") event per sample, or an instant ("i") event for a sample that
// takes no time. Times are written from integer nanoseconds as microseconds
// with exactly three decimals, and durations as end minus start in the same
// integers, shortened by a nanosecond where a viewer that adds start and
// duration as doubles, on the trace's times or on times it shifted to start
// its track at 0, would otherwise see back-to-back steps overlap. The file's
// first times are 0 (every tile starts there), so a viewer that shifts the
// whole file shifts it by nothing.
#include "batches.hpp"

#include <vorn/exporters.hpp>
#include <vorn/json_writer.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace vorn_exporters {

// The writers work on the time model's records throughout.
using namespace vorn_timeline;
namespace {

using vorn_text::InvalidUtf8;
using vorn_text::JsonWriter;

constexpr std::uint64_t BOARD_PROCESS = 1;
/// Board lanes come after every possible tile's thread id.
constexpr std::uint64_t FIRST_LANE_THREAD = 100'000;
/// The critical path's track, just before the board lanes.
constexpr std::uint64_t PATH_THREAD = FIRST_LANE_THREAD - 1;

/// Microseconds with three decimals from integer nanoseconds.
void write_microseconds(JsonWriter& json, std::uint64_t nanoseconds) {
  json.number(nanoseconds / 1000);
  const auto fraction = nanoseconds % 1000;
  char digits[5] = {'.', static_cast<char>('0' + fraction / 100),
                    static_cast<char>('0' + fraction / 10 % 10),
                    static_cast<char>('0' + fraction % 10), '\0'};
  json.raw(std::string_view(digits, 4));
}

void write_signed(JsonWriter& json, std::int64_t value) {
  if (value < 0) {
    json.raw("-");
  }
  json.number(value < 0 ? 0 - static_cast<std::uint64_t>(value)
                        : static_cast<std::uint64_t>(value));
}

void write_thread_metadata(JsonWriter& json, std::uint64_t process, std::uint64_t thread,
                           std::string_view name, std::int64_t sort_index) {
  json.raw(",\n{\"ph\":\"M\",\"pid\":");
  json.number(process);
  json.raw(",\"tid\":");
  json.number(thread);
  json.raw(",\"name\":\"thread_name\",\"args\":{\"name\":");
  json.string(name);
  json.raw("}},\n{\"ph\":\"M\",\"pid\":");
  json.number(process);
  json.raw(",\"tid\":");
  json.number(thread);
  json.raw(",\"name\":\"thread_sort_index\",\"args\":{\"sort_index\":");
  write_signed(json, sort_index);
  json.raw("}}");
}

/// How viewers read a track's times, and so the durations to write on it.
/// A decimal text of n / 1000 reads as the double nearest to it, which is
/// what dividing in doubles gives. Perfetto and chrome://tracing add start
/// and duration as read; speedscope first subtracts, in doubles, the start of
/// the track's first complete event from every start on the track, then adds
/// the duration. Either way an event must end no later than the next begins,
/// or the viewer nests the next inside it.
class TrackTimes {
public:
  /// The duration to write for [start, end): end minus start, less a
  /// nanosecond or so where a viewer would otherwise end the event after
  /// `end`, or, with `strictly`, at `end`: speedscope opens an event of the
  /// same name and arguments that starts where another ends before it closes
  /// that one. 0 is an instant event, which speedscope does not see.
  std::uint64_t duration(std::uint64_t start, std::uint64_t end, bool strictly) {
    const double origin = as_read(origin_.value_or(start));
    const double read_start = as_read(start);
    const double shifted_start = read_start - origin;
    const double read_end = as_read(end);
    const double shifted_end = read_end - origin;
    const auto fits = [&](std::uint64_t duration) {
      const double length = as_read(duration);
      return strictly ? read_start + length < read_end && shifted_start + length < shifted_end
                      : read_start + length <= read_end && shifted_start + length <= shifted_end;
    };
    std::uint64_t duration = end - start;
    if (!fits(duration)) {
      // The sums grow with the duration, so the longest that fits is found
      // by halving: at most 64 steps, however far apart doubles are here.
      std::uint64_t low = 0;
      std::uint64_t high = duration;
      while (high - low > 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
      }
      duration = low;
    }
    if (duration != 0 && !origin_) {
      origin_ = start;
    }
    return duration;
  }

private:
  static double as_read(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1000.0;
  }
  std::optional<std::uint64_t> origin_;
};

/// An event as a complete ("X") event, or an instant ("i") event on its
/// thread when it takes no time as written, since viewers nest a zero-length
/// complete event inside its neighbour and draw the track deeper.
void write_event(JsonWriter& json, TrackTimes& times, std::uint64_t process, std::uint64_t thread,
                 std::uint64_t start, std::uint64_t end, std::string_view name,
                 std::string_view category, bool strictly = false) {
  const std::uint64_t duration = times.duration(start, end, strictly);
  json.raw(duration == 0 ? ",\n{\"ph\":\"i\",\"s\":\"t\",\"pid\":" : ",\n{\"ph\":\"X\",\"pid\":");
  json.number(process);
  json.raw(",\"tid\":");
  json.number(thread);
  json.raw(",\"ts\":");
  write_microseconds(json, start);
  if (duration != 0) {
    json.raw(",\"dur\":");
    write_microseconds(json, duration);
  }
  json.raw(",\"name\":");
  json.string(name);
  json.raw(",\"cat\":");
  json.string(category);
}

/// The arguments every step's event has before its metadata entries.
constexpr std::array<std::string_view, 5> STEP_ARGUMENTS{"step", "phase", "epoch", "cycles",
                                                         "kernel"};

bool is_used(std::span<const std::string_view> used, std::string_view name) {
  return std::find(used.begin(), used.end(), name) != used.end();
}

/// A tile's events; argument names that repeat get " #2", " #3", ... so that
/// no metadata entry is lost in the JSON object. A step has a handful of
/// names, so they are compared in a list, and a name is made only for a
/// repeat.
void write_tile(std::string& out, std::uint64_t process, const Timeline& timeline,
                std::size_t index, std::span<const Span> spans) {
  JsonWriter json(out, InvalidUtf8::Replace);
  const auto& tile = timeline.tiles()[index];
  const std::uint64_t thread = std::uint64_t{tile.logical_tile} + 1;
  write_thread_metadata(json, process, thread, tile_track_name(tile), tile.logical_tile);
  std::vector<std::string_view> used;
  // Names made for repeats; a deque keeps them where the views see them.
  std::deque<std::string> renamed;
  // Each step's arguments tell it from its neighbours (its number on the
  // tile), so none ends strictly before the next.
  TrackTimes times;
  for (std::size_t step_index = 0; step_index < spans.size(); ++step_index) {
    const auto& step = tile.steps[step_index];
    const auto& span = spans[step_index];
    write_event(json, times, process, thread, span.start, span.end, step.operation,
                vorn_package::to_string(step.kind));
    json.raw(",\"args\":{\"step\":");
    json.number(step.local_index);
    json.raw(",\"phase\":");
    json.number(step.phase);
    json.raw(",\"epoch\":");
    json.number(step.epoch);
    json.raw(",\"cycles\":");
    json.number(span.end_cycle - span.start_cycle);
    if (!step.kernel.empty()) {
      json.raw(",\"kernel\":");
      json.string(step.kernel);
    }
    used.assign(STEP_ARGUMENTS.begin(), STEP_ARGUMENTS.end());
    renamed.clear();
    for (const auto& entry : step.metadata) {
      std::string_view name = entry.name;
      for (unsigned copy = 2; is_used(used, name); ++copy) {
        if (copy == 2) {
          renamed.emplace_back();
        }
        renamed.back() = std::string(entry.name) + " #" + std::to_string(copy);
        name = renamed.back();
      }
      json.raw(",");
      json.string(name);
      json.raw(":");
      json.string(entry.value);
      used.push_back(name);
    }
    json.raw("}}");
  }
  json.flush();
}

} // namespace

ChromeTrace::ChromeTrace(const Sink& sink, std::uint64_t clock_hz, TimeUnit unit) : sink_(sink) {
  std::string head;
  JsonWriter json(head, InvalidUtf8::Replace);
  json.raw("{\"displayTimeUnit\":\"ns\",\"otherData\":{\"generator\":\"vorn\",\"clock_hz\":");
  json.number(clock_hz);
  json.raw(",\"time_unit\":");
  json.string(unit == TimeUnit::Cycles ? "cycles" : "ns");
  json.raw("},\"traceEvents\":[\n");
  json.flush();
  sink_(head);
}

void ChromeTrace::process(std::uint64_t process, std::string_view name,
                          std::optional<std::int64_t> sort_index) {
  std::string out;
  JsonWriter json(out, InvalidUtf8::Replace);
  json.raw(started_ ? ",\n{\"ph\":\"M\",\"pid\":" : "{\"ph\":\"M\",\"pid\":");
  started_ = true;
  json.number(process);
  json.raw(",\"name\":\"process_name\",\"args\":{\"name\":");
  json.string(name);
  json.raw("}}");
  if (sort_index) {
    json.raw(",\n{\"ph\":\"M\",\"pid\":");
    json.number(process);
    json.raw(",\"name\":\"process_sort_index\",\"args\":{\"sort_index\":");
    write_signed(json, *sort_index);
    json.raw("}}");
  }
  json.flush();
  sink_(out);
}

std::uint32_t ChromeTrace::track(std::uint64_t process, std::uint64_t thread, std::string_view name,
                                 std::int64_t sort_index, std::string_view category,
                                 std::span<const TraceSlice> slices) {
  const auto lanes = slice_lanes(slices);
  std::string out;
  JsonWriter json(out, InvalidUtf8::Replace);
  for (std::uint32_t lane = 0; lane < lanes.size(); ++lane) {
    write_thread_metadata(json, process, thread + lane, lane_name(name, lane), sort_index + lane);
    TrackTimes times;
    const auto& on_lane = lanes[lane];
    for (std::size_t index = 0; index < on_lane.size(); ++index) {
      const auto& slice = on_lane[index];
      const bool same_as_next =
          index + 1 < on_lane.size() && on_lane[index + 1].start == slice.end &&
          on_lane[index + 1].name == slice.name && on_lane[index + 1].args == slice.args;
      write_event(json, times, process, thread + lane, slice.start, slice.end, slice.name, category,
                  same_as_next);
      json.raw(",\"args\":{");
      for (std::size_t argument = 0; argument < slice.args.size(); ++argument) {
        json.raw(argument == 0 ? "" : ",");
        json.string(slice.args[argument].first);
        json.raw(":");
        json.number(slice.args[argument].second);
      }
      json.raw("}}");
    }
  }
  json.flush();
  sink_(out);
  return static_cast<std::uint32_t>(lanes.size());
}

vorn_runtime::Result<void> ChromeTrace::board(const Timeline& timeline, std::uint64_t process,
                                              std::span<const PathSlice> path) {
  {
    std::string head;
    JsonWriter json(head, InvalidUtf8::Replace);
    for (std::uint32_t lane = 0; lane < timeline.board_lanes(); ++lane) {
      write_thread_metadata(json, process, FIRST_LANE_THREAD + lane, board_lane_name(lane),
                            static_cast<std::int64_t>(lane) - timeline.board_lanes());
    }
    if (!path.empty()) {
      write_thread_metadata(json, process, PATH_THREAD, CRITICAL_PATH_TRACK_NAME,
                            -static_cast<std::int64_t>(timeline.board_lanes()) - 1);
    }
    TrackTimes path_times;
    for (std::size_t index = 0; index < path.size(); ++index) {
      const auto& slice = path[index];
      if (slice.end_cycle == slice.start_cycle) {
        continue;
      }
      // A stretch's arguments are its tile and cycles: the next stretch may
      // have the same, and the same name.
      const auto next = std::find_if(
          path.begin() + static_cast<std::ptrdiff_t>(index) + 1, path.end(),
          [](const PathSlice& stretch) { return stretch.end_cycle != stretch.start_cycle; });
      const bool same_as_next =
          next != path.end() && next->start_cycle == slice.end_cycle && next->name == slice.name &&
          next->tile == slice.tile &&
          next->end_cycle - next->start_cycle == slice.end_cycle - slice.start_cycle;
      write_event(json, path_times, process, PATH_THREAD, timeline.clock().time(slice.start_cycle),
                  timeline.clock().time(slice.end_cycle), slice.name, "Critical path",
                  same_as_next);
      json.raw(",\"args\":{\"tile\":");
      json.number(slice.tile);
      json.raw(",\"cycles\":");
      json.number(slice.end_cycle - slice.start_cycle);
      json.raw("}}");
    }
    // A lane's spans are in order of start, and each phase and epoch is one
    // span: no two have the same arguments.
    std::vector<TrackTimes> lane_times(timeline.board_lanes());
    for (const auto& span : timeline.board()) {
      write_event(json, lane_times[span.lane], process, FIRST_LANE_THREAD + span.lane, span.start,
                  span.end, board_span_name(span), "Board");
      json.raw(",\"args\":{\"phase\":");
      json.number(span.phase);
      json.raw(",\"epoch\":");
      json.number(span.epoch);
      json.raw("}}");
    }
    json.flush();
    sink_(head);
  }
  return detail::write_tile_batches(
      timeline, sink_, [&](std::string& out, std::size_t index, std::span<const Span> spans) {
        write_tile(out, process, timeline, index, spans);
      });
}

void ChromeTrace::finish() {
  sink_("\n]}\n");
}

vorn_runtime::Result<void> write_chrome_trace(const Timeline& timeline, const Sink& sink,
                                              std::span<const PathSlice> path) {
  ChromeTrace trace(sink, timeline.clock().clock_hz(), timeline.clock().unit());
  trace.process(BOARD_PROCESS, "r816 board", std::nullopt);
  auto written = trace.board(timeline, BOARD_PROCESS, path);
  if (!written) {
    return written;
  }
  trace.finish();
  return {};
}

} // namespace vorn_exporters
