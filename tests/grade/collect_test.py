"""`pr1_grade collect` over output folders made by hand, and the learner
file read by the runner's rules for submissions the runner never read."""

import json
import os
import subprocess
import sys
import unittest

from grade_support import GRADER, HEADER, RUNNER, TESTS, GradeCase, gradebook_bytes, \
    gradebook_rows, grade, read_json

sys.path.insert(0, os.path.dirname(os.path.dirname(GRADER)))
from pr1_grade import learner_file  # noqa: E402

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
                                 {"email": email, "last_name": last, "first_name": first})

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
                    learner_file.parse(content),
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
                                 {"email": "a@b", "last_name": "Last", "first_name": "First"})

    def test_a_link_or_a_fifo_in_place_of_the_file_is_not_read(self):
        os.symlink("/etc/hostname", self.path("link"))
        os.mkfifo(self.path("fifo"))
        for name in ["link", "fifo", "missing"]:
            with self.subTest(name=name):
                self.assertIsNone(learner_file.read(self.path(name)))
                self.assertIsNone(learner_file.read_bytes(self.path(name)))


def results(learner, tests, passed=None):
    """A runner's results document: `tests` as (code, result)."""
    passed = sum(result == "OK" for _, result in tests) if passed is None else passed
    return {"learner": learner, "results": {
        "total": len(tests), "passed": passed, "failed": len(tests) - passed,
        "sections": [{"code": "PR1", "title": "t", "tests": [
            {"code": code, "description": "about " + code, "result": result}
            for code, result in tests]}]}}


def cells(results):
    """The fifteen test cells of a row: `results` maps codes to their cell."""
    return [results.get(code, "") for code in TESTS]


class Collect(GradeCase):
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

    def status(self, status, learner=None, ran=True):
        return {"status": status, "reason": "", "learner": learner,
                "run_seconds": 0.5 if ran else None}

    def test_rows_take_names_from_the_results_else_from_the_learner_file(self):
        self.submission("b", self.status("graded", {"email": "old@x", "last_name": "Old",
                                                    "first_name": "Name"}),
                        results({"email": "b@x", "last_name": "Bee", "first_name": "Bo",
                                 "environment": "e"},
                                [("PR1_EX1_1", "OK"), ("PR1_EX2_1", "FAIL")]))
        self.submission("a", self.status("build failed", {"email": "a@x", "last_name": None,
                                                          "first_name": "Al\n"}, ran=False))
        # A later submission brings a test the earlier ones lack.
        self.submission("c", self.status("graded", None),
                        results({"email": None}, [("PR1_EX1_1", "FAIL"), ("PR1_EX3_6", "OK")]))
        with open(self.path("out", "notes.txt"), "w") as stray:
            stray.write("not a submission\n")

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_rows(self.path("out")), [
            HEADER,
            ["a", "a@x", "", "Al\n", "build failed", "", ""] + cells({}),
            ["b", "b@x", "Bee", "Bo", "graded", "1", "1"] +
            cells({"PR1_EX1_1": "OK", "PR1_EX2_1": "FAIL"}),
            ["c", "", "", "", "graded", "1", "1"] + cells({"PR1_EX1_1": "FAIL", "PR1_EX3_6": "OK"}),
        ])
        summary = read_json(self.path("out", "summary.json"))
        described = {"PR1_EX1_1": 1, "PR1_EX2_1": 0, "PR1_EX3_6": 1}
        self.assertEqual(summary["tests"], [
            {"code": code, "passed": described.get(code, 0),
             "description": "about " + code if code in described else None} for code in TESTS])
        self.assertEqual(summary["statuses"], {"build failed": 1, "graded": 2})
        self.assertEqual(summary["submissions"][0]["last_name"], None)
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         ["a", "b", "c", "gradebook.csv", "notes.txt", "summary.json"])

    def test_the_columns_are_fixed_whatever_a_results_file_holds(self):
        """A results file that is not the judge's (collect reads any folder):
        codes that are column names or no test of the battery, and a second
        entry for a code, add no column and move no cell."""
        forged = results({"email": "v@x", "last_name": "Victim", "first_name": "Vera"},
                         [("passed", "OK"), ("PR1_EX2_8", "OK"), ("email", "OK"),
                          ("T99", "OK"), ("PR1_EX2_8", "FAIL"), ("PR1_EX1_1", 7)], passed=1000)
        forged["results"]["failed"] = "none"
        self.submission("forged", self.status("graded"), forged)
        self.submission("plain", self.status("graded"),
                        results({"email": "p@x"}, [(code, "OK") for code in TESTS]))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_rows(self.path("out")), [
            HEADER,
            ["forged", "v@x", "Victim", "Vera", "graded", "1000", ""] +
            cells({"PR1_EX2_8": "OK"}),
            ["plain", "p@x", "", "", "graded", "15", "0"] + cells({code: "OK" for code in TESTS}),
        ])
        summary = read_json(self.path("out", "summary.json"))
        self.assertEqual([test["code"] for test in summary["tests"]], TESTS)
        self.assertEqual(sorted(summary["submissions"][0]["tests"]), ["PR1_EX1_1", "PR1_EX2_8"])

    def test_results_that_are_no_document_count_as_none(self):
        learner = {"email": "r@x", "last_name": "Readme", "first_name": "Only"}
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
        for name in ["a_list", "garbage", "linked", "not_utf8"]:
            self.assertEqual(by_name[name], ["r@x", "Readme", "Only", "crashed", "", ""], name)
        # A document, however odd, is the runner's: its learner replaces the file's.
        self.assertEqual(by_name["odd_shape"], ["", "", "", "crashed", "", ""])

    def test_collect_replaces_the_gradebook_whole(self):
        self.submission("a", self.status("no library", None, ran=False))
        self.assertEqual(grade("collect", self.path("out")).returncode, 0)
        first = gradebook_bytes(self.path("out"))
        self.submission("b", self.status("no library", None, ran=False))

        self.assertEqual(grade("collect", self.path("out")).returncode, 0)

        self.assertEqual(gradebook_bytes(self.path("out")),
                         first + b"b,,,,no library,," + b"," * len(TESTS) + b"\r\n")
        self.assertFalse([name for name in os.listdir(self.path("out")) if "partial" in name])


if __name__ == "__main__":
    unittest.main()
