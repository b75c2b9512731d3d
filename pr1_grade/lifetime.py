"""How pr1_grade's processes end together.

SIGTERM and SIGHUP end a grader as SIGINT does: as a KeyboardInterrupt in
its main thread, so that every `finally` on the way out runs (a grading's
sandbox, budget, work area and scratch folders are taken away there) and
the command ends with one `error: interrupted` line. Only the first of
them counts: later ones are ignored while the grader cleans up.

A process that must not outlive the one that started it (the judge, the
compilers of the runner's parts, each `one` of a batch) is started with a
parent-death signal, which the kernel sends it however its parent ends,
SIGKILL included.
"""

import ctypes
import os
import re
import signal
import types
from collections.abc import Callable
from typing import Optional

PR_SET_PDEATHSIG = 1
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Loaded here, not in a child between fork and exec, where another thread
# may have held the loader's lock.
_prctl = ctypes.CDLL(None, use_errno=True).prctl


def _interrupt(number: int, frame: Optional[types.FrameType]) -> None:
    del number, frame
    for each in ENDING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)
    raise KeyboardInterrupt


def end_on_signals() -> None:
    """Makes SIGINT, SIGTERM and SIGHUP raise KeyboardInterrupt in the main
    thread, once; call it from the main thread."""
    for each in ENDING_SIGNALS:
        signal.signal(each, _interrupt)


def dies_with_parent(number: int) -> Callable[[], None]:
    """A preexec_fn that has the kernel send the child signal `number` when
    the thread that starts it ends (as its process ends, however it ends);
    a child whose parent is already gone sends it to itself."""
    parent = os.getpid()

    def arm() -> None:
        _prctl(PR_SET_PDEATHSIG, number, 0, 0, 0)
        if os.getppid() != parent:
            os.kill(os.getpid(), number)
    return arm


def alive(pid: int) -> bool:
    """Whether a process `pid` exists (of any user)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def left_by_the_dead(folder: str, owner: re.Pattern[str]) -> list[str]:
    """The paths of the entries of `folder` whose name `owner` matches in
    whole, its first group the pid of a process that is gone: what a process
    killed before it could clean up left there. [] where `folder` cannot
    be read."""
    try:
        names = os.listdir(folder)
    except OSError:
        return []
    found = []
    for name in names:
        matched = owner.fullmatch(name)
        if matched is not None and not alive(int(matched.group(1))):
            found.append(os.path.join(folder, name))
    return found
