"""The gradebook of an output folder: one row for each submission folder in
it, from its status.json and, when the judge ran, its results.json.

gradebook.csv (RFC 4180: every row ends with CRLF, a field holding a comma,
a quote or a line break is quoted, quotes doubled) has exactly the columns
submission, email, last_name, first_name, status, passed, failed and then the
fifteen test codes of the battery in its order (TEST_CODES), whatever a
results file holds: a code that is not one of them is left out. summary.json
holds the same rows, what each test is and how many submissions passed it,
and a count per status.
"""

import csv
import io
import json
import os

from . import grading
from .grader_error import GraderError

GRADEBOOK = "gradebook.csv"
SUMMARY = "summary.json"
NOT_GRADED = "not graded"  # a folder without status.json: its grading never finished
PASSED = "OK"
FIXED_COLUMNS = ["submission", "email", "last_name", "first_name", "status", "passed", "failed"]
LEARNER_FIELDS = ("email", "last_name", "first_name")
# The battery's tests, in its order (test/src/test_pr1.h).
TEST_CODES = ("PR1_EX1_1",) + tuple("PR1_EX2_%d" % i for i in range(1, 9)) + \
    tuple("PR1_EX3_%d" % i for i in range(1, 7))


def _read_json(path):
    try:
        with open(path, encoding="utf-8") as opened:
            return json.load(opened)
    except FileNotFoundError:
        return None
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise GraderError("cannot read '%s': %s" % (path, error)) from None


def _dict(value):
    return value if isinstance(value, dict) else {}


def _totals(results):
    return _dict(results.get("results"))


def _text(value):
    return value if isinstance(value, str) else None


def _tests(results):
    """The battery's tests of a results document. The judge writes it, but
    collect reads whatever a folder holds, so the document is only trusted to
    be JSON: a test whose code is not one of TEST_CODES is left out, and so
    is a later test with a code already met."""
    met = set()
    sections = _totals(results).get("sections")
    for section in sections if isinstance(sections, list) else []:
        tests = _dict(section).get("tests")
        for test in tests if isinstance(tests, list) else []:
            code = _dict(test).get("code")
            if code in TEST_CODES and code not in met:
                met.add(code)
                yield test


def _row(name, folder):
    status = _read_json(os.path.join(folder, grading.STATUS))
    row = {"submission": name, "status": NOT_GRADED if status is None else status["status"],
           "passed": None, "failed": None, "tests": {}}
    learner = (status or {}).get("learner") or {}
    results = None
    if status is not None and status.get("run_seconds") is not None:
        results = grading.read_results(os.path.join(folder, grading.RESULTS))
    if results is not None:
        learner = _dict(results.get("learner"))
        row["passed"], row["failed"] = grading.result_counts(results)
        row["tests"] = {test["code"]: _text(test.get("result")) for test in _tests(results)}
    for field in LEARNER_FIELDS:
        row[field] = _text(learner.get(field))
    return row, results


def collect(out):
    """Writes the gradebook of `out`; answers its rows."""
    try:
        names = sorted(name for name in os.listdir(out) if os.path.isdir(os.path.join(out, name)))
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (out, error.strerror)) from None

    rows = []
    tests = dict.fromkeys(TEST_CODES)  # code: its description, as first met
    for name in names:
        row, results = _row(name, os.path.join(out, name))
        rows.append(row)
        for test in _tests(results or {}):
            if tests[test["code"]] is None:
                tests[test["code"]] = _text(test.get("description"))

    _write(out, GRADEBOOK, _csv_text(rows), newline="")
    summary = {
        "submissions": rows,
        "tests": [{"code": code, "description": description,
                   "passed": sum(row["tests"].get(code) == PASSED for row in rows)}
                  for code, description in tests.items()],
        "statuses": _count_statuses(rows),
    }
    _write(out, SUMMARY, json.dumps(summary, indent=2, ensure_ascii=False) + "\n")
    return rows


def _count_statuses(rows):
    counts = {}
    for row in rows:
        counts[row["status"]] = counts.get(row["status"], 0) + 1
    return counts


def _csv_text(rows):
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\r\n")
    writer.writerow(FIXED_COLUMNS + list(TEST_CODES))
    for row in rows:
        cells = ["" if row[column] is None else row[column] for column in FIXED_COLUMNS]
        writer.writerow(cells + [row["tests"].get(code) or "" for code in TEST_CODES])
    return text.getvalue()


def _write(out, name, text, newline=None):
    scratch = os.path.join(out, name + ".partial")
    try:
        with open(scratch, "w", encoding="utf-8", errors="surrogateescape",
                  newline=newline) as written:
            written.write(text)
        os.replace(scratch, os.path.join(out, name))
    except OSError as error:
        raise GraderError("cannot write '%s': %s" % (os.path.join(out, name),
                                                     error.strerror)) from None
