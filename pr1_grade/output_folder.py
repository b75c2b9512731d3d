"""Output folders that one grader writes at a time, and gradings that land
in them whole.

The lock. The file LOCK in a folder holds POSIX record locks (fcntl),
which the kernel drops when their process ends, however it ends, so that
no killed grader leaves one behind. `batch` and `collect` lock the whole
file of their output folder: its gradebook and every submission folder in
it are theirs. `one --out PARENT/NAME` (and `gradescope`) locks a single
byte of PARENT's file, at an offset drawn from NAME, so that many `one`
lines of a scheduler grade beside each other; a `one` that its own batch
started finds the whole file held by its parent and takes nothing. Whoever
holds what another grader asks for is named by its pid.

The landing. A grading writes into a scratch folder beside its output
folder (SCRATCH, this process's pid, a random part) and, once every file
is written, exchanges it with the output folder in one rename: a reader,
and an interrupted grading, see the previous grading whole or the new
one. The previous folder then goes. Whatever a SIGKILL left of a scratch
folder is swept by the next grading beside it.
"""

import ctypes
import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import struct
import tempfile
from collections.abc import Callable
from typing import Optional

from . import lifetime
from . import submission_names
from .grader_error import GraderError

LOCK = ".pr1_grade-lock"
SCRATCH = ".pr1_grade-grading-"
_SCRATCH_OWNER = re.compile(re.escape(SCRATCH) + r"(\d+)-.*", re.DOTALL)
# struct flock: l_type, l_whence, l_start, l_len, l_pid.
_FLOCK = "hhqqi4x"
NO_LOCKS = "cannot lock '%s' (%s): nothing keeps another grader from writing it at once"
AT_FDCWD = -100
RENAME_EXCHANGE = 2


class OutputLock:
    """A lock on (a part of) an output folder's LOCK; owns its descriptor,
    and so the lock: use it in a with statement, and open no other
    descriptor of that file in this process (closing one drops every
    POSIX lock of the process on it). `why` is the warning to give where
    the file system takes no locks (a share mounted without them), and
    nothing is locked."""

    def __init__(self, descriptor: Optional[int], why: str = "") -> None:
        self._descriptor = descriptor
        self.why = why

    def __enter__(self) -> "OutputLock":
        return self

    def __exit__(self, *_: object) -> None:
        self.release()

    def release(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None


def _holder(descriptor: int, start: int, length: int) -> Optional[int]:
    """The pid of a process that holds a lock on the range, or None."""
    query = struct.pack(_FLOCK, fcntl.F_WRLCK, os.SEEK_SET, start, length, 0)
    kind, _, _, _, pid = struct.unpack(_FLOCK, fcntl.fcntl(descriptor, fcntl.F_GETLK, query))
    return None if kind == fcntl.F_UNLCK else pid


def _open_lock_file(folder: str) -> int:
    path = os.path.join(folder, LOCK)
    try:
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    except OSError as error:
        raise GraderError("cannot lock '%s': %s" % (submission_names.printed(path),
                                                    error.strerror)) from None


def _lock(folder: str, start: int, length: int, shown: str,
          parent_may_hold: bool) -> OutputLock:
    descriptor = _open_lock_file(folder)
    try:
        if parent_may_hold and _holder(descriptor, 0, 0) == os.getppid():
            # The batch that started this grading holds its whole folder.
            os.close(descriptor)
            return OutputLock(None)
        try:
            fcntl.lockf(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start, os.SEEK_SET)
        except OSError as error:
            if error.errno in (errno.ENOLCK, errno.EOPNOTSUPP):
                os.close(descriptor)
                return OutputLock(None, NO_LOCKS % (shown, error.strerror))
            if error.errno not in (errno.EAGAIN, errno.EACCES):
                raise GraderError("cannot lock '%s': %s"
                                  % (submission_names.printed(os.path.join(folder, LOCK)),
                                     error.strerror)) from None
            pid = _holder(descriptor, start, length)
            raise GraderError("another pr1_grade is writing '%s' (pid %s)"
                              % (shown, "unknown" if pid is None else pid)) from None
    except BaseException:
        os.close(descriptor)
        raise
    return OutputLock(descriptor)


def lock_folder(folder: str) -> OutputLock:
    """The whole of the output folder `folder` (which exists), for `batch`
    and `collect`; GraderError naming the other grader where one writes
    it or a grading of it."""
    return _lock(folder, 0, 0, submission_names.printed(folder), parent_may_hold=False)


def lock_grading(out: str) -> OutputLock:
    """The output folder `out` of one grading, whose parent exists: its
    byte of the parent's lock file, unless this process's parent holds the
    whole of it; GraderError naming the grader that writes it."""
    parent, name = os.path.split(os.path.abspath(out))
    # Offsets from 1 to 2^62: one name, one byte, all below what a whole
    # lock covers.
    offset = 1 + int.from_bytes(hashlib.sha256(os.fsencode(name)).digest()[:8], "big") % (1 << 62)
    return _lock(parent, offset, 1, submission_names.printed(out), parent_may_hold=True)


def remove_tree(folder: str) -> None:
    """Removes `folder` and everything below it, also what learner code
    left there and folders it made unreadable."""
    def allow_and_retry(function: Callable[[str], object], path: str, _: object) -> None:
        os.chmod(os.path.dirname(path), 0o700)
        if os.path.isdir(path) and not os.path.islink(path):
            os.chmod(path, 0o700)
        function(path)
    shutil.rmtree(folder, onerror=allow_and_retry)


def sweep(parent: str) -> None:
    """Removes the scratch folders in `parent` whose grading process is
    gone (a SIGKILL ends one before it can)."""
    for path in lifetime.left_by_the_dead(parent, _SCRATCH_OWNER):
        if os.path.isdir(path) and not os.path.islink(path):
            remove_tree(path)


def _mode(out: str) -> int:
    """The output folder's mode: the previous one's, else as os.makedirs gives."""
    try:
        return os.stat(out).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o777 & ~mask


def scratch_beside(out: str) -> str:
    """A new scratch folder beside the output folder `out` (its parent made
    if need be), with the mode that `out` has or would get; OSError if it
    cannot be made."""
    parent = os.path.dirname(os.path.abspath(out))
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="%s%d-" % (SCRATCH, os.getpid()), dir=parent)
    os.chmod(scratch, _mode(out))
    return scratch


def _exchange(first: str, second: str) -> bool:
    """Swaps the two paths in one rename; False where the kernel or the
    file system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    if renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second),
                 RENAME_EXCHANGE) == 0:
        return True
    number = ctypes.get_errno()
    if number in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        return False
    raise OSError(number, os.strerror(number), second)


def land(scratch: str, out: str) -> None:
    """Puts the complete grading `scratch` in place of the output folder
    `out` (made where there is none), then removes the previous one. No
    handled signal comes in between: an interrupted landing is none."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, lifetime.ENDING_SIGNALS)
    try:
        if not os.path.lexists(out):
            os.rename(scratch, out)
            return
        if os.path.islink(out) or not os.path.isdir(out):
            raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), out)
        if not _exchange(scratch, out):
            # The previous folder under a scratch name, whose sweep the
            # next grading makes should this one be killed right here.
            previous = tempfile.mkdtemp(prefix="%s%d-" % (SCRATCH, os.getpid()),
                                        dir=os.path.dirname(os.path.abspath(out)))
            os.rename(out, os.path.join(previous, "previous"))
            os.rename(scratch, out)
            scratch = previous
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    remove_tree(scratch)
