"""The sandbox: hostile stores are graded with their status while the
machine, the judge's folder, the other submissions and every folder but
their own stay untouched; the launcher hands the store host its two pipes
and reports how it ended; pr1_grade refuses to run learner code without a
sandbox unless told to."""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import submissions
from grade_support import (
    BatchCase,
    GRADER,
    GradeCase,
    TESTS,
    gradebook_rows,
    grade,
    grading_processes,
    needs,
    read_json,
    row,
    sandbox_processes,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import limits  # noqa: E402
from pr1_grade import sandbox  # noqa: E402
from pr1_grade import sandbox_filter  # noqa: E402
from pr1_grade.grader_error import GraderError  # noqa: E402
from pr1_grade import verdict  # noqa: E402
from pr1_grade.verdict import Claim  # noqa: E402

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
class Containment(BatchCase):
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
                       "/sandbox/judge/escaped",
                       "../../escaped",
                       "../README.txt",
                       # The judge's own files, in the host's working directory.
                       "default_data.csv",
                       "results.json"]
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
        cls.gradings = os.path.join(cls.folder, "gradings")
        os.makedirs(cls.gradings)
        # The stores that fork or write without end meet the time limit of
        # each exercise's first test; the one that allocates touches all its
        # memory at every initialisation, which a loaded machine may take
        # more than a second over.
        cls.done = grade("batch", cls.submissions, "--out", cls.out, "-j", len(hostile) + 1,
                         "--test-timeout", 4, "--run-timeout", 60, "--processes", PROCESSES,
                         "--memory", MEMORY_MIB, "--file-size", FILE_SIZE_MIB,
                         env=dict(os.environ, TMPDIR=cls.gradings))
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
        rows = gradebook_rows(self.out)[1:]
        # Each host's malloc fails at its address-space limit of --memory,
        # which the whole sandbox's bound equals: whether the cgroup, which
        # also counts the work area and what the kernel keeps for the
        # sandbox, is reached first depends on the kernel. Either way the
        # store is graded, and a test it lost names the bound.
        allocates = rows.pop(0)
        status = read_json(os.path.join(self.out, "allocates_without_end", "status.json"))
        if allocates != row("allocates_without_end", "graded", failing=[]):
            self.assertEqual(allocates[:5], row("allocates_without_end", "graded")[:5])
            self.assertIn("the sandbox reached its memory limit of %d MiB (--memory)"
                          % MEMORY_MIB, status["reason"])
        self.assertEqual(rows, [
            row("complete", "graded", failing=[]),
            # The first exercise to initialise the store forks until the
            # limit, then for ever, and is stopped by the runner's time limit.
            row("forks_without_end", "graded", failing=ALL_BUT_VERSION),
            row("opens_a_socket", "graded", failing=[]),
            row("writes_a_huge_file", "graded", failing=ALL_BUT_VERSION),
            # It tried to write the judge's data file before it loaded it.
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
                         sorted(os.listdir(self.submissions)
                                + [".pr1_grade-lock", "gradebook.csv", "summary.html",
                                   "summary.json"]))

    def test_no_connection_leaves_the_sandbox(self):
        self.assertEqual(self.listener.connections, 0)
        self.assertRegex(self.run_log("opens_a_socket"), r"network: connect: \w")
        self.assertNotIn("network: connected", self.run_log("opens_a_socket"))

    def test_the_process_limit_holds_and_no_process_outlives_its_sandbox(self):
        got = re.findall(r"fork bomb: (\d+) children", self.run_log("forks_without_end"))
        self.assertTrue(got)
        # The store host counts too; the judge, outside, does not.
        self.assertLessEqual(max(int(children) for children in got), PROCESSES - 1)
        uids = {read_json(os.path.join(self.out, name, "status.json"))["sandbox_uid"]
                for name in os.listdir(self.submissions)}
        if os.geteuid() == 0:
            # Each sandbox has a user of its own, the limit of none is shared.
            self.assertEqual(len(uids), len(os.listdir(self.submissions)))
        self.assertEqual(sandbox_processes(uids), [])
        self.assertEqual(grading_processes(self.gradings), [])
        self.assertEqual(os.listdir(self.gradings), [])

    def test_memory_and_file_size_limits_hold(self):
        got = re.findall(r"allocate: (\d+) MiB", self.run_log("allocates_without_end"))
        self.assertTrue(got)
        self.assertLess(max(int(mib) for mib in got), MEMORY_MIB)
        # bwrap answers 128 + 25; the launcher ends with that signal itself.
        self.assertIn("PR1_EX2_1: crashed with signal 25 (File size limit exceeded) during "
                      "api_initData\n", self.run_log("writes_a_huge_file"))


@needs("bwrap")
class WallClock(GradeCase):
    def grade_in_own_folder(self, *arguments):
        """Grades with the grading's folders inside this test's, so that what
        outlived it would show in grading_processes."""
        self.gradings = self.path("gradings")
        os.makedirs(self.gradings)
        done = grade(*arguments, env=dict(os.environ, TMPDIR=self.gradings))
        self.assertGraded(done)
        return read_json(self.path("out", "status.json"))

    def assertNothingLeft(self, status):
        self.assertEqual(sandbox_processes({status["sandbox_uid"]}), [])
        self.assertEqual(grading_processes(self.gradings), [])
        self.assertEqual(os.listdir(self.gradings), [])

    def test_a_build_past_its_limit_is_timed_out_and_leaves_nothing_running(self):
        submissions.library(self.path("slow"))
        status = self.grade_in_own_folder("one", self.path("slow"), "--out", self.path("out"),
                                          "--build-timeout", 1)

        self.assertEqual((status["status"], status["reason"]),
                         ("timed out", "the build took longer than 1 s"))
        self.assertLess(status["build_seconds"], 5)
        self.assertIsNone(status["run_seconds"])
        self.assertNothingLeft(status)

    def test_a_run_past_its_limit_kills_the_judge_and_its_hosts(self):
        """Without a limit per test the judge waits for ever on a host that
        hangs before it serves; the run's limit ends the judge, and its hosts
        die with it."""
        submissions.library(self.path("hangs"), extra={"start.cpp": submissions.HANG_AT_START})
        status = self.grade_in_own_folder("one", self.path("hangs"), "--out", self.path("out"),
                                          "--test-timeout", 0, "--run-timeout", 2)

        self.assertEqual((status["status"], status["reason"]),
                         ("timed out", "the run took longer than 2 s"))
        self.assertEqual((status["exit_status"], status["signal"]), (None, None))
        self.assertLess(status["run_seconds"], 6)
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         ["build.log", "gradescope.json", "run.log", "status.json"])
        self.assertNothingLeft(status)


# As the judge starts a host: the two pipes on 3 and 4, nothing else but the
# standard streams, and the signals that python ignores back to their default.
MOVE_TO_3_AND_4 = """import os, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
requests, answers = int(sys.argv[1]), int(sys.argv[2])
os.dup2(requests, 3)
os.dup2(answers, 4)
os.close(requests)
os.close(answers)
os.execv(sys.argv[3], sys.argv[3:])
"""


def _high(fd):
    """`fd` moved to a number of 10 or more, out of the way of 3 and 4."""
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return moved


@needs("bwrap")
class Launcher(GradeCase):
    """The launcher that the grader writes, run as the judge runs it: with
    the host's requests on descriptor 3 and its answers on 4, its working
    directory the judge's folder. The host is a shell script here."""

    LIMITS = limits.Limits(cpu_seconds=7, memory_mib=300, file_size_mib=5, processes=9)

    def launch(self, place, body, request=b"ping\n"):
        """Runs `body` as the host through `place`'s launcher; answers its
        returncode, what it wrote on descriptor 4, and the inode numbers of
        the two pipes."""
        host = os.path.join(place.work if isinstance(place, sandbox.Unsandboxed)
                            else self.path("work"), "pr1_store_host")
        with open(host, "w") as script:
            script.write("#!/bin/sh\n" + body)
        os.chmod(host, 0o755)
        place.prepare_work()
        seen_host = os.path.join(place.work, "pr1_store_host")
        self.launched = getattr(self, "launched", 0) + 1
        launcher = place.write_launcher(self.path("launcher-%d" % self.launched), seen_host,
                                        self.path("judge"))

        requests_read, requests_write = os.pipe()
        answers_read, answers_write = os.pipe()
        requests_read, answers_write = _high(requests_read), _high(answers_write)
        inodes = (os.fstat(requests_read).st_ino, os.fstat(answers_write).st_ino)
        process = subprocess.Popen([sys.executable, "-c", MOVE_TO_3_AND_4, str(requests_read),
                                    str(answers_write), launcher], cwd=self.path("judge"),
                                   env={"PATH": sandbox.SANDBOX_PATH},
                                   pass_fds=(requests_read, answers_write),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        os.close(requests_read)
        os.close(answers_write)
        with os.fdopen(requests_write, "wb") as requests:
            requests.write(request)
        with os.fdopen(answers_read, "rb") as answers:
            answered = answers.read()
        output, _ = process.communicate(timeout=60)
        self.assertNotIn(b"bwrap:", output)
        return process.returncode, answered, inodes

    def sandboxed(self):
        os.makedirs(self.path("work", "tmp"))
        os.makedirs(self.path("judge"))
        os.chmod(self.path("judge"), 0o755)
        with open(self.path("judge", "default_data.csv"), "w") as data:
            data.write("PERSON;1\n")
        os.chmod(self.path("judge", "default_data.csv"), 0o644)
        return sandbox.Sandbox(sandbox.find_bwrap(), self.LIMITS, self.path("work"),
                               self.path("runner"))

    def test_descriptors_3_and_4_reach_the_host_unchanged(self):
        returncode, answered, inodes = self.launch(self.sandboxed(), (
            "read request <&3\n"
            'echo "got $request" >&4\n'
            "readlink /proc/$$/fd/3 /proc/$$/fd/4 >&4\n"))

        self.assertEqual(returncode, 0)
        self.assertEqual(answered.decode(), "got ping\npipe:[%d]\npipe:[%d]\n" % inodes)

    def test_the_host_runs_confined_with_the_limits(self):
        place = self.sandboxed()
        returncode, answered, _ = self.launch(place, (
            "{\n"
            "  id -u\n"
            "  pwd\n"
            "  env | sort\n"
            "  grep -E '^Max (cpu time|file size|processes|address space|core file size) ' "
            "/proc/$$/limits\n"
            "  cat default_data.csv\n"
            "  touch mine 2>/dev/null || echo judge folder refused\n"
            '  touch "$TMPDIR/mine" && echo tmp written\n'
            "  ls /sandbox\n"
            "} >&4\n"))

        self.assertEqual(returncode, 0)
        lines = answered.decode().splitlines()
        uid = str(place.uid if place.uid is not None else os.getuid())
        self.assertEqual(lines[:5], [uid, "/sandbox/judge", "HOME=/sandbox/work",
                                     "PATH=/usr/bin:/bin", "PWD=/sandbox/judge"])
        self.assertEqual(lines[5], "TMPDIR=/sandbox/work/tmp")
        soft = {line[:26].strip(): line[26:].split()[0] for line in lines[6:11]}
        self.assertEqual(soft, {"Max cpu time": "7", "Max file size": str(5 << 20),
                                "Max core file size": "0", "Max processes": "9",
                                "Max address space": str(300 << 20)})
        self.assertEqual(lines[11:], ["PERSON;1", "judge folder refused", "tmp written",
                                      "judge", "work"])
        self.assertFalse(os.path.exists(self.path("judge", "mine")))

    def test_the_judge_sees_how_the_host_ended(self):
        # (how the host ends, the returncode of the launcher)
        cases = [
            ("exit 0", 0),
            ("exit 3", 3),
            ("kill -SEGV $$", -signal.SIGSEGV),
            ("kill -ABRT $$", -signal.SIGABRT),
            ("kill -XFSZ $$", -signal.SIGXFSZ),
            ("kill -KILL $$", -signal.SIGKILL),
            ("kill -%d $$" % signal.SIGRTMIN, -signal.SIGRTMIN),
            # 128 + a signal that ends no process is an exit status...
            ("exit %d" % (128 + signal.SIGSTOP), 128 + signal.SIGSTOP),
            ("exit %d" % (128 + signal.SIGCHLD), 128 + signal.SIGCHLD),
            # ...but bwrap answers 139 for SIGSEGV too, and the two look alike.
            ("exit 139", -signal.SIGSEGV),
        ]
        place = self.sandboxed()
        for body, expected in cases:
            with self.subTest(body=body):
                returncode, _, _ = self.launch(place, body + "\n")
                self.assertEqual(returncode, expected)
        # Without a sandbox the launcher becomes the host: its end is exact.
        os.makedirs(self.path("plain", "tmp"))
        plain = sandbox.Unsandboxed(self.LIMITS, self.path("plain"), self.path("runner"))
        for body, expected in [("exit 139", 139), ("kill -SEGV $$", -signal.SIGSEGV)]:
            with self.subTest(body=body, sandbox=False):
                returncode, answered, _ = self.launch(plain, "echo $TMPDIR >&4\n" + body + "\n")
                self.assertEqual((returncode, answered),
                                 (expected, (self.path("plain", "tmp") + "\n").encode()))


    def test_the_sandbox_names_no_host_path_and_shows_little_of_etc(self):
        place = self.sandboxed()
        returncode, answered, _ = self.launch(place, (
            "{\n"
            "  tr '\\0' ' ' < /proc/1/cmdline; echo\n"
            "  ls /etc\n"
            "  for target in /etc/ld.so.cache /etc/new /new; do\n"
            '    touch "$target" 2>/dev/null && echo "$target written" || echo "$target refused"\n'
            "  done\n"
            "} >&4\n"))

        self.assertEqual(returncode, 0)
        lines = answered.decode().splitlines()
        self.assertNotIn(self.folder, lines[0])
        self.assertRegex(lines[0], r"^\S*bwrap --args 5 -- prlimit ")
        shown = sorted(os.path.basename(path) for path in sandbox.ETC_FILES
                       if os.path.exists(path))
        self.assertEqual(lines[1:-3], shown)
        self.assertNotIn("passwd", lines[1:-3])
        self.assertEqual(lines[-3:], ["/etc/ld.so.cache refused", "/etc/new refused",
                                      "/new refused"])


class Outcomes(GradeCase):
    """How a command in the sandbox ended, and what that makes of a build."""

    LIMITS = limits.Limits(memory_mib=300, file_size_mib=5, processes=9)

    def run_sandboxed(self, script):
        os.makedirs(self.path("work", "tmp"), exist_ok=True)
        os.makedirs(self.path("runner"), exist_ok=True)
        place = sandbox.Sandbox(sandbox.find_bwrap(), self.LIMITS, self.path("work"),
                                self.path("runner"))
        place.prepare_work()
        with open(self.path("log"), "wb") as log:
            ended = place.run(["sh", "-c", script], sandbox.SANDBOX_WORK, {}, log, 60)
        with open(self.path("log"), "rb") as log:
            return ended, log.read().decode(errors="replace")

    @needs("bwrap")
    def test_an_exit_status_is_told_from_a_signal(self):
        cases = [("exit 0", (0, None)), ("exit 3", (3, None)),
                 # 128 is still an exit status; above it, bwrap tells of a signal.
                 ("exit 128", (128, None)),
                 ("kill -TERM $$", (None, signal.SIGTERM)),
                 ("kill -KILL $$", (None, signal.SIGKILL))]
        for script, expected in cases:
            with self.subTest(script=script):
                ended, _ = self.run_sandboxed(script)
                self.assertEqual((ended.exit_status, ended.signal, ended.timed_out),
                                 expected + (False,))

    @needs("bwrap")
    def test_a_file_is_stopped_at_the_file_size_limit(self):
        ended, said = self.run_sandboxed(
            'head -c %d /dev/zero > "$TMPDIR/big"; stat -c "size %%s" "$TMPDIR/big"'
            % (20 * self.LIMITS.file_size_mib << 20))
        self.assertEqual(ended.exit_status, 0, said)
        self.assertIn("size %d\n" % (self.LIMITS.file_size_mib << 20), said)

    def test_a_build_fails_however_the_compiler_ends(self):
        grading_limits = limits.Limits(build_seconds=7)
        cases = [
            (sandbox.Ended(exit_status=0), None),
            (sandbox.Ended(exit_status=1),
             Claim("build failed", "the compiler exited with status 1")),
            (sandbox.Ended(exit_status=128),
             Claim("build failed", "the compiler exited with status 128")),
            (sandbox.Ended(signal=signal.SIGKILL),
             Claim("build failed", "the compiler was ended by signal 9 (Killed)")),
            (sandbox.Ended(signal=signal.SIGSEGV),
             Claim("build failed", "the compiler was ended by signal 11 (Segmentation fault)")),
            (sandbox.Ended(timed_out=True), Claim("timed out", "the build took longer than 7 s")),
        ]
        for ended, expected in cases:
            with self.subTest(ended=ended):
                self.assertEqual(verdict.build_outcome(ended, grading_limits), expected)


class Refusal(GradeCase):
    """No learner code runs without a working sandbox, unless --no-sandbox."""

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

    def test_without_libseccomp_no_sandbox_starts(self):
        """The filter that keeps the keyrings and new namespaces from a
        sandbox is part of it: where it cannot be made, nothing runs."""
        saved = (sandbox_filter.LIBRARY, sandbox_filter._program)
        sandbox_filter.LIBRARY, sandbox_filter._program = "libseccomp-missing.so.2", None
        try:
            with self.assertRaises(GraderError) as refused:
                sandbox.find_bwrap() if shutil.which("bwrap") else sandbox_filter.program()
        finally:
            sandbox_filter.LIBRARY, sandbox_filter._program = saved
        self.assertEqual(str(refused.exception),
                         "libseccomp (libseccomp-missing.so.2) is not installed, without which no "
                         "sandbox can refuse the kernel's keyrings and new namespaces: refusing "
                         "to run learner code (install Debian's libseccomp2, or pass "
                         "--no-sandbox)")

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
