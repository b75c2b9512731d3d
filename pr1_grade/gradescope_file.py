"""The Gradescope results file that the grader writes itself, where the
judge's own cannot stand: a submission that was not graded (it did not
build, had no library, was rejected, timed out or crashed), a judge that
left no gradescope.json of its own, or a grading that never started.
Gradescope shows a missing file as an error of the autograder; this one
shows the outcome instead, with no score.

The document is one line in the judge's key order:
{"score": 0, "execution_time": N, "output": "STATUS: REASON",
 "output_format": "text", "test_output_format": "text",
 "extra_data": {"pr1_grade_version": V, "pr1_runner_version": V}, "tests": []}
extra_data, which Gradescope keeps and shows no learner, names the versions
that are known (none where the grader could not find its own sources).
As in the judge's own, every output is plain text: Gradescope renders the
top-level output as HTML unless told otherwise, and a reason may quote a
learner's file name.
"""

import json
import re
from collections.abc import Mapping
from typing import Optional

# Lone surrogates: a byte that was not UTF-8 (os.fsdecode's surrogate
# escapes) or a broken pair. UTF-8 cannot hold them, and a \udcXX escape is
# no character that a strict JSON reader accepts.
_SURROGATES = re.compile("[\ud800-\udfff]")
# Gradescope's name of the format that shows a text as it is.
TEXT = "text"


def whole_seconds(*seconds: Optional[float]) -> int:
    """The sum of `seconds` (None counts as 0), rounded half up to whole
    seconds, as the judge rounds its own execution_time."""
    return int(sum(part or 0 for part in seconds) + 0.5)


def output_line(status: str, reason: str) -> str:
    """The text Gradescope shows above the tests: "STATUS: REASON", or the
    status alone without a reason."""
    return "%s: %s" % (status, reason) if reason else status


def document(status: str, reason: str, seconds: int, versions: Mapping[str, str]) -> bytes:
    """The bytes of a results file with no score and no tests that tells
    `status` and `reason`; `seconds` is its execution_time, `versions` its
    extra_data. Text goes out
    as UTF-8 with JSON's escapes (quotes, backslashes and control
    characters), each lone surrogate as U+FFFD, so that no learner text that
    reaches a reason (a file name, say) breaks the file or a strict reader."""
    text = _SURROGATES.sub("\ufffd", output_line(status, reason))
    body = json.dumps({"score": 0, "execution_time": seconds, "output": text,
                       "output_format": TEXT, "test_output_format": TEXT,
                       "extra_data": dict(versions), "tests": []},
                      ensure_ascii=False)
    return (body + "\n").encode("utf-8")
