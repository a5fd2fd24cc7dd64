// A folder of a test's own under the temporary folder, made empty when the
// test starts and removed with what it holds when the test ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vorn_runtime::testing {

class ScratchFolder {
public:
  /// A new folder named `prefix`, the process and a count, so that tests of
  /// several processes and several folders of one test never meet.
  explicit ScratchFolder(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(::getpid()) + "-" + std::to_string(counter()++))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  [[nodiscard]] std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  static int& counter() {
    static int next = 0;
    return next;
  }
  std::filesystem::path path_;
};

} // namespace vorn_runtime::testing
