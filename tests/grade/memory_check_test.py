"""`pr1_grade --memory-check`: every store host under valgrind's memcheck,
in its sandbox and its limits; the two gradebook columns that count what
memcheck found, read from the judge's junit.xml; and the refusal where
memcheck cannot run."""

import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import submissions
from collect_test import battery
from grade_support import (
    BatchCase,
    GRADER,
    GradeCase,
    HEADER,
    TESTS,
    csv_line,
    gradebook_bytes,
    gradebook_rows,
    grade,
    needs,
    read_json,
    row,
)
from commands_test import shell_words

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import limits  # noqa: E402
from pr1_grade import memory_check  # noqa: E402
from pr1_grade import sandbox  # noqa: E402

MEMORY_HEADER = HEADER + ["memory errors", "leaked bytes"]
EX3 = ["PR1_EX3_%d" % i for i in range(1, 7)]
VALGRIND = shutil.which("valgrind")


# The judge's reason for a call that memcheck found errors in, whose count
# it also records as the test's property memory_errors.CODE.
ERRORS_REASON = re.compile(r"valgrind found ([0-9]+) memory errors? ")


def errors_recorded(outcomes):
    """The memory_errors properties that the judge writes beside `outcomes`
    (code: (element, message)), one for each reason of memcheck's."""
    found = []
    for code, (_, message) in outcomes.items():
        matched = ERRORS_REASON.match(message)
        if matched:
            found.append(("memory_errors." + code, matched.group(1)))
    return found


def junit(outcomes=None, properties=(), prologue="", recorded=True):
    """A junit.xml as the judge writes one: the fifteen testcases, each
    with the (element, message) of `outcomes` (code: pair) when it has one,
    and the testsuite's `properties` (name, value), after the memory_errors
    properties that the judge writes for memcheck's reasons (unless not
    `recorded`)."""
    outcomes = outcomes or {}
    properties = list(properties) + (errors_recorded(outcomes) if recorded else [])
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', prologue,
             '<testsuites tests="15" failures="0" errors="0" skipped="0" time="0.1">',
             '  <testsuite name="PR1" tests="15" failures="0" errors="0" skipped="0" '
             'time="0.1">']
    if properties:
        lines.append("    <properties>")
        lines += ['      <property name="%s" value="%s"/>' % pair for pair in properties]
        lines.append("    </properties>")
    for code in TESTS:
        if code in outcomes:
            element, message = outcomes[code]
            lines += ['    <testcase name="%s" classname="PR1" time="0.001">' % code,
                      '      <%s message="%s">%s</%s>' % (element, message, message, element),
                      "    </testcase>"]
        else:
            lines.append('    <testcase name="%s" classname="PR1" time="0.001"/>' % code)
    return ("\n".join(lines + ["  </testsuite>", "</testsuites>", ""])).encode()


def described(document):
    """`document` with each testcase named as the judge now names it, by its
    code, a space and its description, of the learner's class."""
    return re.sub(rb'<testcase name="([A-Z0-9_]+)" classname="([A-Z0-9]+)"',
                  rb'<testcase name="\1 about \1: a &lt;b&gt;" classname="a.b@x.\2"', document)


def leaks(**bytes_by_code):
    """The leak properties of each exercise's last test, as the judge writes them."""
    found = []
    for code, count in bytes_by_code.items():
        found += [("leaked_bytes." + code, count), ("leaked_blocks." + code, "1")]
    return found


FOUND_ONE = "valgrind found 1 memory error during api_findPerson(&quot;87654321K&quot;); " \
            "its report is above"
FOUND_THREE = "valgrind found 3 memory errors during api_removePerson(&quot;1&quot;); " \
              "its report is above"
ENDED = "not run: PR1_EX3_1 ended its process"

# (case, junit.xml, memory errors and leaked bytes)
COUNTED = [
    ("nothing_found", junit(properties=leaks(PR1_EX1_1="0", PR1_EX2_8="0", PR1_EX3_6="0")),
     (0, 0)),
    ("each_exercise_leaks", junit(properties=leaks(PR1_EX1_1="5", PR1_EX2_8="408",
                                                   PR1_EX3_6="168")), (0, 581)),
    # An exercise whose host ended is never searched; the later tests of
    # the exercise name the test that ended it.
    ("errors_of_two_calls", junit({"PR1_EX2_3": ("failure", FOUND_THREE),
                                   "PR1_EX3_1": ("error", FOUND_ONE),
                                   "PR1_EX3_2": ("error", ENDED)},
                                  leaks(PR1_EX1_1="0", PR1_EX2_8="24")), (4, 24)),
    # The numbers are the properties' alone: a reason's words count nothing.
    ("reasons_alone", junit({"PR1_EX3_1": ("error", FOUND_ONE)}, recorded=False), (0, 0)),
    ("largest_errors", junit(properties=[("memory_errors.PR1_EX3_1", "2147483647")]),
     (2147483647, 0)),
    ("no_search_at_all", junit({"PR1_EX1_1": ("failure", "api_version answered 2")}), (0, 0)),
    # The judge's words count only at the start of a reason, and only in a
    # testcase: a learner's text may hold them anywhere else.
    ("words_in_learner_text", junit(
        {"PR1_EX1_1": ("failure", "api_version answered &quot;valgrind found 9 memory errors "
                                  "during&quot;")},
        [("email", "valgrind found 9 memory errors during x"),
         ("first_name", "leaked_bytes.PR1_EX1_1")]), (0, 0)),
    ("blocks_are_not_bytes", junit(properties=[("leaked_blocks.PR1_EX1_1", "77")]), (0, 0)),
    ("largest_count", junit(properties=leaks(PR1_EX2_8="2147483647")), (0, 2147483647)),
    # What a later judge may add is passed over, but what it holds never counts.
    ("other_elements", junit(
        {"PR1_EX1_1": ("system-err", FOUND_ONE)},
        prologue="<!-- valgrind found 2 memory errors -->", recorded=False), (0, 0)),
    # A property of a name that the judge does not write counts nothing.
    ("other_properties", junit(properties=[("memory_errorsPR1_EX1_1", "9"),
                                           ("errors.PR1_EX1_1", "9")]), (0, 0)),
    # The judge's names: the code, then the description.
    ("names_with_descriptions", described(junit({"PR1_EX3_1": ("error", FOUND_ONE)},
                                                leaks(PR1_EX2_8="24"))), (1, 24)),
]

# (case, junit.xml, the reason's end after "the runner's junit.xml ")
REFUSED = [
    ("empty", b"", "is not well-formed XML (no element found)"),
    ("cut_short", junit()[:junit().index(b"  </testsuite>")],
     "is not well-formed XML (no element found)"),
    ("cut_in_a_tag", junit()[:200], "is not well-formed XML (unclosed token)"),
    ("other_root", b"<testsuite/>", "is no testsuites document"),
    ("a_test_missing", junit().replace(b'<testcase name="PR1_EX3_6" classname="PR1" '
                                       b'time="0.001"/>', b""),
     "lacks tests of the battery: PR1_EX3_6"),
    ("no_test", b"<testsuites><testsuite/></testsuites>",
     "lacks tests of the battery: PR1_EX1_1, PR1_EX2_1, PR1_EX2_2 and 12 more"),
    ("a_test_twice", junit().replace(b"</testsuite>", b'<testcase name="PR1_EX2_1"/>'
                                     b"</testsuite>"),
     "lists a test more than once: 'PR1_EX2_1'"),
    ("a_test_not_the_batterys", junit().replace(b"</testsuite>", b'<testcase name="T9"/>'
                                                b"</testsuite>"),
     "has a test that is not the battery's: 'T9'"),
    ("a_code_run_into_its_description",
     described(junit()).replace(b'"PR1_EX2_2 about', b'"PR1_EX2_2about'),
     "has a test that is not the battery's: 'PR1_EX2_2about'"),
    ("leak_of_no_test", junit(properties=[("leaked_bytes.T9", "1")]),
     "has a property 'leaked_bytes.T9' that the runner does not write"),
    ("errors_of_no_test", junit(properties=[("memory_errors.T9", "1")]),
     "has a property 'memory_errors.T9' that the runner does not write"),
    ("errors_of_a_deep_check_in_no_deep_grading",
     junit(properties=[("memory_errors.DEEP_FIND", "1")]),
     "has a property 'memory_errors.DEEP_FIND' that the runner does not write"),
    ("errors_twice", junit(properties=[("memory_errors.PR1_EX3_1", "1")] * 2),
     "has a property 'memory_errors.PR1_EX3_1' that the runner does not write"),
    ("negative_errors", junit(properties=[("memory_errors.PR1_EX3_1", "-1")]),
     "has a property memory_errors.PR1_EX3_1 whose value is no count: '-1'"),
    ("errors_past_32_bits", junit(properties=[("memory_errors.PR1_EX3_1", "2147483648")]),
     "has a property memory_errors.PR1_EX3_1 whose value is no count: '2147483648'"),
    ("leak_twice", junit(properties=leaks(PR1_EX1_1="1") * 2),
     "has a property 'leaked_bytes.PR1_EX1_1' that the runner does not write"),
    ("negative_leak", junit(properties=leaks(PR1_EX1_1="-1")),
     "has a property leaked_bytes.PR1_EX1_1 whose value is no count: '-1'"),
    ("leak_past_32_bits", junit(properties=leaks(PR1_EX1_1="2147483648")),
     "has a property leaked_bytes.PR1_EX1_1 whose value is no count: '2147483648'"),
    ("leak_not_digits", junit(properties=leaks(PR1_EX1_1="12kB")),
     "has a property leaked_bytes.PR1_EX1_1 whose value is no count: '12kB'"),
    ("leak_of_other_digits", junit(properties=leaks(PR1_EX1_1="\u0663")),
     "has a property leaked_bytes.PR1_EX1_1 whose value is no count: '\u0663'"),
    # The judge writes no DTD: none of its entities is ever expanded.
    ("entities", b'<?xml version="1.0"?>\n<!DOCTYPE t [<!ENTITY a "aaaaaaaaaa">'
                 b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]>\n<testsuites>&b;</testsuites>',
     "holds a document type declaration"),
    # Nor any declaration without entities: a bare one, or one that names an
    # outside file, which no reader of the judge's files is to fetch.
    ("bare_doctype", junit(prologue="<!DOCTYPE testsuites>"),
     "holds a document type declaration"),
    ("external_doctype", junit(prologue='<!DOCTYPE testsuites SYSTEM "file:///etc/hostname">'),
     "holds a document type declaration"),
]


class JunitFindings(unittest.TestCase):
    """The two numbers of a junit.xml, and the files the judge cannot have written."""

    def test_errors_and_leaks_are_summed_as_the_judge_reports_them(self):
        for case, document, expected in COUNTED:
            with self.subTest(case=case):
                found, problem = memory_check.read_findings(io.BytesIO(document))
                self.assertEqual(problem, "")
                self.assertEqual((found.memory_errors, found.leaked_bytes), expected)

    def test_a_file_the_judge_cannot_have_written_gives_no_numbers(self):
        for case, document, reason in REFUSED:
            with self.subTest(case=case):
                self.assertEqual(memory_check.read_findings(io.BytesIO(document)),
                                 (None, "the runner's junit.xml " + reason))

    def test_the_deep_checks_memory_errors_are_theirs(self):
        """A deep grading's junit.xml holds the deep checks' testcases, whose
        memory errors are written like the battery's: both numbers stay the
        battery's alone."""
        deep_cases = "".join('    <testcase name="%s" classname="DEEP" time="0.001"/>\n' % code
                             for code in memory_check.DEEP_CODES)
        document = junit(properties=[("memory_errors.PR1_EX3_1", "1"),
                                     ("memory_errors.DEEP_FIND", "2")]).replace(
            b"  </testsuite>", deep_cases.encode() + b"  </testsuite>")
        found, problem = memory_check.read_findings(io.BytesIO(document), deep=True)
        self.assertEqual((problem, found.memory_errors, found.leaked_bytes), ("", 1, 0))

    def test_a_large_file_is_read_in_pieces(self):
        """Past one read's worth, a document still counts whole: a property
        split between two reads is found."""
        padding = [("email", "x" * (memory_check.CHUNK - 700))]
        document = junit({"PR1_EX3_1": ("error", FOUND_ONE)}, padding + leaks(PR1_EX3_6="7"))
        self.assertGreater(len(document), memory_check.CHUNK)
        found, problem = memory_check.read_findings(io.BytesIO(document))
        self.assertEqual((problem, found.memory_errors, found.leaked_bytes), ("", 1, 7))

    def test_checked_limits_are_slower_only_in_time(self):
        given = limits.Limits(test_seconds=2, run_seconds=50, cpu_seconds=9, memory_mib=700)
        self.assertEqual(memory_check.slowed(given), limits.Limits(
            test_seconds=2 * memory_check.SLOWDOWN, run_seconds=50 * memory_check.SLOWDOWN,
            cpu_seconds=9 * memory_check.SLOWDOWN, memory_mib=700))
        self.assertEqual(memory_check.slowed(limits.Limits(test_seconds=0)).test_seconds, 0)


def checked_status(status, errors=None, leaked=None):
    return {"status": status, "reason": "", "learner": None, "run_seconds": 0.5,
            "memory_check": {"command": ["valgrind"], "memory_errors": errors,
                             "leaked_bytes": leaked}}


class CollectedColumns(GradeCase):
    """collect over output folders made by hand: the two columns appear as
    soon as one submission was checked, counted from its junit.xml."""

    def submission(self, name, status, document=None, junit_xml=None):
        folder = self.path("out", name)
        os.makedirs(folder)
        with open(os.path.join(folder, "status.json"), "w") as record:
            json.dump(status, record)
        if document is not None:
            with open(os.path.join(folder, "results.json"), "w") as written:
                json.dump(document, written)
        if junit_xml is not None:
            with open(os.path.join(folder, "junit.xml"), "wb") as written:
                written.write(junit_xml)

    def test_a_mixed_folder_shows_the_counts_of_the_checked_and_empty_cells_else(self):
        passed = battery({"email": "p@x"}, {code: "OK" for code in TESTS})
        failing = battery({"email": "f@x"}, {code: "OK" for code in TESTS if code not in EX3})
        found = junit({"PR1_EX3_1": ("error", FOUND_ONE)},
                      leaks(PR1_EX1_1="0", PR1_EX2_8="40"))
        self.submission("checked", checked_status("graded", 1, 40), failing, found)
        # Its status.json says otherwise: the judge's file is what counts.
        self.submission("checked_recorded_otherwise", checked_status("graded", 9, 9), failing,
                        found)
        self.submission("checked_clean", checked_status("graded", 0, 0), passed,
                        junit(properties=leaks(PR1_EX1_1="0")))
        self.submission("checked_unbuilt", dict(checked_status("build failed"),
                                                run_seconds=None))
        self.submission("checked_without_junit", checked_status("graded", 0, 0), passed)
        self.submission("checked_forged_junit", checked_status("graded", 0, 0), passed,
                        junit(properties=leaks(PR1_EX1_1="-5")))
        # An earlier grading, without --memory-check: no numbers, whatever its junit.xml says.
        self.submission("unchecked", {"status": "graded", "reason": "", "learner": None,
                                      "run_seconds": 0.5}, passed, found)
        os.makedirs(self.path("out", "never_ran"))

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 2)  # never_ran has no status.json
        all_ok = ["graded", "15", "0"] + ["OK"] * 15
        ex3_failed = ["graded", "9", "6"] + ["OK"] * 9 + ["FAIL"] * 6
        self.assertEqual(gradebook_rows(self.path("out")), [
            MEMORY_HEADER,
            ["checked", "f@x", "", ""] + ex3_failed + ["1", "40"],
            ["checked_clean", "p@x", "", ""] + all_ok + ["0", "0"],
            # Its results.json is the judge's, and gives the learner.
            ["checked_forged_junit", "p@x"] + row("", "crashed")[2:] + ["", ""],
            ["checked_recorded_otherwise", "f@x", "", ""] + ex3_failed + ["1", "40"],
            ["checked_unbuilt"] + row("", "build failed")[1:] + ["", ""],
            ["checked_without_junit", "p@x"] + row("", "crashed")[2:] + ["", ""],
            ["never_ran"] + row("", "not graded")[1:] + ["", ""],
            ["unchecked", "p@x", "", ""] + all_ok + ["", ""],
        ])
        summary = {entry["submission"]: entry
                   for entry in read_json(self.path("out", "summary.json"))["submissions"]}
        self.assertEqual({name: (entry["memory_checked"], entry["memory_errors"],
                                 entry["leaked_bytes"]) for name, entry in summary.items()},
                         {"checked": (True, 1, 40), "checked_clean": (True, 0, 0),
                          "checked_forged_junit": (True, None, None),
                          "checked_recorded_otherwise": (True, 1, 40),
                          "checked_unbuilt": (True, None, None),
                          "checked_without_junit": (True, None, None),
                          "never_ran": (False, None, None), "unchecked": (False, None, None)})
        self.assertEqual(summary["checked_without_junit"]["reason"],
                         "the runner left no readable junit.xml")
        self.assertEqual(summary["checked_forged_junit"]["reason"],
                         "the runner's junit.xml has a property leaked_bytes.PR1_EX1_1 whose "
                         "value is no count: '-5'")

    def test_without_a_checked_submission_nothing_changes(self):
        passed = battery({"email": "p@x"}, {code: "OK" for code in TESTS})
        self.submission("a", {"status": "graded", "reason": "", "learner": None,
                              "run_seconds": 0.5}, passed,
                        junit({"PR1_EX3_1": ("error", FOUND_ONE)}))
        self.submission("b", {"status": "build failed", "reason": "", "learner": None,
                              "run_seconds": None})

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_bytes(self.path("out")), b"".join(csv_line(cells) for cells in [
            HEADER, ["a", "p@x", "", "", "graded", "15", "0"] + ["OK"] * 15,
            row("b", "build failed")]))
        for entry in read_json(self.path("out", "summary.json"))["submissions"]:
            self.assertEqual(
                sorted(set(entry) & {"memory_checked", "memory_errors", "leaked_bytes"}), [])


class MemoryCheckForwarded(GradeCase):
    def test_each_printed_line_keeps_the_option(self):
        os.makedirs(self.path("submissions", "alice"))
        done = grade("commands", self.path("submissions"), "--out", self.path("out"),
                     "--memory-check", "--test-timeout", 4, cache=self.path("cache"))

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(shell_words(done.stdout.decode().strip()), [
            GRADER, "one", self.path("submissions", "alice"), "--out", self.path("out", "alice"),
            "--cache", self.path("cache"), "--memory-check", "--test-timeout", "4"])


HANGS = ["PR1_EX3_3", "PR1_EX3_4", "PR1_EX3_5", "PR1_EX3_6"]
# A store that switches memcheck's reports off before its first call, in a
# constructor of its own, as a learner's code may: memcheck then counts
# nothing, and tells the host nothing.
HIDES_ITS_ERRORS = """#include <valgrind/valgrind.h>

static int hide() {
    VALGRIND_DISABLE_ERROR_REPORTING;
    return 0;
}

static const int hidden = hide();
"""
# (name, fault, extra sources, tests failed without the option, tests
# failed with it, memory errors, leaked bytes)
FAULTY = [
    ("complete", "NONE", {}, [], [], "0", "0"),
    # 408 bytes over the adds of exercise 2, 168 over those of exercise 3.
    ("leaks_on_add", "LEAK_ON_ADD", {}, [], [], "0", "576"),
    # Unchecked, the read of the freed block goes unseen. Checked, each call
    # that reads it is one error, counted; no verdict changes, and the host
    # serves on.
    ("reads_freed_in_find", "USE_AFTER_FREE_IN_FIND", {}, [], [], "2", "0"),
    ("reads_freed_in_remove", "USE_AFTER_FREE_IN_REMOVE", {}, [], [], "1", "0"),
    # The same store, which hides the error: the same verdicts, no count.
    ("hides_its_errors", "USE_AFTER_FREE_IN_REMOVE", {"hide.cpp": HIDES_ITS_ERRORS}, [], [],
     "0", "0"),
    # The C library aborts a plain host at the second free; memcheck's own
    # free only reports it, so the call answers: the one verdict that a
    # checked run gives otherwise, from the store's undefined behaviour and
    # not from the check. The second free of the store that exercise 3
    # leaves comes after its last test: the judge only warns of it.
    ("frees_twice", "DOUBLE_FREE_IN_FREE", {}, ["PR1_EX2_8"], [], "1", "0"),
    ("leaks_in_remove", "LEAK_IN_REMOVE", {}, [], [], "0", "138"),
    ("counts_from_nothing", "UNINITIALISED_COUNT_IN_INIT", {}, [], [], "2", "0"),
    # Killed at the judge's limit: exercise 3 is not searched.
    ("hangs_in_store", "HANG_IN_GEOLOCATION", {}, HANGS, HANGS, "0", "0"),
]
LEARNER = b"m@example.com\nMemory, Molly\n"
TEST_TIMEOUT = 1


@needs("bwrap", "valgrind")
class CheckedBatch(BatchCase):
    """The same submissions graded in one batch with --memory-check and in
    one without."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-memory-")
        cls.out = os.path.join(cls.folder, "checked")
        cls.plain = os.path.join(cls.folder, "plain")
        subs = os.path.join(cls.folder, "submissions")
        for name, fault, extra, _, _, _, _ in FAULTY:
            submissions.library(os.path.join(subs, name), fault=fault, extra=extra)
            submissions.learner(os.path.join(subs, name), LEARNER)
        submissions.library(os.path.join(subs, "does_not_compile"),
                            extra={"broken.cpp": submissions.DOES_NOT_COMPILE})
        options = ["-j", len(FAULTY) + 1, "--test-timeout", TEST_TIMEOUT, "--run-timeout", 30]
        cls.checked_done = grade("batch", subs, "--out", cls.out, "--memory-check", *options)
        cls.plain_done = grade("batch", subs, "--out", cls.plain, *options)

    def expected_rows(self, checked=False):
        """The rows of the fixed columns, in name order."""
        rows = [row("does_not_compile", "build failed")]
        rows += [row(name, "graded", "m@example.com", "Memory", "Molly",
                     failing_checked if checked else failing)
                 for name, _, _, failing, failing_checked, _, _ in FAULTY]
        return sorted(rows)

    def test_both_batches_end_well(self):
        for done in (self.checked_done, self.plain_done):
            self.assertEqual(done.returncode, 0, done.stderr)
        lines = self.checked_done.stderr.decode().splitlines()
        self.assertTrue(any(line.endswith("] reads_freed_in_find: graded, 15 passed, 0 failed, "
                                          "2 memory error(s), 0 bytes leaked")
                            for line in lines), lines)

    def test_the_two_columns_count_what_memcheck_found_and_the_verdicts_are_unchanged(self):
        found = {name: [errors, leaked] for name, _, _, _, _, errors, leaked in FAULTY}
        rows = gradebook_rows(self.out)
        self.assertEqual(rows, [MEMORY_HEADER] + [
            cells + found.get(cells[0], ["", ""]) for cells in self.expected_rows(checked=True)])
        # The check changes no verdict: only the store whose double free the
        # C library and memcheck answer differently differs from the plain
        # batch.
        differing = [(checked[0], [column for column, one, other in
                                   zip(MEMORY_HEADER, checked, plain) if one != other])
                     for checked, plain in zip(rows[1:], gradebook_rows(self.plain)[1:])]
        self.assertEqual([(name, columns) for name, columns in differing if columns], [
            ("frees_twice", ["passed", "failed", "PR1_EX2_8"])])
        # A store that hides its error from memcheck gets what the store that
        # does not hide it gets, but for the count.
        by_name = {cells[0]: cells for cells in rows[1:]}
        self.assertEqual(by_name["hides_its_errors"][1:-2], by_name["reads_freed_in_remove"][1:-2])
        self.assertEqual((by_name["hides_its_errors"][-2], by_name["reads_freed_in_remove"][-2]),
                         ("0", "1"))

    def test_without_the_option_the_gradebook_is_the_fixed_columns_alone(self):
        self.assertEqual(gradebook_bytes(self.plain),
                         b"".join(csv_line(cells) for cells in [HEADER] + self.expected_rows()))
        for entry in read_json(os.path.join(self.plain, "summary.json"))["submissions"]:
            self.assertNotIn("memory_errors", entry)
        status = read_json(os.path.join(self.plain, "complete", "status.json"))
        self.assertNotIn("memory_check", status)
        self.assertEqual(status["limits"]["test_seconds"], TEST_TIMEOUT)

    def test_status_records_the_check_its_limits_and_its_numbers(self):
        given = limits.Limits(test_seconds=TEST_TIMEOUT, run_seconds=30)
        slowed = memory_check.slowed(given)
        summary = {entry["submission"]: entry
                   for entry in read_json(os.path.join(self.out, "summary.json"))["submissions"]}
        for name, _, _, _, _, errors, leaked in FAULTY:
            with self.subTest(name=name):
                status = read_json(os.path.join(self.out, name, "status.json"))
                self.assertEqual(status["memory_check"], {
                    "command": [VALGRIND] + list(memory_check.VALGRIND_OPTIONS),
                    "limits": {"test_seconds": slowed.test_seconds,
                               "run_seconds": slowed.run_seconds,
                               "cpu_seconds": slowed.cpu_seconds},
                    "memory_errors": int(errors), "leaked_bytes": int(leaked)})
                # The limits given, as without the option.
                self.assertEqual(status["limits"]["test_seconds"], TEST_TIMEOUT)
                self.assertEqual((summary[name]["memory_errors"], summary[name]["leaked_bytes"]),
                                 (int(errors), int(leaked)))
        unbuilt = read_json(os.path.join(self.out, "does_not_compile", "status.json"))
        self.assertEqual((unbuilt["memory_check"]["memory_errors"],
                          unbuilt["memory_check"]["leaked_bytes"]), (None, None))

    def test_memcheck_reports_from_inside_the_sandbox_and_the_judge_waits_longer(self):
        log = self.output("reads_freed_in_find", "run.log").decode(errors="replace")
        self.assertIn("Invalid read of size", log)
        # The host's path as the sandbox shows it.
        self.assertIn("(in /sandbox/work/pr1_store_host)", log)
        self.assertIn('warning: PR1_EX3_1: valgrind found 1 memory error during '
                      'api_findPerson("87654321K"); its report is above; no result changes\n',
                      log)
        # The judge counts memcheck's errors and fails nothing for them.
        self.assertNotIn("\nPR1_EX3_1: ", log)
        self.assertIn("warning: exercise 2 leaked 408 bytes in ",
                      self.output("leaks_on_add", "run.log").decode(errors="replace"))
        # The judge's limit per test is the checked one.
        hang = b"PR1_EX3_3: did not finish within %d s during " % (
            TEST_TIMEOUT * memory_check.SLOWDOWN)
        self.assertIn(hang, self.output("hangs_in_store", "run.log"))
        self.assertIn(b"PR1_EX3_3: did not finish within %d s during " % TEST_TIMEOUT,
                      open(os.path.join(self.plain, "hangs_in_store", "run.log"), "rb").read())

    def test_a_collect_over_checked_and_unchecked_folders_shows_both(self):
        mixed = os.path.join(self.folder, "mixed")
        shutil.copytree(os.path.join(self.out, "leaks_on_add"),
                        os.path.join(mixed, "leaks_on_add"))
        shutil.copytree(os.path.join(self.plain, "reads_freed_in_find"),
                        os.path.join(mixed, "reads_freed_in_find"))

        done = grade("collect", mixed)

        self.assertEqual(done.returncode, 0, done.stderr)
        expected = {cells[0]: cells for cells in self.expected_rows()}
        self.assertEqual(gradebook_rows(mixed), [
            MEMORY_HEADER, expected["leaks_on_add"] + ["0", "576"],
            expected["reads_freed_in_find"] + ["", ""]])


@needs("bwrap", "valgrind")
class CheckedLauncher(GradeCase):
    """The launcher runs the host under memcheck with the checked limits,
    inside the sandbox and without one."""

    LIMITS = limits.Limits(cpu_seconds=7, memory_mib=400, file_size_mib=5, processes=9)
    HOST = ("#!/bin/sh\n"
            "readlink /proc/$$/exe\n"
            "grep -E '^Max (cpu time|address space) ' /proc/$$/limits | tr -s ' '\n"
            "id -u\n")

    def launch(self, place, name, host_script=HOST):
        host = os.path.join(self.path("work") if isinstance(place, sandbox.Sandbox)
                            else place.work, "pr1_store_host")
        with open(host, "w") as script:
            script.write(host_script)
        os.chmod(host, 0o755)
        place.prepare_work()
        launcher = place.write_launcher(
            self.path(name), os.path.join(place.work, "pr1_store_host"), self.path("judge"),
            memory_check.MemoryCheck(VALGRIND).words(), memory_check.slowed(self.LIMITS))
        return subprocess.run([launcher], cwd=self.path("judge"), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def places(self):
        os.makedirs(self.path("work", "tmp"))
        os.makedirs(self.path("judge"))
        os.chmod(self.path("judge"), 0o755)
        return [("sandbox", sandbox.Sandbox(sandbox.find_bwrap(), self.LIMITS,
                                            self.path("work"), self.path("runner"))),
                ("no sandbox", sandbox.Unsandboxed(self.LIMITS, self.path("work"),
                                                   self.path("runner")))]

    def test_the_host_runs_under_memcheck_with_the_checked_limits(self):
        for name, place in self.places():
            with self.subTest(place=name):
                done = self.launch(place, name)

                self.assertEqual((done.returncode, done.stderr), (0, b""))
                uid = place.uid if place.uid is not None else os.getuid()
                self.assertEqual(done.stdout.decode().splitlines(), [
                    os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(VALGRIND))),
                                 "libexec", "valgrind", "memcheck-amd64-linux"),
                    "Max cpu time %d %d seconds " % ((7 * memory_check.SLOWDOWN,) * 2),
                    "Max address space %d %d bytes " % ((400 << 20,) * 2),
                    str(uid)])

    def test_memcheck_puts_nothing_of_its_own_in_the_work_area(self):
        """Everything in the work area takes one of its --files. memcheck's
        debugger (its gdbserver) would keep two pipes and a file in TMPDIR,
        which is there, for as long as each host runs; none is made."""
        lists_tmp = ('#!/bin/sh\n'
                     'find "$TMPDIR" -mindepth 1 -printf "%y %f\\n"\n'
                     'echo "listed $TMPDIR"\n')
        for name, place in self.places():
            with self.subTest(place=name):
                done = self.launch(place, name, lists_tmp)

                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout.decode().splitlines(), ["listed " + place.tmp])


@needs("bwrap", "valgrind")
class MemoryCheckRefusal(GradeCase):
    """Where memcheck cannot check a store host, no learner code runs."""

    def test_each_subcommand_refuses_in_one_line(self):
        submissions.library(self.path("submissions", "complete"))
        tools = self.path("tools")
        os.makedirs(tools)
        os.symlink(shutil.which("bwrap"), os.path.join(tools, "bwrap"))
        cases = [
            ("missing", ["--memory-check"], dict(os.environ, PATH=tools),
             "error: valgrind is not installed: --memory-check runs every store host under its "
             "memcheck (install Debian's valgrind)\n"),
            # memcheck takes some 200 MiB of address space before the host runs.
            ("too_little_memory", ["--memory-check", "--memory", "128"], None,
             "error: valgrind cannot run a program in the sandbox under its limits (it ran out "
             "of memory within the 128 MiB of --memory, some 200 MiB of which it takes itself): "
             "refusing --memory-check\n"),
        ]
        commands = [("one", self.path("submissions", "complete")),
                    ("batch", self.path("submissions"))]
        for case, options, env, message in cases:
            for command, source in commands:
                with self.subTest(case=case, command=command):
                    out = self.path("out-%s-%s" % (case, command))
                    done = grade(command, source, "--out", out, *options, env=env)

                    self.assertEqual((done.returncode, done.stderr.decode()), (2, message))
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
