"""`pr1_grade --deep`: the judge's deep checks after the battery, one seed
for a whole batch, their six gradebook columns, and the results files that
a deep grading's judge cannot have written."""

import copy
import io
import os
import re
import sys
import tempfile
import unittest

import submissions
from collect_test import CollectCase, battery
from commands_test import shell_words
from grade_support import (
    BatchCase,
    GRADER,
    GradeCase,
    HEADER,
    TESTS,
    gradebook_bytes,
    gradebook_rows,
    grade,
    needs,
    read_json,
    row,
)
from memory_check_test import FOUND_ONE, MEMORY_HEADER, errors_recorded, junit, leaks

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import memory_check  # noqa: E402
from pr1_grade import results_document  # noqa: E402

DEEP = ["DEEP_FIND", "DEEP_GEOLOCATIONS", "DEEP_REMOVE", "DEEP_FREE", "DEEP_REFUSE",
        "DEEP_RANDOM"]
DEEP_HEADER = HEADER + DEEP
LARGEST_SEED = (1 << 64) - 1
VICTIM = {"email": "v@x", "last_name": "Victim", "first_name": "Vera"}
README = {"email": "r@x", "last_name": "Readme", "first_name": "Only"}


def _section(section, codes, outcomes):
    tests = [{"code": code, "description": "about " + code, "result": outcomes.get(code, "FAIL")}
             for code in codes]
    return dict(_counts(tests), code=section, title="t", tests=tests)


def _counts(tests):
    return {"total": len(tests), "passed": sum(test["result"] == "OK" for test in tests),
            "failed": sum(test["result"] == "FAIL" for test in tests), "not_implemented": 0}


def deep_battery(learner, outcomes=None, deep_outcomes=None):
    """A results document as a deep grading's judge writes one: the section
    PR1 and the section DEEP, each test FAIL unless `outcomes` or
    `deep_outcomes` (code: result) says otherwise, each section counting
    its own tests and the document all of them."""
    sections = [_section("PR1", TESTS, outcomes or {}),
                _section("DEEP", DEEP, deep_outcomes or {})]
    everything = sections[0]["tests"] + sections[1]["tests"]
    return {"learner": learner, "results": dict(_counts(everything), sections=sections)}


def _forged(change):
    """The victim's deep document (1 battery test and 1 deep check passed,
    2 and 19 in all), changed by `change`."""
    document = deep_battery(VICTIM, {"PR1_EX1_1": "OK"}, {"DEEP_GEOLOCATIONS": "OK"})
    change(document["results"], *document["results"]["sections"])
    return document


def _set(field, value, where=None):
    """Sets `field` of the document's totals (where None) or of the section
    `where` (0 PR1, 1 DEEP)."""
    def change(totals, *sections):
        (totals if where is None else sections[where])[field] = value
    return change


def _add(where, *tests):
    return lambda totals, *sections: sections[where]["tests"].extend(tests)


# Deep documents that the judge cannot have written: (name, change of the
# victim's document, the reason's end after "the runner's results.json ").
NOT_THE_JUDGES = [
    ("no_deep_section", lambda totals, *sections: totals["sections"].pop(),
     "has no DEEP section"),
    ("no_battery_section", lambda totals, *sections: totals["sections"].pop(0),
     "has no PR1 section"),
    ("deep_section_twice",
     lambda totals, *sections: totals["sections"].append(copy.deepcopy(sections[1])),
     "has more than one DEEP section"),
    ("battery_section_twice",
     lambda totals, *sections: totals["sections"].insert(0, copy.deepcopy(sections[0])),
     "has more than one PR1 section"),
    ("another_section",
     lambda totals, *sections: totals["sections"].append({"code": "EXTRA", "tests": []}),
     "has a section that is neither PR1 nor DEEP: 'EXTRA'"),
    ("a_section_without_a_code",
     lambda totals, *sections: sections[1].pop("code"),
     "has a section that is neither PR1 nor DEEP: null"),
    ("unknown_deep_code", _add(1, {"code": "DEEP_MORE", "result": "OK"}),
     "its DEEP section has tests that are not the deep checks: 'DEEP_MORE'"),
    # A battery test in the deep section cannot pass for the battery, nor
    # a deep check in the battery's section for a deep one.
    ("battery_test_in_deep", _add(1, {"code": "PR1_EX3_1", "result": "OK"}),
     "its DEEP section has tests that are not the deep checks: 'PR1_EX3_1'"),
    ("deep_check_in_battery", _add(0, {"code": "DEEP_FIND", "result": "OK"}),
     "has tests that are not the battery's: 'DEEP_FIND'"),
    ("battery_test_moved_to_deep",
     lambda totals, *sections: sections[1]["tests"].append(sections[0]["tests"].pop()),
     "lacks tests of the battery: 'PR1_EX3_6'"),
    ("deep_code_twice", _add(1, {"code": "DEEP_FIND", "result": "OK"}),
     "its DEEP section lists a test more than once: 'DEEP_FIND'"),
    ("deep_code_missing", lambda totals, *sections: sections[1]["tests"].pop(),
     "its DEEP section lacks deep checks: 'DEEP_RANDOM'"),
    ("deep_section_empty", lambda totals, *sections: sections[1]["tests"].clear(),
     "its DEEP section lacks deep checks: 'DEEP_FIND', 'DEEP_GEOLOCATIONS', 'DEEP_REMOVE', "
     "3 more"),
    ("deep_result_not_text", lambda totals, *sections: sections[1]["tests"][0].update(result=1),
     "has a test without a text code and result"),
    ("deep_tests_not_a_list", _set("tests", {"code": "DEEP_FIND"}, 1),
     "has a section without a list of tests"),
    # The document's counts are those of both sections: the battery's
    # alone are a forgery, as is any count past 21.
    ("totals_of_the_battery_alone", _set("passed", 1),
     "counts 1 passed where its tests show 2"),
    ("totals_past_21", _set("failed", 22),
     "has a failed count that is no whole number from 0 to 21: 22"),
    ("every_deep_check_passed", lambda totals, *sections: [
        test.update(result="OK") for test in sections[1]["tests"]],
     "counts 2 passed where its tests show 7"),
    # The battery's score is its section's: those counts must be its tests'.
    ("battery_section_counts_a_deep_check", _set("passed", 2, 0),
     "its PR1 section counts 2 passed where its tests show 1"),
    ("battery_section_without_counts",
     lambda totals, *sections: sections[0].pop("failed"),
     "its PR1 section has a failed count that is no whole number from 0 to 15: null"),
    ("battery_section_past_15", _set("passed", 16, 0),
     "its PR1 section has a passed count that is no whole number from 0 to 15: 16"),
    ("battery_section_count_as_text", _set("passed", "1", 0),
     'its PR1 section has a passed count that is no whole number from 0 to 15: "1"'),
    ("deep_section_past_6", _set("failed", 7, 1),
     "its DEEP section has a failed count that is no whole number from 0 to 6: 7"),
    ("deep_section_miscounted", _set("passed", 6, 1),
     "its DEEP section counts 6 passed where its tests show 1"),
]


class DeepDocuments(unittest.TestCase):
    """results_document over a deep grading's documents."""

    def test_the_judges_document_counts_each_section_apart(self):
        document = deep_battery(VICTIM, {"PR1_EX1_1": "OK", "PR1_EX2_1": "OK"},
                                {code: "OK" for code in DEEP})
        self.assertEqual(results_document.problem(document, deep=True), "")
        # The document counts 8 passed; the battery's score is 2 of 15.
        self.assertEqual(results_document.result_counts(document), (8, 13))
        self.assertEqual(results_document.battery_counts(document, deep=True), (2, 13))
        self.assertEqual(results_document.deep_counts(document), (6, 0))
        self.assertEqual(sorted(results_document.battery_tests(document)), sorted(TESTS))
        self.assertEqual(sorted(results_document.deep_tests(document)), sorted(DEEP))

    def test_a_document_the_judge_cannot_have_written_is_named(self):
        for name, change, reason in NOT_THE_JUDGES:
            with self.subTest(name=name):
                self.assertEqual(results_document.problem(_forged(change), deep=True),
                                 "the runner's results.json " + reason)

    def test_each_grading_takes_only_the_document_of_its_own_kind(self):
        plain = battery(VICTIM, {"PR1_EX1_1": "OK"})
        deep = deep_battery(VICTIM, {"PR1_EX1_1": "OK"})
        self.assertEqual(results_document.problem(plain), "")
        self.assertEqual(results_document.problem(plain, deep=True),
                         "the runner's results.json has no DEEP section")
        # A judge without PR1_DEEP writes no deep check.
        self.assertEqual(results_document.problem(deep),
                         "the runner's results.json has tests that are not the battery's: "
                         "'DEEP_FIND', 'DEEP_GEOLOCATIONS', 'DEEP_REMOVE', 3 more")


def deep_junit(battery_outcomes=None, deep_outcomes=None, properties=(), deep_codes=DEEP):
    """A deep grading's junit.xml: memory_check_test.junit's battery, then
    the testsuite DEEP with a testcase for each of `deep_codes`, with the
    (element, message) of `deep_outcomes` (code: pair) where it has one."""
    lines = ['  <testsuite name="DEEP" tests="6" failures="0" errors="0" skipped="0" '
             'time="0.3">']
    # The memory errors of the deep checks' own calls, in their testsuite.
    recorded = errors_recorded(deep_outcomes or {})
    if recorded:
        lines.append("    <properties>")
        lines += ['      <property name="%s" value="%s"/>' % pair for pair in recorded]
        lines.append("    </properties>")
    for code in deep_codes:
        element, message = (deep_outcomes or {}).get(code, (None, None))
        if element is None:
            lines.append('    <testcase name="%s" classname="DEEP" time="0.01"/>' % code)
        else:
            lines += ['    <testcase name="%s" classname="DEEP" time="0.01">' % code,
                      '      <%s message="%s">%s</%s>' % (element, message, message, element),
                      "    </testcase>"]
    lines.append("  </testsuite>\n")
    return junit(battery_outcomes, properties).replace(
        b"</testsuites>", ("\n".join(lines)).encode() + b"</testsuites>")


SIX_FIELDS = "after 2 calls: api_findPerson(&quot;00000004G&quot;) answered E_SUCCESS with 6 " \
             "fields, expected 7 fields; seed 5"


class DeepJunit(unittest.TestCase):
    """--memory-check with --deep: the junit.xml holds the deep checks too,
    and its two numbers stay the battery's."""

    def test_the_deep_testcases_are_taken_and_never_counted(self):
        document = deep_junit({"PR1_EX3_1": ("error", FOUND_ONE)},
                              {"DEEP_FIND": ("failure", SIX_FIELDS),
                               # Whatever a deep reason holds, it counts no error.
                               "DEEP_REMOVE": ("error", FOUND_ONE)},
                              leaks(PR1_EX2_8="24"))
        found, problem = memory_check.read_findings(io.BytesIO(document), deep=True)
        self.assertEqual((problem, found.memory_errors, found.leaked_bytes), ("", 1, 24))

    def test_a_file_that_is_not_the_deep_judges_gives_no_numbers(self):
        cases = [
            ("deep_without_deep_grading", deep_junit(), False,
             "has a test that is not the battery's: 'DEEP_FIND'"),
            ("deep_grading_without_deep", junit(), True,
             "lacks deep checks: DEEP_FIND, DEEP_GEOLOCATIONS, DEEP_REMOVE and 3 more"),
            ("a_deep_check_missing", deep_junit(deep_codes=DEEP[:-1]), True,
             "lacks deep checks: DEEP_RANDOM"),
            ("a_deep_check_twice", deep_junit(deep_codes=DEEP + ["DEEP_FIND"]), True,
             "lists a test more than once: 'DEEP_FIND'"),
            ("battery_missing_too", deep_junit().replace(
                b'<testcase name="PR1_EX1_1" classname="PR1" time="0.001"/>', b""), True,
             "lacks tests of the battery: PR1_EX1_1"),
            ("a_deep_checks_leak", deep_junit(properties=leaks(DEEP_FIND="5")), True,
             "has a property 'leaked_bytes.DEEP_FIND' that the runner does not write"),
        ]
        for case, document, deep, reason in cases:
            with self.subTest(case=case):
                self.assertEqual(memory_check.read_findings(io.BytesIO(document), deep=deep),
                                 (None, "the runner's junit.xml " + reason))


def deep_status(status, seed="5", learner=None, ran=True, memory=False):
    record = {"status": status, "reason": "", "learner": learner,
              "run_seconds": 0.5 if ran else None,
              "deep": {"seed": seed, "passed": None, "failed": None}}
    if memory:
        record["memory_check"] = {"command": ["valgrind"], "memory_errors": None,
                                  "leaked_bytes": None}
    return record


class DeepCollected(CollectCase):
    """collect over output folders made by hand."""

    def write(self, name, file_name, data):
        with open(self.path("out", name, file_name), "wb") as written:
            written.write(data)

    def test_a_deep_document_that_is_not_the_judges_makes_its_submission_crashed(self):
        for name, change, _ in NOT_THE_JUDGES:
            self.submission(name, deep_status("graded", learner=README), _forged(change))
        self.submission("plain", deep_status("graded", learner=README),
                        deep_battery({"email": "p@x"}, {"PR1_EX1_1": "OK"},
                                     {"DEEP_GEOLOCATIONS": "OK"}))
        # Graded without --deep, yet holding deep checks; graded with it,
        # yet holding none.
        self.submission("deep_checks_unasked", self.status("graded", README),
                        deep_battery({"email": "p@x"}))
        self.submission("deep_checks_missing", deep_status("graded", learner=README),
                        battery({"email": "p@x"}))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.path("out"))}
        self.assertEqual(rows.pop("submission"), DEEP_HEADER)
        self.assertEqual(rows.pop("plain"), row("plain", "graded", "p@x", failing=TESTS[1:]) +
                         ["FAIL", "OK", "FAIL", "FAIL", "FAIL", "FAIL"])
        summary = self.summary_rows()
        expected = [(name, reason) for name, _, reason in NOT_THE_JUDGES] + [
            ("deep_checks_unasked", "has tests that are not the battery's: 'DEEP_FIND', "
                                    "'DEEP_GEOLOCATIONS', 'DEEP_REMOVE', 3 more"),
            ("deep_checks_missing", "has no DEEP section")]
        for name, reason in expected:
            with self.subTest(name=name):
                self.assertEqual(rows[name], row(name, "crashed", "r@x", "Readme", "Only") +
                                 [""] * len(DEEP))
                self.assertEqual(
                    {field: summary[name].get(field) for field in ["status", "reason", "passed",
                                                                   "failed", "tests",
                                                                   "deep_tests"]},
                    {"status": "crashed", "reason": "the runner's results.json " + reason,
                     "passed": None, "failed": None, "tests": {}, "deep_tests": {}})

    def test_the_deep_columns_come_last_and_the_seeds_are_listed(self):
        self.submission("deep_a", deep_status("graded"),
                        deep_battery({"email": "a@x"}, {code: "OK" for code in TESTS},
                                     {"DEEP_FIND": "OK"}))
        # Checked and deep: the memory columns keep their places.
        self.submission("deep_and_checked", deep_status("graded", memory=True),
                        deep_battery({"email": "c@x"}, {"PR1_EX1_1": "OK"},
                                     {code: "OK" for code in DEEP}))
        self.write("deep_and_checked", "junit.xml",
                   deep_junit({"PR1_EX3_1": ("error", FOUND_ONE)},
                              properties=leaks(PR1_EX2_8="40")))
        self.submission("deep_unbuilt", deep_status("build failed", ran=False))
        self.submission("deep_other_seed", deep_status("no library", seed="12", ran=False))
        self.submission("not_deep", self.status("graded"),
                        battery({"email": "n@x"}, {"PR1_EX1_1": "OK"}))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        # Grouped by seed, which no printed line shows.
        self.assertEqual(done.stderr.decode(),
                         "warning: the deep checks of these submissions had 2 different seeds "
                         "(summary.json's deep_seeds): deep_a, deep_and_checked, deep_unbuilt; "
                         "deep_other_seed\n")
        one_passed = TESTS[1:]
        self.assertEqual(gradebook_rows(self.path("out")), [
            MEMORY_HEADER + DEEP,
            row("deep_a", "graded", "a@x", failing=[]) + ["", ""] + ["OK"] + ["FAIL"] * 5,
            row("deep_and_checked", "graded", "c@x", failing=one_passed) + ["1", "40"] +
            ["OK"] * 6,
            row("deep_other_seed", "no library") + ["", ""] + [""] * 6,
            row("deep_unbuilt", "build failed") + ["", ""] + [""] * 6,
            row("not_deep", "graded", "n@x", failing=one_passed) + ["", ""] + [""] * 6,
        ])
        summary = read_json(self.path("out", "summary.json"))
        self.assertEqual(summary["deep_seed"], None)
        self.assertEqual(summary["deep_seeds"], {
            "5": ["deep_a", "deep_and_checked", "deep_unbuilt"], "12": ["deep_other_seed"]})
        self.assertEqual(summary["deep_tests"], [
            {"code": code, "description": "about " + code,
             "passed": 2 if code == "DEEP_FIND" else 1} for code in DEEP])
        # The battery's counts take nothing from the deep checks.
        self.assertEqual([test["passed"] for test in summary["tests"]], [3] + [1] * 14)
        rows = self.summary_rows()
        self.assertEqual({name: (entry["deep_checked"], entry["deep_seed"], entry["passed"])
                          for name, entry in rows.items()},
                         {"deep_a": (True, "5", 15), "deep_and_checked": (True, "5", 1),
                          "deep_other_seed": (True, "12", None),
                          "deep_unbuilt": (True, "5", None), "not_deep": (False, None, 1)})
        self.assertEqual(rows["deep_and_checked"]["deep_tests"], {code: "OK" for code in DEEP})

    def test_the_seed_that_every_deep_grading_shares_is_the_folders(self):
        self.submission("a", deep_status("graded", seed=str(LARGEST_SEED)),
                        deep_battery({"email": "a@x"}))
        self.submission("b", deep_status("no library", seed=str(LARGEST_SEED), ran=False))
        self.submission("not_deep", self.status("no library", ran=False))

        done = grade("collect", self.path("out"))

        self.assertEqual((done.returncode, done.stderr), (0, b""))
        summary = read_json(self.path("out", "summary.json"))
        self.assertEqual((summary["deep_seed"], summary["deep_seeds"]),
                         (str(LARGEST_SEED), {str(LARGEST_SEED): ["a", "b"]}))


SEED_LINE = re.compile(r".* --deep --deep-seed-file (\S+)(?: .*)?")


class DeepOptions(GradeCase):
    """--deep, --deep-seed and --deep-seed-file on the command line, and the
    seed that each grading records."""

    def printed_seeds(self, *options):
        """The lines that commands prints, and the seed of each, read from
        the file that the line names: no line holds a seed."""
        done = grade("commands", self.path("submissions"), "--out", self.path("out"), *options,
                     cache=self.path("cache"))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3)
        seeds = []
        for line in lines:
            matched = SEED_LINE.fullmatch(line)
            self.assertIsNotNone(matched, line)
            self.assertEqual(matched.group(1), self.path("out", ".pr1_grade-deep-seed"))
            # Only the grader's user reads it.
            self.assertEqual(os.stat(matched.group(1)).st_mode & 0o777, 0o600)
            with open(matched.group(1)) as seed_file:
                seeds.append(int(seed_file.read()))
        return lines, seeds

    def test_commands_give_every_line_the_one_seed_of_the_batch_in_a_file(self):
        for name in ["alice", "bob", "carol"]:
            os.makedirs(self.path("submissions", name))

        lines, seeds = self.printed_seeds("--deep")
        _, again = self.printed_seeds("--deep")
        _, given = self.printed_seeds("--deep", "--deep-seed", "007", "--test-timeout", 4)

        self.assertEqual(len(set(seeds)), 1, seeds)
        self.assertLessEqual(seeds[0], LARGEST_SEED)
        # Each batch draws its own.
        self.assertNotEqual(seeds[0], again[0])
        self.assertEqual(given, [7, 7, 7])
        self.assertEqual(shell_words(lines[0]), [
            GRADER, "one", self.path("submissions", "alice"), "--out", self.path("out", "alice"),
            "--cache", self.path("cache"), "--deep", "--deep-seed-file",
            self.path("out", ".pr1_grade-deep-seed")])
        for line in lines:
            self.assertNotIn("007", line)
        # collect takes the seed's file for no submission.
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         [".pr1_grade-deep-seed", "alice", "bob", "carol"])

    def test_a_seed_file_holds_the_seed_alone(self):
        os.makedirs(self.path("submissions", "alice"))
        cases = [("7\n", "7"), ("18446744073709551615", str(LARGEST_SEED))]
        for index, (content, seed) in enumerate(cases):
            with self.subTest(content=content):
                with open(self.path("seed%d" % index), "w") as seed_file:
                    seed_file.write(content)
                done = grade("one", self.path("submissions", "alice"), "--out",
                             self.path("one%d" % index), "--no-sandbox", "--deep",
                             "--deep-seed-file", self.path("seed%d" % index))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(read_json(self.path("one%d" % index, "status.json"))["deep"]["seed"],
                                 seed)
        refused = [("", "holds no seed"), ("7\n\n", "holds no seed"), (" 7", "holds no seed"),
                   ("-1", "holds no seed"), (str(LARGEST_SEED + 1), "holds no seed"),
                   (None, "cannot read the deep checks' seed from")]
        for index, (content, message) in enumerate(refused):
            with self.subTest(content=content):
                path = self.path("bad%d" % index)
                if content is not None:
                    with open(path, "w") as seed_file:
                        seed_file.write(content)
                done = grade("one", self.path("submissions", "alice"), "--out",
                             self.path("bad-one%d" % index), "--no-sandbox", "--deep",
                             "--deep-seed-file", path)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertFalse(os.path.exists(self.path("bad-one%d" % index)))

    def test_a_seed_outside_the_judges_is_rejected(self):
        cases = [("-1", "'-1' is not a whole number"), ("+5", "'+5' is not a whole number"),
                 ("1_000", "'1_000' is not a whole number"), (" 5", "' 5' is not a whole"),
                 ("\u0665", "'\u0665' is not a whole number"), ("", "'' is not a whole number"),
                 (str(LARGEST_SEED + 1), "'%d' is not a whole number from 0 to 2^64 - 1"
                  % (LARGEST_SEED + 1))]
        for command in ["one", "batch", "commands"]:
            for seed, message in cases:
                with self.subTest(command=command, seed=seed):
                    done = grade(command, self.folder, "--out", self.path("out"), "--deep",
                                 "--deep-seed", seed)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("argument --deep-seed: " + message, done.stderr.decode())
            for option, value in [("--deep-seed", 5), ("--deep-seed-file", "seed")]:
                with self.subTest(command=command, option=option, seed="without --deep"):
                    done = grade(command, self.folder, "--out", self.path("out"), option, value)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertTrue(done.stderr.decode().startswith("usage: pr1_grade "
                                                                    + command))
                    self.assertIn("%s needs --deep" % option, done.stderr.decode())
            with self.subTest(command=command, seed="two"):
                done = grade(command, self.folder, "--out", self.path("out"), "--deep",
                             "--deep-seed", 5, "--deep-seed-file", "seed")
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("--deep-seed and --deep-seed-file name two seeds",
                              done.stderr.decode())
        self.assertFalse(os.path.exists(self.path("out")))

    def test_each_grading_records_its_seed_and_one_draws_its_own(self):
        """Submissions without a library: nothing is built or run, and the
        seed is recorded all the same."""
        for name in ["alice", "bob"]:
            os.makedirs(self.path("submissions", name))

        batch = grade("batch", self.path("submissions"), "--out", self.path("batch"),
                      "--no-sandbox", "--deep", "--deep-seed", LARGEST_SEED)
        drawn = [grade("one", self.path("submissions", "alice"), "--out", self.path(name),
                       "--no-sandbox", "--deep") for name in ["one1", "one2"]]
        plain = grade("one", self.path("submissions", "alice"), "--out", self.path("plain"),
                      "--no-sandbox")

        for done in [batch, plain] + drawn:
            self.assertEqual(done.returncode, 0, done.stderr)
        for name in ["alice", "bob"]:
            self.assertEqual(read_json(self.path("batch", name, "status.json"))["deep"],
                             {"seed": str(LARGEST_SEED), "passed": None, "failed": None})
        summary = read_json(self.path("batch", "summary.json"))
        self.assertEqual(summary["deep_seeds"], {str(LARGEST_SEED): ["alice", "bob"]})
        self.assertEqual(gradebook_rows(self.path("batch"))[0], DEEP_HEADER)
        seeds = [read_json(self.path(name, "status.json"))["deep"]["seed"]
                 for name in ["one1", "one2"]]
        for seed in seeds:
            self.assertRegex(seed, r"\A[0-9]+\Z")
            self.assertLessEqual(int(seed), LARGEST_SEED)
        self.assertNotEqual(seeds[0], seeds[1])
        self.assertNotIn("deep", read_json(self.path("plain", "status.json")))
        # The seed is kept, never said.
        for done, seed in [(batch, str(LARGEST_SEED))] + list(zip(drawn, seeds)):
            self.assertNotIn(seed.encode(), done.stderr)


GIVEN_SEED = 7
LEARNER = b"d@example.com\nDeep, Dora\n"


@needs("bwrap")
class DeepBatch(BatchCase):
    """The same submissions graded in one batch with --deep and in one
    without, and one of them with a seed of its own."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-deep-")
        cls.out = os.path.join(cls.folder, "deep")
        cls.plain = os.path.join(cls.folder, "plain")
        cls.given = os.path.join(cls.folder, "given")
        subs = os.path.join(cls.folder, "submissions")
        submissions.library(os.path.join(subs, "complete"))
        submissions.library(os.path.join(subs, "six_fields"), fault="FIND_SIX_FIELDS")
        submissions.placeholders(os.path.join(subs, "placeholders"))
        submissions.library(os.path.join(subs, "does_not_compile"),
                            extra={"broken.cpp": submissions.DOES_NOT_COMPILE})
        for name in os.listdir(subs):
            submissions.learner(os.path.join(subs, name), LEARNER)
        cls.deep_done = grade("batch", subs, "--out", cls.out, "--deep", "-j", 4)
        cls.plain_done = grade("batch", subs, "--out", cls.plain, "-j", 4)
        cls.given_done = grade("one", os.path.join(subs, "six_fields"), "--out", cls.given,
                               "--deep", "--deep-seed", GIVEN_SEED)

    def seed(self):
        return read_json(os.path.join(self.out, "summary.json"))["deep_seed"]

    def test_every_grading_ends_well(self):
        for done in (self.deep_done, self.plain_done, self.given_done):
            self.assertEqual(done.returncode, 0, done.stderr)
        deep = read_json(os.path.join(self.out, "six_fields", "status.json"))["deep"]
        line = "] six_fields: graded, 14 passed, 1 failed, deep checks %d passed, %d failed" % (
            deep["passed"], deep["failed"])
        lines = self.deep_done.stderr.decode().splitlines()
        self.assertTrue(any(said.endswith(line) for said in lines), lines)

    def test_the_battery_columns_are_those_of_the_plain_batch(self):
        deep, plain = gradebook_rows(self.out), gradebook_rows(self.plain)
        self.assertEqual(deep[0], DEEP_HEADER)
        self.assertEqual(plain[0], HEADER)
        self.assertEqual([cells[:len(HEADER)] for cells in deep], plain)
        self.assertEqual(plain[1:], sorted([
            row("complete", "graded", "d@example.com", "Deep", "Dora", failing=[]),
            row("does_not_compile", "build failed", "d@example.com", "Deep", "Dora"),
            row("placeholders", "graded", "d@example.com", "Deep", "Dora", failing=TESTS[1:]),
            row("six_fields", "graded", "d@example.com", "Deep", "Dora",
                failing=["PR1_EX3_1"])]))
        summaries = [read_json(os.path.join(out, "summary.json"))
                     for out in (self.out, self.plain)]
        self.assertEqual(summaries[0]["tests"], summaries[1]["tests"])
        for name in ["complete", "placeholders", "six_fields"]:
            with self.subTest(name=name):
                statuses = [read_json(os.path.join(out, name, "status.json"))
                            for out in (self.out, self.plain)]
                self.assertEqual([(status["passed"], status["failed"]) for status in statuses],
                                 [(statuses[1]["passed"], statuses[1]["failed"])] * 2)

    def test_the_deep_cells_are_the_judges(self):
        cells = {line[0]: line[len(HEADER):] for line in gradebook_rows(self.out)[1:]}
        self.assertEqual(cells["complete"], ["OK"] * 6)
        self.assertEqual(cells["placeholders"], ["FAIL"] * 6)
        self.assertEqual(cells["does_not_compile"], [""] * 6)
        # Whatever the seed: every sequence of DEEP_FIND finds a person it
        # added, and none of DEEP_GEOLOCATIONS finds one.
        self.assertEqual(cells["six_fields"][:2], ["FAIL", "OK"])
        rows = {entry["submission"]: entry
                for entry in read_json(os.path.join(self.out, "summary.json"))["submissions"]}
        self.assertEqual(rows["six_fields"]["deep_tests"], dict(zip(DEEP, cells["six_fields"])))
        self.assertEqual(read_json(os.path.join(self.out, "six_fields", "status.json"))["deep"],
                         {"seed": self.seed(), "passed": cells["six_fields"].count("OK"),
                          "failed": cells["six_fields"].count("FAIL")})

    def test_every_submission_had_the_one_seed_of_the_batch(self):
        seed = self.seed()
        self.assertRegex(seed, r"\A[0-9]+\Z")
        self.assertLessEqual(int(seed), LARGEST_SEED)
        names = sorted(os.listdir(os.path.join(self.folder, "submissions")))
        self.assertEqual(read_json(os.path.join(self.out, "summary.json"))["deep_seeds"],
                         {seed: names})
        for name in names:
            self.assertEqual(read_json(os.path.join(self.out, name, "status.json"))["deep"]["seed"],
                             seed, name)
        # The staff's copy of the judge's reasons names it; nothing printed does.
        self.assertIn(b"; seed %s" % seed.encode(), self.output("six_fields", "junit.xml"))
        self.assertNotIn(seed.encode(), self.deep_done.stderr)

    def test_a_seed_given_is_the_judges(self):
        status = read_json(os.path.join(self.given, "status.json"))
        results = read_json(os.path.join(self.given, "results.json"))["results"]
        deep = [test["result"] for test in results["sections"][1]["tests"]]
        self.assertEqual(deep[:2], ["FAIL", "OK"])
        passed = deep.count("OK")
        self.assertEqual((status["status"], status["passed"], status["failed"], status["deep"]),
                         ("graded", 14, 1, {"seed": str(GIVEN_SEED), "passed": passed,
                                            "failed": 6 - passed}))
        # The document counts the deep checks too; the battery's score is its section's.
        self.assertEqual((results["passed"], results["failed"]), (14 + passed, 7 - passed))
        with open(os.path.join(self.given, "run.log"), "rb") as log:
            self.assertRegex(log.read(), rb"\nDEEP_FIND: after [0-9]+ calls?: .*; seed %d\n"
                             % GIVEN_SEED)
        # As in the staff's copy of every file of the judge's that holds reasons.
        for name in ["junit.xml", "gradescope.json"]:
            with open(os.path.join(self.given, name), "rb") as copied:
                self.assertIn(b"; seed %d" % GIVEN_SEED, copied.read(), name)

    def test_without_the_option_nothing_of_it_shows(self):
        self.assertEqual(gradebook_bytes(self.plain).split(b"\r\n")[0], ",".join(HEADER).encode())
        summary = read_json(os.path.join(self.plain, "summary.json"))
        self.assertEqual(list(summary), ["versions", "submissions", "tests", "statuses",
                                         "shared_emails"])
        for name in os.listdir(os.path.join(self.folder, "submissions")):
            self.assertNotIn("deep", read_json(os.path.join(self.plain, name, "status.json")))
        self.assertNotIn(b"DEEP", self.output_of(self.plain, "complete", "results.json"))

    def output_of(self, out, name, file_name):
        with open(os.path.join(out, name, file_name), "rb") as output:
            return output.read()


if __name__ == "__main__":
    unittest.main()
