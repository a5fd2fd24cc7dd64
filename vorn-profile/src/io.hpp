// Reading input files whole, and writing output files whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// What an input file is, which bounds its size.
enum class InputKind : std::uint8_t {
  /// A program file or its index, or a pod file where either may come
  /// (mapped, not copied: a 1000-layer program is about 7 GB).
  Program,
  /// A run file, or the host result of a board's run (copied into memory).
  Run,
  Pod,
  /// A board's shard of a pod, a few MB.
  Shard,
  /// A part of a board's a cluster made: its rows of the pod's database or
  /// its run page.
  Part,
};

/// The most bytes an input of `kind` may hold: far beyond what vorn writes,
/// short of what would fill the memory of the machines it runs on.
[[nodiscard]] std::uint64_t most_bytes(InputKind kind);

/// The whole content of an input file, or a failure naming it. Only a regular
/// file is read (a FIFO would block, a device such as /dev/zero would never
/// end: 66 saying what it is), up to the bound of its kind (65 beyond it). It
/// is mapped into memory rather than copied: its pages are the page cache's,
/// read as the parser reaches them and given back when the input is closed.
class InputFile {
public:
  /// Opens the file at `path`, one of the command's inputs: no output of the
  /// command may replace it.
  InputFile(const std::filesystem::path& path, InputKind kind);
  /// Reads the file open as `descriptor` (which it closes), named `name` in
  /// messages; a file of the tool's own, not an input.
  InputFile(int descriptor, const std::string& name, InputKind kind);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  /// Unmaps the file (or frees what was read) before the object goes.
  void close();
  /// Tells that bytes `[begin, end)` have been read for now: a mapped file's
  /// whole pages there leave memory (read again, they come back from the
  /// file, so `bytes()` stays whole). Safe from several threads at once.
  void done_with(std::size_t begin, std::size_t end) const;

private:
  void read(int descriptor, const std::string& name, InputKind kind);

  std::vector<std::uint8_t> read_;
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::span<const std::uint8_t> bytes_;
};

/// Records the file at `path` as an input of the command, which no output of
/// it may replace (InputFile records what it opens; this is for an input the
/// command only looks at, say a program read through its index).
void note_input(const std::string& path);

/// The path of the command's input that is the file `inode` of `device`,
/// when one is.
[[nodiscard]] std::optional<std::string> input_at(std::uint64_t device, std::uint64_t inode);

/// Whether each output file, once in place, is announced on standard error
/// ("vorn-profile: wrote report.html (364.4 KiB)"); off until main turns it
/// on, and never for standard output, a device or the tool's own files.
void announce_outputs(bool announce);
/// Whether outputs are announced (so are the indexes the tool keeps).
[[nodiscard]] bool outputs_announced();

/// Every temporary output file's name starts with this, beside the file it
/// becomes: ".vorn-partial-trace.json.Ab12Cd".
inline constexpr std::string_view TEMPORARY_PREFIX = ".vorn-partial-";

/// On SIGINT, SIGTERM and SIGHUP, removes the temporary files being written
/// and exits with 128 + the signal; while an OutputSet is being put in place,
/// once it is.
void remove_temporaries_on_signals();

/// Whose file an output is.
enum class OutputPlace {
  /// A file the user named: an existing file is replaced only with `force`,
  /// a symbolic link stays and the file it points to is replaced (or made, for
  /// a link that points nowhere yet), a character device or a FIFO (/dev/null,
  /// a pipe) is written directly, without `force`, and no input of the command
  /// is ever replaced.
  User,
  /// A file of the tool's own, in its cache: whatever is at the path (a file,
  /// a link, a FIFO) is replaced by a new regular file only its owner can
  /// read; no link is followed.
  Own,
  /// A file of an OutputFolder, in its temporary folder: made with the usual
  /// permissions, and announced with its folder.
  InFolder,
};

/// An output file ("-" is standard output) written through a temporary file in
/// the same directory and renamed into place by `commit`, so that a failure
/// never leaves half a file.
class OutputFile {
public:
  OutputFile(std::string path, bool force, OutputPlace place = OutputPlace::User);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view content);
  /// Syncs and closes the temporary file, which stays until `commit` puts it
  /// in place or the object goes: for outputs that appear together, more of
  /// them than a process may hold open.
  void close_written();
  void commit();
  /// The temporary file being written, for writers that open it themselves;
  /// empty for standard output, a device or a FIFO.
  [[nodiscard]] const std::string& temporary_path() const { return temporary_; }
  /// The output as it was named.
  [[nodiscard]] const std::string& path() const { return path_; }
  /// The file it replaces: the path, or the file a link there points to.
  [[nodiscard]] const std::string& target() const { return target_; }

private:
  /// Removes the temporary file.
  void abandon();
  /// Fails when the file to be replaced is one of the command's inputs.
  void refuse_an_input() const;

  std::string path_;
  /// The file that is replaced: the path, or the file a link points to.
  std::string target_;
  std::string temporary_;
  int descriptor_;
  bool direct_ = false;
  bool user_file_ = false;
  /// Bytes written to the temporary file, and how many of them the system
  /// was asked to start writing to the disk.
  std::uint64_t written_ = 0;
  std::uint64_t writing_back_ = 0;
};

/// Fails when the output at `path` is a directory (73), an input of the
/// command (64), or exists and `force` is not given (73): what OutputFile
/// refuses, for outputs checked before the work of making them.
void refuse_to_replace(const std::string& path, bool force);

/// Output files that appear together or not at all (a page and the pages it
/// links): each is written whole to its temporary file and closed as it is
/// added, and `commit` puts them all in place, in the order added. Until then
/// a failure or a signal leaves none of them; a failure while they are put in
/// place removes those placed already.
class OutputSet {
public:
  explicit OutputSet(bool force) : force_(force) {}
  void add(const std::string& path, std::string_view content);
  void commit();

private:
  bool force_;
  std::vector<std::unique_ptr<OutputFile>> files_;
};

/// An output folder written whole or not at all: its files are written (as
/// OutputPlace::InFolder) into a temporary folder beside it, which `commit`
/// puts in its place at once, the folder that was there, if any, going only
/// then. A failure or a signal before leaves what was there as it was.
class OutputFolder {
public:
  /// A folder at `path` is replaced only when it is empty, or with `force`
  /// when every entry of it is a file whose name `replaceable` accepts (one
  /// that what is written makes again); otherwise 73 naming it, as for a
  /// path that is not a folder.
  OutputFolder(std::string path, bool force,
               const std::function<bool(std::string_view name)>& replaceable);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  /// Where the folder's file `name` is written until the commit.
  [[nodiscard]] std::string file(std::string_view name);
  /// Puts the folder in place, announcing its files as OutputFile does.
  void commit();

private:
  std::string path_;
  /// The folder that is replaced: the path, or the folder a link points to.
  std::string target_;
  std::string temporary_;
  std::vector<std::string> names_;
};

/// Reads a file of the tool's own (a shard it keeps, a part a cluster made for
/// it): not an input that no output may replace. A temporary file that goes
/// hands its inode on to the next file made, which may be an output.
[[nodiscard]] InputFile own_file(const std::string& path, InputKind kind);

/// Fails as InputFile does unless the file at `path` is a regular file within
/// the bound of `kind`, for a file that another library opens by its name (a
/// board's rows, which SQLite reads).
void require_regular_file(const std::string& path, InputKind kind);

/// Writes all of `content` to `descriptor`, or returns the error number.
[[nodiscard]] int write_all(int descriptor, std::string_view content);

/// Writes all of `content` as the file `path`, as OutputFile does.
void write_output(const std::string& path, std::string_view content, bool force);

} // namespace vorn_profile
