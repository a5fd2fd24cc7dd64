"""Makes a part of each of a pod's boards on a Dask cluster for vorn-profile.

One task a board: a worker runs `vorn-profile shard --part PART` on the
board's files as that worker sees them and hands the part's bytes back (the
board's shard, its run page or its rows of the pod's database); each is
written to the output folder as BOARD.PART. A task that fails is retried
(Dask's own retries), and a worker that vanishes has its tasks run again
elsewhere by the scheduler. A board's task goes to the workers that have its
files (the pod file, the board's program and run as the pod file names them),
asked of every worker first: a pod's runs are processed where they landed.
Every task carries the SHA-256 of the pod file the client analyses, and the
worker's vorn-profile refuses a pod file that is not that one. Exits 1 naming
every board whose part no worker could make, and 65 when a worker refused the
files it found (another pod, or a board's file that is not what it claims).

vorn-profile runs this with the system Python; it needs only the standard
library and Debian's python3-distributed.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import uuid

PARTS = ("shard", "page", "rows")

# vorn-profile's exit status for data it refuses (sysexits' EX_DATAERR).
REFUSED = 65


def board_part(tool, pod, pod_sha256, board, part, replays, pod_page):
    """Runs on a worker: the board's part, as bytes (a database is a file of
    its own, so every part goes through one in a folder of the task's).
    Raises ValueError when vorn-profile refused the files it found,
    RuntimeError for any other failure."""
    with tempfile.TemporaryDirectory(prefix="vorn-part-") as folder:
        path = os.path.join(folder, "%d.%s" % (board, part))
        command = [tool, "--quiet", "shard", pod, "--board", str(board), "--part", part,
                   "--pod-sha256", pod_sha256, "-o", path]
        for factor in replays:
            command += ["--replay", factor]
        if pod_page:
            command += ["--pod-page", pod_page]
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              check=False)
        if done.returncode != 0:
            message = done.stderr.decode("utf-8", "replace").strip()
            message = message or "vorn-profile shard exited with %d" % done.returncode
            if done.returncode == REFUSED:
                raise ValueError(message)
            raise RuntimeError(message)
        with open(path, "rb") as made:
            return made.read()


def boards_here(pod, files):
    """Runs on every worker: the boards whose files this worker has."""
    if not os.path.isfile(pod):
        return []
    folder = os.path.dirname(pod)
    return [board for board, names in files.items()
            if all(os.path.isfile(os.path.join(folder, name)) for name in names)]


def holders(client, pod, files):
    """Each board's workers that have its files; none known when the workers
    cannot be asked."""
    try:
        found = client.run(boards_here, pod, files)
    except Exception:  # a worker gone while asked: let the scheduler place every task
        return {}
    by_board = {}
    for worker, boards in found.items():
        for board in boards:
            by_board.setdefault(board, []).append(worker)
    return by_board


def request(text):
    """BOARD or BOARD:FACTOR,FACTOR,..."""
    board, _, factors = text.partition(":")
    if not board.isdigit():
        raise argparse.ArgumentTypeError("expected BOARD[:FACTOR,...], got %r" % text)
    return int(board), [factor for factor in factors.split(",") if factor]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", required=True, help="the scheduler, tcp://HOST:PORT")
    parser.add_argument("--tool", required=True, help="vorn-profile as the workers find it")
    parser.add_argument("--pod", required=True, help="the pod file as the workers find it")
    parser.add_argument("--pod-sha256", required=True,
                        help="the SHA-256 of the pod file the client analyses")
    parser.add_argument("--part", choices=PARTS, default="shard", help="what to make of a board")
    parser.add_argument("--out", required=True, help="folder for the parts")
    parser.add_argument("--pod-page", default="",
                        help="for pages: the pod page they link back to, relative to them")
    parser.add_argument("--request", type=request, action="append", required=True,
                        help="a board, and the factors to replay it at: BOARD[:FACTOR,...]")
    parser.add_argument("--board-files", nargs="+", action="append", default=[],
                        metavar="BOARD FILE",
                        help="a board and its files as the pod file names them")
    parser.add_argument("--retries", type=int, default=2, help="retries of a failed task")
    parser.add_argument("--timeout", type=float, default=30, help="seconds to reach the scheduler")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    arguments = parser.parse_args()

    try:
        from distributed import Client, as_completed
    except ImportError:
        sys.exit("vorn-profile: --scheduler needs Dask distributed for %s "
                 "(Debian: apt-get install python3-distributed)" % sys.executable)

    try:
        client = Client(arguments.scheduler, timeout=arguments.timeout)
    except Exception as error:  # refused, timed out, or TLS without its certificates
        sys.exit("vorn-profile: cannot reach the Dask scheduler at %s: %s"
                 % (arguments.scheduler, error or type(error).__name__))
    files = {int(words[0]): words[1:] for words in arguments.board_files}
    run = uuid.uuid4().hex
    with client:
        where = holders(client, arguments.pod, files)
        futures = {}
        for board, replays in arguments.request:
            # Loosely: when every worker with the board's files is gone, another
            # may try, and its error names what it lacks.
            future = client.submit(board_part, arguments.tool, arguments.pod,
                                   arguments.pod_sha256, board, arguments.part, replays,
                                   arguments.pod_page,
                                   key="vorn-%s-%s-%d" % (arguments.part, run, board), pure=False,
                                   retries=arguments.retries, workers=where.get(board),
                                   allow_other_workers=board in where)
            futures[future] = board
        failed = []
        done = 0
        for future in as_completed(futures):
            board = futures[future]
            if future.status != "finished":
                failed.append((board, future.exception()))
                continue
            path = os.path.join(arguments.out, "%d.%s" % (board, arguments.part))
            with open(path + ".partial", "wb") as made:
                made.write(future.result())
            os.replace(path + ".partial", path)
            # The workers hold a result until its future goes: a board's rows
            # are large.
            future.release()
            done += 1
            if not arguments.quiet:
                print("vorn-profile: board %d's %s made (%d of %d)"
                      % (board, arguments.part, done, len(futures)), file=sys.stderr, flush=True)
    if failed:
        for board, error in sorted(failed, key=lambda failure: failure[0]):
            print("vorn-profile: board %d: no worker could make its %s: %s"
                  % (board, arguments.part, error), file=sys.stderr)
        refused = any(isinstance(error, ValueError) for _, error in failed)
        sys.exit(REFUSED if refused else 1)


if __name__ == "__main__":
    main()
