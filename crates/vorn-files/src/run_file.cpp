// The run file: a binary container, so that a whole board's host result is
// kept as bytes rather than text.
//
//   offset 0    8 bytes   "VORN-RUN"
//   offset 8    4 bytes   version, little-endian (1)
//   offset 12   4 bytes   header length H, little-endian
//   offset 16   H bytes   header: JSON (granularity, clock, program hash, tiles)
//   16 + H      8 bytes   host result length R, little-endian
//   24 + H      R bytes   the host result
//
// Nothing may follow the host result.
#include "pod_schema.hpp"

#include <vorn/files.hpp>
#include <vorn/json_writer.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vorn_files {

namespace {

using detail::JsonReader;

using vorn_model::granularity_from_name;
using vorn_model::granularity_name;
using vorn_model::Run;
using vorn_model::RunTile;
using vorn_text::JsonWriter;

// Eight bytes of magic, four of version and four of header length make the fixed part. read_run
// needs all 16 bytes before it may read the two numbers at offsets 8 and 12, and the header's text
// starts right after them.
constexpr std::size_t HEADER_START = 16;

// Does not check its bounds: a caller must first make sure that offset + width lies within bytes,
// as read_run does before each call. A width above 8 would shift by 64 bits or more, which is
// undefined.
std::uint64_t read_little_endian(std::span<const std::uint8_t> bytes, std::size_t offset,
                                 std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t byte = 0; byte < width; ++byte) {
    // Each byte is widened to 64 bits before the shift, since a shift as an int could not hold the
    // upper bytes. Bytes 10 01 00 00 (hexadecimal) give 0x10 + (0x01 << 8) = 272.
    value |= std::uint64_t{bytes[offset + byte]} << (8 * byte);
  }
  return value;
}

// Writes the low width bytes of value, lowest first, and drops whatever lies above them. The value
// 272 with width 4 becomes 10 01 00 00 in hexadecimal, which read_little_endian turns back into
// 272.
void append_little_endian(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t byte = 0; byte < width; ++byte) {
    out += static_cast<char>(value >> (8 * byte) & 0xffu);
  }
}

vorn_runtime::Error run_error(std::string message) {
  return vorn_runtime::Error(std::move(message));
}

// The callback gets a field's position in FIELDS, so the list and the switch cases must keep the
// same order. The mask has one bit a field that must be present: 0xf asks for all four.
RunTile read_run_tile(JsonReader& in) {
  static constexpr std::array<std::string_view, 4> FIELDS{"logical_tile", "physical_tile",
                                                          "file_offset", "boundary_samples"};
  RunTile tile{};
  in.object(FIELDS, 0xf, [&](std::size_t field) {
    switch (field) {
    case 0:
      tile.logical_tile = in.unsigned_as<std::uint16_t>();
      break;
    case 1:
      tile.physical_tile = in.unsigned_as<std::uint32_t>();
      break;
    case 2:
      tile.file_offset = in.unsigned_as<std::uint64_t>();
      break;
    default:
      tile.boundary_samples = in.boolean();
      break;
    }
  });
  return tile;
}

// A factor is held in the header as text, as write_device writes it with factor_text, and parsed
// back here. The dereference at the end relies on fail not returning when the text is no factor.
vorn_model::Factor read_factor(JsonReader& in) {
  const auto text = in.string();
  const auto factor = vorn_model::parse_factor(text);
  if (!factor) {
    in.fail("expected a factor from 0 to 1000 with at most 6 decimals, such as \"0.9\"; found " +
            vorn_text::quoted_text(text));
  }
  return *factor;
}

vorn_model::DeviceRecord read_device(JsonReader& in) {
  static constexpr std::array<std::string_view, 7> FIELDS{
      "seed",           "jitter_per_mille", "start_cycle", "slow_tiles",
      "kernel_factors", "exchange_factor",  "pod"};
  // The mask 0x3b is binary 0111011: bits 2 and 6, for start_cycle and pod, are clear. A field
  // added to the middle of the list shifts the bits as well as the case numbers.
  vorn_model::DeviceRecord device;
  // All but start_cycle, which is absent when each tile's counter had its own
  // start, and pod, absent for a board that ran alone.
  in.object(FIELDS, 0x3b, [&](std::size_t field) {
    switch (field) {
    case 0:
      device.seed = in.unsigned_as<std::uint64_t>();
      break;
    case 1:
      device.jitter_per_mille = in.unsigned_as<std::uint32_t>();
      break;
    case 2:
      device.start_cycle = in.unsigned_as<std::uint32_t>();
      break;
    case 3:
      in.array([&] {
        static constexpr std::array<std::string_view, 3> SLOW{"tile", "phase", "cycles"};
        vorn_model::SlowTile slow{};
        in.object(SLOW, 0x7, [&](std::size_t slow_field) {
          if (slow_field == 0) {
            slow.tile = in.unsigned_as<std::uint16_t>();
          } else if (slow_field == 1) {
            slow.phase = in.unsigned_as<std::uint64_t>();
          } else {
            slow.extra_cycles = in.unsigned_as<std::uint64_t>();
          }
        });
        device.slow_tiles.push_back(slow);
      });
      break;
    case 4:
      in.array([&] {
        static constexpr std::array<std::string_view, 2> KERNEL{"kernel", "factor"};
        vorn_model::KernelFactor kernel;
        in.object(KERNEL, 0x3, [&](std::size_t kernel_field) {
          if (kernel_field == 0) {
            in.string_into(kernel.kernel);
          } else {
            kernel.factor = read_factor(in);
          }
        });
        device.kernel_factors.push_back(std::move(kernel));
      });
      break;
    case 5:
      device.exchange_factor = read_factor(in);
      break;
    default:
      // The optional is filled before its value is read, so that read_value has an object to write
      // into. A header without the key never gets here and leaves pod empty, which write_device
      // takes as a reason to write no key.
      detail::read_value(in, device.pod.emplace());
      break;
    }
  });
  return device;
}

// Fills run in place, in whatever order the keys come. The mask 0x1f requires the first five
// fields and leaves device, bit 5, optional. Errors leave through the reader's exception, so run
// may be half filled then; read_run drops it in that case.
void read_header(JsonReader& in, Run& run) {
  static constexpr std::array<std::string_view, 6> FIELDS{
      "program_sha256", "granularity", "clock_hz", "output_offset", "tiles", "device"};
  in.object(FIELDS, 0x1f, [&](std::size_t field) {
    switch (field) {
    case 0:
      in.string_into(run.program_sha256);
      if (!is_sha256_hex(run.program_sha256)) {
        in.fail("expected 64 lower-case hexadecimal digits");
      }
      break;
    case 1: {
      const auto name = in.string();
      const auto granularity = granularity_from_name(name);
      if (!granularity) {
        in.fail("unknown granularity " + vorn_text::quoted_text(name) +
                "; expected \"graph\", \"phase\" or \"step\"");
      }
      run.granularity = *granularity;
      break;
    }
    case 2:
      run.clock_hz = in.unsigned_as<std::uint64_t>();
      break;
    case 3:
      run.output_offset = in.unsigned_as<std::uint64_t>();
      break;
    case 4:
      in.array([&] { run.tiles.push_back(read_run_tile(in)); });
      break;
    default:
      run.device = read_device(in);
      break;
    }
  });
  in.finish();
}

// Continues an object that already has members: its own key is written without the first-key flag,
// while the first key after each opening brace passes true. write_run must therefore call it after
// at least one other key. The names here must match the lists in read_device.
void write_device(JsonWriter& json, const vorn_model::DeviceRecord& device) {
  json.key("device");
  json.raw("{");
  json.key("seed", true);
  json.number(device.seed);
  json.key("jitter_per_mille");
  json.number(device.jitter_per_mille);
  // An absent start_cycle is left out rather than written as 0, so that a reader can tell a board
  // without a common start from one that started at cycle 0.
  if (device.start_cycle) {
    json.key("start_cycle");
    json.number(*device.start_cycle);
  }
  json.key("slow_tiles");
  json.array(device.slow_tiles, [&](const vorn_model::SlowTile& slow) {
    json.raw("{");
    json.key("tile", true);
    json.number(slow.tile);
    json.key("phase");
    json.number(slow.phase);
    json.key("cycles");
    json.number(slow.extra_cycles);
    json.raw("}");
  });
  json.key("kernel_factors");
  json.array(device.kernel_factors, [&](const vorn_model::KernelFactor& kernel) {
    json.raw("{");
    json.key("kernel", true);
    json.string(kernel.kernel);
    json.key("factor");
    json.string(vorn_model::factor_text(kernel.factor));
    json.raw("}");
  });
  json.key("exchange_factor");
  json.string(vorn_model::factor_text(device.exchange_factor));
  if (device.pod) {
    json.key("pod");
    detail::write_value(json, *device.pod);
  }
  json.raw("}");
}

} // namespace

// Checks the frame from the front, each length before the bytes it covers, and parses the JSON
// only once the sizes add up. Frame and header errors come back as an Error; the host result's
// bytes are taken over without being interpreted.
vorn_runtime::Result<Run> read_run(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < RUN_MAGIC.size() ||
      std::string_view(reinterpret_cast<const char*>(bytes.data()), RUN_MAGIC.size()) !=
          RUN_MAGIC) {
    return std::unexpected(run_error("not a run file: it does not start with \"VORN-RUN\""));
  }
  if (bytes.size() < HEADER_START) {
    return std::unexpected(run_error("the file is truncated: it holds " +
                                     std::to_string(bytes.size()) + " bytes, fewer than the " +
                                     std::to_string(HEADER_START) +
                                     " of the magic, the version and the header's length"));
  }
  if (const auto version = read_little_endian(bytes, 8, 4); version != RUN_VERSION) {
    return std::unexpected(run_error("unsupported run file version " + std::to_string(version) +
                                     "; this build reads version " + std::to_string(RUN_VERSION)));
  }
  const std::uint64_t header_size = read_little_endian(bytes, 12, 4);
  const std::uint64_t rest = bytes.size() - HEADER_START;
  // The first test keeps the subtraction in the second from wrapping around. In a file of 30
  // bytes, 14 follow byte 16: a header of 6 leaves exactly the 8 bytes of the result length, while
  // a header of 10 leaves 4 and is refused.
  if (header_size > rest || rest - header_size < 8) {
    return std::unexpected(run_error("the file is truncated: bytes 12 to 15 give a header of " +
                                     std::to_string(header_size) +
                                     " bytes and 8 bytes of result length must follow, but only " +
                                     std::to_string(rest) + " bytes follow byte 16"));
  }
  const std::size_t result_field = HEADER_START + static_cast<std::size_t>(header_size);
  const std::uint64_t result_size = read_little_endian(bytes, result_field, 8);
  const std::uint64_t available = bytes.size() - result_field - 8;
  // Equality refuses both a file cut short and one with bytes after the result. Only the first
  // case gets the note about truncation. An empty host result is accepted when its length field is
  // 0.
  if (result_size != available) {
    return std::unexpected(run_error(
        "the host result length at byte " + std::to_string(result_field) + " is " +
        std::to_string(result_size) + " bytes, but " + std::to_string(available) +
        " bytes follow it" + (result_size > available ? " (the file is truncated)" : "")));
  }
  Run run{};
  try {
    const auto header = bytes.subspan(HEADER_START, static_cast<std::size_t>(header_size));
    JsonReader in(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    read_header(in, run);
  } catch (const detail::ReadError& error) {
    return std::unexpected(run_error(std::string("in the header ") + error.what()));
  }
  const auto result = bytes.subspan(result_field + 8);
  run.host_result.assign(result.begin(), result.end());
  return run;
}

// Appends to out and leaves what it already holds. The header is built in a string of its own
// because its length has to be written before it.
void write_run(const Run& run, std::string& out) {
  std::string header;
  JsonWriter json(header);
  json.raw("{");
  json.key("program_sha256", true);
  json.string(run.program_sha256);
  json.key("granularity");
  json.string(granularity_name(run.granularity));
  json.key("clock_hz");
  json.number(run.clock_hz);
  json.key("output_offset");
  json.number(run.output_offset);
  json.key("tiles");
  json.lines(run.tiles, [&](const RunTile& tile) {
    json.raw("{");
    json.key("logical_tile", true);
    json.number(tile.logical_tile);
    json.key("physical_tile");
    json.number(tile.physical_tile);
    json.key("file_offset");
    json.number(tile.file_offset);
    json.key("boundary_samples");
    json.boolean(tile.boundary_samples);
    json.raw("}");
  });
  if (run.device) {
    write_device(json, *run.device);
  }
  json.raw("}\n");
  // The writer must hand over its text before header.size() is taken below, or the length field
  // could count fewer bytes than the header has.
  json.flush();
  out += RUN_MAGIC;
  append_little_endian(out, RUN_VERSION, 4);
  append_little_endian(out, header.size(), 4);
  out += header;
  append_little_endian(out, run.host_result.size(), 8);
  out.append(reinterpret_cast<const char*>(run.host_result.data()), run.host_result.size());
}

// Upper-case digits are refused, so that one digest has one spelling and plain string comparison
// is enough to tell whether two hashes are equal.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(bytes, {});
}

// Hashes in blocks of 32 MiB so that done can be told of progress. An input of 70 MiB calls it for
// blocks of 32, 32 and 6 MiB, with the byte offsets where each starts and ends. An empty input
// makes no call and still gets its digest. Failures of OpenSSL are thrown.
std::string sha256_hex(std::span<const std::uint8_t> bytes, const BytesDone& done) {
  constexpr std::size_t BLOCK = std::size_t{32} << 20;
  // The smart pointer frees the context on every way out, the exception included. A failed
  // allocation gives null, which the test of context below turns into hashed being false.
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool hashed = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  for (std::size_t at = 0; hashed && at < bytes.size(); at += BLOCK) {
    const auto block = bytes.subspan(at, std::min(BLOCK, bytes.size() - at));
    hashed = EVP_DigestUpdate(context.get(), block.data(), block.size()) == 1;
    if (done) {
      done(at, at + block.size());
    }
  }
  if (!hashed || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    throw std::runtime_error("SHA-256 is not available from OpenSSL");
  }
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int index = 0; index < length; ++index) {
    // The high half of the byte comes first: 0xa7 gives the digits a and 7. The result is lower
    // case, as is_sha256_hex demands.
    hex += DIGITS[digest[index] >> 4];
    hex += DIGITS[digest[index] & 0xfu];
  }
  return hex;
}

} // namespace vorn_files
