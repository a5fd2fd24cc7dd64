// Perfetto's own trace format: a stream of TracePacket messages (the fields of
// proto/perfetto_trace.proto). Track descriptors put every tile under one
// board track, ordered by tile number; each tile and each board lane is a
// packet sequence of its own with non-decreasing timestamps, slice begin and
// end events, names interned per sequence and the metadata as debug
// annotations. Encoded by hand: a few varints and length-delimited fields.
#include "batches.hpp"

#include <vorn/exporters.hpp>

#include <array>
#include <optional>
#include <unordered_map>

namespace vorn_exporters {

// The writers work on the time model's records throughout.
using namespace vorn_timeline;
namespace {

// Field numbers of Perfetto's schema.
namespace field {
constexpr std::uint32_t TRACE_PACKET = 1;
constexpr std::uint32_t PACKET_TIMESTAMP = 8;
constexpr std::uint32_t PACKET_SEQUENCE_ID = 10;
constexpr std::uint32_t PACKET_TRACK_EVENT = 11;
constexpr std::uint32_t PACKET_INTERNED_DATA = 12;
constexpr std::uint32_t PACKET_SEQUENCE_FLAGS = 13;
constexpr std::uint32_t PACKET_DEFAULTS = 59;
constexpr std::uint32_t PACKET_TRACK_DESCRIPTOR = 60;
constexpr std::uint32_t DEFAULTS_TRACK_EVENT = 11;
constexpr std::uint32_t TRACK_EVENT_DEFAULTS_TRACK_UUID = 11;
constexpr std::uint32_t TRACK_UUID = 1;
constexpr std::uint32_t TRACK_NAME = 2;
constexpr std::uint32_t TRACK_PARENT_UUID = 5;
constexpr std::uint32_t TRACK_CHILD_ORDERING = 11;
constexpr std::uint32_t TRACK_SIBLING_ORDER_RANK = 12;
constexpr std::uint32_t EVENT_CATEGORY_IIDS = 3;
constexpr std::uint32_t EVENT_DEBUG_ANNOTATIONS = 4;
constexpr std::uint32_t EVENT_TYPE = 9;
constexpr std::uint32_t EVENT_NAME_IID = 10;
constexpr std::uint32_t ANNOTATION_NAME_IID = 1;
constexpr std::uint32_t ANNOTATION_UINT_VALUE = 3;
constexpr std::uint32_t ANNOTATION_STRING_VALUE = 6;
constexpr std::uint32_t ANNOTATION_STRING_VALUE_IID = 17;
constexpr std::uint32_t INTERNED_CATEGORIES = 1;
constexpr std::uint32_t INTERNED_EVENT_NAMES = 2;
constexpr std::uint32_t INTERNED_ANNOTATION_NAMES = 3;
constexpr std::uint32_t INTERNED_ANNOTATION_STRINGS = 29;
constexpr std::uint32_t INTERNED_IID = 1;
constexpr std::uint32_t INTERNED_NAME = 2;
} // namespace field

constexpr std::uint64_t SLICE_BEGIN = 1;
constexpr std::uint64_t SLICE_END = 2;
constexpr std::uint64_t CHILD_ORDERING_EXPLICIT = 3;
constexpr std::uint64_t SEQUENCE_CLEARED = 1;
constexpr std::uint64_t SEQUENCE_NEEDS_STATE = 2;
constexpr std::uint64_t BOARD_TRACK = 1;
constexpr std::uint64_t FIRST_LANE_TRACK = 2;
constexpr std::uint64_t FIRST_TILE_TRACK = 1'000'000;
constexpr std::uint64_t PATH_TRACK = FIRST_TILE_TRACK - 1;
/// Sequence 1 holds the track descriptors; board lanes and tiles follow.
constexpr std::uint64_t FIRST_EVENT_SEQUENCE = 2;
/// A board's slot in a trace of several keeps its tracks' ids and packet
/// sequences apart from the others': slot s adds s times these.
constexpr std::uint64_t TRACKS_PER_SLOT = 2'000'000;
constexpr std::uint64_t SEQUENCES_PER_SLOT = 100'000;
// A trace's own tracks take slot 0's ids and sequences.
static_assert(FIRST_EVENT_SEQUENCE + MAX_PERFETTO_TRACKS <= SEQUENCES_PER_SLOT &&
              FIRST_LANE_TRACK + MAX_PERFETTO_TRACKS <= TRACKS_PER_SLOT);

void put_varint(std::string& out, std::uint64_t value) {
  constexpr std::size_t MOST_BYTES = 10;
  std::array<char, MOST_BYTES> bytes{};
  std::size_t size = 0;
  while (value >= 0x80) {
    bytes[size++] = static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  bytes[size++] = static_cast<char>(value);
  out.append(bytes.data(), size);
}

void put_uint(std::string& out, std::uint32_t number, std::uint64_t value) {
  put_varint(out, std::uint64_t{number} << 3);
  put_varint(out, value);
}

void put_bytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  put_varint(out, std::uint64_t{number} << 3 | 2u);
  put_varint(out, bytes.size());
  out.append(bytes);
}

/// Strings must be UTF-8 in a protobuf; names that are not get U+FFFD.
void put_text(std::string& out, std::uint32_t number, std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      put_bytes(out, number, vorn_text::replace_invalid_utf8(text));
      return;
    }
  }
  put_bytes(out, number, text);
}

/// A text, and its number where it is one of the profile's.
struct ProfileText {
  std::string_view text;
  std::optional<std::uint32_t> number = {};
};

/// Numbers texts by content, 0, 1, ... in the order of their first use; a
/// text is copied only the first time.
class TextIds {
public:
  /// The text's number, and whether this is its first use.
  std::pair<std::size_t, bool> id(std::string_view text) {
    if (const auto known = ids_.find(text); known != ids_.end()) {
      return {known->second, false};
    }
    const auto id = ids_.size();
    ids_.emplace(std::string(text), id);
    return {id, true};
  }

  /// The same for the profile's text `number`, which is `text`: a number
  /// seen lately is answered without hashing its text.
  std::pair<std::size_t, bool> id(std::uint32_t number, std::string_view text) {
    if (recent_.empty()) {
      // Slot n starts with a number that cannot land in it.
      recent_.resize(RECENT);
      for (std::uint32_t slot = 0; slot < RECENT; ++slot) {
        recent_[slot].number = slot + 1;
      }
    }
    auto& slot = recent_[number % RECENT];
    if (slot.number == number) {
      return {slot.id, false};
    }
    const auto found = id(text);
    slot = {number, found.first};
    return found;
  }

private:
  /// A tile's texts are numbered together: this many slots hold most of them.
  static constexpr std::uint32_t RECENT = 4096;
  struct Recent {
    std::uint32_t number;
    std::size_t id;
  };
  std::vector<Recent> recent_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> ids_;
};

/// One packet sequence: its id, its track (every event of the sequence is on
/// it, given once as the sequence's default), its interned names, and whether
/// its state was cleared yet.
class Sequence {
public:
  Sequence(std::string& out, std::uint64_t id, std::uint64_t track)
      : out_(out), id_(id), track_(track) {}

  /// A packet with `timestamp` holding `event`, interning what it names first.
  void event_packet(std::uint64_t timestamp, const std::string& event) {
    packet_.clear();
    put_uint(packet_, field::PACKET_TIMESTAMP, timestamp);
    put_uint(packet_, field::PACKET_SEQUENCE_ID, id_);
    put_uint(packet_, field::PACKET_SEQUENCE_FLAGS,
             cleared_ ? SEQUENCE_NEEDS_STATE : SEQUENCE_CLEARED);
    if (!cleared_) {
      std::string defaults;
      put_uint(defaults, field::TRACK_EVENT_DEFAULTS_TRACK_UUID, track_);
      std::string packet_defaults;
      put_bytes(packet_defaults, field::DEFAULTS_TRACK_EVENT, defaults);
      put_bytes(packet_, field::PACKET_DEFAULTS, packet_defaults);
      cleared_ = true;
    }
    if (!interned_.empty()) {
      put_bytes(packet_, field::PACKET_INTERNED_DATA, interned_);
      interned_.clear();
    }
    put_bytes(packet_, field::PACKET_TRACK_EVENT, event);
    put_bytes(out_, field::TRACE_PACKET, packet_);
  }

  std::uint64_t name(ProfileText text) { return intern(names_, field::INTERNED_EVENT_NAMES, text); }
  std::uint64_t category(std::string_view text) {
    return intern(categories_, field::INTERNED_CATEGORIES, ProfileText{text});
  }
  std::uint64_t annotation(ProfileText text) {
    return intern(annotations_, field::INTERNED_ANNOTATION_NAMES, text);
  }
  /// Annotation values repeat from step to step, so they are interned too.
  std::uint64_t value(ProfileText text) {
    return intern(values_, field::INTERNED_ANNOTATION_STRINGS, text);
  }

private:
  /// Interned ids start at 1.
  std::uint64_t intern(TextIds& table, std::uint32_t list, ProfileText text) {
    const auto [id, added] = text.number ? table.id(*text.number, text.text) : table.id(text.text);
    const std::uint64_t iid = id + 1;
    if (added) {
      entry_.clear();
      put_uint(entry_, field::INTERNED_IID, iid);
      put_text(entry_, field::INTERNED_NAME, text.text);
      put_bytes(interned_, list, entry_);
    }
    return iid;
  }

  std::string& out_;
  std::uint64_t id_;
  std::uint64_t track_;
  bool cleared_ = false;
  TextIds names_;
  TextIds categories_;
  TextIds annotations_;
  TextIds values_;
  std::string interned_;
  std::string entry_;
  std::string packet_;
};

void put_track(std::string& out, std::uint64_t uuid, std::string_view name, std::uint64_t parent,
               std::int32_t rank) {
  std::string track;
  put_uint(track, field::TRACK_UUID, uuid);
  put_text(track, field::TRACK_NAME, name);
  if (parent != 0) {
    put_uint(track, field::TRACK_PARENT_UUID, parent);
    // int32 fields are varints of the value widened with its sign.
    put_uint(track, field::TRACK_SIBLING_ORDER_RANK,
             static_cast<std::uint64_t>(static_cast<std::int64_t>(rank)));
  } else {
    put_uint(track, field::TRACK_CHILD_ORDERING, CHILD_ORDERING_EXPLICIT);
  }
  std::string packet;
  put_uint(packet, field::PACKET_SEQUENCE_ID, 1);
  put_bytes(packet, field::PACKET_TRACK_DESCRIPTOR, track);
  put_bytes(out, field::TRACE_PACKET, packet);
}

/// A slice's begin and end packets on `track`.
class SliceWriter {
public:
  explicit SliceWriter(Sequence& sequence) : sequence_(sequence) {}

  void begin(std::string_view name, std::string_view category) {
    begin(ProfileText{name}, category);
  }
  void begin(ProfileText name, std::string_view category) {
    event_.clear();
    put_uint(event_, field::EVENT_TYPE, SLICE_BEGIN);
    put_uint(event_, field::EVENT_NAME_IID, sequence_.name(name));
    put_uint(event_, field::EVENT_CATEGORY_IIDS, sequence_.category(category));
  }

  void number(std::string_view name, std::uint64_t value) { number(ProfileText{name}, value); }
  void number(ProfileText name, std::uint64_t value) {
    annotation_.clear();
    put_uint(annotation_, field::ANNOTATION_NAME_IID, sequence_.annotation(name));
    put_uint(annotation_, field::ANNOTATION_UINT_VALUE, value);
    put_bytes(event_, field::EVENT_DEBUG_ANNOTATIONS, annotation_);
  }

  /// A text annotation; a value used again later is interned, one used once
  /// is cheaper written in place.
  void text(ProfileText name, ProfileText value, bool repeated) {
    annotation_.clear();
    put_uint(annotation_, field::ANNOTATION_NAME_IID, sequence_.annotation(name));
    if (repeated) {
      put_uint(annotation_, field::ANNOTATION_STRING_VALUE_IID, sequence_.value(value));
    } else {
      put_text(annotation_, field::ANNOTATION_STRING_VALUE, value.text);
    }
    put_bytes(event_, field::EVENT_DEBUG_ANNOTATIONS, annotation_);
  }

  void finish(std::uint64_t start, std::uint64_t end) {
    sequence_.event_packet(start, event_);
    event_.clear();
    put_uint(event_, field::EVENT_TYPE, SLICE_END);
    sequence_.event_packet(end, event_);
  }

private:
  Sequence& sequence_;
  std::string event_;
  std::string annotation_;
};

void write_tile(std::string& out, std::uint64_t slot, const Timeline& timeline, std::size_t index,
                std::span<const Span> spans) {
  const auto& tile = timeline.tiles()[index];
  const std::uint64_t track = slot * TRACKS_PER_SLOT + FIRST_TILE_TRACK + tile.logical_tile;
  Sequence sequence(
      out, slot * SEQUENCES_PER_SLOT + FIRST_EVENT_SEQUENCE + timeline.board_lanes() + index,
      track);
  SliceWriter slice(sequence);
  // How often each kernel and metadata value is used on the tile.
  TextIds values;
  std::vector<std::size_t> uses;
  const auto use = [&](std::uint32_t number, std::string_view text) {
    const auto id = values.id(number, text).first;
    uses.resize(std::max(uses.size(), id + 1));
    return id;
  };
  const auto packed = tile.steps.packed();
  for (std::size_t step_index = 0; step_index < packed.size(); ++step_index) {
    const auto step = tile.steps[step_index];
    ++uses[use(packed[step_index].kernel, step.kernel)];
    const auto words = step.metadata.words();
    for (std::size_t entry = 0; entry < step.metadata.size(); ++entry) {
      ++uses[use(words[2 * entry + 1], step.metadata[entry].value)];
    }
  }
  const auto repeated = [&](ProfileText text) {
    return uses[values.id(*text.number, text.text).first] > 1;
  };
  for (std::size_t step_index = 0; step_index < spans.size(); ++step_index) {
    const auto& step = tile.steps[step_index];
    const auto& numbers = packed[step_index];
    const auto& span = spans[step_index];
    // Phase and epoch are left to the board track above the tiles: as
    // annotations they would take a tenth of the file.
    slice.begin(ProfileText{step.operation, numbers.operation}, vorn_package::to_string(step.kind));
    slice.number("cycles", span.end_cycle - span.start_cycle);
    if (!step.kernel.empty()) {
      const ProfileText kernel{step.kernel, numbers.kernel};
      slice.text(ProfileText{"kernel"}, kernel, repeated(kernel));
    }
    const auto words = step.metadata.words();
    for (std::size_t entry = 0; entry < step.metadata.size(); ++entry) {
      const auto view = step.metadata[entry];
      const ProfileText value{view.value, words[2 * entry + 1]};
      slice.text(ProfileText{view.name, words[2 * entry]}, value, repeated(value));
    }
    slice.finish(span.start, span.end);
  }
}

} // namespace

vorn_runtime::Result<void> write_perfetto_board(const Timeline& timeline, const Sink& sink,
                                                std::span<const PathSlice> path, std::uint32_t slot,
                                                std::string_view name) {
  const std::uint64_t tracks = std::uint64_t{slot} * TRACKS_PER_SLOT;
  const std::uint64_t sequences = std::uint64_t{slot} * SEQUENCES_PER_SLOT;
  if (timeline.board_lanes() + timeline.tiles().size() + FIRST_EVENT_SEQUENCE >=
      SEQUENCES_PER_SLOT) {
    return std::unexpected(vorn_runtime::Error("a board of " +
                                               std::to_string(timeline.tiles().size()) +
                                               " tiles has more tracks than a trace's slot holds"));
  }
  std::string head;
  put_track(head, tracks + BOARD_TRACK, name, 0, 0);
  for (std::uint32_t lane = 0; lane < timeline.board_lanes(); ++lane) {
    put_track(head, tracks + FIRST_LANE_TRACK + lane, board_lane_name(lane), tracks + BOARD_TRACK,
              static_cast<std::int32_t>(lane));
  }
  for (const auto& tile : timeline.tiles()) {
    put_track(head, tracks + FIRST_TILE_TRACK + tile.logical_tile, tile_track_name(tile),
              tracks + BOARD_TRACK,
              static_cast<std::int32_t>(timeline.board_lanes() + tile.logical_tile));
  }
  if (!path.empty()) {
    put_track(head, tracks + PATH_TRACK, CRITICAL_PATH_TRACK_NAME, tracks + BOARD_TRACK, -1);
    // After the lanes' and the tiles' sequences.
    Sequence sequence(
        head, sequences + FIRST_EVENT_SEQUENCE + timeline.board_lanes() + timeline.tiles().size(),
        tracks + PATH_TRACK);
    SliceWriter slice(sequence);
    for (const auto& stretch : path) {
      if (stretch.end_cycle == stretch.start_cycle) {
        continue;
      }
      slice.begin(stretch.name, "Critical path");
      slice.number("tile", stretch.tile);
      slice.number("cycles", stretch.end_cycle - stretch.start_cycle);
      slice.finish(timeline.clock().time(stretch.start_cycle),
                   timeline.clock().time(stretch.end_cycle));
    }
  }
  for (std::uint32_t lane = 0; lane < timeline.board_lanes(); ++lane) {
    Sequence sequence(head, sequences + FIRST_EVENT_SEQUENCE + lane,
                      tracks + FIRST_LANE_TRACK + lane);
    SliceWriter slice(sequence);
    for (const auto& span : timeline.board()) {
      if (span.lane != lane) {
        continue;
      }
      slice.begin(board_span_name(span), "Board");
      slice.number("phase", span.phase);
      slice.number("epoch", span.epoch);
      slice.finish(span.start, span.end);
    }
  }
  sink(head);
  return detail::write_tile_batches(
      timeline, sink, [&](std::string& out, std::size_t index, std::span<const Span> spans) {
        write_tile(out, slot, timeline, index, spans);
      });
}

vorn_runtime::Result<std::uint32_t> write_perfetto_track(const Sink& sink, std::uint32_t number,
                                                         std::string_view name,
                                                         std::string_view category,
                                                         std::span<const TraceSlice> slices) {
  const auto lanes = slice_lanes(slices);
  if (std::uint64_t{number} + lanes.size() > MAX_PERFETTO_TRACKS) {
    return std::unexpected(vorn_runtime::Error(
        "the track " + std::string(name) + " takes " + std::to_string(lanes.size()) +
        " lanes, past the " + std::to_string(MAX_PERFETTO_TRACKS) + " tracks a trace holds"));
  }
  std::string out;
  for (std::uint32_t lane = 0; lane < lanes.size(); ++lane) {
    // Slot 0's board track and lanes, which a trace of several boards leaves
    // free for tracks of its own.
    const std::uint64_t track = FIRST_LANE_TRACK + number + lane;
    put_track(out, track, lane_name(name, lane), 0, 0);
    Sequence sequence(out, FIRST_EVENT_SEQUENCE + number + lane, track);
    SliceWriter slice(sequence);
    for (const auto& entry : lanes[lane]) {
      slice.begin(entry.name, category);
      for (const auto& [argument, value] : entry.args) {
        slice.number(argument, value);
      }
      slice.finish(entry.start, entry.end);
    }
  }
  sink(out);
  return static_cast<std::uint32_t>(lanes.size());
}

vorn_runtime::Result<void> write_perfetto_trace(const Timeline& timeline, const Sink& sink,
                                                std::span<const PathSlice> path) {
  return write_perfetto_board(timeline, sink, path, 0, "r816 board");
}

} // namespace vorn_exporters
