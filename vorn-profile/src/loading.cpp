// Loading programs and runs, checked, with failures named after their files.
#include "loading.hpp"

#include "error.hpp"
#include "index_cache.hpp"
#include "io.hpp"
#include "progress.hpp"
#include "table.hpp"

#include <vorn/files.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace vorn_profile {

namespace fs = std::filesystem;

void refuse_problems(const std::string& file,
                     const std::vector<vorn_validation::Problem>& problems) {
  if (problems.empty()) {
    return;
  }
  ToolError error{Exit::DataError, file, {}};
  add_problem_lines(
      error.lines, problems.size(),
      [&](std::size_t index) { return problems[index].where + ": " + problems[index].what; },
      " (vorn-profile validate --all lists them all)");
  error.lines.push_back("refused; --no-validate goes on regardless");
  throw error;
}

namespace {

// An empty file, or one shorter than the magic, compares as false, so callers need no length check
// of their own.
bool starts_as_run(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())
      .starts_with(vorn_files::RUN_MAGIC);
}

} // namespace

LoadedProgram load_program(const Context& context, const std::string& path, ProgramHash hash) {
  InputFile input(path, InputKind::Program);
  const auto bytes = input.bytes();
  if (starts_as_run(bytes)) {
    fail(Exit::DataError, path,
         "this is a run file, where a program file is expected; the program comes first: " +
             context.usage);
  }
  Progress progress(context, "reading " + path);
  // The file is hashed while it is read, on a thread of its own unless the
  // command is held to one; joined before `input` goes, also on a failure.
  // Both let the pages they have read go, so that the file is not held in
  // memory beside its records.
  const vorn_files::BytesDone done = [&input](std::size_t begin, std::size_t end) {
    input.done_with(begin, end);
  };
  std::string digest;
  std::jthread hashing;
  if (hash == ProgramHash::Skip) {
    // Not hashed: the reader alone lets the pages go.
  } else if (context.threads == 1) {
    digest = vorn_files::sha256_hex(bytes, done);
  } else {
    hashing =
        std::jthread([&digest, bytes, &done] { digest = vorn_files::sha256_hex(bytes, done); });
  }
  auto program = vorn_files::read_compact_program(input.text(), done);
  if (hashing.joinable()) {
    hashing.join();
  }
  if (!program) {
    fail(Exit::DataError, path, to_string(program.error()));
  }
  LoadedProgram loaded{path, std::move(digest), vorn_model::ProgramModel(std::move(*program))};
  input.close();
  if (!context.no_validate) {
    refuse_problems(path, vorn_validation::validate_program(loaded.model));
  }
  return loaded;
}

ProfileShapes profile_shapes(const Context& context, const LoadedProgram& program,
                             vorn_runtime::ProfileGranularity granularity) {
  const auto total = program.model.tile_programs().size();
  Progress progress(context, "profiling " + std::to_string(total) + " tiles");
  ProfileShapes shapes;
  shapes.step_counts.reserve(total);
  shapes.boundary_begin.reserve(total + 1);
  const auto built = program.model.profile_in_batches(
      granularity,
      [&shapes](std::size_t, std::span<const vorn_runtime::ProfileSteps> profiles) {
        for (const auto& profile : profiles) {
          shapes.boundaries.insert(shapes.boundaries.end(), profile.boundaries.begin(),
                                   profile.boundaries.end());
          shapes.boundary_begin.push_back(shapes.boundaries.size());
          shapes.step_counts.push_back(profile.steps.size());
        }
      },
      [&progress](std::size_t done, std::size_t all) { progress.update(done, all, "tiles"); });
  if (!built) {
    fail(Exit::DataError, program.path, vorn_model::to_string(built.error()));
  }
  shapes.boundaries.shrink_to_fit();
  return shapes;
}

namespace {

vorn_model::Run read_run_file(const Context& context, const std::string& path) {
  InputFile input(path, InputKind::Run);
  const auto bytes = input.bytes();
  if (!starts_as_run(bytes) && !bytes.empty() &&
      (bytes.front() == '{' || bytes.front() == ' ' || bytes.front() == '\n')) {
    fail(Exit::DataError, path,
         "this looks like a program file (JSON), where a run file is expected; the program "
         "comes first: " +
             context.usage);
  }
  auto run = vorn_files::read_run(bytes);
  input.close();
  if (!run) {
    fail(Exit::DataError, path, to_string(run.error()));
  }
  return std::move(*run);
}

/// Refuses the run at `path` when it is a run of another program.
void refuse_other_program(const std::string& path, const vorn_model::Run& run,
                          const LoadedProgram& program) {
  if (const auto problem =
          vorn_validation::program_problem(run.program_sha256, program.sha256, program.path)) {
    fail(Exit::DataError, path, *problem);
  }
}

/// The run `run` read from `path` matched to `program`, its profile built
/// from the program's lowered programs, which it lets go when `letting_go`
/// is the program (else null).
LoadedRun match_run(const Context& context, const std::string& path, vorn_model::Run run,
                    const LoadedProgram& program, LoadedProgram* letting_go) {
  refuse_other_program(path, run, program);
  Progress progress(
      context, "profiling " + number_text(program.model.tile_programs().size()) + " tiles at " +
                   std::string(vorn_model::granularity_name(run.granularity)) + " granularity");
  const auto update = [&](std::size_t done, std::size_t total) {
    progress.update(done, total, "tiles");
  };
  auto model =
      letting_go != nullptr
          ? vorn_model::RunModel::make_letting_go(letting_go->model, std::move(run), update)
          : vorn_model::RunModel::make(program.model, std::move(run), update);
  if (!model) {
    fail(Exit::DataError, program.path, vorn_model::to_string(model.error()));
  }
  LoadedRun loaded{path, std::move(*model)};
  if (!context.no_validate) {
    refuse_problems(path, vorn_validation::validate_run(loaded.model, program.sha256));
  }
  return loaded;
}

} // namespace

// Follows links, as stat does, so a program reached through a link carries the stamp of its
// target. A missing file and one that is not regular both give an empty result, and neither is
// noted as an input.
std::optional<vorn_files::FileStamp> stamp_of(const std::string& path) {
  struct stat file{};
  if (::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
    return std::nullopt;
  }
  note_input(path);
  const auto nanoseconds = [](const timespec& time) {
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2'000'000'005. The seconds are
    // widened to 64 bits first, so that the product does not overflow a narrower type.
    return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
  };
  // The change time joins the modification time because a tool can set the latter back after a
  // rewrite, while the former moves on regardless. Device and inode tell apart a different file
  // put at the same path.
  return vorn_files::FileStamp{.size = static_cast<std::uint64_t>(file.st_size),
                               .modified_ns = nanoseconds(file.st_mtim),
                               .changed_ns = nanoseconds(file.st_ctim),
                               .device = static_cast<std::uint64_t>(file.st_dev),
                               .inode = static_cast<std::uint64_t>(file.st_ino)};
}

std::optional<vorn_files::ProfileIndex>
current_index(const Context& context, const fs::path& path, const std::string& program,
              const vorn_files::FileStamp& stamp, vorn_runtime::ProfileGranularity granularity,
              std::string_view otherwise, vorn_files::IndexParts parts) {
  // Neither a link nor anything but a regular file is opened: a FIFO would
  // block, a link would read whatever it points to.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (descriptor < 0) {
    if (errno != ENOENT) {
      note("the index of " + program + " (" + path.string() + ") cannot be used: " +
           (errno == ELOOP ? std::string("it is a link") : std::strerror(errno)) + "; " +
           std::string(otherwise));
    }
    return std::nullopt;
  }
  struct stat file{};
  if (::fstat(descriptor, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid()) {
    ::close(descriptor);
    note("the index of " + program + " (" + path.string() +
         ") cannot be used: it is not a regular file of yours; " + std::string(otherwise));
    return std::nullopt;
  }
  Progress progress(context, "reading the index of " + program);
  InputFile input(descriptor, path.string(), InputKind::Program);
  auto index = vorn_files::read_profile_index(
      input.bytes(), [&](std::size_t begin, std::size_t end) { input.done_with(begin, end); },
      parts);
  if (!index) {
    note("the index of " + program + " (" + path.string() +
         ") cannot be used: " + to_string(index.error()) + "; " + std::string(otherwise));
    return std::nullopt;
  }
  if (index->stamp != stamp || index->granularity != granularity) {
    note("the index of " + program + " (" + path.string() +
         ") is stale: the program file changed since; " + std::string(otherwise));
    return std::nullopt;
  }
  mark_used(path);
  return std::move(*index);
}

namespace {

/// The memory profile of `program`, with the progress line saying so.
vorn_runtime::Result<vorn_package::memory_profile::MemoryProfile>
lay_out_memory(const Context& context, const LoadedProgram& program) {
  Progress progress(context, "laying out memory");
  return program.model.memory_profile();
}

/// Lays `program`'s memory out a batch of tiles at a time, so that the
/// profile's records are never all held: the memory field of its index handed
/// to `field`, and each tile's peak added to `at_peak`, for those given. Gives
/// the bytes of tile memory covered; when the memory cannot be laid out,
/// nothing is handed.
vorn_runtime::Result<std::uint32_t> lay_out_tile_by_tile(const Context& context,
                                                         const LoadedProgram& program,
                                                         const vorn_text::Sink* field,
                                                         vorn_analysis::MemoryAtPeak* at_peak) {
  Progress progress(context, "laying out memory");
  vorn_files::IndexMemoryEncoder encoder;
  const auto frame =
      program.model.memory_tiles([&](vorn_package::memory_profile::TileMemory&& tile) {
        if (field != nullptr) {
          encoder.add(tile);
        }
        if (at_peak != nullptr) {
          at_peak->add(tile);
        }
      });
  if (!frame) {
    return std::unexpected(frame.error());
  }
  if (field != nullptr) {
    std::move(encoder).finish(*frame, *field);
  }
  return frame->memory_size;
}

/// The same field, held; none when the program's memory cannot be laid out.
std::optional<std::vector<std::uint8_t>> index_memory(const Context& context,
                                                      const LoadedProgram& program) {
  std::vector<std::uint8_t> field;
  const vorn_text::Sink put = [&field](std::string_view bytes) {
    field.insert(field.end(), bytes.begin(), bytes.end());
  };
  if (!lay_out_tile_by_tile(context, program, &put, nullptr)) {
    return std::nullopt;
  }
  return field;
}

/// The memory field `field` of the index at `path`.
MemoryAtHand kept_field(std::vector<std::uint8_t> field, const fs::path& path) {
  MemoryAtHand memory;
  memory.in_index = std::move(field);
  memory.index_path = path.string();
  return memory;
}

/// What `write` hands its sink, in a file of `folder` that has no name (so
/// that nothing is left of it should the command stop), mapped back in: bytes
/// that wait on disk rather than in memory. None when the folder cannot hold
/// such a file or it cannot be written.
std::unique_ptr<InputFile> park(const fs::path& folder,
                                const std::function<void(const vorn_text::Sink&)>& write) {
  const int descriptor = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    return nullptr;
  }
  int error = 0;
  write([&](std::string_view bytes) {
    if (error == 0) {
      error = write_all(descriptor, bytes);
    }
  });
  if (error != 0) {
    ::close(descriptor);
    return nullptr;
  }
  return std::make_unique<InputFile>(descriptor, (folder / "(parked bytes)").string(),
                                     InputKind::Program);
}

/// Keeps `run`'s outline and profile as the index of `program`; a cache that
/// cannot be written is noted and passed by.
void keep_index(const Context& context, const fs::path& path, const LoadedProgram& program,
                const vorn_files::FileStamp& stamp, const vorn_model::RunModel& run,
                std::span<const vorn_files::LoweredStepOutline> lowered_steps,
                std::span<const std::uint8_t> memory) {
  Progress progress(context, "keeping the index of " + program.path + " in " + path.string());
  sweep_partial_indexes(path.parent_path());
  try {
    OutputFile file(path.string(), true, OutputPlace::Own);
    vorn_files::write_profile_index(
        vorn_files::ProfileIndexParts{.stamp = stamp,
                                      .program_sha256 = run.run().program_sha256,
                                      .granularity = run.run().granularity,
                                      .outline = run.outline(),
                                      .profile = run.profile(),
                                      .lowered_steps = lowered_steps,
                                      .memory = memory},
        [&](std::string_view bytes) { file.write(bytes); });
    file.commit();
    evict_indexes(path.parent_path(), path, context.index_cache_limit);
    if (outputs_announced()) {
      std::error_code size_error;
      const auto size = fs::file_size(path, size_error);
      note("kept an index of " + program.path +
           (size_error ? std::string() : " (" + bytes_text(size) + ")") +
           " in the cache, so that later commands on it need not read it; vorn-profile cache "
           "shows and clears the cache");
    }
  } catch (const ToolError& failure) {
    note("the index of " + program.path + " could not be kept in " + path.string() + ": " +
         (failure.lines.empty() ? std::string() : failure.lines.front()));
  }
}

} // namespace

namespace {

/// load_run, letting the program's lowered programs go from `letting_go`
/// (the program, or null) if its profile is built.
LoadedRun read_run_against(const Context& context, const std::string& path,
                           const LoadedProgram& program, LoadedProgram* letting_go) {
  auto run = read_run_file(context, path);
  // The program's kept index, made from this very file, holds its profile
  // at the run's granularity: reading it spares profiling the board.
  if (const auto place = index_place(context, program.path, run.granularity)) {
    const auto current = [&](vorn_files::IndexParts parts) {
      auto index = current_index(context, place->path, program.path, place->stamp, run.granularity,
                                 "profiling the board from the program instead", parts);
      if (index && (index->program_sha256 != program.sha256 ||
                    index->program_sha256 != run.program_sha256)) {
        index.reset();
      }
      return index;
    };
    std::optional<vorn_files::ProfileIndex> index;
    if (letting_go == nullptr) {
      index = current(vorn_files::IndexParts::All);
    } else if (current(vorn_files::IndexParts::WithoutProfile)) {
      // The index's profile takes the place of all that profiling would
      // read, which goes before it is read.
      letting_go->model.let_tile_programs_go();
      letting_go->model.let_schedule_go();
      index = current(vorn_files::IndexParts::All);
      if (!index) {
        fail(Exit::DataError, place->path.string(),
             "the index changed while it was read; run the command again");
      }
    }
    if (index) {
      LoadedRun loaded{
          path, vorn_model::RunModel(program.model, std::move(run), std::move(index->profile))};
      if (!context.no_validate) {
        refuse_problems(path, vorn_validation::validate_run(loaded.model, program.sha256));
      }
      return loaded;
    }
  }
  return match_run(context, path, std::move(run), program, letting_go);
}

} // namespace

LoadedRun load_run(const Context& context, const std::string& path, const LoadedProgram& program) {
  return read_run_against(context, path, program, nullptr);
}

LoadedRun load_run_letting_go(const Context& context, const std::string& path,
                              LoadedProgram& program) {
  return read_run_against(context, path, program, &program);
}

std::optional<IndexPlace> index_place(const Context& context, const std::string& program,
                                      vorn_runtime::ProfileGranularity granularity) {
  // Under --no-index the file is not even looked at. A path is sought only when there is a stamp,
  // so a path that is set implies a stamp that can be dereferenced.
  const auto stamp = context.no_index ? std::nullopt : stamp_of(program);
  const auto path = stamp ? index_path(program, granularity) : std::nullopt;
  if (!path) {
    return std::nullopt;
  }
  return IndexPlace{*path, *stamp};
}

ProgramAndRun load_run_through_index(const Context& context, const std::string& program_path,
                                     const std::string& run_path, TilePrograms tile_programs) {
  auto run = read_run_file(context, run_path);
  const auto place = index_place(context, program_path, run.granularity);
  if (place) {
    auto index = current_index(context, place->path, program_path, place->stamp, run.granularity,
                               "rebuilding it");
    // A run of another program is refused by reading the program, as without
    // an index.
    if (index && index->program_sha256 == run.program_sha256) {
      // The run is checked against the index whatever --no-validate says: the
      // index is a cache, and where the two disagree (a tile, a count of
      // steps), the program decides, not the index.
      LoadedRun loaded{run_path, vorn_model::RunModel(std::move(index->outline), run,
                                                      std::move(index->profile))};
      const auto problems = vorn_validation::validate_run(loaded.model, index->program_sha256);
      if (problems.empty()) {
        auto memory = kept_field(std::move(index->memory), place->path);
        if (tile_programs == TilePrograms::LetGoWithMemory) {
          // Never asked for.
          memory = MemoryAtHand();
        } else if (tile_programs == TilePrograms::LetGoKeepingPeaks) {
          // The peaks alone are asked for: taken now, the field goes. A field
          // that gives none stays, to say why when it is asked for.
          if (auto peaks = memory_peaks(memory.field(), loaded.model.outline().phase_count())) {
            memory = MemoryAtHand();
            memory.at_peak = std::move(peaks->at_peak);
            memory.memory_size = peaks->memory_size;
          }
        }
        return {nullptr, std::move(loaded), std::move(memory)};
      }
      note("the index of " + program_path + " (" + place->path.string() + ") does not agree with " +
           run_path + " (" + problems.front().where + ": " + problems.front().what +
           "); reading the program, which decides");
    }
  }
  auto program = std::make_unique<LoadedProgram>(load_program(context, program_path));
  auto* letting_go = tile_programs == TilePrograms::Keep ? nullptr : program.get();
  const bool keeping_index = place && !context.no_validate;
  // What the index keeps of the lowered programs, taken before they may go.
  const auto lowered_steps = keeping_index
                                 ? vorn_files::lowered_step_outlines(program->model.tile_programs())
                                 : std::vector<vorn_files::LoweredStepOutline>();
  // The index keeps the memory profile too, so that the summary, the
  // database and the memory page need not read the program again. A command
  // that lets the lowered programs go and needs the memory profile reads it
  // from the same field, laid out before the board is profiled, while the
  // profile is not yet held; then what profiling needs none of goes before
  // the profile grows. A run of another program is refused first.
  refuse_other_program(run_path, run, *program);
  std::optional<std::vector<std::uint8_t>> laid_out;
  std::optional<PeaksLaidOut> peaks;
  bool memory_laid_out = false;
  // The field waits on disk while the board is profiled: in the cache folder
  // for the index to be kept, otherwise where temporary files go.
  std::unique_ptr<InputFile> parked;
  std::error_code no_folder;
  const auto park_in = keeping_index                          ? place->path.parent_path()
                       : tile_programs == TilePrograms::LetGo ? fs::temp_directory_path(no_folder)
                                                              : fs::path();
  if (!park_in.empty() && !no_folder) {
    // A command that asks for the peaks alone takes them as memory is laid
    // out, as it would without an index, rather than read the field again.
    const bool with_peaks = tile_programs == TilePrograms::LetGoKeepingPeaks;
    parked = park(park_in, [&](const vorn_text::Sink& put) {
      vorn_analysis::MemoryAtPeak at_peak(program->model.outline().phase_count());
      const auto memory_size =
          lay_out_tile_by_tile(context, *program, &put, with_peaks ? &at_peak : nullptr);
      memory_laid_out = memory_size.has_value();
      if (!memory_laid_out) {
        if (keeping_index) {
          // A program whose memory cannot be laid out is kept without a
          // profile.
          const auto none = vorn_files::index_memory(nullptr);
          put({reinterpret_cast<const char*>(none.data()), none.size()});
        }
      } else if (with_peaks) {
        peaks = PeaksLaidOut{std::move(at_peak), *memory_size};
      }
    });
    if (!parked) {
      peaks.reset();
    }
  }
  if (!parked && (keeping_index || tile_programs == TilePrograms::LetGo)) {
    laid_out = index_memory(context, *program);
    memory_laid_out = laid_out.has_value();
  } else if (!keeping_index && tile_programs == TilePrograms::LetGoKeepingPeaks) {
    if (auto taken = memory_peaks(context, *program)) {
      peaks = std::move(*taken);
    }
  }
  // A program whose memory cannot be laid out keeps its layout, to say so
  // when the memory profile is asked for.
  const bool memory_taken = memory_laid_out || peaks;
  if (letting_go != nullptr && (memory_taken || tile_programs == TilePrograms::LetGoWithMemory)) {
    letting_go->model.let_memory_go();
  }
  auto loaded = match_run(context, run_path, std::move(run), *program, letting_go);
  if (tile_programs == TilePrograms::LetGoWithMemory ||
      (tile_programs != TilePrograms::Keep && memory_taken)) {
    // Profiled, the program is the run's outline alone to this command.
    program->model.let_schedule_go();
  }
  if (!keeping_index) {
    MemoryAtHand memory;
    if (laid_out) {
      memory.in_index = std::move(*laid_out);
    } else if (parked && memory_laid_out) {
      memory.parked = std::move(parked);
    }
    if (peaks) {
      memory.at_peak = std::move(peaks->at_peak);
      memory.memory_size = peaks->memory_size;
    }
    return {std::move(program), std::move(loaded), std::move(memory)};
  }
  auto memory = kept_field(laid_out ? std::move(*laid_out)
                           : parked ? std::vector<std::uint8_t>()
                                    : vorn_files::index_memory(nullptr),
                           place->path);
  memory.parked = std::move(parked);
  keep_index(context, place->path, *program, place->stamp, loaded.model, lowered_steps,
             memory.field());
  if (peaks) {
    memory.parked.reset();
    memory.at_peak = std::move(peaks->at_peak);
    memory.memory_size = peaks->memory_size;
  } else if (memory.parked) {
    memory.parked->done_with(0, memory.field().size());
  }
  return {std::move(program), std::move(loaded), std::move(memory)};
}

vorn_runtime::Result<PeaksLaidOut> memory_peaks(const Context& context,
                                                const LoadedProgram& program) {
  vorn_analysis::MemoryAtPeak at_peak(program.model.outline().phase_count());
  const auto memory_size = lay_out_tile_by_tile(context, program, nullptr, &at_peak);
  if (!memory_size) {
    return std::unexpected(memory_size.error());
  }
  return PeaksLaidOut{std::move(at_peak), *memory_size};
}

std::optional<PeaksLaidOut> memory_peaks(std::span<const std::uint8_t> field, std::size_t phases) {
  vorn_analysis::MemoryAtPeak at_peak(phases);
  vorn_package::memory_profile::MemoryProfile frame;
  const auto read = vorn_files::read_index_memory_tiles(
      field, frame, [&](vorn_package::memory_profile::TileMemory&& tile) { at_peak.add(tile); });
  if (!read || !*read) {
    return std::nullopt;
  }
  return PeaksLaidOut{std::move(at_peak), frame.memory_size};
}

LoadedRun load_run_beside(const Context& context, const LoadedRun& first,
                          const LoadedProgram* program, const std::string& program_path,
                          const std::string& run_path) {
  auto run = read_run_file(context, run_path);
  const auto& sibling = first.model;
  if (run.granularity == sibling.run().granularity &&
      run.program_sha256 == sibling.run().program_sha256) {
    const auto sha256 = run.program_sha256;
    LoadedRun loaded{run_path, vorn_model::RunModel(sibling, std::move(run))};
    refuse_problems(run_path, vorn_validation::validate_run(loaded.model, sha256));
    return loaded;
  }
  if (program != nullptr && program->model.holds_tile_programs()) {
    return match_run(context, run_path, std::move(run), *program, nullptr);
  }
  return std::move(
      load_run_through_index(context, program_path, run_path, TilePrograms::LetGo).run);
}

std::optional<vorn_package::memory_profile::MemoryProfile>
memory_at_hand(MemoryAtHand held, const std::string& program_path) {
  if (held.field().empty()) {
    return std::nullopt;
  }
  auto memory = vorn_files::read_index_memory(held.field());
  if (!memory) {
    note("the index of " + program_path + " (" + held.index_path +
         ") cannot be used for the memory profile: " + to_string(memory.error()) +
         "; reading the program");
    return std::nullopt;
  }
  return std::move(*memory);
}

OutlineAndMemory load_memory_through_index(const Context& context,
                                           const std::string& program_path) {
  for (const auto granularity :
       {vorn_runtime::ProfileGranularity::Graph, vorn_runtime::ProfileGranularity::Phase,
        vorn_runtime::ProfileGranularity::Step}) {
    const auto place = index_place(context, program_path, granularity);
    if (!place) {
      continue;
    }
    auto index = current_index(context, place->path, program_path, place->stamp, granularity,
                               "reading the program", vorn_files::IndexParts::WithoutProfile);
    if (!index) {
      continue;
    }
    if (auto memory =
            memory_at_hand(kept_field(std::move(index->memory), place->path), program_path)) {
      return {std::move(index->outline), std::move(*memory)};
    }
  }
  auto program = load_program(context, program_path, ProgramHash::Skip);
  program.model.let_tile_programs_go();
  auto memory = memory_profile(context, program);
  return {program.model.outline(), std::move(memory)};
}

vorn_timeline::Timeline build_timeline(const LoadedRun& run, vorn_timeline::TimeUnit unit) {
  auto timeline = vorn_timeline::Timeline::build(run.model, unit);
  if (!timeline) {
    // Named after the run file, as the run's model is what the timeline is built from.
    fail(Exit::DataError, run.path, to_string(timeline.error()));
  }
  return std::move(*timeline);
}

vorn_package::memory_profile::MemoryProfile memory_profile(const Context& context,
                                                           const LoadedProgram& program) {
  auto profile = lay_out_memory(context, program);
  if (!profile) {
    fail(Exit::DataError, program.path, "memory profile: " + to_string(profile.error()));
  }
  return std::move(*profile);
}

} // namespace vorn_profile
