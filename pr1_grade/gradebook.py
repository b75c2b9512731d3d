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
are its section's (results_document). A text cell holds no control
character (each is escaped as printed lines escape it, \x1b), and one that
a spreadsheet would take for a formula gets a leading "'". summary.json
holds the same rows with their real text and each status's reason, what each test is and how
many submissions passed it, a count per status and the e-mail addresses
that more than one submission gives; with deep gradings, the same of the
deep checks, and their seed, which every deep grading of a batch shares
(collect warns where they do not). summary.html shows the same at a glance
(summary_page).

Each submission's row is the verdict module's judgement of its folder, as
`one` made it when it graded: what its status.json says of the grading
(records.RecordedStatus), and the judge's results.json and junit.xml, each
read once.

The output folder is read as safe_files reads a folder that others shape:
a submission's folder, its status.json or results.json that is a link is
not followed (a link in place of a folder is no submission).
"""

import csv
import io
import json
import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Optional, Union

from . import memory_check
from . import results_document
from . import runner_cache
from . import safe_files
from . import submission_names
from . import summary_page
from . import verdict
from .grader_error import GraderError
from .records import (
    GRADEBOOK,
    GRADED,
    JUNIT,
    MEMORY_COLUMNS,
    NEVER_GRADED,
    NOT_GRADED,
    RESULTS,
    STATUS,
    SUMMARY,
    DeepCells,
    DeepSummary,
    DescribedTest,
    MemoryCells,
    RecordedStatus,
    Row,
    Summary,
)
from .verdict import Claim, Verdict

PASSED = results_document.PASSED
FIXED_COLUMNS = ["submission", "email", "last_name", "first_name", "status", "passed", "failed"]
TEST_CODES = results_document.TEST_CODES
DEEP_CODES = results_document.DEEP_CODES
# What a spreadsheet reads as the start of a formula (or, for the tab and
# the carriage return, strips before looking for one).
FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
# Each C0 control character and DEL as printed lines write it (Python's
# escapes: \t, \n, \r, else \xNN), so that no cell moves a terminal's
# cursor or colours it when the file is printed.
CONTROL_ESCAPES = {code: repr(chr(code))[1:-1] for code in [*range(0x20), 0x7F]}

Cell = Union[str, int, None]


def _read_status(folder: safe_files.Folder) -> Optional[RecordedStatus]:
    """What collect takes from the status.json of the submission Folder
    `folder`, None without a regular status.json there."""
    opened = folder.open_regular(STATUS)
    if opened is None:
        return None
    shown = submission_names.shown(os.path.join(folder.path, STATUS))
    with opened:
        try:
            status: object = json.load(opened)
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise GraderError("cannot read '%s': %s" % (shown, error)) from None
    word = status.get("status") if isinstance(status, dict) else None
    if not isinstance(status, dict) or not isinstance(word, str):
        raise GraderError("cannot read '%s': not a status record" % shown)
    return RecordedStatus.from_json(status, word)


def recorded_status(folder: safe_files.Folder) -> Optional[RecordedStatus]:
    """What the status.json of the submission Folder `folder` says; None
    where it has none, or none that can be read."""
    try:
        return _read_status(folder)
    except GraderError:
        return None


def _judged(folder: safe_files.Folder, recorded: RecordedStatus) -> Verdict:
    """The verdict on the grading of the submission Folder `folder` whose
    status.json says `recorded`: its judge's files are read (each once)
    where the judge ran, or where the grading says graded."""
    results = None
    junit = None
    if recorded.status == GRADED or (recorded.ran and recorded.status != NOT_GRADED):
        results = results_document.read_results_in(folder, RESULTS)
        if recorded.memory_checked and results is not None:
            junit = memory_check.findings_in(folder, JUNIT, recorded.deep)
    return verdict.judge(Claim(recorded.status, recorded.reason), results, junit,
                         deep=recorded.deep, memory_checked=recorded.memory_checked)


def _row(name: str, recorded: Optional[RecordedStatus], judged: Optional[Verdict]) -> Row:
    """The row of the submission folder `name` whose status.json says
    `recorded` (None: it has none) and whose grading got the verdict `judged`."""
    if recorded is None or judged is None:
        return Row(submission=submission_names.key(name), status=NOT_GRADED,
                   reason=NEVER_GRADED % STATUS)
    reading, scores = judged.results, judged.scores
    findings = judged.findings
    return Row(
        submission=submission_names.key(name), status=judged.status, reason=judged.reason,
        learner=recorded.learner if reading is None else reading.learner,
        battery=None if scores is None else scores.battery,
        tests={} if scores is None else scores.tests,
        deep=DeepCells(seed=recorded.deep_seed, tests={} if scores is None else scores.deep_tests)
        if recorded.deep else None,
        memory=(MemoryCells() if findings is None
                else MemoryCells(findings.memory_errors, findings.leaked_bytes))
        if recorded.memory_checked else None)


def collect(out: str, unwritten: Optional[list[str]] = None) -> list[Row]:
    """Writes the gradebook of `out`; answers its rows. Each of its files
    is tried: a file that cannot be written raises GraderError once the
    others were tried, or, given the list `unwritten`, adds its line there."""
    failures: list[str] = []
    rows = []
    # For each row, what its line of summary.html links: the folder's name
    # and the logs it holds.
    folders = []
    # Code: its description, as first met.
    descriptions: dict[str, Optional[str]] = dict.fromkeys(TEST_CODES + DEEP_CODES)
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
            judged = None
            try:
                with top.folder(name) as folder:
                    recorded = _read_status(folder)
                    if recorded is not None:
                        judged = _judged(folder, recorded)
                    logs = _logs(folder)
            except OSError:
                # Gone or replaced by a link since it was listed: nothing
                # of it is read.
                recorded, judged, logs = None, None, ()
            rows.append(_row(name, recorded, judged))
            folders.append((name, logs))
            if judged is not None and judged.results is not None:
                for code, description in judged.results.descriptions.items():
                    if descriptions[code] is None:
                        descriptions[code] = description

        deep = any(row.deep is not None for row in rows)
        summary = Summary(
            rows=rows,
            tests=_described(TEST_CODES, descriptions, [row.tests for row in rows]),
            statuses=_count_statuses(rows),
            shared_emails=shared_emails(rows),
            grader_version=runner_cache.grader_version(),
            deep=_deep_summary(rows, descriptions) if deep else None)
        _write(top, out, GRADEBOOK, _csv_text(rows, summary.memory_checked, deep), failures)
        _write(top, out, SUMMARY, json.dumps(summary.to_json(), indent=2, ensure_ascii=False)
               + "\n", failures)
        _write(top, out, summary_page.PAGE, summary_page.page(summary, folders), failures)
    if unwritten is not None:
        unwritten.extend(failures)
    elif failures:
        raise GraderError(failures[0])
    return rows


def _logs(folder: safe_files.Folder) -> tuple[str, ...]:
    """The files of summary_page.LOGS that the submission Folder `folder`
    holds as regular files; none where it cannot be listed."""
    try:
        return tuple(name for name, kind in folder.entries()
                     if kind == "file" and name in summary_page.LOGS)
    except OSError:
        return ()


def _described(codes: Sequence[str], descriptions: Mapping[str, Optional[str]],
               results: Sequence[Mapping[str, str]]) -> list[DescribedTest]:
    """summary.json's list of the tests `codes`, each with its description
    and how many of the rows' `results` (code: result word) passed it."""
    return [DescribedTest(code, descriptions[code],
                          sum(found.get(code) == PASSED for found in results))
            for code in codes]


def _deep_summary(rows: Sequence[Row], descriptions: Mapping[str, Optional[str]]) -> DeepSummary:
    seeds = deep_seeds(rows)
    return DeepSummary(tests=_described(DEEP_CODES, descriptions,
                                        [row.deep_tests for row in rows]),
                       seed=next(iter(seeds)) if len(seeds) == 1 else None, seeds=seeds)


def deep_seeds(rows: Iterable[Row]) -> dict[str, list[str]]:
    """{seed: the submissions whose deep grading it seeded, sorted}, sorted by seed."""
    seeded: dict[str, list[str]] = {}
    for row in rows:
        if row.deep is not None and row.deep.seed is not None:
            seeded.setdefault(row.deep.seed, []).append(row.submission)
    return {seed: sorted(names) for seed, names in sorted(seeded.items(),
                                                            key=lambda item: int(item[0]))}


def email_key(email: str) -> str:
    """What two e-mail addresses share when they are the same address:
    case and surrounding white space do not count."""
    return email.strip().lower()


def shared_emails(rows: Iterable[Row]) -> dict[str, list[str]]:
    """{address: the submissions that give it, sorted} for each non-empty
    address (by email_key, shown as its key) that more than one row gives."""
    claims: dict[str, list[str]] = {}
    for row in rows:
        email = row.learner.email
        if email and email_key(email):
            claims.setdefault(email_key(email), []).append(row.submission)
    return {email: sorted(names) for email, names in sorted(claims.items()) if len(names) > 1}


def warnings(rows: Sequence[Row]) -> list[str]:
    """One 'warning: ...' line for each e-mail address that several rows
    give, and one where the deep gradings did not all have the same seed."""
    lines = ["warning: %d submissions give the e-mail address %s: %s" % (
        len(names), submission_names.printed(email),
        ", ".join(submission_names.printed(name) for name in names))
        for email, names in shared_emails(rows).items()]
    seeds = deep_seeds(rows)
    if len(seeds) > 1:
        # The groups, not the seeds: printed lines never show a seed.
        lines.append("warning: the deep checks of these submissions had %d different seeds "
                     "(summary.json's deep_seeds): %s" % (len(seeds), "; ".join(
                         ", ".join(submission_names.printed(name) for name in names)
                         for names in seeds.values())))
    return lines


def _count_statuses(rows: Iterable[Row]) -> dict[str, int]:
    counts: dict[str, int] = {}
    for row in rows:
        counts[row.status] = counts.get(row.status, 0) + 1
    return counts


def neutralised(cell: Cell) -> Cell:
    """`cell` as a CSV cell that is text wherever it is read: its control
    characters escaped (CONTROL_ESCAPES), then, where the text could start
    a formula, a leading "'", which spreadsheets show as text."""
    if not isinstance(cell, str):
        return cell
    cell = cell.translate(CONTROL_ESCAPES)
    if cell.startswith(FORMULA_STARTS):
        return "'" + cell
    return cell


def _fixed_cells(row: Row) -> list[Cell]:
    """The cells of FIXED_COLUMNS."""
    return [row.submission, row.learner.email, row.learner.last_name, row.learner.first_name,
            row.status, row.passed, row.failed]


def _csv_text(rows: Sequence[Row], memory_checked: bool = False, deep: bool = False) -> str:
    memory = MEMORY_COLUMNS if memory_checked else ()
    deep_codes = DEEP_CODES if deep else ()
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\r\n")
    writer.writerow(FIXED_COLUMNS + list(TEST_CODES) + [column for column, _ in memory]
                    + list(deep_codes))
    for row in rows:
        cells: list[Cell] = ["" if cell is None else cell for cell in _fixed_cells(row)]
        cells += [row.tests.get(code) or "" for code in TEST_CODES]
        cells += ["" if row.memory_cell(field) is None else row.memory_cell(field)
                  for _, field in memory]
        cells += [row.deep_tests.get(code) or "" for code in deep_codes]
        writer.writerow([neutralised(cell) for cell in cells])
    return text.getvalue()


def _write(top: safe_files.Folder, out: str, name: str, text: str, failures: list[str]) -> None:
    # A lone surrogate that a results file's JSON escapes held stays
    # legible, as that escape, instead of failing the whole gradebook.
    try:
        top.write_atomically(name, text.encode("utf-8", "backslashreplace"))
    except OSError as error:
        failures.append("cannot write '%s': %s" % (os.path.join(out, name), error.strerror))
