"""summary.html: a class at a glance, one file that opens from disk.

The page is made from the rows and the summary that summary.json holds, in
this order: the count of each outcome, the histogram of the scores (0 to
15), each test's pass rate as a bar chart (the weakest first), the same of
the deep checks and the memory findings where the folder has them, then a
table with one row per submission whose name links to its folder and logs.

It needs nothing but itself: the style is inline, every chart is inline
SVG, and there is no script, no image, no font and no address outside the
output folder. Its Content-Security-Policy forbids all of them as well, a
second wall should a text ever slip through unescaped.

Every text that a row or a results file gave is the learners' and may hold
markup: each one goes through _text (html.escape with quote=True, in
attributes too), and one that holds a character that does not print (a
line break, a control character, a lone surrogate) is shown as Python
writes the string, as printed lines show a submission's name. A link to a
submission's folder percent-encodes each byte of its name, whatever they
are.

Charts carry their text: each SVG has a <title> and each bar one of its
own, and a table beside each chart gives the same numbers. The layout has
no fixed width (viewport meta, percent widths, SVG scaled by its viewBox),
so that it reads on a phone and on paper (@media print).
"""

import html
import os
import urllib.parse
from collections.abc import Mapping, Sequence
from typing import Optional

from . import records
from . import results_document
from .records import MEMORY_COLUMNS, NOT_GRADED, DescribedTest, Row, Summary

PAGE = records.PAGE
# The outcomes in the order the page counts them; "not graded" only where
# the folder has such a submission, and any other status after them all.
OUTCOMES = records.OUTCOMES
SCORES = range(0, len(results_document.TEST_CODES) + 1)
# The files of a submission's folder that its table row links, when present.
LOGS = (records.BUILD_LOG, records.RUN_LOG, records.STATUS)
# What a row links: for each row, in the same order, its folder's name as
# os.listdir gives it and the names of LOGS that the folder holds.
Folders = Sequence[tuple[str, tuple[str, ...]]]
# How much of a description a bar shows; its <title> and table have all of it.
BAR_LABEL_CHARACTERS = 90
# Forbids every fetch and every script; inline style is all the page uses.
POLICY = "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"

STYLE = """
:root { color-scheme: light; }
body { font: 15px/1.4 system-ui, sans-serif; margin: 0 auto; padding: 0 3%;
       max-width: 70em; color: #1a1a1a; background: #fff; }
h1 { font-size: 1.5em; margin: 0.8em 0 0.2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.4em; border-bottom: 1px solid #ccc; }
p.note { color: #555; margin: 0.2em 0 0.6em; }
table { border-collapse: collapse; margin: 0.4em 0; }
th, td { border: 1px solid #ccc; padding: 0.15em 0.4em; text-align: left;
         vertical-align: top; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; }
table.counts { min-width: 40%; }
table.figures { font-size: 0.9em; }
svg.chart { display: block; width: 100%; height: auto; max-width: 60em; margin: 0.4em 0; }
svg.chart text { font: 13px system-ui, sans-serif; fill: #1a1a1a; }
svg.chart .bar { fill: #3b6ea8; }
svg.chart .rest { fill: #e3e8ee; }
.scroll { overflow-x: auto; max-width: 100%; }
table.submissions { font-size: 0.85em; }
table.submissions th.code { writing-mode: vertical-rl; transform: rotate(180deg);
                            white-space: nowrap; font-weight: normal; }
td.result { text-align: center; white-space: nowrap; }
.OK { background: #dcefdc; }
.FAIL { background: #f6d5d5; }
.other { background: #f3e6c4; }
tr.outcome-graded td.outcome { background: #dcefdc; }
td.outcome { background: #f6d5d5; }
td.name a { font-weight: 600; }
span.logs { display: block; font-size: 0.9em; }
span.reason { display: block; color: #555; font-size: 0.9em; }
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; color: #000; }
  .scroll { overflow: visible; }
  table.submissions { font-size: 7pt; }
  svg.chart { max-width: 100%; page-break-inside: avoid; break-inside: avoid; }
  h2 { break-after: avoid; page-break-after: avoid; }
  tr { break-inside: avoid; page-break-inside: avoid; }
  a { color: inherit; text-decoration: none; }
}
"""


def page(summary: Summary, folders: Folders) -> str:
    """The text of summary.html for `summary` (what summary.json holds) and
    `folders` (what each of its rows links). The caller writes it."""
    rows = summary.rows
    assert len(folders) == len(rows)
    parts = ['<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n',
             '<meta name="viewport" content="width=device-width, initial-scale=1">\n',
             '<meta http-equiv="Content-Security-Policy" content="%s">\n' % _text(POLICY),
             "<title>Class summary: %d submissions</title>\n" % len(rows),
             "<style>%s</style>\n</head>\n<body>\n" % STYLE,
             "<h1>Class summary: %d submissions</h1>\n" % len(rows)]
    parts += _outcomes(summary.statuses)
    parts += _histogram(rows)
    scored = sum(bool(row.tests) for row in rows)
    parts += _pass_rates("tests", "Pass rate per test", summary.tests, scored,
                         "of the %d submissions whose tests ran" % scored)
    if summary.deep is not None:
        checked = sum(bool(row.deep_tests) for row in rows)
        parts += _pass_rates("deep", "Pass rate per deep check", summary.deep.tests, checked,
                             "of the %d submissions whose deep checks ran" % checked)
    if summary.memory_checked:
        parts += _memory(rows)
    parts += _submissions(summary, folders)
    if summary.shared_emails:
        parts += _shared_emails(summary.shared_emails)
    parts.append("</body>\n</html>\n")
    return "".join(parts)


def _text(value: object) -> str:
    """`value` as HTML text, also fit for a quoted attribute: escaped, and
    written as Python writes the string where a character does not print."""
    if value is None:
        return ""
    text = value if isinstance(value, str) else str(value)
    if not text.isprintable():
        text = repr(text)
    return html.escape(text, quote=True)


def _href(name: str, inside: str = "") -> str:
    """A link relative to the output folder to the submission folder `name`
    (or to the file `inside` it): each byte of the name percent-encoded, so
    that no name leaves the folder nor reads as a scheme or a query."""
    link = urllib.parse.quote(os.fsencode(name), safe="") + "/" + \
        urllib.parse.quote(inside, safe="")
    return html.escape(link, quote=True)


def _percent(part: int, whole: int) -> float:
    return 0.0 if whole == 0 else 100.0 * part / whole


# ---------------------------------------------------------------------------
# Outcomes and scores
# ---------------------------------------------------------------------------

def _outcomes(statuses: Mapping[str, int]) -> list[str]:
    shown = list(OUTCOMES) + [NOT_GRADED] * (NOT_GRADED in statuses)
    shown += sorted(status for status in statuses if status not in shown)
    total = sum(statuses.values())
    lines = ['<section id="outcomes">\n<h2>Outcomes</h2>\n',
             '<table class="counts">\n<thead><tr><th>Outcome</th><th class="number">'
             'Submissions</th><th class="number">Share</th></tr></thead>\n<tbody>\n']
    for status in shown:
        count = statuses.get(status, 0)
        lines.append('<tr data-status="%s"><td>%s</td><td class="number count">%d</td>'
                     '<td class="number">%.0f%%</td></tr>\n'
                     % (_text(status), _text(status), count, _percent(count, total)))
    lines.append('</tbody>\n<tfoot><tr><th>All</th><td class="number" id="total">%d</td>'
                 '<td></td></tr></tfoot>\n</table>\n</section>\n' % total)
    return lines


def _histogram(rows: Sequence[Row]) -> list[str]:
    """The scores of the rows that have one (their `passed`), as columns
    from 0 to 15."""
    counts = dict.fromkeys(SCORES, 0)
    for row in rows:
        if row.passed is not None and row.passed in counts:
            counts[row.passed] += 1
    scored = sum(counts.values())
    highest = max(counts.values()) or 1
    width, height, top, bottom, left = 640, 180, 20, 30, 8
    step = (width - 2 * left) / len(counts)
    lines = ['<section id="scores">\n<h2>Scores</h2>\n',
             '<p class="note">Tests passed, of %d, by the %d submissions with a score.</p>\n'
             % (len(results_document.TEST_CODES), scored),
             '<svg class="chart" viewBox="0 0 %d %d" width="100%%" role="img" '
             'aria-labelledby="scores-title">\n<title id="scores-title">Histogram of the scores '
             'of %d submissions: %s</title>\n'
             % (width, height, scored, ", ".join("%d submissions scored %d" % (count, score)
                                                 for score, count in counts.items() if count))]
    for score, count in counts.items():
        bar = (height - top - bottom) * count / highest
        x = left + score * step
        lines.append('<g><title>Score %d: %d submissions</title>'
                     '<rect class="bar" x="%.1f" y="%.1f" width="%.1f" height="%.1f"/>'
                     '<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>'
                     '<text x="%.1f" y="%d" text-anchor="middle">%d</text></g>\n'
                     % (score, count, x + 2, height - bottom - bar, step - 4, bar,
                        x + step / 2, height - bottom - bar - 4, count if count else "",
                        x + step / 2, height - 10, score))
    lines.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#555"/>\n</svg>\n'
                 % (left, height - bottom, width - left, height - bottom))
    lines.append('<div class="scroll">\n<table class="figures" id="score-table">\n'
                 '<tbody><tr><th>Score</th>%s</tr>\n<tr><th>Submissions</th>%s</tr></tbody>\n'
                 '</table>\n'
                 '</div>\n</section>\n'
                 % ("".join('<th class="number">%d</th>' % score for score in counts),
                    "".join('<td class="number" data-score="%d">%d</td>' % (score, count)
                            for score, count in counts.items())))
    return lines


# ---------------------------------------------------------------------------
# Pass rates and memory findings
# ---------------------------------------------------------------------------

def _bar_chart(identifier: str, title: str,
               bars: Sequence[tuple[str, str, int, int]]) -> list[str]:
    """A horizontal bar chart: `bars` is a list of (label, tooltip, part,
    whole), each drawn as part/whole of the full width."""
    width, line, left = 800, 44, 4
    height = line * len(bars) + 8
    lines = ['<svg class="chart" viewBox="0 0 %d %d" width="100%%" role="img" '
             'aria-labelledby="%s-title">\n<title id="%s-title">%s</title>\n'
             % (width, height, identifier, identifier, _text(title))]
    full = width - 2 * left - 60
    for index, (label, tooltip, part, whole) in enumerate(bars):
        y = 4 + index * line
        share = _percent(part, whole)
        lines.append('<g><title>%s</title>'
                     '<text x="%d" y="%d">%s</text>'
                     '<rect class="rest" x="%d" y="%d" width="%d" height="16"/>'
                     '<rect class="bar" x="%d" y="%d" width="%.1f" height="16"/>'
                     '<text x="%d" y="%d" text-anchor="end">%.0f%%</text></g>\n'
                     % (_text(tooltip), left, y + 14, _text(label), left, y + 20, full,
                        left, y + 20, full * share / 100, width - left, y + 33, share))
    lines.append("</svg>\n")
    return lines


def _shortened(text: str) -> str:
    if len(text) <= BAR_LABEL_CHARACTERS:
        return text
    return text[:BAR_LABEL_CHARACTERS - 1] + "\u2026"


def _pass_rates(identifier: str, heading: str, tests: Sequence[DescribedTest], whole: int,
                note: str) -> list[str]:
    """The pass rate of each of `tests` (summary.json's list: code,
    description, passed), the weakest first; a tie keeps their order."""
    ranked = sorted(tests, key=lambda test: test.passed)
    lines = ['<section id="%s">\n<h2>%s</h2>\n<p class="note">Passed %s, the weakest first.'
             '</p>\n' % (identifier, heading, note)]
    bars = []
    for test in ranked:
        description = test.description or ""
        label = test.code + (" \u2014 " + _shortened(description) if description else "")
        bars.append((label, "%s: %s (%d of %d passed)" % (test.code, description,
                                                          test.passed, whole),
                     test.passed, whole))
    lines += _bar_chart(identifier + "-chart", heading + ", the weakest first", bars)
    lines.append('<table class="figures" id="%s-table">\n<thead><tr><th>Code</th>'
                 '<th>Description</th><th class="number">Passed</th><th class="number">Rate'
                 '</th></tr></thead>\n<tbody>\n' % identifier)
    for test in ranked:
        lines.append('<tr data-code="%s"><td>%s</td><td>%s</td><td class="number passed">%d'
                     '</td><td class="number">%.0f%%</td></tr>\n'
                     % (_text(test.code), _text(test.code), _text(test.description),
                        test.passed, _percent(test.passed, whole)))
    lines.append("</tbody>\n</table>\n</section>\n")
    return lines


def _memory(rows: Sequence[Row]) -> list[str]:
    """How many of the checked submissions with findings had memory errors,
    and how many leaked."""
    counted = [(row.memory.memory_errors, row.memory.leaked_bytes) for row in rows
               if row.memory is not None and row.memory.memory_errors is not None
               and row.memory.leaked_bytes is not None]
    findings = [("errors", "Had memory errors", sum(errors > 0 for errors, _ in counted)),
                ("leaks", "Leaked bytes", sum(leaked > 0 for _, leaked in counted))]
    lines = ['<section id="memory">\n<h2>Memory</h2>\n<p class="note">Of the %d submissions '
             'whose memory check gave findings.</p>\n' % len(counted)]
    lines += _bar_chart("memory-chart", "Memory findings of %d checked submissions"
                        % len(counted),
                        [(label, "%s: %d of %d" % (label, count, len(counted)), count,
                          len(counted)) for _, label, count in findings])
    lines.append('<table class="figures" id="memory-table">\n<thead><tr><th>Finding</th>'
                 '<th class="number">Submissions</th></tr></thead>\n<tbody>\n')
    for identifier, label, count in findings:
        lines.append('<tr data-finding="%s"><td>%s</td><td class="number count">%d</td></tr>\n'
                     % (identifier, label, count))
    lines.append("</tbody>\n</table>\n</section>\n")
    return lines


# ---------------------------------------------------------------------------
# The table of submissions
# ---------------------------------------------------------------------------

def _result_cell(result: Optional[str]) -> str:
    if result is None:
        return '<td class="result"></td>'
    kind = result if result in (results_document.PASSED, results_document.FAILED) else "other"
    return '<td class="result %s">%s</td>' % (kind, _text(result))


def _learner(row: Row) -> str:
    name = ", ".join(_text(part) for part in (row.learner.last_name, row.learner.first_name)
                     if part is not None)
    email = '<span class="email">%s</span>' % _text(row.learner.email) \
        if row.learner.email else ""
    return '<span class="learner-name">%s</span>%s' % (name, "<br>" + email if email else "")


def _submissions(summary: Summary, folders: Folders) -> list[str]:
    rows = summary.rows
    deep = summary.deep is not None
    memory = summary.memory_checked
    codes = results_document.TEST_CODES
    deep_codes = results_document.DEEP_CODES if deep else ()
    heads = "".join('<th class="code">%s</th>' % _text(code) for code in codes)
    if memory:
        heads += "".join('<th class="number">%s</th>' % _text(column)
                         for column, _ in MEMORY_COLUMNS)
    heads += "".join('<th class="code">%s</th>' % _text(code) for code in deep_codes)
    lines = ['<section id="submissions">\n<h2>Submissions</h2>\n<div class="scroll">\n'
             '<table class="submissions">\n<thead><tr><th>Submission</th><th>Learner</th>'
             '<th>Outcome</th><th class="number">Score</th>%s</tr></thead>\n<tbody>\n' % heads]
    for row, (name, logs) in zip(rows, folders):
        links = " ".join('<a href="%s">%s</a>' % (_href(name, log), _text(log))
                         for log in LOGS if log in logs)
        reason = '<span class="reason">%s</span>' % _text(row.reason) if row.reason else ""
        score = "" if row.passed is None else "%d" % row.passed
        cells = ['<tr class="outcome-%s">' % _text(row.status.replace(" ", "-")),
                 '<td class="name"><a href="%s">%s</a>%s</td>'
                 % (_href(name), _text(row.submission),
                    '<span class="logs">%s</span>' % links if links else ""),
                 '<td class="learner">%s</td>' % _learner(row),
                 '<td class="outcome">%s%s</td>' % (_text(row.status), reason),
                 '<td class="number score">%s</td>' % score]
        cells += [_result_cell(row.tests.get(code)) for code in codes]
        if memory:
            cells += ['<td class="number">%s</td>' % _text(row.memory_cell(field))
                      for _, field in MEMORY_COLUMNS]
        cells += [_result_cell(row.deep_tests.get(code)) for code in deep_codes]
        lines.append("".join(cells) + "</tr>\n")
    lines.append("</tbody>\n</table>\n</div>\n</section>\n")
    return lines


def _shared_emails(shared: Mapping[str, Sequence[str]]) -> list[str]:
    lines = ['<section id="shared-emails">\n<h2>Shared e-mail addresses</h2>\n'
             '<table class="figures">\n<thead><tr><th>Address</th><th>Submissions</th></tr>'
             '</thead>\n<tbody>\n']
    for email, names in shared.items():
        lines.append("<tr><td>%s</td><td>%s</td></tr>\n"
                     % (_text(email), ", ".join(_text(name) for name in names)))
    lines.append("</tbody>\n</table>\n</section>\n")
    return lines
