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
