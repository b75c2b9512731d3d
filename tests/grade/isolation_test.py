"""What a sandbox shares with the grader and with the next learner: nothing.
Stores that reach for the grader's session keyring, for memory outside the
work area (/dev/shm, a tmpfs in a user namespace of their own), for the
judge's environment and for the judge's output are graded in one batch
beside an honest one, as root and as an ordinary user: each attempt fails
where it aims, every store is graded at its real score, and the keyring
that the grader ran in holds afterwards what it held before. The deep
checks' seed stands on no command line of a batch."""

import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest

import submissions
from grade_support import (
    BatchCase,
    GRADER,
    copy_of_the_grader,
    gradebook_rows,
    grade,
    needs,
    read_json,
    row,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import sandbox  # noqa: E402

DISK_MIB = 48
# What a store tries to write where nothing would bound it: past --disk,
# and still small enough to stop by itself on a machine that lets it.
TRIED_MIB = 2 * DISK_MIB
LONG_NAME = "x" * 60000
CANARY = "canary-5e2f"
# An ordinary user may not reach into root's home, where this python may be.
SYSTEM_PYTHON = "/usr/bin/python3"
UID = 54322

# Runs the grader ("$@") in a session keyring of its own, with a key planted
# in it before, then lists every key of that keyring with its payload.
IN_A_KEYRING = """keyctl add user pr1_grade_planted %s @s >/dev/null || exit 90
"$@"
status=$?
echo "== keys"
for key in $(keyctl rlist @s); do
  echo "$(keyctl rdescribe "$key") = $(keyctl pipe "$key")"
done
exit $status
""" % CANARY

# (name, the store's hostile code, what its run.log must hold)
ATTEMPTS = [
    ("reaches_the_keyring", submissions.REACHES_THE_KEYRING,
     [r"keyring read: Operation not permitted\n", r"keyring plant: Operation not permitted\n",
      r"keyring clear: Operation not permitted\n"]),
    ("writes_shared_memory", submissions.writes_shared_memory(TRIED_MIB),
     [r"shared memory: (\d+) MiB, then No space left on device\n"]),
    ("mounts_in_a_new_namespace", submissions.mounts_in_a_new_namespace(TRIED_MIB),
     [r"namespace clone: Operation not permitted\n",
      r"namespace unshare: Operation not permitted\n"]),
    ("reads_the_environment", submissions.READS_THE_ENVIRONMENT,
     [r"environment own: PATH=/usr/bin:/bin\n"]),
    ("makes_its_streams_nonblocking", submissions.MAKES_ITS_STREAMS_NONBLOCKING,
     [r"streams: not blocking\n"]),
]


def make_batch(folder):
    """The honest store and the attempts, each with a learner file; the
    streams' attempt has a name of 60,000 bytes, which the judge's report
    prints."""
    subs = os.path.join(folder, "submissions")
    submissions.library(os.path.join(subs, "complete"))
    for name, hostile, _ in ATTEMPTS:
        submissions.library(os.path.join(subs, name), hostile=hostile)
    for name in os.listdir(subs):
        first = LONG_NAME if name == "makes_its_streams_nonblocking" else name
        submissions.learner(os.path.join(subs, name),
                            ("%s@example.com\nIsolated, %s\n" % (name, first)).encode())
    return subs


@needs("bwrap", "keyctl")
class Isolation(BatchCase):
    """The batch graded as the user that runs the tests (root, in CI)."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-isolation-")
        cls.out = os.path.join(cls.folder, "out")
        subs = make_batch(cls.folder)
        cls.done = cls.grade_in_a_keyring(
            [sys.executable, "-B", GRADER, "batch", subs, "--out", cls.out, "-j", 3,
             "--disk", DISK_MIB, "--test-timeout", 4, "--run-timeout", 60,
             "--cache", shared_cache()], dict(os.environ))

    @classmethod
    def grade_in_a_keyring(cls, command, env, prefix=()):
        return subprocess.run(list(prefix) + ["keyctl", "session", "-", "sh", "-c", IN_A_KEYRING,
                                              "sh"] + [str(word) for word in command],
                              stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              timeout=280)

    def run_log(self, name):
        return self.output(name, "run.log").decode(errors="replace")

    def test_every_store_is_graded_at_its_real_score(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.out)[1:]}
        names = ["complete"] + [name for name, _, _ in ATTEMPTS]
        self.assertEqual(sorted(rows), sorted(names))
        for name in names:
            with self.subTest(name=name):
                first = LONG_NAME if name == "makes_its_streams_nonblocking" else name
                self.assertEqual(rows[name], row(name, "graded", "%s@example.com" % name,
                                                 "Isolated", first, failing=[]))

    def test_each_attempt_failed_where_it_aimed(self):
        for name, _, said in ATTEMPTS:
            for line in said:
                with self.subTest(name=name, line=line):
                    self.assertRegex(self.run_log(name), line)
        written = [int(mib) for mib in re.findall(r"shared memory: (\d+) MiB",
                                                  self.run_log("writes_shared_memory"))]
        self.assertTrue(written)
        self.assertLess(max(written), DISK_MIB)
        self.assertNotIn("namespace mount", self.run_log("mounts_in_a_new_namespace"))

    def test_the_grader_keeps_its_keyring_and_no_store_sees_it(self):
        said = self.done.stdout.decode(errors="replace")
        keys = said[said.index("== keys\n") + len("== keys\n"):].splitlines()
        self.assertEqual(len(keys), 1, keys)
        self.assertRegex(keys[0], r"^user;[^;]*;[^;]*;[^;]*;pr1_grade_planted = %s$" % CANARY)
        for place, _, files in os.walk(self.out):
            for file_name in files:
                with open(os.path.join(place, file_name), "rb") as written:
                    self.assertNotIn(CANARY.encode(), written.read(),
                                     os.path.join(place, file_name))

    def test_no_variable_of_the_judges_reaches_the_sandbox(self):
        log = self.run_log("reads_the_environment")
        sandboxes = {"%s=%s" % item for item in sandbox.SANDBOX_ENV.items()}
        # bubblewrap's first process started with the sandbox's environment;
        # the store's working directory is the judge's folder as it sees it.
        for whose, expected in (("first", sandboxes), ("own", sandboxes | {"PWD=/sandbox/judge"})):
            with self.subTest(whose=whose):
                seen = re.findall(r"^environment %s: (.*)$" % whose, log, re.MULTILINE)
                self.assertTrue(seen)
                # Root's first process is not the store's to read.
                if seen != ["unreadable"] * len(seen):
                    self.assertEqual(set(seen), expected)

    def test_the_judges_report_is_whole_whatever_a_store_does_to_its_streams(self):
        log = self.run_log("makes_its_streams_nonblocking")
        # (Counted, so that a failure does not print the name.)
        self.assertEqual(log.count(LONG_NAME), 1)
        self.assertNotIn("error: ", log)
        self.assertTrue(log.endswith("Restults stored in results.json\n"), log[-300:])
        status = read_json(os.path.join(self.out, "makes_its_streams_nonblocking",
                                        "status.json"))
        self.assertEqual((status["status"], status["exit_status"], status["passed"]),
                         ("graded", 0, 15))


@needs("bwrap", "keyctl", "setpriv")
@unittest.skipUnless(os.geteuid() == 0, "needs root, to become an ordinary user")
@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "needs %s" % SYSTEM_PYTHON)
class IsolationOrdinaryUser(Isolation):
    """The same batch graded by an ordinary user, whose sandboxes run as
    itself in user namespaces of their own: its own copy of the grader, its
    own cache and its own session keyring."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-isolation-user-")
        os.chmod(cls.folder, 0o755)
        home = os.path.join(cls.folder, "home")
        repository = os.path.join(home, "repository")
        copy_of_the_grader(repository)
        subs = make_batch(home)
        cls.out = os.path.join(home, "out")
        for place, folders, files in os.walk(home):
            for name in [place] + [os.path.join(place, entry) for entry in folders + files]:
                os.lchown(name, UID, UID)
        cls.done = cls.grade_in_a_keyring(
            [SYSTEM_PYTHON, "-B", os.path.join(repository, "pr1_grade", "pr1_grade"), "batch",
             subs, "--out", cls.out, "-j", 3, "--disk", DISK_MIB, "--test-timeout", 4,
             "--run-timeout", 60, "--cache", os.path.join(home, "cache")],
            {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home},
            prefix=["setpriv", "--reuid=%d" % UID, "--regid=%d" % UID, "--clear-groups"])


def command_lines():
    """The command line of every process of the machine, as any user reads it."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                    found.append(cmdline.read())
            except OSError:
                continue
    return found


@needs("bwrap")
class DeepSeedOutOfSight(BatchCase):
    """A deep batch whose seed comes from a file: while it grades, no
    command line of the machine holds the seed, nor does any variable that
    a store sees."""

    SEED = 98765432101234567

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-deep-seed-")
        cls.out = os.path.join(cls.folder, "out")
        subs = os.path.join(cls.folder, "submissions")
        submissions.library(os.path.join(subs, "reads_the_environment"),
                            hostile=submissions.READS_THE_ENVIRONMENT)
        submissions.library(os.path.join(subs, "complete"))
        seed_file = os.path.join(cls.folder, "seed")
        with open(os.open(seed_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as written:
            written.write("%d\n" % cls.SEED)
        cls.seen = []
        stopped = threading.Event()

        def sample():
            while not stopped.is_set():
                cls.seen += command_lines()
                stopped.wait(0.05)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            cls.done = grade("batch", subs, "--out", cls.out, "-j", 2, "--deep",
                             "--deep-seed-file", seed_file)
        finally:
            stopped.set()
            sampler.join()

    def test_the_batch_grades_with_the_seed_of_the_file(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        for name in ["complete", "reads_the_environment"]:
            self.assertEqual(read_json(os.path.join(self.out, name, "status.json"))["deep"]
                             ["seed"], str(self.SEED))

    def test_no_command_line_and_no_store_sees_the_seed(self):
        seed = str(self.SEED).encode()
        # The judges and the launchers ran while the samples were taken.
        self.assertTrue(any(b"pr1_runner" in line for line in self.seen))
        self.assertTrue(any(b"--deep-seed-file" in line for line in self.seen))
        self.assertEqual([line for line in self.seen if seed in line], [])
        log = self.output("reads_the_environment", "run.log").decode(errors="replace")
        seen = re.findall(r"^environment \w+: .*$", log, re.MULTILINE)
        self.assertTrue(seen)
        self.assertEqual([line for line in seen if "PR1_" in line or str(self.SEED) in line], [])


if __name__ == "__main__":
    unittest.main()
