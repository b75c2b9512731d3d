"""Where learner code runs: the build of a submission's store host, and each
store host that the judge starts.

Sandbox runs each command under bubblewrap: no network, its own process,
IPC and UTS namespaces, a read-only view of /usr and of the few files of
/etc that the compiler and a program's loader read (ETC_FILES; no user
list, no host name), write access to the submission's work area alone (seen
as /sandbox/work, and as /dev/shm its tmp folder) and per-process limits
set with prlimit right before the command starts; everything else, /, /dev
and /etc among it, is read-only. The seccomp filter of sandbox_filter
refuses every process of it the kernel's keyrings and new user
namespaces. bubblewrap itself starts with the sandbox's fixed environment
(SANDBOX_ENV), and so does everything inside: no variable of the grader's
or the judge's, such as PR1_DEEP or a path of the host, reaches it, not
even as the environment that its first process (bubblewrap's) started
with. Where the grading has a budget (sandbox_budget), every process of the
sandbox runs in its cgroup. The build also sees the runner's cached parts,
read-only, as /sandbox/runner; a store host sees the judge's folder,
read-only, as /sandbox/judge, which is its working directory. bubblewrap
reads its options from a descriptor (--args), so the sandbox's first
process, whose command line every process inside can read, names no path of
the host. Unsandboxed runs the same commands with the limits but without
containment, for --no-sandbox.

Every bubblewrap command, the build's, each launcher's and those of the
probes that find_bwrap and find_valgrind start, is made by one builder,
bwrap_command: the namespaces, the seccomp filter and the system's view
always, then what the command sees beyond them, then what runs inside.

The judge itself never runs here: it starts each store host through a
launcher, a shell script that the grader writes (write_launcher) and that
the judge runs as PR1_STORE_HOST, with the host's requests on descriptor 3
and its answers on 4. bwrap, prlimit and setpriv pass both on unchanged, and
so does valgrind, which runs the host inside the sandbox with
--memory-check (find_valgrind makes sure it can).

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
import select
import shlex
import shutil
import signal
import subprocess
import time
from collections.abc import Callable, Mapping, Sequence
from typing import IO, Optional, Protocol, Union

from .grader_error import GraderError
from .limits import MIB, Limits
from . import sandbox_filter
from .safe_files import Folder
from .sandbox_budget import Budget

SANDBOX_WORK = "/sandbox/work"
SANDBOX_TMP = SANDBOX_WORK + "/tmp"
SANDBOX_RUNNER = "/sandbox/runner"
SANDBOX_JUDGE = "/sandbox/judge"
SANDBOX_PATH = "/usr/bin:/bin"
# The environment of bubblewrap and of every command inside a sandbox, and
# nothing else: a command's own variables come on top of it.
SANDBOX_ENV = {"PATH": SANDBOX_PATH, "HOME": SANDBOX_WORK, "TMPDIR": SANDBOX_TMP}
UID_BASE = 1 << 30

# bubblewrap reports a command that a signal ended as 128 + the signal.
SIGNALLED_BASE = 128
# The signals whose default action does not end a process: a status of
# 128 + one of them can only be an exit status.
NOT_ENDING = (signal.SIGCHLD, signal.SIGCONT, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN,
              signal.SIGTTOU, signal.SIGURG, signal.SIGWINCH)

# Merged-/usr systems have these as links into /usr, older ones as folders.
SYSTEM_TOP_LEVEL = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
# What of /etc a build and a store host need: the loader's cache of library
# folders, and the links that name a system's chosen compiler (c++, g++).
ETC_FILES = ("/etc/ld.so.cache", "/etc/alternatives")
# The descriptors on which a launcher hands bubblewrap its options and its
# seccomp filter; 3 and 4 are the store host's.
LAUNCHER_ARGS_FD = 5
LAUNCHER_FILTER_FD = 6
# Where bubblewrap says that a host's sandbox started (--info-fd), which
# the sandbox never holds.
LAUNCHER_INFO_FD = 7
# The file of a launcher's folder that says a store host could not be
# started for a reason of this machine's (its sandbox, its budget), never
# of the submission's.
UNSTARTED = "unstarted"

# Where a command's output goes: a file object, or a descriptor.
Output = Union[IO[bytes], int]


@dataclasses.dataclass(frozen=True)
class Ended:
    """How a command ended: its exit status, or the signal that ended it, or
    the wall-clock limit (then neither is known)."""
    exit_status: Optional[int] = None
    signal: Optional[int] = None
    timed_out: bool = False
    seconds: float = 0.0


def _limit_words(limits: Limits, with_processes: bool) -> list[str]:
    words = ["prlimit", "--core=0",
             "--cpu=%d" % limits.cpu_seconds,
             "--as=%d" % (limits.memory_mib * MIB),
             "--fsize=%d" % (limits.file_size_mib * MIB)]
    if with_processes:
        words.append("--nproc=%d" % limits.processes)
    return words + ["--"]


def _drop_words(uid: int) -> list[str]:
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]


def sandbox_uid() -> Optional[int]:
    """The user that this grading's sandboxes run as when it runs as root:
    UID_BASE plus its pid; None for any other user (bubblewrap then makes
    a user namespace)."""
    return UID_BASE + os.getpid() if os.geteuid() == 0 else None


@dataclasses.dataclass(frozen=True)
class BwrapCommand:
    """One bubblewrap command: the options that bubblewrap reads, which name
    the host's paths, and the command that runs inside the sandbox."""
    bwrap: str
    options: tuple[str, ...]
    inside: tuple[str, ...]

    def argv(self) -> list[str]:
        """The command line with the options on it."""
        return [self.bwrap, *self.options, "--", *self.inside]

    def argv_reading_options(self, descriptor: int) -> list[str]:
        """The command line of a bubblewrap that reads the options from
        `descriptor` (options_data): it names no path of the host."""
        return [self.bwrap, "--args", str(descriptor), "--", *self.inside]

    def options_data(self) -> bytes:
        """The options as bubblewrap reads them from a descriptor."""
        return _nul_separated(self.options)


def bwrap_command(bwrap: str, argv: Sequence[str], filter_fd: int, view: Sequence[str] = (),
                  limits: Optional[Limits] = None, uid: Optional[int] = None) -> BwrapCommand:
    """The bubblewrap command that runs `argv` in a sandbox: its own
    namespaces, the seccomp filter that bubblewrap reads on the descriptor
    `filter_fd` (sandbox_filter.program) and the system's read-only view
    (namespace_words, system_view_words), then the options `view` (what
    else it sees, its working directory, its environment); inside, the
    process limits of `limits` (the process count among them) and the drop
    to the user `uid`, where given, before `argv`. Every bubblewrap command
    is made here: the build's, the launcher's and the probes'."""
    inside: list[str] = []
    if limits is not None:
        inside += _limit_words(limits, True)
    if uid is not None:
        inside += _drop_words(uid)
    return BwrapCommand(bwrap, tuple(namespace_words() + ["--seccomp", str(filter_fd)]
                                     + system_view_words() + list(view)),
                        tuple(inside + list(argv)))


def _timed_out(process: "subprocess.Popen[bytes]", wall_seconds: float,
               kill: Callable[[], None]) -> bool:
    """Waits for `process`; past `wall_seconds`, calls `kill` and waits again.
    The wait is on a pidfd, which ends as the process does: a wait with a
    timeout polls, and a build's ended up to 50 ms after its process."""
    ended = os.pidfd_open(process.pid)
    try:
        ready, _, _ = select.select([ended], [], [], wall_seconds)
    finally:
        os.close(ended)
    if not ready:
        kill()
    process.wait()
    return not ready


def _kill(pid: int) -> None:
    """SIGKILL to `pid`, or to the process group -`pid`, if it is still there."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def _write_launcher(folder: str, lines: Sequence[str]) -> str:
    """Writes the shell script of `lines` as `folder`/store_host; answers its path."""
    path = os.path.join(folder, "store_host")
    write_private(path, ("#!/bin/sh\n" + "".join(line + "\n" for line in lines)).encode(),
                  0o700)
    return path


def _reraised_statuses() -> list[int]:
    return [SIGNALLED_BASE + number for number in range(1, signal.SIGRTMAX + 1)
            if number not in NOT_ENDING]


def _join_budget_lines(budget: Optional[Budget], folder: str) -> list[str]:
    """Shell lines that move the launcher, and so its sandbox, into `budget`,
    or say in the launcher's `folder` that it could not."""
    if budget is None:
        return []
    unstarted = shlex.quote(os.path.join(folder, UNSTARTED))
    return ["echo $$ > %s || { : > %s; exit 125; }" % (shlex.quote(path), unstarted)
            for path in budget.procs_files]


class Place(Protocol):
    """Where a grading's learner code runs: a Sandbox, or Unsandboxed. `work`,
    `tmp` and `runner` are the work folder, its TMPDIR and the runner's
    parts as the commands see them; `uid` the user they run as, None for
    the grader's own."""
    work: str
    tmp: str
    runner: str
    uid: Optional[int]

    def prepare_work(self) -> None:
        ...

    def write_launcher(self, folder: str, program: str, judge_folder: str,
                       checker: Sequence[str] = (), limits: Optional[Limits] = None) -> str:
        ...

    def run(self, argv: Sequence[str], cwd: str, env: Mapping[str, str], output: Output,
            wall_seconds: float) -> Ended:
        ...


class Sandbox:
    """Runs commands under bubblewrap, as the module says."""

    def __init__(self, bwrap: str, limits: Limits, host_work: str, host_runner: str,
                 budget: Optional[Budget] = None) -> None:
        self.bwrap = bwrap
        self.limits = limits
        self.host_work = host_work
        self.host_runner = host_runner
        self.budget = budget
        self.work = SANDBOX_WORK
        self.tmp = SANDBOX_TMP
        self.runner = SANDBOX_RUNNER
        self.uid = sandbox_uid()

    def prepare_work(self) -> None:
        """Hands the work folder to the sandbox's user."""
        if self.uid is None:
            return
        for folder, names, files in os.walk(self.host_work):
            for name in [folder] + [os.path.join(folder, entry) for entry in names + files]:
                os.lchown(name, self.uid, self.uid)

    def _view(self, binds: Sequence[str], cwd: str, env: Mapping[str, str]) -> list[str]:
        """What a command of this sandbox sees beyond the system's view:
        its work area, also as /dev/shm (its tmp folder: what is written
        there counts in the area's bounds), the folders `binds` binds, its
        working directory `cwd` and its environment (SANDBOX_ENV and
        `env`)."""
        options = ["--perms", "0755", "--dir", "/sandbox", "--bind", self.host_work, SANDBOX_WORK,
                   "--bind", os.path.join(self.host_work, "tmp"), "/dev/shm"]
        options += list(binds) + ["--remount-ro", "/", "--chdir", cwd]
        for name, value in sorted(dict(SANDBOX_ENV, **env).items()):
            options += ["--setenv", name, value]
        return options

    def write_launcher(self, folder: str, program: str, judge_folder: str,
                       checker: Sequence[str] = (), limits: Optional[Limits] = None) -> str:
        """Writes into the new `folder`, which only this user can write, the
        launcher of the store host `program` (as the sandbox sees it), whose
        working directory is the judge's folder, read-only, and the options
        that it hands bubblewrap; answers the launcher's path. The words
        `checker` (valgrind and its options) run the host, inside the
        sandbox and under `limits` (by default the sandbox's) with it."""
        os.makedirs(folder, mode=0o700)
        options_path = os.path.join(folder, "bwrap.options")
        filter_path = os.path.join(folder, "seccomp.bpf")
        command = bwrap_command(self.bwrap, list(checker) + [program], LAUNCHER_FILTER_FD,
                                self._view(["--ro-bind", judge_folder, SANDBOX_JUDGE],
                                           SANDBOX_JUDGE, {})
                                + ["--info-fd", str(LAUNCHER_INFO_FD)],
                                limits or self.limits, self.uid)
        write_private(options_path, command.options_data())
        write_private(filter_path, sandbox_filter.program())
        statuses = "|".join(str(status) for status in _reraised_statuses())
        return _write_launcher(folder, [
            "# One store host of a grading, in its sandbox. pr1_runner starts this",
            "# (PR1_STORE_HOST) with the host's requests on descriptor 3 and its",
            "# answers on 4, which bwrap, prlimit and setpriv pass on unchanged;",
            "# bwrap reads its options on %d and its seccomp filter on %d, and starts"
            % (LAUNCHER_ARGS_FD, LAUNCHER_FILTER_FD),
            "# with the sandbox's environment alone, not the judge's.",
            "ulimit -c 0",
        ] + _join_budget_lines(self.budget, folder) + [
            "started=%s.$$" % shlex.quote(os.path.join(folder, "started")),
            "%s %d< %s %d< %s %d> \"$started\"" % (
                shlex.join(_clean_env_words()
                           + command.argv_reading_options(LAUNCHER_ARGS_FD)),
                LAUNCHER_ARGS_FD, shlex.quote(options_path),
                LAUNCHER_FILTER_FD, shlex.quote(filter_path), LAUNCHER_INFO_FD),
            "status=$?",
            "# bwrap names the sandbox's first process once it has started it: a",
            "# sandbox that it failed to start (not one stopped by a signal) is this",
            "# machine's fault, not the host's.",
            "[ -s \"$started\" ] || [ $status -gt %d ] || : > %s"
            % (SIGNALLED_BASE, shlex.quote(os.path.join(folder, UNSTARTED))),
            "rm -f \"$started\"",
            "# bwrap answers 128 + N when signal N ended the host: the same signal then",
            "# ends this shell, so that pr1_runner sees how the host ended.",
            "case $status in",
            "%s) kill -$((status - %d)) $$ ;;" % (statuses, SIGNALLED_BASE),
            "esac",
            "exit $status",
        ])

    def run(self, argv: Sequence[str], cwd: str, env: Mapping[str, str], output: Output,
            wall_seconds: float) -> Ended:
        """Runs `argv` in a sandbox that also sees the runner's parts."""
        filter_fd = _memory_file(sandbox_filter.program())
        read_end, write_end = os.pipe()
        command = bwrap_command(self.bwrap, argv, filter_fd,
                                self._view(["--ro-bind", self.host_runner, SANDBOX_RUNNER], cwd,
                                           env) + ["--info-fd", str(write_end)],
                                self.limits, self.uid)
        options_fd = _memory_file(command.options_data())
        started = time.monotonic()
        try:
            process = subprocess.Popen(command.argv_reading_options(options_fd), env=SANDBOX_ENV,
                                       stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=output, pass_fds=(write_end, options_fd, filter_fd),
                                       start_new_session=True,
                                       preexec_fn=None if self.budget is None
                                       else self.budget.enter)
        except (OSError, subprocess.SubprocessError) as error:
            raise GraderError("cannot start bubblewrap: %s" % error) from None
        finally:
            os.close(write_end)
            os.close(options_fd)
            os.close(filter_fd)
        # bubblewrap writes the pid of the sandbox's first process once it
        # exists, then closes the pipe; nothing is written when it fails before.
        with os.fdopen(read_end, "rb") as info:
            reported = info.read()
        first_pid: Optional[int] = json.loads(reported)["child-pid"] if reported else None

        def kill() -> None:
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
    count every process of the user. A store host's working directory is the
    judge's folder, which it can write. A budget, where there is one, holds
    here too."""

    def __init__(self, limits: Limits, host_work: str, host_runner: str,
                 budget: Optional[Budget] = None) -> None:
        self.limits = limits
        self.budget = budget
        self.work = host_work
        self.tmp = os.path.join(host_work, "tmp")
        self.runner = host_runner
        self.uid: Optional[int] = None

    def prepare_work(self) -> None:
        pass

    def _env(self, env: Mapping[str, str]) -> dict[str, str]:
        full_env = {"PATH": os.environ.get("PATH", SANDBOX_PATH), "HOME": self.work,
                    "TMPDIR": self.tmp}
        full_env.update(env)
        return full_env

    def write_launcher(self, folder: str, program: str, judge_folder: str,
                       checker: Sequence[str] = (), limits: Optional[Limits] = None) -> str:
        del judge_folder  # the judge's own working directory, which the host inherits
        os.makedirs(folder, mode=0o700)
        assignments = ["%s=%s" % item for item in sorted(self._env({}).items())]
        return _write_launcher(folder, [
            "# One store host of a grading, without a sandbox: the limits only.",
        ] + _join_budget_lines(self.budget, folder) + [
            "exec " + shlex.join(["env", "-i"] + assignments
                                 + _limit_words(limits or self.limits, False)
                                 + list(checker) + [program]),
        ])

    def run(self, argv: Sequence[str], cwd: str, env: Mapping[str, str], output: Output,
            wall_seconds: float) -> Ended:
        started = time.monotonic()
        try:
            process = subprocess.Popen(_limit_words(self.limits, False) + list(argv), cwd=cwd,
                                       env=self._env(env), stdin=subprocess.DEVNULL,
                                       stdout=output, stderr=output, start_new_session=True,
                                       preexec_fn=None if self.budget is None
                                       else self.budget.enter)
        except (OSError, subprocess.SubprocessError) as error:
            raise GraderError("cannot start %s: %s" % (argv[0], error)) from None

        # The command leads a session of its own: its group holds whatever it started.
        timed_out = _timed_out(process, wall_seconds, lambda: _kill(-process.pid))
        seconds = time.monotonic() - started
        if timed_out:
            return Ended(timed_out=True, seconds=seconds)
        if process.returncode < 0:
            return Ended(signal=-process.returncode, seconds=seconds)
        return Ended(exit_status=process.returncode, seconds=seconds)


def _clean_env_words() -> list[str]:
    """The words that start a command with the sandbox's environment alone."""
    return ["env", "-i"] + ["%s=%s" % item for item in sorted(SANDBOX_ENV.items())]


def _run_probe(bwrap: str, argv: Sequence[str], view: Sequence[str] = (),
               limits: Optional[Limits] = None,
               timeout: float = 30) -> "subprocess.CompletedProcess[bytes]":
    """Runs `argv` in a sandbox of `bwrap` that sees only the system (and
    `view`), under `limits`, as the sandbox's user, as the real ones do;
    answers how it went, its standard error kept."""
    filter_fd = _memory_file(sandbox_filter.program())
    environment = [word for name, value in sorted(SANDBOX_ENV.items())
                   for word in ("--setenv", name, value)]
    try:
        command = bwrap_command(bwrap, argv, filter_fd, list(view) + environment, limits,
                                sandbox_uid()).argv()
        return subprocess.run(command, env=SANDBOX_ENV, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              pass_fds=(filter_fd,), timeout=timeout)
    finally:
        os.close(filter_fd)


def _nul_separated(words: Sequence[str]) -> bytes:
    return b"".join(os.fsencode(word) + b"\0" for word in words)


def _memory_file(data: bytes) -> int:
    """A descriptor of an anonymous file holding `data`, read from its start."""
    descriptor = os.memfd_create("bwrap-options", 0)
    os.write(descriptor, data)
    os.lseek(descriptor, 0, os.SEEK_SET)
    return descriptor


def write_private(path: str, data: bytes, mode: int = 0o600) -> None:
    """Writes the bytes `data` as the new file `path`."""
    with Folder.open(os.path.dirname(path)) as folder:
        folder.write_new(os.path.basename(path), data, mode)


def namespace_words() -> list[str]:
    words = ["--unshare-net", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
             "--unshare-cgroup-try", "--die-with-parent", "--new-session", "--clearenv"]
    if os.geteuid() != 0:
        words.append("--unshare-user")
    return words


def system_view_words() -> list[str]:
    # Made by hand, as bubblewrap would make it for the binds below it
    # with mode 0700: the sandbox's user must pass through.
    # Nothing can be written in /dev but through its devices, and what
    # binds a folder over /dev/shm.
    words = ["--ro-bind", "/usr", "/usr", "--proc", "/proc", "--dev", "/dev",
             "--remount-ro", "/dev", "--perms", "0755", "--dir", "/etc"]
    for path in ETC_FILES:
        if os.path.exists(path):
            words += ["--ro-bind", path, path]
    for path in SYSTEM_TOP_LEVEL:
        if os.path.islink(path):
            words += ["--symlink", os.readlink(path), path]
        elif os.path.isdir(path):
            words += ["--ro-bind", path, path]
    return words


def find_bwrap() -> str:
    """The bubblewrap that works here, or GraderError saying in one line why
    there is none. Starts one empty sandbox, dropping to the sandbox's user
    as the real ones do, so that a refusal shows before any learner code."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        raise GraderError("bubblewrap (bwrap) is not installed: refusing to run learner code "
                          "without a sandbox (install Debian's bubblewrap, or pass --no-sandbox)")
    try:
        done = _run_probe(bwrap, ["true"])
    except (OSError, subprocess.TimeoutExpired) as error:
        failure = str(error)
    else:
        lines = done.stderr.decode(errors="replace").strip().splitlines()
        if done.returncode == 0:
            return bwrap
        failure = lines[0] if lines else "exit status %d" % done.returncode
    raise GraderError("bubblewrap cannot start a sandbox here (%s): refusing to run learner "
                      "code without one (pass --no-sandbox to run it anyway)" % failure)


def find_valgrind(bwrap: Optional[str], limits: Limits, options: Sequence[str]) -> str:
    """The valgrind of PATH, once it has run a program with `options` in a
    sandbox of `bwrap` (None: without one) under `limits`, dropping to the
    sandbox's user as a store host does; or GraderError saying in one line
    why there is none, so that a refusal shows before any learner code. The
    sandbox sees only a valgrind that lies under /usr."""
    found = shutil.which("valgrind")
    if found is None:
        raise GraderError("valgrind is not installed: --memory-check runs every store host "
                          "under its memcheck (install Debian's valgrind)")
    valgrind = os.path.abspath(found)
    program = [valgrind, *options, shutil.which("true", path=SANDBOX_PATH) or "/bin/true"]
    try:
        if bwrap is None:
            done = subprocess.run(_limit_words(limits, False) + program,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=60)
        else:
            # memcheck writes what it shows the program as its /proc/self
            # files into TMPDIR, as it does in a store host's work area.
            done = _run_probe(bwrap, program, ["--perms", "01777", "--dir", SANDBOX_TMP],
                              limits, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as error:
        failure = str(error)
    else:
        if done.returncode == 0:
            return valgrind
        said = done.stderr.decode(errors="replace")
        lines = [line.strip() for line in said.splitlines() if line.strip()]
        ended = -done.returncode if done.returncode < 0 else \
            done.returncode - SIGNALLED_BASE if bwrap and done.returncode > SIGNALLED_BASE \
            else None
        if "out of memory" in said or ended == signal.SIGSEGV:
            # Short of address space, memcheck either says so or crashes
            # before it can.
            failure = "it ran out of memory within the %d MiB of --memory, some 200 MiB of " \
                      "which it takes itself" % limits.memory_mib
        elif ended is not None:
            failure = "ended by signal %d" % ended
        else:
            failure = lines[0] if lines else "exit status %d" % done.returncode
    raise GraderError("valgrind cannot run a program %s under its limits (%s): refusing "
                      "--memory-check" % ("in the sandbox" if bwrap else "here", failure))
