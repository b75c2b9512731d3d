"""A grading's work area: the only place that its learner code can write
(the sandbox's /sandbox/work, the compiler's TMPDIR among it), a file
system of its own bounded in bytes (--disk) and in files and folders
(--files), so that a submission that fills it fills only its own.

The area is a tmpfs that the grading process mounts in a mount namespace of
its own: no other process on the machine sees it, and it goes with the last
process of the grading, however that ends, its files with it (a million of
them cost nothing to remove). Root makes the namespace directly; another
user first makes a user namespace in which it keeps its own uid, which the
kernel allows wherever bubblewrap works without being setuid. The pages of
a tmpfs are memory: a sandbox's memory budget (sandbox_budget) counts what
its processes write there.

Where no namespace can be made, the area is a plain folder of the host's
temporary file system, bounded per file only, and one warning says so.
"""

import ctypes
import errno
import os
from typing import Optional

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_NOSUID = 2
MS_NODEV = 4
MNT_DETACH = 2

NOT_BOUNDED = ("the work area is not bounded in bytes or files (%s): "
               "one submission may fill the host's temporary file system")

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result: int, what: str) -> None:
    if result != 0:
        number = ctypes.get_errno()
        raise OSError(number, "%s: %s" % (what, os.strerror(number)))


def _write(path: str, text: str) -> None:
    with open(path, "w") as written:
        written.write(text)


def _enter_namespaces() -> None:
    """Makes this process's mounts its own; raises OSError where it cannot."""
    if os.geteuid() == 0:
        _check(_libc.unshare(CLONE_NEWNS), "unshare")
    else:
        uid, gid = os.geteuid(), os.getegid()
        _check(_libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", "%d %d 1" % (uid, uid))
        _write("/proc/self/gid_map", "%d %d 1" % (gid, gid))
    # What is mounted here from now on reaches no other namespace.
    _check(_libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None), "mount")


_entered: Optional[str] = None  # None: not tried; else "" (in namespaces of its own) or why not


def enter_private_mounts() -> str:
    """Gives this process mounts of its own, once; answers "" or why it
    could not. Call it while the process has a single thread."""
    global _entered
    if _entered is None:
        try:
            _enter_namespaces()
            _entered = ""
        except OSError as error:
            _entered = error.strerror or str(error)
    return _entered


def probe() -> str:
    """Why a grading could not have a bounded area here, or "": tried in a
    child process, so that this one keeps its mounts."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        os.write(write_end, enter_private_mounts().encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as said:
        why = said.read().decode(errors="replace")
    os.waitpid(pid, 0)
    return why


class WorkArea:
    """The area at `path`: mounted, or, where it could not be, a plain
    folder and `why` the warning that says so."""

    def __init__(self, path: str, disk_mib: int, files: int, why: str) -> None:
        self.path = path
        self.disk_mib = disk_mib
        self.files = files
        self.why = why
        self.bounded = not why

    @classmethod
    def make(cls, path: str, disk_mib: int, files: int) -> "WorkArea":
        """The area of at most `disk_mib` MiB and `files` files and folders
        at `path`; unbounded (and a warning text in `why`) where this
        process has no mounts of its own."""
        os.mkdir(path, 0o700)
        why = enter_private_mounts()
        if why:
            return cls(path, disk_mib, files, NOT_BOUNDED % why)
        # The root folder takes one of the files.
        options = "size=%dm,nr_inodes=%d,mode=0700" % (disk_mib, files + 1)
        _check(_libc.mount(b"pr1_grade", path.encode(), b"tmpfs", MS_NOSUID | MS_NODEV,
                           options.encode()), "mount tmpfs")
        return cls(path, disk_mib, files, "")

    def used_up(self, ran_out: bool = False) -> str:
        """Which bound learner code reached: the reason to give, or "". A
        compiler that found the area full removes its files as it fails:
        `ran_out` says that its output told of it."""
        if not self.bounded:
            return ""
        try:
            usage = os.statvfs(self.path)
        except OSError:
            return ""
        if usage.f_favail == 0:
            return "the work area's %d files and folders (--files) were used up" % self.files
        if usage.f_bavail == 0:
            return "the work area's %d MiB (--disk) were used up" % self.disk_mib
        if ran_out:
            return "the work area's %d MiB (--disk) or %d files and folders (--files) were " \
                "used up" % (self.disk_mib, self.files)
        return ""

    def remove(self) -> None:
        """Unmounts the area, its files with it; what is left is the empty
        folder. Call it once nothing runs in the area any more."""
        if self.bounded:
            if _libc.umount2(self.path.encode(), MNT_DETACH) != 0 and \
                    ctypes.get_errno() != errno.EINVAL:
                number = ctypes.get_errno()
                raise OSError(number, "umount: %s" % os.strerror(number))
            self.bounded = False
