"""Many submissions: the `pr1_grade one` command of each, printed for a job
scheduler or run by a local pool.

Each grading is a `pr1_grade one` process of its own, in the pool as under
GNU parallel or Slurm, so that both ways grade alike and nothing that goes
wrong with one submission reaches another.
"""

import concurrent.futures
import os
import shlex
import subprocess
import sys
import threading
from collections.abc import Sequence
from typing import BinaryIO, TextIO

from . import submission_names
from .grader_error import GraderError


def submissions(folder: str) -> list[str]:
    """The names of the folders directly inside `folder`, sorted."""
    try:
        names = os.listdir(folder)
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (folder, error.strerror)) from None
    return sorted(name for name in names if os.path.isdir(os.path.join(folder, name)))


def one_command(program: str, submission: str, out: str, options: Sequence[str]) -> list[str]:
    return [program, "one", os.path.abspath(submission), "--out", os.path.abspath(out)] + \
        list(options)


# How the pool starts each `one`: this package imported from where it lies,
# by an interpreter that reads no site packages, no PYTHON* variable and no
# module of the working folder. A grading needs nothing outside the standard
# library, and the site's start-up (its .pth files) costs a tenth of a
# second or more of each submission's grading.
_MAIN = ("import sys; sys.path.insert(0, %r); from pr1_grade.command_line import main; "
         "sys.exit(main(sys.argv[1:]))"
         % os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
POOL_INTERPRETER = ([sys.executable, "-I", "-S"] + ["-B"] * sys.flags.dont_write_bytecode
                    + ["-c", _MAIN])


def make_output_folders(out: str, names: Sequence[str]) -> None:
    """DIR and DIR/NAME for each submission: collect then shows a row for a
    submission whose grading never ran."""
    try:
        os.makedirs(out, exist_ok=True)
        for name in names:
            os.makedirs(os.path.join(out, name), exist_ok=True)
    except OSError as error:
        raise GraderError("cannot write to '%s': %s" % (out, error.strerror)) from None


def print_commands(program: str, folder: str, out: str, options: Sequence[str],
                   stream: BinaryIO) -> list[str]:
    """One shell line per submission on the binary `stream`, holding the
    exact bytes of each path (a name that is not UTF-8 included). A name
    with a line break cannot be one line: such names are left out and
    answered."""
    names = submissions(folder)
    make_output_folders(out, names)
    left_out = []
    for name in names:
        if "\n" in name or "\r" in name:
            left_out.append(name)
            continue
        command = one_command(program, os.path.join(folder, name), os.path.join(out, name), options)
        stream.write(os.fsencode(shlex.join(command) + "\n"))
    return left_out


def batch(program: str, folder: str, names: Sequence[str], out: str, options: Sequence[str],
          jobs: int, progress: TextIO) -> list[str]:
    """Grades the submissions `names` of `folder` into `out`, `jobs` at a
    time, with one line on `progress` as each finishes. Answers the names
    that were not graded, their `one` having failed."""
    make_output_folders(out, names)
    finished = 0
    lock = threading.Lock()
    not_graded: list[str] = []

    def grade(name: str) -> None:
        nonlocal finished
        command = one_command(program, os.path.join(folder, name), os.path.join(out, name), options)
        done = subprocess.run([sys.executable] + command, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = done.stderr.decode(errors="replace").strip().splitlines()
        # A line of the grading's own, whose names are escaped already:
        # whatever else it may hold still reaches no terminal as it is.
        said = submission_names.printed(lines[-1]) if lines \
            else "ended with status %d" % done.returncode
        if done.returncode != 0:
            said = "%s: %s" % (submission_names.shown(name), said)
        with lock:
            finished += 1
            if done.returncode != 0:
                not_graded.append(name)
            progress.write("[%d/%d] %s\n" % (finished, len(names), said))
            progress.flush()

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        list(pool.map(grade, names))
    return sorted(not_graded)
