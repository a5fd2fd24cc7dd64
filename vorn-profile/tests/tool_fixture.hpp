// The fixture of vorn-profile's end-to-end tests: a scratch folder of each
// test's own, and the built executable run in it as a user runs it.
#pragma once

#include <vorn/testing/scratch_folder.hpp>

#include <catch2/catch.hpp>
#include <sqlite3.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_profile_testing {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A scratch directory of its own for each test case, where vorn-profile runs.
class Scratch : public vorn_runtime::testing::ScratchFolder {
public:
  Scratch() : ScratchFolder("vorn-profile-test-") {}

  /// Runs vorn-profile with `arguments` (each single-quoted for the shell),
  /// `--quiet` unless `quiet` is false, with `environment` ("NAME=value")
  /// set. A command that hangs is stopped after `seconds` (five minutes
  /// unless told; exit 124), so that a hang fails its test instead of
  /// stopping the suite.
  Outcome run(const std::vector<std::string>& arguments, bool quiet = true,
              const std::string& environment = {}, int seconds = 300) const {
    // Each test keeps its programs' indexes in its own folder.
    std::string command = environment + " XDG_CACHE_HOME='" + (path() / "cache").string() +
                          "' timeout --kill-after=10 " + std::to_string(seconds) +
                          " '" VORN_PROFILE_EXECUTABLE "'" + (quiet ? " --quiet" : "");
    for (const auto& argument : arguments) {
      command += " '" + argument + "'";
    }
    const auto out = path() / "stdout.txt";
    const auto err = path() / "stderr.txt";
    command += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
    const int status = std::system(command.c_str());
    REQUIRE(WIFEXITED(status));
    return Outcome{WEXITSTATUS(status), slurp(out), slurp(err)};
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path() / name, std::ios::binary) << content;
  }
};

/// Runs `command` as given and again under --no-index, `out` removed before
/// each, and checks that both succeed and print and write (to `out`, when
/// they do) the same, with nothing said on standard error the first time.
inline void check_same_without_index(const Scratch& scratch,
                                     const std::vector<std::string>& command, const fs::path& out) {
  const auto output = [&](const std::vector<std::string>& arguments) {
    fs::remove(out);
    auto outcome = scratch.run(arguments);
    INFO(outcome.err);
    REQUIRE(outcome.exit_code == 0);
    return std::pair(std::move(outcome), fs::exists(out) ? slurp(out) : "");
  };
  const auto [indexed, indexed_file] = output(command);
  auto direct_command = command;
  direct_command.insert(direct_command.begin(), "--no-index");
  const auto [direct, direct_file] = output(direct_command);
  CHECK(indexed.err.empty());
  CHECK(indexed.out == direct.out);
  CHECK(indexed_file == direct_file);
}

/// A small demo's files in `scratch`: demo/program.json and demo/run.vrun.
inline void make_demo(const Scratch& scratch) {
  const auto demo = scratch.run({"demo", "--tiles", "12", "--layers", "2", "--granularity", "step",
                                 "--out", scratch / "demo"});
  INFO(demo.err);
  REQUIRE(demo.exit_code == 0);
  CHECK_THAT(demo.out, Catch::Contains("Profiled 12 tiles"));
}

inline /// The rows of `sql` on the database at `path`, each cell as text.
    std::vector<std::vector<std::string>>
    query(const std::string& path, const std::string& sql) {
  sqlite3* database = nullptr;
  REQUIRE(sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK);
  std::vector<std::vector<std::string>> rows;
  char* error = nullptr;
  const int status = sqlite3_exec(
      database, sql.c_str(),
      [](void* out, int columns, char** values, char**) {
        auto& table = *static_cast<std::vector<std::vector<std::string>>*>(out);
        table.emplace_back();
        for (int column = 0; column < columns; ++column) {
          table.back().emplace_back(values[column] != nullptr ? values[column] : "NULL");
        }
        return 0;
      },
      &rows, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(database);
  INFO(message);
  REQUIRE(status == SQLITE_OK);
  return rows;
}

} // namespace vorn_profile_testing
