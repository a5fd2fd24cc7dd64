// The shard file: a binary frame around a JSON body, so that a shard that
// crossed a network damaged or cut short is refused by its checksum before a
// number of it is read.
//
//   offset 0    8 bytes   "VORN-SHD"
//   offset 8    4 bytes   version, little-endian (1)
//   offset 12   4 bytes   zero
//   offset 16   8 bytes   body length B, little-endian
//   offset 24   32 bytes  SHA-256 of the body
//   offset 56   B bytes   the body: JSON, "format": "vorn-shard"
//
// Nothing may follow the body.
#include "pod_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>
#include <vorn/shard_file.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vorn_files {
namespace detail {

using namespace vorn_analysis;

template <> struct Schema<std::pair<std::string, std::uint64_t>> {
  using Figure = std::pair<std::string, std::uint64_t>;
  static constexpr auto fields =
      std::tuple{field("name", &Figure::first), field("value", &Figure::second)};
};

template <> struct Schema<vorn_model::Factor> {
  static constexpr auto fields = std::tuple{field("numerator", &vorn_model::Factor::numerator),
                                            field("denominator", &vorn_model::Factor::denominator)};
};

template <> struct Schema<BoardPodSynchronization> {
  static constexpr auto fields = std::tuple{field("arrival", &BoardPodSynchronization::arrival),
                                            field("last_tile", &BoardPodSynchronization::last_tile),
                                            field("release", &BoardPodSynchronization::release)};
};

template <> struct Schema<BoardStretch> {
  static constexpr auto fields =
      std::tuple{field("tile", &BoardStretch::tile), field("start", &BoardStretch::start),
                 field("end", &BoardStretch::end), field("phase", &BoardStretch::phase),
                 field("name", &BoardStretch::name)};
};

template <> struct Schema<BoardRun> {
  static constexpr auto fields = std::tuple{
      field("length", &BoardRun::length), field("synchronizations", &BoardRun::synchronizations),
      field("path", &BoardRun::path), field("own_cost", &BoardRun::own_cost),
      field("device", &BoardRun::device)};
};

template <> struct Schema<BoardFree> {
  static constexpr auto fields = std::tuple{
      field("arrivals", &BoardFree::arrivals), field("last_tiles", &BoardFree::last_tiles),
      field("ready", &BoardFree::ready), field("length", &BoardFree::length)};
};

template <> struct Schema<Finding::Kind> {
  static constexpr std::string_view what = "finding kind";
  static constexpr std::array<std::string_view, 7> names{
      "slow_tile",   "uneven_work", "imbalanced_phase", "synchronization_cost",
      "path_kernel", "memory",      "pod_wait"};
};

template <> struct Schema<SlowMember> {
  static constexpr auto fields = std::tuple{
      field("tile", &SlowMember::tile), field("busy", &SlowMember::busy),
      field("excess", &SlowMember::excess), field("saving_alone", &SlowMember::saving_alone)};
};

template <> struct Schema<Finding> {
  static constexpr auto fields =
      std::tuple{field("kind", &Finding::kind),         field("title", &Finding::title),
                 field("evidence", &Finding::evidence), field("edit", &Finding::edit),
                 field("saving", &Finding::saving),     field("tile", &Finding::tile),
                 field("phase", &Finding::phase),       field("kernel", &Finding::kernel),
                 field("figures", &Finding::figures),   field("members", &Finding::members)};
};

template <> struct Schema<PodFinding::Kind> {
  static constexpr std::string_view what = "pod finding kind";
  static constexpr std::array<std::string_view, 4> names{"slow_tile", "slow_board",
                                                         "stage_out_of_balance", "board"};
};

template <> struct Schema<PodFinding> {
  static constexpr auto fields =
      std::tuple{field("kind", &PodFinding::kind),       field("board", &PodFinding::board),
                 field("title", &PodFinding::title),     field("evidence", &PodFinding::evidence),
                 field("edit", &PodFinding::edit),       field("saving", &PodFinding::saving),
                 field("finding", &PodFinding::finding), field("figures", &PodFinding::figures)};
};

template <> struct Schema<ShardFinding> {
  static constexpr auto fields =
      std::tuple{field("finding", &ShardFinding::finding), field("free", &ShardFinding::free)};
};

template <> struct Schema<ShardReplay> {
  static constexpr auto fields =
      std::tuple{field("factor", &ShardReplay::factor), field("free", &ShardReplay::free)};
};

template <> struct Schema<BoardShard> {
  static constexpr auto fields = std::tuple{field("board", &BoardShard::board),
                                            field("program_sha256", &BoardShard::program_sha256),
                                            field("run_sha256", &BoardShard::run_sha256),
                                            field("clock_hz", &BoardShard::clock_hz),
                                            field("run", &BoardShard::run),
                                            field("free", &BoardShard::free),
                                            field("findings", &BoardShard::findings),
                                            field("fixed_length", &BoardShard::fixed_length),
                                            field("replays", &BoardShard::replays)};
};

} // namespace detail

namespace {

constexpr std::size_t BODY_START = 56;
constexpr std::size_t DIGEST_SIZE = 32;

constexpr detail::FileHeader HEADER{
    .noun = "a shard", .format = SHARD_FORMAT, .version = SHARD_VERSION};

std::array<std::uint8_t, DIGEST_SIZE> digest_of(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, DIGEST_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != DIGEST_SIZE) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::uint64_t little_endian(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < bytes.size(); ++byte) {
    value |= std::uint64_t{bytes[byte]} << (8 * byte);
  }
  return value;
}

void append_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t byte = 0; byte < width; ++byte) {
    out.push_back(static_cast<char>((value >> (8 * byte)) & 0xff));
  }
}

/// The board's own rules, past the body's syntax: every list of the free run
/// as long as the board's pod synchronizations.
std::optional<std::string> shard_problem(const BoardShard& shard) {
  const auto synchronizations = shard.run.synchronizations.size();
  const auto check = [&](const vorn_analysis::BoardFree& free,
                         const std::string& where) -> std::optional<std::string> {
    if (free.arrivals.size() != synchronizations || free.last_tiles.size() != synchronizations ||
        free.ready.size() != synchronizations) {
      return where + " lists " + std::to_string(free.arrivals.size()) + " arrivals, " +
             std::to_string(free.last_tiles.size()) + " last tiles and " +
             std::to_string(free.ready.size()) + " ready times, not one for each of the board's " +
             std::to_string(synchronizations) + " pod synchronizations";
    }
    return std::nullopt;
  };
  if (auto problem = check(shard.free, "its free run")) {
    return problem;
  }
  for (std::size_t index = 0; index < shard.findings.size(); ++index) {
    if (auto problem =
            check(shard.findings[index].free, "the free run of finding " + std::to_string(index))) {
      return problem;
    }
  }
  for (std::size_t index = 0; index < shard.replays.size(); ++index) {
    if (shard.replays[index].factor.denominator == 0) {
      return "replay " + std::to_string(index) + " has a factor with no denominator";
    }
    if (auto problem =
            check(shard.replays[index].free, "the free run of replay " + std::to_string(index))) {
      return problem;
    }
  }
  return std::nullopt;
}

} // namespace

vorn_runtime::Result<BoardShard> read_shard(std::span<const std::uint8_t> bytes) {
  const auto error = [](const std::string& message) {
    return std::unexpected(vorn_runtime::Error("not a shard vorn can read: " + message));
  };
  if (bytes.size() < SHARD_MAGIC.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), SHARD_MAGIC.size()) !=
          SHARD_MAGIC) {
    return error("it does not start with \"" + std::string(SHARD_MAGIC) + "\"");
  }
  if (bytes.size() < BODY_START) {
    return error("cut short: " + std::to_string(bytes.size()) + " bytes, not even its " +
                 std::to_string(BODY_START) + "-byte header");
  }
  if (const auto version = little_endian(bytes.subspan(8, 4)); version != SHARD_VERSION) {
    return error("version " + std::to_string(version) + "; this vorn reads version " +
                 std::to_string(SHARD_VERSION));
  }
  if (little_endian(bytes.subspan(12, 4)) != 0) {
    return error("its header's reserved bytes are not zero");
  }
  const auto body_size = little_endian(bytes.subspan(16, 8));
  if (body_size != bytes.size() - BODY_START) {
    return error("its header says " + std::to_string(body_size) + " bytes of body, it holds " +
                 std::to_string(bytes.size() - BODY_START) +
                 (body_size > bytes.size() - BODY_START ? " (cut short)" : ""));
  }
  const auto body = bytes.subspan(BODY_START);
  const auto digest = digest_of(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 24)) {
    return error("its checksum does not match its body (damaged)");
  }
  try {
    detail::JsonReader in(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    BoardShard shard;
    detail::read_file_object<detail::Schema<BoardShard>::fields>(in, shard, HEADER);
    if (auto problem = shard_problem(shard)) {
      return error(*problem);
    }
    return shard;
  } catch (const detail::ReadError& failure) {
    return error(failure.what());
  }
}

void write_shard(const BoardShard& shard, std::string& out) {
  std::string body;
  vorn_text::JsonWriter json(body);
  detail::write_file_object<detail::Schema<BoardShard>::fields>(json, shard, HEADER);
  json.flush();
  out += SHARD_MAGIC;
  append_little_endian(out, SHARD_VERSION, 4);
  append_little_endian(out, 0, 4);
  append_little_endian(out, body.size(), 8);
  const auto digest =
      digest_of(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  out += body;
}

} // namespace vorn_files
