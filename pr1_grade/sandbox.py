"""Where a submission's build and run execute.

Sandbox runs each command under bubblewrap: no network, its own process,
IPC and UTS namespaces, a read-only view of /usr and /etc, write access to
the submission's work folder alone (seen as /sandbox/work; the runner's
cached parts as /sandbox/runner, read-only), and per-process limits set with
prlimit right before the command starts. Unsandboxed runs the same commands
directly, for --no-sandbox.

The process limit needs a user of its own: the kernel does not apply
RLIMIT_NPROC to root, and the count is per user, so sandboxes that shared
one would share one allowance. When pr1_grade runs as root, every command
therefore drops, with setpriv, to a uid that no one else has: UID_BASE plus
the pid of the grading process, unique while that process lives, which is
as long as its sandboxes do. Run as any other user, bubblewrap makes a user
namespace and the limit counts that namespace's processes.
"""

import dataclasses
import json
import os
import shutil
import signal
import subprocess
import time
from typing import Optional

from errors import GraderError
from limits import MIB

SANDBOX_WORK = "/sandbox/work"
SANDBOX_RUNNER = "/sandbox/runner"
SANDBOX_PATH = "/usr/bin:/bin"
UID_BASE = 1 << 30

# bubblewrap reports a command that a signal ended as 128 + the signal.
SIGNALLED_BASE = 128

# Merged-/usr systems have these as links into /usr, older ones as folders.
SYSTEM_TOP_LEVEL = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")


@dataclasses.dataclass(frozen=True)
class Ended:
    """How a command ended: its exit status, or the signal that ended it, or
    the wall-clock limit (then neither is known)."""
    exit_status: Optional[int] = None
    signal: Optional[int] = None
    timed_out: bool = False
    seconds: float = 0.0


def _limit_words(limits, with_processes):
    words = ["prlimit", "--core=0",
             "--cpu=%d" % limits.cpu_seconds,
             "--as=%d" % (limits.memory_mib * MIB),
             "--fsize=%d" % (limits.file_size_mib * MIB)]
    if with_processes:
        words.append("--nproc=%d" % limits.processes)
    return words + ["--"]


def _drop_words(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]


def _timed_out(process, wall_seconds, kill):
    """Waits for `process`; past `wall_seconds`, calls `kill` and waits again."""
    try:
        process.wait(timeout=wall_seconds)
        return False
    except subprocess.TimeoutExpired:
        kill()
        process.wait()
        return True


def _kill(pid):
    """SIGKILL to `pid`, or to the process group -`pid`, if it is still there."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Sandbox:
    """Runs commands under bubblewrap, as the module says."""

    def __init__(self, bwrap, limits, host_work, host_runner):
        self.bwrap = bwrap
        self.limits = limits
        self.host_work = host_work
        self.host_runner = host_runner
        self.work = SANDBOX_WORK
        self.runner = SANDBOX_RUNNER
        self.uid = UID_BASE + os.getpid() if os.geteuid() == 0 else None

    def prepare_work(self):
        """Hands the work folder to the sandbox's user."""
        if self.uid is None:
            return
        for folder, names, files in os.walk(self.host_work):
            for name in [folder] + [os.path.join(folder, entry) for entry in names + files]:
                os.lchown(name, self.uid, self.uid)

    def run(self, argv, cwd, env, output, wall_seconds):
        read_end, write_end = os.pipe()
        command = [self.bwrap] + namespace_words() + system_view_words() + [
            "--perms", "0755", "--dir", "/sandbox",
            "--bind", self.host_work, SANDBOX_WORK,
            "--ro-bind", self.host_runner, SANDBOX_RUNNER,
            "--chdir", cwd,
            "--setenv", "PATH", SANDBOX_PATH,
            "--setenv", "HOME", SANDBOX_WORK,
        ]
        for name, value in sorted(env.items()):
            command += ["--setenv", name, value]
        command += ["--info-fd", str(write_end), "--"] + _limit_words(self.limits, True)
        if self.uid is not None:
            command += _drop_words(self.uid)
        command += argv

        started = time.monotonic()
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=output, pass_fds=(write_end,),
                                       start_new_session=True)
        except OSError as error:
            raise GraderError("cannot start bubblewrap: %s" % error.strerror) from None
        finally:
            os.close(write_end)
        # bubblewrap writes the pid of the sandbox's first process once it
        # exists, then closes the pipe; nothing is written when it fails before.
        with os.fdopen(read_end, "rb") as info:
            reported = info.read()
        first_pid = json.loads(reported)["child-pid"] if reported else None

        def kill():
            # When the first process of a pid namespace dies, the kernel ends
            # every other one, and bubblewrap returns only after that: once
            # it has, nothing of the sandbox runs any more.
            _kill(process.pid if first_pid is None else first_pid)

        timed_out = _timed_out(process, wall_seconds, kill)
        seconds = time.monotonic() - started
        if timed_out:
            return Ended(timed_out=True, seconds=seconds)
        if first_pid is None:
            raise GraderError("bubblewrap could not set up the sandbox (exit status %d)"
                              % process.returncode)
        if process.returncode > SIGNALLED_BASE:
            return Ended(signal=process.returncode - SIGNALLED_BASE, seconds=seconds)
        return Ended(exit_status=process.returncode, seconds=seconds)


class Unsandboxed:
    """The same commands without containment: the wall-clock limits and the
    per-process limits but the process count, which outside a sandbox would
    count every process of the user."""

    def __init__(self, limits, host_work, host_runner):
        self.limits = limits
        self.work = host_work
        self.runner = host_runner
        self.uid = None

    def prepare_work(self):
        pass

    def run(self, argv, cwd, env, output, wall_seconds):
        full_env = {"PATH": os.environ.get("PATH", SANDBOX_PATH), "HOME": self.work}
        full_env.update(env)
        started = time.monotonic()
        try:
            process = subprocess.Popen(_limit_words(self.limits, False) + argv, cwd=cwd,
                                       env=full_env, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=output, start_new_session=True)
        except OSError as error:
            raise GraderError("cannot start %s: %s" % (argv[0], error.strerror)) from None

        # The command leads a session of its own: its group holds whatever it started.
        timed_out = _timed_out(process, wall_seconds, lambda: _kill(-process.pid))
        seconds = time.monotonic() - started
        if timed_out:
            return Ended(timed_out=True, seconds=seconds)
        if process.returncode < 0:
            return Ended(signal=-process.returncode, seconds=seconds)
        return Ended(exit_status=process.returncode, seconds=seconds)


def namespace_words():
    words = ["--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
             "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--clearenv"]
    if os.geteuid() != 0:
        words.append("--unshare-user")
    return words


def system_view_words():
    words = ["--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc",
             "--proc", "/proc", "--dev", "/dev"]
    for path in SYSTEM_TOP_LEVEL:
        if os.path.islink(path):
            words += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            words += ["--ro-bind", path, path]
    return words


def find_bwrap():
    """The bubblewrap that works here, or GraderError saying in one line why
    there is none. Starts one empty sandbox, dropping to the sandbox's user
    as the real ones do, so that a refusal shows before any learner code."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        raise GraderError("bubblewrap (bwrap) is not installed: refusing to run learner code "
                          "without a sandbox (install Debian's bubblewrap, or pass --no-sandbox)")
    command = [bwrap] + namespace_words() + system_view_words() + ["--"]
    if os.geteuid() == 0:
        command += _drop_words(UID_BASE + os.getpid())
    command.append("true")
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        failure = str(error)
    else:
        lines = done.stderr.decode(errors="replace").strip().splitlines()
        if done.returncode == 0:
            return bwrap
        failure = lines[0] if lines else "exit status %d" % done.returncode
    raise GraderError("bubblewrap cannot start a sandbox here (%s): refusing to run learner "
                      "code without one (pass --no-sandbox to run it anyway)" % failure)
