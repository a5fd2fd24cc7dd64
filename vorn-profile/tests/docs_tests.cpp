// vorn-profile end to end: every command line the documents and the help
// show runs as shown.
#include "tool_fixture.hpp"

#include <vorn/files.hpp>

#include <catch2/catch.hpp>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>

namespace fs = std::filesystem;
using vorn_profile_testing::make_demo;
using vorn_profile_testing::Scratch;
using vorn_profile_testing::slurp;

namespace {

bool is_placeholder(const std::string& word) {
  return word.size() >= 1 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
         });
}

/// A command line a document shows, if `text` is one that can be run as it
/// stands: it starts with vorn-profile or ./run and holds no placeholder.
std::optional<std::vector<std::string>> runnable(std::string text) {
  if (const auto comment = text.find(" #"); comment != std::string::npos) {
    text.resize(comment);
  }
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (words.empty() || (words[0] != "vorn-profile" && words[0] != "./run")) {
    return std::nullopt;
  }
  for (const auto& word : words) {
    // A cluster's commands need its scheduler and workers: the cluster test
    // runs them.
    if (is_placeholder(word) || word.find_first_of("[|") != std::string::npos ||
        word == "--scheduler") {
      return std::nullopt;
    }
  }
  if (words[0] == "./run" && words.size() == 1) {
    // What ./run runs without arguments.
    words = {"./run", "demo", "--out", "vorn-demo"};
  }
  words.erase(words.begin());
  // A subcommand named alone in prose ("`vorn-profile steps`") is a mention,
  // not a command line.
  if (words.empty() || (words.size() == 1 && !words[0].starts_with("-"))) {
    return std::nullopt;
  }
  return words;
}

/// Every command line of the README and docs/, in code blocks and inline, and
/// the examples every subcommand's --help shows.
std::vector<std::vector<std::string>> documented_commands(const Scratch& scratch) {
  std::vector<std::vector<std::string>> commands;
  for (const auto& document : {std::string("README.md"), std::string("docs/file-formats.md"),
                               std::string("docs/json-outputs.md"), std::string("docs/scale.md")}) {
    std::istringstream lines(slurp(std::string(VORN_SOURCE_DIR) + "/" + document));
    bool fenced = false;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("```")) {
        fenced = !fenced;
        continue;
      }
      if (fenced) {
        if (auto command = runnable(line)) {
          commands.push_back(std::move(*command));
        }
        continue;
      }
      for (auto open = line.find('`'); open != std::string::npos;) {
        const auto close = line.find('`', open + 1);
        if (close == std::string::npos) {
          break;
        }
        if (auto command = runnable(line.substr(open + 1, close - open - 1))) {
          commands.push_back(std::move(*command));
        }
        open = line.find('`', close + 1);
      }
    }
  }
  for (const auto* subcommand :
       {"demo", "generate", "simulate", "steps", "decode", "memory", "validate", "export",
        "summary", "diff", "whatif", "check", "cache", "import"}) {
    std::istringstream help(scratch.run({subcommand, "--help"}).out);
    for (std::string line; std::getline(help, line);) {
      if (auto command = runnable(line)) {
        commands.push_back(std::move(*command));
      }
    }
  }
  return commands;
}

} // namespace

TEST_CASE("every command line the documents and the help show runs as shown", "[tool][docs]") {
  const Scratch scratch;
  REQUIRE(scratch.run({"generate", "--tiles", "16", "--layers", "2", "-o", scratch / "p.json"})
              .exit_code == 0);
  REQUIRE(scratch.run({"simulate", scratch / "p.json", "-o", scratch / "r.vrun"}).exit_code == 0);
  const auto commands = documented_commands(scratch);
  // The README's first command, each subcommand's example, the JSON outputs'.
  CHECK(commands.size() >= 12);
  for (std::size_t index = 0; index < commands.size(); ++index) {
    const auto& words = commands[index];
    std::string shown;
    for (const auto& word : words) {
      shown += " " + word;
    }
    INFO("vorn-profile" << shown);
    // Each in a directory of its own, with the files it reads: every pod.json
    // a pod with its program, every other .json a program file, every .vrun
    // its run and every .bin that run's host result (as a board's runtime
    // hands it back), but for the files it writes.
    const auto directory = scratch / ("command-" + std::to_string(index));
    fs::create_directories(directory);
    for (std::size_t at = 0; at < words.size(); ++at) {
      const bool written = at > 0 && (words[at - 1] == "-o" || words[at - 1] == "--html" ||
                                      words[at - 1] == "--out");
      const auto& word = words[at];
      if (written ||
          !(word.ends_with(".json") || word.ends_with(".vrun") || word.ends_with(".bin"))) {
        continue;
      }
      const fs::path input = fs::path(directory) / word;
      fs::create_directories(input.parent_path());
      if (word.ends_with("pod.json")) {
        // A pod of four boards, run already unless the command runs it; a
        // pipeline's when its folder says so.
        const bool pipeline = word.find("pipeline") != std::string::npos;
        REQUIRE(scratch
                    .run({"generate", "--boards", "4", "--tiles", "64", "--layers",
                          pipeline ? "4" : "2", "--pod", pipeline ? "pipeline" : "replicas",
                          "--force", "-o", input.parent_path().string()})
                    .exit_code == 0);
        if (words.front() != "simulate") {
          REQUIRE(scratch.run({"simulate", input.string()}).exit_code == 0);
        }
        continue;
      }
      if (word.ends_with(".bin")) {
        const auto bytes = slurp(scratch / "r.vrun");
        const auto run = vorn_files::read_run(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        REQUIRE(run.has_value());
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(run->host_result.data()),
                   static_cast<std::streamsize>(run->host_result.size()));
        continue;
      }
      fs::copy_file(word.ends_with(".json") ? scratch / "p.json" : scratch / "r.vrun", input,
                    fs::copy_options::overwrite_existing);
    }
    // The test's own cache: a documented `cache --clear` must not empty the user's.
    std::string command = "cd '" + directory + "' && XDG_CACHE_HOME='" + scratch / "cache" +
                          "' '" VORN_PROFILE_EXECUTABLE "' --quiet";
    for (const auto& word : words) {
      command += " '" + word + "'";
    }
    command += " >/dev/null 2>'" + directory + "/stderr.txt' </dev/null";
    const int status = std::system(command.c_str());
    INFO(slurp(directory + "/stderr.txt"));
    REQUIRE(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
  }
}
