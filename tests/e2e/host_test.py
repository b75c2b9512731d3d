"""End-to-end tests of the store host: a store that crashes, hangs or ends
its process costs one exercise, never the run, and is named at the call it
cut; nothing the store starts outlives the run or holds its output; PR1_FORK,
PR1_TIMEOUT and PR1_STORE_HOST; the same bytes from every way of running the
library.

STORE_HOST_PLACEHOLDERS and STORE_HOST_COMPLETE name the store host program
built with the placeholders and with the complete test store."""

import os
import signal
import subprocess
import time
import unittest

from e2e_support import (
    ALL_PASSED,
    CHECKED_PASSED,
    DEFAULT_REPORT,
    PROMPT,
    RUNNER,
    RUNNER_COMPLETE,
    TESTS,
    RunnerCase,
    reasons,
    report,
    strict_json,
    usage,
)

STORE_HOST_PLACEHOLDERS = os.environ.get("STORE_HOST_PLACEHOLDERS", "")
STORE_HOST_COMPLETE = os.environ.get("STORE_HOST_COMPLETE", "")

EX2_AFTER_1 = ["PR1_EX2_%d" % i for i in range(2, 9)]
EX3 = ["PR1_EX3_%d" % i for i in range(1, 7)]


def ended_at(code, reason, later):
    return [code + ": " + reason] + ["%s: not run: %s ended its process" % (c, code) for c in later]


def memory_hint(crash):
    """The warning below a crash that an earlier memory error may have caused."""
    return ("warning: %s can come from an earlier memory error of the store's, which the C library "
            "found or its own code ran into; cmake --workflow --preset check shows where it "
            "happened" % crash)


def printed_warning(printed):
    return "warning: the store wrote %d bytes to standard output; they stand above the report" \
        % len(printed)


SEGV = "crashed with signal 11 (Segmentation fault)"
FIND = 'api_findPerson("87654321K")'
QUERY = 'api_getPersonGeolocation("87654321K")'
REMOVE = 'api_removePerson("87654321K")'

# Each store of the test store's switch that takes its process down: the
# variables it runs with, its reason lines and what it printed itself.
CRASHES = [
    ("CRASH_ON_DUPLICATE_PERSON", {},
     ended_at("PR1_EX2_6",
              SEGV + ' during api_addDataEntry("PERSON;68765432L;Jane;...") the second time',
              ["PR1_EX2_7", "PR1_EX2_8"])
     + ended_at("PR1_EX3_1", SEGV + ' during api_addDataEntry("PERSON;87654321K;Jane;...")',
                EX3[1:]),
     b""),
    ("ABORT_IN_FIND", {},
     ended_at("PR1_EX3_1", "crashed with signal 6 (Aborted) during " + FIND, EX3[1:])
     + [memory_hint("crashed with signal 6 (Aborted) during " + FIND)], b""),
    ("HANG_IN_GEOLOCATION", {"PR1_TIMEOUT": "1"},
     ended_at("PR1_EX3_3", "did not finish within 1 s during " + QUERY, EX3[3:]), b""),
    ("EXIT_ZERO_IN_REMOVE", {},
     ended_at("PR1_EX3_5", "the library ended the process with exit status 0 during " + REMOVE,
              EX3[5:]), b""),
    ("EXIT_THREE_IN_REMOVE", {},
     ended_at("PR1_EX3_5", "the library ended the process with exit status 3 during " + REMOVE,
              EX3[5:]), b""),
    # Exercise 3's set-up opens no test: its crash is charged to the first.
    ("RECURSE_IN_INIT", {},
     ended_at("PR1_EX2_1", SEGV + " during api_initData", EX2_AFTER_1)
     + ended_at("PR1_EX3_1", SEGV + " during the set-up's api_initData", EX3[1:]), b""),
    ("PRINT_THEN_CRASH", {}, ended_at("PR1_EX3_1", SEGV + " during " + FIND, EX3[1:])
     + [printed_warning(b"store: looking for 87654321K\n")],
     b"store: looking for 87654321K\n"),
    ("UNDERSCORE_EXIT_IN_FIND", {},
     ended_at("PR1_EX3_1", "the library ended the process with exit status 4 during " + FIND,
              EX3[1:]), b""),
    ("QUICK_EXIT_IN_GEOLOCATION", {},
     ended_at("PR1_EX3_3", "the library ended the process with exit status 0 during " + QUERY,
              EX3[3:]), b""),
    ("SLEEPER_THEN_CRASH", {}, ended_at("PR1_EX3_1", SEGV + " during " + FIND, EX3[1:]), b""),
]


def json_results(document):
    """The results object of an exported document, with its sections' tests
    as (code, result) pairs."""
    results = dict(document[1][1])
    (section,) = results["sections"]
    tests = [(dict(test)["code"], dict(test)["result"]) for test in dict(section)["tests"]]
    return results["total"], results["passed"], results["failed"], tests


def gone(pid):
    """Whether the process `pid` has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
                found += [int(child) for child in listed.read().split()]
    except FileNotFoundError:
        pass
    return found


class HostCase(RunnerCase):
    def setUp(self):
        super().setUp()
        for name, path in (("STORE_HOST_PLACEHOLDERS", STORE_HOST_PLACEHOLDERS),
                           ("STORE_HOST_COMPLETE", STORE_HOST_COMPLETE)):
            if not path or not os.access(path, os.X_OK):
                self.fail("store host not found: set %s" % name)


# The store hosts of the complete store: the runner forked, and the program.
WAYS = [("forked", {}), ("program", {"PR1_STORE_HOST": STORE_HOST_COMPLETE})]


class CrashingStores(HostCase):
    runner = RUNNER_COMPLETE

    def test_each_abnormal_end_is_named_at_the_call_it_cut(self):
        for way, host in WAYS:
            for fault, env, lines, printed in CRASHES:
                with self.subTest(way=way, fault=fault):
                    began = time.monotonic()
                    done = self.run_runner("--out", "r.json", "--no-wait",
                                           env=dict(env, TEST_STORE_FAULT=fault, **host))
                    took = time.monotonic() - began

                    failed = {line.split(":")[0] for line in lines
                              if not line.startswith("warning: ")}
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
        for way, host in WAYS:
            with self.subTest(way=way):
                done = self.run_runner("--no-wait", env=dict(host, TEST_STORE_FAULT="PRINT_ON_ADD"))

                self.assertEqual(done.returncode, 0)
                printed, _, rest = done.stdout.partition(b"\n\n")
                # How much it printed, which stands above the report.
                self.assertEqual(done.stderr,
                                 reasons(printed_warning(printed + b"\n")) + ALL_PASSED)
                adds = printed.split(b"\n")
                self.assertEqual(len(adds), 24)
                self.assertTrue(all(line.startswith(b"store: add ") for line in adds))
                self.assertEqual(b"\n" + rest, report(set()))

    def test_without_a_store_host_a_crash_ends_the_run_as_before(self):
        done = self.run_runner("--out", "r.json", "--no-wait",
                               env={"PR1_FORK": "no", "TEST_STORE_FAULT": "CRASH_ON_DUPLICATE_PERSON"})

        self.assertEqual(done.returncode, -signal.SIGSEGV)
        self.assertFalse(os.path.exists(self.path("r.json")))

    def test_nothing_the_store_started_holds_the_output(self):
        """`pr1_runner --no-wait | cat` ends with the runner, although the
        store forked a child that sleeps for a minute holding the output,
        in the host's process group or in a session of its own."""
        sleeper_file = self.path("sleeper")
        for way, host in WAYS:
            for fault in ("SLEEPER_THEN_CRASH", "DETACHED_SLEEPER_THEN_CRASH"):
                with self.subTest(way=way, fault=fault):
                    environment = dict(os.environ, TEST_STORE_FAULT=fault,
                                       TEST_STORE_SLEEPER_FILE=sleeper_file, **host)
                    began = time.monotonic()
                    runner = subprocess.Popen([self.runner, "--no-wait"], cwd=self.work,
                                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL, env=environment)
                    # As `cat` does: read until every writer has closed the pipe.
                    with runner.stdout:
                        output = runner.stdout.read()
                    took = time.monotonic() - began
                    runner.wait(timeout=10)

                    self.assertIn(b"Passed Tests: 9 ( 60.00 % )", output)
                    self.assertLess(took, 10)
                    with open(sleeper_file) as written:
                        self.assertTrue(gone(int(written.read())))

    def test_a_killed_runner_takes_its_host_with_it(self):
        environment = dict(os.environ, TEST_STORE_FAULT="HANG_IN_GEOLOCATION", PR1_TIMEOUT="0")
        runner = subprocess.Popen([self.runner, "--no-wait"], cwd=self.work,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=environment)
        hosts = []
        try:
            deadline = time.monotonic() + 10
            while not hosts and time.monotonic() < deadline:
                time.sleep(0.1)
                hosts = children(runner.pid)
            self.assertEqual(len(hosts), 1)
            runner.send_signal(signal.SIGKILL)
            runner.wait(timeout=10)

            while not gone(hosts[0]) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(gone(hosts[0]), "the host %d outlived its runner" % hosts[0])
        finally:
            runner.kill()
            runner.wait()
            # A host that outlived its runner spins for ever: not after this test.
            for host in hosts:
                if not gone(host):
                    os.kill(host, signal.SIGKILL)


class Sanitizers(HostCase):
    """A sanitizer build (registered only there): a memory error in the store
    fails the test that made it, below the sanitizer's report; leaks are
    reported and change nothing."""

    runner = RUNNER_COMPLETE

    def test_memory_error_is_reported_at_its_call(self):
        for way, host in WAYS:
            with self.subTest(way=way):
                done = self.run_runner("--no-wait",
                                       env=dict(host, TEST_STORE_FAULT="USE_AFTER_FREE_IN_FIND"))

                lines = ended_at(
                    "PR1_EX3_1",
                    "a sanitizer stopped the process (exit status 86) during " + FIND
                    + "; its report is above", EX3[1:])
                self.assertEqual(done.returncode, 0)
                report_end = done.stderr.index(b"SUMMARY: AddressSanitizer: heap-use-after-free")
                self.assertIn(b"api_findPerson", done.stderr[:report_end])
                self.assertTrue(done.stderr.endswith(reasons(*lines)),
                                done.stderr.decode(errors="replace"))
                self.assertEqual(done.stdout, report({line.split(":")[0] for line in lines}))

    def test_leaks_are_reported_and_change_nothing(self):
        for way, host in WAYS:
            with self.subTest(way=way):
                done = self.run_runner("--no-wait", env=dict(host, TEST_STORE_FAULT="LEAK_ON_ADD"))

                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, report(set()))
                self.assertIn(b"ERROR: LeakSanitizer: detected memory leaks", done.stderr)
                # No test failed: no line of a test's, and the note that all passed.
                self.assertNotRegex(done.stderr, rb"(?m)^PR1_EX")
                self.assertTrue(done.stderr.endswith(CHECKED_PASSED), done.stderr)

    def test_a_correct_store_runs_clean(self):
        for way, host in WAYS:
            with self.subTest(way=way):
                done = self.run_runner("--no-wait", env=host)

                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, CHECKED_PASSED)
                self.assertEqual(done.stdout, report(set()))


class SameBytes(HostCase):
    """In a forked host, in the store host program or in the runner's own
    process, the report, the lines and the results file agree."""

    def outputs(self, runner, env):
        done = self.run_runner("--out", "r.json", "--no-wait", runner=runner, env=env)
        return done.returncode, done.stdout, done.stderr, self.read(self.path("r.json"))

    def test_every_way_gives_the_same_bytes(self):
        for runner, host in ((RUNNER, STORE_HOST_PLACEHOLDERS), (RUNNER_COMPLETE, STORE_HOST_COMPLETE)):
            with self.subTest(runner=os.path.basename(runner)):
                forked = self.outputs(runner, {"PR1_FORK": "yes"})
                self.assertEqual(forked[0], 0)
                self.assertEqual(self.outputs(runner, {"PR1_FORK": "no"}), forked)
                self.assertEqual(self.outputs(runner, {"PR1_STORE_HOST": host}), forked)
        self.assertEqual(self.outputs(RUNNER, {"PR1_FORK": None})[1],
                         DEFAULT_REPORT + b"Restults stored in r.json\n")

    def test_what_was_printed_before_a_host_started_is_printed_once(self):
        """The usage text that --help prints before the battery starts
        reaches the output once, whichever process serves the library."""
        for way, env in (("forked", {"PR1_FORK": "yes"}), ("in process", {"PR1_FORK": "no"}),
                         ("program", {"PR1_STORE_HOST": STORE_HOST_PLACEHOLDERS})):
            with self.subTest(way=way):
                done = self.run_runner("--help", env=env)

                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, usage(self.runner) + DEFAULT_REPORT + PROMPT)


class Settings(HostCase):
    def test_values_the_run_refuses_stop_it(self):
        missing = os.path.join(self.tmp, "missing")
        cases = [
            (1, {"PR1_TIMEOUT": "ten"},
             b"error: PR1_TIMEOUT must be a whole number of seconds, not 'ten'\n"),
            (2, {"PR1_TIMEOUT": "-1"},
             b"error: PR1_TIMEOUT must be a whole number of seconds, not '-1'\n"),
            (3, {"PR1_FORK": "maybe"}, b"error: PR1_FORK must be yes or no, not 'maybe'\n"),
            (4, {"PR1_FORK": "NO", "PR1_TIMEOUT": "5"},
             b"error: PR1_FORK must be yes or no, not 'NO'\n"),
            (5, {"PR1_STORE_HOST": missing},
             b"error: PR1_STORE_HOST must name a program that can be run, not '"
             + missing.encode() + b"' (No such file or directory)\n"),
            (6, {"PR1_STORE_HOST": STORE_HOST_PLACEHOLDERS, "PR1_FORK": "no"},
             b"error: PR1_STORE_HOST needs PR1_FORK=yes: with PR1_FORK=no the store runs in the "
             b"runner's own process\n"),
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
        done = self.run_runner("--no-wait",
                               env={"PR1_FORK": "", "PR1_TIMEOUT": "", "PR1_STORE_HOST": ""})

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)

    def test_a_store_host_that_is_no_host_fails_every_exercise_at_its_start(self):
        done = self.run_runner("--no-wait", env={"PR1_STORE_HOST": "/bin/true"})

        self.assertEqual(done.returncode, 0)
        exit_zero = "the library ended the process with exit status 0 before the store's " \
                    "process served any call"
        self.assertEqual(done.stderr, reasons(
            "PR1_EX1_1: " + exit_zero,
            *ended_at("PR1_EX2_1", exit_zero, EX2_AFTER_1),
            *ended_at("PR1_EX3_1", exit_zero, EX3[1:])))
        self.assertEqual(done.stdout, report({code for code, _ in TESTS}))


if __name__ == "__main__":
    unittest.main()
