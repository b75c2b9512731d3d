"""The runner under the limits that a grader or a CI job sets: a learner
file with lines of a gigabyte, an address-space limit, a file-size limit on
each file it writes. Each failure is one 'error:' line and exit status 2,
memory stays bounded, and no temporary file is left."""

import os
import resource
import subprocess
import threading
import unittest

from e2e_support import (DEFAULT_REASONS, DEFAULT_REPORT, RUNNER, TIMEOUT, RunnerCase,
                         strict_json)

GIB = 1 << 30
MIB = 1 << 20
# What the runner keeps of each learner-file line (TEST_SUITE_LEARNER_LINE_MAX).
LINE_MAX = 64 * 1024
# The most resident memory that a run over the largest learner file may take:
# the runner's own few MiB and what it keeps of each line, far from the
# gigabytes that the file holds.
RSS_BOUND = 64 * MIB
SANITIZED = os.environ.get("PR1_SANITIZED") == "1"
NOT_UNDER_SANITIZERS = unittest.skipIf(
    SANITIZED, "a sanitizer's runtime reserves terabytes of address space: no address-space "
               "limit holds it")


class RunnerUnderLimits(RunnerCase):
    runner = RUNNER

    def run_limited(self, *args, limits=(), env=None, stdout=subprocess.PIPE):
        """Runs the runner with the rlimits `limits` ((resource, value)
        pairs) and the variables `env` added; answers (exit status, standard
        output, standard error, its largest resident set in bytes). The
        streams are pipes, which no file-size limit holds."""
        environment = dict(os.environ, **(env or {}))

        def set_limits():
            for which, value in limits:
                resource.setrlimit(which, (value, value))

        process = subprocess.Popen([self.runner, *args], cwd=self.work,
                                   stdin=subprocess.DEVNULL, stdout=stdout,
                                   stderr=subprocess.PIPE, env=environment,
                                   preexec_fn=set_limits)
        streams = [stream for stream in (process.stdout, process.stderr) if stream]
        read = {}
        readers = [threading.Thread(target=lambda s=stream: read.__setitem__(s, s.read()))
                   for stream in streams]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(TIMEOUT)
        # wait4, not wait: the resources of this child alone.
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        for stream in streams:
            stream.close()
        return (process.returncode, read.get(process.stdout), read[process.stderr],
                usage.ru_maxrss * 1024)

    def assertNoTemporaryFile(self):
        self.assertEqual([name for name in os.listdir(self.work) if name.startswith(".")], [])

    @NOT_UNDER_SANITIZERS
    def test_lines_of_a_gigabyte_keep_their_first_64_kib_within_bounded_memory(self):
        # Sparse: each long line is LINE_MAX and more of text, then a hole
        # of NUL bytes to its gigabyte, which the runner reads through.
        with open(os.path.join(self.tmp, "README.txt"), "wb") as learner:
            learner.write(b"e" * (LINE_MAX + 100))
            learner.seek(GIB)
            learner.write(b"\nLearner, Jane\n" + b"y" * (LINE_MAX + 100))
            learner.seek(2 * GIB)
            learner.write(b"\nafter\n")

        status, out, err, rss = self.run_limited(
            "--out", "r.json", "--no-wait", limits=[(resource.RLIMIT_AS, GIB)])

        self.assertEqual(status, 0, err)
        self.assertEqual(err, DEFAULT_REASONS)
        self.assertLess(rss, RSS_BOUND)
        block = b"\t Name: Jane Learner\n\t Email: " + b"e" * LINE_MAX + b"\n"
        self.assertIn(block, out)
        self.assertLess(len(out), len(DEFAULT_REPORT) + LINE_MAX + 100)
        with open(self.path("r.json"), "rb") as results:
            learner = dict(strict_json(results.read())[0][1])
        self.assertEqual(learner["email"], "e" * LINE_MAX)
        # The NUL bytes past the cap end the text, and take the line feed.
        self.assertEqual(learner["environment"], "y" * LINE_MAX + "after\n")

    @NOT_UNDER_SANITIZERS
    def test_an_allocation_failure_ends_the_run_in_one_error_line(self):
        # Lines within the cap, more of them than the address space holds.
        with open(os.path.join(self.tmp, "README.txt"), "wb") as learner:
            learner.write(b"e\nLearner, Jane\n")
            block = (b"y" * 1023 + b"\n") * 1024
            for _ in range(256):
                learner.write(block)

        status, out, err, rss = self.run_limited(
            "--out", "r.json", "--no-wait", limits=[(resource.RLIMIT_AS, 128 * MIB)])

        self.assertEqual(status, 2, err)
        self.assertEqual(err, b"error: out of memory (Cannot allocate memory): the run ends "
                              b"here\n")
        self.assertEqual(out, b"")
        self.assertEqual(os.listdir(self.work), [])
        self.assertLess(rss, 128 * MIB)

    def test_a_file_size_limit_fails_each_results_file_in_its_own_line(self):
        names = {"--out": "r.json", "PR1_JUNIT": "j.xml", "PR1_GRADESCOPE": "g.json"}
        env = {"PR1_JUNIT": "j.xml", "PR1_GRADESCOPE": "g.json"}
        status, _, err, _ = self.run_limited("--out", "r.json", "--no-wait", env=env)
        self.assertEqual(status, 0, err)
        sizes = {name: os.path.getsize(self.path(name)) for name in names.values()}
        for name in names.values():
            os.remove(self.path(name))
        for way, name in names.items():
            with self.subTest(file=name):
                for each in names.values():
                    if os.path.exists(self.path(each)):
                        os.remove(self.path(each))
                # The file as an earlier run left it, which a failed write keeps.
                self.write(self.path(name), b"old\n")
                args = ["--out", name] if way == "--out" else []
                env = {} if way == "--out" else {way: name}

                status, out, err, _ = self.run_limited(
                    *args, "--no-wait", env=env,
                    limits=[(resource.RLIMIT_FSIZE, sizes[name] - 1)])

                self.assertEqual(status, 2, err)
                self.assertEqual(out, DEFAULT_REPORT)
                self.assertEqual(err, DEFAULT_REASONS +
                                 b"error: cannot write '%s': File too large\n" % name.encode())
                self.assertEqual(self.read(self.path(name)), b"old\n")
                self.assertEqual(sorted(os.listdir(self.work)), sorted(["default_data.csv",
                                                                        name]))

    def test_a_file_size_limit_fails_the_data_file_and_the_report_in_one_line_each(self):
        status, out, err, _ = self.run_limited(
            "--no-wait", limits=[(resource.RLIMIT_FSIZE, 100)])

        self.assertEqual(status, 2, err)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"error: cannot write 'default_data.csv': File too large\n")
        self.assertEqual(os.listdir(self.work), [])

        with open(os.path.join(self.tmp, "report"), "wb") as report:
            status, _, err, _ = self.run_limited(
                "--no-wait", stdout=report, limits=[(resource.RLIMIT_FSIZE, 1000)])

        self.assertEqual(status, 2, err)
        self.assertEqual(err, DEFAULT_REASONS + b"error: cannot write the report to standard "
                                                b"output: File too large\n")
        self.assertEqual(self.read(os.path.join(self.tmp, "report")), DEFAULT_REPORT[:1000])
        self.assertNoTemporaryFile()


if __name__ == "__main__":
    unittest.main()
