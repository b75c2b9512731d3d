"""Grades one submission: stages its library and learner file in a folder
of its own, builds its store host in the sandbox, runs the judge outside it,
and leaves the outcome in the submission's output folder.

A submission is read on the grader's side within the caps (limits.Caps),
relative to its folder and never through a link (safe_files); over a cap,
it is rejected and nothing of it is compiled.

The grading's folder holds:
- work/, the work area (work_area), the only place that learner code can
  write (the sandbox's /sandbox/work): the library's sources, tmp/ and the
  built pr1_store_host;
- judge/, the judge's working directory, where it writes default_data.csv
  and every results file; store hosts see it read-only;
- README.txt, the learner file as staged (at most learner_file.MAX_BYTES of
  it), which the judge reads as ../README.txt;
- launcher/, the store host's launcher and bubblewrap's options, which
  only the grader can write.

The build and the store hosts share one budget (sandbox_budget) where the
machine offers cgroups. With --memory-check, each store host runs under
valgrind's memcheck, with the slower run's limits (memory_check), and the
status records what the judge's junit.xml says memcheck found. With
--deep, the judge adds its deep checks (PR1_DEEP=SEED) after the battery;
the status records the seed, and the battery's counts stay its section
PR1's (results_document).

The status is a records.Status, which status.json holds; whether the run
graded the submission is the verdict module's judgement of the judge's
files (the same that collect makes when it reads them back).

The output folder receives build.log, run.log, the judge's results
(results.json, junit.xml, gradescope.json, as far as it wrote them) and, as
the last file, status.json: a folder without one was never graded. Nothing
is copied out of work/. They are written into a scratch folder beside the
output folder, which takes its place only once complete (output_folder):
an interrupted grading leaves the previous one. status.json records the
grading's fingerprint, what it was made of, by which a later batch keeps
a grading that nothing changed.

gradescope.json is there for every outcome, since Gradescope shows a
missing one as an error of its autograder: the judge's own where the
submission was graded and the judge left it as a regular file; otherwise
the grader's (gradescope_file), score 0 and no tests, which tells the
status and its reason and replaces whatever the judge left (a judge that
crashed or was stopped is not trusted with the score).
"""

import dataclasses
import errno
import functools
import hashlib
import io
import json
import os
import re
import stat
import tempfile
from collections.abc import Callable
from typing import Any, BinaryIO, Optional

from . import gradescope_file
from . import host_build
from . import judge
from . import learner_file
from . import lifetime
from . import memory_check
from . import output_folder
from . import results_document
from . import runner_cache
from . import safe_files
from . import sandbox
from . import sandbox_budget
from . import submission_names
from . import verdict
from . import work_area
from .grader_error import GraderError, OutputError
from .limits import CAPS, MIB, Limits
from .memory_check import MemoryCheck
from .records import (
    BUILD_LOG,
    GRADED,
    GRADESCOPE,
    JUNIT,
    LEARNER_FILE,
    LIBRARY,
    NO_LIBRARY,
    NOT_GRADED,
    REJECTED,
    RESULT_FILES,
    RESULTS,
    RUN_LOG,
    STATUS,
    BudgetRecord,
    DeepRecord,
    MemoryCheckRecord,
    RetryRecord,
    Status,
    WorkAreaRecord,
)
from .safe_files import Folder
from .sandbox import Ended, Place, Sandbox, Unsandboxed
from .verdict import Claim

LIBRARY_SUFFIXES = (".h", ".cpp")
HOST_BINARY = "pr1_store_host"
# The judge's own data file, which it writes in its folder.
DEFAULT_DATA = "default_data.csv"


@dataclasses.dataclass(frozen=True)
class Settings:
    limits: Limits
    parts: runner_cache.RunnerParts
    compiler: str
    bwrap: Optional[str] = None  # None: --no-sandbox
    memory_check: Optional[MemoryCheck] = None  # None: without --memory-check
    deep_seed: Optional[int] = None  # PR1_DEEP, the seed of the deep checks; None: without --deep


def _size(count: int) -> str:
    return "%d MiB" % (count // MIB) if count % MIB == 0 else "%d bytes" % count


def library_sources(submission: Folder) -> tuple[Optional[list[str]], str]:
    """The names of the headers and sources in the Folder `submission`'s
    contacts/src, sorted, and "" or the cap that the folder is over; None
    without such a folder. Only regular files count: a link could lead the
    grader, and so the learner's code, to any file of the machine."""
    try:
        with submission.folder(LIBRARY) as library:
            entries = library.entries(CAPS.entries)
    except OSError as error:
        if safe_files.absent(error):
            return None, ""
        raise unreadable(submission, LIBRARY, error) from None
    if len(entries) > CAPS.entries:
        return [], "%s holds more than %d entries" % (LIBRARY, CAPS.entries)
    names = [name for name, kind in entries if kind == "file" and name.endswith(LIBRARY_SUFFIXES)]
    if len(names) > CAPS.sources:
        return [], "%s holds %d headers and sources, over the cap of %d" \
            % (LIBRARY, len(names), CAPS.sources)
    return names, ""


def unreadable(submission: Folder, relative: str, error: OSError) -> GraderError:
    """The grader's own failure to read `relative` of the Folder
    `submission`, which is no fault of its learner's: a file or folder that
    the grader's user may not read is not one that the learner left out."""
    return GraderError("cannot read '%s': %s" % (
        submission_names.printed(submission_names.key(os.path.join(submission.path, relative))),
        error.strerror))


def read_library(submission: Folder, names: list[str]) -> tuple[dict[str, bytes], str]:
    """{name: bytes} of the library's files `names`, and "" or the cap that
    one of them, or all of them, is over. At most a cap's worth of bytes is
    read, whatever a file holds."""
    contents = {}
    total = 0
    try:
        library = submission.folder(LIBRARY)
    except OSError as error:
        raise unreadable(submission, LIBRARY, error) from None
    with library:
        for name in names:
            try:
                data = library.read_prefix(name, CAPS.source_bytes + 1, strict=True)
            except OSError as error:
                raise unreadable(submission, os.path.join(LIBRARY, name), error) from None
            if data is None:
                continue
            if len(data) > CAPS.source_bytes:
                return {}, "%s/%s is over the cap of %s a file" \
                    % (LIBRARY, submission_names.shown(name), _size(CAPS.source_bytes))
            total += len(data)
            if total > CAPS.total_bytes:
                return {}, "the headers and sources of %s are over the cap of %s in all" \
                    % (LIBRARY, _size(CAPS.total_bytes))
            contents[name] = data
    return contents, ""


class _Grading:
    def __init__(self, submission: Folder, out: Folder, settings: Settings, folder: str) -> None:
        self.submission = submission
        self.out = out
        self.settings = settings
        self.folder = folder
        self.host_work = os.path.join(folder, "work")
        self.judge_folder = os.path.join(folder, "judge")
        limits = settings.limits
        self.area = work_area.WorkArea.make(self.host_work, limits.disk_mib, limits.files)
        self.budget: Optional[sandbox_budget.Budget] = None
        self.build_ran_out = False
        try:
            self._set_up(submission, settings)
        except BaseException:
            self.close()
            raise

    def _set_up(self, submission: Folder, settings: Settings) -> None:
        limits = settings.limits
        self.budget, budget_why = sandbox_budget.make(limits, "pr1_grade-%d" % os.getpid())
        cpu_why = "" if self.budget is None or not self.budget.cpu_why \
            else sandbox_budget.NO_CPU_SHARE % self.budget.cpu_why
        self.warnings = [why for why in (self.area.why, budget_why, cpu_why) if why]
        self.place: Place
        if settings.bwrap is None:
            self.place = Unsandboxed(limits, self.host_work, settings.parts.folder, self.budget)
        else:
            self.place = Sandbox(settings.bwrap, limits, self.host_work, settings.parts.folder,
                                 self.budget)
        try:
            self.learner = submission.read_prefix(LEARNER_FILE, learner_file.MAX_BYTES,
                                                  strict=True)
        except OSError as error:
            raise unreadable(submission, LEARNER_FILE, error) from None
        self.run_limits = limits
        checked = None
        if settings.memory_check is not None:
            self.run_limits = memory_check.slowed(limits)
            checked = MemoryCheckRecord(
                command=settings.memory_check.words(),
                limits={field: getattr(self.run_limits, field)
                        for field in memory_check.SLOWED_FIELDS})
        self.status = Status(
            submission=submission_names.key(os.path.basename(os.path.abspath(submission.path))),
            grader_version=runner_cache.grader_version(),
            runner_version=settings.parts.version,
            sandbox=settings.bwrap is not None, sandbox_uid=self.place.uid, limits=limits,
            learner=None if self.learner is None else learner_file.parse(self.learner),
            work_area=WorkAreaRecord(bounded=self.area.bounded, disk_mib=limits.disk_mib,
                                     files=limits.files),
            budget=None if self.budget is None
            else BudgetRecord(kind=self.budget.kind, cgroups=self.budget.folders,
                              cpus=self.budget.cpus),
            memory_check=checked,
            deep=None if settings.deep_seed is None else DeepRecord(seed=str(settings.deep_seed)))

    def seen(self, *parts: str) -> str:
        """A path of the work folder as the sandbox sees it."""
        return os.path.join(self.place.work, *parts)

    def finish(self, claim: Claim) -> Status:
        """Ends the grading as `claim` says; the reason also names each bound
        of the sandbox that its learner code reached."""
        bounds = [self.area.used_up(self.build_ran_out)]
        if self.budget is not None:
            bounds.append(self.budget.reached(self.settings.limits))
            self.status.memory_peak_bytes = self.budget.peak_bytes()
            self.status.cpu_usage = self.budget.cpu_usage()
        self.status.status = claim.status
        self.status.reason = "; ".join(part for part in [claim.reason] + bounds if part)
        return self.status

    def close(self) -> None:
        """Ends what still runs in the sandbox and takes its area and budget away."""
        if self.budget is not None:
            self.budget.end()
        judge.end_descendants()
        self.area.remove()

    def grade(self) -> Status:
        names, over = library_sources(self.submission)
        if over:
            return self.finish(Claim(REJECTED, over))
        if not names or not any(name.endswith(".cpp") for name in names):
            return self.finish(Claim(NO_LIBRARY, "no %s with a .cpp file" % LIBRARY))
        contents, over = read_library(self.submission, names)
        if over:
            return self.finish(Claim(REJECTED, over))
        self.stage(contents)
        return self.build(host_build.plan(self.settings.parts.library_objects(), contents)) \
            or self.run()

    def stage(self, contents: dict[str, bytes]) -> None:
        """Writes the library's files into the work area, with the folders
        that its build writes, and the learner file beside the judge's
        folder."""
        with Folder.open(self.host_work) as work:
            with work.make_folder(runner_cache.BUILD_LIBRARY) as library:
                for name, data in sorted(contents.items()):
                    library.write_new(name, data)
            work.make_folder("tmp").close()
            with work.make_folder(host_build.OBJECTS) as objects:
                objects.make_folder(os.path.basename(host_build.LIBRARY_OBJECTS)).close()
        # The hosts' user reads the judge's data file there.
        os.makedirs(self.judge_folder)
        os.chmod(self.judge_folder, 0o755)
        if self.learner is not None:
            with Folder.open(self.folder) as grading:
                grading.write_new(LEARNER_FILE, self.learner)
        self.place.prepare_work()

    def build(self, the_plan: host_build.Plan) -> Optional[Status]:
        """Compiles what `the_plan` compiles, all at once as far as the
        sandbox allows, and links the store host."""
        limits = self.settings.limits
        compiles, link = host_build.commands(self.settings.compiler, the_plan, self.place.runner,
                                             self.seen(HOST_BINARY))
        jobs = host_build.compile_jobs(limits, len(compiles), len(os.sched_getaffinity(0)))
        self.status.build = the_plan.record(jobs)
        command = ["sh", "-c", host_build.script(compiles, link, jobs)]
        with self.out.create(BUILD_LOG) as log:
            log.write(host_build.preface(the_plan, jobs))
            log.flush()
            ended = self.place.run(command, self.seen(), {}, log, limits.build_seconds)
        judge.end_descendants()
        self.status.build_seconds = round(ended.seconds, 3)
        failed = verdict.build_outcome(ended, limits)
        if failed is not None:
            said = self.out.read_prefix(BUILD_LOG, limits.file_size_mib * MIB) or b""
            self.build_ran_out = os.strerror(errno.ENOSPC).encode() in said
        return None if failed is None else self.finish(failed)

    def run_judge(self, env: dict[str, str]) -> Ended:
        """Runs the judge with `env` in its folder, its output a new run.log."""
        limits = self.run_limits
        # The runner examines words 1, 3, 5...: "--out FILE" must come first.
        command = [self.settings.parts.judge, "--out", RESULTS, "--no-wait"]
        self.out.remove(RUN_LOG)
        with self.out.create(RUN_LOG) as log:
            return judge.run(command, self.judge_folder, env, log, limits.run_seconds,
                             limits.file_size_mib * MIB)

    def run(self) -> Status:
        limits = self.run_limits
        checker = self.settings.memory_check
        launcher = self.place.write_launcher(os.path.join(self.folder, "launcher"),
                                             self.seen(HOST_BINARY), self.judge_folder,
                                             checker.words() if checker else (), limits)
        env = {"PATH": sandbox.SANDBOX_PATH, "PR1_TIMEOUT": str(limits.test_seconds),
               "PR1_JUNIT": JUNIT, "PR1_GRADESCOPE": GRADESCOPE, "PR1_STORE_HOST": launcher}
        if checker is not None:
            # What memcheck finds is counted, never judged: the verdicts are
            # the answers' alone, as without the check, and the store cannot
            # buy one by hiding its errors from memcheck.
            env["PR1_MEMORY_ERRORS"] = "count"
        deep = self.settings.deep_seed is not None
        if deep:
            env["PR1_DEEP"] = str(self.settings.deep_seed)
        ended = self.run_judge(env)
        if verdict.run_outcome(ended, limits).status == GRADED:
            timed_out = verdict.start_up_timeouts(
                self.out.read_prefix(RUN_LOG, limits.file_size_mib * MIB) or b"")
            if timed_out:
                # A host's start-up in its sandbox is the machine's time, not
                # the test's: on a loaded machine it can take a test's whole
                # limit. The run is done once more, from a clean folder.
                self.status.retried = RetryRecord(tests=timed_out,
                                                  first_run_seconds=round(ended.seconds, 3))
                with Folder.open(self.judge_folder) as judged:
                    for name in RESULT_FILES + (DEFAULT_DATA,):
                        judged.remove(name)
                ended = self.run_judge(env)
        self.status.run_seconds = round(ended.seconds, 3)
        self.status.exit_status = ended.exit_status
        self.status.signal = ended.signal
        with Folder.open(self.judge_folder) as judged:
            for name in RESULT_FILES:
                data = judged.read_prefix(name, limits.file_size_mib * MIB)
                if data is not None:
                    self.out.write_new(name, data)

        claim = verdict.run_outcome(ended, limits)
        if claim.status != NOT_GRADED and \
                os.path.exists(os.path.join(self.folder, "launcher", sandbox.UNSTARTED)):
            # Tests failed for a host that never ran: no fault of the learner's.
            claim = Claim(NOT_GRADED, "a store host could not be started, for a reason of "
                                      "this machine's (its sandbox or its budget; run.log "
                                      "has its message)")
        # The judge's files count only for a judge that ended well.
        results = None if claim.status != GRADED \
            else results_document.read_results_in(self.out, RESULTS)
        junit = None if checker is None or results is None \
            else memory_check.findings_in(self.out, JUNIT, deep)
        judged_run = verdict.judge(claim, results, junit, deep=deep,
                                   memory_checked=checker is not None)
        scores = judged_run.scores
        if judged_run.status == GRADED and scores is not None:
            self.status.battery = scores.battery
            if self.status.deep is not None:
                self.status.deep.counts = scores.deep
            if self.status.memory_check is not None and judged_run.findings is not None:
                self.status.memory_check.memory_errors = judged_run.findings.memory_errors
                self.status.memory_check.leaked_bytes = judged_run.findings.leaked_bytes
        return self.finish(Claim(judged_run.status, judged_run.reason))


def _write_status(out: Folder, status: Status) -> None:
    """Writes `status` as the status.json of the Folder `out`. Names in it
    are submission_names keys; should a surrogate escape reach it all the
    same (a learner's file name in a reason), it is written as its JSON
    escape instead of failing the grading."""
    out.write_atomically(STATUS, (json.dumps(status.to_json(), indent=2, ensure_ascii=False)
                                  + "\n").encode("utf-8", "backslashreplace"))


def _write_gradescope(out: Folder, status: Status) -> None:
    """Leaves the judge's gradescope.json in the Folder `out` only where
    `status` is graded and the judge's file is a regular one; otherwise
    writes the grader's own over whatever is there."""
    reason = status.reason
    if status.status == GRADED:
        judges = out.open_regular(GRADESCOPE)
        if judges is not None:
            judges.close()
            return
        reason = "; ".join(part for part in ["the runner left no readable %s" % GRADESCOPE,
                                             reason] if part)
    seconds = gradescope_file.whole_seconds(status.build_seconds, status.run_seconds)
    out.write_atomically(GRADESCOPE, gradescope_file.document(
        status.status, reason, seconds, {"pr1_grade_version": status.grader_version,
                                         "pr1_runner_version": status.runner_version}))


@functools.cache
def _grader_digest() -> str:
    """The sha256 of the grader's own sources: a changed grader may grade
    differently."""
    digest = hashlib.sha256()
    package = os.path.dirname(os.path.abspath(__file__))
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") or name == "pr1_grade":
            with open(os.path.join(package, name), "rb") as source:
                content = source.read()
            digest.update(b"%d:%s%d:" % (len(name), name.encode(), len(content)) + content)
    return digest.hexdigest()


def fingerprint(submission: Folder, settings: Settings) -> str:
    """What a grading of the Folder `submission` under `settings` is made
    of, as one sha256: the files of the submission that the grader reads
    (as far as it reads them), the settings that shape its grading, the
    judge's cache entry and the grader itself. Two gradings with the same
    fingerprint grade alike."""
    names, over = library_sources(submission)
    contents: dict[str, bytes] = {}
    if names and not over:
        contents, over = read_library(submission, names)
    checker = settings.memory_check
    made_of = {
        "grader": _grader_digest(), "judge": os.path.basename(settings.parts.folder),
        "compiler": settings.compiler, "sandbox": settings.bwrap is not None,
        "limits": dataclasses.asdict(settings.limits),
        "memory_check": None if checker is None else checker.words(),
        "deep_seed": None if settings.deep_seed is None else str(settings.deep_seed),
        "library": None if names is None else sorted(names), "over": over,
        "sources": {name: hashlib.sha256(data).hexdigest()
                    for name, data in sorted(contents.items())},
    }
    learner = submission.read_prefix(LEARNER_FILE, learner_file.MAX_BYTES)
    made_of["learner"] = None if learner is None else hashlib.sha256(learner).hexdigest()
    return hashlib.sha256(json.dumps(made_of, sort_keys=True).encode()).hexdigest()


# A grading's own folder under TMPDIR, named for its process so that the
# next grading sweeps what a SIGKILL left.
GRADING_FOLDER = "pr1_grade-grading-%d-"
_GRADING_OWNER = re.compile(r"pr1_grade-grading-(\d+)-.*", re.DOTALL)


def _sweep_grading_folders() -> None:
    """Removes the folders under TMPDIR of gradings whose process is gone."""
    for path in lifetime.left_by_the_dead(tempfile.gettempdir(), _GRADING_OWNER):
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if stat.S_ISDIR(info.st_mode) and info.st_uid == os.geteuid():
            output_folder.remove_tree(path)


def _output_error(out: str, error: OSError) -> OutputError:
    return OutputError("cannot write to '%s': %s" % (submission_names.printed(out),
                                                     error.strerror or error))


class _GuardedFile(io.FileIO):
    """A file of a grading's output whose failed write is OutputError."""

    def __init__(self, descriptor: int, shown: str) -> None:
        super().__init__(descriptor, "wb")
        self.shown = shown

    def write(self, data: Any) -> int:
        view = memoryview(data).cast("B")
        done = 0
        try:
            while done < len(view):
                done += super().write(view[done:]) or 0
        except OSError as error:
            raise OutputError("cannot write to '%s': %s" % (self.shown, error.strerror)) \
                from None
        return done


class _OutputFolder(Folder):
    """The scratch folder of a grading's output, `shown` as the output
    folder that it stands for: a write that fails there is OutputError."""

    shown = ""

    def create(self, name: str, mode: int = 0o644) -> BinaryIO:
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
        try:
            descriptor = os.open(name, flags, mode, dir_fd=self.descriptor)
        except OSError as error:
            raise OutputError("cannot write to '%s': %s" % (self.shown, error.strerror)) \
                from None
        return _GuardedFile(descriptor, self.shown)

    def write_new(self, name: str, data: bytes, mode: int = 0o644) -> None:
        with self.create(name, mode) as written:
            written.write(data)

    def write_atomically(self, name: str, data: bytes) -> None:
        try:
            super().write_atomically(name, data)
        except OSError as error:
            raise OutputError("cannot write to '%s': %s" % (self.shown, error.strerror)) \
                from None


def _check_output(out: str) -> None:
    """Refuses an output folder that is a link or no folder, as a grading
    would fail to land there."""
    if os.path.islink(out):
        raise GraderError("cannot write to '%s': %s" % (submission_names.printed(out),
                                                        os.strerror(errno.ELOOP)))
    if os.path.lexists(out) and not os.path.isdir(out):
        raise GraderError("cannot write to '%s': %s" % (submission_names.printed(out),
                                                        os.strerror(errno.EEXIST)))


def grade(submission: str, out: str, settings: Settings,
          warn: Optional[Callable[[str], None]] = None) -> Status:
    """Grades the folder `submission` into `out`; answers its status
    record. `warn` is called with the text of each warning.

    The grading is written into a scratch folder beside `out` and lands in
    its place only once complete: an interrupted grading leaves the
    previous one. A fault of the grader's own (GraderError) once the
    grading has begun lands as a `not graded` status with its reason, then
    is raised; an output folder that cannot be written raises OutputError,
    with nothing landed."""
    try:
        submission_folder = Folder.open(submission)
    except OSError as error:
        why = "it is a link" if os.path.islink(submission) else error.strerror
        raise GraderError("cannot read '%s': %s" % (submission_names.printed(submission),
                                                    why)) from None
    with submission_folder:
        _check_output(out)
        parent = os.path.dirname(os.path.abspath(out))
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as error:
            number = errno.ENOTDIR if os.path.lexists(parent) and not os.path.isdir(parent) \
                else error.errno
            raise GraderError("cannot write to '%s': %s" % (submission_names.printed(out),
                                                            os.strerror(number))) from None
        with output_folder.lock_grading(out) as lock:
            if lock.why and warn is not None:
                warn(lock.why)
            output_folder.sweep(parent)
            try:
                scratch = output_folder.scratch_beside(out)
            except OSError as error:
                raise _output_error(out, error) from None
            try:
                with _OutputFolder.open(scratch) as out_folder:
                    out_folder.shown = submission_names.printed(out)
                    # Messages, and whoever reads the files, name the
                    # folder that the grading stands for.
                    out_folder.path = out
                    status, failure = _grade_into(submission, submission_folder, out_folder,
                                                  settings, warn)
                output_folder.land(scratch, out)
            except OSError as error:
                raise _output_error(out, error) from None
            finally:
                if os.path.lexists(scratch):
                    output_folder.remove_tree(scratch)
    if failure is not None:
        raise failure
    return status


def _grade_into(submission: str, submission_folder: Folder, out_folder: Folder,
                settings: Settings, warn: Optional[Callable[[str], None]]
                ) -> tuple[Status, Optional[GraderError]]:
    """Grades into the scratch Folder `out_folder`; answers the status and
    the grader's own failure that ended it (None: none)."""
    # Whatever a grading leaves running becomes this process's to end.
    judge.become_subreaper()
    _sweep_grading_folders()
    sandbox_budget.sweep()
    folder = tempfile.mkdtemp(prefix=GRADING_FOLDER % os.getpid())
    grading = None
    failure: Optional[GraderError] = None
    try:
        grading = _Grading(submission_folder, out_folder, settings, folder)
        grading.status.fingerprint = fingerprint(submission_folder, settings)
        for warning in grading.warnings:
            if warn is not None:
                warn(warning)
        try:
            status = grading.grade()
        except OutputError:
            raise
        except GraderError as error:
            failure = error
        except OSError as error:
            failure = GraderError("cannot grade '%s': %s"
                                  % (submission_names.printed(submission),
                                     submission_names.printed(str(error))))
        if failure is not None:
            status = grading.status
            status.status, status.reason = NOT_GRADED, str(failure)
        _write_gradescope(out_folder, status)
        _write_status(out_folder, status)
        return status, failure
    except OSError as error:
        raise GraderError("cannot grade '%s': %s" % (submission_names.printed(submission),
                                                     submission_names.printed(str(error))))\
            from None
    finally:
        if grading is not None:
            grading.close()
        output_folder.remove_tree(folder)
