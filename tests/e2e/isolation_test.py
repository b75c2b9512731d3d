"""End-to-end tests of the battery's child processes: stores that crash, hang
or end the process cost one exercise, never the run; PR1_FORK and
PR1_TIMEOUT; the same bytes with and without children."""

import os
import signal
import time
import unittest

from e2e_support import (
    DEFAULT_REPORT,
    PROMPT,
    RUNNER,
    RUNNER_COMPLETE,
    TESTS,
    RunnerCase,
    reasons,
    report,
    strict_json,
)

EX2_AFTER_1 = ["PR1_EX2_%d" % i for i in range(2, 9)]
EX3 = ["PR1_EX3_%d" % i for i in range(1, 7)]


def ended_at(code, reason, later):
    return [code + ": " + reason] + ["%s: not run: %s ended its process" % (c, code) for c in later]


SEGV = "crashed with signal 11 (Segmentation fault)"

# Each store of the test store's switch that takes its process down: the
# variables it runs with, its reason lines and what it printed itself.
CRASHES = [
    ("CRASH_ON_DUPLICATE_PERSON", {},
     ended_at("PR1_EX2_6", SEGV, ["PR1_EX2_7", "PR1_EX2_8"]) + ended_at("PR1_EX3_1", SEGV, EX3[1:]),
     b""),
    ("ABORT_IN_FIND", {}, ended_at("PR1_EX3_1", "crashed with signal 6 (Aborted)", EX3[1:]), b""),
    ("HANG_IN_GEOLOCATION", {"PR1_TIMEOUT": "1"},
     ended_at("PR1_EX3_3", "did not finish within 1 s", EX3[3:]), b""),
    ("EXIT_ZERO_IN_REMOVE", {},
     ended_at("PR1_EX3_5", "the library ended the process with exit status 0", EX3[5:]), b""),
    ("EXIT_THREE_IN_REMOVE", {},
     ended_at("PR1_EX3_5", "the library ended the process with exit status 3", EX3[5:]), b""),
    # Exercise 3's set-up opens no test: its crash is charged to the first.
    ("RECURSE_IN_INIT", {},
     ended_at("PR1_EX2_1", SEGV, EX2_AFTER_1) + ended_at("PR1_EX3_1", SEGV, EX3[1:]), b""),
    ("PRINT_THEN_CRASH", {}, ended_at("PR1_EX3_1", SEGV, EX3[1:]),
     b"store: looking for 87654321K\n"),
]


def json_results(document):
    """The results object of an exported document, with its sections' tests
    as (code, result) pairs."""
    results = dict(document[1][1])
    (section,) = results["sections"]
    tests = [(dict(test)["code"], dict(test)["result"]) for test in dict(section)["tests"]]
    return results["total"], results["passed"], results["failed"], tests


class CrashingStores(RunnerCase):
    runner = RUNNER_COMPLETE

    def test_each_abnormal_end_is_named_at_its_test(self):
        for fault, env, lines, printed in CRASHES:
            with self.subTest(fault=fault):
                began = time.monotonic()
                done = self.run_runner("--out", "r.json", "--no-wait",
                                       env=dict(env, TEST_STORE_FAULT=fault))
                took = time.monotonic() - began

                failed = {line.split(":")[0] for line in lines}
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, reasons(*lines))
                self.assertEqual(done.stdout,
                                 printed + report(failed) + b"Restults stored in r.json\n")
                total, passed, failures, tests = json_results(
                    strict_json(self.read(self.path("r.json"))))
                self.assertEqual((total, passed, failures), (15, 15 - len(failed), len(failed)))
                self.assertEqual(tests, [(code, "FAIL" if code in failed else "OK")
                                         for code, _ in TESTS])
                self.assertLess(took, 10)

    def test_output_of_a_working_store_comes_first_and_unchanged(self):
        done = self.run_runner("--no-wait", env={"TEST_STORE_FAULT": "PRINT_ON_ADD"})

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        printed, _, rest = done.stdout.partition(b"\n\n")
        adds = printed.split(b"\n")
        self.assertEqual(len(adds), 24)
        self.assertTrue(all(line.startswith(b"store: add ") for line in adds))
        self.assertEqual(b"\n" + rest, report(set()))

    def test_without_children_a_crash_ends_the_run_as_before(self):
        done = self.run_runner("--out", "r.json", "--no-wait",
                               env={"PR1_FORK": "no", "TEST_STORE_FAULT": "CRASH_ON_DUPLICATE_PERSON"})

        self.assertEqual(done.returncode, -signal.SIGSEGV)
        self.assertFalse(os.path.exists(self.path("r.json")))


class Sanitizers(RunnerCase):
    """A sanitizer build (registered only there): a memory error in the store
    fails the test that made it, below the sanitizer's report; leaks are
    reported and change nothing."""

    runner = RUNNER_COMPLETE

    def test_memory_error_is_reported_at_its_test(self):
        done = self.run_runner("--no-wait", env={"TEST_STORE_FAULT": "USE_AFTER_FREE_IN_FIND"})

        lines = ended_at(
            "PR1_EX3_1", "a sanitizer stopped the process (exit status 86); its report is above",
            EX3[1:])
        self.assertEqual(done.returncode, 0)
        report_end = done.stderr.index(b"SUMMARY: AddressSanitizer: heap-use-after-free")
        self.assertIn(b"api_findPerson", done.stderr[:report_end])
        self.assertTrue(done.stderr.endswith(reasons(*lines)), done.stderr.decode(errors="replace"))
        self.assertEqual(done.stdout, report({line.split(":")[0] for line in lines}))

    def test_leaks_are_reported_and_change_nothing(self):
        done = self.run_runner("--no-wait", env={"TEST_STORE_FAULT": "LEAK_ON_ADD"})

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, report(set()))
        self.assertIn(b"ERROR: LeakSanitizer: detected memory leaks", done.stderr)
        self.assertNotIn(b"PR1_", done.stderr)

    def test_a_correct_store_runs_clean(self):
        done = self.run_runner("--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(done.stdout, report(set()))


class SameBytes(RunnerCase):
    """Children or none, the report, the lines and the results file agree."""

    def outputs(self, runner, fork):
        done = self.run_runner("--out", "r.json", "--no-wait", runner=runner, env={"PR1_FORK": fork})
        return done.returncode, done.stdout, done.stderr, self.read(self.path("r.json"))

    def test_isolated_and_in_process_runs_are_alike(self):
        for runner in (RUNNER, RUNNER_COMPLETE):
            with self.subTest(runner=os.path.basename(runner)):
                isolated = self.outputs(runner, "yes")
                self.assertEqual(isolated, self.outputs(runner, "no"))
                self.assertEqual(isolated[0], 0)
        self.assertEqual(self.outputs(RUNNER, None)[1],
                         DEFAULT_REPORT + b"Restults stored in r.json\n")


class Settings(RunnerCase):
    def test_values_the_battery_refuses_stop_the_run(self):
        cases = [
            (1, {"PR1_TIMEOUT": "ten"},
             b"error: PR1_TIMEOUT must be a whole number of seconds, not 'ten'\n"),
            (2, {"PR1_TIMEOUT": "-1"},
             b"error: PR1_TIMEOUT must be a whole number of seconds, not '-1'\n"),
            (3, {"PR1_FORK": "maybe"}, b"error: PR1_FORK must be yes or no, not 'maybe'\n"),
            (4, {"PR1_FORK": "NO", "PR1_TIMEOUT": "5"},
             b"error: PR1_FORK must be yes or no, not 'NO'\n"),
        ]
        for case_id, env, error in cases:
            for waits in (True, False):
                with self.subTest(case=case_id, waits=waits):
                    args = ["--out", "r.json"] + ([] if waits else ["--no-wait"])

                    done = self.run_runner(*args, env=env)

                    self.assertEqual(done.returncode, 1)
                    self.assertEqual(done.stderr, error)
                    self.assertEqual(done.stdout, PROMPT if waits else b"")
                    self.assertEqual(os.listdir(self.work), [])

    def test_empty_values_are_the_defaults(self):
        done = self.run_runner("--no-wait", env={"PR1_FORK": "", "PR1_TIMEOUT": ""})

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)


if __name__ == "__main__":
    unittest.main()
