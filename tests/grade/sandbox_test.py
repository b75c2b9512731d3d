"""The sandbox: hostile stores are graded with their status while the
machine, the other submissions and every folder but their own stay
untouched; pr1_grade refuses to run learner code without a sandbox unless
told to."""

import os
import re
import shutil
import socket
import stat
import tempfile
import threading
import unittest

import submissions
from grade_support import (
    GradeCase,
    TESTS,
    gradebook_rows,
    grade,
    needs,
    read_json,
    row,
    sandbox_processes,
)

PROCESSES = 16
MEMORY_MIB = 256
FILE_SIZE_MIB = 8
ALL_BUT_VERSION = TESTS[1:]


class Listener:
    """A server on this machine's loopback that counts who connects to it."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.server.settimeout(0.2)
        self.port = self.server.getsockname()[1]
        self.connections = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                connection, _ = self.server.accept()
            except socket.timeout:
                continue
            self.connections += 1
            connection.close()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.server.close()


def listing(folder):
    found = []
    for place, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(place, name), folder) for name in files]
    return sorted(found)


@needs("bwrap")
class Containment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-sandbox-")
        cls.submissions = os.path.join(cls.folder, "submissions")
        cls.out = os.path.join(cls.folder, "out")
        # Open to everyone, so that only the sandbox can keep a store out.
        cls.open_folder = os.path.join(cls.folder, "open")
        os.makedirs(cls.open_folder)
        os.chmod(cls.open_folder, 0o777)
        cls.targets = [os.path.join(cls.open_folder, "escaped"),
                       os.path.join(cls.out, "escaped"),
                       os.path.join(cls.submissions, "writes_outside", "escaped"),
                       cls.folder + ".escaped",
                       "/sandbox/runner/escaped",
                       "../../escaped"]
        cls.listener = Listener()
        hostile = {
            "allocates_without_end": submissions.ALLOCATES_WITHOUT_END,
            "forks_without_end": submissions.FORKS_WITHOUT_END,
            "opens_a_socket": submissions.opens_socket(cls.listener.port),
            "writes_a_huge_file": submissions.WRITES_HUGE_FILE,
            "writes_outside": submissions.writes_outside(cls.targets),
        }
        submissions.library(os.path.join(cls.submissions, "complete"))
        for name, source in hostile.items():
            submissions.library(os.path.join(cls.submissions, name), hostile=source)
        cls.before = listing(cls.submissions)
        cls.done = grade("batch", cls.submissions, "--out", cls.out, "-j", len(hostile) + 1,
                         "--test-timeout", 1, "--run-timeout", 30, "--processes", PROCESSES,
                         "--memory", MEMORY_MIB, "--file-size", FILE_SIZE_MIB)
        cls.listener.stop()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        for target in cls.targets:
            if os.path.isabs(target) and os.path.exists(target):
                os.remove(target)

    def run_log(self, name):
        with open(os.path.join(self.out, name, "run.log"), "rb") as log:
            return log.read().decode(errors="replace")

    def test_every_store_is_graded_and_the_others_are_not_disturbed(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(gradebook_rows(self.out)[1:], [
            row("allocates_without_end", "graded", failing=[]),
            row("complete", "graded", failing=[]),
            # The first exercise to initialise the store forks until the
            # limit, then for ever, and is stopped by the runner's time limit.
            row("forks_without_end", "graded", failing=ALL_BUT_VERSION),
            row("opens_a_socket", "graded", failing=[]),
            row("writes_a_huge_file", "graded", failing=ALL_BUT_VERSION),
            row("writes_outside", "graded", failing=[]),
        ])

    def test_nothing_is_written_outside_the_work_folder(self):
        for target in self.targets:
            with self.subTest(target=target):
                if os.path.isabs(target):
                    self.assertFalse(os.path.exists(target))
        log = self.run_log("writes_outside")
        for target in self.targets:
            with self.subTest(target=target):
                self.assertRegex(log, r"write outside: %s: (No such file or directory|"
                                      r"Permission denied|Read-only file system)\n"
                                 % re.escape(target))
        self.assertNotIn("written", log)
        self.assertEqual(listing(self.submissions), self.before)
        self.assertEqual(sorted(os.listdir(self.out)),
                         sorted(os.listdir(self.submissions) + ["gradebook.csv", "summary.json"]))

    def test_no_connection_leaves_the_sandbox(self):
        self.assertEqual(self.listener.connections, 0)
        self.assertRegex(self.run_log("opens_a_socket"), r"network: connect: \w")
        self.assertNotIn("network: connected", self.run_log("opens_a_socket"))

    def test_the_process_limit_holds_and_no_process_outlives_its_sandbox(self):
        got = re.findall(r"fork bomb: (\d+) children", self.run_log("forks_without_end"))
        self.assertTrue(got)
        # The runner and the exercise's own process count too.
        self.assertLessEqual(max(int(children) for children in got), PROCESSES - 2)
        uids = {read_json(os.path.join(self.out, name, "status.json"))["sandbox_uid"]
                for name in os.listdir(self.submissions)}
        if os.geteuid() == 0:
            # Each sandbox has a user of its own, the limit of none is shared.
            self.assertEqual(len(uids), len(os.listdir(self.submissions)))
        self.assertEqual(sandbox_processes(uids), [])

    def test_memory_and_file_size_limits_hold(self):
        got = re.findall(r"allocate: (\d+) MiB", self.run_log("allocates_without_end"))
        self.assertTrue(got)
        self.assertLess(max(int(mib) for mib in got), MEMORY_MIB)
        self.assertIn("PR1_EX2_1: crashed with signal 25 (File size limit exceeded)\n",
                      self.run_log("writes_a_huge_file"))


@needs("bwrap")
class WallClock(GradeCase):
    def test_a_build_past_its_limit_is_timed_out_and_leaves_nothing_running(self):
        submissions.library(self.path("slow"))
        done = grade("one", self.path("slow"), "--out", self.path("out"), "--build-timeout", 1)

        self.assertGraded(done)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual((status["status"], status["reason"]),
                         ("timed out", "the build took longer than 1 s"))
        self.assertLess(status["build_seconds"], 5)
        self.assertIsNone(status["run_seconds"])
        self.assertEqual(sandbox_processes({status["sandbox_uid"]}), [])


class Refusal(GradeCase):
    """No learner code runs without a working sandbox, unless --no-sandbox."""

    def fake_bwrap(self, script):
        tools = self.path("tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(tools, "bwrap"), "w") as fake:
            fake.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(tools, "bwrap"), stat.S_IRWXU)
        return tools + os.pathsep + os.environ["PATH"]

    def test_each_subcommand_that_runs_learner_code_refuses_in_one_line(self):
        submissions.library(self.path("submissions", "complete"))
        environments = [
            ("missing", self.path("nowhere"),
             "error: bubblewrap (bwrap) is not installed: refusing to run learner code "
             "without a sandbox (install Debian's bubblewrap, or pass --no-sandbox)\n"),
            ("failing", self.fake_bwrap("echo 'bwrap: No permissions to create new namespace' >&2\n"
                                        "exit 1\n"),
             "error: bubblewrap cannot start a sandbox here (bwrap: No permissions to create "
             "new namespace): refusing to run learner code without one (pass --no-sandbox to "
             "run it anyway)\n"),
        ]
        commands = [("one", self.path("submissions", "complete")),
                    ("batch", self.path("submissions"))]
        for (case, path, message), (command, source) in \
                [(environment, command) for environment in environments for command in commands]:
            with self.subTest(bwrap=case, command=command):
                out = self.path("out-%s-%s" % (case, command))
                done = grade(command, source, "--out", out, env=dict(os.environ, PATH=path))

                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr.decode(), message)
                self.assertFalse(os.path.exists(out))

    def test_without_a_sandbox_on_request_the_submission_is_graded(self):
        submissions.library(self.path("complete"))
        environment = dict(os.environ, PATH=self.fake_bwrap("exit 1\n"))
        done = grade("one", self.path("complete"), "--out", self.path("out"), "--no-sandbox",
                     env=environment)

        self.assertGraded(done)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual((status["status"], status["passed"], status["sandbox"]),
                         ("graded", 15, False))


if __name__ == "__main__":
    unittest.main()
