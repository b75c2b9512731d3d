"""The CI scripts that prove the test command green without the optional
tools: .ci/without-optional-tools, which runs a command in a view of this
machine (bubblewrap's) where those tools cannot be found, and
.ci/skipped-tests, which lists the tests that a CTest run skipped with the
reasons each one gave."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_support import REPOSITORY

WITHOUT = os.path.join(REPOSITORY, ".ci", "without-optional-tools")
SKIPPED = os.path.join(REPOSITORY, ".ci", "skipped-tests")
TIMEOUT = 60
# What some test needs and the view must hide: the sandbox, GNU parallel,
# xmllint, the browser, node with npm, Slurm with munge, sshd, keyctl.
OPTIONAL = ["bwrap", "parallel", "xmllint", "chromium", "node", "nodejs", "npm", "npx", "sbatch",
            "srun", "scontrol", "squeue", "scancel", "slurmctld", "slurmd", "munged", "sshd",
            "keyctl"]
# Folders that tests name outright (parallel_test's /usr/sbin/sshd), or that
# a PATH may lack.
SBIN = ["/usr/sbin", "/sbin", "/usr/local/sbin"]
# What the view must keep: the tools of the test command itself.
KEPT = ["sh", "cmake", "ctest", "ninja", "g++"]

# Inside the view: which of the tools it finds, on PATH and in the sbin
# folders, and a file written where the caller reads it.
PROBE = """
import json, os, shutil, sys
optional, sbin, kept, written = json.loads(sys.argv[1])
executable = [os.path.join(folder, tool) for folder in sbin for tool in optional
              if os.path.isfile(os.path.join(folder, tool))
              and os.access(os.path.join(folder, tool), os.X_OK)]
with open(written, "w") as out:
    out.write("from the view")
print(json.dumps({"found": {tool: shutil.which(tool) for tool in optional},
                  "executable": executable,
                  "kept": {tool: shutil.which(tool) for tool in kept}}))
"""


def installed(tool):
    """Where `tool` is, on PATH or in an sbin folder, or None."""
    found = shutil.which(tool)
    if found:
        return found
    for folder in SBIN:
        path = os.path.join(folder, tool)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def named(places):
    """The tools of `places` (tool: where it is, or None) that the script
    names as it hides them: each installed one whose file no tool before
    it is."""
    seen, names = set(), []
    for tool, path in places.items():
        if path and os.path.realpath(path) not in seen:
            seen.add(os.path.realpath(path))
            names.append(tool)
    return names


def view_problem():
    if shutil.which("bwrap") is None:
        return "needs bwrap (Debian's bubblewrap), not installed"
    probe = subprocess.run(["bwrap", "--dev-bind", "/", "/", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "bwrap cannot start here: %s" % probe.stderr.decode().strip()
    return None


class WithoutOptionalTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = view_problem()
        if problem:
            raise unittest.SkipTest(problem)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_optional-tools-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def without(self, *command, prefix=()):
        return subprocess.run([*prefix, WITHOUT, *command], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)

    def test_each_optional_tool_is_hidden_and_the_rest_is_the_machines(self):
        here = {tool: installed(tool) for tool in OPTIONAL}
        written = os.path.join(self.folder, "written")
        done = self.without(sys.executable, "-c", PROBE,
                            json.dumps([OPTIONAL, SBIN, KEPT, written]))
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        seen = json.loads(done.stdout)

        self.assertEqual(seen["found"], dict.fromkeys(OPTIONAL))
        self.assertEqual(seen["executable"], [])
        self.assertEqual(seen["kept"], {tool: shutil.which(tool) for tool in KEPT})
        with open(written) as opened:
            self.assertEqual(opened.read(), "from the view")
        # Each tool hidden is named, with where it was; one that is the file
        # of a tool named before it (nodejs, node's link) goes with that one.
        for tool in named(here):
            self.assertIn(("%s (" % tool).encode(), done.stderr)
            self.assertIn(here[tool].encode(), done.stderr)

    def test_the_commands_output_and_status_come_back(self):
        done = self.without("sh", "-c", 'read line || echo "no input"; echo err >&2; exit 7')
        self.assertEqual((done.returncode, done.stdout), (7, b"no input\n"))
        self.assertTrue(done.stderr.endswith(b"\nerr\n") or done.stderr == b"err\n", done.stderr)

    def test_without_bwrap_it_runs_the_command_only_where_nothing_else_is_installed(self):
        bwrap = os.path.realpath(shutil.which("bwrap"))
        others = named({tool: installed(tool) for tool in OPTIONAL if tool != "bwrap"})
        # (case, what hides bwrap from the script, expected status, whether
        # the command ran, what standard error says)
        cases = [
            ("no optional tool", [WITHOUT], 0, True,
             [b"none of bwrap parallel", b"running the command as it is"]),
            ("bwrap alone missing",
             ["bwrap", "--dev-bind", "/", "/", "--die-with-parent", "--ro-bind", "/dev/null", bwrap],
             3, False,
             [b"bwrap is not installed, so these cannot be hidden: "]
             + [("%s (" % tool).encode() for tool in others]),
        ]
        for name, prefix, status, ran, said in cases:
            with self.subTest(case=name):
                if name == "bwrap alone missing" and not others:
                    self.skipTest("no optional tool but bwrap is installed here")
                done = self.without("sh", "-c", "echo ran", prefix=prefix)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stdout, b"ran\n" if ran else b"")
                for text in said:
                    self.assertIn(text, done.stderr)


def junit(*cases):
    """A JUnit document as CTest writes it, of (name, status, output) cases,
    status one of "passed", "failed", "skipped"."""
    bodies = {
        "passed": "",
        "failed": '<failure message="Failed"/>',
        "skipped": '<skipped message="SKIP_RETURN_CODE=77"/>',
    }
    testcases = "".join(
        '<testcase name="%s" classname="%s" time="0.1" status="%s">%s'
        "<system-out>%s</system-out></testcase>\n"
        % (name, name, "notrun" if status == "skipped" else "run", bodies[status], output)
        for name, status, output in cases)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="t" tests="%d">\n%s</testsuite>\n' % (
        len(cases), testcases)


class SkippedTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_skipped-tests-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def listed(self, document):
        path = os.path.join(self.folder, "results.xml")
        with open(path, "w") as out:
            out.write(document)
        return subprocess.run([sys.executable, "-B", SKIPPED, path], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def test_each_skipped_test_is_listed_with_its_reasons(self):
        # (case, document, status, standard output, what standard error holds)
        cases = [
            ("reasons of run_group and of GoogleTest, counted; other tests left out", junit(
                ("grade_Links", "skipped",
                 "test_a ... skipped 'needs bwrap'\n"
                 "skipped fairness_test.Links.test_a: needs bwrap (Debian's bubblewrap)\n"
                 "skipped fairness_test.Links.test_b: needs bwrap (Debian's bubblewrap)\n"),
                ("framework_tests", "passed", "skipped nothing: this one passed\n"),
                ("e2e_Broken", "failed", "skipped e2e.Broken.test_a: but another failed\n"),
                ("e2e_Files", "skipped",
                 "skipped setUpClass (files_test.Files): needs xmllint: not validated\n"
                 "skipped files_test.Other.test_a: needs chromium\n"),
                ("Suite.Case", "skipped",
                 "[ RUN      ] Suite.Case\n/x/case_test.cpp:12: Skipped\nneeds a device\n"
                 "[  SKIPPED ] Suite.Case (0 ms)\n")),
             0,
             "3 of 5 tests skipped\n"
             "grade_Links: needs bwrap (Debian's bubblewrap) (2 cases)\n"
             "e2e_Files:\n"
             "  needs xmllint: not validated (1 case)\n"
             "  needs chromium (1 case)\n"
             "Suite.Case: needs a device (1 case)\n",
             ""),
            ("nothing skipped", junit(("framework_tests", "passed", "")), 0,
             "0 of 1 tests skipped\n", ""),
            ("a skip without a reason", junit(
                ("grade_Links", "skipped", "skipped fairness_test.Links.test_a: needs bwrap\n"),
                ("e2e_Silent", "skipped", "Ran 0 tests\n")),
             1,
             "2 of 2 tests skipped\n"
             "grade_Links: needs bwrap (1 case)\n"
             "e2e_Silent: no reason given\n",
             "skipped without a reason: e2e_Silent"),
            ("no test at all", junit(), 1, "", "holds no test"),
            ("not a JUnit file", "<testsuite>", 1, "", "cannot read"),
        ]
        for name, document, status, output, error in cases:
            with self.subTest(case=name):
                done = self.listed(document)
                self.assertEqual((done.returncode, done.stdout), (status, output), done.stderr)
                self.assertIn(error, done.stderr)


if __name__ == "__main__":
    unittest.main()
