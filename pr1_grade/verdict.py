"""The grader's judgement of a grading, made once, for `one` as it grades
and for `collect` as it reads an output folder back: no process, no file,
typed inputs in and a typed Verdict out.

A grading comes to the judgement with a Claim: how its run ended as far as
the caller knows (`one`: the judge's end, run_outcome; `collect`: the
status and reason that status.json records). What the judge wrote then
counts only as far as the judge could have written it (results_document,
memory_check): a grading that claims `graded` whose results.json, or with
--memory-check whose junit.xml, is not such a file has no grades to show
and is `crashed`, with the reason; a grading that ended otherwise keeps its
claim, and shows the counts of a results document that is the judge's.
"""

import dataclasses
import re
import signal
from collections.abc import Mapping
from typing import Optional

from . import results_document
from .limits import Limits
from .memory_check import NO_JUNIT, Findings, JunitReading
from .records import (
    BUILD_FAILED,
    CRASHED,
    GRADED,
    NOT_GRADED,
    RESULTS,
    TIMED_OUT,
    Counts,
    Learner,
)
from .sandbox import Ended

NO_RESULTS = "the runner left no readable %s" % RESULTS


@dataclasses.dataclass(frozen=True)
class Claim:
    """How a grading's run ended before its files are judged: a status word
    and its reason."""
    status: str
    reason: str = ""


@dataclasses.dataclass(frozen=True)
class ResultsReading:
    """What a results document that the judge can have written says: the
    learner, the battery's counts and results (code: result word) and, of
    a deep grading, the deep checks' counts and results; and the
    description of each test and deep check, as the document gives it."""
    learner: Learner
    battery: Counts
    tests: Mapping[str, str]
    deep: Optional[Counts]
    deep_tests: Mapping[str, str]
    descriptions: Mapping[str, Optional[str]]


@dataclasses.dataclass(frozen=True)
class Verdict:
    """The judgement of one grading: its status and reason; `results`, the
    reading of its results document where the judge can have written it;
    `counted`, whether that reading's counts and results stand (not where
    a graded grading's junit.xml is not the judge's); `findings`, what
    memcheck found, where the grading was checked and both its files
    count."""
    status: str
    reason: str
    results: Optional[ResultsReading] = None
    counted: bool = False
    findings: Optional[Findings] = None

    @property
    def scores(self) -> Optional[ResultsReading]:
        """The reading whose counts and results the grading shows, or None."""
        return self.results if self.counted else None


def _counts(pair: tuple[Optional[int], Optional[int]]) -> Counts:
    passed, failed = pair
    # A document that problem() accepted has whole counts.
    assert passed is not None and failed is not None
    return Counts(passed, failed)


def _results_of(tests: Mapping[str, Mapping[str, object]]) -> dict[str, str]:
    return {code: str(test["result"]) for code, test in tests.items()}


def read_results(results: Mapping[str, object], deep: bool) -> ResultsReading:
    """The reading of a document that results_document.problem accepts."""
    battery = results_document.battery_tests(results)
    deep_tests = results_document.deep_tests(results)
    descriptions = {code: test.get("description") for code, test in
                    list(battery.items()) + list(deep_tests.items())}
    return ResultsReading(
        learner=Learner.from_json(results.get("learner")),
        battery=_counts(results_document.battery_counts(results, deep)),
        tests=_results_of(battery),
        deep=_counts(results_document.deep_counts(results)) if deep else None,
        deep_tests=_results_of(deep_tests),
        descriptions={code: text if isinstance(text, str) else None
                      for code, text in descriptions.items()})


def judge(claim: Claim, results: Optional[Mapping[str, object]], junit: Optional[JunitReading],
          *, deep: bool, memory_checked: bool) -> Verdict:
    """The verdict on a grading that claims `claim`, whose judge left the
    results document `results` (a JSON object; None where there was no
    readable one, or it was not read) and, checked (`memory_checked`), the
    reading `junit` of its junit.xml (None: none was read). With `deep`,
    its judge ran the deep checks."""
    if claim.status == NOT_GRADED:
        # The grader's own fault: nothing that the judge wrote counts.
        return Verdict(claim.status, claim.reason)
    graded = claim.status == GRADED
    problem = NO_RESULTS if results is None else results_document.problem(results, deep)
    if problem or results is None:
        return Verdict(CRASHED, problem) if graded else Verdict(claim.status, claim.reason)
    reading = read_results(results, deep)
    findings = None
    if memory_checked:
        findings, problem = junit if junit is not None else JunitReading(None, NO_JUNIT)
        if findings is None:
            if graded:
                return Verdict(CRASHED, problem, reading)
            return Verdict(claim.status, claim.reason, reading, counted=True)
    return Verdict(claim.status, claim.reason, reading, counted=True, findings=findings)


def _signal_name(number: int) -> str:
    try:
        return "%d (%s)" % (number, signal.strsignal(number) or signal.Signals(number).name)
    except ValueError:
        return str(number)


def build_outcome(ended: Ended, limits: Limits) -> Optional[Claim]:
    """The claim of a build that ended as `ended`; None when it built."""
    if ended.timed_out:
        return Claim(TIMED_OUT, "the build took longer than %d s" % limits.build_seconds)
    if ended.signal is not None:
        return Claim(BUILD_FAILED,
                     "the compiler was ended by signal %s" % _signal_name(ended.signal))
    if ended.exit_status != 0:
        return Claim(BUILD_FAILED, "the compiler exited with status %s" % ended.exit_status)
    return None


def run_outcome(ended: Ended, limits: Limits) -> Claim:
    """The claim of a judge's run that ended as `ended`, under `limits`:
    graded when the judge exited 0, before its files are judged. The judge
    is the grader's own program, outside every sandbox and budget: a
    signal that ended it, which its time limit did not send, was the
    grader's machine's (a kill, the machine's out-of-memory killer) or the
    judge's own fault, and never its learner's."""
    if ended.timed_out:
        return Claim(TIMED_OUT, "the run took longer than %d s" % limits.run_seconds)
    if ended.signal is not None:
        return Claim(NOT_GRADED, "the runner was ended by signal %s, which neither its time "
                                 "limit nor its budget sent" % _signal_name(ended.signal))
    if ended.exit_status != 0:
        return Claim(CRASHED, "the runner exited with status %s" % ended.exit_status)
    return Claim(GRADED)


# The judge's line for a test whose host had not served a call when the
# test's time ran out: the host's start-up, in its sandbox, took the time.
_START_UP_TIMEOUT = re.compile(rb"^(PR1_EX[0-9]+_[0-9]+): did not finish within [0-9]+ s before "
                               rb"the store's process served any call$", re.MULTILINE)


def start_up_timeouts(log: bytes) -> list[str]:
    """The codes of the tests that the judge's output `log` says timed out
    before their store host served any call, in the order it names them."""
    return [match.group(1).decode() for match in _START_UP_TIMEOUT.finditer(log)]
