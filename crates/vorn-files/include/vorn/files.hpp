// Files that people keep and share: the program file (a compiled program with
// every tile's lowered program, as JSON) and the run file (what one profiled
// run handed back: where each tile's counters sit and the host result bytes).
// Readers take bytes and return a record or an error that says where the input
// went wrong; writers append to a string. File names stay with the caller.
#pragma once

#include <vorn/runtime.hpp>

#include <cstdint>
#include <functional>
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

/// A compiled program: the executable graph and the lowered program of every
/// tile, as the profile builder reads them.
struct Program {
  vorn_runtime::ExecutableGraph graph;
  std::vector<vorn_compiler::LoweredTileProgram> programs;
  friend bool operator==(const Program&, const Program&) = default;
};

/// Where one tile's counters sit in a run's profile area.
struct RunTile {
  std::uint16_t logical_tile;
  std::uint32_t physical_tile;
  /// Byte offset of the tile's region from the start of the profile area.
  std::uint64_t file_offset;
  /// Shared boundary timestamps rather than a start/end pair per step.
  bool boundary_samples;
  friend bool operator==(const RunTile&, const RunTile&) = default;
};

/// What one profiled run handed back. The profile steps are not kept: they
/// follow from the program and the granularity.
struct Run {
  /// SHA-256 of the program file's bytes, in lower-case hexadecimal.
  std::string program_sha256;
  vorn_runtime::ProfileGranularity granularity;
  std::uint64_t clock_hz;
  /// Byte offset of the profile area within the host result.
  std::uint64_t output_offset;
  /// In the order the report lists them.
  std::vector<RunTile> tiles;
  std::vector<std::uint8_t> host_result;
  friend bool operator==(const Run&, const Run&) = default;
};

/// Reads a program file. Every field must be present, known and of its type;
/// the error names the JSON pointer, line and column of the first problem.
[[nodiscard]] vorn_runtime::Result<Program> read_program(std::string_view text);

/// Hands the program file of `program` to `sink`, block by block.
void write_program(const Program& program, const std::function<void(std::string_view)>& sink);

/// Appends the program file of `program` to `out`.
void write_program(const Program& program, std::string& out);

/// Reads a run file: the magic, the version, a JSON header and the host result.
[[nodiscard]] vorn_runtime::Result<Run> read_run(std::span<const std::uint8_t> bytes);

/// Appends the run file of `run` to `out`.
void write_run(const Run& run, std::string& out);

/// SHA-256 of `bytes` in lower-case hexadecimal, as a run records its program.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

/// "graph", "phase" or "step".
[[nodiscard]] std::string_view granularity_name(vorn_runtime::ProfileGranularity granularity);
[[nodiscard]] std::optional<vorn_runtime::ProfileGranularity>
granularity_from_name(std::string_view name);

/// The run of a device result: each tile of `layout` with the logical tile of
/// `programs` at the same position.
[[nodiscard]] Run make_run(const vorn_runtime::ProfileLayout& layout,
                           std::span<const vorn_compiler::LoweredTileProgram> programs,
                           std::vector<std::uint8_t> host_result, std::uint64_t clock_hz,
                           vorn_runtime::ProfileGranularity granularity,
                           std::string program_sha256);

/// The decoder's layout of `run`: each run tile takes the profile steps of the
/// program of its logical tile (`profiles[i]` belongs to `programs[i]`). Fails
/// when a run tile has no program.
[[nodiscard]] vorn_runtime::Result<vorn_runtime::ProfileLayout>
run_layout(const Run& run, std::span<const vorn_compiler::LoweredTileProgram> programs,
           std::span<const vorn_runtime::ProfileSteps> profiles);

/// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it
/// does not start with one.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes);

/// Whether all of `text` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string replace_invalid_utf8(std::string_view text);

/// `text` with control characters and bytes that are not valid UTF-8 shown as
/// \xNN escapes, safe to print on a terminal.
[[nodiscard]] std::string printable_text(std::string_view text);

} // namespace vorn_files
