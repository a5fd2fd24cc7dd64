// A program's index: its outline and its compact profile at one granularity,
// as flat little-endian arrays, so that opening it is reading arrays rather
// than parsing a program. It is a cache: it is checked as hard as any input
// (a checksum over everything, then every range and number) and a damaged one
// is an error that makes the caller rebuild it.
//
//   offset 0    8 bytes   "VORN-IDX"
//   offset 8    4 bytes   version, little-endian (2)
//   offset 12   4 bytes   granularity (0 graph, 1 phase, 2 step)
//   offset 16   8 bytes   payload length P
//   offset 24   8 bytes   checksum of the payload (Checksum)
//   offset 32   P bytes   the payload, fields in this order, arrays as a
//                         64-bit count then their elements:
//     the program file's stamp: size, modified ns, changed ns, device, inode
//     the program's SHA-256 (64 bytes of text, counted)
//     logical tile per lowered program (16 bits each)
//     kind per phase (8 bits: 0 compute, 1 exchange, 2 unknown)
//     kernel per phase (a count, then each text counted)
//     where each phase's transfers start (64 bits each, one more than the
//            phases), transfers (source tile, destination tile: 16 bits;
//            tensor: 64 bits; bytes: 32 bits)
//     texts (bytes), text offsets (64 bits each)
//     metadata words (32 bits each), metadata list offsets (64 bits each)
//     steps (local index, phase, epoch, operation, kernel, metadata list:
//            32 bits each; kind: 8 bits), step offsets (64 bits each)
//     boundaries (8 bits each: 1 after sync, 2 after step), boundary offsets
//     lowered steps, one a boundary entry (kind: 8 bits, 0 exchange,
//            1 compute, 2 idle compute; phase: 64 bits)
//     the memory profile: 8 bits, 0 for none, or 1 then memory base and size
//            (32 bits each), its texts (a count, then each text counted),
//            its tiles (a count, then each tile's logical and physical
//            numbers, 16 bits each, and its regions: a count, then each
//            region's address, size, category and name (32 bits each, the
//            texts by position), 8 bits 1 with a tensor or 0, the tensor,
//            live from, live until (64 bits each))
//
// Nothing may follow the payload.
#include <vorn/files.hpp>

#include <sys/mman.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace vorn_files {
namespace {

using vorn_model::CompactProfile;
using vorn_model::PackedStep;
using vorn_model::PhaseKind;
using vorn_package::memory_profile::MemoryProfile;
using vorn_package::memory_profile::TileMemory;

constexpr std::size_t HEADER_SIZE = 32;
/// How many bytes are read between two reports to a BytesDone.
constexpr std::size_t DONE_BLOCK = std::size_t{32} << 20;

/// Room for `count` elements in `values`, which will all be written at once. A
/// large array is held in huge pages where the system has them: faulting its
/// pages in one small page at a time costs more than filling them.
template <class Container> void reserve_to_fill(Container& values, std::size_t count) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  values.reserve(count);
  const auto start = reinterpret_cast<std::uintptr_t>(values.data());
  const auto first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const auto last = (start + count * sizeof(typename Container::value_type)) & ~(HUGE_PAGE - 1);
  if (first < last) {
    // Only advice: where it is not taken the pages are small, nothing else.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

/// A copy of `bytes`, held as `reserve_to_fill` holds it.
std::vector<std::uint8_t> copy_to_fill(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> copy;
  reserve_to_fill(copy, bytes.size());
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

/// The payload's checksum, taken a block at a time: its 32-byte groups mixed
/// into four lanes (word n of a group into lane n), the bytes after the last
/// whole group one by one into the first lane, then the lanes and the length
/// into one, so that the payload need not be held whole to be summed and four
/// words are mixed at once.
class Checksum {
public:
  void add(std::span<const std::uint8_t> bytes) {
    size_ += bytes.size();
    std::size_t at = 0;
    if (carried_ > 0) {
      while (carried_ < GROUP && at < bytes.size()) {
        carry_[carried_++] = bytes[at++];
      }
      if (carried_ < GROUP) {
        return;
      }
      mix_group(carry_.data());
      carried_ = 0;
    }
    for (; at + GROUP <= bytes.size(); at += GROUP) {
      mix_group(bytes.data() + at);
    }
    for (; at < bytes.size(); ++at) {
      carry_[carried_++] = bytes[at];
    }
  }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::uint64_t finish() const {
    auto hash = lanes_[0];
    for (std::size_t at = 0; at < carried_; ++at) {
      hash = mix(hash, carry_[at]);
    }
    for (std::size_t lane = 1; lane < LANES; ++lane) {
      hash = mix(hash, lanes_[lane]);
    }
    hash = mix(hash, size_);
    return hash ^ (hash >> 31);
  }

private:
  static constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15;
  static constexpr std::size_t LANES = 4;
  static constexpr std::size_t GROUP = 8 * LANES;
  [[nodiscard]] static std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
    return std::rotl(hash ^ value, 29) * MULTIPLIER;
  }
  void mix_group(const std::uint8_t* bytes) {
    for (std::size_t lane = 0; lane < LANES; ++lane) {
      std::uint64_t word = 0;
      std::memcpy(&word, bytes + 8 * lane, 8);
      lanes_[lane] = mix(lanes_[lane], word);
    }
  }

  std::array<std::uint64_t, LANES> lanes_{MULTIPLIER, MULTIPLIER + 1, MULTIPLIER + 2,
                                          MULTIPLIER + 3};
  std::uint64_t size_ = 0;
  std::array<std::uint8_t, GROUP> carry_{};
  std::size_t carried_ = 0;
};

/// The checksum of `bytes`, telling `done` of each block of them it has seen
/// (positions `base` bytes past the start of the file).
std::uint64_t checksum(std::span<const std::uint8_t> bytes, const BytesDone& done,
                       std::size_t base) {
  Checksum sum;
  for (std::size_t at = 0; at < bytes.size(); at += DONE_BLOCK) {
    const auto block = bytes.subspan(at, std::min(DONE_BLOCK, bytes.size() - at));
    sum.add(block);
    if (done) {
      done(base + at, base + at + block.size());
    }
  }
  return sum.finish();
}

} // namespace

/// A checksum that sees every byte and its place; not against tampering, only
/// against damage.
std::uint64_t profile_index_checksum(std::span<const std::uint8_t> bytes) {
  return checksum(bytes, {}, 0);
}

namespace {

template <class Integer> Integer little_endian(Integer value) {
  if constexpr (std::endian::native == std::endian::little || sizeof(Integer) == 1) {
    return value;
  } else {
    return std::byteswap(value);
  }
}

/// Appends the payload, a field at a time: to its own bytes, or, given a
/// sink, to the sink a block at a time, so that the payload is never held
/// whole.
class Encoder {
public:
  Encoder() = default;
  explicit Encoder(const vorn_text::Sink* sink) : sink_(sink) {}

  template <class Integer> void number(Integer value) {
    static_assert(std::is_integral_v<Integer>);
    value = little_endian(value);
    append(reinterpret_cast<const char*>(&value), sizeof(value));
  }
  template <class Integer> void numbers(std::span<const Integer> values) {
    number<std::uint64_t>(values.size());
    if constexpr (std::endian::native == std::endian::little) {
      append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
    } else {
      for (const auto value : values) {
        number(value);
      }
    }
  }
  void text(std::string_view text) {
    number<std::uint64_t>(text.size());
    append(text.data(), text.size());
  }
  /// Bytes encoded already, as they are.
  void raw(std::span<const std::uint8_t> bytes) {
    append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  [[nodiscard]] std::string& bytes() { return out_; }
  /// Hands what is held to the sink.
  void flush() {
    if (sink_ != nullptr && !out_.empty()) {
      (*sink_)(out_);
      out_.clear();
    }
  }

private:
  static constexpr std::size_t BLOCK = std::size_t{1} << 20;
  void append(const char* bytes, std::size_t size) {
    if (sink_ != nullptr && size >= BLOCK) {
      flush();
      (*sink_)(std::string_view(bytes, size));
      return;
    }
    out_.append(bytes, size);
    if (sink_ != nullptr && out_.size() >= BLOCK) {
      flush();
    }
  }

  const vorn_text::Sink* sink_ = nullptr;
  std::string out_;
};

/// Reads the payload back, refusing to read past its end or to allocate for a
/// count that the bytes left cannot hold.
class Decoder {
public:
  /// `done` hears of the bytes read, `base` bytes past the start of the file,
  /// each time another block of them has been read.
  explicit Decoder(std::span<const std::uint8_t> bytes, const BytesDone* done = nullptr,
                   std::size_t base = 0)
      : bytes_(bytes), done_(done != nullptr && *done ? done : nullptr), base_(base) {}

  template <class Integer> [[nodiscard]] Integer number() {
    Integer value{};
    take(&value, sizeof(value));
    return little_endian(value);
  }
  template <class Integer> [[nodiscard]] std::vector<Integer> numbers() {
    const auto count = this->count(sizeof(Integer));
    std::vector<Integer> values;
    reserve_to_fill(values, count);
    values.resize(count);
    take(values.data(), count * sizeof(Integer));
    for (auto& value : values) {
      value = little_endian(value);
    }
    return values;
  }
  [[nodiscard]] std::string text() {
    const auto size = count(1);
    std::string text;
    reserve_to_fill(text, size);
    text.resize_and_overwrite(size, [&](char* into, std::size_t) {
      take(into, size);
      return size;
    });
    return text;
  }
  /// A count of elements of `width` bytes that the bytes left can hold.
  [[nodiscard]] std::size_t count(std::size_t width) {
    const auto count = number<std::uint64_t>();
    if (count > (bytes_.size() - at_) / width) {
      throw std::runtime_error("a count runs past the end of the index");
    }
    return static_cast<std::size_t>(count);
  }
  /// Passes over a counted array of elements of `width` bytes.
  void skip(std::size_t width) { take(nullptr, count(width) * width); }
  [[nodiscard]] bool at_end() const { return at_ == bytes_.size(); }
  /// The bytes not read yet, all taken.
  [[nodiscard]] std::span<const std::uint8_t> rest() {
    const auto rest = bytes_.subspan(at_);
    take(nullptr, rest.size());
    return rest;
  }

private:
  void take(void* into, std::size_t size) {
    if (size > bytes_.size() - at_) {
      throw std::runtime_error("the index ends early");
    }
    if (size > 0 && into != nullptr) {
      std::memcpy(into, bytes_.data() + at_, size);
    }
    at_ += size;
    if (done_ != nullptr && at_ - reported_ >= DONE_BLOCK) {
      (*done_)(base_ + reported_, base_ + at_);
      reported_ = at_;
    }
  }

  std::span<const std::uint8_t> bytes_;
  const BytesDone* done_;
  std::size_t base_;
  std::size_t at_ = 0;
  std::size_t reported_ = 0;
};

/// Hashes a text however it is held, so that looking one up makes no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

std::uint8_t boundary_bits(const vorn_runtime::ProfileBoundary& boundary) {
  return static_cast<std::uint8_t>((boundary.after_sync ? 1 : 0) | (boundary.after_step ? 2 : 0));
}

/// The memory profile that IndexMemoryEncoder wrote, an error for a flag or
/// text position that none could have written: the memory profile of an index's memory section a
/// tile at a time: its base and size into `frame`, each tile to `each` in order; false when the
/// index holds none.
vorn_runtime::Result<bool> decode_memory(Decoder& in, MemoryProfile& frame,
                                         const std::function<void(TileMemory&&)>& each) {
  const auto refuse = [](std::string what) {
    return std::unexpected(vorn_runtime::Error("program index: " + std::move(what)));
  };
  const auto present = in.number<std::uint8_t>();
  if (present > 1) {
    return refuse("a memory profile flag of " + std::to_string(present));
  }
  if (present == 0) {
    return false;
  }
  frame.memory_base = in.number<std::uint32_t>();
  frame.memory_size = in.number<std::uint32_t>();
  std::vector<std::string> texts(in.count(8));
  for (auto& text : texts) {
    text = in.text();
  }
  constexpr std::size_t TILE_BYTES = 2 + 2 + 8;
  const auto tile_count = in.count(TILE_BYTES);
  // One tile's record is filled again for each tile: a consumer that only
  // looks at it keeps its regions' texts allocated from tile to tile.
  TileMemory tile;
  for (std::size_t at = 0; at < tile_count; ++at) {
    tile.logical_tile = in.number<std::uint16_t>();
    tile.physical_tile = in.number<std::uint16_t>();
    constexpr std::size_t REGION_BYTES = 4 * 4 + 1 + 3 * 8;
    tile.regions.resize(in.count(REGION_BYTES));
    for (auto& region : tile.regions) {
      region.address = in.number<std::uint32_t>();
      region.size = in.number<std::uint32_t>();
      const auto category = in.number<std::uint32_t>();
      const auto name = in.number<std::uint32_t>();
      if (category >= texts.size() || name >= texts.size()) {
        return refuse("a memory region names text " + std::to_string(std::max(category, name)) +
                      " of " + std::to_string(texts.size()));
      }
      region.category = texts[category];
      region.name = texts[name];
      const auto has_tensor = in.number<std::uint8_t>();
      const auto tensor = in.number<std::uint64_t>();
      if (has_tensor > 1) {
        return refuse("a memory region's tensor flag of " + std::to_string(has_tensor));
      }
      region.tensor = has_tensor == 1 ? std::optional(tensor) : std::nullopt;
      region.live_from = in.number<std::uint64_t>();
      region.live_until = in.number<std::uint64_t>();
    }
    each(std::move(tile));
  }
  return true;
}

void encode_payload(Encoder& out, const ProfileIndexParts& index) {
  out.number(index.stamp.size);
  out.number(index.stamp.modified_ns);
  out.number(index.stamp.changed_ns);
  out.number(index.stamp.device);
  out.number(index.stamp.inode);
  out.text(index.program_sha256);
  out.numbers(index.outline.logical_tiles());
  std::vector<std::uint8_t> kinds;
  for (const auto kind : index.outline.phase_kinds()) {
    kinds.push_back(static_cast<std::uint8_t>(kind));
  }
  out.numbers<std::uint8_t>(kinds);
  out.number<std::uint64_t>(index.outline.phase_kernels().size());
  for (const auto& kernel : index.outline.phase_kernels()) {
    out.text(kernel);
  }
  const auto& transfers = index.outline.transfers();
  if (transfers.begin().empty()) {
    out.numbers<std::uint64_t>(std::vector<std::uint64_t>(kinds.size() + 1, 0));
  } else {
    out.numbers(transfers.begin());
  }
  out.number<std::uint64_t>(transfers.all().size());
  for (const auto& transfer : transfers.all()) {
    out.number(transfer.source_tile);
    out.number(transfer.destination_tile);
    out.number(transfer.tensor.value);
    out.number(transfer.bytes);
  }
  const auto& parts = index.profile.parts();
  out.text(parts.texts);
  out.numbers<std::uint64_t>(parts.text_begin);
  out.numbers<std::uint32_t>(parts.list_words);
  out.numbers<std::uint64_t>(parts.list_begin);
  out.number<std::uint64_t>(parts.steps.size());
  for (const auto& step : parts.steps) {
    for (const auto field :
         {step.local_index, step.phase, step.epoch, step.operation, step.kernel, step.metadata}) {
      out.number(field);
    }
    out.number(static_cast<std::uint8_t>(step.kind));
  }
  out.numbers<std::uint64_t>(parts.step_begin);
  std::vector<std::uint8_t> boundaries;
  boundaries.reserve(parts.boundaries.size());
  for (const auto& boundary : parts.boundaries) {
    boundaries.push_back(boundary_bits(boundary));
  }
  out.numbers<std::uint8_t>(boundaries);
  out.numbers<std::uint64_t>(parts.boundary_begin);
  out.number<std::uint64_t>(index.lowered_steps.size());
  for (const auto& step : index.lowered_steps) {
    out.number(static_cast<std::uint8_t>(step.kind));
    out.number(step.phase);
  }
  if (index.memory.empty()) {
    out.number<std::uint8_t>(0);
  } else {
    out.raw(index.memory);
  }
}

vorn_runtime::Result<ProfileIndex>
decode_payload(Decoder& in, vorn_runtime::ProfileGranularity granularity, IndexParts wanted) {
  const auto refuse = [](std::string what) {
    return std::unexpected(vorn_runtime::Error("program index: " + std::move(what)));
  };
  FileStamp stamp{};
  stamp.size = in.number<std::uint64_t>();
  stamp.modified_ns = in.number<std::int64_t>();
  stamp.changed_ns = in.number<std::int64_t>();
  stamp.device = in.number<std::uint64_t>();
  stamp.inode = in.number<std::uint64_t>();
  auto sha256 = in.text();
  auto tiles = in.numbers<std::uint16_t>();
  std::vector<PhaseKind> kinds;
  for (const auto kind : in.numbers<std::uint8_t>()) {
    if (kind > static_cast<std::uint8_t>(PhaseKind::Unknown)) {
      return refuse("a phase of unknown kind " + std::to_string(kind));
    }
    kinds.push_back(static_cast<PhaseKind>(kind));
  }
  std::vector<std::string> kernels(in.count(8));
  for (auto& kernel : kernels) {
    kernel = in.text();
  }
  if (kernels.size() != kinds.size()) {
    return refuse("the phases' kinds and kernels differ in number");
  }
  auto transfer_begin = in.numbers<std::uint64_t>();
  constexpr std::size_t TRANSFER_BYTES = 2 + 2 + 8 + 4;
  std::vector<vorn_compiler::Transfer> transfers(in.count(TRANSFER_BYTES));
  for (auto& transfer : transfers) {
    transfer.source_tile = in.number<std::uint16_t>();
    transfer.destination_tile = in.number<std::uint16_t>();
    transfer.tensor.value = in.number<std::uint64_t>();
    transfer.bytes = in.number<std::uint32_t>();
  }
  if (transfer_begin.size() != kinds.size() + 1 || transfer_begin.front() != 0 ||
      transfer_begin.back() != transfers.size() || !std::ranges::is_sorted(transfer_begin)) {
    return refuse("the phases' transfers do not follow one another");
  }
  for (std::size_t phase = 0; phase < kinds.size(); ++phase) {
    if (kinds[phase] != PhaseKind::Exchange && transfer_begin[phase] != transfer_begin[phase + 1]) {
      return refuse("phase " + std::to_string(phase) + " has transfers and is no exchange");
    }
  }
  vorn_model::ProgramOutline outline(
      std::move(tiles), std::move(kinds), std::move(kernels),
      vorn_model::PhaseTransfers(std::move(transfer_begin), std::move(transfers)));
  if (wanted == IndexParts::WithoutProfile) {
    // The profile's texts, text offsets, list words, list offsets, steps,
    // step offsets, boundaries and boundary offsets, then the lowered steps.
    constexpr std::array<std::size_t, 9> WIDTHS{1, 8, 4, 8, 6 * 4 + 1, 8, 1, 8, 1 + 8};
    for (const auto width : WIDTHS) {
      in.skip(width);
    }
    const auto memory = in.rest();
    return ProfileIndex{.stamp = stamp,
                        .program_sha256 = std::move(sha256),
                        .granularity = granularity,
                        .outline = std::move(outline),
                        .profile = {},
                        .lowered_steps = {},
                        .memory = copy_to_fill(memory)};
  }
  CompactProfile::Parts parts;
  parts.texts = in.text();
  parts.text_begin = in.numbers<std::uint64_t>();
  parts.list_words = in.numbers<std::uint32_t>();
  parts.list_begin = in.numbers<std::uint64_t>();
  constexpr std::size_t STEP_BYTES = 6 * 4 + 1;
  const auto steps = in.count(STEP_BYTES);
  reserve_to_fill(parts.steps, steps);
  parts.steps.resize(steps);
  for (auto& step : parts.steps) {
    step.local_index = in.number<std::uint32_t>();
    step.phase = in.number<std::uint32_t>();
    step.epoch = in.number<std::uint32_t>();
    step.operation = in.number<std::uint32_t>();
    step.kernel = in.number<std::uint32_t>();
    step.metadata = in.number<std::uint32_t>();
    step.kind = static_cast<vorn_package::ProfileStepKind>(in.number<std::uint8_t>());
  }
  parts.step_begin = in.numbers<std::uint64_t>();
  const auto flags = in.numbers<std::uint8_t>();
  reserve_to_fill(parts.boundaries, flags.size());
  for (const auto bits : flags) {
    if (bits > 3) {
      return refuse("a boundary entry with unknown flags");
    }
    parts.boundaries.push_back({.after_sync = (bits & 1) != 0, .after_step = (bits & 2) != 0});
  }
  parts.boundary_begin = in.numbers<std::uint64_t>();
  std::vector<LoweredStepOutline> lowered;
  const auto lowered_steps = in.count(1 + 8);
  reserve_to_fill(lowered, lowered_steps);
  lowered.resize(lowered_steps);
  for (auto& step : lowered) {
    const auto kind = in.number<std::uint8_t>();
    if (kind > static_cast<std::uint8_t>(LoweredStepKind::IdleCompute)) {
      return refuse("a lowered step of unknown kind " + std::to_string(kind));
    }
    step = {.kind = static_cast<LoweredStepKind>(kind), .phase = in.number<std::uint64_t>()};
  }
  if (lowered.size() != parts.boundaries.size()) {
    return refuse("the lowered steps and the boundary entries differ in number");
  }
  const auto memory = in.rest();
  if (parts.step_begin.size() != outline.logical_tiles().size() + 1) {
    return refuse("the profile and the outline differ in their number of programs");
  }
  auto profile = CompactProfile::from_parts(std::move(parts));
  if (!profile) {
    return refuse(to_string(profile.error()));
  }
  return ProfileIndex{.stamp = stamp,
                      .program_sha256 = std::move(sha256),
                      .granularity = granularity,
                      .outline = std::move(outline),
                      .profile = std::move(*profile),
                      .lowered_steps = std::move(lowered),
                      .memory = copy_to_fill(memory)};
}

/// Bytes held in blocks that are each allocated once, large enough to be
/// mapped rather than taken from the heap: growing never copies what is held
/// (nor holds it twice), and a block handed on goes back to the system.
class Blocks {
public:
  void add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (blocks_.empty() || blocks_.back().size() == BLOCK) {
        blocks_.emplace_back().reserve(BLOCK);
      }
      const auto taken = std::min(bytes.size(), BLOCK - blocks_.back().size());
      blocks_.back().append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      size_ += taken;
    }
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  /// Hands what is held to `put`, letting each block go once it is handed.
  void move_to(const vorn_text::Sink& put) {
    for (auto& block : blocks_) {
      put(block);
      std::string().swap(block);
    }
    blocks_.clear();
    size_ = 0;
  }

private:
  /// Above the largest threshold at which glibc maps an allocation.
  static constexpr std::size_t BLOCK = std::size_t{64} << 20;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

} // namespace

struct IndexMemoryEncoder::State {
  /// Categories and names repeat from tile to tile: each is kept once, in
  /// the order of its first use.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> positions;
  Encoder texts;
  Blocks tile_bytes;
  const vorn_text::Sink to_blocks = [this](std::string_view bytes) { tile_bytes.add(bytes); };
  Encoder tiles{&to_blocks};
  std::uint64_t tile_count = 0;

  std::uint32_t position(std::string_view text) {
    if (const auto known = positions.find(text); known != positions.end()) {
      return known->second;
    }
    const auto next = static_cast<std::uint32_t>(positions.size());
    positions.emplace(text, next);
    texts.text(text);
    return next;
  }
};

IndexMemoryEncoder::IndexMemoryEncoder() : state_(std::make_unique<State>()) {}
IndexMemoryEncoder::IndexMemoryEncoder(IndexMemoryEncoder&&) noexcept = default;
IndexMemoryEncoder& IndexMemoryEncoder::operator=(IndexMemoryEncoder&&) noexcept = default;
IndexMemoryEncoder::~IndexMemoryEncoder() = default;

void IndexMemoryEncoder::add(const TileMemory& tile) {
  auto& out = state_->tiles;
  out.number(tile.logical_tile);
  out.number(tile.physical_tile);
  out.number<std::uint64_t>(tile.regions.size());
  for (const auto& region : tile.regions) {
    out.number(region.address);
    out.number(region.size);
    out.number(state_->position(region.category));
    out.number(state_->position(region.name));
    out.number<std::uint8_t>(region.tensor ? 1 : 0);
    out.number(region.tensor.value_or(0));
    out.number(region.live_from);
    out.number(region.live_until);
  }
  ++state_->tile_count;
}

void IndexMemoryEncoder::finish(const MemoryProfile& frame, const vorn_text::Sink& put) && {
  state_->tiles.flush();
  Encoder head;
  head.number<std::uint8_t>(1);
  head.number(frame.memory_base);
  head.number(frame.memory_size);
  head.number<std::uint64_t>(state_->positions.size());
  head.bytes().append(state_->texts.bytes());
  head.number(state_->tile_count);
  put(head.bytes());
  state_->tile_bytes.move_to(put);
}

std::vector<std::uint8_t> IndexMemoryEncoder::finish(const MemoryProfile& frame) && {
  std::vector<std::uint8_t> field;
  field.reserve(state_->texts.bytes().size() + state_->tile_bytes.size() + 64);
  std::move(*this).finish(frame, [&field](std::string_view bytes) {
    field.insert(field.end(), bytes.begin(), bytes.end());
  });
  return field;
}

std::vector<std::uint8_t> index_memory(const MemoryProfile* memory) {
  if (memory == nullptr) {
    return {0};
  }
  IndexMemoryEncoder encoder;
  for (const auto& tile : memory->tiles) {
    encoder.add(tile);
  }
  return std::move(encoder).finish(*memory);
}

std::vector<LoweredStepOutline> lowered_step_outlines(const vorn_model::CompactPrograms& programs,
                                                      std::size_t first, std::size_t count) {
  std::vector<LoweredStepOutline> outlines;
  const auto begin = std::min(first, programs.size());
  const auto end = begin + std::min(count, programs.size() - begin);
  for (auto position = begin; position < end; ++position) {
    for (std::size_t index = 0; index < programs.step_count(position); ++index) {
      const auto step = programs.step_outline(position, index);
      outlines.push_back({.kind = static_cast<LoweredStepKind>(step.kind), .phase = step.phase});
    }
  }
  return outlines;
}

void write_profile_index(const ProfileIndexParts& index, const vorn_text::Sink& sink) {
  // The header carries the payload's length and checksum: the payload is
  // encoded twice, once to sum it and once to write it, rather than held.
  Checksum sum;
  const vorn_text::Sink summing = [&sum](std::string_view bytes) {
    sum.add(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  };
  Encoder counted(&summing);
  encode_payload(counted, index);
  counted.flush();
  Encoder header;
  header.bytes().append(INDEX_MAGIC);
  header.number(INDEX_VERSION);
  header.number(static_cast<std::uint32_t>(index.granularity));
  header.number<std::uint64_t>(sum.size());
  header.number(sum.finish());
  sink(header.bytes());
  Encoder payload(&sink);
  encode_payload(payload, index);
  payload.flush();
}

vorn_runtime::Result<bool> read_index_memory_tiles(std::span<const std::uint8_t> section,
                                                   MemoryProfile& frame,
                                                   const std::function<void(TileMemory&&)>& each) {
  try {
    Decoder in(section);
    auto present = decode_memory(in, frame, each);
    if (present && !in.at_end()) {
      return std::unexpected(vorn_runtime::Error("program index: bytes follow the payload"));
    }
    return present;
  } catch (const std::runtime_error& error) {
    return std::unexpected(vorn_runtime::Error(std::string("program index: ") + error.what()));
  }
}

vorn_runtime::Result<std::optional<MemoryProfile>>
read_index_memory(std::span<const std::uint8_t> section) {
  MemoryProfile memory;
  const auto present = read_index_memory_tiles(
      section, memory, [&](TileMemory&& tile) { memory.tiles.push_back(std::move(tile)); });
  if (!present) {
    return std::unexpected(present.error());
  }
  if (!*present) {
    return std::nullopt;
  }
  return memory;
}

vorn_runtime::Result<ProfileIndex> read_profile_index(std::span<const std::uint8_t> bytes,
                                                      const BytesDone& done, IndexParts parts) {
  const auto refuse = [](std::string what) {
    return std::unexpected(vorn_runtime::Error("program index: " + std::move(what)));
  };
  if (bytes.size() < HEADER_SIZE ||
      std::memcmp(bytes.data(), INDEX_MAGIC.data(), INDEX_MAGIC.size()) != 0) {
    return refuse("not an index");
  }
  Decoder header(bytes.subspan(INDEX_MAGIC.size(), HEADER_SIZE - INDEX_MAGIC.size()));
  if (const auto version = header.number<std::uint32_t>(); version != INDEX_VERSION) {
    return refuse("version " + std::to_string(version) + ", this build reads version " +
                  std::to_string(INDEX_VERSION));
  }
  const auto granularity = header.number<std::uint32_t>();
  if (granularity > static_cast<std::uint32_t>(vorn_runtime::ProfileGranularity::Step)) {
    return refuse("unknown granularity " + std::to_string(granularity));
  }
  const auto length = header.number<std::uint64_t>();
  const auto sum = header.number<std::uint64_t>();
  const auto payload = bytes.subspan(HEADER_SIZE);
  if (length != payload.size()) {
    return refuse("the payload is " + std::to_string(payload.size()) + " bytes, the header says " +
                  std::to_string(length));
  }
  // The checksum is taken on another core while the records are read. A
  // damaged index is refused by its checksum whatever reading it gave, so
  // the answer is the one of summing first; reading is safe on any bytes.
  std::uint64_t summed = 0;
  tbb::task_group summing;
  summing.run([&] { summed = checksum(payload, done, HEADER_SIZE); });
  std::optional<vorn_runtime::Result<ProfileIndex>> read;
  try {
    Decoder in(payload, &done, HEADER_SIZE);
    read = decode_payload(in, static_cast<vorn_runtime::ProfileGranularity>(granularity), parts);
  } catch (const std::runtime_error& error) {
    read = refuse(error.what());
  } catch (...) {
    summing.wait();
    throw;
  }
  summing.wait();
  if (summed != sum) {
    return refuse("the checksum does not match: the index is damaged");
  }
  return std::move(*read);
}

} // namespace vorn_files
