"""summary.html, the page that `pr1_grade collect` writes beside the
gradebook: well-formed, counting what summary.json counts, showing learner
text as text and fetching nothing, as read by a strict parser and as a real
browser (headless chromium) opens it from disk."""

import html.parser
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zlib
from unittest import mock

import submissions
from collect_test import CollectCase, battery
from deep_test import DEEP, deep_battery, deep_junit, deep_status
from grade_support import TESTS, BatchCase, grade, needs, read_json
from memory_check_test import FOUND_ONE, checked_status, junit, leaks

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import gradebook  # noqa: E402
from pr1_grade import safe_files  # noqa: E402
from pr1_grade import summary_page  # noqa: E402

HOSTILE_NAME = "<script>alert(1)</script><img src=x onerror=alert(2)>"
# A folder name may hold markup and quotes too, though no slash.
HOSTILE_FOLDER = "evil <i onmouseover=alert(3)>\"&'"
BROWSER_SECONDS = 60
VOID_ELEMENTS = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                 "source", "track", "wbr"}
OUTCOMES = ["graded", "build failed", "no library", "timed out", "crashed", "rejected"]


# ---------------------------------------------------------------------------
# Reading a page strictly
# ---------------------------------------------------------------------------

class Node:
    def __init__(self, tag, attributes, parent):
        self.tag = tag
        self.attributes = attributes
        self.parent = parent
        self.children = []  # Nodes and strings, in order

    def text(self):
        return "".join(child if isinstance(child, str) else child.text()
                       for child in self.children)

    def walk(self):
        yield self
        for child in self.children:
            if isinstance(child, Node):
                yield from child.walk()

    def find(self, tag=None, **attributes):
        """The nodes below this one (itself included) of `tag` whose
        attributes hold `attributes` (class_ for class: a word of it)."""
        found = []
        for node in self.walk():
            if tag is not None and node.tag != tag:
                continue
            wanted = dict(attributes)
            classes = wanted.pop("class_", None)
            if classes is not None and classes not in node.attributes.get("class", "").split():
                continue
            if all(node.attributes.get(name) == value for name, value in wanted.items()):
                found.append(node)
        return found

    def one(self, tag=None, **attributes):
        found = self.find(tag, **attributes)
        assert len(found) == 1, "%d <%s %r> elements" % (len(found), tag, attributes)
        return found[0]


class StrictParser(html.parser.HTMLParser):
    """Reads a page into Nodes and lists each fault of its form: an element
    closed out of order or never, an end tag without its start, an
    attribute twice, a "<" or a bare "&" in text."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.root = Node("#document", {}, None)
        self.current = self.root
        self.errors = []
        self.doctype = None

    def handle_decl(self, declaration):
        self.doctype = declaration

    def handle_starttag(self, tag, attributes):
        names = [name for name, _ in attributes]
        if len(names) != len(set(names)):
            self.errors.append("<%s> has an attribute twice: %s" % (tag, names))
        node = Node(tag, {name: value or "" for name, value in attributes}, self.current)
        self.current.children.append(node)
        if tag not in VOID_ELEMENTS:
            self.current = node

    def handle_startendtag(self, tag, attributes):
        self.handle_starttag(tag, attributes)
        if tag not in VOID_ELEMENTS:
            self.current = self.current.parent

    def handle_endtag(self, tag):
        if tag in VOID_ELEMENTS:
            self.errors.append("</%s> closes a void element" % tag)
        elif self.current.tag != tag:
            self.errors.append("</%s> where <%s> is open" % (tag, self.current.tag))
        else:
            self.current = self.current.parent

    def handle_data(self, data):
        if "<" in data or "&" in data:
            self.errors.append("unescaped text %r" % data[:60])
        self.current.children.append(data)

    def handle_entityref(self, name):
        self.current.children.append(html.unescape("&%s;" % name))

    def handle_charref(self, name):
        self.current.children.append(html.unescape("&#%s;" % name))


def parsed(text, doctype=True):
    """The document Node of the page `text`, which must be well-formed (and
    begin with <!DOCTYPE html> unless `doctype` is false: a browser's DOM
    has none)."""
    parser = StrictParser()
    parser.feed(text)
    parser.close()
    if parser.current is not parser.root:
        parser.errors.append("<%s> is never closed" % parser.current.tag)
    if doctype and (parser.doctype is None or parser.doctype.lower() != "doctype html"):
        parser.errors.append("no <!DOCTYPE html>: %r" % parser.doctype)
    if parser.errors:
        raise AssertionError("not well-formed:\n" + "\n".join(parser.errors))
    return parser.root


def active_content(document):
    """Whatever in the page could run or fetch: script elements, event
    handlers, src attributes, embedded objects, and addresses that are not
    relative (a scheme or a //) in a link or in the style sheet."""
    found = []
    for node in document.walk():
        if node.tag in ("script", "iframe", "object", "embed", "img", "link", "base", "form",
                        "image", "use", "foreignobject"):
            found.append("<%s>" % node.tag)
        for name, value in node.attributes.items():
            if name.startswith("on") or name in ("src", "srcset", "xlink:href", "action",
                                                 "formaction", "background", "poster"):
                found.append("%s=%r on <%s>" % (name, value, node.tag))
            if name == "href" and (value.startswith("//") or
                                   urllib.parse.urlsplit(value).scheme):
                found.append("href=%r" % value)
            if name == "http-equiv" and value.lower() == "refresh":
                found.append("a refresh")
        if node.tag == "style":
            sheet = node.text().lower()
            for mark in ("url(", "@import", "//", "http:", "https:", "data:"):
                if mark in sheet:
                    found.append("%s in the style sheet" % mark)
    return found


def outcome_counts(document):
    return {row.attributes["data-status"]: int(row.one("td", class_="count").text())
            for row in document.one("section", id="outcomes").find("tr")
            if "data-status" in row.attributes}


def score_counts(document):
    return {int(cell.attributes["data-score"]): int(cell.text())
            for cell in document.one("table", id="score-table").find("td")}


def passed_counts(document, table):
    """[(code, passed)] of a pass-rate table, in the page's order."""
    return [(row.attributes["data-code"], int(row.one("td", class_="passed").text()))
            for row in document.one("table", id=table).find("tr")
            if "data-code" in row.attributes]


def histogram(rows):
    counts = dict.fromkeys(range(16), 0)
    for entry in rows:
        if entry["passed"] is not None:
            counts[entry["passed"]] += 1
    return counts


def weakest_first(tests):
    """summary.json's tests in the page's order: fewest passed first, a
    tie in the battery's order."""
    return [(test["code"], test["passed"])
            for test in sorted(tests, key=lambda test: test["passed"])]


def elements(node):
    """The elements right below `node`, without its text."""
    return [child for child in node.children if isinstance(child, Node)]


def submission_rows(document):
    return document.one("table", class_="submissions").one("tbody").find("tr")


def shown_name(row):
    """The submission's name as a row of the table shows it: its first link,
    in the row's header cell."""
    return row.one("th", class_="name").find("a")[0].text()


def read_page(out):
    with open(os.path.join(out, "summary.html"), "rb") as page:
        return page.read().decode("utf-8")


# ---------------------------------------------------------------------------
# The browser
# ---------------------------------------------------------------------------

def browser(page, *options):
    """Runs headless chromium over the file `page` with `options`, in a
    profile of its own; answers its standard output. The whole process
    group goes on the way out, whatever happened."""
    with tempfile.TemporaryDirectory(prefix="pr1_grade-chromium-") as profile:
        process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--disable-extensions", "--hide-scrollbars",
             "--user-data-dir=" + profile] + list(options) + ["file://" + page],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, env=dict(os.environ, HOME=profile))
        try:
            output, errors = process.communicate(timeout=BROWSER_SECONDS)
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    if process.returncode != 0:
        raise AssertionError("chromium exited with %d: %s" % (process.returncode,
                                                               errors.decode()[-2000:]))
    return output.decode("utf-8")


def png_pixels(data):
    """(width, height, the distinct pixels) of an 8-bit RGB or RGBA PNG,
    its scanlines unfiltered."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    position, chunks = 8, []
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        chunks.append((kind, data[position + 8:position + 8 + length]))
        position += 12 + length
    kind, header = chunks[0]
    assert kind == b"IHDR"
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", header)
    assert (depth, interlace) == (8, 0) and colour in (2, 6), (depth, colour, interlace)
    size = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunk for kind, chunk in chunks if kind == b"IDAT"))
    stride = width * size
    previous = bytearray(stride)
    pixels = set()
    for line in range(height):
        start = line * (stride + 1)
        kind, current = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = current[i - size] if i >= size else 0
            up = previous[i]
            corner = previous[i - size] if i >= size else 0
            if kind == 1:
                current[i] = (current[i] + left) & 0xFF
            elif kind == 2:
                current[i] = (current[i] + up) & 0xFF
            elif kind == 3:
                current[i] = (current[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                              (abs(guess - corner), 2, corner))[2]
                current[i] = (current[i] + nearest) & 0xFF
        pixels.update(bytes(current[i:i + size]) for i in range(0, stride, size * 7))
        previous = current
    return width, height, pixels


# ---------------------------------------------------------------------------
# A graded class
# ---------------------------------------------------------------------------

def make(folder, name, learner=None, library=True, **made):
    target = os.path.join(folder, name)
    os.makedirs(target)
    if library:
        submissions.library(target, **made)
    if learner is not None:
        submissions.learner(target, learner)


# (name, how it is made)
CLASS = [
    ("complete", dict(learner=("evil@example.com\n%s, Eve\n" % HOSTILE_NAME).encode())),
    ("crashes_in_store", dict(fault="CRASH_ON_DUPLICATE_PERSON")),
    ("does_not_compile", dict(extra={"broken.cpp": submissions.DOES_NOT_COMPILE})),
    ("finds_six_fields", dict(fault="FIND_SIX_FIELDS")),
    (HOSTILE_FOLDER, dict(library=False, learner=b"x@example.com\nLast, First\n")),
]


@needs("bwrap")
class SummaryPage(BatchCase):
    """The page of a batch over generated submissions."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-summary-page-")
        cls.out = os.path.join(cls.folder, "out")
        for name, made in CLASS:
            make(os.path.join(cls.folder, "submissions"), name, **made)
        cls.done = grade("batch", os.path.join(cls.folder, "submissions"), "--out", cls.out,
                         "-j", len(CLASS), "--test-timeout", 1, "--run-timeout", 30)

    def setUp(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.summary = read_json(os.path.join(self.out, "summary.json"))

    def page_path(self):
        return os.path.join(self.out, "summary.html")

    def test_the_page_is_well_formed_and_holds_nothing_that_runs_or_fetches(self):
        document = parsed(read_page(self.out))
        self.assertEqual(active_content(document), [])
        self.assertEqual([node.attributes["id"] for node in document.find("section")],
                         ["outcomes", "scores", "tests", "submissions"])
        head = document.one("head")
        self.assertEqual(head.one("meta", name="viewport").attributes["content"],
                         "width=device-width, initial-scale=1")
        policy = head.one("meta", **{"http-equiv": "Content-Security-Policy"})
        self.assertIn("default-src 'none'", policy.attributes["content"])
        self.assertIn("@media print", head.one("style").text())
        for chart in document.find("svg"):
            with self.subTest(chart=chart.attributes.get("aria-labelledby")):
                self.assertEqual(chart.attributes["width"], "100%")
                self.assertRegex(chart.attributes["viewbox"], r"^0 0 \d+ \d+$")
                self.assertTrue(chart.children and chart.find("title"))

    def test_the_counts_are_those_of_summary_json(self):
        document = parsed(read_page(self.out))
        self.assertEqual(self.summary["statuses"],
                         {"graded": 3, "build failed": 1, "no library": 1})
        self.assertEqual(outcome_counts(document),
                         dict(dict.fromkeys(OUTCOMES, 0), **self.summary["statuses"]))
        self.assertEqual(list(outcome_counts(document)), OUTCOMES)
        self.assertEqual(score_counts(document), histogram(self.summary["submissions"]))
        self.assertEqual(passed_counts(document, "tests-table"),
                         weakest_first(self.summary["tests"]))
        rows = submission_rows(document)
        self.assertEqual([(shown_name(row),
                           row.one("td", class_="score").text()) for row in rows],
                         [(entry["submission"], "" if entry["passed"] is None
                           else str(entry["passed"])) for entry in self.summary["submissions"]])
        complete = rows[[entry["submission"] for entry in self.summary["submissions"]]
                        .index("complete")]
        self.assertEqual([cell.text() for cell in complete.find("td", class_="result")],
                         ["OK"] * len(TESTS))

    def test_the_hostile_name_is_text(self):
        text = read_page(self.out)
        document = parsed(text)
        self.assertIn(HOSTILE_NAME + ", Eve",
                      [node.text() for node in document.find("span", class_="learner-name")])
        self.assertIn(HOSTILE_FOLDER, [node.text() for node in document.find("a")])
        self.assertNotIn("<script", text)
        self.assertNotIn("<img", text)
        self.assertNotIn("<i ", text)

    def test_each_name_links_its_own_folder_and_logs(self):
        rows = submission_rows(parsed(read_page(self.out)))
        self.assertEqual(len(rows), len(CLASS))
        for row in rows:
            links = [node.attributes["href"] for node in row.one("th", class_="name").find("a")]
            name = shown_name(row)
            with self.subTest(name=name):
                self.assertEqual(urllib.parse.unquote_to_bytes(links[0]),
                                 os.fsencode(name) + b"/")
                for link in links:
                    self.assertTrue(os.path.exists(os.path.join(
                        self.out, os.fsdecode(urllib.parse.unquote_to_bytes(link)))), link)
                logs = {os.path.basename(urllib.parse.unquote(link)) for link in links[1:]}
                present = set(os.listdir(os.path.join(self.out, name))) & set(summary_page.LOGS)
                self.assertEqual(logs, present)

    @needs("chromium")
    def test_the_browser_reads_the_same_counts_and_the_name_as_text(self):
        document = parsed(browser(self.page_path(), "--dump-dom"), doctype=False)
        self.assertEqual(outcome_counts(document),
                         dict(dict.fromkeys(OUTCOMES, 0), **self.summary["statuses"]))
        self.assertEqual(score_counts(document), histogram(self.summary["submissions"]))
        self.assertEqual(passed_counts(document, "tests-table"),
                         weakest_first(self.summary["tests"]))
        self.assertIn(HOSTILE_NAME + ", Eve",
                      [node.text() for node in document.find("span", class_="learner-name")])
        self.assertEqual([node.tag for node in document.walk()
                          if node.tag in ("script", "img", "i")], [])

    @needs("chromium")
    def test_the_browser_draws_a_page_of_the_size_asked(self):
        for width, height in [(1280, 900), (390, 844)]:
            with self.subTest(width=width, height=height):
                with tempfile.TemporaryDirectory(prefix="pr1_grade-shot-") as shots:
                    shot = os.path.join(shots, "page.png")
                    browser(self.page_path(), "--screenshot=" + shot,
                            "--window-size=%d,%d" % (width, height))
                    with open(shot, "rb") as image:
                        drawn_width, drawn_height, pixels = png_pixels(image.read())
                self.assertEqual((drawn_width, drawn_height), (width, height))
                self.assertGreater(len(pixels), 2)


# ---------------------------------------------------------------------------
# Output folders made by hand
# ---------------------------------------------------------------------------

def passing(count):
    """Outcomes where the first `count` tests of the battery passed."""
    return {code: "OK" for code in TESTS[:count]}


class SummaryPageColumns(CollectCase):
    """collect's page over output folders made by hand."""

    def collected(self):
        grade("collect", self.path("out"))
        return parsed(read_page(self.path("out"))), read_json(self.path("out", "summary.json"))

    def write(self, name, file_name, data):
        with open(self.path("out", name, file_name), "wb") as written:
            written.write(data)

    def test_without_deep_or_memory_gradings_their_charts_and_columns_are_absent(self):
        self.submission("a", self.status("graded"), battery({"email": "a@x"}, passing(3)))
        document, _ = self.collected()
        self.assertEqual([node.attributes["id"] for node in document.find("section")],
                         ["outcomes", "scores", "tests", "submissions"])
        heads = [node.text() for node in
                 document.one("table", class_="submissions").one("thead").find("th")]
        self.assertEqual(heads, ["Submission", "Outcome", "Score", "Learner"] + TESTS)

    def test_deep_and_memory_gradings_get_their_charts_and_columns(self):
        self.submission("deep_and_checked", deep_status("graded", memory=True),
                        deep_battery({"email": "c@x"}, passing(1), {code: "OK" for code in DEEP}))
        self.write("deep_and_checked", "junit.xml",
                   deep_junit({"PR1_EX3_1": ("error", FOUND_ONE)},
                              properties=leaks(PR1_EX2_8="40")))
        self.submission("deep_only", deep_status("graded"),
                        deep_battery({"email": "d@x"}, passing(15), {"DEEP_FREE": "OK"}))
        self.submission("checked_leaking", checked_status("graded", 0, 8),
                        battery({"email": "l@x"}, passing(15)))
        self.write("checked_leaking", "junit.xml", junit(properties=leaks(PR1_EX1_1="8")))
        self.submission("checked_clean", checked_status("graded", 0, 0),
                        battery({"email": "k@x"}, passing(15)))
        self.write("checked_clean", "junit.xml", junit(properties=leaks(PR1_EX1_1="0")))
        self.submission("checked_unbuilt", dict(checked_status("build failed"), run_seconds=None))
        self.submission("plain", self.status("graded"), battery({"email": "p@x"}, passing(2)))

        document, summary = self.collected()

        self.assertEqual([node.attributes["id"] for node in document.find("section")],
                         ["outcomes", "scores", "tests", "deep", "memory", "submissions"])
        self.assertEqual(passed_counts(document, "deep-table"),
                         weakest_first(summary["deep_tests"]))
        self.assertEqual(dict(passed_counts(document, "deep-table")),
                         {code: 1 + (code == "DEEP_FREE") for code in DEEP})
        # Of the four checked submissions with findings: one had errors, two leaked.
        self.assertEqual({row.attributes["data-finding"]: int(row.one("td", class_="count").text())
                          for row in document.one("table", id="memory-table").find("tr")
                          if "data-finding" in row.attributes},
                         {"errors": 1, "leaks": 2})
        self.assertIn("of the 3 submissions whose memory check gave findings",
                      document.one("section", id="memory").text().lower())
        table = document.one("table", class_="submissions")
        self.assertEqual([node.text() for node in table.one("thead").find("th")],
                         ["Submission", "Outcome", "Score", "Learner"] + TESTS +
                         ["memory errors", "leaked bytes"] + DEEP)
        cells = {shown_name(row):
                 [cell.text() for cell in row.find("td")][3 + len(TESTS):]
                 for row in submission_rows(document)}
        self.assertEqual(cells["deep_and_checked"], ["1", "40"] + ["OK"] * 6)
        self.assertEqual(cells["checked_unbuilt"], ["", ""] + [""] * 6)
        self.assertEqual(cells["deep_only"], ["", ""] + ["FAIL"] * 3 + ["OK"] + ["FAIL"] * 2)

    def test_every_table_has_its_caption_header_scopes_and_a_landmark(self):
        """What a screen reader needs of the page, read without a browser:
        everything under one <main>, a caption on each table, the scope of
        each header cell, each submission's row headed by its name, and
        each sideways-scrolling region focusable and named by its table."""
        self.submission("a", self.status("graded", {"email": "same@x"}),
                        battery({"email": "same@x"}, passing(3)))
        self.submission("b", self.status("no library", {"email": "same@x"}, ran=False))
        self.write("a", "build.log", b"log\n")
        document, _ = self.collected()
        (main,) = elements(document.one("body"))
        self.assertEqual(main.tag, "main")
        self.assertEqual([node.attributes["id"] for node in main.find("section")],
                         ["outcomes", "scores", "tests", "submissions", "shared-emails"])
        for table in main.find("table"):
            with self.subTest(table=table.attributes.get("id") or table.attributes["class"]):
                self.assertEqual(elements(table)[0].tag, "caption")
                self.assertTrue(table.one("caption").text().strip())
                for head in table.find("th"):
                    in_head = any(node is head for section in table.find("thead")
                                  for node in section.walk())
                    self.assertIn(head.attributes.get("scope"),
                                  ("col",) if in_head else ("row", "col"), head.text())
        for row in submission_rows(document):
            first = elements(row)[0]
            self.assertEqual((first.tag, first.attributes.get("scope")), ("th", "row"))
            self.assertEqual(first.attributes["class"], "name")
        captions = {node.attributes.get("id") for node in document.find("caption")}
        regions = document.find("div", class_="scroll")
        self.assertEqual(len(regions), 2)
        for region in regions:
            self.assertEqual((region.attributes["role"], region.attributes["tabindex"]),
                             ("region", "0"))
            self.assertIn(region.attributes["aria-labelledby"], captions)
            self.assertEqual(region.one("caption").attributes["id"],
                             region.attributes["aria-labelledby"])

    def test_not_graded_is_counted_only_where_present(self):
        self.submission("a", self.status("no library", ran=False))
        document, _ = self.collected()
        self.assertEqual(list(outcome_counts(document)), OUTCOMES)
        os.makedirs(self.path("out", "never_ran"))
        document, summary = self.collected()
        self.assertEqual(outcome_counts(document),
                         dict(dict.fromkeys(OUTCOMES, 0), **{"no library": 1, "not graded": 1}))
        self.assertEqual(list(outcome_counts(document)), OUTCOMES + ["not graded"])
        self.assertEqual(document.one("td", id="total").text(), "2")
        self.assertEqual(summary["statuses"], {"no library": 1, "not graded": 1})

    def test_the_weakest_test_comes_first_and_ties_keep_the_batterys_order(self):
        # 3 submissions: the first k tests passed by each, k = 15, 5 and 1.
        for name, count in [("a", 15), ("b", 5), ("c", 1)]:
            self.submission(name, self.status("graded"), battery({"email": None}, passing(count)))
        document, summary = self.collected()
        expected = [(code, 1) for code in TESTS[5:]] + [(code, 2) for code in TESTS[1:5]] + \
            [(TESTS[0], 3)]
        self.assertEqual(passed_counts(document, "tests-table"), expected)
        self.assertEqual(weakest_first(summary["tests"]), expected)
        self.assertEqual(score_counts(document), dict(histogram(summary["submissions"])))
        self.assertEqual({score: count for score, count in score_counts(document).items()
                          if count}, {1: 1, 5: 1, 15: 1})

    def test_learner_text_in_every_field_adds_no_element(self):
        """A page whose every text is hostile has exactly the elements and
        attributes of the same page with plain text."""
        hostile = ['<script>alert(1)</script>', '"><b onclick=x>', "'><svg onload=x>",
                   "&amp; &lt;", "</td></tr></table>", "<!--", "]]>", "javascript:alert(1)"]

        def fill(texts, folder):
            os.makedirs(self.path(folder))
            for index, text in enumerate(texts):
                name = "s%d" % index
                target = os.path.join(self.path(folder), name)
                os.makedirs(target)
                learner = {"email": text, "last_name": text, "first_name": text}
                with open(os.path.join(target, "status.json"), "w") as record:
                    json.dump({"status": "graded", "reason": text, "learner": learner,
                               "run_seconds": 0.5}, record)
                document = battery(learner, {"PR1_EX1_1": "OK", "PR1_EX2_1": text},
                                   descriptions={code: text for code in TESTS})
                with open(os.path.join(target, "results.json"), "w") as written:
                    json.dump(document, written)
                failing = os.path.join(self.path(folder), "t%d" % index)
                os.makedirs(failing)
                with open(os.path.join(failing, "status.json"), "w") as record:
                    json.dump({"status": text, "reason": text, "learner": learner,
                               "run_seconds": None}, record)
            grade("collect", self.path(folder))
            return read_page(self.path(folder))

        def shape(text):
            document = parsed(text)
            self.assertEqual(active_content(document), [])
            return [(node.tag, sorted(node.attributes)) for node in document.walk()]

        plain = fill(["plain%d" % index for index in range(len(hostile))], "plain")
        awkward = fill(hostile, "hostile")
        self.assertEqual(shape(awkward), shape(plain))
        document = parsed(awkward)
        self.assertEqual(sorted({node.text() for node in document.find("span", class_="email")}),
                         sorted(hostile))
        self.assertEqual(set(outcome_counts(document)), set(OUTCOMES) | set(hostile))

    def test_links_percent_encode_every_byte_of_the_name(self):
        names = [b"a b", b"100%", b"q?x=1#top", b"\xff\xfe", b"line\nbreak", b"caf\xc3\xa9",
                 b"..x", b"-dash", b"http:x", b"\\back"]
        for name in names:
            self.submission(os.fsdecode(name), self.status("no library", ran=False))
        document, summary = self.collected()
        rows = submission_rows(document)
        self.assertEqual(len(rows), len(names))
        links = {}
        for row in rows:
            anchor = row.one("th", class_="name").find("a")[0]
            links[urllib.parse.unquote_to_bytes(anchor.attributes["href"])] = anchor.attributes
            self.assertRegex(anchor.attributes["href"], r"^[A-Za-z0-9_.~%-]+/$")
            self.assertEqual(urllib.parse.urlsplit(anchor.attributes["href"]).scheme, "")
        self.assertEqual(sorted(links), sorted(name + b"/" for name in names))
        shown = [shown_name(row) for row in rows]
        self.assertIn("\\xff\\xfe", shown)
        self.assertIn(repr("line\nbreak"), shown)
        self.assertIn("caf\u00e9", shown)

    def test_a_link_in_place_of_the_page_is_replaced_not_followed(self):
        self.submission("a", self.status("no library", ran=False))
        os.makedirs(self.path("elsewhere"))
        with open(self.path("elsewhere", "summary.html"), "w") as kept:
            kept.write("kept\n")
        os.symlink(self.path("elsewhere", "summary.html"), self.path("out", "summary.html"))
        self.collected()
        self.assertFalse(os.path.islink(self.path("out", "summary.html")))
        with open(self.path("elsewhere", "summary.html")) as kept:
            self.assertEqual(kept.read(), "kept\n")
        self.assertNotIn("summary.html" + safe_files.PARTIAL, os.listdir(self.path("out")))


# ---------------------------------------------------------------------------
# Accessibility and layout, as axe-core and a browser's geometry see them
# ---------------------------------------------------------------------------

# The battery's own descriptions, whose lengths the charts must hold.
DESCRIPTIONS = dict(zip(TESTS, [
    "Read version information.", "Initialize the API data structure", "Load data from file",
    "Add an entry with invalid type", "Add a person entry with invalid format",
    "Add a geoposition entry with invalid format", "Add a duplicated person",
    "Add a duplicated geoposition", "Remove all data", "Find an exixting person",
    "Find a non exixting person", "Get geoplocation from an exixting person",
    "Get geoplocation from a non exixting person", "Remove an exixting person",
    "Remove a non exixting person"]))
# (width, height) of a laptop, a desktop and a phone.
VIEWPORTS = [(1280, 800), (1920, 1080), (390, 844)]
DESKTOPS = (1280, 1920)
# The smallest chart label that still reads, in CSS pixels.
SMALLEST_LABEL = 12
CHECK_PAGE = os.path.join(submissions.REPOSITORY, "tests", "consumers", "check_page.js")
PAGE_SECONDS = 180


def png_size(data):
    """(width, height) of a PNG, from its header."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "no PNG"
    return struct.unpack(">II", data[16:24])


def inside(box, outer):
    """Whether `box` lies, left to right, within `outer` (both boxes of the
    check's geometry, or an outer (left, right))."""
    left, right = outer if isinstance(outer, tuple) else (outer["left"], outer["right"])
    return box is not None and box["left"] >= left - 0.5 and box["right"] <= right + 0.5


@needs("chromium")
class SummaryPageAccess(unittest.TestCase):
    """A class of every outcome, long names, learner markup, logs, memory
    checks and deep checks, whose page axe-core checks in Chromium at a
    laptop's, a desktop's and a phone's width, with the target-size rule;
    the same runs measure where the page draws what a reader must see."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(submissions.REPOSITORY, "tests", "support"))
        import npm_tools
        tools = npm_tools.tools()
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-page-access-")
        out = os.path.join(cls.folder, "out")
        for name, status, reason, learner, passed, logs in [
                ("ann_smith", "graded", "", ("ann.smith@students.example.org", "Smith", "Ann"),
                 14, ("build.log", "run.log")),
                ("bob_jones_with_a_rather_long_folder_name", "graded", "",
                 ("bob@example.org", "Jones", "Bob"), 9, ("build.log", "run.log")),
                ("carla", "build failed", "the compiler exited with status 1",
                 ("carla.martinez-gonzalez@example.org", "Mart\u00ednez Gonz\u00e1lez",
                  "Carla"), None, ("build.log",)),
                ("dan", "no library", "no contacts/src with a .cpp file",
                 ("dan@example.org", "Dan", "D"), None, ()),
                ("eve", "timed out", "the whole run passed its limit of 30 seconds",
                 ("eve@example.org", HOSTILE_NAME, "Eve"), None, ("build.log", "run.log")),
                ("fay", "graded", "", ("fay@example.org", "Fay", "F"), 1, ("build.log",)),
                ("gus", "crashed", "the runner ended with signal 9 (Killed)",
                 ("gus@example.org", "Gus", "G"), None, ("build.log", "run.log")),
                (HOSTILE_FOLDER, "rejected", "the submission holds 2001 files, more than the "
                 "2000 that the grader reads", None, None, ())]:
            folder = os.path.join(out, name)
            os.makedirs(folder)
            person = None if learner is None else dict(zip(("email", "last_name",
                                                            "first_name"), learner))
            record = dict(status=status, reason=reason, learner=person,
                          run_seconds=None if passed is None else 0.5)
            if passed is not None:
                document = battery(person, passing(passed), descriptions=DESCRIPTIONS)
                with open(os.path.join(folder, "results.json"), "w") as written:
                    json.dump(document, written)
            for log in logs:
                with open(os.path.join(folder, log), "w") as written:
                    written.write("log\n")
            with open(os.path.join(folder, "status.json"), "w") as written:
                json.dump(record, written)
        # One deep and memory-checked grading: the table's widest form.
        folder = os.path.join(out, "hal_deep_and_checked")
        os.makedirs(folder)
        with open(os.path.join(folder, "status.json"), "w") as written:
            json.dump(dict(deep_status("graded", memory=True),
                           learner={"email": "hal@example.org"}), written)
        with open(os.path.join(folder, "results.json"), "w") as written:
            json.dump(deep_battery({"email": "hal@example.org", "last_name": "Hal",
                                    "first_name": "H"}, passing(13), {"DEEP_FIND": "OK"}),
                      written)
        with open(os.path.join(folder, "junit.xml"), "wb") as written:
            written.write(deep_junit(properties=leaks(PR1_EX2_8="40")))
        done = grade("collect", out)
        assert done.returncode == 0, done.stderr
        cls.summary = read_json(os.path.join(out, "summary.json"))
        # The weakest test first, as the page ranks them.
        cls.weakest = weakest_first(cls.summary["tests"])[0][0]
        settings = {"page": os.path.join(out, "summary.html"), "chromium": shutil.which("chromium"),
                    "shots": cls.folder, "viewports": VIEWPORTS, "weakest": cls.weakest}
        checked = subprocess.run(["node", CHECK_PAGE, json.dumps(settings)],
                                 env=dict(os.environ, NODE_PATH=os.path.join(tools,
                                                                             "node_modules")),
                                 stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=PAGE_SECONDS)
        assert checked.returncode == 0, checked.stderr.decode(errors="replace")[-3000:]
        cls.checked = {view["width"]: view for view in json.loads(checked.stdout)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_axe_finds_no_serious_or_critical_violation_at_any_width(self):
        for width, view in self.checked.items():
            with self.subTest(width=width):
                self.assertEqual(view["axe"]["version"], "4.14.1")
                found = [(rule["id"], rule["impact"], rule["targets"][:3])
                         for rule in view["axe"]["violations"]]
                self.assertEqual([rule for rule in found if rule[1] in ("serious", "critical")],
                                 [])
                # Every part of the page in a landmark, under one <main>.
                self.assertEqual([rule for rule in found
                                  if rule[0] in ("region", "landmark-one-main")], [])

    def test_the_weakest_tests_column_shows_beside_the_names_at_desktop_widths(self):
        self.assertEqual(self.weakest, "PR1_EX3_6")
        for width in DESKTOPS:
            geometry = self.checked[width]["geometry"]
            region = geometry["region"]
            seen = (max(region["left"], 0), min(region["right"], width))
            with self.subTest(width=width):
                self.assertTrue(inside(geometry["weakestHead"], seen), geometry["weakestHead"])
                for row in geometry["rows"]:
                    self.assertTrue(inside(row["weakest"], seen), row)
                    self.assertGreaterEqual(row["weakest"]["left"], row["name"]["right"] - 0.5)

    def test_each_row_shows_its_name_status_and_score_at_every_width(self):
        for width, view in self.checked.items():
            geometry = view["geometry"]
            region = geometry["region"]
            seen = (max(region["left"], 0), min(region["right"], width))
            with self.subTest(width=width):
                # The page itself never scrolls sideways; only the table's region may.
                self.assertLessEqual(geometry["pageWidth"], width)
                self.assertEqual(len(geometry["rows"]), len(self.summary["submissions"]))
                for row in geometry["rows"]:
                    for part in ("name", "status", "score"):
                        self.assertTrue(inside(row[part], seen), (part, row))
                    # Neither stands under the name's column, which stays in place.
                    self.assertGreaterEqual(row["status"]["left"], row["name"]["right"] - 0.5)
                    self.assertGreaterEqual(row["score"]["left"], row["name"]["right"] - 0.5)
                self.assertEqual([(round(box["left"]), round(box["right"]))
                                  for box in geometry["scrolledNames"]],
                                 [(round(row["name"]["left"]), round(row["name"]["right"]))
                                  for row in geometry["rows"]])

    def test_a_phone_scrolls_the_table_in_its_region_and_reads_the_charts(self):
        self.assertTrue(self.checked[390]["geometry"]["regionScrolls"])
        for width, view in self.checked.items():
            with self.subTest(width=width):
                self.assertGreaterEqual(view["geometry"]["smallestLabel"], SMALLEST_LABEL)

    def test_each_width_has_its_screenshot_of_the_whole_page(self):
        for width, view in self.checked.items():
            with self.subTest(width=width):
                with open(view["shot"], "rb") as shot:
                    drawn_width, drawn_height = png_size(shot.read(24))
                self.assertEqual(drawn_width, width)
                self.assertGreater(drawn_height, dict(VIEWPORTS)[width])


# ---------------------------------------------------------------------------
# A large class
# ---------------------------------------------------------------------------

LARGE_CLASS = 1000
STATUS_CYCLE = ["graded"] * 6 + ["build failed", "no library", "timed out", "crashed",
                                 "rejected"]


class SummaryPageScale(CollectCase):
    """A class of a thousand made-up folders."""

    def setUp(self):
        super().setUp()
        for index in range(LARGE_CLASS):
            status = STATUS_CYCLE[index % len(STATUS_CYCLE)]
            learner = {"email": "s%d@example.com" % index, "last_name": "Last %d" % index,
                       "first_name": "<b>%d</b>" % index}
            document = None
            if status == "graded":
                document = battery(learner, passing(index % 16))
            self.submission("submission_%04d" % index,
                            self.status(status, learner, ran=status == "graded"), document)

    def test_the_page_is_written_in_under_a_second_and_opens(self):
        spent = []
        made = summary_page.page

        def timed(*arguments):
            started = time.monotonic()
            text = made(*arguments)
            spent.append(time.monotonic() - started)
            return text

        with mock.patch.object(summary_page, "page", timed):
            gradebook.collect(self.path("out"))
        self.assertEqual(len(spent), 1)
        self.assertLess(spent[0], 1.0)

        started = time.monotonic()
        done = grade("collect", self.path("out"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLess(time.monotonic() - started, 5.0)

        summary = read_json(self.path("out", "summary.json"))
        document = parsed(read_page(self.path("out")))
        self.assertEqual(len(submission_rows(document)), LARGE_CLASS)
        self.assertEqual(outcome_counts(document), summary["statuses"])
        self.assertEqual(score_counts(document), histogram(summary["submissions"]))

    @needs("chromium")
    def test_the_browser_opens_the_large_page(self):
        grade("collect", self.path("out"))
        summary = read_json(self.path("out", "summary.json"))
        document = parsed(browser(self.path("out", "summary.html"), "--dump-dom"), doctype=False)
        self.assertEqual(len(submission_rows(document)), LARGE_CLASS)
        self.assertEqual(outcome_counts(document), summary["statuses"])
        self.assertEqual(passed_counts(document, "tests-table"), weakest_first(summary["tests"]))


if __name__ == "__main__":
    unittest.main()
