"""What the grader's tests share: running pr1_grade, the tools some tests
need, and reading what it wrote.

PR1_GRADE_TEST_CACHE names the cache of the runner's parts that the test
classes share (CTest sets it in its build folder); without it each process
makes one of its own. PR1_RUNNER names a built pr1_runner, for the tests
that compare with the runner itself.
"""

import atexit
import csv
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from submissions import REPOSITORY

GRADER = os.path.join(REPOSITORY, "pr1_grade", "pr1_grade")
RUNNER = os.environ.get("PR1_RUNNER", "")
TIMEOUT = 240

TESTS = ["PR1_EX1_1"] + ["PR1_EX2_%d" % i for i in range(1, 9)] + \
        ["PR1_EX3_%d" % i for i in range(1, 7)]
HEADER = ["submission", "email", "last_name", "first_name", "status", "passed", "failed"] + TESTS


def shared_cache():
    cache = os.environ.get("PR1_GRADE_TEST_CACHE")
    if not cache:
        cache = tempfile.mkdtemp(prefix="pr1_grade-test-cache-")
        atexit.register(shutil.rmtree, cache, ignore_errors=True)
        os.environ["PR1_GRADE_TEST_CACHE"] = cache
    return cache


def needs(*tools):
    """Skips, naming the missing tool, where one of `tools` is not installed."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    return unittest.skipIf(bool(missing), "needs %s (Debian's %s), not installed" % (
        ", ".join(missing), ", ".join({"bwrap": "bubblewrap", "keyctl": "keyutils"}.get(tool, tool)
                                      for tool in missing)))


def grade(*arguments, cache=None, env=None, timeout=TIMEOUT):
    """Runs pr1_grade with `arguments`; grading subcommands get the shared
    cache unless `cache` names another one."""
    words = [str(word) for word in arguments]
    if words and words[0] in ("one", "batch", "commands") and "--cache" not in words:
        words += ["--cache", cache or shared_cache()]
    return subprocess.run([sys.executable, "-B", GRADER] + words, stdin=subprocess.DEVNULL,
                          capture_output=True, env=env, timeout=timeout)


def replace_judge(entry, script):
    """Puts the shell `script` in place of the judge of the cache entry
    `entry`, and records it in the entry's manifest as the judge it was
    built with: the grader then runs it as its judge."""
    path = os.path.join(entry, "pr1_runner")
    with open(path, "w") as judge:
        judge.write("#!/bin/sh\n" + script)
    with open(path, "rb") as judge:
        data = judge.read()
    manifest = os.path.join(entry, "entry.json")
    document = read_json(manifest)
    document["files"]["pr1_runner"] = {"size": len(data),
                                       "mode": "%04o" % stat.S_IMODE(os.stat(path).st_mode),
                                       "sha256": hashlib.sha256(data).hexdigest()}
    with open(manifest, "w") as written:
        json.dump(document, written)


def gradebook_rows(out):
    with open(os.path.join(out, "gradebook.csv"), newline="", encoding="utf-8") as book:
        return list(csv.reader(book))


def gradebook_bytes(out):
    with open(os.path.join(out, "gradebook.csv"), "rb") as book:
        return book.read()


def csv_line(cells):
    """A row as RFC 4180 writes it, for comparing the file's bytes."""
    text = io.StringIO()
    csv.writer(text, lineterminator="\r\n").writerow(cells)
    return text.getvalue().encode()


def read_json(path):
    with open(path, encoding="utf-8") as opened:
        return json.load(opened)


def row(name, status, email="", last="", first="", failing=None):
    """A gradebook row: without `failing` the runner gave no results, else
    `failing` lists the codes that failed and every other test passed."""
    if failing is None:
        return [name, email, last, first, status, "", ""] + [""] * len(TESTS)
    results = ["FAIL" if code in failing else "OK" for code in TESTS]
    return [name, email, last, first, status, str(len(TESTS) - len(failing)),
            str(len(failing))] + results


def sandbox_processes(uids):
    """Processes that run as one of the users `uids`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as status:
                for line in status:
                    if line.startswith("Uid:") and int(line.split()[1]) in uids:
                        found.append(int(entry))
        except OSError:
            continue
    return found


def grading_processes(folder):
    """Processes whose command line or working directory lies in `folder`:
    with TMPDIR there, the judges, launchers and sandboxes of the gradings."""
    found = []
    mark = os.fsencode(folder)
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                words = cmdline.read()
            cwd = os.fsencode(os.readlink("/proc/%s/cwd" % entry))
        except OSError:
            continue
        if mark in words or cwd.startswith(mark):
            found.append(int(entry))
    return found


class BatchCase(unittest.TestCase):
    """A class of tests over one batch that its setUpClass grades in
    `cls.folder`, into `cls.out`; the folder goes when the class is done."""

    folder = None
    out = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def output(self, name, file_name):
        """The bytes of the file `file_name` that submission `name` received."""
        with open(os.path.join(self.out, name, file_name), "rb") as output:
            return output.read()


class GradeCase(unittest.TestCase):
    """A test with a fresh folder of its own, removed afterwards."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_grade-test-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def fake_bwrap(self, script):
        """A PATH whose bwrap is a shell script of `script`, such as one
        that fails the way a machine without namespaces does."""
        tools = self.path("tools")
        os.makedirs(tools, exist_ok=True)
        with open(os.path.join(tools, "bwrap"), "w") as fake:
            fake.write("#!/bin/sh\n" + script)
        os.chmod(os.path.join(tools, "bwrap"), stat.S_IRWXU)
        return tools + os.pathsep + os.environ["PATH"]

    def assertGraded(self, done, status=0):
        self.assertEqual(done.returncode, status,
                         "stdout: %r\nstderr: %r" % (done.stdout, done.stderr))


def copy_of_the_grader(repository):
    """The grader and the sources it builds the judge from, its version
    among them, copied into `repository`: an ordinary user's own copy, where
    the clone under test may lie where only root can read."""
    for part in ["pr1_grade", "src", os.path.join("test", "src"), "runner",
                 os.path.join("contacts", "src")]:
        shutil.copytree(os.path.join(REPOSITORY, part),
                        os.path.join(repository, part),
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(REPOSITORY, "CMakeLists.txt"), repository)
