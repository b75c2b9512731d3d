"""Grades one submission: stages its library and learner file in a folder
of its own, builds its store host in the sandbox, runs the judge outside it,
and leaves the outcome in the submission's output folder.

The grading's folder holds:
- work/, the only folder that learner code can write (the sandbox's
  /sandbox/work): the library's sources, tmp/ and the built pr1_store_host;
- judge/, the judge's working directory, where it writes default_data.csv
  and every results file; store hosts see it read-only;
- README.txt, the learner file as staged (at most learner_file.MAX_BYTES of
  it), which the judge reads as ../README.txt;
- launcher/, the store host's launcher, which only the grader can write.

The output folder receives build.log, run.log, the judge's results
(results.json, junit.xml, gradescope.json, as far as it wrote them) and, as
the last file, status.json: a folder without one was never graded. Nothing
is copied out of work/.
"""

import dataclasses
import json
import os
import shlex
import shutil
import signal
import stat
import tempfile

from . import judge
from . import learner_file
from . import runner_cache
from . import sandbox
from .grader_error import GraderError
from .limits import MIB
from .sandbox import Sandbox, Unsandboxed

GRADED = "graded"
BUILD_FAILED = "build failed"
NO_LIBRARY = "no library"
TIMED_OUT = "timed out"
CRASHED = "crashed"

LIBRARY = os.path.join("contacts", "src")
LEARNER_FILE = "README.txt"
LIBRARY_SUFFIXES = (".h", ".cpp")
HOST_BINARY = "pr1_store_host"

RESULTS = "results.json"
JUNIT = "junit.xml"
GRADESCOPE = "gradescope.json"
RESULT_FILES = (RESULTS, JUNIT, GRADESCOPE)
BUILD_LOG = "build.log"
RUN_LOG = "run.log"
STATUS = "status.json"
OUTPUT_FILES = RESULT_FILES + (BUILD_LOG, RUN_LOG, STATUS)


@dataclasses.dataclass(frozen=True)
class Settings:
    limits: object
    parts: runner_cache.RunnerParts
    compiler: str
    bwrap: str = None  # None: --no-sandbox


def _open_regular(path):
    """A file object for `path` if it is a regular file, not through a link;
    else None."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):
        os.close(descriptor)
        return None
    return os.fdopen(descriptor, "rb")


def _copy_regular(source, target):
    opened = _open_regular(source)
    if opened is None:
        return False
    with opened, open(target, "wb") as copy:
        shutil.copyfileobj(opened, copy)
    return True


def library_sources(submission):
    """The names of the library's headers and sources; None without a
    contacts/src folder. A link is not followed there either: it could lead
    the grader, and so the learner's code, to any folder of the machine."""
    folder = os.path.join(submission, LIBRARY)
    for path in [os.path.dirname(folder), folder]:
        if os.path.islink(path) or not os.path.isdir(path):
            return None
    try:
        names = os.listdir(folder)
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (folder, error.strerror)) from None
    return sorted(name for name in names if name.endswith(LIBRARY_SUFFIXES))


def _remove_tree(folder):
    """Removes what learner code left, also folders it made unreadable."""
    def allow_and_retry(function, path, _):
        os.chmod(os.path.dirname(path), 0o700)
        if os.path.isdir(path) and not os.path.islink(path):
            os.chmod(path, 0o700)
        function(path)
    shutil.rmtree(folder, onerror=allow_and_retry)


def _signal_name(number):
    try:
        return "%d (%s)" % (number, signal.strsignal(number) or signal.Signals(number).name)
    except ValueError:
        return str(number)


class _Grading:
    def __init__(self, submission, out, settings, folder):
        self.submission = submission
        self.out = out
        self.settings = settings
        self.folder = folder
        self.host_work = os.path.join(folder, "work")
        self.judge_folder = os.path.join(folder, "judge")
        if settings.bwrap is None:
            self.place = Unsandboxed(settings.limits, self.host_work, settings.parts.folder)
        else:
            self.place = Sandbox(settings.bwrap, settings.limits, self.host_work,
                                 settings.parts.folder)
        self.learner = learner_file.read_bytes(os.path.join(submission, LEARNER_FILE))
        self.status = {"submission": os.path.basename(os.path.abspath(submission)),
                       "status": None, "reason": "", "exit_status": None, "signal": None,
                       "build_seconds": None, "run_seconds": None,
                       "sandbox": settings.bwrap is not None, "sandbox_uid": self.place.uid,
                       "limits": dataclasses.asdict(settings.limits),
                       "learner": None if self.learner is None
                       else learner_file.parse(self.learner)}

    def seen(self, *parts):
        """A path of the work folder as the sandbox sees it."""
        return os.path.join(self.place.work, *parts)

    def finish(self, status, reason=""):
        self.status["status"] = status
        self.status["reason"] = reason
        return self.status

    def stage(self, sources):
        library = os.path.join(self.host_work, "library")
        os.makedirs(library)
        for name in sources:
            _copy_regular(os.path.join(self.submission, LIBRARY, name), os.path.join(library, name))
        os.makedirs(os.path.join(self.host_work, "tmp"))
        # The hosts' user reads the judge's data file there.
        os.makedirs(self.judge_folder)
        os.chmod(self.judge_folder, 0o755)
        if self.learner is not None:
            with open(os.path.join(self.folder, LEARNER_FILE), "wb") as staged:
                staged.write(self.learner)
        self.place.prepare_work()
        # Links and other files that were not copied are not compiled.
        return sorted(name for name in os.listdir(library) if name.endswith(".cpp"))

    def build(self, sources):
        limits = self.settings.limits
        command = runner_cache.host_build_command(
            self.settings.compiler, self.place.runner, self.seen("library"),
            [self.seen("library", name) for name in sources], self.seen(HOST_BINARY))
        with open(os.path.join(self.out, BUILD_LOG), "wb") as log:
            log.write(b"$ " + shlex.join(command).encode() + b"\n")
            log.flush()
            ended = self.place.run(command, self.seen(), {}, log, limits.build_seconds)
        judge.end_descendants()
        self.status["build_seconds"] = round(ended.seconds, 3)
        if ended.timed_out:
            return self.finish(TIMED_OUT, "the build took longer than %d s" % limits.build_seconds)
        if ended.signal is not None:
            return self.finish(BUILD_FAILED,
                               "the compiler was ended by signal %s" % _signal_name(ended.signal))
        if ended.exit_status != 0:
            return self.finish(BUILD_FAILED, "the compiler exited with status %d"
                               % ended.exit_status)
        return None

    def run(self):
        limits = self.settings.limits
        launcher = sandbox.write_launcher(
            os.path.join(self.folder, "launcher"),
            self.place.launcher_script(self.seen(HOST_BINARY), self.judge_folder))
        env = {"PATH": sandbox.SANDBOX_PATH, "PR1_TIMEOUT": str(limits.test_seconds),
               "PR1_JUNIT": JUNIT, "PR1_GRADESCOPE": GRADESCOPE, "PR1_STORE_HOST": launcher}
        # The runner examines words 1, 3, 5...: "--out FILE" must come first.
        command = [self.settings.parts.judge, "--out", RESULTS, "--no-wait"]
        ended = judge.run(command, self.judge_folder, env, os.path.join(self.out, RUN_LOG),
                          limits.run_seconds, limits.file_size_mib * MIB)
        self.status["run_seconds"] = round(ended.seconds, 3)
        self.status["exit_status"] = ended.exit_status
        self.status["signal"] = ended.signal
        for name in RESULT_FILES:
            _copy_regular(os.path.join(self.judge_folder, name), os.path.join(self.out, name))

        if ended.timed_out:
            return self.finish(TIMED_OUT, "the run took longer than %d s" % limits.run_seconds)
        if ended.signal is not None:
            return self.finish(CRASHED, "the runner was ended by signal %s"
                               % _signal_name(ended.signal))
        if ended.exit_status != 0:
            return self.finish(CRASHED, "the runner exited with status %d" % ended.exit_status)
        results = read_results(os.path.join(self.out, RESULTS))
        if results is None:
            return self.finish(CRASHED, "the runner left no readable %s" % RESULTS)
        self.status["passed"], self.status["failed"] = result_counts(results)
        return self.finish(GRADED)


def read_results(path):
    """The judge's results document, or None when there is none or it is not JSON."""
    opened = _open_regular(path)
    if opened is None:
        return None
    with opened:
        try:
            document = json.load(opened)
        except (UnicodeDecodeError, ValueError):
            return None
    return document if isinstance(document, dict) else None


def _count(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def result_counts(results):
    """The passed and failed counts of a results document; None for one
    that is not a whole number."""
    totals = results.get("results")
    totals = totals if isinstance(totals, dict) else {}
    return _count(totals.get("passed")), _count(totals.get("failed"))


def _prepare_output(out):
    try:
        os.makedirs(out, exist_ok=True)
        for name in OUTPUT_FILES:
            if os.path.lexists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
    except OSError as error:
        raise GraderError("cannot write to '%s': %s" % (out, error.strerror)) from None


def _write_status(out, status):
    scratch = os.path.join(out, STATUS + ".partial")
    with open(scratch, "w", encoding="utf-8") as status_file:
        json.dump(status, status_file, indent=2, ensure_ascii=False)
        status_file.write("\n")
    os.replace(scratch, os.path.join(out, STATUS))


def grade(submission, out, settings):
    """Grades `submission` into `out`; answers its status record."""
    try:
        os.listdir(submission)
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (submission, error.strerror)) from None
    _prepare_output(out)
    # Whatever a grading leaves running becomes this process's to end.
    judge.become_subreaper()
    sources = library_sources(submission)
    folder = tempfile.mkdtemp(prefix="pr1_grade-")
    try:
        grading = _Grading(submission, out, settings, folder)
        if not sources or not any(name.endswith(".cpp") for name in sources):
            status = grading.finish(NO_LIBRARY, "no %s with a .cpp file" % LIBRARY)
        else:
            compiled = grading.stage(sources)
            status = grading.build(compiled) or grading.run()
        _write_status(out, status)
        return status
    except OSError as error:
        raise GraderError("cannot grade '%s': %s" % (submission, error)) from None
    finally:
        _remove_tree(folder)
