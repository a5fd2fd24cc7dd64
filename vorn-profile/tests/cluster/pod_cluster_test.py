"""A pod on a real Dask cluster: a scheduler and two workers on 127.0.0.1, on
free ports, started and stopped here, every wait bounded.

  /usr/bin/python3 pod_cluster_test.py VORN_PROFILE

The pod's summary (text and JSON), check, diff, pages (the pod page and
every board's run page) and database made through the cluster are byte for
byte those made in one process, and so is a pod of one board's summary, its
board's own findings of every kind among it; a board whose files no worker has is named in
the error and nothing is written; a worker killed in the middle of a task
leaves the pod to the other worker, and the summary is still the same;
workers that read another pod, runs other than those the pod file records
(also where the client holds the pod file alone), or rows a worker altered
are refused (65), naming what, and nothing is written.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
DEADLINE = time.monotonic() + 600


def left(at_most):
    """Seconds a wait may take: at most `at_most`, and never past the deadline."""
    remaining = DEADLINE - time.monotonic()
    if remaining <= 0:
        raise TimeoutError("the cluster test ran out of time")
    return min(at_most, remaining)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(command, **options):
    return subprocess.run(command, capture_output=True, timeout=left(300), check=False, **options)


class Cluster:
    """A scheduler and workers, each its own process group, stopped on exit."""

    def __init__(self, folder, environment, worker_folders=(None, None)):
        self.folder = folder
        self.environment = environment
        self.worker_folders = worker_folders
        self.processes = []
        self.address = "tcp://127.0.0.1:%d" % free_port()

    def start(self, what, arguments, where=None):
        log = open(os.path.join(self.folder, "%s-%d.log" % (what, len(self.processes))), "wb")
        process = subprocess.Popen([PYTHON, "-m", "distributed.cli.dask_" + what] + arguments,
                                   stdout=log, stderr=subprocess.STDOUT, env=self.environment,
                                   cwd=where, start_new_session=True)
        self.processes.append(process)
        return process

    def __enter__(self):
        port = self.address.rsplit(":", 1)[1]
        self.start("scheduler", ["--host", "127.0.0.1", "--port", port, "--no-dashboard"])
        self.workers = [
            self.start("worker", [self.address, "--host", "127.0.0.1", "--nthreads", "1",
                                  "--no-nanny", "--no-dashboard", "--death-timeout", "60"],
                       where)
            for where in self.worker_folders]
        from distributed import Client
        with Client(self.address, timeout=left(60)) as client:
            client.wait_for_workers(2, timeout=left(60))
        return self

    def __exit__(self, *failure):
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=10)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def check(holds, what, detail=b""):
    if not holds:
        sys.stderr.write("FAILED: %s\n%s\n" % (what, detail.decode("utf-8", "replace")))
        sys.exit(1)
    print("ok: " + what)


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="vorn-cluster-") as folder:
        # The tool, here and on the workers, keeps its indexes in the test's
        # folder, not the user's cache.
        os.environ["XDG_CACHE_HOME"] = os.path.join(folder, "cache")
        pod = os.path.join(folder, "pod", "pod.json")
        for command in (
                ["generate", "--boards", "4", "--pod", "replicas", "--tiles", "64", "--layers", "3",
                 "-o", os.path.dirname(pod)],
                ["simulate", pod, "--granularity", "step", "--jitter", "20", "--slow",
                 "2/30:5:30000", "--slow-board", "1=1.3"]):
            done = run([tool, "--quiet"] + command)
            check(done.returncode == 0, " ".join(command[:1]) + " the pod", done.stderr)
        local = {form: run([tool, "--quiet", "summary", pod] + form.split()).stdout
                 for form in ("", "--json")}
        compared = {name: run([tool, "--quiet", name, pod, pod] + extra).stdout
                    for name, extra in (("check", ["--max-regression", "1"]), ("diff", []))}
        check(b"board 1 is slow all through" in local[""] and b"2/30" in local[""],
              "the pod's summary has a slow board (replayed again) and the slow tile")
        # A pod of one board, whose board's own findings of every kind come
        # back from a worker as numbers.
        alone = os.path.join(folder, "alone", "pod.json")
        for command in (
                ["generate", "--boards", "1", "--pod", "replicas", "--tiles", "32", "--layers", "3",
                 "-o", os.path.dirname(alone)],
                ["simulate", alone, "--granularity", "step", "--jitter", "20", "--seed", "3",
                 "--slow", "0/3:5:9000"]):
            done = run([tool, "--quiet"] + command)
            check(done.returncode == 0, " ".join(command[:1]) + " the pod of one", done.stderr)
        alone_local = {form: run([tool, "--quiet", "summary", alone] + form.split()).stdout
                       for form in ("", "--json")}
        check(all(b'"board_kind":"%s"' % kind in alone_local["--json"]
                  for kind in (b"slow_tile", b"uneven_work", b"path_kernel")),
              "the pod of one's summary has the board's slow tile, uneven work and path kernel")
        for form in ("one", "cluster"):
            os.makedirs(os.path.join(folder, form))
        done = run([tool, "--quiet", "report", pod, "-o", os.path.join(folder, "one", "pod.html")])
        check(done.returncode == 0, "the pod's pages in one process", done.stderr)
        for unit in ("ns", "cycles"):
            database = os.path.join(folder, "one", "pod-%s.db" % unit)
            done = run([tool, "--quiet", "export", pod, "--format", "sqlite", "--time-unit", unit,
                        "-o", database])
            check(done.returncode == 0, "the pod's database in %s in one process" % unit,
                  done.stderr)
        made = {name: read(os.path.join(folder, "one", name))
                for name in sorted(os.listdir(os.path.join(folder, "one")))}
        check(len(made) == 7 and all(len(content) > 1000 for content in made.values()),
              "one process wrote the pod page, 4 boards' pages and 2 databases")

        # A worker killed in the middle of board 1's task: the wrapper kills
        # the worker that runs it, once.
        wrapper = os.path.join(folder, "vorn-profile-once-killed")
        with open(wrapper, "w") as script:
            script.write('#!/bin/sh\ncase " $* " in *" --board 1 "*)\n'
                         '  if mkdir "$VORN_KILL_MARK" 2>/dev/null; then kill -9 $PPID; exit 1; fi;;\n'
                         'esac\nexec "$VORN_TOOL" "$@"\n')
        os.chmod(wrapper, 0o755)
        environment = dict(os.environ, VORN_TOOL=tool,
                           VORN_KILL_MARK=os.path.join(folder, "killed"))
        with Cluster(folder, environment) as cluster:
            for form in ("", "--json"):
                done = run([tool, "--quiet", "summary", pod, "--scheduler", cluster.address]
                           + form.split())
                check(done.returncode == 0 and done.stdout == local[form],
                      "summary %s through the cluster is the one-process summary" % (form or "(text)"),
                      done.stderr)
                done = run([tool, "--quiet", "summary", alone, "--scheduler", cluster.address]
                           + form.split())
                check(done.returncode == 0 and done.stdout == alone_local[form],
                      "summary %s of a pod of one through the cluster is the one-process summary"
                      % (form or "(text)"), done.stderr)

            for name, extra in (("check", ["--max-regression", "1"]), ("diff", [])):
                done = run([tool, "--quiet", name, pod, pod, "--scheduler", cluster.address]
                           + extra)
                check(done.returncode == 0 and done.stdout == compared[name]
                      and b"pod synchronization" in done.stdout,
                      "%s of the pod through the cluster is the one-process %s" % (name, name),
                      done.stderr)

            into = os.path.join(folder, "cluster")
            done = run([tool, "--quiet", "report", pod, "--scheduler", cluster.address,
                        "-o", os.path.join(into, "pod.html")])
            check(done.returncode == 0, "the pod's pages through the cluster", done.stderr)
            for unit in ("ns", "cycles"):
                done = run([tool, "--quiet", "export", pod, "--format", "sqlite", "--time-unit",
                            unit, "--scheduler", cluster.address,
                            "-o", os.path.join(into, "pod-%s.db" % unit)])
                check(done.returncode == 0, "the pod's database in %s through the cluster" % unit,
                      done.stderr)
            for name, content in made.items():
                check(read(os.path.join(into, name)) == content,
                      "%s through the cluster is the one-process file" % name)

            kept = os.path.join(folder, "kept-shards")
            done = run([tool, "--quiet", "summary", pod, "--scheduler", cluster.address,
                        "--shards", kept])
            check(done.returncode == 0 and len(os.listdir(kept)) == 4,
                  "the boards' shards kept through the cluster", done.stderr)

            hidden = os.path.join(folder, "run-2.hidden")
            os.rename(os.path.join(folder, "pod", "run-2.vrun"), hidden)
            output = os.path.join(folder, "summary.txt")
            done = run([tool, "--quiet", "summary", pod, "--scheduler", cluster.address,
                        "-o", output])
            check(done.returncode == 69 and b"board 2: no worker could make its shard" in done.stderr
                  and b"run-2.vrun" in done.stderr and not os.path.exists(output),
                  "a board's files missing: exit 69 naming the board, nothing written",
                  done.stderr)
            # With the boards' shards kept from before, it is the board's page
            # or rows that no worker can make.
            for command, part, output in ((["report"], "page", "missing.html"),
                                          (["export", "--format", "sqlite"], "rows", "missing.db")):
                output = os.path.join(folder, output)
                done = run([tool, "--quiet", command[0], pod] + command[1:]
                           + ["--scheduler", cluster.address, "--shards", kept, "-o", output])
                check(done.returncode == 69
                      and b"board 2: no worker could make its " + part.encode() in done.stderr
                      and not any(name.startswith("missing") for name in os.listdir(folder)),
                      "%s with a board's files missing: exit 69 naming the board's %s, nothing "
                      "written" % (command[0], part), done.stderr)
            os.rename(hidden, os.path.join(folder, "pod", "run-2.vrun"))

            # What workers send is checked against what the client holds: a
            # pod file of the same shape with its runs named otherwise, and the
            # same pod file with other runs beside it.
            renamed = os.path.join(folder, "renamed")
            shutil.copytree(os.path.dirname(pod), renamed)
            with open(os.path.join(renamed, "pod.json")) as text:
                described = text.read()
            for board in range(4):
                os.rename(os.path.join(renamed, "run-%d.vrun" % board),
                          os.path.join(renamed, "board-%d.vrun" % board))
                described = described.replace("run-%d.vrun" % board, "board-%d.vrun" % board)
            with open(os.path.join(renamed, "pod.json"), "w") as text:
                text.write(described)
            output = os.path.join(folder, "refused.db")
            done = run([tool, "--quiet", "export", pod, "--format", "sqlite", "--scheduler",
                        cluster.address, "--worker-pod", os.path.join(renamed, "pod.json"),
                        "-o", output])
            check(done.returncode == 65 and b"not the pod the client analyses" in done.stderr
                  and b"renamed/pod.json" in done.stderr and not os.path.exists(output),
                  "--worker-pod naming another pod: exit 65 naming it, nothing written",
                  done.stderr)
            # The pod run again with another seed, and the client's pod file put
            # beside those runs: the pod file the same, byte for byte, only the
            # runs' hashes it records tell the runs apart.
            rerun = os.path.join(folder, "rerun")
            shutil.copytree(os.path.dirname(pod), rerun)
            done = run([tool, "--quiet", "simulate", os.path.join(rerun, "pod.json"),
                        "--granularity", "step", "--jitter", "20", "--seed", "77", "--force"])
            check(done.returncode == 0 and read(os.path.join(rerun, "pod.json")) != read(pod),
                  "the pod run again with another seed records its own runs", done.stderr)
            shutil.copyfile(pod, os.path.join(rerun, "pod.json"))
            # A client that holds the runs, and one that holds only the pod file.
            pod_file_alone = os.path.join(folder, "pod-file-alone")
            os.mkdir(pod_file_alone)
            shutil.copyfile(pod, os.path.join(pod_file_alone, "pod.json"))
            clients = ((pod, "the runs"),
                       (os.path.join(pod_file_alone, "pod.json"), "only the pod file"))
            for client_pod, holds in clients:
                for command in (["summary", client_pod, "-o", output],
                                ["export", client_pod, "--format", "sqlite", "-o", output]):
                    done = run([tool, "--quiet"] + command +
                               ["--scheduler", cluster.address,
                                "--worker-pod", os.path.join(rerun, "pod.json")])
                    check(done.returncode == 65 and b"not the run the pod records" in done.stderr
                          and not os.path.exists(output),
                          "%s from a client holding %s, workers reading other runs: exit 65 "
                          "naming the board's run, nothing written" % (command[0], holds),
                          done.stderr)
            # A worker that alters the rows it sends by the SQL in alter.sql.
            altering = os.path.join(folder, "vorn-profile-altering")
            alter = os.path.join(folder, "alter.sql")
            with open(altering, "w") as script:
                script.write('#!/bin/sh\n"$VORN_TOOL" "$@" || exit $?\n'
                             'for last; do :; done\n'
                             'case " $* " in *" --part rows "*)\n'
                             '  exec %s -c "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); '
                             'c.execute(open(sys.argv[2]).read()); c.commit()" "$last" %s;;\n'
                             'esac\n' % (PYTHON, alter))
            os.chmod(altering, 0o755)
            for what, sql, said in (
                    ("every kernel renamed",
                     "UPDATE steps SET kernel = kernel || 'x' WHERE kernel <> ''", b"runs kernel"),
                    ("one step's operation renamed",
                     "UPDATE steps SET operation = 'renamed' WHERE position = 0 AND step = 0",
                     b"name other operations than the board's program")):
                with open(alter, "w") as text:
                    text.write(sql)
                done = run([tool, "--quiet", "export", pod, "--format", "sqlite", "--scheduler",
                            cluster.address, "--worker-tool", altering, "-o", output])
                check(done.returncode == 65 and b"rows from the cluster" in done.stderr
                      and said in done.stderr and not os.path.exists(output),
                      "rows with %s: exit 65 naming the board, nothing written" % what,
                      done.stderr)

            done = run([tool, "--quiet", "summary", pod, "--json", "--scheduler", cluster.address,
                        "--worker-tool", wrapper])
            check(os.path.isdir(environment["VORN_KILL_MARK"]),
                  "the wrapper killed the worker that ran board 1")
            check(sum(worker.poll() is not None for worker in cluster.workers) == 1,
                  "one worker is gone")
            check(done.returncode == 0 and done.stdout == local["--json"],
                  "with a worker killed in the middle of a task, the summary is the same",
                  done.stderr)

        # Two hosts, each with the pod file and the program but the runs of
        # two boards alone, at pod/ in its own working folder: every board's
        # task must go to the worker that has its run.
        hosts = [os.path.join(folder, "host-%d" % index) for index in range(2)]
        for index, host in enumerate(hosts):
            os.makedirs(os.path.join(host, "pod"))
            for name in os.listdir(os.path.dirname(pod)):
                if not name.startswith("run-") or int(name[4]) // 2 == index:
                    os.link(os.path.join(os.path.dirname(pod), name),
                            os.path.join(host, "pod", name))
        with Cluster(folder, dict(os.environ), hosts) as cluster:
            for attempt in range(3):
                done = run([tool, "--quiet", "summary", pod, "--json", "--scheduler",
                            cluster.address, "--worker-pod", "pod/pod.json"])
                check(done.returncode == 0 and done.stdout == local["--json"],
                      "runs landed on two hosts, each board processed where its run is (%d)"
                      % attempt, done.stderr)


if __name__ == "__main__":
    main()
