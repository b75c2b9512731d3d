"""The gradebook of an output folder: one row for each submission folder in
it, from its status.json and, when the judge ran, its results.json.

gradebook.csv (RFC 4180: every row ends with CRLF, a field holding a comma,
a quote or a line break is quoted, quotes doubled) has exactly the columns
submission, email, last_name, first_name, status, passed, failed and then the
fifteen test codes of the battery in its order (TEST_CODES), then, only
when a submission of the folder was graded with --memory-check, the
MEMORY_COLUMNS, counted from the checked submissions' junit.xml (empty for
the others), and then, only when a submission of the folder was graded with
--deep, the six DEEP_CODES, the results of the judge's deep checks: each
option appends its columns, so that those of the other keep their places.
The deep checks never change the columns before them: the battery's counts
are its section's (results_document). A text cell that a spreadsheet would
take for a formula gets a leading "'". summary.json holds the same rows
with their real text and each status's reason, what each test is and how
many submissions passed it, a count per status and the e-mail addresses
that more than one submission gives; with deep gradings, the same of the
deep checks, and their seed, which every deep grading of a batch shares
(collect warns where they do not). summary.html shows the same at a glance
(summary_page).

The output folder is read as safe_files reads a folder that others shape:
a submission's folder, its status.json or results.json that is a link is
not followed (a link in place of a folder is no submission).
"""

import csv
import io
import json
import os

from . import grading
from . import memory_check
from . import results_document
from . import safe_files
from . import submission_names
from . import summary_page
from .grader_error import GraderError

GRADEBOOK = "gradebook.csv"
SUMMARY = "summary.json"
NOT_GRADED = "not graded"  # a folder without status.json: its grading never finished
PASSED = results_document.PASSED
FIXED_COLUMNS = ["submission", "email", "last_name", "first_name", "status", "passed", "failed"]
LEARNER_FIELDS = ("email", "last_name", "first_name")
TEST_CODES = results_document.TEST_CODES
DEEP_CODES = results_document.DEEP_CODES
# After the test codes, where a submission of the folder was memory-checked:
# the column and its field of summary.json's rows.
MEMORY_COLUMNS = (("memory errors", "memory_errors"), ("leaked bytes", "leaked_bytes"))
# What a spreadsheet reads as the start of a formula (or, for the tab and
# the carriage return, strips before looking for one).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")


def _dict(value):
    return value if isinstance(value, dict) else {}


def _text(value):
    return value if isinstance(value, str) else None


def _read_status(folder):
    """The status record of the submission Folder `folder`, None without a
    regular status.json there."""
    opened = folder.open_regular(grading.STATUS)
    if opened is None:
        return None
    shown = submission_names.shown(os.path.join(folder.path, grading.STATUS))
    with opened:
        try:
            status = json.load(opened)
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise GraderError("cannot read '%s': %s" % (shown, error)) from None
    if not isinstance(status, dict) or not isinstance(status.get("status"), str):
        raise GraderError("cannot read '%s': not a status record" % shown)
    return status


def _row(name, folder):
    """The row of the submission folder `name`, and its results document
    when that counts (None else)."""
    status = _read_status(folder)
    row = {"submission": submission_names.key(name),
           "status": NOT_GRADED if status is None else status["status"],
           "reason": "" if status is None else _text(status.get("reason")) or "",
           "passed": None, "failed": None, "tests": {}}
    learner = _dict((status or {}).get("learner"))
    results = None
    graded = row["status"] == grading.GRADED
    deep = status is not None and isinstance(status.get("deep"), dict)
    if status is not None and (graded or status.get("run_seconds") is not None):
        results = results_document.read_results_in(folder, grading.RESULTS)
        problem = "the runner left no readable %s" % grading.RESULTS if results is None \
            else results_document.problem(results, deep)
        if problem:
            # A run that ended otherwise keeps its status; one that says
            # graded has no grades to show.
            results = None
            if graded:
                row["status"], row["reason"] = grading.CRASHED, problem
    if results is not None:
        learner = _dict(results.get("learner"))
        row["passed"], row["failed"] = results_document.battery_counts(results, deep)
        row["tests"] = _results_of(results_document.battery_tests(results))
    for field in LEARNER_FIELDS:
        row[field] = _text(learner.get(field))
    if deep:
        row["deep_checked"] = True
        row["deep_seed"] = seed_text(status["deep"].get("seed"))
        row["deep_tests"] = {} if results is None \
            else _results_of(results_document.deep_tests(results))
    if status is not None and isinstance(status.get("memory_check"), dict):
        _add_memory_findings(row, folder, results is not None, deep)
    return row, results


def _results_of(tests):
    return {code: test["result"] for code, test in tests.items()}


def seed_text(value):
    """A seed as status.json records it (decimal digits, below 2^64), or None."""
    if isinstance(value, str) and value.isascii() and value.isdigit() and int(value) < 1 << 64:
        return value
    return None


def _add_memory_findings(row, folder, counted, deep):
    """The memory_check fields of the row of a checked grading: what the
    judge's junit.xml says memcheck found, where the row's results count.
    A graded row whose junit.xml is not the judge's has no grades to show."""
    row["memory_checked"] = True
    row["memory_errors"] = row["leaked_bytes"] = None
    if not counted:
        return
    found, problem = memory_check.findings_in(folder, grading.JUNIT, deep)
    if found is not None:
        row["memory_errors"], row["leaked_bytes"] = found.memory_errors, found.leaked_bytes
    elif row["status"] == grading.GRADED:
        row["status"], row["reason"] = grading.CRASHED, problem
        row["passed"] = row["failed"] = None
        row["tests"] = {}
        if deep:
            row["deep_tests"] = {}


def collect(out):
    """Writes the gradebook of `out`; answers its rows."""
    rows = []
    # For each row, what its line of summary.html links: the folder's name
    # and the logs it holds.
    folders = []
    # Code: its description, as first met.
    tests = dict.fromkeys(TEST_CODES)
    deep_tests = dict.fromkeys(DEEP_CODES)
    try:
        # `out` itself is the caller's and may be a link; nothing below it is followed.
        top = safe_files.Folder.open(os.path.realpath(out))
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (out, error.strerror)) from None
    top.path = out  # as messages name it
    with top:
        try:
            names = [name for name, kind in top.entries() if kind == "folder"]
        except OSError as error:
            raise GraderError("cannot read '%s': %s" % (out, error.strerror)) from None
        # In the order of the keys, the text that the gradebook shows.
        for name in sorted(names, key=submission_names.key):
            try:
                with top.folder(name) as folder:
                    row, results = _row(name, folder)
                    logs = _logs(folder)
            except OSError:
                # Gone or replaced by a link since it was listed: nothing
                # of it is read.
                row, results, logs = _row(name, _NoFolder())[0], None, ()
            rows.append(row)
            folders.append((name, logs))
            if results is not None:
                for described, found in ((tests, results_document.battery_tests(results)),
                                         (deep_tests, results_document.deep_tests(results))):
                    for code, test in found.items():
                        if described[code] is None:
                            described[code] = _text(test.get("description"))

        checked = any(row.get("memory_checked") for row in rows)
        if checked:
            for row in rows:
                row.setdefault("memory_checked", False)
                for _, field in MEMORY_COLUMNS:
                    row.setdefault(field, None)
        deep = any(row.get("deep_checked") for row in rows)
        if deep:
            for row in rows:
                row.setdefault("deep_checked", False)
                row.setdefault("deep_seed", None)
                row.setdefault("deep_tests", {})
        summary = {
            "submissions": rows,
            "tests": _described(tests, rows, "tests"),
            "statuses": _count_statuses(rows),
            "shared_emails": shared_emails(rows),
        }
        if deep:
            seeds = deep_seeds(rows)
            summary["deep_tests"] = _described(deep_tests, rows, "deep_tests")
            # The one seed of the folder's deep gradings; None where they differ.
            summary["deep_seed"] = next(iter(seeds)) if len(seeds) == 1 else None
            summary["deep_seeds"] = seeds
        _write(top, out, GRADEBOOK, _csv_text(rows, checked, deep))
        _write(top, out, SUMMARY, json.dumps(summary, indent=2, ensure_ascii=False) + "\n")
        _write(top, out, summary_page.PAGE, summary_page.page(summary, folders))
    return rows


def _logs(folder):
    """The files of summary_page.LOGS that the submission Folder `folder`
    holds as regular files; none where it cannot be listed."""
    try:
        return tuple(name for name, kind in folder.entries()
                     if kind == "file" and name in summary_page.LOGS)
    except OSError:
        return ()


def _described(tests, rows, field):
    """summary.json's list of the tests `tests` (code: description): how
    many rows passed each, their results being each row's `field`."""
    return [{"code": code, "description": description,
             "passed": sum(row[field].get(code) == PASSED for row in rows)}
            for code, description in tests.items()]


def deep_seeds(rows):
    """{seed: the submissions whose deep grading it seeded, sorted}, sorted by seed."""
    seeded = {}
    for row in rows:
        if row.get("deep_seed") is not None:
            seeded.setdefault(row["deep_seed"], []).append(row["submission"])
    return {seed: sorted(names) for seed, names in sorted(seeded.items(),
                                                            key=lambda item: int(item[0]))}


class _NoFolder:
    """A submission folder that cannot be opened: it holds no file."""

    def open_regular(self, _):
        return None


def email_key(email):
    """What two e-mail addresses share when they are the same address:
    case and surrounding white space do not count."""
    return email.strip().lower()


def shared_emails(rows):
    """{address: the submissions that give it, sorted} for each non-empty
    address (by email_key, shown as its key) that more than one row gives."""
    claims = {}
    for row in rows:
        if row["email"] and email_key(row["email"]):
            claims.setdefault(email_key(row["email"]), []).append(row["submission"])
    return {email: sorted(names) for email, names in sorted(claims.items()) if len(names) > 1}


def warnings(rows):
    """One 'warning: ...' line for each e-mail address that several rows
    give, and one where the deep gradings did not all have the same seed."""
    lines = ["warning: %d submissions give the e-mail address %s: %s" % (
        len(names), submission_names.shown(email),
        ", ".join(submission_names.shown(name) for name in names))
        for email, names in shared_emails(rows).items()]
    seeds = deep_seeds(rows)
    if len(seeds) > 1:
        # The groups, not the seeds: printed lines never show a seed.
        lines.append("warning: the deep checks of these submissions had %d different seeds "
                     "(summary.json's deep_seeds): %s" % (len(seeds), "; ".join(
                         ", ".join(submission_names.shown(name) for name in names)
                         for names in seeds.values())))
    return lines


def _count_statuses(rows):
    counts = {}
    for row in rows:
        counts[row["status"]] = counts.get(row["status"], 0) + 1
    return counts


def neutralised(cell):
    """`cell` as a CSV cell that no spreadsheet runs: text that could start
    a formula gets a leading "'", which shows it as text."""
    if isinstance(cell, str) and cell.startswith(FORMULA_STARTS):
        return "'" + cell
    return cell


def _csv_text(rows, memory_checked=False, deep=False):
    memory = MEMORY_COLUMNS if memory_checked else ()
    deep_codes = DEEP_CODES if deep else ()
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\r\n")
    writer.writerow(FIXED_COLUMNS + list(TEST_CODES) + [column for column, _ in memory]
                    + list(deep_codes))
    for row in rows:
        cells = ["" if row[column] is None else row[column] for column in FIXED_COLUMNS]
        cells += [row["tests"].get(code) or "" for code in TEST_CODES]
        cells += ["" if row[field] is None else row[field] for _, field in memory]
        cells += [row["deep_tests"].get(code) or "" for code in deep_codes]
        writer.writerow([neutralised(cell) for cell in cells])
    return text.getvalue()


def _write(top, out, name, text):
    # A lone surrogate that a results file's JSON escapes held stays
    # legible, as that escape, instead of failing the whole gradebook.
    try:
        top.write_atomically(name, text.encode("utf-8", "backslashreplace"))
    except OSError as error:
        raise GraderError("cannot write '%s': %s" % (os.path.join(out, name),
                                                     error.strerror)) from None
