"""The runner's JUnit files as the real tools that consume them read them,
over a class of two learners (one with a deep failure, one whose store
crashes) and a learner whose file holds hostile text: junit-report-merger
folds a class's files into one that still validates against both schemas
and keeps each learner's suites apart; xunit-viewer prints each learner's
suites, their properties and each failed test's reason; junit-viewer shows
each section of each learner under a heading of its own, with the reasons;
and GitLab's reading of an element's text finds every reason. The three
tools come from npm (tests/consumers, installed by tests/support/
npm_tools.py): without node, npm or the registry each test that needs them
is skipped, saying why."""

import html.parser
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from unittest import mock

from e2e_support import REPOSITORY, RUNNER_COMPLETE, TIMEOUT, gitlab_reading
from junit_files_test import validation_errors
from results_test import xml_text

sys.path.insert(0, os.path.join(REPOSITORY, "tests", "support"))
import npm_tools  # noqa: E402

TOOL_SECONDS = 120
HOSTILE_EMAIL = b'h"<b>x</b>&\'\x01\x1b[31m\x7f\xc3\xa9\xff@example.org'
# (file, learner file, store fault, PR1_DEEP)
RUNS = [
    ("ann", b"ann@example.org\nSmith, Ann\nLinux\n", "REMOVE_KEEPS_GEOLOCATIONS", "yes"),
    ("bob", b"bob@example.org\nJones, Bob\nLinux\n", "CRASH_ON_DUPLICATE_PERSON", "no"),
    ("hostile", HOSTILE_EMAIL + b"\n<script>alert(1)</script>, ]]>&amp; \xe2\x82\nx\n",
     "FIND_SIX_FIELDS", "no"),
    # For junit-viewer, whose page embeds the names in a script of its own
    # unescaped, so that a name holding </script> ends it and the tool fails.
    ("marked", HOSTILE_EMAIL + b"\n<i>Lee</i>, ]]>&amp; 'Ann' \xe2\x82\nx\n", "FIND_SIX_FIELDS",
     "no"),
]
HOSTILE = xml_text(HOSTILE_EMAIL)
# What each suite of the class holds: (tests, failures, errors) and the
# codes that did not pass.
SUITES = {
    "ann@example.org.PR1": ((15, 2, 0), ["PR1_EX3_5", "PR1_EX3_6"]),
    "ann@example.org.DEEP": ((6, 2, 0), ["DEEP_REMOVE", "DEEP_RANDOM"]),
    "bob@example.org.PR1": ((15, 0, 9), ["PR1_EX2_6", "PR1_EX2_7", "PR1_EX2_8"] +
                            ["PR1_EX3_%d" % i for i in range(1, 7)]),
}
HOSTILE_SUITE = HOSTILE + ".PR1"
# The reason of a failed test: its line on standard error, "CODE: REASON".
REASON = re.compile(r"^([A-Z0-9_]+): (.*)$")


def code_of(name):
    return name.split(" ", 1)[0]


class ConsumedFiles(unittest.TestCase):
    """The JUnit file of each of RUNS, with the reasons and the programs
    that the run printed on standard error."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_consumers-")
        cls.files = {}
        cls.reasons = {}  # file: {code: reason}
        cls.details = {}  # file: {code: the lines below the reason}
        for name, learner, fault, deep in RUNS:
            home = os.path.join(cls.folder, "home-" + name)
            os.makedirs(os.path.join(home, "work"))
            with open(os.path.join(home, "README.txt"), "wb") as written:
                written.write(learner)
            junit = os.path.join(cls.folder, name + ".xml")
            env = {key: value for key, value in os.environ.items() if not key.startswith("PR1_")}
            env.update(PR1_JUNIT=junit, PR1_DEEP=deep, TEST_STORE_FAULT=fault)
            done = subprocess.run([RUNNER_COMPLETE, "--no-wait"], cwd=os.path.join(home, "work"),
                                  env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=TIMEOUT)
            assert done.returncode == 0, done.stderr
            cls.files[name] = junit
            cls.reasons[name], cls.details[name] = cls.reasons_in(done.stderr.decode())

    @staticmethod
    def reasons_in(stderr):
        """{code: reason} and {code: the indented lines below it} of a run's
        standard error."""
        reasons, details, current = {}, {}, None
        for line in stderr.splitlines():
            matched = REASON.match(line)
            if matched and matched.group(1) != "warning":
                current = matched.group(1)
                reasons[current], details[current] = matched.group(2), ""
            elif current is not None and (line.startswith("    ") or not line):
                details[current] += line + "\n"
            else:
                current = None
        return reasons, details

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def expected_reason(self, name, code):
        """The text an element of file `name` holds for the failed test
        `code`: the reason, and the program below it after a blank line."""
        reason, details = self.reasons[name][code], self.details[name][code].rstrip("\n")
        return reason + ("\n\n" + details + "\n" if details else "")


class GitlabReading(ConsumedFiles):
    """GitLab's parser, which needs no tool of npm's to be read the same way."""

    def test_gitlab_reads_each_reason_and_the_program_from_the_text(self):
        for name in ("ann", "bob", "hostile"):
            root = ElementTree.parse(self.files[name]).getroot()
            for classname, test, status, shown in gitlab_reading(root):
                code = code_of(test)
                with self.subTest(file=name, test=code):
                    self.assertEqual(classname.rsplit(".", 1)[1], code.split("_")[0])
                    if code not in self.reasons[name]:
                        self.assertEqual((status, shown), ("success", None))
                        continue
                    self.assertIn(status, ("failed", "error"))
                    self.assertEqual(shown, self.expected_reason(name, code))


class JUnitConsumers(ConsumedFiles):
    def setUp(self):
        self.tools = npm_tools.tools()

    def run_tool(self, name, *arguments, cwd=None):
        done = subprocess.run([npm_tools.command(self.tools, name), *arguments],
                              cwd=cwd or self.folder, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TOOL_SECONDS,
                              env=dict(os.environ, NO_COLOR="1", FORCE_COLOR="0"))
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        return done.stdout.decode()

    def class_folder(self, *names):
        """A folder of its own holding the JUnit files `names`."""
        folder = tempfile.mkdtemp(prefix="class-", dir=self.folder)
        for name in names:
            shutil.copy(self.files[name], folder)
        return folder

    # -- junit-report-merger -------------------------------------------------

    def merge(self, *names):
        merged = os.path.join(tempfile.mkdtemp(prefix="merged-", dir=self.folder), "merged.xml")
        said = self.run_tool("jrm", merged, *[self.files[name] for name in names])
        self.assertEqual(said, "Done. %d files processed.\n" % len(names))
        return merged

    def test_the_merger_keeps_each_learners_suites_valid_and_apart(self):
        merged = self.merge("ann", "bob")
        if shutil.which("xmllint") is not None:
            self.assertEqual(validation_errors(merged), [])
        root = ElementTree.parse(merged).getroot()
        self.assertEqual([root.get(count) for count in ("tests", "failures", "errors")],
                         ["36", "4", "9"])
        self.assertIsNone(root.get("skipped"))
        suites = root.findall("testsuite")
        self.assertEqual([suite.get("name") for suite in suites], list(SUITES))
        for suite in suites:
            name = suite.get("name")
            with self.subTest(suite=name):
                counts, failed = SUITES[name]
                self.assertEqual(tuple(int(suite.get(count))
                                       for count in ("tests", "failures", "errors")), counts)
                # The learner's properties stay first, in their own suite.
                self.assertEqual(suite[0].tag, "properties")
                self.assertEqual([element.tag for element in suite].count("properties"), 1)
                emails = [item.get("value") for item in suite.iter("property")
                          if item.get("name") == "email"]
                self.assertEqual(emails, [name.rsplit(".", 1)[0]])
                cases = suite.findall("testcase")
                self.assertEqual({case.get("classname") for case in cases}, {name})
                self.assertEqual([code_of(case.get("name")) for case in cases
                                  if len(case)], failed)
        if shutil.which("xmllint") is None:
            self.skipTest("needs xmllint (Debian's libxml2-utils), not installed: the merged "
                          "file was not validated")

    def test_a_merge_with_hostile_learner_text_stays_valid(self):
        merged = self.merge("hostile", "ann")
        root = ElementTree.parse(merged).getroot()
        self.assertEqual([suite.get("name") for suite in root.findall("testsuite")],
                         [HOSTILE_SUITE, "ann@example.org.PR1", "ann@example.org.DEEP"])
        self.assertEqual([item.get("value") for item in root.iter("property")
                          if item.get("name") == "email"][0], HOSTILE)
        if shutil.which("xmllint") is None:
            self.skipTest("needs xmllint (Debian's libxml2-utils), not installed: the merged "
                          "file was not validated")
        self.assertEqual(validation_errors(merged), [])

    # -- xunit-viewer ---------------------------------------------------------

    def xunit_viewer(self, results):
        """What xunit-viewer prints of `results` (a file or a folder):
        {suite: {"properties": {name: value}, "tests": [(mark, name,
        [message lines])]}} in its order, and its closing counts."""
        page = os.path.join(tempfile.mkdtemp(prefix="xunit-", dir=self.folder), "index.html")
        printed = self.run_tool("xunit-viewer", "-r", results, "-c", "-n", "-C", "false",
                                "-o", page)
        self.assertEqual(printed.splitlines()[-1], "Written to: %s" % page)
        suites, counts, suite, test = {}, None, None, None
        for line in printed.splitlines()[:-1]:
            if re.match(r"^ \S", line):
                suite = suites.setdefault(line[1:], {"properties": {}, "tests": []})
                test = None
            elif re.match(r"^\d+ [a-z]+(, \d+ [a-z]+)*$", line):
                counts = {word: int(number) for number, word in
                          (part.split(" ") for part in line.split(", "))}
            elif suite is not None and re.match(r"^     [^ ] .* time=[0-9.]+$", line):
                test = (line[5], line[7:line.rindex(" time=")], [])
                suite["tests"].append(test)
            elif test is not None and line.startswith("       - "):
                test[2].append(line[len("       - "):])
            elif suite is not None and test is None and re.match(r"^     [^ =]+=", line):
                key, _, value = line[5:].partition("=")
                suite["properties"][key] = value
        return suites, counts

    def check_xunit_suites(self, suites):
        self.assertEqual(sorted(suites), sorted(SUITES))
        for name, (counts, failed) in SUITES.items():
            with self.subTest(suite=name):
                shown = suites[name]
                learner = "ann" if name.startswith("ann") else "bob"
                self.assertEqual(shown["properties"]["email"], name.rsplit(".", 1)[0])
                tests = shown["tests"]
                self.assertEqual(len(tests), counts[0])
                marks = [mark for mark, _, _ in tests]
                self.assertEqual((marks.count("✗"), marks.count("!")), counts[1:])
                for mark, test, messages in tests:
                    code = code_of(test)
                    if mark == "✓":
                        self.assertNotIn(code, failed)
                        continue
                    # The text's first line, then the message: the reason, twice.
                    reason = self.reasons[learner][code]
                    self.assertEqual(messages, [reason, reason], code)

    def test_xunit_viewer_shows_each_learners_suites_with_their_reasons(self):
        suites, counts = self.xunit_viewer(self.class_folder("ann", "bob"))
        self.assertEqual(list(suites), ["ann@example.org.DEEP", "ann@example.org.PR1",
                                        "bob@example.org.PR1"])
        self.check_xunit_suites(suites)
        self.assertEqual(counts, {"passed": 23, "failure": 4, "error": 9})
        # Names show the code and the description.
        names = [test for _, test, _ in suites["ann@example.org.DEEP"]["tests"]]
        self.assertIn("DEEP_REMOVE A removed person is gone, with its geolocations only", names)

    def test_xunit_viewer_reads_the_merged_file_the_same_way(self):
        suites, counts = self.xunit_viewer(self.merge("ann", "bob"))
        self.check_xunit_suites(suites)
        self.assertEqual(counts, {"passed": 23, "failure": 4, "error": 9})

    def test_xunit_viewer_shows_hostile_learner_text_as_the_file_holds_it(self):
        suites, counts = self.xunit_viewer(self.class_folder("hostile"))
        self.assertEqual(list(suites), [HOSTILE_SUITE])
        self.assertEqual(suites[HOSTILE_SUITE]["properties"]["email"], HOSTILE)
        self.assertEqual(suites[HOSTILE_SUITE]["properties"]["last_name"],
                         "<script>alert(1)</script>")
        self.assertEqual(counts, {"passed": 14, "failure": 1})

    # -- junit-viewer ---------------------------------------------------------

    def junit_viewer(self, folder):
        page = os.path.join(tempfile.mkdtemp(prefix="junit-viewer-", dir=self.folder),
                            "page.html")
        said = self.run_tool("junit-viewer", "--results=" + folder, "--save=" + page)
        self.assertEqual(said, "Wrote to:  %s\n" % page)
        reader = JunitViewerPage()
        with open(page, encoding="utf-8") as drawn:
            reader.feed(drawn.read())
        return reader.suites

    def test_junit_viewer_shows_each_section_of_each_learner_apart(self):
        suites = self.junit_viewer(self.class_folder("ann", "bob"))
        self.assertEqual(sorted(suites), sorted(SUITES))
        for name, (counts, failed) in SUITES.items():
            with self.subTest(suite=name):
                learner = "ann" if name.startswith("ann") else "bob"
                shown = suites[name]
                self.assertEqual(shown["properties"].get("email"), name.rsplit(".", 1)[0])
                self.assertEqual(len(shown["tests"]), counts[0])
                states = [state for state, _, _ in shown["tests"]]
                self.assertEqual((states.count("failure"), states.count("error")), counts[1:])
                for state, test, messages in shown["tests"]:
                    code = code_of(test)
                    if state == "passed":
                        self.assertNotIn(code, failed)
                        continue
                    # It shows the text alone: the reason comes first.
                    (message,) = messages
                    self.assertTrue(message.startswith(self.reasons[learner][code] +
                                                       ("\n\n" if code.startswith("DEEP") else "")),
                                    (code, message[:300]))

    def test_junit_viewer_counts_a_hostile_learners_tests(self):
        # junit-viewer writes names into its page unescaped, so the suite's
        # name is whatever the markup in it makes of it: one suite still.
        (shown,) = self.junit_viewer(self.class_folder("marked")).values()
        self.assertEqual(shown["properties"].get("email"), HOSTILE)
        self.assertEqual([(state, code_of(test)) for state, test, _ in shown["tests"]
                          if state != "passed"], [("failure", "PR1_EX3_1")])
        self.assertEqual(len(shown["tests"]), 15)


class NpmTools(unittest.TestCase):
    """Where the tools cannot be had, the tests that need them skip and say why."""

    def test_without_node_the_tools_skip_naming_what_is_missing(self):
        with tempfile.TemporaryDirectory() as empty:
            with mock.patch.dict(os.environ, {"PATH": empty}):
                with self.assertRaises(unittest.SkipTest) as raised:
                    npm_tools.tools()
        self.assertEqual(str(raised.exception),
                         "needs node and npm (Debian's nodejs and npm), not installed")

    def test_without_a_registry_the_tools_skip_saying_why_and_at_once_again(self):
        if npm_tools.missing_node():
            self.skipTest("needs node and npm (Debian's nodejs and npm), not installed")
        with tempfile.TemporaryDirectory() as folder:
            # A registry on a port of this machine where nothing listens,
            # and a cache of its own that holds nothing.
            env = {"PR1_NPM_TOOLS": os.path.join(folder, "tools"),
                   "npm_config_registry": "http://127.0.0.1:9/",
                   "npm_config_cache": os.path.join(folder, "cache"),
                   "npm_config_fetch_retry_mintimeout": "100",
                   "npm_config_fetch_retry_maxtimeout": "200"}
            with mock.patch.dict(os.environ, env):
                for attempt in ("first", "again"):
                    with self.subTest(attempt=attempt):
                        started = time.monotonic()
                        with self.assertRaises(unittest.SkipTest) as raised:
                            npm_tools.tools()
                        self.assertTrue(str(raised.exception).startswith(
                            "npm could not install the test tools of tests/consumers "
                            "(no registry?): "), str(raised.exception))
                self.assertLess(time.monotonic() - started, 1.0)
                self.assertFalse(os.path.exists(npm_tools.command(env["PR1_NPM_TOOLS"],
                                                                  "jrm")))


class JunitViewerPage(html.parser.HTMLParser):
    """junit-viewer's page as it draws it: {suite: {"properties": {name:
    value}, "tests": [(state, name, [messages])]}}. The page holds each
    name and message as HTML (it does not escape them), so a message is
    its text, whatever elements it opened."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.suites = {}
        self.reading = None  # what the text read now is: "suite", "test", "message", ...
        self.text = ""
        self.suite = None
        self.test = None
        self.cells = []

    def handle_starttag(self, tag, attributes):
        classes = (dict(attributes).get("class") or "").split()
        if tag == "div":
            # Several messages stand each in a div of their own inside one.
            if "test__message" in classes and self.test is not None:
                self.start("message")
        elif tag == "span" and "suite__name" in classes:
            self.start("suite")
            self.test = None
        elif tag == "button" and "test__name" in classes and self.suite is not None:
            state = next(word for word in classes if word.startswith("test--"))[len("test--"):]
            self.test = (state, None, [])
        elif tag == "span" and self.test is not None and self.test[1] is None \
                and "u-pull-left" in classes:
            self.start("test")
        elif tag == "td" and self.suite is not None:
            self.start("cell")

    def start(self, reading):
        self.reading, self.text = reading, ""

    def handle_data(self, data):
        if self.reading is not None:
            self.text += data

    def handle_endtag(self, tag):
        if tag == "div" and self.reading == "message":
            self.test[2].append(self.text.strip("\n "))
            self.reading = None
        elif tag == "span" and self.reading == "suite":
            self.suite = self.suites.setdefault(self.text.strip(), {"properties": {},
                                                                     "tests": []})
            self.reading = None
        elif tag == "span" and self.reading == "test":
            self.test = (self.test[0], self.text.strip(), self.test[2])
            self.suite["tests"].append(self.test)
            self.reading = None
        elif tag == "td" and self.reading == "cell":
            self.cells.append(self.text.strip())
            self.reading = None
            if len(self.cells) == 2:
                self.suite["properties"][self.cells[0]] = self.cells[1]
                self.cells = []


if __name__ == "__main__":
    unittest.main()
