"""The grader's words and records: the status words, the names of the files
it reads and writes, and the typed records of a grading (its Status, which
status.json holds, and what collect takes back from that file) and of the
gradebook (a Row of it, and the Summary that summary.json and summary.html
show).

Every record writes itself as JSON (to_json) with the keys, their order and
their values that the files have always had: a reader of status.json or
summary.json sees no change of shape from one version of the grader to the
next. Records read back from disk (RecordedStatus, Learner.from_json) take
only what has the right type and leave the rest out, since a folder may
hold files that the grader did not write.

Nothing here reads or writes a file, or imports another module of the
package but limits: every other module may import this one.
"""

import dataclasses
import os
from collections.abc import Mapping, Sequence
from typing import Optional

from .limits import Limits

# ---------------------------------------------------------------------------
# The status words
# ---------------------------------------------------------------------------

GRADED = "graded"
BUILD_FAILED = "build failed"
NO_LIBRARY = "no library"
TIMED_OUT = "timed out"
CRASHED = "crashed"
REJECTED = "rejected"
# The outcomes of a grading, in the order summary.html counts them.
OUTCOMES = (GRADED, BUILD_FAILED, NO_LIBRARY, TIMED_OUT, CRASHED, REJECTED)
# A grading that the grader's own fault ended (its judge killed from
# outside, its `one` failed), a folder without status.json (its grading
# never finished), and what Gradescope shows when pr1_grade could not
# grade at all: never the learner's fault.
NOT_GRADED = "not graded"
# The reason of a submission folder without status.json.
NEVER_GRADED = "its grading did not finish (no %s)"

# ---------------------------------------------------------------------------
# The file names
# ---------------------------------------------------------------------------

# What the grader reads of a submission.
LIBRARY = os.path.join("contacts", "src")
LEARNER_FILE = "README.txt"
# What each submission's output folder receives.
RESULTS = "results.json"
JUNIT = "junit.xml"
GRADESCOPE = "gradescope.json"
RESULT_FILES = (RESULTS, JUNIT, GRADESCOPE)
BUILD_LOG = "build.log"
RUN_LOG = "run.log"
STATUS = "status.json"
OUTPUT_FILES = RESULT_FILES + (BUILD_LOG, RUN_LOG, STATUS)
# What batch and commands write into the output folder itself with --deep:
# the seed that each `one` reads, which only the grader's user may read.
DEEP_SEED_FILE = ".pr1_grade-deep-seed"
# What collect writes into the output folder itself.
GRADEBOOK = "gradebook.csv"
SUMMARY = "summary.json"
PAGE = "summary.html"

# The gradebook's memory columns, after the test codes where a submission
# of the folder was memory-checked: the column and its field of
# summary.json's rows.
MEMORY_COLUMNS = (("memory errors", "memory_errors"), ("leaked bytes", "leaked_bytes"))

# A seed of the deep checks: from 0 to 2^64 - 1.
SEEDS = 1 << 64


def _text(value: object) -> Optional[str]:
    return value if isinstance(value, str) else None


# ---------------------------------------------------------------------------
# Parts of records
# ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Learner:
    """Who a submission says it is: from README.txt (learner_file) or from
    a results document; None for each field it does not give."""
    email: Optional[str] = None
    last_name: Optional[str] = None
    first_name: Optional[str] = None

    def to_json(self) -> dict[str, Optional[str]]:
        return {"email": self.email, "last_name": self.last_name, "first_name": self.first_name}

    @classmethod
    def from_json(cls, value: object) -> "Learner":
        """The learner of a JSON object, each field kept only where it is
        text; no learner at all where `value` is no object."""
        if not isinstance(value, dict):
            return cls()
        return cls(email=_text(value.get("email")), last_name=_text(value.get("last_name")),
                   first_name=_text(value.get("first_name")))


@dataclasses.dataclass(frozen=True)
class Counts:
    """A passed and a failed count: of the battery, or of the deep checks."""
    passed: int
    failed: int


@dataclasses.dataclass(frozen=True)
class WorkAreaRecord:
    bounded: bool
    disk_mib: int
    files: int

    def to_json(self) -> dict[str, object]:
        return {"bounded": self.bounded, "disk_mib": self.disk_mib, "files": self.files}


@dataclasses.dataclass(frozen=True)
class BudgetRecord:
    kind: str
    cgroups: list[str]
    cpus: Optional[int] = None  # the CPU share in force; None without the cpu controller

    def to_json(self) -> dict[str, object]:
        return {"kind": self.kind, "cgroups": list(self.cgroups), "cpus": self.cpus}


@dataclasses.dataclass(frozen=True)
class CpuRecord:
    """What a grading's cgroup counted of its CPU time: the seconds that its
    processes used, and, under its CPU share, the periods of the share in
    which they ran and those in which the share held them back (each None
    where the kernel does not count it)."""
    seconds: Optional[float]
    periods: Optional[int]
    throttled_periods: Optional[int]

    def to_json(self) -> dict[str, object]:
        return {"seconds": self.seconds, "periods": self.periods,
                "throttled_periods": self.throttled_periods}


@dataclasses.dataclass(frozen=True)
class BuildRecord:
    """A build's sources: those compiled in its sandbox and those for which
    the repository's own objects, compiled once, were linked (host_build),
    and how many compiles ran at once."""
    compiled: list[str]
    cached: list[str]
    jobs: int

    def to_json(self) -> dict[str, object]:
        return {"compiled": list(self.compiled), "cached": list(self.cached), "jobs": self.jobs}


@dataclasses.dataclass
class MemoryCheckRecord:
    """A checked grading's memory_check: the command that ran the hosts, the
    limits in time it had, and what memcheck found (None until the judge's
    files are read)."""
    command: list[str]
    limits: dict[str, int]
    memory_errors: Optional[int] = None
    leaked_bytes: Optional[int] = None

    def to_json(self) -> dict[str, object]:
        return {"command": list(self.command), "limits": dict(self.limits),
                "memory_errors": self.memory_errors, "leaked_bytes": self.leaked_bytes}


@dataclasses.dataclass
class DeepRecord:
    """A deep grading's deep: its seed, as text (past 2^53 a JSON number is
    not exact in every reader), and the deep checks' counts (None until the
    judge's files are read)."""
    seed: str
    counts: Optional[Counts] = None

    def to_json(self) -> dict[str, object]:
        return {"seed": self.seed, "passed": None if self.counts is None else self.counts.passed,
                "failed": None if self.counts is None else self.counts.failed}


@dataclasses.dataclass
class RetryRecord:
    """A run that was done twice: the tests whose time ran out in the first
    one before their store host served any call (its start-up took it), and
    the first run's seconds. The results are the second run's."""
    tests: list[str]
    first_run_seconds: float

    def to_json(self) -> dict[str, object]:
        return {"tests": list(self.tests), "first_run_seconds": self.first_run_seconds}


# ---------------------------------------------------------------------------
# A grading
# ---------------------------------------------------------------------------

@dataclasses.dataclass(kw_only=True)
class Status:
    """The outcome of one grading, as its status.json holds it. `status`
    and `reason` are set when the grading ends; `build` once its build has
    started; `battery` only when it was graded; `memory_check` only with
    --memory-check and `deep` only with --deep."""
    submission: str
    grader_version: str  # pr1_grade's
    runner_version: str  # the judge's
    status: str = ""
    reason: str = ""
    exit_status: Optional[int] = None  # the judge's
    signal: Optional[int] = None  # the judge's
    build_seconds: Optional[float] = None
    run_seconds: Optional[float] = None
    retried: Optional[RetryRecord] = None  # only where the run was done twice
    sandbox: bool
    sandbox_uid: Optional[int]
    limits: Limits
    learner: Optional[Learner]
    work_area: WorkAreaRecord
    budget: Optional[BudgetRecord]
    memory_peak_bytes: Optional[int] = None
    cpu_usage: Optional[CpuRecord] = None
    build: Optional[BuildRecord] = None  # once the build has started
    memory_check: Optional[MemoryCheckRecord] = None
    deep: Optional[DeepRecord] = None
    battery: Optional[Counts] = None
    # What the grading was made of (grading.fingerprint): a later batch
    # keeps the grading while it is unchanged.
    fingerprint: Optional[str] = None

    def to_json(self) -> dict[str, object]:
        """status.json's object, its keys in the order the file has them."""
        document: dict[str, object] = {
            "submission": self.submission,
            "versions": {"pr1_grade": self.grader_version, "pr1_runner": self.runner_version},
            "status": self.status, "reason": self.reason,
            "exit_status": self.exit_status, "signal": self.signal,
            "build_seconds": self.build_seconds, "run_seconds": self.run_seconds}
        if self.retried is not None:
            document["retried"] = self.retried.to_json()
        document.update({
            "sandbox": self.sandbox, "sandbox_uid": self.sandbox_uid,
            "limits": dataclasses.asdict(self.limits),
            "learner": None if self.learner is None else self.learner.to_json(),
            "work_area": self.work_area.to_json(),
            "budget": None if self.budget is None else self.budget.to_json(),
            "memory_peak_bytes": self.memory_peak_bytes,
            "cpu_usage": None if self.cpu_usage is None else self.cpu_usage.to_json()})
        if self.build is not None:
            document["build"] = self.build.to_json()
        if self.memory_check is not None:
            document["memory_check"] = self.memory_check.to_json()
        if self.deep is not None:
            document["deep"] = self.deep.to_json()
        if self.battery is not None:
            document["passed"] = self.battery.passed
            document["failed"] = self.battery.failed
        if self.fingerprint is not None:
            document["fingerprint"] = self.fingerprint
        return document


def seed_text(value: object) -> Optional[str]:
    """A seed as status.json records it (decimal digits, below 2^64), or None."""
    if isinstance(value, str) and value.isascii() and value.isdigit() and int(value) < SEEDS:
        return value
    return None


@dataclasses.dataclass(frozen=True)
class RecordedStatus:
    """What collect takes from a status.json: the outcome and its reason,
    the learner of README.txt, whether the judge ran, and whether the
    grading was deep (and its seed) or memory-checked. Every number it
    shows comes from the judge's own files instead."""
    status: str
    reason: str = ""
    learner: Learner = Learner()
    ran: bool = False
    deep: bool = False
    deep_seed: Optional[str] = None
    memory_checked: bool = False
    fingerprint: Optional[str] = None

    @classmethod
    def from_json(cls, document: Mapping[str, object], status: str) -> "RecordedStatus":
        """The record of a status.json's object `document`, whose status
        word `status` the caller found to be text."""
        deep = document.get("deep")
        return cls(status=status, reason=_text(document.get("reason")) or "",
                   learner=Learner.from_json(document.get("learner")),
                   ran=document.get("run_seconds") is not None,
                   deep=isinstance(deep, dict),
                   deep_seed=seed_text(deep.get("seed")) if isinstance(deep, dict) else None,
                   memory_checked=isinstance(document.get("memory_check"), dict),
                   fingerprint=_text(document.get("fingerprint")))


# ---------------------------------------------------------------------------
# The gradebook
# ---------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class DeepCells:
    """A deep grading's part of its row: its seed and its deep checks'
    results (code: result word), empty where the judge's results do not
    count."""
    seed: Optional[str]
    tests: Mapping[str, str]


@dataclasses.dataclass(frozen=True)
class MemoryCells:
    """A memory-checked grading's part of its row: the memory errors and
    leaked bytes of its junit.xml, None where they do not count."""
    memory_errors: Optional[int] = None
    leaked_bytes: Optional[int] = None


@dataclasses.dataclass(frozen=True)
class Row:
    """One submission folder's row of the gradebook. `battery` and `tests`
    (code: result word) are the judge's where its results count; `deep`
    only for a deep grading, `memory` only for a checked one."""
    submission: str  # the folder's key (submission_names)
    status: str
    reason: str = ""
    learner: Learner = Learner()
    battery: Optional[Counts] = None
    tests: Mapping[str, str] = dataclasses.field(default_factory=dict)
    deep: Optional[DeepCells] = None
    memory: Optional[MemoryCells] = None

    @property
    def passed(self) -> Optional[int]:
        return None if self.battery is None else self.battery.passed

    @property
    def failed(self) -> Optional[int]:
        return None if self.battery is None else self.battery.failed

    @property
    def deep_tests(self) -> Mapping[str, str]:
        """The row's deep cells: none for a grading that was not deep."""
        return {} if self.deep is None else self.deep.tests

    def memory_cell(self, field: str) -> Optional[int]:
        """The value of the memory column whose summary.json field is `field`."""
        if self.memory is None:
            return None
        return self.memory.memory_errors if field == "memory_errors" else self.memory.leaked_bytes

    def to_json(self, memory_columns: bool, deep_columns: bool) -> dict[str, object]:
        """summary.json's object of the row in a folder with the memory
        columns or the deep columns (or both), its keys in the order the
        file has always had them: a deep row names its deep fields before
        the memory ones, every other row after them."""
        document: dict[str, object] = {
            "submission": self.submission, "status": self.status, "reason": self.reason,
            "passed": self.passed, "failed": self.failed, "tests": dict(self.tests)}
        document.update(self.learner.to_json())
        deep: dict[str, object] = {}
        if deep_columns:
            deep = {"deep_checked": self.deep is not None,
                    "deep_seed": None if self.deep is None else self.deep.seed,
                    "deep_tests": dict(self.deep_tests)}
        memory: dict[str, object] = {}
        if memory_columns:
            memory = {"memory_checked": self.memory is not None}
            memory.update((field, self.memory_cell(field)) for _, field in MEMORY_COLUMNS)
        for part in (deep, memory) if self.deep is not None else (memory, deep):
            document.update(part)
        return document


@dataclasses.dataclass(frozen=True)
class DescribedTest:
    """summary.json's entry of one test or deep check: its description
    (from the first results file that has it) and how many rows passed it."""
    code: str
    description: Optional[str]
    passed: int

    def to_json(self) -> dict[str, object]:
        return {"code": self.code, "description": self.description, "passed": self.passed}


@dataclasses.dataclass(frozen=True)
class DeepSummary:
    """What summary.json says of a folder's deep gradings."""
    tests: Sequence[DescribedTest]
    seed: Optional[str]  # the one seed of every deep grading; None where they differ
    seeds: Mapping[str, Sequence[str]]  # seed: the submissions it seeded


@dataclasses.dataclass(frozen=True)
class Summary:
    """An output folder's summary, which summary.json holds and
    summary.html shows: the rows, the battery's tests, a count per status,
    the shared e-mail addresses and, where the folder holds deep
    gradings, their part. `memory_checked` says whether a row was checked
    (the gradebook then has the memory columns)."""
    rows: Sequence[Row]
    tests: Sequence[DescribedTest]
    statuses: Mapping[str, int]
    shared_emails: Mapping[str, Sequence[str]]
    grader_version: str  # of the pr1_grade that collected it
    deep: Optional[DeepSummary] = None

    @property
    def memory_checked(self) -> bool:
        return any(row.memory is not None for row in self.rows)

    def to_json(self) -> dict[str, object]:
        memory_checked = self.memory_checked
        document: dict[str, object] = {
            "versions": {"pr1_grade": self.grader_version},
            "submissions": [row.to_json(memory_checked, self.deep is not None)
                            for row in self.rows],
            "tests": [test.to_json() for test in self.tests],
            "statuses": dict(self.statuses),
            "shared_emails": {email: list(names) for email, names in self.shared_emails.items()},
        }
        if self.deep is not None:
            document["deep_tests"] = [test.to_json() for test in self.deep.tests]
            document["deep_seed"] = self.deep.seed
            document["deep_seeds"] = {seed: list(names) for seed, names in self.deep.seeds.items()}
        return document
