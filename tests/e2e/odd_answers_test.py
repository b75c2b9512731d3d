"""End-to-end tests of answers that no right store gives: a status outside
tApiError in each of the six store operations, and a found person whose
fields hold a line feed, an escape sequence, a control byte and no text at
all. Whatever the store answers, in a store host or in the runner's own
process, with the deep section or without it, the run ends with its whole
report and its usual exit status, and every line on standard error is one
line of printable ASCII that names the value the store gave."""

import itertools
import re
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import RUNNER_COMPLETE, RunnerCase

UNKNOWN_STATUS = ["UNKNOWN_STATUS_IN_" + operation
                  for operation in ["INIT", "ADD", "FREE", "FIND", "GEOLOCATION", "REMOVE"]]
UNPRINTABLE = "FIND_UNPRINTABLE_FIELDS"

# A reason line: a test's code, then its reason.
REASON_LINE = re.compile(rb"^(PR1_EX[0-9]_[0-9]|DEEP_[A-Z]+): ")
# The bytes of the unprintable fields, which must never reach a line raw.
RAW = [b"\x1b", b"\x01", b"Jo\nhn"]


class OddAnswers(RunnerCase):
    runner = RUNNER_COMPLETE

    def run_fault(self, fault, deep, fork):
        env = {"TEST_STORE_FAULT": fault, "PR1_DEEP": deep, "PR1_FORK": fork,
               "PR1_JUNIT": "junit.xml"}
        return self.run_runner("--out", "r.json", "--no-wait", env=env)

    def check_run(self, done, deep):
        """The run ended with its whole report, and its standard error is
        printable lines only; answers the reason lines."""
        self.assertEqual(done.returncode, 0, done.stderr)
        total = 21 if deep == "yes" else 15
        self.assertIn(b"Total Tests: %d\n" % total, done.stdout)
        self.assertTrue(done.stdout.endswith(b"=" * 73 + b"\nRestults stored in r.json\n"),
                        done.stdout[-200:])
        lines = done.stderr.split(b"\n")
        self.assertEqual(lines[-1], b"", "standard error ends inside a line")
        for line in lines[:-1]:
            self.assertTrue(all(0x20 <= byte < 0x7F for byte in line), line)
        for raw in RAW:
            self.assertNotIn(raw, done.stderr)
        junit = ElementTree.fromstring(self.read(self.path("junit.xml")))
        self.assertEqual(int(junit.get("tests")), total)
        return [line for line in lines if REASON_LINE.match(line)]

    def test_a_status_outside_the_enumeration_is_named_by_its_number(self):
        for fault, deep, fork in itertools.product(UNKNOWN_STATUS, ["no", "yes"], ["yes", "no"]):
            with self.subTest(fault=fault, deep=deep, fork=fork):
                done = self.run_fault(fault, deep, fork)
                reasons = self.check_run(done, deep)
                self.assertTrue(reasons, done.stderr)
                # Each operation's 777 fails a test of the battery, which
                # names it; one the deep section makes fails a property too.
                self.assertTrue(any(b" answered 777" in line for line in reasons), reasons)
                deep_lines = [line for line in reasons if line.startswith(b"DEEP_")]
                if fault == "UNKNOWN_STATUS_IN_FREE":
                    # The contract leaves api_freeData's answer open: a store
                    # that empties itself holds every property.
                    self.assertEqual(deep_lines, [])
                elif deep == "yes":
                    self.assertTrue(deep_lines, reasons)
                    self.assertTrue(all(b" answered 777" in line for line in deep_lines),
                                    deep_lines)

    def test_fields_that_break_a_line_reach_no_line_raw(self):
        for deep, fork in itertools.product(["no", "yes"], ["yes", "no"]):
            with self.subTest(deep=deep, fork=fork):
                done = self.run_fault(UNPRINTABLE, deep, fork)
                reasons = self.check_run(done, deep)
                if deep == "no":
                    # The battery counts a found person's fields, which are 7.
                    self.assertEqual(reasons, [])
                    continue
                found = [line for line in reasons if line.startswith(b"DEEP_FIND: ")]
                self.assertEqual(len(found), 1, reasons)
                self.assertIn(b'"00000004G;Jo\\nhn;\\x1B[31mSmith\\x1B[0m;a\\x01b";(null);"a;a"',
                              found[0])


if __name__ == "__main__":
    unittest.main()
