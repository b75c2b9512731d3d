"""The built runner under valgrind's memory checker.

Each test runs the runner in a fresh directory tmp/work whose parent tmp the
test controls, with standard input at its end, and checks the runner's own
exit status. Valgrind answers 99 instead when it saw a memory error or any
leak, which no expected status equals. The library runs in a store host, a
child process that valgrind checks on its own: both processes of a run must
end with no error, and the host may not end abnormally. PR1_RUNNER names the runner over the
library's placeholders, PR1_RUNNER_COMPLETE the one over the complete test
store, VALGRIND the checker.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

RUNNER = os.environ.get("PR1_RUNNER", "")
RUNNER_COMPLETE = os.environ.get("PR1_RUNNER_COMPLETE", "")
VALGRIND = os.environ.get("VALGRIND", "valgrind")
VALGRIND_ERROR = 99
TIMEOUT = 120

SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "runtime.supp")

CHECKER = [
    VALGRIND,
    "--suppressions=" + SUPPRESSIONS,
    "--leak-check=full",
    "--show-leak-kinds=all",
    "--errors-for-leak-kinds=all",
    "--error-exitcode=%d" % VALGRIND_ERROR,
]

LEARNER = b"john.smith@example.com\nSmith, John\nLinux, g++ 12\nNinja\n"


class Memcheck(unittest.TestCase):
    def setUp(self):
        for name, path in (("PR1_RUNNER", RUNNER), ("PR1_RUNNER_COMPLETE", RUNNER_COMPLETE)):
            if not path or not os.access(path, os.X_OK):
                self.fail("runner not found: set %s" % name)
        self.tmp = tempfile.mkdtemp(prefix="pr1_memcheck_")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def check(self, args, status, runner=RUNNER, processes=4):
        """Runs the runner with `args` under the checker and expects `status`
        and a clean report from each of its `processes`: by default the
        runner and the store host of each of the three exercises."""
        done = subprocess.run(
            CHECKER + [runner, *args],
            cwd=self.work,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=TIMEOUT,
        )
        report = done.stderr.decode(errors="replace")
        self.assertNotEqual(done.returncode, VALGRIND_ERROR, "valgrind found errors:\n" + report)
        self.assertEqual(done.returncode, status, report)
        summaries = re.findall(r"ERROR SUMMARY: (\d+) errors", report)
        self.assertEqual(summaries, ["0"] * processes, report)
        self.assertNotIn("warning: after its last test", report)
        return done

    def test_default_run(self):
        self.check([], 0)
        self.assertTrue(os.path.isfile(self.path("default_data.csv")))

    def test_default_run_over_the_complete_store(self):
        # Only a working store fills the records the battery then releases;
        # the battery releases the store itself, so nothing is left.
        done = self.check(["--no-wait"], 0, runner=RUNNER_COMPLETE)
        self.assertIn(b"Passed Tests: 15 ( 100.00 % )", done.stdout)

    def test_out_with_a_learner_file(self):
        with open(os.path.join(self.tmp, "README.txt"), "wb") as out:
            out.write(LEARNER)
        self.check(["--out", "r.json", "--no-wait"], 0)
        self.assertTrue(os.path.isfile(self.path("r.json")))

    def test_rejected_command_line(self):
        done = self.check(["--no-wait", "x", "--out"], 1, processes=1)
        self.assertIn(b"ERROR: Invalid input arguments", done.stdout)

    def test_default_data_file_is_a_directory(self):
        os.mkdir(self.path("default_data.csv"))
        done = self.check(["--out", "r.json", "--no-wait"], 2, processes=1)
        self.assertIn(b"error: cannot write 'default_data.csv': Is a directory", done.stderr)

    def test_out_into_a_missing_directory(self):
        done = self.check(["--out", "missing/r.json", "--no-wait"], 2)
        self.assertIn(b"error: cannot write 'missing/r.json': No such file or directory", done.stderr)


if __name__ == "__main__":
    unittest.main()
