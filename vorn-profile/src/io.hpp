// Reading input files whole, and writing output files whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_profile {

/// The whole content of `path`, or a failure naming it.
[[nodiscard]] std::vector<std::uint8_t> read_input(const std::filesystem::path& path);

/// An output file ("-" is standard output) written through a temporary file in
/// the same directory and renamed into place by `commit`, so that a failure
/// never leaves half a file. An existing file is replaced only with `force`.
class OutputFile {
public:
  OutputFile(std::string path, bool force);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view content);
  void commit();
  /// The temporary file being written, for writers that open it themselves;
  /// empty for standard output.
  [[nodiscard]] const std::string& temporary_path() const { return temporary_; }

private:
  std::string path_;
  std::string temporary_;
  int descriptor_;
};

/// Writes all of `content` as the file `path`, as OutputFile does.
void write_output(const std::string& path, std::string_view content, bool force);

} // namespace vorn_profile
