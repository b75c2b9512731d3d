"""A sandbox's memory, task and CPU budget: a cgroup of its own, which
holds the build and every store host of one grading (never the judge), so
that --memory and --processes bound the whole sandbox and not each process
of it, and --cpus shares the machine out. The kernel counts there what the
processes map and what they write into their tmpfs work area, and stops the
sandbox at its bounds whatever user its processes run as; with the cpu
controller it also holds all of them together to --cpus CPUs' worth of time
in each period (cpu.max, or cpu.cfs_quota_us), however many processes they
start, and counts the periods in which it held them back.

cgroup v2 is used where the grader's own cgroup, or the one above it,
hands the memory and pids controllers down (cgroup.subtree_control) and
this user may make a cgroup there: as root in a container's own cgroup
namespace, or in a delegated subtree (see the README). cgroup v1 is used
where its memory and pids hierarchies are mounted and writable, as for root
on machines that mount v1. Elsewhere there is no budget, and the
per-process limits are all that hold. The CPU share needs the cpu
controller beside them (handed down too, on v2; its hierarchy, on v1): a
budget without it bounds memory and tasks only, and says why.

A budget is named for the process of its grading (pr1_grade-PID). One that
a SIGKILL left, whose process is gone, is swept by the next grading: what
still runs in it is killed, and it is removed.
"""

import os
import re
import signal
import time
from collections.abc import Sequence
from typing import Optional

from . import lifetime
from .limits import MIB, Limits
from .records import CpuRecord

# A mount: (mount point, file system type, super options).
Mount = tuple[str, str, set[str]]

CONTROLLERS = ("memory", "pids")
NO_BUDGET = ("no cgroup for the sandboxes (%s): --memory and --processes bound each "
             "process, not a whole sandbox, and --cpus holds nothing")
NO_CPU_SHARE = ("no CPU share for the sandboxes (%s): --cpus holds nothing, and one "
                "sandbox's processes may take every CPU")
# The name of a grading's budget, and of batch's probe of one.
LEFT_BEHIND = re.compile(r"pr1_grade-(?:probe-)?(\d+)")
# The period of the CPU share, in microseconds: each one, a sandbox may use
# --cpus times this much CPU time.
CPU_PERIOD_US = 100000


def _read(path: str) -> str:
    with open(path) as opened:
        return opened.read()


def _write(path: str, text: str) -> None:
    with open(path, "w") as written:
        written.write(text)


def _mounts() -> list[Mount]:
    """(mount point, file system type, super options) of each mount."""
    found: list[Mount] = []
    for line in _read("/proc/self/mountinfo").splitlines():
        before, _, after = line.partition(" - ")
        fields, tail = before.split(), after.split()
        if len(fields) >= 5 and len(tail) >= 3:
            found.append((fields[4], tail[0], set(tail[2].split(","))))
    return found


def _own_cgroups() -> dict[str, str]:
    """{controller or "": the path of this process's cgroup}, "" for v2."""
    own: dict[str, str] = {}
    for line in _read("/proc/self/cgroup").splitlines():
        _, controllers, path = line.split(":", 2)
        for controller in controllers.split(",") if controllers else [""]:
            own[controller] = path
    return own


class Budget:
    """The cgroup folders of one sandbox: one (v2) or one per controller (v1).
    `cpu_folder` is where its CPU share of `cpus` CPUs is set (None: no
    share, and `cpu_why` says why), `usage_folder` where its CPU time is
    counted (None: nowhere)."""

    def __init__(self, kind: str, memory_folder: str, pids_folder: str,
                 cpu_folder: Optional[str] = None, usage_folder: Optional[str] = None,
                 cpus: Optional[int] = None, cpu_why: str = "") -> None:
        self.kind = kind
        self.memory_folder = memory_folder
        self.pids_folder = pids_folder
        self.cpu_folder = cpu_folder
        self.usage_folder = usage_folder
        self.cpus = cpus if cpu_folder is not None else None
        self.cpu_why = cpu_why

    @property
    def folders(self) -> list[str]:
        return sorted({folder for folder in (self.memory_folder, self.pids_folder,
                                             self.cpu_folder, self.usage_folder)
                       if folder is not None})

    @property
    def procs_files(self) -> list[str]:
        """The files that a process writes its pid into to join the budget."""
        return [os.path.join(folder, "cgroup.procs") for folder in self.folders]

    def enter(self) -> None:
        """Moves the calling process into the budget (a preexec_fn)."""
        for path in self.procs_files:
            _write(path, str(os.getpid()))

    def _count(self, folder: str, name: str, key: str) -> int:
        try:
            text = _read(os.path.join(folder, name))
        except OSError:
            return 0
        for line in text.splitlines():
            words = line.split()
            if len(words) == 2 and words[0] == key:
                return int(words[1])
        return 0

    def reached(self, limits: Limits) -> str:
        """The reason to give when the sandbox met its memory or task bound, or ""."""
        if self.kind == "cgroup v2":
            memory = self._count(self.memory_folder, "memory.events", "oom_kill") + \
                self._count(self.memory_folder, "memory.events", "max")
        else:
            memory = self._count(self.memory_folder, "memory.oom_control", "oom_kill")
            try:
                memory += int(_read(os.path.join(self.memory_folder, "memory.failcnt")))
            except (OSError, ValueError):
                pass
        if memory:
            return "the sandbox reached its memory limit of %d MiB (--memory)" % limits.memory_mib
        if self._count(self.pids_folder, "pids.events", "max"):
            return "the sandbox reached its limit of %d processes (--processes)" \
                % limits.processes
        return ""

    def cpu_usage(self) -> Optional[CpuRecord]:
        """What the kernel counted of the sandbox's CPU time: the seconds
        used and, under the share, the periods in which it ran and those
        in which the share held it back; None where it counts nothing."""
        seconds: Optional[float] = None
        if self.usage_folder is not None:
            if self.kind == "cgroup v2":
                used = self._count(self.usage_folder, "cpu.stat", "usage_usec")
                seconds = used / 1e6
            else:
                try:
                    seconds = int(_read(os.path.join(self.usage_folder, "cpuacct.usage"))) / 1e9
                except (OSError, ValueError):
                    pass
        periods = throttled = None
        if self.cpu_folder is not None:
            periods = self._count(self.cpu_folder, "cpu.stat", "nr_periods")
            throttled = self._count(self.cpu_folder, "cpu.stat", "nr_throttled")
        if seconds is None and periods is None:
            return None
        return CpuRecord(seconds=None if seconds is None else round(seconds, 3), periods=periods,
                         throttled_periods=throttled)

    def peak_bytes(self) -> Optional[int]:
        """The most memory the sandbox held at once, where the kernel tells."""
        for name in ("memory.peak", "memory.max_usage_in_bytes"):
            try:
                return int(_read(os.path.join(self.memory_folder, name)))
            except (OSError, ValueError):
                continue
        return None

    def end(self) -> None:
        """Kills whatever still runs in the budget, then removes its cgroups."""
        _end(self.folders)


def _end(folders: Sequence[str]) -> None:
    """Kills whatever runs in the cgroups `folders`, then removes them."""
    procs_files = [os.path.join(folder, "cgroup.procs") for folder in folders]
    deadline = time.monotonic() + 10
    while True:
        members: set[int] = set()
        for path in procs_files:
            try:
                members.update(int(pid) for pid in _read(path).split())
            except OSError:
                continue
        if not members or time.monotonic() > deadline:
            break
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.01)
    for folder in folders:
        _remove(folder)


def _parents(own: dict[str, str], mounts: Sequence[Mount]) -> set[str]:
    """The folders in which this process's gradings make their cgroups."""
    parents: set[str] = set()
    unified = [point for point, kind, _ in mounts if kind == "cgroup2"]
    if "" in own and unified:
        folder = unified[0] + own[""].rstrip("/")
        parents.update(parent for parent in (folder, os.path.dirname(folder))
                       if parent.startswith(unified[0]))
    for controller in CONTROLLERS + ("cpu", "cpuacct"):
        try:
            parents.add(_v1_hierarchy(own, mounts, controller))
        except OSError:
            continue
    return parents


def sweep() -> None:
    """Ends and removes the budgets of gradings whose process is gone."""
    try:
        own, mounts = _own_cgroups(), _mounts()
    except OSError:
        return
    for parent in _parents(own, mounts):
        for folder in lifetime.left_by_the_dead(parent, LEFT_BEHIND):
            _end([folder])


def _remove(folder: str) -> None:
    """Removes the cgroup `folder`, whose processes are gone, if it can."""
    try:
        os.rmdir(folder)
    except OSError:
        pass


def _made(parent: str, name: str, settings: Sequence[tuple[str, str]],
          optional: Sequence[tuple[str, str]] = ()) -> str:
    """The cgroup `name` under `parent` with `settings` written, and those of
    `optional` that this kernel has; OSError if not."""
    folder = os.path.join(parent, name)
    try:
        os.mkdir(folder)
    except FileExistsError:
        # A grading with this pid that was killed before it could remove it.
        os.rmdir(folder)
        os.mkdir(folder)
    try:
        for file_name, value in settings:
            _write(os.path.join(folder, file_name), value)
        for file_name, value in optional:
            if os.path.exists(os.path.join(folder, file_name)):
                _write(os.path.join(folder, file_name), value)
    except OSError:
        _remove(folder)
        raise
    return folder


def _cpu_share(limits: Limits) -> tuple[str, str]:
    """cpu.max: --cpus CPUs' worth of each period."""
    return ("cpu.max", "%d %d" % (limits.cpus * CPU_PERIOD_US, CPU_PERIOD_US))


def _v2(own: dict[str, str], mounts: Sequence[Mount], name: str,
        limits: Limits) -> Optional[Budget]:
    unified = [point for point, kind, _ in mounts if kind == "cgroup2"]
    if "" not in own or not unified:
        return None
    folder = unified[0] + own[""].rstrip("/")
    settings = [("memory.max", str(limits.memory_mib * MIB)), ("pids.max", str(limits.processes))]
    # Without swap the bound is the memory itself; one kill ends the sandbox whole.
    optional = [("memory.swap.max", "0"), ("memory.oom.group", "1")]
    for parent in [folder, os.path.dirname(folder)]:
        if not parent.startswith(unified[0]):
            continue
        try:
            delegated = set(_read(os.path.join(parent, "cgroup.subtree_control")).split())
            if not set(CONTROLLERS) <= delegated:
                continue
            shared = "cpu" in delegated
            made = _made(parent, name, settings + ([_cpu_share(limits)] if shared else []),
                         optional)
        except OSError:
            continue
        # cpu.stat counts the time used also without the cpu controller.
        return Budget("cgroup v2", made, made, made if shared else None, made, limits.cpus,
                      "" if shared else "%s does not hand the cpu controller down" % parent)
    return None


def _v1_hierarchy(own: dict[str, str], mounts: Sequence[Mount], controller: str) -> str:
    """The folder of this process's cgroup in `controller`'s v1 hierarchy;
    OSError where there is none."""
    points = [point for point, kind, options in mounts if kind == "cgroup" and controller in options]
    if controller not in own or not points:
        raise OSError("no cgroup v1 %s hierarchy" % controller)
    return points[0] + own[controller].rstrip("/")


def _v1_cpu(own: dict[str, str], mounts: Sequence[Mount], name: str,
            limits: Limits) -> tuple[Optional[str], Optional[str], str]:
    """The cgroups of the v1 cpu and cpuacct hierarchies (one where they are
    mounted together) that share the CPU out and count its use, each None
    where it cannot be made; and why there is no share, or ""."""
    cpu_folder = usage_folder = None
    why = ""
    try:
        cpu_folder = _made(_v1_hierarchy(own, mounts, "cpu"), name,
                           [("cpu.cfs_period_us", str(CPU_PERIOD_US)),
                            ("cpu.cfs_quota_us", str(limits.cpus * CPU_PERIOD_US))])
    except OSError as error:
        why = error.strerror or str(error)
    try:
        parent = _v1_hierarchy(own, mounts, "cpuacct")
        usage_folder = cpu_folder if cpu_folder is not None and \
            cpu_folder == os.path.join(parent, name) else _made(parent, name, [])
    except OSError:
        pass
    return cpu_folder, usage_folder, why


def _v1(own: dict[str, str], mounts: Sequence[Mount], name: str, limits: Limits) -> Budget:
    made: dict[str, str] = {}
    settings = {"memory": [("memory.limit_in_bytes", str(limits.memory_mib * MIB))],
                "pids": [("pids.max", str(limits.processes))]}
    optional: dict[str, list[tuple[str, str]]] = {
        "memory": [("memory.memsw.limit_in_bytes", str(limits.memory_mib * MIB))], "pids": []}
    try:
        for controller in CONTROLLERS:
            made[controller] = _made(_v1_hierarchy(own, mounts, controller), name,
                                     settings[controller], optional[controller])
    except OSError:
        for folder in made.values():
            _remove(folder)
        raise
    cpu_folder, usage_folder, why = _v1_cpu(own, mounts, name, limits)
    return Budget("cgroup v1", made["memory"], made["pids"], cpu_folder, usage_folder,
                  limits.cpus, why)


def make(limits: Limits, name: str) -> tuple[Optional[Budget], str]:
    """The budget `name` for one sandbox, or (None, why there is none)."""
    try:
        own, mounts = _own_cgroups(), _mounts()
    except OSError as error:
        return None, NO_BUDGET % error.strerror
    budget = _v2(own, mounts, name, limits)
    if budget is not None:
        return budget, ""
    try:
        return _v1(own, mounts, name, limits), ""
    except OSError as error:
        return None, NO_BUDGET % (error.strerror or str(error))
