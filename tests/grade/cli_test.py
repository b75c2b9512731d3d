"""pr1_grade's command line: what it rejects (status 1) and its own failures
(status 2, one 'error:' line)."""

import os
import subprocess
import sys
import unittest

import submissions
from grade_support import GRADER, GradeCase, grade, needs, read_json, shared_cache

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
             "argument --memory: '8' is not a whole number from 16 to 1048576"),
            (["one", "x", "--out", "o", "--test-timeout", "1.5"],
             "argument --test-timeout: '1.5' is not a whole number from 0 to 86400"),
            (["one", "x", "--out", "o", "--run-timeout", "0"],
             "argument --run-timeout: '0' is not a whole number from 1 to 86400"),
            (["batch", "x", "--out", "o", "-j", "0"],
             "argument -j/--jobs: '0' is not a whole number from 1 to 1024"),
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


class OptionRanges(GradeCase):
    """Every option's value is held to its range as the command line is
    read, so that no value reaches a limit that the kernel, prlimit or a
    tmpfs would refuse, or the grader could not hold."""

    def test_each_bound_is_taken_and_a_value_past_it_refused_in_one_line(self):
        submissions.library(self.path("submissions", "alice"))
        ranges = [(option, smallest, largest)
                  for _, option, smallest, largest, _ in limits.OPTIONS]
        ranges.append(("-j", 1, command_line.MAX_JOBS))
        cases = []
        for option, smallest, largest in ranges:
            cases += [(option, str(smallest), True), (option, str(largest), True),
                      (option, str(smallest - 1), False), (option, str(largest + 1), False)]
        # What the limits once passed on unchecked, and what int() would take.
        cases += [("--run-timeout", "99999999999999999999", False),
                  ("--file-size", "99999999999999", False), ("--cpu", "1e20", False),
                  ("--memory", " 64", False), ("--disk", "1_000", False)]
        for option, value, taken in cases:
            with self.subTest(option=option, value=value):
                if option == "-j":
                    # batch alone takes -j; a missing folder ends it with its
                    # own failure once the command line is taken.
                    done = grade("batch", self.path("missing"), "--out", self.path("out"),
                                 "-j", value, "--no-sandbox")
                else:
                    done = grade("commands", self.path("submissions"), "--out",
                                 self.path("out"), option, value)
                lines = done.stderr.decode().splitlines()
                if taken:
                    self.assertNotEqual(done.returncode, 1, lines)
                    self.assertNotIn("Traceback", done.stderr.decode())
                    continue
                self.assertEqual(done.returncode, 1, lines)
                self.assertTrue(lines[0].startswith("usage: pr1_grade"), lines)
                range_of = [line for line in lines if not line.startswith(("usage:", " "))]
                self.assertEqual(range_of, ["pr1_grade %s: argument %s: '%s' is not a "
                                            "whole number from %d to %d"
                                            % ("batch" if option == "-j" else "commands",
                                               "-j/--jobs" if option == "-j" else option, value,
                                               *next((low, high) for name, low, high in ranges
                                                     if name == option))], lines)

    def test_a_value_taken_is_forwarded_to_each_grading_as_given(self):
        submissions.library(self.path("submissions", "alice"))
        words = []
        for _, option, _, largest, _ in limits.OPTIONS:
            words += [option, str(largest)]
        done = grade("commands", self.path("submissions"), "--out", self.path("out"), *words)

        self.assertEqual(done.returncode, 0, done.stderr)
        line = done.stdout.decode()
        for _, option, _, largest, _ in limits.OPTIONS:
            self.assertIn(" %s %d" % (option, largest), line)


@needs("bwrap")
class LargestLimits(GradeCase):
    def test_a_grading_at_every_largest_value_grades(self):
        # Each largest value goes as it is into prlimit, the cgroup, the
        # work area's tmpfs and the grader's own reads of the judge's files.
        submissions.library(self.path("alice"))
        words = []
        for _, option, _, largest, _ in limits.OPTIONS:
            words += [option, str(largest)]
        done = grade("one", self.path("alice"), "--out", self.path("out"), *words)

        self.assertGraded(done)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual(status["status"], "graded", status)
        self.assertEqual(status["limits"]["memory_mib"], 1 << 20)


class RelativePaths(GradeCase):
    def test_one_takes_a_relative_cache_out_and_submission(self):
        submissions.library(self.path("alice"))
        cache = os.path.relpath(shared_cache(), self.folder)
        done = subprocess.run([sys.executable, "-B", GRADER, "one", "alice", "--out", "out",
                               "--cache", cache, "--no-sandbox"],
                              cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=240)

        self.assertGraded(done)
        self.assertEqual(read_json(self.path("out", "status.json"))["status"], "graded")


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
