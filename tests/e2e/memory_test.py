"""End-to-end tests of the complete test store's memory faults through each
pass that can see them: the runner with its store host under valgrind's
memcheck (default build), the runner of a sanitizer build (AddressSanitizer
with LeakSanitizer), and the plain runner, which nothing checks.

A checked host that made a memory error fails the test whose call made it,
below the checker's report, and the exercise's later tests are not run; the
checker searches for leaks after each exercise that its host served to the
end, and what leaked gets one warning, below the checker's report, and is
recorded on the exercise's last test (JUnit properties, Gradescope's
extra_data). The table FAULTS pins what each fault gives, once for both
checkers: their lines and their counts must agree.

STORE_HOST_COMPLETE names the store host program over the complete store;
valgrind runs it through a script that each test writes, as PR1_STORE_HOST."""

import os
import re
import shlex
import shutil
import signal
import stat
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import (ALL_PASSED, CHECKED_PASSED, RUNNER, RUNNER_COMPLETE, TESTS,
                         VERSION_PROPERTY, RunnerCase, report, strict_json)

STORE_HOST_COMPLETE = os.environ.get("STORE_HOST_COMPLETE", "")
VALGRIND = shutil.which("valgrind")
# Generous: a host under valgrind is many times slower than a plain one.
CALL_TIMEOUT = "60"

CODES = [code for code, _ in TESTS]
LAST_TESTS = {1: "PR1_EX1_1", 2: "PR1_EX2_8", 3: "PR1_EX3_6"}

FIND = 'api_findPerson("87654321K")'
REMOVE = 'api_removePerson("87654321K")'
FREE = "api_freeData"


def exercise_of(code):
    return int(code[len("PR1_EX")])


def later_in_exercise(code):
    return [later for later in CODES[CODES.index(code) + 1:]
            if exercise_of(later) == exercise_of(code)]


def code_of(gradescope_test):
    """The test's code, which its Gradescope name starts with."""
    return gradescope_test["name"].split(" ")[0]


class Stop:
    """A checked host stops during `call`: `code` fails naming it and the
    exercise's later tests are not run. The checker's report names each of
    `functions` (the called one by default)."""

    def __init__(self, error, code, call, functions=()):
        self.error, self.code, self.call = error, code, call
        self.functions = (call.split("(")[0] + "(",) + tuple(functions)


class StopAfterLastTest(Stop):
    """A checked host stops during the exercise's release of its store,
    after `code`, its last test: a warning, and no verdict changes."""


class Leak:
    """After `exercise`, its store has leaked `size` bytes in `blocks`
    blocks, all of them allocated by api_addDataEntry."""

    def __init__(self, exercise, size, blocks):
        self.exercise, self.size, self.blocks = exercise, size, blocks
        self.functions = ("api_addDataEntry(",)


# What each fault gives a checked host, in the order its lines come. The
# uninitialised count is seen by valgrind alone: AddressSanitizer does not
# track which bytes were written, and it fills each new block with bytes of
# its own, so the count is never 0 and the store passes every test in
# silence, its three searches for leaks finding nothing.
FAULTS = {
    # Every exercise searched, nothing found, nothing said.
    "NONE": [],
    "LEAK_ON_ADD": [Leak(2, 408, 17), Leak(3, 168, 7)],
    # The removed person: its type, its field array and its seven fields.
    "LEAK_IN_REMOVE": [Leak(3, 138, 9)],
    "USE_AFTER_FREE_IN_FIND": [Stop("read after free", "PR1_EX3_1", FIND)],
    "USE_AFTER_FREE_IN_REMOVE": [Stop("read after free", "PR1_EX3_5", REMOVE)],
    # Exercise 2 stops in its test 8; exercise 3, on a new host, in the
    # release after its last test.
    "DOUBLE_FREE_IN_FREE": [Stop("double free", "PR1_EX2_8", FREE),
                            StopAfterLastTest("double free", "PR1_EX3_6", FREE)],
    "UNINITIALISED_COUNT_IN_INIT": [Stop("uninitialised", "PR1_EX3_1", FIND, ["api_initData("])],
}
VALGRIND_ONLY = {"UNINITIALISED_COUNT_IN_INIT"}


class Checker:
    """How one checker words its stops, and how its reports show in the
    events of its standard error."""

    name = ""
    kinds = {}

    def reason(self, call):
        raise NotImplementedError

    def leak_kind(self, leak):
        raise NotImplementedError

    def events(self, stderr):
        """The runner's lines and the checker's reports on standard error,
        in order: ("line", text, "") and ("report", kind, text), one
        report for several in a row of the same kind."""
        raise NotImplementedError


def add_report(events, kind, text):
    if events and events[-1][0] == "report" and events[-1][1] == kind:
        events[-1] = ("report", kind, events[-1][2] + text)
    else:
        events.append(("report", kind, text))


class Valgrind(Checker):
    name = "valgrind"
    kinds = {
        "read after free": "Invalid read of size 1",
        "double free": "Invalid free() / delete / delete[] / realloc()",
        "uninitialised": "Conditional jump or move depends on uninitialised value(s)",
    }
    LOSS_RECORD = re.compile(r"[\d,]+ \(\+[\d,]+\) .*bytes in [\d,]+ \(\+[\d,]+\) blocks are "
                             r"(definitely|indirectly) lost in loss record")

    def reason(self, call):
        return "valgrind found 1 memory error during %s; its report is above" % call

    def leak_kind(self, leak):
        return "loss records"

    def events(self, stderr):
        # Every line of memcheck's starts with ==PID==; an empty one ends a report.
        events = []
        headline = True
        for line in stderr.decode(errors="replace").splitlines():
            said = re.match(r"==\d+== ?(.*)$", line)
            if said is None:
                events.append(("line", line, ""))
                headline = True
            elif not said.group(1):
                headline = True
            else:
                text = said.group(1)
                if headline:
                    kind = "loss records" if self.LOSS_RECORD.match(text) else text
                    headline = False
                add_report(events, kind, text + "\n")
        return events


class Sanitizer(Checker):
    name = "sanitizer"
    kinds = {"read after free": "heap-use-after-free", "double free": "double-free"}
    RUNNER_LINE = re.compile(r"(PR1_EX\d_\d|warning|note): ")

    def reason(self, call):
        return ("a sanitizer stopped the process (exit status 86) during %s; its report is above"
                % call)

    def leak_kind(self, leak):
        # LeakSanitizer's own count, which must be the runner's.
        return "%d byte(s) leaked in %d allocation(s)." % (leak.size, leak.blocks)

    def events(self, stderr):
        # A report ends with its summary line, and some with more after it;
        # the runner's lines are the only ones that start as they do.
        events = []
        text = ""
        for line in stderr.decode(errors="replace").splitlines():
            summary = re.match(r"SUMMARY: AddressSanitizer: (\S+)(.*)$", line)
            if self.RUNNER_LINE.match(line):
                events.append(("line", line, ""))
                text = ""
            elif summary is not None:
                leaked = re.match(r"\d+ byte\(s\) leaked in \d+ allocation\(s\)\.$",
                                  summary.group(1) + summary.group(2))
                kind = summary.group(1) + summary.group(2) if leaked else summary.group(1)
                add_report(events, kind, text)
                text = ""
            else:
                text += line + "\n"
        return events


class Expected:
    """What a fault gives on a checked host: events, failed tests, leak records."""

    def __init__(self, fault, checker):
        seen = [] if checker.name == "sanitizer" and fault in VALGRIND_ONLY else FAULTS[fault]
        self.events = []  # ("report", kind, functions) or ("line", text, ())
        self.failed = set()
        # The tests whose call memcheck counted errors in, and how many: a
        # sanitizer stops at its first error without counting.
        self.errors = {}
        stopped = set()
        for event in seen:
            if isinstance(event, Leak):
                self.events.append(("report", checker.leak_kind(event), event.functions))
                self.events.append(("line", "warning: exercise %d leaked %s in %s; the report "
                                    "above shows where they were allocated"
                                    % (event.exercise, counted(event.size, "byte"),
                                       counted(event.blocks, "block")), ()))
                continue
            stopped.add(exercise_of(event.code))
            self.events.append(("report", checker.kinds[event.error], event.functions))
            if isinstance(event, StopAfterLastTest):
                self.events.append(("line", "warning: after its last test %s, the process ended "
                                    "abnormally: %s; no result changes"
                                    % (event.code, checker.reason(event.call)), ()))
                continue
            self.events.append(("line", "%s: %s" % (event.code, checker.reason(event.call)), ()))
            if checker.name == "valgrind":
                self.errors[event.code] = 1
            self.events += [("line", "%s: not run: %s ended its process" % (later, event.code), ())
                            for later in later_in_exercise(event.code)]
            self.failed |= {event.code, *later_in_exercise(event.code)}
        if not self.failed:
            self.events.append(("line", CHECKED_PASSED.decode().rstrip("\n"), ()))
        leaked = {event.exercise: (event.size, event.blocks) for event in seen
                  if isinstance(event, Leak)}
        # Each exercise that its host served to the end was searched.
        self.leaks = {LAST_TESTS[number]: leaked.get(number, (0, 0))
                      for number in sorted(LAST_TESTS) if number not in stopped}


def counted(count, unit):
    return "%d %s%s" % (count, unit, "" if count == 1 else "s")


class MemoryCase(RunnerCase):
    def setUp(self):
        super().setUp()
        if not STORE_HOST_COMPLETE or not os.access(STORE_HOST_COMPLETE, os.X_OK):
            self.fail("store host not found: set STORE_HOST_COMPLETE")

    def run_fault(self, fault, runner, env):
        """Runs with both results files; answers the run, the JUnit root and
        the Gradescope document."""
        done = self.run_runner("--no-wait", runner=runner,
                               env=dict(env, TEST_STORE_FAULT=fault, PR1_JUNIT="junit.xml",
                                        PR1_GRADESCOPE="results.json"))
        junit = ElementTree.fromstring(self.read(self.path("junit.xml")))
        gradescope = strict_json(self.read(self.path("results.json")))
        return done, junit, gradescope

    def check_results(self, junit, gradescope, failed, leaks, errors):
        """Each failed test failed in both files, each search for leaks is
        recorded on its exercise's last test and each count of memory errors
        on its test, nothing else."""
        (suite,) = junit.findall("testsuite")
        self.assertEqual(suite.get("tests"), "15")
        # A testcase's name, as a Gradescope test's, starts with its code.
        self.assertEqual({case.get("name").split(" ")[0] for case in suite.findall("testcase")
                          if len(case)}, failed)
        properties = [(p.get("name"), p.get("value"))
                      for p in suite.findall("properties/property")]
        recorded = {code: list(zip(("leaked_bytes", "leaked_blocks"), leaks[code]))
                    if code in leaks else [] for code in CODES}
        for code, count in errors.items():
            recorded[code].append(("memory_errors", count))
        self.assertEqual(properties, [VERSION_PROPERTY] + [
            (name + "." + code, str(count)) for code in CODES for name, count in recorded[code]])
        document = dict(gradescope)
        self.assertEqual(document["score"], 15 - len(failed))
        tests = [dict(test) for test in document["tests"]]
        self.assertEqual([(code_of(test), test["status"]) for test in tests],
                         [(code, "failed" if code in failed else "passed") for code in CODES])
        # strict_json keeps an object's members as (name, value) pairs.
        self.assertEqual({code_of(test): test["extra_data"] for test in tests
                          if "extra_data" in test},
                         {code: members for code, members in recorded.items() if members})

    def check_checked(self, fault, checker, done, junit, gradescope):
        expected = Expected(fault, checker)
        stderr = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, stderr)
        if expected.events == [("line", CHECKED_PASSED.decode().rstrip("\n"), ())]:
            # No line of the checker's, and none of the runner's but its note.
            self.assertEqual(stderr, CHECKED_PASSED.decode())
        events = checker.events(done.stderr)
        self.assertEqual([event[:2] for event in events],
                         [event[:2] for event in expected.events], stderr)
        for (_, kind, text), (_, _, functions) in zip(events, expected.events):
            for function in functions:
                self.assertIn(function, text, kind)
        self.assertEqual(done.stdout, report(expected.failed))
        self.check_results(junit, gradescope, expected.failed, expected.leaks, expected.errors)


@unittest.skipUnless(VALGRIND, "valgrind is not installed: no store host can run under memcheck")
class ValgrindPass(MemoryCase):
    """The plain runner, its store host program under valgrind's memcheck
    (default build)."""

    runner = RUNNER

    def setUp(self):
        super().setUp()
        self.host = os.path.join(self.tmp, "memcheck_host")
        self.write(self.host, (
            "#!/bin/sh\nexec %s -q --tool=memcheck --track-origins=yes --leak-check=no %s \"$@\"\n"
            % (shlex.quote(VALGRIND), shlex.quote(STORE_HOST_COMPLETE))).encode())
        os.chmod(self.host, stat.S_IRWXU)

    def test_each_fault_gives_its_lines_below_memchecks_reports(self):
        for fault in FAULTS:
            with self.subTest(fault=fault):
                done, junit, gradescope = self.run_fault(
                    fault, self.runner, {"PR1_STORE_HOST": self.host, "PR1_TIMEOUT": CALL_TIMEOUT})

                self.check_checked(fault, Valgrind(), done, junit, gradescope)


class SanitizerPass(MemoryCase):
    """The runner of a sanitizer build (registered only there), its store
    forked or in the host program of the same build."""

    runner = RUNNER_COMPLETE

    def test_each_fault_gives_its_lines_below_the_sanitizers_reports(self):
        for way, host in (("forked", {}), ("program", {"PR1_STORE_HOST": STORE_HOST_COMPLETE})):
            for fault in FAULTS:
                with self.subTest(way=way, fault=fault):
                    done, junit, gradescope = self.run_fault(fault, self.runner, host)

                    self.check_checked(fault, Sanitizer(), done, junit, gradescope)


# How a plain run's library is reached: a forked host, the host program, or
# the runner's own process.
PLAIN_WAYS = [("forked", {}), ("program", {"PR1_STORE_HOST": STORE_HOST_COMPLETE}),
              ("in process", {"PR1_FORK": "no"})]
HOSTED_WAYS = PLAIN_WAYS[:2]


class PlainPass(MemoryCase):
    """The plain runner of the default build: nothing checks the memory of
    its hosts, none searches for leaks, and only what the C library itself
    notices shows."""

    runner = RUNNER_COMPLETE

    def test_errors_that_do_no_visible_harm_pass_every_test(self):
        for way, env in PLAIN_WAYS:
            for fault in ("LEAK_ON_ADD", "LEAK_IN_REMOVE", "USE_AFTER_FREE_IN_FIND",
                          "USE_AFTER_FREE_IN_REMOVE"):
                with self.subTest(way=way, fault=fault):
                    done, junit, gradescope = self.run_fault(fault, self.runner, env)

                    self.assertEqual(done.returncode, 0)
                    self.assertEqual(done.stderr, ALL_PASSED)
                    self.assertEqual(done.stdout, report(set()))
                    self.check_results(junit, gradescope, set(), {}, {})

    def test_a_double_free_aborts_where_the_c_library_notices_it(self):
        aborted = "crashed with signal 6 (Aborted) during api_freeData"
        for way, env in HOSTED_WAYS:
            with self.subTest(way=way):
                done, junit, gradescope = self.run_fault("DOUBLE_FREE_IN_FREE", self.runner, env)

                self.assertEqual(done.returncode, 0)
                lines = done.stderr.decode(errors="replace").splitlines()
                self.assertEqual(len(lines), 5, lines)
                # The C library's own words, which depend on where the block went.
                self.assertIn("double free", lines[0])
                self.assertIn("double free", lines[3])
                # Each exercise's own host: exercise 3's double free is its
                # own, and the hint that the check shows where comes once.
                self.assertEqual([lines[1], lines[2], lines[4]], [
                    "PR1_EX2_8: " + aborted,
                    "warning: " + aborted + " can come from an earlier memory error of the "
                    "store's, which the C library found or its own code ran into; cmake "
                    "--workflow --preset check shows where it happened",
                    "warning: after its last test PR1_EX3_6, the process ended abnormally: "
                    + aborted + "; no result changes"])
                self.assertEqual(done.stdout, report({"PR1_EX2_8"}))
                self.check_results(junit, gradescope, {"PR1_EX2_8"}, {}, {})

    def test_a_double_free_in_the_runners_own_process_ends_the_run(self):
        done = self.run_runner("--out", "r.json", "--no-wait",
                               env={"PR1_FORK": "no", "TEST_STORE_FAULT": "DOUBLE_FREE_IN_FREE"})

        self.assertEqual(done.returncode, -signal.SIGABRT)
        self.assertIn(b"double free", done.stderr)
        self.assertNotIn(b"TEST RESULTS", done.stdout)
        self.assertFalse(os.path.exists(self.path("r.json")))

    def test_an_uninitialised_count_can_only_lose_the_find(self):
        """The count is whatever the new block held: only the one call that
        branches on it can go wrong, and then only as not found."""
        not_found = ('PR1_EX3_1: %s answered E_PERSON_NOT_FOUND, expected E_SUCCESS\n'
                     % FIND).encode()
        for way, env in PLAIN_WAYS:
            with self.subTest(way=way):
                done, junit, gradescope = self.run_fault("UNINITIALISED_COUNT_IN_INIT",
                                                         self.runner, env)

                self.assertEqual(done.returncode, 0)
                self.assertIn(done.stderr, (ALL_PASSED, not_found))
                failed = {"PR1_EX3_1"} if done.stderr == not_found else set()
                self.assertEqual(done.stdout, report(failed))
                self.check_results(junit, gradescope, failed, {}, {})


if __name__ == "__main__":
    unittest.main()
