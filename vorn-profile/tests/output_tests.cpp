// vorn-profile end to end: outputs written whole, to devices, FIFOs and
// links, never half a file when a signal comes, replaced only with --force.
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

TEST_CASE("devices, FIFOs and links as outputs; diff of a file with itself says so", "[tool]") {
  const Scratch scratch;
  make_demo(scratch);
  const auto program = scratch / "demo/program.json";
  const auto run = scratch / "demo/run.vrun";
  // /dev/null takes the output as it is, without --force, and stays a device.
  CHECK(scratch.run({"summary", program, run, "-o", "/dev/null"}).exit_code == 0);
  CHECK(fs::is_character_file("/dev/null"));
  // A link stays a link; the file it points to is replaced.
  scratch.write("target.json", "old");
  fs::create_symlink(scratch / "target.json", scratch / "link.json");
  REQUIRE(scratch.run({"summary", program, run, "--json", "-o", scratch / "link.json", "--force"})
              .exit_code == 0);
  CHECK(fs::is_symlink(scratch / "link.json"));
  CHECK(nlohmann::json::parse(slurp(scratch / "target.json"))["run_cycles"].is_number());
  // A FIFO is written as the reader reads it.
  const auto fifo = scratch / "pipe";
  REQUIRE(::mkfifo(fifo.c_str(), 0600) == 0);
  const auto piped =
      std::system(("cat '" + fifo + "' > '" + scratch / "from_pipe.txt" + "' &").c_str());
  REQUIRE(piped == 0);
  CHECK(scratch.run({"summary", program, run, "-o", fifo}).exit_code == 0);
  for (int wait = 0; wait < 100 && slurp(scratch / "from_pipe.txt").empty(); ++wait) {
    ::usleep(20'000);
  }
  CHECK_THAT(slurp(scratch / "from_pipe.txt"), Catch::Contains("Bulk-synchronous efficiency"));
  CHECK(fs::is_fifo(fifo));
  // A SQLite database needs a file of its own.
  CHECK(scratch.run({"export", program, run, "--format", "sqlite", "-o", "/dev/null"}).exit_code ==
        64);

  const auto same = scratch.run({"diff", program, run, run});
  CHECK(same.exit_code == 0);
  CHECK_THAT(same.out, Catch::StartsWith("A and B are the same file: every difference is 0"));
}

TEST_CASE("a signal during an export leaves no temporary file behind", "[tool]") {
  const Scratch scratch;
  REQUIRE(scratch
              .run({"demo", "--tiles", "1472", "--layers", "2", "--granularity", "step", "--out",
                    scratch / "big"})
              .exit_code == 0);
  const auto output = scratch / "out.json";
  const auto temporary_left = [&] {
    for (const auto& entry : fs::directory_iterator(scratch / "")) {
      if (entry.path().filename().string().starts_with(".vorn-partial-")) {
        return true;
      }
    }
    return false;
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    INFO("signal " << signal);
    // An export that ends before the signal reaches it proves nothing: try
    // again, a few times.
    bool interrupted = false;
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      fs::remove(output);
      const auto child = ::fork();
      REQUIRE(child >= 0);
      if (child == 0) {
        // The test's own cache, as every command of the tests has.
        ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
        ::execl(VORN_PROFILE_EXECUTABLE, VORN_PROFILE_EXECUTABLE, "--quiet", "export",
                (scratch / "big/program.json").c_str(), (scratch / "big/run.vrun").c_str(), "-o",
                output.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Signalled once its temporary file is there, mid-export.
      bool writing = false;
      for (int wait = 0; wait < 2000 && !writing; ++wait) {
        writing = temporary_left();
        if (!writing) {
          ::usleep(2'000);
        }
      }
      ::kill(child, signal);
      int status = 0;
      REQUIRE(::waitpid(child, &status, 0) == child);
      REQUIRE(WIFEXITED(status));
      interrupted = writing && WEXITSTATUS(status) == 128 + signal;
      CHECK_FALSE(temporary_left());
      if (interrupted) {
        CHECK_FALSE(fs::exists(output));
      }
    }
    CHECK(interrupted);
  }
}

TEST_CASE("a pod's folder is generated whole or not at all, over an old one too", "[tool][pod]") {
  const Scratch scratch;
  const std::string folder = scratch / "pod";
  const std::string pod_file = scratch / "pod/pod.json";
  // Each file of a folder by its name, and a digest of its bytes.
  const auto files_of = [](const fs::path& of) {
    std::map<std::string, std::size_t> files;
    for (const auto& entry : fs::directory_iterator(of)) {
      files[entry.path().filename().string()] = std::hash<std::string>{}(slurp(entry.path()));
    }
    return files;
  };
  const auto partial_left = [&] {
    return std::any_of(fs::directory_iterator(scratch / ""), fs::directory_iterator(),
                       [](const auto& entry) {
                         return entry.path().filename().string().starts_with(".vorn-partial-");
                       });
  };
  // The old pod has run; the new one has more stages, each larger.
  REQUIRE(scratch
              .run({"generate", "--boards", "3", "--pod", "pipeline", "--layers", "6", "--tiles",
                    "32", "-o", folder})
              .exit_code == 0);
  REQUIRE(scratch.run({"simulate", pod_file}).exit_code == 0);
  const auto old_files = files_of(folder);
  const std::vector<std::string> bigger{"generate", "--boards", "8",       "--pod", "pipeline",
                                        "--layers", "16",       "--tiles", "512"};
  auto reference = bigger;
  reference.insert(reference.end(), {"-o", scratch / "new"});
  REQUIRE(scratch.run(reference).exit_code == 0);
  const auto new_files = files_of(scratch / "new");
  REQUIRE(new_files.size() == 9);

  // Stopped while it writes, at moments further and further in, it leaves
  // the old folder whole; a handled signal leaves no temporary beside it.
  std::size_t stopped = 0;
  for (const int signal : {SIGTERM, SIGINT, SIGKILL}) {
    for (const int delay_ms : {0, 60, 150, 250}) {
      INFO("signal " << signal << " after " << delay_ms << " ms");
      const auto child = ::fork();
      REQUIRE(child >= 0);
      if (child == 0) {
        ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
        std::vector<std::string> words{VORN_PROFILE_EXECUTABLE, "--quiet"};
        words.insert(words.end(), bigger.begin(), bigger.end());
        words.insert(words.end(), {"-o", folder, "--force"});
        std::vector<char*> argv;
        for (auto& word : words) {
          argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        ::execv(VORN_PROFILE_EXECUTABLE, argv.data());
        ::_exit(127);
      }
      bool writing = false;
      for (int wait = 0; wait < 2000 && !writing; ++wait) {
        writing = partial_left();
        if (!writing) {
          ::usleep(1'000);
        }
      }
      ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
      ::kill(child, signal);
      int status = 0;
      REQUIRE(::waitpid(child, &status, 0) == child);
      const bool killed =
          WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
      const auto now = files_of(folder);
      CHECK((now == old_files || (!killed && now == new_files)));
      if (killed) {
        ++stopped;
        CHECK(now == old_files);
      }
      if (signal != SIGKILL) {
        CHECK_FALSE(partial_left());
      }
      // What a killed command could not clear, and a finished one's pod.
      for (const auto& entry : fs::directory_iterator(scratch / "")) {
        if (entry.path().filename().string().starts_with(".vorn-partial-")) {
          fs::remove_all(entry.path());
        }
      }
      if (now == new_files) {
        fs::remove_all(folder);
        fs::copy(scratch / "new", folder);
        REQUIRE(scratch
                    .run({"generate", "--boards", "3", "--pod", "pipeline", "--layers", "6",
                          "--tiles", "32", "-o", folder, "--force"})
                    .exit_code == 0);
        REQUIRE(scratch.run({"simulate", pod_file}).exit_code == 0);
        REQUIRE(files_of(folder) == old_files);
      }
    }
  }
  CHECK(stopped > 6);

  // Run to its end, it replaces the old folder whole: no old run is left
  // beside the new programs.
  auto forced = bigger;
  forced.insert(forced.end(), {"-o", folder, "--force"});
  REQUIRE(scratch.run(forced).exit_code == 0);
  CHECK(files_of(folder) == new_files);
  // Without --force, or over a folder of other files, nothing changes.
  struct Refused {
    std::string name;
    std::vector<std::string> extra;
    std::string words;
  };
  std::ofstream(fs::path(folder) / "notes.txt") << "mine";
  auto with_notes = new_files;
  with_notes["notes.txt"] = std::hash<std::string>{}("mine");
  for (const auto& test : std::vector<Refused>{
           {"without --force", {}, "already exists and is not empty; give --force to replace it"},
           {"a folder of other files too",
            {"--force"},
            "holds notes.txt, which is not one of the files written here"}}) {
    INFO(test.name);
    std::vector<std::string> words{"generate", "--boards", "2", "-o", folder};
    words.insert(words.end(), test.extra.begin(), test.extra.end());
    const auto refused = scratch.run(words);
    CHECK(refused.exit_code == 73);
    CHECK_THAT(refused.err, Catch::Contains(test.words));
    CHECK(files_of(folder) == with_notes);
    CHECK_FALSE(partial_left());
  }
}

TEST_CASE("outputs are replaced only with --force, and help and version exit 0", "[tool]") {
  const Scratch scratch;
  const auto first =
      scratch.run({"generate", "--tiles", "3", "--seed", "4", "-o", scratch / "p.json"});
  REQUIRE(first.exit_code == 0);
  const auto forced =
      scratch.run({"generate", "--tiles", "5", "--seed", "4", "-o", scratch / "p.json", "--force"});
  REQUIRE(forced.exit_code == 0);
  const auto program = vorn_files::read_program(slurp(scratch / "p.json"));
  REQUIRE(program.has_value());
  CHECK(program->graph.schedule.tile_count == 5);

  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"demo", "--help"}, {"decode", "--help"}}) {
    const auto outcome = scratch.run(arguments);
    CHECK(outcome.exit_code == 0);
    CHECK_FALSE(outcome.out.empty());
  }
  CHECK_THAT(scratch.run({"--help"}).out, Catch::Contains("Exit codes"));

  // Without --quiet, a command says what file it wrote; standard output is
  // no file.
  const auto loud = scratch.run({"generate", "--tiles", "3", "-o", scratch / "q.json"}, false);
  CHECK(loud.exit_code == 0);
  CHECK_THAT(loud.err, Catch::Contains("vorn-profile: wrote " + scratch / "q.json" + " ("));
  const auto piped = scratch.run({"memory", scratch / "q.json"}, false);
  CHECK_THAT(piped.err, !Catch::Contains("wrote"));

  // The memory page goes where --html or -o names it, not to both.
  CHECK(scratch.run({"memory", scratch / "q.json", "--html", "-o", scratch / "m.html"}).exit_code ==
        0);
  CHECK(fs::is_regular_file(scratch / "m.html"));
  const auto both = scratch.run(
      {"memory", scratch / "q.json", "--html", scratch / "a.html", "-o", scratch / "b.html"});
  CHECK(both.exit_code == 64);
  CHECK_THAT(both.err, Catch::Contains("both name the page's file"));
  CHECK(scratch.run({"memory", scratch / "q.json", "--html"}).exit_code == 64);
}
