"""`cmake --workflow --preset check` as a learner runs it: over a copy of
this repository whose store is the complete test store, with each of its
memory faults in turn (TEST_STORE_FAULT picks it), the summary at the end
says what each pass found, and the passes' own lines stand above it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import REPOSITORY, copy_parts

SUPPORT = os.path.join(REPOSITORY, "tests", "support")
# What the check preset builds from: no test of this project's own.
PARTS = ["CMakeLists.txt", "CMakePresets.json", "cmake", "src", "test", "runner", "contacts", "README.txt"]
SANITIZERS = "AddressSanitizer and UBSan (build-check)"
VALGRIND = "valgrind memcheck (build-check-valgrind)"
SUMMARY = "== check: what each pass found\n"
TIMEOUT = 900

FIND = 'api_findPerson("87654321K")'
REMOVE = 'api_removePerson("87654321K")'
SANITIZER_STOP = "a sanitizer stopped the process (exit status 86) during %s; its report is above"
VALGRIND_FOUND = "valgrind found 1 memory error during %s; its report is above"
AFTER_THE_LAST = "warning: after its last test PR1_EX3_6, the process ended abnormally: %s; " \
    "no result changes"


def summary(sanitizers, valgrind, total=15):
    """The summary of two passes, each (passed, [lines]), of `total` tests."""
    text = SUMMARY
    for title, (passed, lines) in ((SANITIZERS, sanitizers), (VALGRIND, valgrind)):
        text += "%s: exit status 0, %d of %d tests passed\n" % (title, passed, total)
        text += "".join("  %s\n" % line for line in lines) if lines else "  nothing found\n"
    return text


def leaks(*exercises):
    return ["warning: exercise %d leaked %s; the report above shows where they were allocated"
            % exercise for exercise in exercises]


# (fault, the sanitizer pass, the valgrind pass), each pass (passed, lines).
CASES = [
    ("NONE", (15, []), (15, [])),
    ("LEAK_ON_ADD", (15, leaks((2, "408 bytes in 17 blocks"), (3, "168 bytes in 7 blocks"))),
     (15, leaks((2, "408 bytes in 17 blocks"), (3, "168 bytes in 7 blocks")))),
    ("USE_AFTER_FREE_IN_FIND", (9, ["PR1_EX3_1: " + SANITIZER_STOP % FIND]),
     (9, ["PR1_EX3_1: " + VALGRIND_FOUND % FIND])),
    ("USE_AFTER_FREE_IN_REMOVE", (13, ["PR1_EX3_5: " + SANITIZER_STOP % REMOVE]),
     (13, ["PR1_EX3_5: " + VALGRIND_FOUND % REMOVE])),
    # Exercise 2 frees its store in its last test, exercise 3 after it.
    ("DOUBLE_FREE_IN_FREE",
     (14, ["PR1_EX2_8: " + SANITIZER_STOP % "api_freeData",
           AFTER_THE_LAST % (SANITIZER_STOP % "api_freeData")]),
     (14, ["PR1_EX2_8: " + VALGRIND_FOUND % "api_freeData",
           AFTER_THE_LAST % (VALGRIND_FOUND % "api_freeData")])),
    ("LEAK_IN_REMOVE", (15, leaks((3, "138 bytes in 9 blocks"))),
     (15, leaks((3, "138 bytes in 9 blocks")))),
    # Only memcheck sees a branch on a value that was never set.
    ("UNINITIALISED_COUNT_IN_INIT", (15, []), (9, ["PR1_EX3_1: " + VALGRIND_FOUND % FIND])),
]


# With PR1_DEEP, the deep section's six tests count too, and each failed one
# has its line: the fault that keeps a found person's last field fails every
# property that finds a person.
SIX_FIELDS = ('%s: after 2 calls: api_findPerson("%s") answered E_SUCCESS with 6 fields '
              '"%s;a;a;a;a;a", expected 7 fields "%s;a;a;a;a;a;a"; seed 1')
DEEP_LINES = [(SIX_FIELDS % ("DEEP_FIND", "00000004G", "00000004G", "00000004G"))
              .replace("00000004G;a;a;a;a;a", "00000004G;a;t;a;a;a")] + [
    SIX_FIELDS % (code, document, document, document) for code, document in
    (("DEEP_REMOVE", "00000003A"), ("DEEP_FREE", "00000002W"), ("DEEP_REFUSE", "00000001R"),
     ("DEEP_RANDOM", "00000001R"))]
DEEP_CASES = [("FIND_SIX_FIELDS", (15, ["PR1_EX3_1: " + FIND + " answered E_SUCCESS with 6 fields, "
                                        "expected 7"] + DEEP_LINES),
               (15, ["PR1_EX3_1: " + FIND + " answered E_SUCCESS with 6 fields, expected 7"]
                + DEEP_LINES))]


def missing_tools():
    return [tool for tool in ("clang++-14", "valgrind", "cmake") if shutil.which(tool) is None]


@unittest.skipIf(missing_tools(), "needs %s" % ", ".join(missing_tools()))
class CheckWorkflow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_check-")
        cls.copy = os.path.join(cls.folder, "repository")
        os.makedirs(cls.copy)
        copy_parts(PARTS, cls.copy)
        library = os.path.join(cls.copy, "contacts", "src")
        shutil.copy(os.path.join(SUPPORT, "complete_store.cpp"),
                    os.path.join(library, "api_store.cpp"))
        shutil.copy(os.path.join(SUPPORT, "complete_store.h"), library)
        cls.outputs = {}
        first = True
        runs = [(fault, fault, "no") for fault, _, _ in CASES] + \
            [("deep " + fault, fault, "yes") for fault, _, _ in DEEP_CASES]
        for name, fault, deep in runs:
            command = (["cmake", "--workflow", "--preset", "check"] if first
                       else ["cmake", "--build", "--preset", "check"])
            first = False
            # One stream, as a terminal shows it: the reports and the lines
            # below them keep their order.
            cls.outputs[name] = subprocess.run(
                command, cwd=cls.copy, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                env=dict(os.environ, TEST_STORE_FAULT=fault, PR1_DEEP=deep), timeout=TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_summary_says_what_each_pass_found(self):
        for fault, sanitizers, valgrind in CASES:
            with self.subTest(fault=fault):
                done = self.outputs[fault]
                output = done.stdout.decode(errors="replace")
                self.assertEqual(done.returncode, 0, output[-3000:])
                self.assertIn(SUMMARY, output)
                found = output[output.index(SUMMARY):]
                self.assertEqual(found[:len(summary(sanitizers, valgrind))],
                                 summary(sanitizers, valgrind))

    def test_with_the_deep_section_the_summary_counts_and_lists_it(self):
        for fault, sanitizers, valgrind in DEEP_CASES:
            with self.subTest(fault=fault):
                done = self.outputs["deep " + fault]
                output = done.stdout.decode(errors="replace")
                self.assertEqual(done.returncode, 0, output[-3000:])
                found = output[output.index(SUMMARY):]
                # The sanitizers' pass shrinks as a plain run does; memcheck's
                # slower hosts may leave a longer sequence within the same
                # bound, so its lines are held by their codes and calls.
                self.assertTrue(found.startswith(summary(sanitizers, (0, []), 21).split(
                    VALGRIND)[0]), found)
                listed = found[found.index(VALGRIND):].splitlines()
                self.assertEqual(listed[0], "%s: exit status 0, %d of 21 tests passed"
                                 % (VALGRIND, valgrind[0]))
                def held(line):
                    return re.sub(r"after \d+ calls", "after N calls", line.split("(")[0])
                expected = [held(line) for line in valgrind[1]]
                self.assertEqual([held(line[2:]) for line in listed[1:1 + len(expected)]],
                                 expected)

    def test_each_line_stands_below_the_report_that_shows_where(self):
        done = self.outputs["USE_AFTER_FREE_IN_FIND"]
        output = done.stdout.decode(errors="replace")
        sanitizer_line = output.index("PR1_EX3_1: a sanitizer stopped the process")
        self.assertLess(output.index("ERROR: AddressSanitizer: heap-use-after-free"),
                        sanitizer_line)
        valgrind_line = output.index("PR1_EX3_1: valgrind found 1 memory error")
        self.assertLess(output.index("Invalid read of size", sanitizer_line), valgrind_line)
        leaked = self.outputs["LEAK_ON_ADD"].stdout.decode(errors="replace")
        warning = leaked.index("warning: exercise 2 leaked")
        self.assertLess(leaked.index("are definitely lost in loss record"), leaked.rindex(
            "warning: exercise 2 leaked"))
        self.assertLess(leaked.index("SUMMARY: AddressSanitizer: 408 byte(s) leaked"), warning)


if __name__ == "__main__":
    unittest.main()
