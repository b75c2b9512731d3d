"""Many submissions: the `pr1_grade one` command of each, printed for a job
scheduler or run by a local pool.

Each grading is a `pr1_grade one` process of its own, in the pool as under
GNU parallel or Slurm, so that both ways grade alike and nothing that goes
wrong with one submission reaches another. Each `one` of the pool dies
with the batch; a signal to the batch ends each of them as it ends the
batch, and an output folder that a `one` could not write stops the pool
from starting more. A re-run keeps the gradings that nothing changed
(unchanged).
"""

import concurrent.futures
import dataclasses
import os
import shlex
import signal
import subprocess
import sys
import threading
from collections.abc import Sequence
from collections.abc import Callable
from typing import BinaryIO, TextIO

from . import gradebook
from . import lifetime
from . import submission_names
from .grader_error import GraderError
from .records import NOT_GRADED
from .safe_files import Folder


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


def unchanged(folder: str, names: Sequence[str], out: str,
              made_of: Callable[[Folder], str]) -> list[str]:
    """Of the submissions `names` of `folder`, those whose folder in `out`
    holds a complete grading (a status.json, landed whole, that is not
    `not graded`) whose fingerprint is what `made_of` answers for the
    submission's Folder now."""
    kept = []
    for name in names:
        try:
            with Folder.open(os.path.join(out, name)) as graded:
                recorded = gradebook.recorded_status(graded)
            if recorded is None or recorded.status == NOT_GRADED \
                    or recorded.fingerprint is None:
                continue
            with Folder.open(os.path.join(folder, name)) as submission:
                if made_of(submission) == recorded.fingerprint:
                    kept.append(name)
        except (OSError, GraderError):
            continue
    return kept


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


# The exit status of a `one` whose output folder could not be written.
EXIT_OUTPUT = 3


@dataclasses.dataclass
class BatchRun:
    """How a batch's gradings went: the names whose `one` failed, those
    never started (the batch stopped first), the line of the first `one`
    that could not write its output folder ("" if none), and whether a
    signal stopped the batch."""
    failed: list[str] = dataclasses.field(default_factory=list)
    not_started: list[str] = dataclasses.field(default_factory=list)
    output_failure: str = ""
    interrupted: bool = False


def batch(program: str, folder: str, names: Sequence[str], out: str, options: Sequence[str],
          jobs: int, progress: TextIO) -> BatchRun:
    """Grades the submissions `names` of `folder` into `out`, `jobs` at a
    time, with one line on `progress` as each finishes. After a `one` that
    could not write its output folder, none is started any more. A signal
    (KeyboardInterrupt) stops the batch: SIGTERM goes to each running
    `one`, which ends its grading and keeps the previous one, and the
    batch waits for them. Each `one` dies with the batch, should the batch
    be killed."""
    make_output_folders(out, names)
    finished = 0
    lock = threading.Lock()
    outcome = BatchRun()
    running: set["subprocess.Popen[bytes]"] = set()

    def grade(name: str) -> None:
        nonlocal finished
        command = one_command(program, os.path.join(folder, name), os.path.join(out, name), options)
        with lock:
            if outcome.interrupted or outcome.output_failure:
                outcome.not_started.append(name)
                return
            process = subprocess.Popen(POOL_INTERPRETER + command[1:], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       preexec_fn=lifetime.dies_with_parent(signal.SIGTERM))
            running.add(process)
        try:
            _, said_bytes = process.communicate()
        finally:
            with lock:
                running.discard(process)
        lines = said_bytes.decode(errors="replace").strip().splitlines()
        # A line of the grading's own, whose names are escaped already:
        # whatever else it may hold still reaches no terminal as it is.
        said = submission_names.printed(lines[-1]) if lines \
            else "ended with status %d" % process.returncode
        shown = submission_names.shown(name)
        if process.returncode != 0 and not said.startswith(shown + ": "):
            said = "%s: %s" % (shown, said)
        with lock:
            finished += 1
            if process.returncode != 0:
                outcome.failed.append(name)
            if process.returncode == EXIT_OUTPUT and not outcome.output_failure:
                last = submission_names.printed(lines[-1]) if lines else said
                outcome.output_failure = last[len("error: "):] if last.startswith("error: ") \
                    else last
            if not outcome.interrupted:
                progress.write("[%d/%d] %s\n" % (finished, len(names), said))
                progress.flush()

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
    futures: list[concurrent.futures.Future[None]] = []
    try:
        futures += [pool.submit(grade, name) for name in names]
        for future in futures:
            future.result()
    except KeyboardInterrupt:
        with lock:
            outcome.interrupted = True
            for process in running:
                process.send_signal(signal.SIGTERM)
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    done = set(outcome.failed) | set(outcome.not_started)
    outcome.not_started += [name for name, future in zip(names, futures)
                            if future.cancelled() and name not in done]
    outcome.not_started += names[len(futures):]
    outcome.failed.sort()
    outcome.not_started.sort()
    return outcome
