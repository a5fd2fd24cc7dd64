// speedscope's own file format: an evented profile per track (every tile, the
// board's lanes, the critical path and the tracks of the trace's own), each a
// list of open ("O") and close ("C") events at integer times, which speedscope
// reads without a floating-point shift, and frames shared by the whole file,
// one per name, so that its aggregate views add up a step's time wherever it
// runs. Profiles are written as they come; the frames, which every profile
// names by number, close the file.
#include "batches.hpp"

#include <vorn/exporters.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/text.hpp>

#include <limits>

namespace vorn_exporters {

using namespace vorn_timeline;
namespace {

using vorn_text::InvalidUtf8;
using vorn_text::JsonWriter;

constexpr std::uint32_t NO_FRAME = std::numeric_limits<std::uint32_t>::max();

/// The head of a profile named `name` (a board's profile names its board
/// first), which starts at 0 so that every profile of a pod keeps the pod's
/// time.
void open_profile(JsonWriter& json, bool first, std::string_view board, std::string_view name,
                  TimeUnit unit) {
  json.raw(first ? "\n{\"type\":\"evented\",\"name\":" : ",\n{\"type\":\"evented\",\"name\":");
  json.string(board.empty() ? std::string(name)
                            : std::string(board) + " \xc2\xb7 " + std::string(name));
  json.raw(unit == TimeUnit::Cycles ? ",\"unit\":\"none\",\"startValue\":0,\"events\":["
                                    : ",\"unit\":\"nanoseconds\",\"startValue\":0,\"events\":[");
}

/// A frame's open and close events; `first` for the profile's first event.
void write_frame(JsonWriter& json, bool first, std::uint32_t frame, std::uint64_t start,
                 std::uint64_t end) {
  json.raw(first ? "{\"type\":\"O\",\"frame\":" : ",{\"type\":\"O\",\"frame\":");
  json.number(frame);
  json.raw(",\"at\":");
  json.number(start);
  json.raw("},{\"type\":\"C\",\"frame\":");
  json.number(frame);
  json.raw(",\"at\":");
  json.number(end);
  json.raw("}");
}

/// Closes a profile whose last event ends at `end`.
void close_profile(JsonWriter& json, std::uint64_t end) {
  json.raw("],\"endValue\":");
  json.number(end);
  json.raw("}");
}

} // namespace

SpeedscopeTrace::SpeedscopeTrace(const Sink& sink, std::string_view name, TimeUnit unit)
    : sink_(sink), unit_(unit) {
  std::string head;
  JsonWriter json(head, InvalidUtf8::Replace);
  json.raw("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\","
           "\"exporter\":\"vorn-profile\",\"name\":");
  json.string(name);
  json.raw(",\"profiles\":[");
  json.flush();
  sink_(head);
}

std::uint32_t SpeedscopeTrace::frame(std::string_view name) {
  const auto known = frames_.find(name);
  if (known != frames_.end()) {
    return known->second;
  }
  // Names that are not UTF-8 are written with U+FFFD; two that read the same
  // so are one frame.
  if (!vorn_text::is_valid_utf8(name)) {
    const auto id = frame(vorn_text::replace_invalid_utf8(name));
    frame_names_.emplace_back(name);
    frames_.emplace(frame_names_.back(), id);
    return id;
  }
  const auto id = static_cast<std::uint32_t>(frames_written_.size());
  frame_names_.emplace_back(name);
  frames_written_.push_back(&frame_names_.back());
  frames_.emplace(frame_names_.back(), id);
  return id;
}

void SpeedscopeTrace::track(std::string_view board, std::string_view name,
                            std::span<const TraceSlice> slices) {
  std::string out;
  JsonWriter json(out, InvalidUtf8::Replace);
  const auto lanes = slice_lanes(slices);
  for (std::uint32_t lane = 0; lane < lanes.size(); ++lane) {
    open_profile(json, profiles_ == 0, board, lane_name(name, lane), unit_);
    ++profiles_;
    const auto& on_lane = lanes[lane];
    for (std::size_t index = 0; index < on_lane.size(); ++index) {
      write_frame(json, index == 0, frame(on_lane[index].name), on_lane[index].start,
                  on_lane[index].end);
    }
    close_profile(json, on_lane.empty() ? 0 : on_lane.back().end);
  }
  json.flush();
  sink_(out);
}

vorn_runtime::Result<void> SpeedscopeTrace::board(const Timeline& timeline, std::string_view board,
                                                  std::span<const PathSlice> path) {
  std::vector<TraceSlice> slices;
  for (const auto& stretch : path) {
    if (stretch.end_cycle != stretch.start_cycle) {
      slices.push_back({.start = timeline.clock().time(stretch.start_cycle),
                        .end = timeline.clock().time(stretch.end_cycle),
                        .name = stretch.name,
                        .args = {}});
    }
  }
  if (!slices.empty()) {
    track(board, CRITICAL_PATH_TRACK_NAME, slices);
  }
  slices.clear();
  for (const auto& span : timeline.board()) {
    slices.push_back(
        {.start = span.start, .end = span.end, .name = board_span_name(span), .args = {}});
  }
  // The board's spans are laid on the timeline's lanes again, the same ones.
  track(board, "board phases", slices);
  // Every step's frame, numbered here in tile order so that the tiles can be
  // written on all cores and the file is the same whatever the thread count;
  // looked up by the profile's text number, as a tile's steps name theirs.
  std::vector<std::uint32_t> frame_of_text;
  for (const auto& tile : timeline.tiles()) {
    const auto packed = tile.steps.packed();
    for (std::size_t step = 0; step < packed.size(); ++step) {
      const auto text = packed[step].operation;
      if (text >= frame_of_text.size()) {
        frame_of_text.resize(std::size_t{text} + 1, NO_FRAME);
      }
      if (frame_of_text[text] == NO_FRAME) {
        frame_of_text[text] = frame(tile.steps[step].operation);
      }
    }
  }
  const bool first = profiles_ == 0;
  profiles_ += timeline.tiles().size();
  return detail::write_tile_batches(
      timeline, sink_, [&](std::string& out, std::size_t index, std::span<const Span> spans) {
        JsonWriter json(out, InvalidUtf8::Replace);
        const auto& tile = timeline.tiles()[index];
        open_profile(json, first && index == 0, board, tile_track_name(tile), unit_);
        const auto packed = tile.steps.packed();
        for (std::size_t step = 0; step < spans.size(); ++step) {
          write_frame(json, step == 0, frame_of_text[packed[step].operation], spans[step].start,
                      spans[step].end);
        }
        close_profile(json, spans.empty() ? 0 : spans.back().end);
        json.flush();
      });
}

void SpeedscopeTrace::finish() {
  std::string out;
  JsonWriter json(out, InvalidUtf8::Replace);
  json.raw("\n],\"shared\":{\"frames\":[");
  for (std::size_t index = 0; index < frames_written_.size(); ++index) {
    json.raw(index == 0 ? "\n{\"name\":" : ",\n{\"name\":");
    json.string(*frames_written_[index]);
    json.raw("}");
  }
  json.raw("\n]}}\n");
  json.flush();
  sink_(out);
}

vorn_runtime::Result<void> write_speedscope_trace(const Timeline& timeline, const Sink& sink,
                                                  std::span<const PathSlice> path) {
  SpeedscopeTrace trace(sink, "r816 board", timeline.clock().unit());
  auto written = trace.board(timeline, "", path);
  if (!written) {
    return written;
  }
  trace.finish();
  return {};
}

} // namespace vorn_exporters
