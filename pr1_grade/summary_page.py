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

Charts carry their text: the histogram is an SVG with a <title>, each of
its columns one of its own, and each bar of the other charts is an SVG with
its <title> beside its label and share as text; a table beside each chart
gives the same numbers. The layout has no fixed width (viewport meta,
percent widths, SVG scaled by its viewBox, text that stays text at every
width), so that it reads on a phone and on paper (@media print).

It is made to be read with assistive technology and a keyboard, as axe-core
checks it: everything inside one <main>, a <caption> on every table, header
cells with their scope (each row of submissions headed by its name), links
at least 24 pixels square, and each table that can scroll sideways in a
region of its own that takes the focus and names what it holds. The page
has no width cap: the submissions table scrolls inside its region with its
names held in place, and its columns start with each row's outcome and
score, so that a phone shows them beside the name.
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
body { font: 15px/1.4 system-ui, sans-serif; margin: 0; padding: 0 1.5em 1.5em;
       color: #1a1a1a; background: #fff; }
h1 { font-size: 1.5em; margin: 0.8em 0 0.2em; }
h2 { font-size: 1.15em; margin: 1.6em 0 0.4em; border-bottom: 1px solid #ccc; }
p.note { color: #555; margin: 0.2em 0 0.6em; max-width: 50em; }
table { border-collapse: collapse; margin: 0.4em 0; }
caption { text-align: left; font-weight: 600; padding: 0.2em 0; }
th, td { border: 1px solid #ccc; padding: 0.15em 0.4em; text-align: left;
         vertical-align: top; }
tbody th { font-weight: normal; }
td.number, th.number { text-align: right; font-variant-numeric: tabular-nums; }
table.counts { min-width: 40%; }
table.figures { font-size: 0.9em; }
table.figures td:not(.number) { overflow-wrap: anywhere; }
figure.chart { margin: 0.4em 0; max-width: 60em; }
figure.chart figcaption { font-weight: 600; margin-bottom: 0.3em; }
svg.histogram { display: block; width: 100%; height: auto; max-width: 32em; }
svg.histogram text { font: 14px system-ui, sans-serif; fill: #1a1a1a; }
.chart .bar { fill: #3b6ea8; }
.chart .rest { fill: #e3e8ee; }
ol.bars { list-style: none; margin: 0; padding: 0; }
ol.bars li { display: grid; grid-template-columns: 1fr 3.5em; column-gap: 0.5em;
             margin: 0 0 0.45em; font-size: 0.9em; }
ol.bars .label { grid-column: 1 / span 2; overflow-wrap: anywhere; }
ol.bars svg { display: block; width: 100%; height: 1em; align-self: center; }
ol.bars .share { text-align: right; font-variant-numeric: tabular-nums; }
.scroll { overflow-x: auto; max-width: 100%; }
.scroll:focus { outline: 2px solid #3b6ea8; outline-offset: 2px; }
table.submissions { font-size: 0.85em; border-collapse: separate; border-spacing: 0; }
table.submissions th, table.submissions td { border-width: 0 1px 1px 0; }
table.submissions tr > :first-child { border-left-width: 1px; }
table.submissions thead th { border-top-width: 1px; }
table.submissions th.code { writing-mode: vertical-rl; transform: rotate(180deg);
                            white-space: nowrap; font-weight: normal; }
table.submissions th.name { position: sticky; left: 0; z-index: 1; background: #fff;
                            max-width: 14em; overflow-wrap: anywhere; }
table.submissions thead th:first-child { position: sticky; left: 0; z-index: 2;
                                         background: #fff; }
td.outcome { min-width: 7em; max-width: 16em; }
td.learner { min-width: 8em; max-width: 16em; overflow-wrap: anywhere; }
td.result { text-align: center; white-space: nowrap; padding: 0.15em 0.25em; }
.OK { background: #dcefdc; }
.FAIL { background: #f6d5d5; }
.other { background: #f3e6c4; }
tr.outcome-graded td.outcome { background: #dcefdc; }
td.outcome { background: #f6d5d5; }
th.name a { font-weight: 600; }
th.name a, span.logs a { display: inline-block; min-width: 24px; min-height: 24px;
                         line-height: 24px; }
span.logs { display: block; font-size: 0.9em; }
span.logs a { margin-right: 0.5em; }
span.status { display: block; }
span.reason { display: block; color: #555; font-size: 0.9em; }
@media (max-width: 40em) {
  body { font-size: 14px; padding: 0 0.75em 1em; }
  table.submissions th.name { max-width: 8.5em; }
  td.outcome { min-width: 6em; max-width: 9em; }
}
@media print {
  body { padding: 0; font-size: 10pt; color: #000; }
  .scroll { overflow: visible; }
  table.submissions { font-size: 7pt; }
  table.submissions th.name { position: static; }
  figure.chart, svg.histogram { max-width: 100%; page-break-inside: avoid; break-inside: avoid; }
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
             "<style>%s</style>\n</head>\n<body>\n<main>\n" % STYLE,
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
    parts.append("</main>\n</body>\n</html>\n")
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


def _scroll_region(caption_id: str, table: str) -> str:
    """`table` inside a region that scrolls it sideways where the page is
    narrower: the region takes the focus, so that a keyboard scrolls it,
    and is named by the table's caption `caption_id`."""
    return ('<div class="scroll" role="region" tabindex="0" aria-labelledby="%s">\n%s</div>\n'
            % (caption_id, table))


# ---------------------------------------------------------------------------
# Outcomes and scores
# ---------------------------------------------------------------------------

def _outcomes(statuses: Mapping[str, int]) -> list[str]:
    shown = list(OUTCOMES) + [NOT_GRADED] * (NOT_GRADED in statuses)
    shown += sorted(status for status in statuses if status not in shown)
    total = sum(statuses.values())
    lines = ['<section id="outcomes">\n<h2>Outcomes</h2>\n',
             '<table class="counts">\n<caption>Submissions of each outcome</caption>\n'
             '<thead><tr><th scope="col">Outcome</th><th scope="col" class="number">'
             'Submissions</th><th scope="col" class="number">Share</th></tr></thead>\n<tbody>\n']
    for status in shown:
        count = statuses.get(status, 0)
        lines.append('<tr data-status="%s"><th scope="row">%s</th><td class="number count">%d'
                     '</td><td class="number">%.0f%%</td></tr>\n'
                     % (_text(status), _text(status), count, _percent(count, total)))
    lines.append('</tbody>\n<tfoot><tr><th scope="row">All</th><td class="number" id="total">'
                 '%d</td><td></td></tr></tfoot>\n</table>\n</section>\n' % total)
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
    # Narrow, so that its labels still read at a phone's width; the style
    # caps how far it grows.
    width, height, top, bottom, left = 400, 170, 22, 30, 8
    step = (width - 2 * left) / len(counts)
    lines = ['<section id="scores">\n<h2>Scores</h2>\n',
             '<p class="note">Tests passed, of %d, by the %d submissions with a score.</p>\n'
             % (len(results_document.TEST_CODES), scored),
             '<figure class="chart">\n'
             '<svg class="histogram" viewBox="0 0 %d %d" width="100%%" role="img" '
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
    lines.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#555"/>\n</svg>\n</figure>\n'
                 % (left, height - bottom, width - left, height - bottom))
    table = ('<table class="figures" id="score-table">\n'
             '<caption id="score-table-caption">Submissions per score</caption>\n'
             '<tbody><tr><th scope="row">Score</th>%s</tr>\n'
             '<tr><th scope="row">Submissions</th>%s</tr></tbody>\n</table>\n'
             % ("".join('<th scope="col" class="number">%d</th>' % score for score in counts),
                "".join('<td class="number" data-score="%d">%d</td>' % (score, count)
                        for score, count in counts.items())))
    lines.append(_scroll_region("score-table-caption", table) + "</section>\n")
    return lines


# ---------------------------------------------------------------------------
# Pass rates and memory findings
# ---------------------------------------------------------------------------

def _bar_chart(identifier: str, title: str,
               bars: Sequence[tuple[str, str, int, int]]) -> list[str]:
    """A list of horizontal bars: `bars` is a list of (label, tooltip,
    part, whole), each drawn as part/whole of the full width. Labels and
    shares are text, so that they keep their size at any width; each bar is
    an SVG whose <title> is its tooltip."""
    lines = ['<figure class="chart" id="%s">\n<figcaption id="%s-title">%s</figcaption>\n'
             '<ol class="bars">\n' % (identifier, identifier, _text(title))]
    for index, (label, tooltip, part, whole) in enumerate(bars):
        share = _percent(part, whole)
        lines.append('<li><span class="label">%s</span>'
                     '<svg viewBox="0 0 100 10" preserveAspectRatio="none" width="100%%" '
                     'role="img" aria-labelledby="%s-bar-%d"><title id="%s-bar-%d">%s</title>'
                     '<rect class="rest" width="100" height="10"/>'
                     '<rect class="bar" width="%.1f" height="10"/></svg>'
                     '<span class="share">%.0f%%</span></li>\n'
                     % (_text(label), identifier, index, identifier, index, _text(tooltip),
                        share, share))
    lines.append("</ol>\n</figure>\n")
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
    lines.append('<table class="figures" id="%s-table">\n<caption>%s, in figures</caption>\n'
                 '<thead><tr><th scope="col">Code</th><th scope="col">Description</th>'
                 '<th scope="col" class="number">Passed</th><th scope="col" class="number">Rate'
                 '</th></tr></thead>\n<tbody>\n' % (identifier, heading))
    for test in ranked:
        lines.append('<tr data-code="%s"><th scope="row">%s</th><td>%s</td>'
                     '<td class="number passed">%d</td><td class="number">%.0f%%</td></tr>\n'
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
    lines.append('<table class="figures" id="memory-table">\n'
                 '<caption>Memory findings, in figures</caption>\n<thead><tr>'
                 '<th scope="col">Finding</th><th scope="col" class="number">Submissions</th>'
                 '</tr></thead>\n<tbody>\n')
    for identifier, label, count in findings:
        lines.append('<tr data-finding="%s"><th scope="row">%s</th><td class="number count">%d'
                     '</td></tr>\n' % (identifier, label, count))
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
    """The table of submissions: each row headed by the submission's name,
    with its links, then its outcome and score, which a phone shows beside
    the name, then the learner and a cell per test."""
    rows = summary.rows
    deep = summary.deep is not None
    memory = summary.memory_checked
    codes = results_document.TEST_CODES
    deep_codes = results_document.DEEP_CODES if deep else ()
    heads = "".join('<th scope="col" class="code">%s</th>' % _text(code) for code in codes)
    if memory:
        heads += "".join('<th scope="col" class="code">%s</th>' % _text(column)
                         for column, _ in MEMORY_COLUMNS)
    heads += "".join('<th scope="col" class="code">%s</th>' % _text(code) for code in deep_codes)
    lines = ['<table class="submissions">\n'
             '<caption id="submissions-caption">Each submission: its outcome, score, learner '
             'and tests</caption>\n'
             '<thead><tr><th scope="col">Submission</th><th scope="col">Outcome</th>'
             '<th scope="col" class="number">Score</th><th scope="col">Learner</th>%s</tr>'
             '</thead>\n<tbody>\n' % heads]
    for row, (name, logs) in zip(rows, folders):
        links = " ".join('<a href="%s">%s</a>' % (_href(name, log), _text(log))
                         for log in LOGS if log in logs)
        reason = '<span class="reason">%s</span>' % _text(row.reason) if row.reason else ""
        score = "" if row.passed is None else "%d" % row.passed
        cells = ['<tr class="outcome-%s">' % _text(row.status.replace(" ", "-")),
                 '<th scope="row" class="name"><a href="%s">%s</a>%s</th>'
                 % (_href(name), _text(row.submission),
                    '<span class="logs">%s</span>' % links if links else ""),
                 '<td class="outcome"><span class="status">%s</span>%s</td>'
                 % (_text(row.status), reason),
                 '<td class="number score">%s</td>' % score,
                 '<td class="learner">%s</td>' % _learner(row)]
        cells += [_result_cell(row.tests.get(code)) for code in codes]
        if memory:
            cells += ['<td class="number">%s</td>' % _text(row.memory_cell(field))
                      for _, field in MEMORY_COLUMNS]
        cells += [_result_cell(row.deep_tests.get(code)) for code in deep_codes]
        lines.append("".join(cells) + "</tr>\n")
    lines.append("</tbody>\n</table>\n")
    return ['<section id="submissions">\n<h2>Submissions</h2>\n',
            _scroll_region("submissions-caption", "".join(lines)), "</section>\n"]


def _shared_emails(shared: Mapping[str, Sequence[str]]) -> list[str]:
    lines = ['<section id="shared-emails">\n<h2>Shared e-mail addresses</h2>\n'
             '<table class="figures">\n<caption>E-mail addresses that more than one submission '
             'gives</caption>\n<thead><tr><th scope="col">Address</th><th scope="col">'
             'Submissions</th></tr></thead>\n<tbody>\n']
    for email, names in shared.items():
        lines.append('<tr><th scope="row">%s</th><td>%s</td></tr>\n'
                     % (_text(email), ", ".join(_text(name) for name in names)))
    lines.append("</tbody>\n</table>\n</section>\n")
    return lines
