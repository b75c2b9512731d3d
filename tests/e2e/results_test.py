"""End-to-end tests of the results files for CI servers and graders
(PR1_JUNIT, PR1_GRADESCOPE) and of how the runner replaces every file it
writes."""

import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import (
    ALL_PASSED,
    DEFAULT_DATA,
    DEFAULT_REASONS,
    DEFAULT_REPORT,
    RUNNER_COMPLETE,
    TESTS,
    VERSION,
    VERSION_PROPERTY,
    RunnerCase,
    report,
    strict_json,
)

CODES = [code for code, _ in TESTS]
DESCRIPTIONS = dict(TESTS)
# In a sanitizer build, LeakSanitizer searches after each exercise that its
# host served to the end, and the exercise's last test records what leaked.
SANITIZED = os.environ.get("PR1_SANITIZED") == "1"
LAST_TESTS = ("PR1_EX1_1", "PR1_EX2_8", "PR1_EX3_6")


def searched(*lost_exercises):
    """The last tests that record a search for leaks: those of the
    exercises whose host was not lost, in a sanitizer build."""
    if not SANITIZED:
        return ()
    return tuple(code for number, code in enumerate(LAST_TESTS, 1)
                 if number not in lost_exercises)


def leak_properties(codes):
    """The JUnit properties of searches that found nothing."""
    return [(name + "." + code, "0") for code in codes
            for name in ("leaked_bytes", "leaked_blocks")]
SEGV = "crashed with signal 11 (Segmentation fault)"

# The crashing store's lines: process ends, with the tests after each.
CRASH_REASONS = dict(
    [("PR1_EX2_6", SEGV + ' during api_addDataEntry("PERSON;68765432L;Jane;...") the second time')]
    + [(code, "not run: PR1_EX2_6 ended its process") for code in ("PR1_EX2_7", "PR1_EX2_8")]
    + [("PR1_EX3_1", SEGV + ' during api_addDataEntry("PERSON;87654321K;Jane;...")')]
    + [("PR1_EX3_%d" % i, "not run: PR1_EX3_1 ended its process") for i in range(2, 7)]
)


def reasons_of(stderr):
    """The reason of each failed test, from the runner's standard error."""
    found = {}
    for line in stderr.decode().splitlines():
        code, _, reason = line.partition(": ")
        if code in DESCRIPTIONS:
            found[code] = reason
    return found


def xml_text(raw):
    """What an XML parser reads back from bytes the runner escaped: valid
    UTF-8 as it is, U+FFFD for each byte outside a well-formed sequence, for
    each control character that XML 1.0 forbids and for U+FFFE and U+FFFF."""
    out = []
    i = 0
    while i < len(raw):
        lead = raw[i]
        length = 1 if lead < 0x80 else 2 if 0xC0 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF \
            else 4 if 0xF0 <= lead <= 0xF7 else 0
        try:
            char = raw[i:i + length].decode("utf-8") if length else None
        except UnicodeDecodeError:
            char = None
        if char is None:
            out.append("\ufffd")
            i += 1
            continue
        forbidden = (ord(char) < 0x20 and char not in "\t\n\r") or char in "\ufffe\uffff"
        out.append("\ufffd" if forbidden else char)
        i += length
    return "".join(out)


class ResultsCase(RunnerCase):
    def results(self, *args, runner=None, env=None):
        """Runs with both results files asked for; answers the run, the parsed
        JUnit root and the parsed Gradescope document."""
        done = self.run_runner(*args, "--no-wait", runner=runner,
                               env=dict(env or {}, PR1_JUNIT="junit.xml",
                                        PR1_GRADESCOPE="results.json"))
        junit = ElementTree.fromstring(self.read(self.path("junit.xml")))
        gradescope = strict_json(self.read(self.path("results.json")))
        return done, junit, gradescope

    def check_junit(self, junit, reasons, errors=(), classname="PR1"):
        """One suite named `classname`, fifteen cases in order, each named
        by its code and description and of `classname`, each failed one
        with its reason as the message and the text of a failure, or of an
        error for `errors` and for every test that never ran; no count of
        skipped tests, which a merge would sum onto the root."""
        errors = set(errors) | {code for code, reason in reasons.items()
                                if reason.startswith("not run: ")}
        self.assertEqual(junit.tag, "testsuites")
        self.assertIsNone(junit.get("skipped"))
        (suite,) = junit.findall("testsuite")
        self.assertEqual(suite.get("name"), classname)
        self.assertIsNone(suite.get("skipped"))
        self.assertRegex(suite.get("timestamp"), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$")
        self.assertEqual(suite.get("hostname"), socket.gethostname())
        for element in (junit, suite):
            self.assertEqual(element.get("tests"), "15")
            self.assertEqual(element.get("failures"), str(len(reasons) - len(errors)))
            self.assertEqual(element.get("errors"), str(len(errors)))
            self.assertGreaterEqual(float(element.get("time")), 0)
        cases = suite.findall("testcase")
        self.assertEqual([case.get("name") for case in cases],
                         [code + " " + DESCRIPTIONS[code] for code in CODES])
        for code, case in zip(CODES, cases):
            self.assertEqual(case.get("classname"), classname)
            self.assertGreaterEqual(float(case.get("time")), 0)
            outcomes = list(case)
            if code not in reasons:
                self.assertEqual(outcomes, [], code)
                continue
            (outcome,) = outcomes
            self.assertEqual(outcome.tag, "error" if code in errors else "failure", code)
            self.assertEqual(outcome.get("message"), reasons[code])
            self.assertEqual(outcome.text, reasons[code])

    def check_gradescope(self, document, reasons, leaks_searched=()):
        document = dict(document)
        self.assertEqual(list(document), ["score", "execution_time", "output", "output_format",
                                          "test_output_format", "extra_data", "tests"])
        self.assertEqual(dict(document["extra_data"]), {"pr1_runner_version": VERSION})
        self.assertEqual((document["output_format"], document["test_output_format"]),
                         ("text", "text"))
        self.assertEqual(document["score"], 15 - len(reasons))
        self.assertIsInstance(document["execution_time"], int)
        self.assertEqual(document["output"], "PR1: %d of 15 tests passed, %d failed"
                         % (15 - len(reasons), len(reasons)))
        tests = [dict(test) for test in document["tests"]]
        self.assertEqual(tests, [{
            "name": code + " " + DESCRIPTIONS[code],
            "number": "%s.%s" % (code[len("PR1_EX")], code[len("PR1_EX1_"):]),
            "score": 0 if code in reasons else 1,
            "max_score": 1,
            "status": "failed" if code in reasons else "passed",
            "output": reasons.get(code, ""),
            "output_format": "text",
            # strict_json keeps an object's members as (name, value) pairs.
            **({"extra_data": [("leaked_bytes", 0), ("leaked_blocks", 0)]}
               if code in leaks_searched else {}),
        } for code in CODES])


class JUnitAndGradescope(ResultsCase):
    def test_default_run(self):
        done, junit, gradescope = self.results()

        reasons = reasons_of(DEFAULT_REASONS)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(reasons_of(done.stderr), reasons)
        self.check_junit(junit, reasons)
        self.check_gradescope(gradescope, reasons, searched())
        properties = [(p.get("name"), p.get("value"))
                      for p in junit.findall("testsuite/properties/property")]
        # Without a learner, the version alone, and the searches for leaks.
        self.assertEqual(properties, [VERSION_PROPERTY] + leak_properties(searched()))

    def test_complete_store(self):
        self.write_learner(b"jane@example.org\nLearner, Jane\nLinux\n")

        done, junit, gradescope = self.results(runner=RUNNER_COMPLETE)

        self.assertEqual(done.returncode, 0)
        self.check_junit(junit, {}, classname="jane@example.org.PR1")
        self.check_gradescope(gradescope, {}, searched())
        properties = [(p.get("name"), p.get("value"))
                      for p in junit.findall("testsuite/properties/property")]
        self.assertEqual(properties, [("email", "jane@example.org"), ("last_name", "Learner"),
                                      ("first_name", "Jane"), VERSION_PROPERTY]
                         + leak_properties(searched()))

    def test_store_that_crashes(self):
        done, junit, gradescope = self.results(
            runner=RUNNER_COMPLETE, env={"TEST_STORE_FAULT": "CRASH_ON_DUPLICATE_PERSON"})

        self.assertEqual(done.returncode, 0)
        self.assertEqual(reasons_of(done.stderr), CRASH_REASONS)
        self.check_junit(junit, CRASH_REASONS, errors=set(CRASH_REASONS))
        self.check_gradescope(gradescope, CRASH_REASONS, searched(2, 3))

    def test_learner_text_cannot_break_the_file(self):
        email = b'a"b<c>&d\'e\x01\x08\x0b\x1f\x7f\xc3\xa9\xff\xef\xbf\xbe\xed\xa0\x80\r'
        last = b"</property><property name=\"x\" value=\"y\"/>\t\x80"
        first = b"]]><!-- \xe2\x82 \xf0\x9f\x98\x80 &amp; \x00gone"
        self.write_learner(email + b"\n" + last + b", " + first + b"\nenv\n")

        done, junit, gradescope = self.results(runner=RUNNER_COMPLETE)

        self.assertEqual(done.returncode, 0)
        properties = [(p.get("name"), p.get("value")) for p in junit.findall("testsuite/properties/property")]
        # The carriage return cuts the e-mail line; a NUL byte ends a line's text.
        self.assertEqual(properties, [
            ("email", xml_text(email[:-1])),
            ("last_name", xml_text(last)),
            ("first_name", xml_text(first.split(b"\x00")[0])),
            VERSION_PROPERTY,
        ] + leak_properties(searched()))
        self.check_gradescope(gradescope, {}, searched())
        # In ASCII alone, so that a reader that guesses the encoding reads it
        # right: each character beyond it, U+FFFD included, as a reference.
        raw = self.read(self.path("junit.xml"))
        self.assertTrue(raw.isascii())
        # DEL is ASCII, yet no viewer shows it: a reference too.
        self.assertNotIn(b"\x7f", raw)
        self.assertIn(b"&#xFFFD;&#x7F;&#xE9;", raw)
        self.assertIn(b"&#xE9;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;&#xFFFD;\"", raw)
        self.check_junit(junit, {}, classname=xml_text(email[:-1]) + ".PR1")

    def test_nothing_when_the_battery_did_not_run(self):
        os.mkdir(self.path("default_data.csv"))

        done = self.run_runner("--no-wait", env={"PR1_JUNIT": "junit.xml",
                                                 "PR1_GRADESCOPE": "results.json"})

        self.assertEqual(done.returncode, 2)
        self.assertEqual(sorted(os.listdir(self.work)), ["default_data.csv"])

    def test_unwritable_results_file_is_status_two_after_the_others(self):
        done = self.run_runner("--out", "r.json", "--no-wait",
                               env={"PR1_JUNIT": "missing/junit.xml", "PR1_GRADESCOPE": "g.json"})

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, DEFAULT_REPORT + b"Restults stored in r.json\n")
        self.assertTrue(done.stderr.endswith(
            b"error: cannot write 'missing/junit.xml': No such file or directory\n"))
        self.assertEqual(sorted(os.listdir(self.work)), ["default_data.csv", "g.json", "r.json"])


def limit_file_size(size):
    """A start-up hook for a child: files may not grow beyond `size` bytes, and
    a write past it fails instead of ending the process."""

    def hook():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

    return hook


class Replacement(RunnerCase):
    """Every file the runner writes is replaced whole, or not at all."""

    runner = RUNNER_COMPLETE

    def run_limited(self, *args, size, env=None):
        environment = dict(os.environ, **(env or {}))
        return self.run_with(args, environment, limit_file_size(size))

    def run_with(self, args, env, hook):
        return subprocess.run([self.runner, *args], cwd=self.work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              preexec_fn=hook, timeout=30)

    def test_failed_writes_keep_the_old_files(self):
        old = b"the results of an earlier run\n"
        self.write(self.path("data.csv"), DEFAULT_DATA)
        for name in ("r.json", "junit.xml", "results.json"):
            self.write(self.path(name), old)

        done = self.run_limited("--in", "data.csv", "--out", "r.json", "--no-wait", size=600,
                                env={"PR1_JUNIT": "junit.xml", "PR1_GRADESCOPE": "results.json"})

        self.assertEqual(done.returncode, 2)
        for name in ("r.json", "junit.xml", "results.json"):
            self.assertIn(b"error: cannot write '%s': File too large\n" % name.encode(), done.stderr)
            self.assertEqual(self.read(self.path(name)), old)
        self.assertEqual(sorted(os.listdir(self.work)),
                         ["data.csv", "junit.xml", "r.json", "results.json"])

    def test_default_data_that_cannot_be_written_keeps_the_old_file(self):
        self.write(self.path("default_data.csv"), b"old")

        done = self.run_limited("--no-wait", size=100)

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, b"error: cannot write 'default_data.csv': File too large\n")
        self.assertEqual(self.read(self.path("default_data.csv")), b"old")
        self.assertEqual(os.listdir(self.work), ["default_data.csv"])

    def test_permissions_of_new_and_replaced_files(self):
        self.write(self.path("r.json"), b"old")
        os.chmod(self.path("r.json"), 0o600)

        def umask_022():
            os.umask(0o022)

        env = dict(os.environ, PR1_JUNIT="junit.xml")
        done = self.run_with(["--out", "r.json", "--no-wait"], env, umask_022)

        self.assertEqual(done.returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("r.json")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("junit.xml")).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("default_data.csv")).st_mode), 0o644)
        strict_json(self.read(self.path("r.json")))

    def link_to_standard_output(self):
        """A name of the test's own that leads to the runner's standard
        output, as /dev/stdout does: a link to the runner's descriptor 1."""
        os.symlink("/proc/self/fd/1", self.path("stdout.json"))
        return "stdout.json"

    def test_standard_output_is_written_in_place_after_the_report(self):
        name = self.link_to_standard_output()

        done = self.run_runner("--out", name, "--no-wait")

        stored = b"Restults stored in stdout.json\n"
        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.startswith(report(set())))
        self.assertTrue(done.stdout.endswith(stored))
        document = done.stdout[len(report(set())):-len(stored)]
        self.assertEqual(dict(dict(strict_json(document))["results"])["passed"], 15)
        self.assertTrue(os.path.islink(self.path(name)))

    def test_standard_output_that_cannot_take_the_results_is_status_two(self):
        # The report fits below the limit on file sizes and the results do
        # not: the status comes from the results file alone.
        name = self.link_to_standard_output()
        size = len(report(set())) + 10
        with open(self.path("out.txt"), "wb") as out:
            done = subprocess.run([self.runner, "--out", name, "--no-wait"], cwd=self.work,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                  preexec_fn=limit_file_size(size), timeout=30)

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr,
                         ALL_PASSED + b"error: cannot write 'stdout.json': File too large\n")
        self.assertTrue(self.read(self.path("out.txt")).startswith(report(set())))
        self.assertTrue(os.path.islink(self.path(name)))

    def test_standard_output_redirected_to_a_file_keeps_the_report(self):
        name = self.link_to_standard_output()
        with open(self.path("out.txt"), "wb") as out:
            done = subprocess.run([self.runner, "--out", name, "--no-wait"], cwd=self.work,
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                  timeout=30)

        self.assertEqual(done.returncode, 0)
        written = self.read(self.path("out.txt"))
        self.assertTrue(written.startswith(report(set())), written[:200])
        self.assertTrue(written.endswith(b"Restults stored in stdout.json\n"))
        self.assertTrue(os.path.islink(self.path(name)))
        self.assertEqual(sorted(os.listdir(self.work)), ["default_data.csv", "out.txt", name])


def private_device_problem():
    """Why the runner cannot be run with a /dev of its own here, or None.
    bubblewrap's --dev mounts a fresh /dev (full, null, the stdout link ...)
    over the machine's, so that nothing a test writes reaches the machine's
    own device nodes."""
    if shutil.which("bwrap") is None:
        return "needs bwrap (Debian's bubblewrap), not installed"
    probe = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--dev", "/dev", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "bwrap cannot mount a private /dev here: %s" % probe.stderr.decode().strip()
    return None


class PrivateDevice(RunnerCase):
    """The device names themselves, /dev/stdout and /dev/full, each inside a
    /dev of the runner's own."""

    runner = RUNNER_COMPLETE

    @classmethod
    def setUpClass(cls):
        problem = private_device_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def run_private(self, *args, stdout, hook=None):
        """Runs the runner in a private /dev with its standard output
        redirected there to `stdout`, a name inside that /dev or a file, and
        `hook` run before bwrap starts."""
        command = 'exec "$0" "$@" >"$PR1_STDOUT"'
        environment = dict(os.environ, PR1_STDOUT=stdout)
        return subprocess.run(
            ["bwrap", "--dev-bind", "/", "/", "--dev", "/dev", "--chdir", self.work,
             "sh", "-c", command, self.runner, *args],
            stdin=subprocess.DEVNULL, capture_output=True, env=environment, preexec_fn=hook,
            timeout=30)

    def test_standard_output_on_a_full_device_is_status_two(self):
        done = self.run_private("--out", "/dev/stdout", "--no-wait", stdout="/dev/full")

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, ALL_PASSED + (
            b"error: cannot write the report to standard output: No space left on device\n"
            b"error: cannot write '/dev/stdout': No space left on device\n"))
        self.assertEqual(os.listdir(self.work), ["default_data.csv"])

    def test_dev_stdout_that_cannot_take_the_results_is_status_two(self):
        # The report fits below the limit on file sizes and the results do
        # not: the status comes from the results file alone.
        size = len(report(set())) + 10
        done = self.run_private("--out", "/dev/stdout", "--no-wait", stdout=self.path("out.txt"),
                                hook=limit_file_size(size))

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr,
                         ALL_PASSED + b"error: cannot write '/dev/stdout': File too large\n")
        self.assertTrue(self.read(self.path("out.txt")).startswith(report(set())))

    def test_full_device_as_the_results_file_is_status_two(self):
        done = self.run_private("--out", "/dev/full", "--no-wait",
                                stdout=self.path("out.txt"))

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr,
                         ALL_PASSED + b"error: cannot write '/dev/full': No space left on device\n")
        self.assertEqual(self.read(self.path("out.txt")), report(set()))

    def test_dev_stdout_redirected_to_a_file_keeps_the_report(self):
        done = self.run_private("--out", "/dev/stdout", "--no-wait",
                                stdout=self.path("out.txt"))

        self.assertEqual(done.returncode, 0, done.stderr)
        written = self.read(self.path("out.txt"))
        stored = b"Restults stored in /dev/stdout\n"
        self.assertTrue(written.startswith(report(set())), written[:200])
        self.assertTrue(written.endswith(stored))
        document = written[len(report(set())):-len(stored)]
        self.assertEqual(dict(dict(strict_json(document))["results"])["passed"], 15)


if __name__ == "__main__":
    unittest.main()
