"""Makes a pod's boards' shards on a Dask cluster for vorn-profile.

One task a board: a worker runs `vorn-profile shard` on the board's files as
that worker sees them and hands the shard's bytes back; each shard is written
to the output folder as BOARD.shard. A task that fails is retried (Dask's own
retries), and a worker that vanishes has its tasks run again elsewhere by the
scheduler. Exits 1 naming every board whose shard no worker could make.

vorn-profile runs this with the system Python; it needs only the standard
library and Debian's python3-distributed.
"""

import argparse
import os
import subprocess
import sys
import uuid


def board_shard(tool, pod, board, replays):
    """Runs on a worker: the board's shard, as bytes."""
    command = [tool, "--quiet", "shard", pod, "--board", str(board), "-o", "-"]
    for factor in replays:
        command += ["--replay", factor]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip()
        raise RuntimeError(message or "vorn-profile shard exited with %d" % done.returncode)
    return done.stdout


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
    parser.add_argument("--out", required=True, help="folder for the shards")
    parser.add_argument("--request", type=request, action="append", required=True,
                        help="a board, and the factors to replay it at: BOARD[:FACTOR,...]")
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
    except (OSError, TimeoutError) as error:
        sys.exit("vorn-profile: cannot reach the Dask scheduler at %s: %s"
                 % (arguments.scheduler, error))
    run = uuid.uuid4().hex
    with client:
        futures = {}
        for board, replays in arguments.request:
            future = client.submit(board_shard, arguments.tool, arguments.pod, board, replays,
                                   key="vorn-shard-%s-%d" % (run, board), pure=False,
                                   retries=arguments.retries)
            futures[future] = board
        failed = []
        done = 0
        for future in as_completed(futures):
            board = futures[future]
            if future.status != "finished":
                failed.append((board, future.exception()))
                continue
            path = os.path.join(arguments.out, "%d.shard" % board)
            with open(path + ".part", "wb") as shard:
                shard.write(future.result())
            os.replace(path + ".part", path)
            done += 1
            if not arguments.quiet:
                print("vorn-profile: board %d's shard made (%d of %d)"
                      % (board, done, len(futures)), file=sys.stderr, flush=True)
    if failed:
        for board, error in sorted(failed, key=lambda failure: failure[0]):
            print("vorn-profile: board %d: no worker could make its shard: %s" % (board, error),
                  file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
