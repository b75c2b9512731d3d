"""The grader's one judgement of a grading (verdict.judge), as a table of
claims and judge's files, and the proof that `one` and `collect` each read
and judge every results file of a grading once."""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

import submissions
from collect_test import VICTIM, battery
from deep_test import DEEP, deep_battery
from grade_support import TESTS, BatchCase, needs, read_json, shared_cache

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import verdict  # noqa: E402
from pr1_grade.limits import Limits  # noqa: E402
from pr1_grade.memory_check import Findings, JunitReading  # noqa: E402
from pr1_grade.records import Counts  # noqa: E402
from pr1_grade.sandbox import Ended  # noqa: E402
from pr1_grade.verdict import Claim  # noqa: E402

GRADED = Claim("graded")
EXITED = Claim("crashed", "the runner exited with status 2")
TIMED_OUT = Claim("timed out", "the run took longer than 30 s")
ONE_PASSED = battery(VICTIM, {"PR1_EX1_1": "OK"}, descriptions={"PR1_EX1_1": "described"})
FORGED = battery(VICTIM, {"PR1_EX1_1": "OK"}, passed=1000)
DEEP_DOCUMENT = deep_battery(VICTIM, {"PR1_EX1_1": "OK", "PR1_EX2_1": "OK"},
                             {"DEEP_FIND": "OK"})
FOUND = JunitReading(Findings(memory_errors=3, leaked_bytes=40), "")
NOT_WELL_FORMED = "the runner's junit.xml is not well-formed XML (no element found)"
BROKEN_JUNIT = JunitReading(None, NOT_WELL_FORMED)
NO_RESULTS = "the runner left no readable results.json"
FORGED_REASON = "the runner's results.json has a passed count that is no whole number from 0 " \
                "to 15: 1000"

# (case, claim, results.json, junit.xml's reading, deep, memory-checked;
# then the verdict: status, reason, whether the document's reading is kept
# (its learner, its descriptions), the battery's counts that stand, the deep
# checks' counts that stand, the memory findings)
CASES = [
    ("graded", GRADED, ONE_PASSED, None, False, False,
     "graded", "", True, Counts(1, 14), None, None),
    ("graded_without_results", GRADED, None, None, False, False,
     "crashed", NO_RESULTS, False, None, None, None),
    ("graded_with_a_forged_document", GRADED, FORGED, None, False, False,
     "crashed", FORGED_REASON, False, None, None, None),
    # A run that ended otherwise keeps its claim, and shows the numbers of a
    # document that the judge can have written, and none of another.
    ("crashed_with_the_judges_document", EXITED, ONE_PASSED, None, False, False,
     "crashed", EXITED.reason, True, Counts(1, 14), None, None),
    ("crashed_with_a_forged_document", EXITED, FORGED, None, False, False,
     "crashed", EXITED.reason, False, None, None, None),
    ("timed_out_without_results", TIMED_OUT, None, None, False, False,
     "timed out", TIMED_OUT.reason, False, None, None, None),
    ("timed_out_with_the_judges_document", TIMED_OUT, ONE_PASSED, None, False, False,
     "timed out", TIMED_OUT.reason, True, Counts(1, 14), None, None),
    # The battery's score is its section's; the deep checks count apart.
    ("deep", GRADED, DEEP_DOCUMENT, None, True, False,
     "graded", "", True, Counts(2, 13), Counts(1, 5), None),
    ("deep_grading_of_a_plain_document", GRADED, ONE_PASSED, None, True, False,
     "crashed", "the runner's results.json has no DEEP section", False, None, None, None),
    ("plain_grading_of_a_deep_document", GRADED, DEEP_DOCUMENT, None, False, False,
     "crashed", "the runner's results.json has tests that are not the battery's: "
                "'DEEP_FIND', 'DEEP_GEOLOCATIONS', 'DEEP_REMOVE', 3 more",
     False, None, None, None),
    ("memory_checked", GRADED, ONE_PASSED, FOUND, False, True,
     "graded", "", True, Counts(1, 14), None, FOUND.findings),
    # junit.xml is only read for a check: without one its numbers never count.
    ("junit_of_an_unchecked_grading", GRADED, ONE_PASSED, FOUND, False, False,
     "graded", "", True, Counts(1, 14), None, None),
    # A checked grading whose junit.xml is not the judge's has no grades to
    # show, though its results.json still names the learner.
    ("memory_checked_with_a_broken_junit", GRADED, ONE_PASSED, BROKEN_JUNIT, False, True,
     "crashed", NOT_WELL_FORMED, True, None, None, None),
    ("memory_checked_without_a_junit", GRADED, ONE_PASSED, None, False, True,
     "crashed", "the runner left no readable junit.xml", True, None, None, None),
    ("memory_checked_crash_with_a_broken_junit", EXITED, ONE_PASSED, BROKEN_JUNIT, False, True,
     "crashed", EXITED.reason, True, Counts(1, 14), None, None),
    # The results document is judged first.
    ("memory_checked_forged_document", GRADED, FORGED, FOUND, False, True,
     "crashed", FORGED_REASON, False, None, None, None),
    ("deep_and_memory_checked", GRADED, DEEP_DOCUMENT, FOUND, True, True,
     "graded", "", True, Counts(2, 13), Counts(1, 5), FOUND.findings),
    ("deep_and_memory_checked_with_a_broken_junit", GRADED, DEEP_DOCUMENT, BROKEN_JUNIT, True,
     True, "crashed", NOT_WELL_FORMED, True, None, None, None),
]


class Judging(unittest.TestCase):
    def test_each_claim_and_its_judges_files_get_their_verdict(self):
        for (case, claim, results, junit, deep, checked, status, reason, read, battery_counts,
             deep_counts, findings) in CASES:
            with self.subTest(case=case):
                judged = verdict.judge(claim, results, junit, deep=deep, memory_checked=checked)

                self.assertEqual((judged.status, judged.reason), (status, reason))
                self.assertEqual(judged.results is not None, read)
                if read:
                    self.assertEqual(judged.results.learner.email, VICTIM["email"])
                scores = judged.scores
                self.assertEqual(None if scores is None else scores.battery, battery_counts)
                self.assertEqual(None if scores is None else scores.deep, deep_counts)
                self.assertEqual(judged.findings, findings)

    def test_the_reading_holds_the_documents_results_and_descriptions(self):
        judged = verdict.judge(GRADED, DEEP_DOCUMENT, None, deep=True, memory_checked=False)
        self.assertEqual(dict(judged.scores.tests),
                         {code: "OK" if code in ("PR1_EX1_1", "PR1_EX2_1") else "FAIL"
                          for code in TESTS})
        self.assertEqual(list(judged.scores.tests), TESTS)
        self.assertEqual(dict(judged.scores.deep_tests),
                         {code: "OK" if code == "DEEP_FIND" else "FAIL" for code in DEEP})
        self.assertEqual(judged.results.descriptions,
                         {code: "about " + code for code in TESTS + DEEP})
        # A description that is missing, or no text, is none.
        document = copy.deepcopy(ONE_PASSED)
        document["results"]["sections"][0]["tests"][1]["description"] = 5
        plain = verdict.judge(GRADED, document, None, deep=False, memory_checked=False)
        self.assertEqual(plain.results.descriptions,
                         {code: "described" if code == "PR1_EX1_1" else None for code in TESTS})
        self.assertEqual(dict(plain.scores.deep_tests), {})

    def test_how_the_judge_ended_is_the_claim_of_its_run(self):
        limits = Limits(run_seconds=7)
        cases = [
            (Ended(exit_status=0), Claim("graded")),
            (Ended(exit_status=2), Claim("crashed", "the runner exited with status 2")),
            # The judge is the grader's own program, in no sandbox or budget.
            (Ended(signal=11), Claim("not graded",
                                     "the runner was ended by signal 11 (Segmentation fault), "
                                     "which neither its time limit nor its budget sent")),
            (Ended(signal=9), Claim("not graded",
                                    "the runner was ended by signal 9 (Killed), which neither "
                                    "its time limit nor its budget sent")),
            (Ended(timed_out=True), Claim("timed out", "the run took longer than 7 s")),
        ]
        for ended, claim in cases:
            with self.subTest(ended=ended):
                self.assertEqual(verdict.run_outcome(ended, limits), claim)


# Runs pr1_grade's subcommands in a process of its own (a grading makes it
# a subreaper and gives it mounts of its own), each command with the
# functions that read and judge the judge's files counted: for each command,
# the path of each results.json parsed and of each junit.xml read, and how
# many documents were judged and how many junit.xml parsed.
COUNTING_DRIVER = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
from unittest import mock
from pr1_grade import command_line, memory_check, results_document

counted = []

def counting(module, name, key):
    real = getattr(module, name)
    def wrapper(*arguments, **keywords):
        counted[-1].setdefault(name, []).append(key(*arguments))
        return real(*arguments, **keywords)
    return mock.patch.object(module, name, wrapper)

with counting(results_document, "read_results_in", lambda folder, name: os.path.join(
        folder.path, name)), \
        counting(results_document, "problem", lambda *_: None), \
        counting(memory_check, "findings_in", lambda folder, name, *_: os.path.join(
            folder.path, name)), \
        counting(memory_check, "read_findings", lambda *_: None):
    for line in sys.stdin:
        counted.append({})
        status = command_line.main(json.loads(line))
        counted[-1]["exit status"] = status
print(json.dumps(counted))
"""


def counted_commands(commands):
    """Runs each of `commands` (pr1_grade's arguments) in one process;
    answers what each one read, as COUNTING_DRIVER counts it."""
    done = subprocess.run([sys.executable, "-B", "-c", COUNTING_DRIVER, submissions.REPOSITORY],
                          input="".join(json.dumps(command) + "\n" for command in commands),
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout)


class ReadOnceCase(BatchCase):
    """Submissions graded with `one` each, then collected, by one process
    that counts what each command read; `GRADINGS` holds (name, how the
    submission is made, options of its grading)."""

    GRADINGS = ()

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-read-once-")
        cls.out = os.path.join(cls.folder, "out")
        commands = []
        for name, make, options in cls.GRADINGS:
            make(os.path.join(cls.folder, "submissions", name))
            commands.append(["one", os.path.join(cls.folder, "submissions", name), "--out",
                             os.path.join(cls.out, name), "--cache", shared_cache(),
                             "--no-sandbox"] + options)
        cls.made_by_hand()
        commands.append(["collect", cls.out])
        cls.counted = counted_commands(commands)

    @classmethod
    def made_by_hand(cls):
        pass

    def paths(self, *parts):
        return [os.path.join(self.out, *parts)]

    def assertReadOnce(self, counted, results, junit=()):
        """`counted` shows that the files `results` (results.json) and
        `junit` (junit.xml) were each parsed and judged once, and no other."""
        self.assertEqual(counted["exit status"], 0)
        self.assertEqual(sorted(counted.get("read_results_in", [])), sorted(results))
        self.assertEqual(len(counted.get("problem", [])), len(results))
        self.assertEqual(sorted(counted.get("findings_in", [])), sorted(junit))
        self.assertEqual(len(counted.get("read_findings", [])), len(junit))


def _library(fault="NONE"):
    return lambda folder: submissions.library(folder, fault=fault)


def _broken(folder):
    submissions.library(folder, extra={"broken.cpp": submissions.DOES_NOT_COMPILE})


class ReadOnce(ReadOnceCase):
    GRADINGS = (
        ("complete", _library(), []),
        ("deep", _library(), ["--deep", "--deep-seed", "5"]),
        ("six_fields", _library("FIND_SIX_FIELDS"), []),
        ("broken", _broken, []),
    )

    @classmethod
    def made_by_hand(cls):
        # A folder that says graded, whose results.json the judge cannot
        # have written.
        forged = os.path.join(cls.out, "forged")
        os.makedirs(forged)
        with open(os.path.join(forged, "status.json"), "w") as status:
            json.dump({"status": "graded", "reason": "", "run_seconds": 0.5}, status)
        with open(os.path.join(forged, "results.json"), "w") as results:
            json.dump(FORGED, results)

    def test_one_reads_and_judges_the_results_of_its_run_once(self):
        complete, deep, six_fields, broken = self.counted[:4]
        self.assertReadOnce(complete, self.paths("complete", "results.json"))
        self.assertReadOnce(deep, self.paths("deep", "results.json"))
        self.assertReadOnce(six_fields, self.paths("six_fields", "results.json"))
        # No run: nothing to read.
        self.assertReadOnce(broken, [])
        self.assertEqual([read_json(os.path.join(self.out, name, "status.json"))["status"]
                          for name in ["complete", "deep", "six_fields", "broken"]],
                         ["graded", "graded", "graded", "build failed"])

    def test_collect_reads_and_judges_each_results_file_once(self):
        self.assertReadOnce(self.counted[4], self.paths("complete", "results.json") +
                            self.paths("deep", "results.json") +
                            self.paths("six_fields", "results.json") +
                            self.paths("forged", "results.json"))
        summary = read_json(os.path.join(self.out, "summary.json"))
        self.assertEqual({row["submission"]: (row["status"], row["passed"])
                          for row in summary["submissions"]},
                         {"broken": ("build failed", None), "complete": ("graded", 15),
                          "deep": ("graded", 15), "forged": ("crashed", None),
                          "six_fields": ("graded", 14)})

    def test_status_json_keeps_its_keys_in_their_order(self):
        common = ["submission", "versions", "status", "reason", "exit_status", "signal", "build_seconds",
                  "run_seconds", "sandbox", "sandbox_uid", "limits", "learner", "work_area",
                  "budget", "memory_peak_bytes", "cpu_usage"]
        cases = [("complete", common + ["build", "passed", "failed", "fingerprint"]),
                 ("deep", common + ["build", "deep", "passed", "failed", "fingerprint"]),
                 ("broken", common + ["build", "fingerprint"])]
        for name, keys in cases:
            with self.subTest(name=name):
                with open(os.path.join(self.out, name, "status.json"), "rb") as status:
                    self.assertEqual(list(json.loads(status.read())), keys)


@needs("valgrind")
class ReadOnceChecked(ReadOnceCase):
    # (A checked deep run takes a minute or more: the table of Judging holds
    # that kind.)
    GRADINGS = (
        ("checked", _library("LEAK_ON_ADD"), ["--memory-check"]),
        ("checked_broken", _broken, ["--memory-check"]),
    )

    def test_one_and_collect_read_each_junit_once(self):
        checked, checked_broken, collected = self.counted
        self.assertReadOnce(checked, self.paths("checked", "results.json"),
                            self.paths("checked", "junit.xml"))
        self.assertReadOnce(checked_broken, [])
        self.assertReadOnce(collected, self.paths("checked", "results.json"),
                            self.paths("checked", "junit.xml"))
        status = read_json(os.path.join(self.out, "checked", "status.json"))
        self.assertEqual((status["status"], status["memory_check"]["leaked_bytes"]),
                         ("graded", 576))
        self.assertEqual(list(status)[-6:], ["cpu_usage", "build", "memory_check", "passed",
                                             "failed", "fingerprint"])


if __name__ == "__main__":
    unittest.main()
