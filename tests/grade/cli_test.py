"""pr1_grade's command line: what it rejects (status 1) and its own failures
(status 2, one 'error:' line)."""

import os
import subprocess
import sys
import unittest

import submissions
from grade_support import GradeCase, grade

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import command_line, limits, many_submissions  # noqa: E402


class CommandLine(GradeCase):
    def test_a_rejected_command_line_gives_the_usage_and_status_1(self):
        cases = [
            ([], "the following arguments are required: COMMAND"),
            (["grade", "x"], "invalid choice: 'grade'"),
            (["one"], "the following arguments are required: SUBMISSION, --out"),
            (["one", "x"], "the following arguments are required: --out"),
            (["one", "x", "--out"], "argument --out: expected one argument"),
            (["one", "x", "--out", "o", "--bogus"], "unrecognized arguments: --bogus"),
            (["one", "x", "y", "--out", "o"], "unrecognized arguments: y"),
            (["one", "x", "--out", "o", "--memory", "8"],
             "argument --memory: 8 is below the smallest value, 16"),
            (["one", "x", "--out", "o", "--test-timeout", "1.5"],
             "argument --test-timeout: '1.5' is not a whole number"),
            (["one", "x", "--out", "o", "--run-timeout", "0"],
             "argument --run-timeout: 0 is below the smallest value, 1"),
            (["batch", "x", "--out", "o", "-j", "0"], "argument -j/--jobs: at least one job"),
            (["batch", "x", "--out", "o", "-j", "many"],
             "argument -j/--jobs: 'many' is not a whole number"),
            # Options follow their subcommand.
            (["-j", "4", "batch", "x", "--out", "o"], "invalid choice: '4'"),
            (["collect"], "the following arguments are required: DIR"),
            (["collect", "a", "b"], "unrecognized arguments: b"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                done = grade(*arguments)

                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, b"")
                stderr = done.stderr.decode()
                self.assertTrue(stderr.startswith("usage: pr1_grade"), stderr)
                self.assertIn(message, stderr)
                self.assertNotIn("Traceback", stderr)

    def test_help_lists_every_subcommand_and_succeeds(self):
        done = grade("--help")
        self.assertEqual(done.returncode, 0)
        for command in [b"one", b"batch", b"commands", b"collect"]:
            self.assertIn(command, done.stdout)
        done = grade("batch", "--help")
        self.assertEqual(done.returncode, 0)
        for option in [b"--out", b"--cache", b"--cxx", b"--no-sandbox", b"-j N", b"--build-timeout",
                       b"--run-timeout", b"--test-timeout", b"--cpu", b"--memory", b"--file-size",
                       b"--processes"]:
            self.assertIn(option, done.stdout)

    def test_the_pool_starts_each_grading_with_nothing_of_its_callers_python(self):
        # Modules that would break any import of their names, in the working
        # folder, on PYTHONPATH and as a site customisation.
        poisoned = self.path("poisoned")
        os.makedirs(poisoned)
        for module in ["argparse", "json", "sitecustomize", "usercustomize"]:
            with open(os.path.join(poisoned, module + ".py"), "w") as source:
                source.write("raise SystemExit('imported %s from the caller')\n" % module)
        env = dict(os.environ, PYTHONPATH=poisoned, PYTHONSTARTUP=os.path.join(poisoned, "json.py"))
        done = subprocess.run(many_submissions.POOL_INTERPRETER + ["one", "--help"], cwd=poisoned,
                              env=env, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(b"usage: pr1_grade one"), done.stdout)

    def test_its_own_failures_give_one_error_line_and_status_2(self):
        submissions.library(self.path("submission"))
        with open(self.path("file"), "w") as plain:
            plain.write("not a folder\n")
        missing = self.path("missing")
        cases = [
            (["one", missing, "--out", self.path("out")], "error: '%s' is not a folder" % missing),
            (["one", self.path("file"), "--out", self.path("out")],
             "error: '%s' is not a folder" % self.path("file")),
            (["one", self.path("submission"), "--out", self.path("file", "out"), "--no-sandbox"],
             "error: cannot write to '%s': Not a directory" % self.path("file", "out")),
            (["one", self.path("submission"), "--out", self.path("out"), "--no-sandbox",
              "--cache", self.path("file")],
             "error: refusing the cache folder '%s': it is not a folder" % self.path("file")),
            (["one", self.path("submission"), "--out", self.path("out"), "--no-sandbox",
              "--cxx", self.path("no-compiler")],
             "error: cannot run the compiler '%s': " % self.path("no-compiler")),
            (["batch", missing, "--out", self.path("out"), "--no-sandbox"],
             "error: cannot read '%s': No such file or directory" % missing),
            (["batch", self.path("file"), "--out", self.path("out"), "--no-sandbox"],
             "error: cannot read '%s': Not a directory" % self.path("file")),
            (["commands", missing, "--out", self.path("out")],
             "error: cannot read '%s': No such file or directory" % missing),
            (["commands", self.folder, "--out", self.path("file")],
             "error: cannot write to '%s': File exists" % self.path("file")),
            (["collect", missing], "error: '%s' is not a folder" % missing),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                done = grade(*arguments)

                self.assertEqual(done.returncode, 2, done.stderr)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(message), lines[0])
        self.assertFalse(os.path.exists(self.path("out", "status.json")))


class DefaultJobs(unittest.TestCase):
    def test_the_cores_and_the_memory_both_bound_the_default(self):
        mib = 1 << 20
        # Each grading takes --memory + --disk: 1024 + 256 MiB by default.
        cases = [(15, None, 15), (15, 100 * 1280 * mib, 15), (15, 4 * 1280 * mib, 4),
                 (15, 4 * 1280 * mib - 1, 3), (15, 10 * mib, 1), (2, 64 * 1024 * mib, 2)]
        for cores, available, expected in cases:
            with self.subTest(cores=cores, available=available):
                self.assertEqual(command_line.default_jobs(limits.Limits(), cores, available),
                                 expected)
        small = limits.Limits(memory_mib=100, disk_mib=28)
        self.assertEqual(command_line.default_jobs(small, 15, 10 * 128 * mib), 10)

    def test_each_grading_takes_its_share_of_the_cores(self):
        mib = 1 << 20
        # (--cpus, cores, available memory, the default)
        cases = [(2, 15, None, 7), (3, 15, None, 5), (4, 2, None, 1), (15, 15, None, 1),
                 (2, 15, 4 * 1280 * mib, 4), (2, 15, 100 * 1280 * mib, 7)]
        for cpus, cores, available, expected in cases:
            with self.subTest(cpus=cpus, cores=cores, available=available):
                self.assertEqual(command_line.default_jobs(limits.Limits(cpus=cpus), cores,
                                                           available), expected)


if __name__ == "__main__":
    unittest.main()
