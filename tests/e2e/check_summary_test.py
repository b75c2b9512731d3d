"""cmake/check_summary.cmake over records such as check_pass.cmake writes:
a learner's check fails only when a pass's runner did not end with status 0,
while the strict check that CI runs over the complete test store also fails
on a pass that found anything, a test that failed or a pass that did not
run. Needs only cmake: no build."""

import os
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import REPOSITORY

SUMMARY = os.path.join(REPOSITORY, "cmake", "check_summary.cmake")
SANITIZERS = "AddressSanitizer and UBSan (build-check)"
VALGRIND = "valgrind memcheck (build-check-valgrind)"
CLEAN_SANITIZERS = "%s: exit status 0, 15 of 15 tests passed\n" % SANITIZERS
CLEAN_VALGRIND = "%s: exit status 0, 15 of 15 tests passed\n" % VALGRIND
LEAK = ("  warning: exercise 2 leaked 408 bytes in 17 blocks; the report above shows "
        "where they were allocated\n")
TIMEOUT = 60

# (id, the sanitizer pass's record or None for none, the valgrind pass's,
#  the learner's check fails, the strict check fails, a line of the output)
CASES = [
    (1, CLEAN_SANITIZERS, CLEAN_VALGRIND, False, False, "  nothing found\n"),
    (2, CLEAN_SANITIZERS + LEAK, CLEAN_VALGRIND, False, True, LEAK),
    (3, CLEAN_SANITIZERS, "%s: exit status 0, 9 of 15 tests passed\n"
     "  PR1_EX3_1: valgrind found 1 memory error during api_findPerson(\"87654321K\"); "
     "its report is above\n" % VALGRIND, False, True, "9 of 15 tests passed"),
    # A test failed without a line of its own: only the count shows it.
    (4, "%s: exit status 0, 14 of 15 tests passed\n" % SANITIZERS, CLEAN_VALGRIND,
     False, True, "14 of 15 tests passed"),
    (5, CLEAN_SANITIZERS, "%s: did not run, valgrind is not installed (Debian's valgrind)\n"
     % VALGRIND, False, True, "did not run"),
    (6, "%s: exit status 1, ? of 15 tests passed\n" % SANITIZERS, CLEAN_VALGRIND,
     True, True, "exit status 1"),
    (7, CLEAN_SANITIZERS, None, True, True, "the pass left no record"),
    # With PR1_DEEP, the deep section's tests count and its failures are listed.
    (8, "%s: exit status 0, 21 of 21 tests passed\n" % SANITIZERS,
     "%s: exit status 0, 21 of 21 tests passed\n" % VALGRIND, False, False, "  nothing found\n"),
    (9, CLEAN_SANITIZERS, "%s: exit status 0, 17 of 21 tests passed\n"
     "  DEEP_FREE: after 3 calls: api_getPersonGeolocation(\"00000001R\") answered E_SUCCESS, "
     "expected E_PERSON_NOT_FOUND; seed 1\n" % VALGRIND, False, True, "17 of 21 tests passed"),
]


@unittest.skipIf(shutil.which("cmake") is None, "needs cmake")
class CheckSummary(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_check_summary-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def summarise(self, records, strict):
        """Runs the summary over `records` (texts, None for a file that is
        missing); answers the finished process, its output in one stream."""
        folder = tempfile.mkdtemp(dir=self.folder)
        names = []
        for number, text in enumerate(records):
            name = os.path.join(folder, "pass-%d.txt" % number)
            if text is not None:
                with open(name, "w") as record:
                    record.write(text)
            names.append(name)
        command = ["cmake", "-DRECORDS=" + ";".join(names)]
        if strict is not None:
            command.append("-DSTRICT=" + strict)
        return subprocess.run(command + ["-P", SUMMARY], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)

    def test_only_the_strict_check_fails_on_what_a_pass_found(self):
        # None is how a learner's build passes it: an unset option.
        for case, sanitizers, valgrind, fails, fails_strictly, shown in CASES:
            for strict, expected in ((None, fails), ("OFF", fails), ("ON", fails_strictly)):
                with self.subTest(case=case, strict=strict):
                    done = self.summarise([sanitizers, valgrind], strict)
                    output = done.stdout.decode(errors="replace")
                    self.assertEqual(done.returncode != 0, expected, output)
                    self.assertIn("== check: what each pass found\n", output)
                    self.assertIn(shown, output)

    def test_the_strict_failure_names_each_pass_that_was_not_clean(self):
        done = self.summarise([CLEAN_SANITIZERS + LEAK, "%s: exit status 0, 14 of 15 tests "
                               "passed\n" % VALGRIND], "ON")
        # CMake wraps the lines of an error message.
        output = " ".join(done.stdout.decode(errors="replace").split())
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("strict check: not every test passed cleanly in %s, %s"
                      % (SANITIZERS, VALGRIND), output)
        self.assertNotIn("did not end with status 0", output)


if __name__ == "__main__":
    unittest.main()
