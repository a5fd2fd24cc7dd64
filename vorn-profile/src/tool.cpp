// Shared machinery of the subcommands: input and output files, loading with
// checks, progress and tables.
#include "tool.hpp"

#include <vorn/exchange.hpp>
#include <vorn/workload.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <system_error>

namespace vorn_profile {

namespace fs = std::filesystem;

// Carries the work the subcommands have in common, from reading bytes to printing tables. A
// program file is read whole, parsed, hashed and validated; a run is then matched to it by that
// hash, given its profile steps and validated before decode_run turns it into a report. Problems
// found on the way are thrown as ToolError rather than returned. Output to a named file is written
// to a temporary file and renamed into place by commit. The process-wide settings decide whether
// validation refuses and whether progress is shown, so they have to be set before loading starts.
void fail(Exit exit, std::string file, std::string message) {
  throw ToolError{exit, std::move(file), {std::move(message)}};
}

// One slot for the process, built on first use. It is empty until a callback set by on_run fills
// it, and calling an empty std::function throws, so test it before the call.
std::function<void()>& chosen_subcommand() {
  static std::function<void()> run;
  return run;
}

// The callback fires while the command line is still being parsed, so it only stores `run`; the
// work itself starts later, when the stored function is called.
void on_run(CLI::App* command, std::function<void()> run) {
  command->callback([run = std::move(run)] { chosen_subcommand() = run; });
}

Settings& settings() {
  static Settings process_settings;
  return process_settings;
}

// Follows symbolic links, so a link to a directory is refused like the directory itself. An empty
// file gives an empty vector, not a failure.
std::vector<std::uint8_t> read_input(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!fs::exists(status)) {
    fail(Exit::NoInput, path.string(), "no such file");
  }
  if (fs::is_directory(status)) {
    fail(Exit::NoInput, path.string(), "is a directory, not a file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail(Exit::NoInput, path.string(), std::string("cannot open: ") + std::strerror(errno));
  }
  std::vector<std::uint8_t> bytes;
  // The size only saves reallocations: where it cannot be had, as for a pipe, the error is ignored
  // and the loop below still reads to the end.
  const auto size = fs::file_size(path, error);
  if (!error) {
    bytes.reserve(static_cast<std::size_t>(size));
  }
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes count: gcount says
    // how many of the chunk are new. The stream then tests false and the loop ends.
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
  }
  // End of file sets eof and fail but not bad, so only a real read error gets here.
  if (in.bad()) {
    fail(Exit::IoError, path.string(), "read error");
  }
  return bytes;
}

namespace {

/// Writes all of `content` to `descriptor`, or returns the error number.
int write_all(int descriptor, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    // write may take fewer bytes than offered; the rest goes round the loop again.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

} // namespace

OutputFile::OutputFile(std::string path, bool force)
    : path_(std::move(path)), descriptor_(STDOUT_FILENO) {
  // Standard output needs no temporary file. The empty temporary_ marks this case for the
  // destructor, write and commit.
  if (path_ == "-") {
    return;
  }
  std::error_code error;
  const fs::path target(path_);
  // symlink_status looks at the link itself, so even a dangling link counts as existing and needs
  // --force; the rename in commit then replaces the link, not its target.
  const auto status = fs::symlink_status(target, error);
  if (fs::is_directory(status)) {
    fail(Exit::CannotCreate, path_, "is a directory");
  }
  if (fs::exists(status) && !force) {
    fail(Exit::CannotCreate, path_, "already exists; give --force to replace it");
  }
  // The temporary file sits beside the target because rename cannot cross file systems. For
  // "out/run.json" the template is "out/.run.json.XXXXXX"; a bare "run.json" has no parent path,
  // hence ".".
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  temporary_ = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkstemp overwrites the X's in place, so temporary_ holds the real name from here on. If it
  // fails, the constructor throws and the destructor does not run, so there is nothing to undo.
  descriptor_ = ::mkstemp(temporary_.data());
  if (descriptor_ < 0) {
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(errno));
  }
  // mkstemp makes the file private; an output gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  // A name still held here means commit did not finish, for instance because an exception is
  // passing through: the partial file is removed and the target stays as it was.
  if (!temporary_.empty()) {
    ::close(descriptor_);
    ::unlink(temporary_.c_str());
  }
}

void OutputFile::write(std::string_view content) {
  if (const int error = write_all(descriptor_, content); error != 0) {
    fail(Exit::IoError, temporary_.empty() ? "standard output" : path_,
         std::string("cannot write: ") + std::strerror(error));
  }
}

void OutputFile::commit() {
  if (temporary_.empty()) {
    return;
  }
  // The data is flushed before the rename, so that the final name is not given to content that
  // failed to reach the disk. The first error is kept, and close runs even after a failed fsync.
  int error = ::fsync(descriptor_) != 0 ? errno : 0;
  if (::close(descriptor_) != 0 && error == 0) {
    error = errno;
  }
  descriptor_ = -1;
  if (error != 0) {
    ::unlink(temporary_.c_str());
    // Cleared before fail throws, or the destructor would close and unlink a second time.
    temporary_.clear();
    fail(Exit::IoError, path_, std::string("cannot write: ") + std::strerror(error));
  }
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = errno;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    fail(Exit::CannotCreate, path_, std::string("cannot create: ") + std::strerror(error));
  }
  // The file now belongs to its final name; an empty temporary_ keeps the destructor away from it.
  temporary_.clear();
}

void write_output(const std::string& path, std::string_view content, bool force) {
  OutputFile file(path, force);
  file.write(content);
  file.commit();
}

// Returns normally only for an empty list. With 25 problems the error has 22 lines: the first 20,
// "and 5 more problems", and the closing hint; with exactly 20 the middle line is left out.
void refuse_problems(const std::string& file,
                     const std::vector<vorn_validation::Problem>& problems) {
  if (problems.empty()) {
    return;
  }
  ToolError error{Exit::DataError, file, {}};
  constexpr std::size_t SHOWN = 20;
  for (std::size_t index = 0; index < std::min(problems.size(), SHOWN); ++index) {
    error.lines.push_back(problems[index].where + ": " + problems[index].what);
  }
  if (problems.size() > SHOWN) {
    error.lines.push_back("and " + std::to_string(problems.size() - SHOWN) +
                          " more problems (vorn-profile validate lists them all)");
  }
  error.lines.push_back("refused; --no-validate goes on regardless");
  throw error;
}

LoadedProgram load_program(const std::string& path) {
  const auto bytes = read_input(path);
  Progress progress("reading " + path);
  auto program = vorn_files::read_program(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!program) {
    fail(Exit::DataError, path, to_string(program.error()));
  }
  // The hash is taken over the bytes of the file, not the parsed program, so reformatting a
  // program file is enough to make its recorded runs no longer match.
  LoadedProgram loaded{path, std::move(*program), vorn_files::sha256_hex(bytes)};
  if (!settings().no_validate) {
    refuse_problems(path, vorn_validation::validate_program(loaded.program));
  }
  return loaded;
}

std::vector<vorn_runtime::ProfileSteps>
profile_program(const LoadedProgram& program, vorn_runtime::ProfileGranularity granularity) {
  Progress progress("profiling " + std::to_string(program.program.programs.size()) + " tiles");
  const auto& schedule = program.program.graph.schedule;
  const auto& programs = program.program.programs;
  try {
    // The whole board is profiled in one call; the slower search tile by tile happens only after
    // that call has thrown.
    return vorn_runtime::profile_board(schedule, programs, granularity);
  } catch (const std::exception&) {
    // Find the tile it happened on: the board profile names none.
    for (std::size_t index = 0; index < programs.size(); ++index) {
      try {
        static_cast<void>(vorn_runtime::profile_steps(schedule, programs[index], granularity));
      } catch (const std::exception& error) {
        // The message gives both numbers because a program's position in the file need not equal
        // its tile. ToolError does not derive from std::exception, so it passes the handlers here.
        fail(Exit::DataError, program.path,
             "tile " + std::to_string(programs[index].tile) + " (program " + std::to_string(index) +
                 "): the profile builder failed: " + error.what());
      }
    }
    // No tile failed alone, so the original exception goes on unchanged.
    throw;
  }
}

LoadedRun load_run(const std::string& path, const LoadedProgram& program) {
  const auto bytes = read_input(path);
  auto run = vorn_files::read_run(bytes);
  if (!run) {
    fail(Exit::DataError, path, to_string(run.error()));
  }
  // Compared before profiling, since steps built from another program would not describe this run.
  if (run->program_sha256 != program.sha256) {
    fail(Exit::DataError, path,
         "this run belongs to another program: it was recorded for SHA-256 " + run->program_sha256 +
             ", and " + program.path + " has SHA-256 " + program.sha256);
  }
  LoadedRun loaded{path, std::move(*run), {}};
  // The granularity comes from the run: the steps have to be those it was recorded with.
  // validate_run and decode_run both use them.
  loaded.profiles = profile_program(program, loaded.run.granularity);
  if (!settings().no_validate) {
    refuse_problems(path, vorn_validation::validate_run(loaded.run, program.program,
                                                        loaded.profiles, program.sha256));
  }
  return loaded;
}

vorn_package::ProfileReport decode_run(const LoadedRun& run, const LoadedProgram& program) {
  auto layout = vorn_files::run_layout(run.run, program.program.programs, run.profiles);
  if (!layout) {
    fail(Exit::DataError, run.path, to_string(layout.error()));
  }
  Progress progress("decoding " + std::to_string(layout->tiles.size()) + " tiles");
  auto report = vorn_runtime::decode_board(*layout, run.run.host_result, run.run.clock_hz);
  if (!report) {
    fail(Exit::DataError, run.path, to_string(report.error()));
  }
  return std::move(*report);
}

// The decision is stored, so the destructor clears a line only if one was written. The text ends
// without a newline; "\r\033[K" goes back to the line's start and erases it, so the next message
// takes its place.
Progress::Progress(std::string_view what)
    : shown_(!settings().quiet && ::isatty(STDERR_FILENO) == 1) {
  if (shown_) {
    std::cerr << "\r\033[K" << what << "..." << std::flush;
  }
}

Progress::~Progress() {
  if (shown_) {
    std::cerr << "\r\033[K" << std::flush;
  }
}

Table::Table(std::vector<std::string> header) {
  rows_.push_back(std::move(header));
}

void Table::row(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
}

// Works in two passes: the first finds each column's width and whether it is numeric, the second
// pads. Rows may differ in length, and the header is row 0.
void Table::print(std::string& out) const {
  std::vector<std::size_t> widths;
  std::vector<bool> numeric;
  // Accepts "1.5", "-20" and "0x10" but not "x2". A lone "-" passes too, so a dash in place of a
  // value leaves its column right-aligned.
  const auto is_number = [](const std::string& cell) {
    return !cell.empty() && cell.find_first_not_of("0123456789.,x+-") == std::string::npos &&
           cell.front() != 'x';
  };
  // Widths count code points, so that names in UTF-8 line up.
  const auto width = [](const std::string& cell) {
    std::size_t count = 0;
    for (const char c : cell) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "é" is two bytes but
      // counts as 1.
      count += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    }
    return count;
  };
  for (std::size_t index = 0; index < rows_.size(); ++index) {
    const auto& row = rows_[index];
    if (widths.size() < row.size()) {
      widths.resize(row.size(), 0);
      numeric.resize(row.size(), true);
    }
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], width(row[column]));
      // The header's words and empty cells do not decide the alignment; one other non-number makes
      // the whole column left-aligned.
      if (index > 0 && !is_number(row[column]) && !row[column].empty()) {
        numeric[column] = false;
      }
    }
  }
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      const std::string cell = vorn_files::printable_text(row[column]);
      // The width was measured on the raw cell, and the printable text may be longer; the min
      // keeps the unsigned subtraction from wrapping round.
      const std::size_t padding = widths[column] - std::min(widths[column], width(cell));
      if (column > 0) {
        line += "  ";
      }
      if (numeric[column]) {
        line.append(padding, ' ');
        line += cell;
      } else {
        line += cell;
        // A left-aligned last cell gets no padding, so lines do not end in spaces.
        if (column + 1 < row.size()) {
          line.append(padding, ' ');
        }
      }
    }
    out += line;
    out += '\n';
  }
}

// The check limits the names before the function runs, so the lookup's result can be dereferenced;
// a new granularity has to be added to both. `value` keeps the caller's default when the option is
// absent.
CLI::Option* add_granularity_option(CLI::App& command, vorn_runtime::ProfileGranularity& value) {
  return command
      .add_option_function<std::string>(
          "--granularity",
          [&value](const std::string& name) { value = *vorn_files::granularity_from_name(name); },
          "How finely tiles are profiled: graph, phase or step (default phase)")
      ->check(CLI::IsMember({"graph", "phase", "step"}));
}

void add_output_options(CLI::App& command, std::string& output, bool& force,
                        std::string_view default_output) {
  output = std::string(default_output);
  command.add_option("-o,--output", output,
                     "File to write; - is standard output" +
                         (default_output.empty() ? std::string() : " (default " + output + ")"));
  command.add_flag("--force", force, "Replace the output file if it exists");
}

void add_workload_options(CLI::App& command, WorkloadOptions& options) {
  command.add_option("--seed", options.seed, "Seed of the generated workload (default 1)");
  command
      .add_option("--tiles", options.tiles,
                  "Logical tiles used (default " + std::to_string(options.tiles) + ", the board)")
      ->check(CLI::Range(std::uint16_t{1}, vorn_exchange::R816_TILE_COUNT));
  command
      .add_option("--layers", options.layers,
                  "Layers, each an exchange, a matrix multiply, an exchange and an elementwise "
                  "phase (default 4)")
      ->check(CLI::Range(1u, 1000u));
}

vorn_files::Program generate_program(const WorkloadOptions& options) {
  Progress progress("generating a " + std::to_string(options.tiles) + "-tile workload");
  vorn_workload::WorkloadShape shape;
  shape.tiles = options.tiles;
  shape.layers = options.layers;
  auto workload = vorn_workload::generate_workload(options.seed, shape);
  return vorn_files::Program{std::move(workload.graph), std::move(workload.programs)};
}

// Tile numbers are not positions in the list, hence the search. fail does not return, so no value
// is needed after it.
std::size_t program_index_of_tile(const LoadedProgram& program, std::uint16_t tile) {
  const auto& programs = program.program.programs;
  for (std::size_t index = 0; index < programs.size(); ++index) {
    if (programs[index].tile == tile) {
      return index;
    }
  }
  fail(Exit::Usage, program.path, "logical tile " + std::to_string(tile) + " has no program");
}

std::string number_text(std::uint64_t value) {
  return std::to_string(value);
}

std::string hex_text(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
  return buffer;
}

std::string microseconds_text(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) {
    return "?";
  }
  // Nanoseconds in integers, shown with three decimals of a microsecond.
  __extension__ using Wide = unsigned __int128;
  // The product needs 128 bits: in 64 it would overflow beyond about 18.4 billion cycles. The
  // division truncates: 1000 cycles at 1,330,000,000 Hz are 751 ns, shown as "0.751".
  const auto nanoseconds = static_cast<std::uint64_t>(Wide{cycles} * 1'000'000'000u / clock_hz);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu.%03llu",
                static_cast<unsigned long long>(nanoseconds / 1000),
                static_cast<unsigned long long>(nanoseconds % 1000));
  return buffer;
}

std::string bytes_text(std::uint64_t bytes) {
  static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 becomes "1.5 KiB". The last unit takes whatever is left, so 2048 TiB prints as "2048.0
  // TiB".
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, UNITS[unit]);
  return buffer;
}

} // namespace vorn_profile
