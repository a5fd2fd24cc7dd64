// Loading what a subcommand reads: a program file into the program model and
// a run file into the run model, each checked unless --no-validate was given,
// and what is built from them once (profiles, the timeline, the memory
// profile), each failure named after its file.
#pragma once

#include "context.hpp"
#include "io.hpp"

#include <vorn/analysis.hpp>
#include <vorn/files.hpp>
#include <vorn/model.hpp>
#include <vorn/timeline.hpp>
#include <vorn/validation.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// A program read from a file, with the SHA-256 of its bytes.
struct LoadedProgram {
  std::string path;
  /// SHA-256 of the file in lower-case hexadecimal; empty when the command
  /// had no use for it (ProgramHash::Skip).
  std::string sha256;
  vorn_model::ProgramModel model;
};

/// Whether a command needs the program file's SHA-256 (to match a run or keep
/// an index): hashing costs about a sixth of reading the file.
enum class ProgramHash : bool { Keep, Skip };

[[nodiscard]] LoadedProgram load_program(const Context& context, const std::string& path,
                                         ProgramHash hash = ProgramHash::Keep);

/// What a run file needs of every tile's profile: the boundary flags of its
/// lowered steps and its number of steps, in the order of the programs.
struct ProfileShapes {
  /// Program n's flags are [boundary_begin[n], boundary_begin[n + 1]).
  std::vector<vorn_runtime::ProfileBoundary> boundaries;
  std::vector<std::uint64_t> boundary_begin{0};
  std::vector<std::uint64_t> step_counts;
};

/// Every tile's profile shape at `granularity`, profiled a batch of tiles at a
/// time so that no tile's steps outlive their batch; a builder failure names
/// the tile it happened on.
[[nodiscard]] ProfileShapes profile_shapes(const Context& context, const LoadedProgram& program,
                                           vorn_runtime::ProfileGranularity granularity);

/// What of its program reading a run may let go, for a command that has no
/// more use for it (it neither simulates nor profiles another run of that
/// program), so that the board's profile grows as the program goes, not
/// beside it.
enum class TilePrograms : std::uint8_t {
  Keep,
  /// The lowered programs, as the board is profiled from them; and the
  /// graph's memory layout before that, once the memory profile is laid out
  /// into the field an index keeps, from which the command reads it, and the
  /// commands and transfers once the board is profiled.
  LetGo,
  /// As LetGo, for a command that asks of the memory profile each tile's peak
  /// alone: the peaks are taken as memory is laid out, unless an index is
  /// kept.
  LetGoKeepingPeaks,
  /// The same, the memory layout going without being laid out, and the
  /// commands and transfers once the board is profiled: for a command that
  /// never asks for the memory profile and reads nothing of the program but
  /// the run's outline.
  LetGoWithMemory,
};

/// A run read from a file and matched to its program, which must outlive it.
struct LoadedRun {
  std::string path;
  vorn_model::RunModel model;
};

/// The run at `path` matched to `program`: its profile read from the
/// program's index when one is kept and current, otherwise built.
[[nodiscard]] LoadedRun load_run(const Context& context, const std::string& path,
                                 const LoadedProgram& program);

/// load_run, letting `program`'s lowered programs go as its profile is built;
/// or, before it is read from a current index, all that profiling reads (as
/// ProgramModel::let_schedule_go), so that the program is its outline alone.
[[nodiscard]] LoadedRun load_run_letting_go(const Context& context, const std::string& path,
                                            LoadedProgram& program);

/// The program's memory profile as a command found it beside the run: as the
/// index holds it (read from a kept index, or encoded as memory was laid out,
/// for a new index or for the command alone), to be read only if asked for.
struct MemoryAtHand {
  /// The index's memory field, and the index's path for messages (empty for
  /// a field no index holds).
  std::vector<std::uint8_t> in_index;
  std::string index_path;
  /// Or the same field, put in a nameless file of the cache folder to wait
  /// on disk rather than in memory while the board was profiled.
  std::unique_ptr<InputFile> parked;
  /// The field, wherever it is held.
  [[nodiscard]] std::span<const std::uint8_t> field() const {
    return parked ? parked->bytes() : std::span<const std::uint8_t>(in_index);
  }
  /// Each tile's peak, taken as memory was laid out, and the bytes of tile
  /// memory the profile covers (TilePrograms::LetGoKeepingPeaks).
  std::optional<vorn_analysis::MemoryAtPeak> at_peak;
  std::uint32_t memory_size = 0;
};

/// Each tile's memory peak, with the bytes of tile memory covered, taken as
/// `program`'s memory is laid out a batch of tiles at a time, none of it held.
struct PeaksLaidOut {
  vorn_analysis::MemoryAtPeak at_peak;
  std::uint32_t memory_size;
};
[[nodiscard]] vorn_runtime::Result<PeaksLaidOut> memory_peaks(const Context& context,
                                                              const LoadedProgram& program);
/// The same peaks read from an index's memory field a tile at a time, for a
/// program of `phases` phases; none when the field holds no profile or is
/// damaged.
[[nodiscard]] std::optional<PeaksLaidOut> memory_peaks(std::span<const std::uint8_t> field,
                                                       std::size_t phases);

/// A run with its program, read from the program file or through the
/// program's index (then `program` is null: the run has the program's outline
/// and profile alone), and what is at hand of its memory profile.
struct ProgramAndRun {
  std::unique_ptr<LoadedProgram> program;
  LoadedRun run;
  MemoryAtHand memory;
};

/// The memory profile at hand, read from the index's field when that is
/// what there is; none when there is none or the field is damaged (noted on
/// standard error: the program is read instead).
[[nodiscard]] std::optional<vorn_package::memory_profile::MemoryProfile>
memory_at_hand(MemoryAtHand held, const std::string& program_path);

/// Reads a run against its program through the program's index when one is
/// kept and current, which spares reading the program file; otherwise reads
/// the program file and keeps its index for next time. Indexes live in
/// $XDG_CACHE_HOME/vorn (or ~/.cache/vorn), one a program file and
/// granularity; a stale or damaged one is rebuilt with a note on standard
/// error. Only a program that passed validation is indexed. With
/// TilePrograms::LetGo a program read from its file no longer holds its
/// lowered programs' steps once the run is read.
[[nodiscard]] ProgramAndRun load_run_through_index(const Context& context,
                                                   const std::string& program_path,
                                                   const std::string& run_path,
                                                   TilePrograms tile_programs);

/// The run at `run_path`, of the program that `first` (a run of the program
/// at `program_path`) was read against: sharing `first`'s outline and profile
/// when the run is of the same program at the same granularity (then checked
/// against them, as a run read through an index is), otherwise read against
/// `program` when it is given and holds its lowered programs, else through
/// the program's index.
[[nodiscard]] LoadedRun load_run_beside(const Context& context, const LoadedRun& first,
                                        const LoadedProgram* program,
                                        const std::string& program_path,
                                        const std::string& run_path);

/// A program's outline and memory profile.
struct OutlineAndMemory {
  vorn_model::ProgramOutline outline;
  vorn_package::memory_profile::MemoryProfile memory;
};

/// The outline and memory profile of the program at `program_path`, from one
/// of its indexes (at any granularity, the smallest first) when one is kept,
/// current and holds them; otherwise from the program file.
[[nodiscard]] OutlineAndMemory load_memory_through_index(const Context& context,
                                                         const std::string& program_path);

/// What the file system tells of the regular file at `path`, an input of the
/// command (noted as one: no output of the command may replace it).
[[nodiscard]] std::optional<vorn_files::FileStamp> stamp_of(const std::string& path);

/// Where the index of the program file at `program` for `granularity` is
/// kept, with the file's stamp that a current index carries: empty under
/// --no-index, for a program that is no regular file, or without a cache
/// folder.
struct IndexPlace {
  std::filesystem::path path;
  vorn_files::FileStamp stamp;
};
[[nodiscard]] std::optional<IndexPlace> index_place(const Context& context,
                                                    const std::string& program,
                                                    vorn_runtime::ProfileGranularity granularity);

/// The index at `path` of the program file at `program` when it was made from
/// the file with `stamp` at `granularity`; a note on standard error when it is
/// there but damaged or stale, ending with what is done `otherwise`; `parts`
/// says whether its profile is read.
[[nodiscard]] std::optional<vorn_files::ProfileIndex>
current_index(const Context& context, const std::filesystem::path& path, const std::string& program,
              const vorn_files::FileStamp& stamp, vorn_runtime::ProfileGranularity granularity,
              std::string_view otherwise,
              vorn_files::IndexParts parts = vorn_files::IndexParts::All);

/// The timeline of `run`, or a failure naming its file.
[[nodiscard]] vorn_timeline::Timeline build_timeline(const LoadedRun& run,
                                                     vorn_timeline::TimeUnit unit);

/// The memory profile of `program`, or a failure naming its file.
[[nodiscard]] vorn_package::memory_profile::MemoryProfile
memory_profile(const Context& context, const LoadedProgram& program);

/// Fails with the problems, one a line, when there are any.
void refuse_problems(const std::string& file,
                     const std::vector<vorn_validation::Problem>& problems);

} // namespace vorn_profile
