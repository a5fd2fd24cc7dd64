// Files that people keep and share: the program file (a compiled program with
// every tile's lowered program, as JSON) and the run file (what one profiled
// run handed back: where each tile's counters sit and the host result bytes).
// Both read into and write from the model's records. Readers take bytes and
// return a record or an error that says where the input went wrong; writers
// hand their bytes to a sink. File names stay with the caller.
#pragma once

#include <vorn/model.hpp>
#include <vorn/text.hpp>

#include <cstdint>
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

/// Reads a program file. Every field must be present, known and of its type;
/// the error names the JSON pointer, line and column of the first problem.
[[nodiscard]] vorn_runtime::Result<vorn_model::Program> read_program(std::string_view text);

/// Hands the program file of `program` to `sink`, block by block.
void write_program(const vorn_model::Program& program, const vorn_text::Sink& sink);

/// Appends the program file of `program` to `out`.
void write_program(const vorn_model::Program& program, std::string& out);

/// Reads a run file: the magic, the version, a JSON header and the host result.
[[nodiscard]] vorn_runtime::Result<vorn_model::Run> read_run(std::span<const std::uint8_t> bytes);

/// Appends the run file of `run` to `out`.
void write_run(const vorn_model::Run& run, std::string& out);

/// SHA-256 of `bytes` in lower-case hexadecimal, as a run records its program.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

} // namespace vorn_files
