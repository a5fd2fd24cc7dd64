/*
 * Makes the shards of a pod's boards on a Dask cluster and keeps them in a folder between
 * commands. A request list goes to a Python driver started as a child process, which leaves one
 * file a board in a temporary folder; each file is read, checked against the pod and any local run
 * file, and handed on in request order. The shard maker wraps either this road or the local one
 * with a folder of kept shards, so that only absent, stale or incomplete ones are made. The
 * cluster's options and the check of its address are here too.
 */
#include "dask.hpp"

#include "error.hpp"
#include "io.hpp"

#include <vorn/files.hpp>
#include <vorn/text.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

// POSIX leaves it to the program to declare this; it is passed on so that the driver runs with
// this process's environment.
extern char** environ;

namespace vorn_profile {
namespace {

namespace fs = std::filesystem;

/// The system Python, with Debian's packages (the first python3 on PATH may
/// lack them).
constexpr const char* PYTHON = "/usr/bin/python3";

/// The driver's exit status when a worker refused the files it found (65, as
/// vorn-profile shard exits for data it refuses): the files are wrong, not
/// the cluster.
constexpr int DRIVER_REFUSED = 65;

/// A folder of its own under the temporary folder, removed with everything in
/// it when it goes.
class TemporaryFolder {
public:
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's inside the string
  // itself, so the pattern holds the real folder's name only after the call succeeds.
  TemporaryFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        (fs::path(base != nullptr && *base != '\0' ? base : "/tmp") / "vorn-shards.XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      fail(Exit::CannotCreate, pattern,
           "cannot make a folder for the shards: " + std::string(std::strerror(errno)));
    }
    path_ = pattern;
  }
  // The error code overload drops a failed removal; an exception leaving a destructor would end
  // the process.
  ~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

private:
  std::string path_;
};

/// Runs `arguments` (no shell: each is one word) and waits for it; its exit
/// status, or -1 when it was killed.
int run_process(const std::vector<std::string>& arguments) {
  // These pointers borrow the strings' own storage, so the arguments must stay unchanged until the
  // spawn. The const_cast only suits the old C signature.
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  // The list has no length of its own: the null pointer marks its end.
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns its error number rather than setting errno, and takes the first word as a
  // path without searching PATH.
  if (const int error = ::posix_spawn(&child, argv.front(), nullptr, nullptr, argv.data(), environ);
      error != 0) {
    fail(Exit::Unavailable, argv.front(), "cannot start: " + std::string(std::strerror(error)));
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR just waits again.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      fail(Exit::Software, "", "waiting for the Dask driver: " + std::string(std::strerror(errno)));
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows Linux's link to the running executable. The path is handed to the workers by default, so
// it has to exist on their machines too unless --worker-tool names another.
std::string this_tool() {
  std::error_code error;
  const auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    fail(Exit::Software, "",
         "cannot tell where this vorn-profile is: " + error.message() + "; give --worker-tool");
  }
  return path.string();
}

/// Board `board`'s run file where this process can read it; none where the
/// workers alone have it.
std::optional<InputFile> run_here(const LoadedPod& pod, vorn_model::BoardNumber board) {
  // A pod may record no run for a board, or name a file that only the workers can reach; both give
  // none, and the checks that need the file are then left out.
  const auto& run = pod.pod.boards.at(board).run;
  if (!run || !fs::is_regular_file(pod.board_file(*run))) {
    return std::nullopt;
  }
  return std::optional<InputFile>(std::in_place, pod.board_file(*run), InputKind::Run);
}

/// The SHA-256 of board `board`'s run file where this process can read it,
/// refused (65) when the pod records another; none where the workers alone
/// have the file.
std::optional<std::string> run_here_sha256(const LoadedPod& pod, vorn_model::BoardNumber board,
                                           const std::optional<InputFile>& run) {
  if (!run) {
    return std::nullopt;
  }
  auto here = vorn_files::sha256_hex(run->bytes());
  if (auto problem = run_record_problem(pod, board, here)) {
    fail(Exit::DataError, pod.board_file(*pod.pod.boards[board].run),
         "board " + std::to_string(board) + ": " + *problem + "; nothing was written");
  }
  return here;
}

/// What is wrong with `shard`, made from the run file `run` (`name`) here:
/// the program it names is not the one the run records.
std::optional<std::string> program_problem(const InputFile& run, const std::string& name,
                                           const vorn_files::BoardShard& shard) {
  // A run that cannot be read gives no problem here; only one that reads and names another program
  // does.
  const auto recorded = vorn_files::read_run(run.bytes());
  if (recorded && recorded->program_sha256 != shard.program_sha256) {
    return "names program SHA-256 " + shard.program_sha256 + ", but " + name +
           " records a run of program " + recorded->program_sha256;
  }
  return std::nullopt;
}

/// Refuses (65) a shard that came back for board `board` but is not of this
/// pod, or not of the board's run file (and the program it records) where
/// this process can read it.
void check_shard_from_cluster(const LoadedPod& pod, vorn_model::BoardNumber board,
                              const vorn_files::BoardShard& shard) {
  const auto refuse = [&](const std::string& problem) {
    fail(Exit::DataError, pod.path,
         "board " + std::to_string(board) + "'s shard from the cluster " + problem +
             "; nothing was written");
  };
  // The pod is compared first because this needs no file; the run's checks follow only where its
  // file can be read here.
  if (auto problem = vorn_files::shard_pod_problem(shard, pod.pod, board, pod.sha256)) {
    refuse(*problem);
  }
  const auto run = run_here(pod, board);
  const auto here = run_here_sha256(pod, board, run);
  // Without a local run file, the comparison with the pod is all that can be done.
  if (!here) {
    return;
  }
  const auto name = vorn_text::printable_text(pod.board_file(*pod.pod.boards[board].run));
  if (*here != shard.run_sha256) {
    refuse("was made from another run than " + name + " (its run's SHA-256 is " + shard.run_sha256 +
           ", the file's here " + *here + ")");
  }
  if (auto problem = program_problem(*run, name, shard)) {
    refuse(*problem);
  }
}

} // namespace

// Makes one part of each requested board on the cluster and calls take with the path of each file.
// The paths lie in a folder that is removed on return, so take must read what it needs before it
// returns.
void dask_parts(const Context& context, const Cluster& cluster, const LoadedPod& pod,
                BoardPart part, const std::vector<ShardRequest>& requests,
                const std::function<void(const ShardRequest&, const std::string&)>& take,
                std::string_view pod_page) {
  const TemporaryFolder folder;
  const auto driver = (fs::path(folder.path()) / "pod_dask.py").string();
  // The unnamed stream is closed at the end of this statement, so the script is flushed to disk
  // before Python starts.
  std::ofstream(driver) << POD_DASK_DRIVER;
  std::vector<std::string> arguments{
      PYTHON,
      driver,
      "--scheduler",
      cluster.scheduler,
      "--tool",
      cluster.worker_tool.empty() ? this_tool() : cluster.worker_tool,
      "--pod",
      cluster.worker_pod.empty() ? fs::absolute(pod.path).string() : cluster.worker_pod,
      "--pod-sha256",
      pod.sha256,
      "--part",
      std::string(to_string(part)),
      "--out",
      folder.path()};
  if (!pod_page.empty()) {
    arguments.insert(arguments.end(), {"--pod-page", std::string(pod_page)});
  }
  // One word for each request: the board, then its replays after a colon with commas between them.
  // Board 3 with replays A and B becomes 3:A,B, and without replays just 3.
  for (const auto& request : requests) {
    std::string text = std::to_string(request.board);
    for (std::size_t index = 0; index < request.replays.size(); ++index) {
      text += (index == 0 ? ":" : ",") + vorn_model::factor_text(request.replays[index]);
    }
    arguments.insert(arguments.end(), {"--request", text});
    const auto& files = pod.pod.boards.at(request.board);
    arguments.insert(arguments.end(),
                     {"--board-files", std::to_string(request.board), files.program});
    // The run is the last, optional word of --board-files, so it has to be added right after the
    // program and before the next option.
    if (files.run) {
      arguments.push_back(*files.run);
    }
  }
  if (context.quiet) {
    arguments.emplace_back("--quiet");
  }
  const int status = run_process(arguments);
  // Tested before the general failure, so that wrong files are reported as a data error and not as
  // an unavailable cluster.
  if (status == DRIVER_REFUSED) {
    fail(Exit::DataError, pod.path,
         "the Dask cluster's workers refused the files they found (another pod, or a board's "
         "file that is not what it claims; see above); nothing was written");
  }
  if (status != 0) {
    fail(Exit::Unavailable, "",
         "the Dask cluster at " + vorn_text::printable_text(cluster.scheduler) +
             " did not make every board's " + std::string(to_string(part)) + " (" +
             (status < 0 ? "its driver was killed" : "see above") + "); nothing was written");
  }
  // Reached only after the driver exited with 0, so nothing is taken from a failed job. The order
  // is that of the requests, whichever board was finished first.
  for (const auto& request : requests) {
    take(request, (fs::path(folder.path()) /
                   (std::to_string(request.board) + "." + std::string(to_string(part))))
                      .string());
  }
}

// The returned function holds the cluster's options by value but the context by reference, so the
// context must outlive it.
ShardMaker dask_shards(const Context& context, const Cluster& cluster) {
  return [&context, cluster](const LoadedPod& pod, const std::vector<ShardRequest>& requests) {
    std::vector<vorn_files::BoardShard> shards;
    dask_parts(context, cluster, pod, BoardPart::Shard, requests,
               [&](const ShardRequest& request, const std::string& path) {
                 const auto file = own_file(path, InputKind::Shard);
                 auto shard = vorn_files::read_shard(file.bytes());
                 if (!shard) {
                   fail(Exit::DataError, "",
                        "board " + std::to_string(request.board) +
                            "'s shard from the cluster: " + to_string(shard.error()));
                 }
                 check_shard_from_cluster(pod, request.board, *shard);
                 // Appended in request order, which lets a caller match shards to requests by
                 // position.
                 shards.push_back(std::move(*shard));
               });
    return shards;
  };
}

// Picks the cluster when a scheduler is given and this process otherwise, then, if a folder is
// named, puts the reuse of kept shards in front of it. The inner maker sees only the requests that
// the folder cannot answer.
ShardMaker shard_maker(const Context& context, const Cluster& cluster) {
  auto make = cluster.scheduler.empty() ? local_shards(context) : dask_shards(context, cluster);
  if (cluster.shards.empty()) {
    return make;
  }
  return [folder = cluster.shards, make](const LoadedPod& pod,
                                         const std::vector<ShardRequest>& requests) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      fail(Exit::CannotCreate, folder, "cannot make the folder for shards: " + error.message());
    }
    const auto path_of = [&](vorn_model::BoardNumber board) {
      return (fs::path(folder) / (std::to_string(board) + ".shard")).string();
    };
    // Has one slot for each request, filled or empty, while the missing list keeps the same order
    // without gaps; the merge below depends on both.
    std::vector<std::optional<vorn_files::BoardShard>> kept(requests.size());
    std::vector<ShardRequest> missing;
    for (std::size_t index = 0; index < requests.size(); ++index) {
      const auto path = path_of(requests[index].board);
      if (!fs::exists(path)) {
        missing.push_back(requests[index]);
        continue;
      }
      // The folder's shards are the tool's own, kept to be replaced.
      const auto file = own_file(path, InputKind::Shard);
      auto shard = vorn_files::read_shard(file.bytes());
      if (!shard) {
        fail(Exit::DataError, path, to_string(shard.error()));
      }
      // A shard of a pod file or a run that has changed since is made again
      // (the run when it is here to tell); one that claims this pod and run
      // must fit them.
      const auto board = requests[index].board;
      const auto run = run_here(pod, board);
      const auto here = run_here_sha256(pod, board, run);
      // Where the run file is not here, only the pod's hash can show that a shard is out of date.
      const bool stale = shard->pod_sha256 != pod.sha256 || (here && *here != shard->run_sha256);
      if (!stale) {
        auto problem = vorn_files::shard_pod_problem(*shard, pod.pod, board, pod.sha256);
        if (!problem && run) {
          problem = program_problem(
              *run, vorn_text::printable_text(pod.board_file(*pod.pod.boards[board].run)), *shard);
        }
        if (problem) {
          fail(Exit::DataError, path, "board " + std::to_string(board) + "'s shard " + *problem);
        }
      }
      // A current shard that lacks a requested replay is made again too, and its file is then
      // written over.
      if (!stale && holds_replays(*shard, requests[index])) {
        kept[index] = std::move(*shard);
      } else {
        missing.push_back(requests[index]);
      }
    }
    // With nothing missing the maker is not called, so no cluster is contacted.
    auto made = missing.empty() ? std::vector<vorn_files::BoardShard>{} : make(pod, missing);
    std::vector<vorn_files::BoardShard> shards;
    // Puts both lists back in request order, with next moving only over made shards. For boards 0,
    // 1 and 2 with 1 kept, the made shards 0 and 1 go to boards 0 and 2.
    for (std::size_t index = 0, next = 0; index < requests.size(); ++index) {
      if (kept[index]) {
        shards.push_back(std::move(*kept[index]));
        continue;
      }
      std::string bytes;
      // Written to the folder before the move below empties it.
      vorn_files::write_shard(made.at(next), bytes);
      write_output(path_of(requests[index].board), bytes, true);
      shards.push_back(std::move(made.at(next++)));
    }
    return shards;
  };
}

// Returns an empty string for a good address and otherwise the message to show, which is the
// convention of CLI11's validators.
std::string scheduler_address_problem(std::string_view address) {
  const auto quoted = vorn_text::quoted_text(address);
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos ||
      (address.substr(0, scheme) != "tcp" && address.substr(0, scheme) != "tls")) {
    return "expected a Dask scheduler's address, tcp://HOST:PORT or tls://HOST:PORT, got " + quoted;
  }
  const auto rest = address.substr(scheme + 3);
  // The last colon splits off the port, as an IPv6 address has colons of its own: [::1]:9000 gives
  // the host [::1] and the port 9000.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return "expected tcp://HOST:PORT or tls://HOST:PORT, with a port, got " + quoted;
  }
  const auto host = rest.substr(0, colon);
  const auto port = rest.substr(colon + 1);
  // More than two characters are needed, so empty brackets do not count as an address; a colon in
  // the host is accepted only inside brackets.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  const auto allowed = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || (bracketed && c == ':');
  };
  const auto name = bracketed ? host.substr(1, host.size() - 2) : host;
  // A name as DNS has them: at most 253 characters, none starting with '-'.
  constexpr std::size_t LONGEST_HOST = 253;
  if (name.empty() || name.size() > LONGEST_HOST || name.front() == '-' ||
      !std::all_of(name.begin(), name.end(), allowed)) {
    return "expected a host name or address (an IPv6 address in brackets) in " + quoted;
  }
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be digits: 90x stops early, 70000 is past the range, and a leading zero is
  // refused even in 09000.
  if (port.empty() || port.front() == '0' || error != std::errc() ||
      end != port.data() + port.size() || number == 0 || number > 65535) {
    return "expected a port from 1 to 65535 in " + quoted;
  }
  return {};
}

// The parser keeps references to the cluster's fields, so the object must live until parsing is
// done.
void add_cluster_options(CLI::App& command, Cluster& cluster) {
  command
      .add_option("--scheduler", cluster.scheduler,
                  "Make the boards' shards on a Dask cluster: its scheduler's address, "
                  "tcp://HOST:PORT or tls://HOST:PORT (a pod only; the workers need the boards' "
                  "files)")
      ->check(
          CLI::Validator([](const std::string& value) { return scheduler_address_problem(value); },
                         "ADDRESS", "scheduler address"));
  command.add_option("--worker-tool", cluster.worker_tool,
                     "vorn-profile as the workers find it (default: this one's path)");
  command.add_option("--worker-pod", cluster.worker_pod,
                     "The pod file as the workers find it (default: this one's absolute path)");
  command
      .add_option("--shards", cluster.shards,
                  "Keep the boards' shards in FOLDER (BOARD.shard): those there are read, "
                  "not made again (a pod only)")
      ->type_name("FOLDER");
}

} // namespace vorn_profile
