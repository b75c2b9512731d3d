"""`pr1_grade collect` over output folders made by hand, and the learner
file read by the runner's rules for submissions the runner never read."""

import json
import os
import subprocess
import sys
import unittest

from grade_support import GRADER, HEADER, RUNNER, TESTS, GradeCase, csv_line, gradebook_bytes, \
    gradebook_rows, grade, read_json

sys.path.insert(0, os.path.dirname(os.path.dirname(GRADER)))
from pr1_grade import learner_file  # noqa: E402
from pr1_grade.records import Learner  # noqa: E402

E = "\ufffd"
# (learner file, e-mail, last name, first name)
LEARNER_FILES = [
    (b"", None, None, None),
    (b"a@b", "a@b", None, None),
    (b"a@b\n", "a@b", None, None),
    (b"a@b\r\nLast, First\r\n", "a@b", "Last", "First"),
    (b"a@b\nLast,First", "a@b", "Last", "First"),
    (b"a@b\nLast,    First  Second \n", "a@b", "Last", "First  Second "),
    (b"a@b\nLast, First, Second\n", "a@b", "Last", "First, Second"),
    (b"a@b\n, First\n", "a@b", "", "First"),
    (b"a@b\nLast, \r\n", "a@b", "Last", ""),
    # Without a comma the whole line, its break included, is the first name.
    (b"a@b\nOnly One\n", "a@b", None, "Only One\n"),
    (b"a@b\nOnly One\r\nmore\n", "a@b", None, "Only One\r\n"),
    (b"a@b\nOnly One", "a@b", None, "Only One"),
    # A line ends at a NUL byte; a lone carriage return ends no line.
    (b"a@\0hidden\nLast\0, First\n", "a@", None, "Last"),
    (b"a\rb@c\nL, F\n", "a", "L", "F"),
    # Each byte outside well-formed UTF-8 is one U+FFFD.
    (b"\xff@b\nL\xc3\xa9a, \xe2\x82\n", E + "@b", "L\u00e9a", E * 2),
    (b"\xc0\xaf\n\xed\xa0\x80, \xf4\x90\x80\x80 \xf0\x9f\x98\x80\n", E * 2, E * 3,
     E * 4 + " \U0001F600"),
    (b"x\n\xe0\x80\x80, \xf0\x8f\xbf\xbf\n", "x", E * 3, E * 4),
]


class LearnerFile(GradeCase):
    def test_the_fields_follow_the_runners_rules(self):
        for content, email, last, first in LEARNER_FILES:
            with self.subTest(content=content):
                self.assertEqual(learner_file.parse(content),
                                 Learner(email=email, last_name=last, first_name=first))

    @unittest.skipUnless(RUNNER, "needs PR1_RUNNER, a built pr1_runner")
    def test_the_runner_reads_every_file_alike(self):
        os.makedirs(self.path("work"))
        for content, _, _, _ in LEARNER_FILES:
            with self.subTest(content=content):
                with open(self.path("README.txt"), "wb") as readme:
                    readme.write(content)
                subprocess.run([RUNNER, "--out", "r.json", "--no-wait"], cwd=self.path("work"),
                               stdin=subprocess.DEVNULL, capture_output=True, check=True,
                               timeout=60)
                learner = read_json(self.path("work", "r.json"))["learner"]
                self.assertEqual(
                    learner_file.parse(content).to_json(),
                    {field: learner[field] for field in ["email", "last_name", "first_name"]})

    def test_only_the_first_mib_of_the_file_is_read(self):
        head = b"a@b\nLast, First\n"
        for size, kept in [(learner_file.MAX_BYTES, learner_file.MAX_BYTES),
                           (3 * learner_file.MAX_BYTES, learner_file.MAX_BYTES),
                           (len(head), len(head))]:
            with self.subTest(size=size):
                with open(self.path("README.txt"), "wb") as readme:
                    readme.write(head + b"x" * (size - len(head)))
                content = learner_file.read_bytes(self.path("README.txt"))
                self.assertEqual((len(content), content[:len(head)]), (kept, head))
                self.assertEqual(learner_file.read(self.path("README.txt")),
                                 Learner(email="a@b", last_name="Last", first_name="First"))

    def test_a_link_or_a_fifo_in_place_of_the_file_is_not_read(self):
        os.symlink("/etc/hostname", self.path("link"))
        os.mkfifo(self.path("fifo"))
        for name in ["link", "fifo", "missing"]:
            with self.subTest(name=name):
                self.assertIsNone(learner_file.read(self.path(name)))
                self.assertIsNone(learner_file.read_bytes(self.path(name)))


def battery(learner, outcomes=None, descriptions=None, **totals):
    """A results document as the judge writes one: each of the fifteen tests
    in order, FAIL unless `outcomes` (code: result) says otherwise, described
    as `descriptions` (code: text; default "about CODE" for each); the counts
    are the tests' where `totals` does not give them."""
    outcomes = outcomes or {}
    tests = []
    for code in TESTS:
        test = {"code": code, "result": outcomes.get(code, "FAIL")}
        if descriptions is None or code in descriptions:
            test["description"] = "about " + code if descriptions is None else descriptions[code]
        tests.append(test)
    passed = sum(test["result"] == "OK" for test in tests)
    failed = sum(test["result"] == "FAIL" for test in tests)
    counted = dict({"total": len(tests), "passed": passed, "failed": failed}, **totals)
    counted["sections"] = [{"code": "PR1", "title": "t", "tests": tests}]
    return {"learner": learner, "results": counted}


def cells(results, others=""):
    """The fifteen test cells of a row: `results` maps codes to their cell,
    every other code gets `others`."""
    return [results.get(code, others) for code in TESTS]


README = {"email": "r@x", "last_name": "Readme", "first_name": "Only"}
VICTIM = {"email": "v@x", "last_name": "Victim", "first_name": "Vera"}


def _tests_of(document):
    return document["results"]["sections"][0]["tests"]


def _changed(change, **totals):
    """A document of the victim's, one test passed, changed by `change`."""
    document = battery(VICTIM, {"PR1_EX1_1": "OK"}, descriptions={"PR1_EX1_1": "forged"},
                       **totals)
    change(document)
    return document


def _keep(_):
    pass


def _drop(field):
    return lambda document: document["results"].pop(field)


def _add_tests(*tests):
    return lambda document: _tests_of(document).extend(tests)


def _set_test(index, **fields):
    return lambda document: _tests_of(document)[index].update(fields)


def _set_results(value):
    return lambda document: document.update(results=value)


# Documents that the judge cannot have written: (name, document, the
# reason's end after "the runner's results.json ").
NOT_THE_JUDGES = [
    ("unknown_code", _changed(_add_tests({"code": "T99", "result": "OK"})),
     "has tests that are not the battery's: 'T99'"),
    ("column_names_as_codes", _changed(_add_tests({"code": "passed", "result": "OK"},
                                                  {"code": "email", "result": "OK"})),
     "has tests that are not the battery's: 'passed', 'email'"),
    ("code_twice", _changed(_add_tests({"code": "PR1_EX2_8", "result": "OK"})),
     "lists a test more than once: 'PR1_EX2_8'"),
    ("code_missing", _changed(lambda document: _tests_of(document).pop()),
     "lacks tests of the battery: 'PR1_EX3_6'"),
    ("no_test", _changed(lambda document: _tests_of(document).clear()),
     "lacks tests of the battery: 'PR1_EX1_1', 'PR1_EX2_1', 'PR1_EX2_2', 12 more"),
    ("passed_over_15", _changed(_keep, passed=1000),
     "has a passed count that is no whole number from 0 to 15: 1000"),
    ("passed_negative", _changed(_keep, passed=-1),
     "has a passed count that is no whole number from 0 to 15: -1"),
    ("passed_text", _changed(_keep, passed="1"),
     'has a passed count that is no whole number from 0 to 15: "1"'),
    ("passed_true", _changed(_keep, passed=True),
     "has a passed count that is no whole number from 0 to 15: true"),
    ("passed_fraction", _changed(_keep, passed=1.0),
     "has a passed count that is no whole number from 0 to 15: 1.0"),
    ("failed_missing", _changed(_drop("failed")),
     "has a failed count that is no whole number from 0 to 15: null"),
    ("passed_not_its_tests", _changed(_keep, passed=2, failed=13),
     "counts 2 passed where its tests show 1"),
    ("failed_not_its_tests", _changed(_keep, failed=15),
     "counts 15 failed where its tests show 14"),
    # As the judge counts: a test that did not end is not failed.
    ("not_implemented_counted_failed",
     _changed(_set_test(3, result="NOT IMPLEMENTED"), failed=14),
     "counts 14 failed where its tests show 13"),
    ("result_not_text", _changed(_set_test(3, result=1)),
     "has a test without a text code and result"),
    ("code_not_text", _changed(_set_test(3, code=None)),
     "has a test without a text code and result"),
    ("test_not_an_object", _changed(_add_tests("PR1_EX1_1")),
     "has a test without a text code and result"),
    ("no_sections", _changed(_drop("sections")), "has no list of sections"),
    ("tests_not_a_list", _changed(lambda document: document["results"]["sections"].append(
        {"tests": {"code": "PR1_EX1_1"}})), "has a section without a list of tests"),
    ("results_not_an_object", _changed(_set_results([1, 2])), "has no results object"),
    # A reason is one line of a bounded length, whatever a code holds.
    ("long_code", _changed(_add_tests({"code": "X" * 100, "result": "OK"})),
     "has tests that are not the battery's: '%s...'" % ("X" * 40)),
    ("code_with_a_line_break", _changed(_add_tests({"code": "a\nb", "result": "OK"})),
     "has tests that are not the battery's: 'a\\nb'"),
]

# (text of a cell, what gradebook.csv holds)
FORMULAS = [
    ("=1+1", "'=1+1"),
    ("+1 555 0100", "'+1 555 0100"),
    ("-2", "'-2"),
    ("@SUM(A1)", "'@SUM(A1)"),
    # A leading tab or carriage return is escaped, which no formula starts with.
    ("\t=1", "\\t=1"),
    ("\r=1", "\\r=1"),
    ("a=b", "a=b"),
    (" =1", " =1"),
    ("'quoted", "'quoted"),
    ("\u00f1=1", "\u00f1=1"),
]


class CollectCase(GradeCase):
    """An output folder made by hand, then collected."""

    def submission(self, name, status=None, document=None, raw=None):
        folder = self.path("out", name)
        os.makedirs(folder)
        if status is not None:
            with open(os.path.join(folder, "status.json"), "w") as record:
                json.dump(status, record)
        if document is not None:
            raw = json.dumps(document).encode()
        if raw is not None:
            with open(os.path.join(folder, "results.json"), "wb") as written:
                written.write(raw)

    def status(self, status, learner=None, ran=True, reason=""):
        return {"status": status, "reason": reason, "learner": learner,
                "run_seconds": 0.5 if ran else None}

    def summary_rows(self):
        return {entry["submission"]: entry
                for entry in read_json(self.path("out", "summary.json"))["submissions"]}


class Collect(CollectCase):
    def test_rows_take_names_from_the_results_else_from_the_learner_file(self):
        self.submission("b", self.status("graded", {"email": "old@x", "last_name": "Old",
                                                    "first_name": "Name"}),
                        battery({"email": "b@x", "last_name": "Bee", "first_name": "Bo",
                                 "environment": "e"}, {"PR1_EX1_1": "OK"},
                                descriptions={"PR1_EX1_1": "first met"}))
        self.submission("a", self.status("build failed", {"email": "a@x", "last_name": None,
                                                          "first_name": "Al\n"}, ran=False))
        # A later submission describes the tests that the earlier ones do not.
        self.submission("c", self.status("graded", None),
                        battery({"email": None}, {"PR1_EX3_6": "OK"}))
        with open(self.path("out", "notes.txt"), "w") as stray:
            stray.write("not a submission\n")

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(gradebook_rows(self.path("out")), [
            HEADER,
            ["a", "a@x", "", "Al\\n", "build failed", "", ""] + cells({}),
            ["b", "b@x", "Bee", "Bo", "graded", "1", "14"] + cells({"PR1_EX1_1": "OK"}, "FAIL"),
            ["c", "", "", "", "graded", "1", "14"] + cells({"PR1_EX3_6": "OK"}, "FAIL"),
        ])
        summary = read_json(self.path("out", "summary.json"))
        passes = {"PR1_EX1_1": 1, "PR1_EX3_6": 1}
        self.assertEqual(summary["tests"], [
            {"code": code, "passed": passes.get(code, 0),
             "description": "first met" if code == "PR1_EX1_1" else "about " + code}
            for code in TESTS])
        self.assertEqual(summary["statuses"], {"build failed": 1, "graded": 2})
        self.assertEqual(summary["shared_emails"], {})
        self.assertEqual(summary["submissions"][0]["last_name"], None)
        # The lock that keeps two graders from writing the folder at once.
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         [".pr1_grade-lock", "a", "b", "c", "gradebook.csv", "notes.txt",
                          "summary.html", "summary.json"])

    def test_build_failures_alone_give_the_fixed_columns(self):
        for name in ["a", "b"]:
            self.submission(name, self.status("build failed", ran=False,
                                              reason="the compiler exited with status 1"))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_bytes(self.path("out")),
                         b"".join(csv_line(cells) for cells in [
                             HEADER, ["a", "", "", "", "build failed", "", ""] + cells({}),
                             ["b", "", "", "", "build failed", "", ""] + cells({})]))
        summary = read_json(self.path("out", "summary.json"))
        self.assertEqual(summary["tests"], [{"code": code, "description": None, "passed": 0}
                                            for code in TESTS])
        self.assertEqual(summary["submissions"][0]["reason"], "the compiler exited with status 1")

    def test_a_results_file_that_is_not_the_judges_makes_its_submission_crashed(self):
        """collect reads whatever a folder holds: a graded folder whose
        results.json the judge cannot have written shows no number of it,
        no test and not its learner, and the same columns."""
        for name, document, _ in NOT_THE_JUDGES:
            self.submission(name, self.status("graded", README), document)
        self.submission("plain", self.status("graded", README),
                        battery({"email": "p@x"}, {code: "OK" for code in TESTS}))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.path("out"))}
        self.assertEqual(rows.pop("submission"), HEADER)
        self.assertEqual(rows.pop("plain"), ["plain", "p@x", "", "", "graded", "15", "0"] +
                         cells({}, "OK"))
        summary = self.summary_rows()
        for name, _, reason in NOT_THE_JUDGES:
            with self.subTest(name=name):
                self.assertEqual(rows[name], [name, "r@x", "Readme", "Only", "crashed", "", ""] +
                                 cells({}))
                self.assertEqual(
                    {field: summary[name][field] for field in ["status", "reason", "passed",
                                                               "failed", "tests", "email"]},
                    {"status": "crashed", "reason": "the runner's results.json " + reason,
                     "passed": None, "failed": None, "tests": {}, "email": "r@x"})
        tests = read_json(self.path("out", "summary.json"))["tests"]
        self.assertEqual(tests, [{"code": code, "description": "about " + code, "passed": 1}
                                 for code in TESTS])

    def test_results_that_are_no_document_count_as_none(self):
        learner = README
        self.submission("garbage", self.status("crashed", learner), raw=b"{ not json")
        self.submission("not_utf8", self.status("crashed", learner), raw=b'{"a": "\xff"}')
        self.submission("a_list", self.status("crashed", learner), raw=b"[1, 2]")
        self.submission("odd_shape", self.status("crashed", learner),
                        document={"results": {"sections": [{"tests": [{"result": "OK"}, 7]}, 3]},
                                  "learner": "nobody"})
        self.submission("linked", self.status("crashed", learner))
        os.symlink(self.path("out", "odd_shape", "results.json"),
                   self.path("out", "linked", "results.json"))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        rows = gradebook_rows(self.path("out"))
        self.assertEqual(rows[0], HEADER)
        self.assertEqual({tuple(row[7:]) for row in rows[1:]}, {tuple(cells({}))})
        by_name = {row[0]: row[1:7] for row in rows[1:]}
        for name in ["a_list", "garbage", "linked", "not_utf8", "odd_shape"]:
            self.assertEqual(by_name[name], ["r@x", "Readme", "Only", "crashed", "", ""], name)

    def test_a_run_that_ended_otherwise_keeps_its_status(self):
        """Only a folder that says graded turns crashed for its results; any
        other keeps its status and reason, with the numbers of a document
        that is the judge's and none of one that is not."""
        cases = [
            # (name, status, reason, results.json, its row from email to failed, its tests)
            ("crashed_with_results", "crashed", "the runner exited with status 1",
             battery(VICTIM, {"PR1_EX1_1": "OK"}),
             ["v@x", "Victim", "Vera", "crashed", "1", "14"], cells({"PR1_EX1_1": "OK"}, "FAIL")),
            ("timed_out_forged", "timed out", "the run took longer than 30 s",
             _changed(_keep, passed=1000),
             ["r@x", "Readme", "Only", "timed out", "", ""], cells({})),
            ("timed_out_without", "timed out", "the run took longer than 30 s", None,
             ["r@x", "Readme", "Only", "timed out", "", ""], cells({})),
            ("graded_without", "graded", "the runner left no readable results.json", None,
             ["r@x", "Readme", "Only", "crashed", "", ""], cells({})),
            ("graded_not_json", "graded", "the runner left no readable results.json",
             b"{ not json", ["r@x", "Readme", "Only", "crashed", "", ""], cells({})),
        ]
        for name, status, reason, document, _, _ in cases:
            if isinstance(document, bytes):
                self.submission(name, self.status(status, README, reason=reason), raw=document)
            else:
                self.submission(name, self.status(status, README, reason=reason), document)
        # A graded folder whose results.json is a link to the judge's own
        # document reads none.
        self.submission("graded_linked", self.status("graded", README))
        os.symlink(self.path("out", "crashed_with_results", "results.json"),
                   self.path("out", "graded_linked", "results.json"))
        cases.append(("graded_linked", "graded", "the runner left no readable results.json",
                      None, ["r@x", "Readme", "Only", "crashed", "", ""], cells({})))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.path("out"))[1:]}
        summary = self.summary_rows()
        for name, _, reason, _, expected, tests in cases:
            with self.subTest(name=name):
                self.assertEqual(rows[name], [name] + expected + tests)
                self.assertEqual(summary[name]["reason"], reason)

    def test_no_link_under_the_output_folder_is_followed(self):
        self.submission("real", self.status("no library", README, ran=False))
        # A link in place of a submission folder is no submission.
        os.symlink(self.path("out", "real"), self.path("out", "linked_folder"))
        self.submission("linked_status")
        os.symlink(self.path("out", "real", "status.json"),
                   self.path("out", "linked_status", "status.json"))
        # Not even opened for reading: a FIFO would hold collect forever.
        self.submission("fifo_status")
        os.mkfifo(self.path("out", "fifo_status", "status.json"))
        # The gradebook's files replace links in their place, not what they lead to.
        os.makedirs(self.path("elsewhere"))
        for name in ["gradebook.csv", "summary.json"]:
            with open(self.path("elsewhere", name), "w") as kept:
                kept.write("kept\n")
            os.symlink(self.path("elsewhere", name), self.path("out", name))

        done = grade("collect", self.path("out"), timeout=30)

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(), "error: 2 submission(s) have no status.json: "
                                               "fifo_status, linked_status\n")
        self.assertEqual([row[:5] for row in gradebook_rows(self.path("out"))[1:]], [
            ["fifo_status", "", "", "", "not graded"], ["linked_status", "", "", "", "not graded"],
            ["real", "r@x", "Readme", "Only", "no library"]])
        for name in ["gradebook.csv", "summary.json"]:
            self.assertFalse(os.path.islink(self.path("out", name)), name)
            with open(self.path("elsewhere", name)) as kept:
                self.assertEqual(kept.read(), "kept\n", name)

    def test_the_output_folder_itself_may_be_a_link(self):
        """The folder given is the caller's own choice; only what lies
        below it is never reached through a link."""
        self.submission("a", self.status("no library", README, ran=False))
        os.symlink(self.path("out"), self.path("link"))

        done = grade("collect", self.path("link"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_rows(self.path("out"))[1][:5],
                         ["a", "r@x", "Readme", "Only", "no library"])
        self.assertTrue(os.path.islink(self.path("link")))

    def test_a_cell_that_a_spreadsheet_would_run_starts_with_a_quote(self):
        names = []
        for index, (text, _) in enumerate(FORMULAS):
            name = "s%02d" % index
            names.append(name)
            # The e-mail from the learner file, the names from the results.
            self.submission(name, self.status("graded", {"email": text}),
                            battery({"email": text, "last_name": text, "first_name": text}))
        # A folder's name is text of the learner's too; the counts are
        # numbers, even a result word that would be a formula is not ours.
        self.submission("-dash", self.status("no library", {"email": "=x"}, ran=False))
        self.submission("=sum", self.status("graded"),
                        battery({"email": "+e"}, {"PR1_EX1_1": "=OK"}))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.path("out"))[1:]}
        for name, (text, cell) in zip(names, FORMULAS):
            with self.subTest(text=text):
                self.assertEqual(rows[name][:7], [name, cell, cell, cell, "graded", "0", "15"])
        self.assertEqual(rows["'-dash"][:5], ["'-dash", "'=x", "", "", "no library"])
        self.assertEqual(rows["'=sum"], ["'=sum", "'+e", "", "", "graded", "0", "14", "'=OK"] +
                         cells({}, "FAIL")[1:])
        # summary.json keeps the real text.
        summary = self.summary_rows()
        self.assertEqual([summary[name]["email"] for name in names],
                         [text for text, _ in FORMULAS])
        self.assertEqual(summary["=sum"]["tests"]["PR1_EX1_1"], "=OK")
        self.assertEqual(summary["-dash"]["email"], "=x")

    def test_control_characters_are_escaped_in_every_cell_and_kept_in_the_summary(self):
        """Each C0 control character and DEL, as printed lines write it, in
        names, e-mail, a folder's name and a result word: printing the
        gradebook moves no cursor and colours nothing."""
        controls = "".join(map(chr, range(0x20))) + "\x7f"
        escaped = "".join(repr(char)[1:-1] for char in controls)
        self.assertEqual(escaped[:12], "\\x00\\x01\\x02")
        name = "Red\x1b[31m"
        self.submission(name, self.status("graded"),
                        battery({"email": "a" + controls, "last_name": "\x01Lee",
                                 "first_name": "Del\x7f"}, {"PR1_EX1_1": "OK\x1b[0m"}))
        self.submission("b", self.status("no library", {"email": "\x1b]0;title\x07"}, ran=False))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        book = gradebook_bytes(self.path("out"))
        self.assertEqual([byte for byte in book.replace(b"\r\n", b"")
                          if byte < 0x20 or byte == 0x7F], [])
        rows = gradebook_rows(self.path("out"))[1:]
        self.assertEqual(rows[0][:8], ["Red\\x1b[31m", "a" + escaped, "\\x01Lee", "Del\\x7f",
                                       "graded", "0", "14", "OK\\x1b[0m"])
        self.assertEqual(rows[1][:5], ["b", "\\x1b]0;title\\x07", "", "", "no library"])
        summary = self.summary_rows()
        self.assertEqual((summary[name]["email"], summary[name]["last_name"],
                          summary[name]["first_name"], summary[name]["tests"]["PR1_EX1_1"]),
                         ("a" + controls, "\x01Lee", "Del\x7f", "OK\x1b[0m"))
        self.assertEqual(summary["b"]["email"], "\x1b]0;title\x07")

    def test_an_address_given_by_several_submissions_is_shown(self):
        given = [("s1", "Ann@x", None), ("s2", "ann@x ", None), ("s3", "old@x", "ANN@X"),
                 ("s4", "b@x", None), ("s5", "b@x", None), ("s6", "", None), ("s7", "", None),
                 ("s8", None, None), ("s9", None, None), ("s10", "c@x", None),
                 ("weird\nname", "c@x", None)]
        for name, from_readme, from_results in given:
            status = self.status("graded" if from_results else "no library",
                                 {"email": from_readme}, ran=bool(from_results))
            self.submission(name, status, from_results and battery({"email": from_results}))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_json(self.path("out", "summary.json"))["shared_emails"],
                         {"ann@x": ["s1", "s2", "s3"], "b@x": ["s4", "s5"],
                          "c@x": ["s10", "weird\nname"]})
        self.assertEqual(done.stderr.decode().split("\n"), [
            "warning: 3 submissions give the e-mail address ann@x: s1, s2, s3",
            "warning: 2 submissions give the e-mail address b@x: s4, s5",
            "warning: 2 submissions give the e-mail address c@x: s10, 'weird\\nname'", ""])
        # Each row keeps the address as its submission gave it.
        emails = {cells[0]: cells[1] for cells in gradebook_rows(self.path("out"))[1:]}
        self.assertEqual([emails[name] for name in ["s1", "s2", "s3"]],
                         ["Ann@x", "ann@x ", "ANN@X"])

    def test_awkward_folder_names_are_keys_and_one_line_each(self):
        """A name that is not UTF-8 shows each such byte as \\xNN; a line
        break is escaped in the cell as in a printed line, and summary.json
        keeps it."""
        names = {os.fsdecode(b"caf\xe9"): "caf\\xe9", "line\nbreak": "line\nbreak",
                 "-dash": "-dash", os.fsdecode(b"\xff\xfe\nx"): "\\xff\\xfe\nx"}
        for name in names:
            self.submission(name)

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, b"error: 4 submission(s) have no status.json: -dash, "
                                      b"'\\\\xff\\\\xfe\\nx', caf\\xe9, 'line\\nbreak'\n")
        self.assertEqual([row[0] for row in gradebook_rows(self.path("out"))[1:]],
                         ["'-dash", "\\xff\\xfe\\nx", "caf\\xe9", "line\\nbreak"])
        self.assertEqual(sorted(self.summary_rows()), sorted(names.values()))

    def test_a_status_record_that_is_none_stops_collect_with_one_line(self):
        cases = [(b"{ not json", "Expecting property name"), (b"[1]", "not a status record"),
                 (b'{"status": 3}', "not a status record"), (b"\xff", "'utf-8' codec can't decode")]
        for index, (content, why) in enumerate(cases):
            with self.subTest(content=content):
                name = "s%d" % index
                self.submission(name)
                with open(self.path("out", name, "status.json"), "wb") as record:
                    record.write(content)

                done = grade("collect", self.path("out"))

                self.assertEqual(done.returncode, 2)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("error: cannot read '%s': %s" % (
                    self.path("out", name, "status.json"), why)), lines[0])
                os.remove(self.path("out", name, "status.json"))

    def test_collect_replaces_the_gradebook_whole(self):
        self.submission("a", self.status("no library", None, ran=False))
        self.assertEqual(grade("collect", self.path("out")).returncode, 0)
        first = gradebook_bytes(self.path("out"))
        self.submission("b", self.status("no library", None, ran=False))

        self.assertEqual(grade("collect", self.path("out")).returncode, 0)

        self.assertEqual(gradebook_bytes(self.path("out")),
                         first + b"b,,,,no library,," + b"," * len(TESTS) + b"\r\n")
        self.assertFalse([name for name in os.listdir(self.path("out")) if "partial" in name])

    def test_what_an_interrupted_collect_left_stops_no_later_one(self):
        """A collect stopped while it wrote leaves its files' .partial
        beside them; the next collect writes them all whole."""
        self.submission("a", self.status("no library", README, ran=False))
        for name in ["gradebook.csv", "summary.json", "summary.html"]:
            with open(self.path("out", name + ".partial"), "w") as left:
                left.write("half of an earlier coll")

        for attempt in ["first", "second"]:
            with self.subTest(attempt=attempt):
                done = grade("collect", self.path("out"))

                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(sorted(os.listdir(self.path("out"))),
                                 [".pr1_grade-lock", "a", "gradebook.csv", "summary.html",
                                  "summary.json"])
                self.assertEqual(gradebook_rows(self.path("out"))[1][:5],
                                 ["a", "r@x", "Readme", "Only", "no library"])
                self.assertEqual(self.summary_rows()["a"]["status"], "no library")
                with open(self.path("out", "summary.html"), encoding="utf-8") as page:
                    self.assertTrue(page.read().startswith("<!DOCTYPE html>"))


class JudgesOwnDocument(CollectCase):
    """A class of its own, since it holds the shipped placeholders' report."""

    def test_the_judges_own_document_counts(self):
        """The runner's real document, made here, is no forgery."""
        if not RUNNER:
            self.skipTest("needs PR1_RUNNER, a built pr1_runner")
        os.makedirs(self.path("work"))
        with open(self.path("README.txt"), "wb") as readme:
            readme.write(b"j@x\nJudge, Own\n")
        subprocess.run([RUNNER, "--out", "r.json", "--no-wait"], cwd=self.path("work"),
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=60)
        with open(self.path("work", "r.json"), "rb") as document:
            self.submission("own", self.status("graded"), raw=document.read())

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_rows(self.path("out"))[1],
                         ["own", "j@x", "Judge", "Own", "graded", "1", "14"] +
                         cells({"PR1_EX1_1": "OK"}, "FAIL"))


if __name__ == "__main__":
    unittest.main()
