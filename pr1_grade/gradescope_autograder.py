"""`pr1_grade gradescope`: one grading in Gradescope's layout. Gradescope
puts the learner's upload in ROOT/submission, runs ROOT/run_autograder
(pr1_grade/run_autograder, which calls this) and shows
ROOT/results/results.json; the course's files are in ROOT/source.

ROOT/submission is graded as `one` grades a folder, into ROOT/results/pr1/,
and that grading's gradescope.json becomes results.json. Gradescope shows
a missing results.json as a broken autograder, never as the learner's
outcome: so when pr1_grade cannot grade at all (no working sandbox, no
upload, a cache it refuses, a fault of its own), results.json still says
why, with no score, before the failure goes on to the caller.
"""

import os
from collections.abc import Callable

from . import gradescope_file
from . import runner_cache
from .grader_error import GraderError
from .records import GRADESCOPE, NOT_GRADED, Status
from .safe_files import Folder

ROOT = "/autograder"
SUBMISSION = "submission"
RESULTS = "results"
RESULTS_FILE = "results.json"
# The grading's own folder, below RESULTS, which Gradescope ignores.
GRADING = "pr1"
# More than any gradescope.json that the judge writes for fifteen tests
# (each reason is capped by the judge).
MAX_BYTES = 16 << 20


def serve(root: str, grade_into: Callable[[str, str], Status]) -> Status:
    """Grades ROOT/submission with `grade_into(submission, out)`, which
    answers the status record, and writes ROOT/results/results.json;
    answers the status record. On a GraderError, any other failure or a
    signal, a results.json that tells it is written first, then the
    failure is raised again."""
    results = os.path.join(root, RESULTS)
    try:
        submission = os.path.join(root, SUBMISSION)
        if not os.path.isdir(submission):
            raise GraderError("'%s' is not a folder" % submission)
        out = os.path.join(results, GRADING)
        status = grade_into(submission, out)
        with Folder.open(out) as graded:
            document = graded.read_prefix(GRADESCOPE, MAX_BYTES)
        if document is None:
            raise GraderError("the grading left no %s in '%s'" % (GRADESCOPE, out))
    except GraderError as error:
        _tell_failure(results, str(error))
        raise
    except Exception as error:
        _tell_failure(results, "pr1_grade failed: %s" % error)
        raise
    except KeyboardInterrupt:
        # A signal (lifetime): the grading was stopped, and says so.
        _tell_failure(results, "interrupted")
        raise
    _write_results(results, document)
    return status


def _tell_failure(results: str, why: str) -> None:
    """Writes the results.json of a grading that failed for `why`; should
    that fail too, the GraderError names both."""
    try:
        versions = {"pr1_grade_version": runner_cache.grader_version(),
                    "pr1_runner_version": runner_cache.runner_version()}
    except GraderError:
        versions = {}
    try:
        _write_results(results, gradescope_file.document(NOT_GRADED, why, 0, versions))
    except GraderError as unwritten:
        raise GraderError("%s; %s" % (why, unwritten)) from None


def _write_results(results: str, document: bytes) -> None:
    """Writes `document` as results.json in the folder `results`, made if
    need be, whole or not at all."""
    try:
        os.makedirs(results, exist_ok=True)
        with Folder.open(results) as folder:
            folder.write_atomically(RESULTS_FILE, document)
    except OSError as error:
        raise GraderError("cannot write '%s': %s"
                          % (os.path.join(results, RESULTS_FILE), error.strerror)) from None
