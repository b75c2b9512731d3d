"""The gradebook of an output folder: one row for each submission folder in
it, from its status.json and, when the runner ran, its results.json.

gradebook.csv (RFC 4180: every row ends with CRLF, a field holding a comma,
a quote or a line break is quoted, quotes doubled) has the columns
submission, email, last_name, first_name, status, passed, failed and then one
per test code in the battery's order. summary.json holds the same rows, what
each test is and how many submissions passed it, and a count per status.
"""

import csv
import io
import json
import os

import grading
from errors import GraderError

GRADEBOOK = "gradebook.csv"
SUMMARY = "summary.json"
NOT_GRADED = "not graded"  # a folder without status.json: its grading never finished
PASSED = "OK"
FIXED_COLUMNS = ["submission", "email", "last_name", "first_name", "status", "passed", "failed"]
LEARNER_FIELDS = ("email", "last_name", "first_name")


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


def _tests(results):
    """The tests of a results document; learner code shares the runner's
    process, so the document is only trusted to be JSON."""
    sections = _totals(results).get("sections")
    for section in sections if isinstance(sections, list) else []:
        tests = _dict(section).get("tests")
        for test in tests if isinstance(tests, list) else []:
            if isinstance(_dict(test).get("code"), str):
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
        row["passed"] = _totals(results).get("passed")
        row["failed"] = _totals(results).get("failed")
        row["tests"] = {test["code"]: test.get("result") for test in _tests(results)}
    for field in LEARNER_FIELDS:
        row[field] = learner.get(field)
    return row, results


def collect(out):
    """Writes the gradebook of `out`; answers its rows."""
    try:
        names = sorted(name for name in os.listdir(out) if os.path.isdir(os.path.join(out, name)))
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (out, error.strerror)) from None

    rows = []
    tests = {}  # code: description, in the battery's order as first met
    for name in names:
        row, results = _row(name, os.path.join(out, name))
        rows.append(row)
        for test in _tests(results or {}):
            tests.setdefault(test["code"], test.get("description"))

    _write(out, GRADEBOOK, _csv_text(rows, list(tests)), newline="")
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


def _csv_text(rows, codes):
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\r\n")
    writer.writerow(FIXED_COLUMNS + codes)
    for row in rows:
        cells = ["" if row[column] is None else row[column] for column in FIXED_COLUMNS]
        writer.writerow(cells + [row["tests"].get(code, "") for code in codes])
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
