// Files that people keep and share: the program file (a compiled program with
// every tile's lowered program, as JSON), the run file (what one profiled run
// handed back: where each tile's counters sit and the host result bytes) and
// the pod file (boards that synchronize with each other, as JSON).
// Both read into and write from the model's records. Readers take bytes and
// return a record or an error that says where the input went wrong; writers
// hand their bytes to a sink. File names stay with the caller.
#pragma once

#include <vorn/model.hpp>
#include <vorn/pod.hpp>
#include <vorn/text.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_files {

inline constexpr std::string_view PROGRAM_FORMAT = "vorn-program";
inline constexpr std::uint64_t PROGRAM_VERSION = 1;
/// The first eight bytes of a run file.
inline constexpr std::string_view RUN_MAGIC = "VORN-RUN";
inline constexpr std::uint32_t RUN_VERSION = 1;

/// Called by a reader with bytes `[begin, end)` of what it reads once it has
/// read them (for now: it may come back to them), so that a caller that maps
/// the file can let them leave memory while the rest is read. It may be
/// called from several threads at once.
using BytesDone = std::function<void(std::size_t begin, std::size_t end)>;

/// Reads a program file. Every field must be present, known and of its type;
/// the error names the JSON pointer, line and column of the first problem.
/// `done`, when given, hears of the bytes read, a block at a time.
[[nodiscard]] vorn_runtime::Result<vorn_model::Program> read_program(std::string_view text,
                                                                     const BytesDone& done = {});

/// Reads a program file as read_program does, each tile's lowered program
/// held compactly as soon as it is read.
[[nodiscard]] vorn_runtime::Result<vorn_model::CompactProgram>
read_compact_program(std::string_view text, const BytesDone& done = {});

/// Hands the program file of `program` to `sink`, block by block.
void write_program(const vorn_model::Program& program, const vorn_text::Sink& sink);

/// Appends the program file of `program` to `out`.
void write_program(const vorn_model::Program& program, std::string& out);

/// Hands the program file of the compact `program` to `sink`, block by
/// block, byte for byte what its records would write: its records are
/// rebuilt a phase's commands, or a tile's program, at a time.
void write_program(const vorn_model::CompactProgram& program, const vorn_text::Sink& sink);

/// Reads a run file: the magic, the version, a JSON header and the host result.
[[nodiscard]] vorn_runtime::Result<vorn_model::Run> read_run(std::span<const std::uint8_t> bytes);

/// Appends the run file of `run` to `out`.
void write_run(const vorn_model::Run& run, std::string& out);

inline constexpr std::string_view POD_FORMAT = "vorn-pod";
inline constexpr std::uint64_t POD_VERSION = 1;

/// Reads a pod file, as strictly as a program file. The pod's own rules
/// (`vorn_model::pod_problems`) are the caller's to check.
[[nodiscard]] vorn_runtime::Result<vorn_model::Pod> read_pod(std::string_view text);

/// Appends the pod file of `pod` to `out`.
void write_pod(const vorn_model::Pod& pod, std::string& out);

/// What a file handed to a command as its program or pod is.
enum class FileKind : std::uint8_t { Program, Pod, Run };

/// Tells a program file from a pod file by the "format" field of their JSON
/// header, wherever its bytes fall (white space and line breaks anywhere, the
/// fields in any order, though vorn writes it first and reads no further
/// then); the version and the rest are the reader's to check. A run file is
/// told by its magic. Anything else is an error that says what the file is
/// instead: "not a program file nor a pod file: it is empty", or where its
/// JSON went wrong.
[[nodiscard]] vorn_runtime::Result<FileKind> file_kind(std::string_view text);

/// The first eight bytes of a program's index.
inline constexpr std::string_view INDEX_MAGIC = "VORN-IDX";
inline constexpr std::uint32_t INDEX_VERSION = 2;

/// Which program file an index was made from, as the file system tells it:
/// an index whose program file no longer has these is stale.
struct FileStamp {
  std::uint64_t size;
  std::int64_t modified_ns;
  std::int64_t changed_ns;
  std::uint64_t device;
  std::uint64_t inode;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

/// What a lowered step is, as an index keeps it.
enum class LoweredStepKind : std::uint8_t { Exchange = 0, Compute = 1, IdleCompute = 2 };

/// A lowered step as an index keeps it: what `steps` shows of it.
struct LoweredStepOutline {
  LoweredStepKind kind;
  std::uint64_t phase;
  friend bool operator==(const LoweredStepOutline&, const LoweredStepOutline&) = default;
};

/// The outline of every lowered step of programs `first` up to `first +
/// count` of `programs` (all of them by default), in order.
[[nodiscard]] std::vector<LoweredStepOutline>
lowered_step_outlines(const vorn_model::CompactPrograms& programs, std::size_t first = 0,
                      std::size_t count = std::numeric_limits<std::size_t>::max());

/// A program's index at one granularity: what reading a run needs of the
/// program, kept beside it so that it need not be parsed again.
struct ProfileIndex {
  FileStamp stamp;
  /// SHA-256 of the program file, in lower-case hexadecimal.
  std::string program_sha256;
  vorn_runtime::ProfileGranularity granularity;
  vorn_model::ProgramOutline outline;
  /// The profile of every lowered program of `outline`.
  vorn_model::CompactProfile profile;
  /// Every lowered step, one a boundary entry of `profile`.
  std::vector<LoweredStepOutline> lowered_steps;
  /// The program's memory profile as the index holds it, the payload's last
  /// field, for read_index_memory: read only by the commands that need it.
  std::vector<std::uint8_t> memory;
};

/// An index to write, its parts held elsewhere (a loaded run holds them).
struct ProfileIndexParts {
  FileStamp stamp;
  std::string_view program_sha256;
  vorn_runtime::ProfileGranularity granularity;
  const vorn_model::ProgramOutline& outline;
  const vorn_model::CompactProfile& profile;
  std::span<const LoweredStepOutline> lowered_steps;
  /// The memory field, as index_memory or IndexMemoryEncoder encodes it (the
  /// same as ProfileIndex::memory holds); empty for none.
  std::span<const std::uint8_t> memory;
};

/// An index's memory field, encoded a tile at a time as memory is laid out,
/// so that the memory profile's records need never all be held: tiles go in
/// in order, the field comes out once they are all in.
class IndexMemoryEncoder {
public:
  IndexMemoryEncoder();
  IndexMemoryEncoder(IndexMemoryEncoder&&) noexcept;
  IndexMemoryEncoder& operator=(IndexMemoryEncoder&&) noexcept;
  ~IndexMemoryEncoder();

  void add(const vorn_package::memory_profile::TileMemory& tile);
  /// The field of the profile of `frame`'s memory base and size and the
  /// tiles added (`frame`'s own tiles are not looked at).
  [[nodiscard]] std::vector<std::uint8_t>
  finish(const vorn_package::memory_profile::MemoryProfile& frame) &&;
  /// The same field handed to `put` a block at a time, each block let go
  /// once handed, rather than held whole.
  void finish(const vorn_package::memory_profile::MemoryProfile& frame,
              const vorn_text::Sink& put) &&;

private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The memory field of `memory`, or of none when it is null (a program whose
/// memory could not be laid out).
[[nodiscard]] std::vector<std::uint8_t>
index_memory(const vorn_package::memory_profile::MemoryProfile* memory);

/// The checksum an index carries of its payload (the bytes after its 32-byte
/// header).
[[nodiscard]] std::uint64_t profile_index_checksum(std::span<const std::uint8_t> payload);

/// Hands the index to `sink`, block by block.
void write_profile_index(const ProfileIndexParts& index, const vorn_text::Sink& sink);

/// What of an index to read: all of it, or all but its profile and lowered
/// steps (left empty), for what needs only the outline and memory profile.
enum class IndexParts : std::uint8_t { All, WithoutProfile };

/// Reads an index, checking its checksum and every range and number in it; a
/// damaged or truncated index is an error, never a wrong profile. `done`, when
/// given, hears of the bytes it has read twice, a block at a time: by the
/// checksum and by the records, which are read at the same time on two
/// threads, each coming back to bytes the other has reported.
[[nodiscard]] vorn_runtime::Result<ProfileIndex>
read_profile_index(std::span<const std::uint8_t> bytes, const BytesDone& done = {},
                   IndexParts parts = IndexParts::All);

/// The memory profile of an index's `memory` field, checked as the rest of
/// the index is; none when the program's memory could not be laid out.
[[nodiscard]] vorn_runtime::Result<std::optional<vorn_package::memory_profile::MemoryProfile>>
read_index_memory(std::span<const std::uint8_t> section);

/// The same a tile at a time, so that the profile is never held whole: the
/// profile's base and size into `frame` (its tiles left as they are), then
/// every tile to `each` in order; false when the program's memory could not
/// be laid out. A damaged section fails, perhaps after some tiles were given.
[[nodiscard]] vorn_runtime::Result<bool> read_index_memory_tiles(
    std::span<const std::uint8_t> section, vorn_package::memory_profile::MemoryProfile& frame,
    const std::function<void(vorn_package::memory_profile::TileMemory&&)>& each);

/// SHA-256 of `bytes` in lower-case hexadecimal, as a run records its program.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
/// The same, telling `done` of each block of `bytes` hashed.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes, const BytesDone& done);
/// Whether `text` is a SHA-256 as sha256_hex writes it: 64 lower-case
/// hexadecimal digits.
[[nodiscard]] bool is_sha256_hex(std::string_view text);

} // namespace vorn_files
