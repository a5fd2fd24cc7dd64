// Traces read back as their viewers draw them: a Chrome trace's tracks as the
// Perfetto UI reads them (start plus duration, in doubles) and as speedscope
// does (every time less the track's first start, in doubles, then plus the
// duration), a Perfetto trace's tracks by their packet sequences, and a
// speedscope file's profiles. On every track the slices must nest or be
// disjoint, in time order, each drawn with its own start and end. Tests that
// include it link nlohmann_json (and, for the Perfetto checks, the Perfetto
// schema's generated code).
#pragma once

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn_runtime::testing {

/// A slice as a viewer draws it, in the trace's nanoseconds (or cycles).
struct DrawnSlice {
  std::uint64_t start;
  std::uint64_t end;
  std::string name;
  friend auto operator<=>(const DrawnSlice&, const DrawnSlice&) = default;
};

/// Tracks by name (a Chrome process's and thread's names, a Perfetto
/// track's, a speedscope profile's), each with its slices in time order.
using DrawnTracks = std::map<std::string, std::vector<DrawnSlice>>;

/// `nanoseconds` as a Chrome trace writes it, in microseconds.
inline std::uint64_t from_microseconds(double microseconds) {
  return static_cast<std::uint64_t>(std::llround(microseconds * 1000.0));
}

/// The slices of `tracks` that take time, whatever their track, in order.
inline std::vector<DrawnSlice> every_slice(const DrawnTracks& tracks) {
  std::vector<DrawnSlice> slices;
  for (const auto& [name, on_track] : tracks) {
    for (const auto& slice : on_track) {
      if (slice.end > slice.start) {
        slices.push_back(slice);
      }
    }
  }
  std::sort(slices.begin(), slices.end());
  return slices;
}

/// Whether the Chrome trace draws `expected`: the same starts and names, each
/// end at most the nanosecond it may be shortened by earlier.
inline void check_drawn_as(std::vector<DrawnSlice> chrome, std::vector<DrawnSlice> expected) {
  // Shortened ends may reorder slices of one start: ends are compared last.
  const auto by_start_and_name = [](const DrawnSlice& a, const DrawnSlice& b) {
    return std::tie(a.start, a.name, a.end) < std::tie(b.start, b.name, b.end);
  };
  std::sort(chrome.begin(), chrome.end(), by_start_and_name);
  std::sort(expected.begin(), expected.end(), by_start_and_name);
  REQUIRE(chrome.size() == expected.size());
  for (std::size_t index = 0; index < chrome.size(); ++index) {
    INFO(expected[index].name << " from " << expected[index].start);
    CHECK(chrome[index].start == expected[index].start);
    CHECK(chrome[index].name == expected[index].name);
    CHECK(chrome[index].end <= expected[index].end);
    CHECK(chrome[index].end + 1 >= expected[index].end);
  }
}

/// The complete events of a Chrome trace by track, checked to be drawn in
/// order on each: none ends after the next starts, neither as read nor as
/// speedscope shifts the track (where the next has the same name and
/// arguments, it must end strictly before, or speedscope opens the next
/// first). Instant events are left out: no viewer nests them.
inline DrawnTracks chrome_tracks(const nlohmann::json& trace) {
  std::map<std::uint64_t, std::string> processes;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> threads;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<const nlohmann::json*>> events;
  for (const auto& event : trace.at("traceEvents")) {
    const auto process = event.at("pid").get<std::uint64_t>();
    if (event["ph"] == "M" && event["name"] == "process_name") {
      processes[process] = event["args"]["name"];
    } else if (event["ph"] == "M" && event["name"] == "thread_name") {
      threads[{process, event["tid"].get<std::uint64_t>()}] = event["args"]["name"];
    } else if (event["ph"] == "X") {
      events[{process, event["tid"].get<std::uint64_t>()}].push_back(&event);
    }
  }
  DrawnTracks tracks;
  for (const auto& [thread, on_track] : events) {
    const std::string name = processes[thread.first] + " / " + threads.at(thread);
    INFO("track " << name);
    auto& drawn = tracks[name];
    REQUIRE(drawn.empty());
    const double origin = on_track.front()->at("ts").get<double>();
    double end_as_read = 0;
    double end_shifted = 0;
    const nlohmann::json* previous = nullptr;
    for (const auto* event : on_track) {
      const double start = event->at("ts").get<double>();
      const double duration = event->at("dur").get<double>();
      INFO("event " << event->dump());
      CHECK(duration > 0);
      CHECK(start >= end_as_read);
      const bool same_frame =
          previous != nullptr && previous->at("name") == event->at("name") &&
          previous->value("args", nlohmann::json()) == event->value("args", nlohmann::json());
      if (same_frame) {
        CHECK(start - origin > end_shifted);
      } else {
        CHECK(start - origin >= end_shifted);
      }
      end_as_read = start + duration;
      end_shifted = (start - origin) + duration;
      previous = event;
      drawn.push_back({from_microseconds(start), from_microseconds(start + duration),
                       event->at("name").get<std::string>()});
    }
  }
  return tracks;
}

/// The profiles of a speedscope file by name, checked against the file
/// format: every profile evented, from 0, its events opening and closing
/// frames of the shared list like brackets at times that never go back, its
/// end its last event's; no two frames of one name. Zero-length frames are
/// left out, as from the Chrome tracks.
inline DrawnTracks speedscope_tracks(const nlohmann::json& file) {
  CHECK(file.at("$schema") == "https://www.speedscope.app/file-format-schema.json");
  const auto& frames = file.at("shared").at("frames");
  std::set<std::string> frame_names;
  for (const auto& frame : frames) {
    CHECK(frame_names.insert(frame.at("name").get<std::string>()).second);
  }
  DrawnTracks tracks;
  for (const auto& profile : file.at("profiles")) {
    const auto name = profile.at("name").get<std::string>();
    INFO("profile " << name);
    CHECK(profile.at("type") == "evented");
    CHECK(profile.at("startValue") == 0);
    CHECK((profile.at("unit") == "nanoseconds" || profile.at("unit") == "none"));
    auto& drawn = tracks[name];
    REQUIRE(drawn.empty());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> open;
    std::uint64_t last = 0;
    for (const auto& event : profile.at("events")) {
      INFO("event " << event.dump());
      REQUIRE(event.at("at").is_number_unsigned());
      const auto at = event["at"].get<std::uint64_t>();
      const auto frame = event.at("frame").get<std::size_t>();
      REQUIRE(frame < frames.size());
      CHECK(at >= last);
      last = at;
      if (event.at("type") == "O") {
        open.emplace_back(frame, at);
        continue;
      }
      REQUIRE(event["type"] == "C");
      REQUIRE(!open.empty());
      CHECK(open.back().first == frame);
      if (at > open.back().second) {
        drawn.push_back({open.back().second, at, frames[frame]["name"].get<std::string>()});
      }
      open.pop_back();
    }
    CHECK(open.empty());
    CHECK(profile.at("endValue").get<std::uint64_t>() == last);
  }
  return tracks;
}

} // namespace vorn_runtime::testing
