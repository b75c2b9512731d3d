"""The judge's run: pr1_runner, this repository's own, started outside every
sandbox as the grader's own user, in a folder of its own that no sandboxed
process can write. It forms every verdict and writes every results file;
learner code runs only in the store hosts that it starts through the
launcher (PR1_STORE_HOST), each of which dies with it.

Its standard output and error are one pipe, which this process copies into
run.log up to a bound: the store hosts share them, and so reach no file of
the grader's. The wall-clock limit kills the judge's process group. This
process is a subreaper while it grades, so whatever outlives its parent
(a host whose judge was killed, a process that a host left behind) becomes
its child, and is killed and reaped before the grading ends. The judge
dies with this process, however it ends (a parent-death signal), and a
run that an exception ends (a signal to the grader) kills its group first.
"""

import ctypes
import errno
import os
import resource
import select
import signal
import subprocess
import time
from collections.abc import Callable, Mapping, Sequence
from typing import BinaryIO

from . import lifetime
from .grader_error import GraderError
from .sandbox import Ended

PR_SET_CHILD_SUBREAPER = 36
CHUNK = 1 << 16
# How long the rest of the output may take once nothing that writes it is left.
DRAIN_SECONDS = 2.0
CUT_NOTE = "\n[pr1_grade: the output goes on past %d bytes; the rest is left out]\n"


def become_subreaper() -> bool:
    """Makes this process the one that orphans of its descendants are given
    to. Answers whether it could."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        answered: int = libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        return answered == 0
    except (OSError, AttributeError):
        return False


def _children() -> set[int]:
    found: set[int] = set()
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/self/task/%s/children" % task) as listed:
                found.update(int(pid) for pid in listed.read().split())
        except OSError:
            continue
    return found


def end_descendants() -> None:
    """Kills and reaps every child of this process, and the children they
    leave, until none is left. Only call it with no child that is still
    wanted."""
    while True:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        for pid in _children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


class _BoundedCopy:
    """Writes at most `limit` bytes to `log`, then one note."""

    def __init__(self, log: BinaryIO, limit: int) -> None:
        self.log = log
        self.left = limit
        self.limit = limit
        self.cut = False

    def write(self, chunk: bytes) -> None:
        kept = chunk[:self.left]
        if kept:
            self.log.write(kept)
            self.left -= len(kept)
        if len(kept) < len(chunk) and not self.cut:
            self.cut = True
            self.log.write((CUT_NOTE % self.limit).encode())


def _judge_start(dies_with_parent: Callable[[], None]) -> Callable[[], None]:
    def start() -> None:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        dies_with_parent()
    return start


def _kill_group(pid: int) -> None:
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(argv: Sequence[str], cwd: str, env: Mapping[str, str], log: BinaryIO,
        wall_seconds: float, log_limit: int) -> Ended:
    """Runs the judge `argv` in `cwd` with exactly the environment `env`,
    its output copied into the binary file `log` (at most `log_limit` bytes of it), for
    at most `wall_seconds`. Nothing that it started is left when this
    returns."""
    read_end, write_end = os.pipe()
    started = time.monotonic()
    try:
        # 022: the hosts' user reads the data file that the judge writes. No
        # core dump of the judge, or of the launchers, lands in its folder.
        process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=write_end, stderr=write_end, start_new_session=True,
                                   umask=0o022,
                                   preexec_fn=_judge_start(lifetime.dies_with_parent(
                                       signal.SIGKILL)))
    except OSError as error:
        os.close(read_end)
        raise GraderError("cannot start the judge %s: %s" % (argv[0], error.strerror)) from None
    finally:
        os.close(write_end)

    timed_out = False
    copy = _BoundedCopy(log, log_limit)
    ended = os.pidfd_open(process.pid)
    watched = [read_end, ended]
    try:
        while ended in watched:
            left = started + wall_seconds - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            ready, _, _ = select.select(watched, [], [], left)
            if read_end in ready:
                chunk = os.read(read_end, CHUNK)
                if chunk:
                    copy.write(chunk)
                else:
                    watched.remove(read_end)
            if ended in ready:
                watched.remove(ended)
    except BaseException:
        _kill_group(process.pid)
        process.kill()
        process.wait()
        os.close(read_end)
        raise
    finally:
        os.close(ended)
    if timed_out:
        _kill_group(process.pid)
    process.wait()
    seconds = time.monotonic() - started
    # What is left of its group, then whatever outlived it.
    _kill_group(process.pid)
    end_descendants()

    # Nothing that writes the output is left: the rest is in the pipe.
    drain_until = time.monotonic() + DRAIN_SECONDS
    while read_end in watched:
        left = drain_until - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            break
        try:
            chunk = os.read(read_end, CHUNK)
        except OSError as error:
            if error.errno == errno.EINTR:
                continue
            raise
        if not chunk:
            break
        copy.write(chunk)
    os.close(read_end)

    if timed_out:
        return Ended(timed_out=True, seconds=seconds)
    if process.returncode < 0:
        return Ended(signal=-process.returncode, seconds=seconds)
    return Ended(exit_status=process.returncode, seconds=seconds)
