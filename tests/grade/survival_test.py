"""What happens to the grader: a damaged cache of the runner's parts,
signals, two graders over one output folder, a re-run and a full output
disk. No fault of the grader's own is charged to a learner, no interrupted
grading loses an earlier result, and nothing of a grading is left behind."""

import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

import submissions
from grade_support import (
    GRADER,
    GradeCase,
    grade,
    gradebook_bytes,
    gradebook_rows,
    grading_processes,
    needs,
    read_json,
    row,
    sandbox_processes,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import lifetime, output_folder, runner_cache  # noqa: E402
from pr1_grade.grader_error import GraderError  # noqa: E402

# A sandbox's user, as root: 2^30 + the pid of its `one`.
SANDBOX_UIDS = 1 << 30
SCRATCH = ".pr1_grade-grading-"
NEVER_GRADED = "its grading did not finish (no status.json)"


def children(pid):
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as listed:
                found += [int(word) for word in listed.read().split()]
        except OSError:
            continue
    return found


def judges(folder):
    """The judges among the processes of the gradings under `folder`."""
    found = []
    for pid in grading_processes(folder):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                first = cmdline.read().split(b"\0")[0]
        except OSError:
            continue
        if os.path.basename(first) == b"pr1_runner":
            found.append(pid)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(condition, seconds=120, what="the condition"):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s did not come within %d s" % (what, seconds))
        time.sleep(0.05)


def cgroups_named(names):
    """The cgroup folders, in every hierarchy, whose name is one of `names`."""
    found = []
    for top, folders, _ in os.walk("/sys/fs/cgroup"):
        found += [os.path.join(top, name) for name in folders if name in names]
        if top.count(os.sep) > 12:
            folders[:] = []
    return found


def error_lines(done):
    return [line for line in done.stderr.decode().splitlines() if line.startswith("error:")]


def start(*arguments, tmp):
    """pr1_grade with `arguments` and the shared cache, as the leader of a
    process group of its own, its gradings' folders in `tmp`."""
    words = [str(word) for word in arguments]
    if words[0] in ("one", "batch") and "--cache" not in words:
        words += ["--cache", shared_cache()]
    return subprocess.Popen([sys.executable, "-B", GRADER] + words, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, env=dict(os.environ, TMPDIR=tmp))


def ended(process, timeout=120):
    stdout, stderr = process.communicate(timeout=timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def hanging(folder):
    """A submission whose store hosts hang before they serve: without a
    limit per test its judge waits for as long as the run may take."""
    return submissions.library(folder, extra={"start.cpp": submissions.HANG_AT_START})


class SurvivalCase(GradeCase):
    def setUp(self):
        super().setUp()
        self.tmp = self.path("tmp")
        os.makedirs(self.tmp)

    def assertNothingLeft(self, graders, out):
        """No process, scratch folder or cgroup of the gradings of the `one`
        processes `graders` is left, none of their output folders' scratch
        folders either."""
        wait_for(lambda: not grading_processes(self.tmp), 10, "the end of every grading process")
        if os.geteuid() == 0:
            self.assertEqual(sandbox_processes({SANDBOX_UIDS + pid for pid in graders}), [])
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertEqual([name for name in os.listdir(out) if name.startswith(SCRATCH)], [])
        self.assertEqual(cgroups_named({"pr1_grade-%d" % pid for pid in graders}), [])


class CacheDamage(GradeCase):
    """A cache entry proves itself against its manifest before each use."""

    def setUp(self):
        super().setUp()
        self.real, _ = runner_cache.prepare(shared_cache(), "g++-12")
        self.cache = self.path("cache")

    def damaged_cache(self, damage):
        """A cache of this test's own holding a copy of the shared entry, with
        `damage` done to it; answers the entry's folder."""
        os.makedirs(self.cache, mode=0o755, exist_ok=True)
        os.chmod(self.cache, 0o755)
        entry = os.path.join(self.cache, os.path.basename(self.real.folder))
        shutil.rmtree(entry, ignore_errors=True)
        shutil.copytree(self.real.folder, entry, symlinks=True)
        damage(entry)
        return entry

    def copy_of_the_real_entry(self, sources, compiler, folder):
        """Stands for a build: the shared entry's files, built once already."""
        del sources, compiler
        for name in os.listdir(self.real.folder):
            if name != runner_cache.ENTRY_MANIFEST:
                source = os.path.join(self.real.folder, name)
                target = os.path.join(folder, name)
                if os.path.isdir(source):
                    shutil.copytree(source, target)
                else:
                    shutil.copy2(source, target)

    def test_each_damage_is_rebuilt_or_refused(self):
        def truncated(name, size):
            return lambda entry: os.truncate(os.path.join(entry, name), size)

        def removed(name):
            return lambda entry: os.remove(os.path.join(entry, name))

        def mode(name, bits):
            return lambda entry: os.chmod(os.path.join(entry, name), bits)

        def owned(name):
            return lambda entry: os.chown(os.path.join(entry, name), 12345, 12345)

        def planted(entry):
            with open(os.path.join(entry, "host", "include", "extra.h"), "w") as extra:
                extra.write("#define EXTRA 1\n")

        def linked(entry):
            os.remove(os.path.join(entry, "host.a"))
            os.symlink("/etc/hostname", os.path.join(entry, "host.a"))

        def changed_object(entry):
            with open(os.path.join(entry, "library", "csv.o"), "r+b") as changed:
                changed.seek(100)
                byte = changed.read(1)
                changed.seek(100)
                changed.write(bytes([byte[0] ^ 0xFF]))

        # (name, damage, None: rebuilt, else the refusal's text, root only)
        cases = [
            ("judge truncated to 4 KiB", truncated("pr1_runner", 4096), None, False),
            ("judge missing", removed("pr1_runner"), None, False),
            ("host.a missing", removed("host.a"), None, False),
            ("host.a truncated", truncated("host.a", 100), None, False),
            ("host.a unreadable", mode("host.a", 0), None, False),
            ("host.a a link", linked, None, False),
            ("a host header missing", removed("host/include/host/records.h"), None, False),
            ("a library object changed", changed_object, None, False),
            ("a file planted", planted, None, False),
            ("no manifest", removed(runner_cache.ENTRY_MANIFEST), None, False),
            ("judge owned by another user", owned("pr1_runner"), "belongs to uid 12345", True),
            ("host.a owned by another user", owned("host.a"), "belongs to uid 12345", True),
            ("judge writable by others", mode("pr1_runner", 0o777), "mode 0777", False),
            ("host folder writable by others", mode("host", 0o777), "mode 0777", False),
        ]
        for name, damage, refusal, as_root in cases:
            if as_root and os.geteuid() != 0:
                continue
            with self.subTest(damage=name):
                entry = self.damaged_cache(damage)
                warned = []
                with mock.patch.object(runner_cache, "_build",
                                       side_effect=self.copy_of_the_real_entry):
                    if refusal is None:
                        self.assertTrue(runner_cache.damage(entry))
                        parts, built = runner_cache.prepare(self.cache, "g++-12",
                                                            warn=warned.append)
                        self.assertEqual((parts.folder, built), (entry, True))
                        self.assertEqual(runner_cache.damage(entry), "")
                        self.assertEqual(len(warned), 1, warned)
                        self.assertIn("is damaged", warned[0])
                    else:
                        with self.assertRaises(GraderError) as raised:
                            runner_cache.prepare(self.cache, "g++-12", warn=warned.append)
                        self.assertIn("refusing the cache entry", str(raised.exception))
                        self.assertIn(refusal, str(raised.exception))
                        self.assertTrue(os.path.lexists(entry))
                self.assertEqual(sorted(os.listdir(self.cache)),
                                 [os.path.basename(entry), "runner.lock"])

    @needs("bwrap")
    def test_a_class_graded_over_a_damaged_cache_blames_no_learner(self):
        submissions.library(self.path("submissions", "complete"))
        submissions.library(self.path("submissions", "six_fields"), fault="FIND_SIX_FIELDS")
        damages = [("judge truncated", lambda entry: os.truncate(
                        os.path.join(entry, "pr1_runner"), 4096)),
                   ("host.a missing", lambda entry: os.remove(os.path.join(entry, "host.a"))),
                   ("a host header missing", lambda entry: os.remove(
                       os.path.join(entry, "host", "include", "host", "records.h")))]
        for name, damage in damages:
            with self.subTest(damage=name):
                out = self.path("out", name.replace(" ", "_"))
                self.damaged_cache(damage)
                done = grade("batch", self.path("submissions"), "--out", out,
                             cache=self.cache)

                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(b"is damaged", done.stderr)
                self.assertEqual(gradebook_rows(out)[1:],
                                 [row("complete", "graded", failing=[]),
                                  row("six_fields", "graded", failing=["PR1_EX3_1"])])

    @needs("bwrap")
    def test_an_untrusted_entry_is_refused_before_anything_is_graded(self):
        submissions.library(self.path("submissions", "complete"))
        entry = self.damaged_cache(lambda entry: os.chmod(os.path.join(entry, "pr1_runner"),
                                                          0o777))
        done = grade("batch", self.path("submissions"), "--out", self.path("out"),
                     cache=self.cache)

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(),
                         "error: refusing the cache entry '%s': others may write to %s (mode "
                         "0777) (remove the entry to have it built again)\n"
                         % (entry, os.path.join(entry, "pr1_runner")))
        self.assertFalse(os.path.exists(self.path("out")))

    @needs("bwrap")
    def test_a_build_killed_midway_leaves_nothing_that_runs_or_trips_the_next(self):
        submissions.library(self.path("submission"))
        os.makedirs(self.cache, mode=0o755)
        os.chmod(self.cache, 0o755)
        tmp = self.path("tmp")
        os.makedirs(tmp)
        builder = start("one", self.path("submission"), "--out", self.path("out"),
                        "--cache", self.cache, tmp=tmp)
        wait_for(lambda: [name for name in os.listdir(self.cache)
                          if name.startswith("building-")]
                 and len(grading_processes(self.cache)) > 4, what="the compilers")
        os.kill(builder.pid, signal.SIGKILL)
        builder.wait()

        wait_for(lambda: not grading_processes(self.cache), 10, "the end of every compiler")
        done = grade("one", self.path("submission"), "--out", self.path("out"),
                     cache=self.cache, env=dict(os.environ, TMPDIR=tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_json(self.path("out", "status.json"))["status"], "graded")
        self.assertEqual(len([name for name in os.listdir(self.cache)
                              if name.startswith("runner-")]), 1)
        self.assertEqual([name for name in os.listdir(self.cache)
                          if not name.startswith("runner-")], ["runner.lock"])


@needs("bwrap")
class SignalRoutes(SurvivalCase):
    """Each signal that ends a grader ends all of it, with one line."""

    def start_batch(self, *options):
        for name in ["first", "second"]:
            hanging(self.path("submissions", name))
        batch = start("batch", self.path("submissions"), "--out", self.path("out"), "-j", 2,
                      "--test-timeout", 0, "--run-timeout", 100, *options, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) == 2, what="both judges")
        return batch, children(batch.pid)

    def test_a_signal_to_the_batch_or_its_group_ends_every_grading_and_writes_the_gradebook(self):
        routes = [(number, group) for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
                  for group in (False, True)]
        for number, group in routes:
            with self.subTest(signal=signal.Signals(number).name, group=group):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                batch, graders = self.start_batch()
                (os.killpg if group else os.kill)(batch.pid, number)
                done = ended(batch)

                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(error_lines(done), ["error: interrupted"])
                self.assertEqual(done.stderr.decode().splitlines()[-1], "error: interrupted")
                self.assertEqual(len(graders), 2)
                self.assertNothingLeft(graders, self.path("out"))
                self.assertEqual(gradebook_rows(self.path("out"))[1:],
                                 [row("first", "not graded"), row("second", "not graded")])
                summary = read_json(self.path("out", "summary.json"))
                self.assertEqual([entry["reason"] for entry in summary["submissions"]],
                                 [NEVER_GRADED] * 2)

    def test_a_killed_batch_takes_its_gradings_with_it(self):
        batch, graders = self.start_batch()
        os.kill(batch.pid, signal.SIGKILL)
        batch.wait()

        # Each `one` is ended by SIGTERM as its batch dies, and ends its
        # grading whole; nothing writes the gradebook.
        for pid in graders:
            wait_for(lambda: not alive(pid), 30, "the end of each one")
        self.assertNothingLeft(graders, self.path("out"))
        self.assertFalse(os.path.exists(self.path("out", "gradebook.csv")))

    def test_a_judge_killed_from_outside_is_not_graded_and_fails_the_batch(self):
        hanging(self.path("submissions", "hangs"))
        os.makedirs(self.path("submissions", "empty"))
        batch = start("batch", self.path("submissions"), "--out", self.path("out"),
                      "--test-timeout", 0, "--run-timeout", 100, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) == 1, what="the judge")
        os.kill(judges(self.tmp)[0], signal.SIGKILL)
        done = ended(batch)

        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(error_lines(done), ["error: 1 submission(s) not graded: hangs"])
        self.assertEqual(gradebook_rows(self.path("out"))[1:],
                         [row("empty", "no library"), row("hangs", "not graded")])
        status = read_json(self.path("out", "hangs", "status.json"))
        reason = "the runner was ended by signal 9 (Killed), which neither its time limit nor " \
                 "its budget sent"
        self.assertEqual((status["status"], status["reason"], status["signal"]),
                         ("not graded", reason, 9))
        self.assertNotIn("passed", status)
        with open(self.path("out", "hangs", "gradescope.json")) as gradescope:
            document = json.load(gradescope)
        self.assertEqual((document["score"], document["output"]),
                         (0, "not graded: " + reason))
        summary = read_json(self.path("out", "summary.json"))
        self.assertEqual(summary["submissions"][1]["reason"], reason)

    def test_a_killed_one_takes_its_judge_with_it_and_the_next_grading_sweeps_the_rest(self):
        hanging(self.path("hangs"))
        os.makedirs(self.path("empty"))
        done = grade("one", self.path("hangs"), "--out", self.path("out", "hangs"),
                     "--test-timeout", 0, "--run-timeout", 1,
                     env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("out", "hangs", "status.json"), "rb") as status:
            before = status.read()

        grader = start("one", self.path("hangs"), "--out", self.path("out", "hangs"),
                       "--test-timeout", 0, "--run-timeout", 100, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) == 1, what="the judge")
        judge = judges(self.tmp)[0]
        os.kill(grader.pid, signal.SIGKILL)
        grader.wait()

        wait_for(lambda: not alive(judge), 10, "the judge's end")
        if os.geteuid() == 0:
            wait_for(lambda: not sandbox_processes({SANDBOX_UIDS + grader.pid}), 10,
                     "the sandbox's end")
        # What only its own end would have removed, and the previous grading.
        self.assertTrue(os.listdir(self.tmp))
        self.assertTrue([name for name in os.listdir(self.path("out"))
                         if name.startswith(SCRATCH)])
        with open(self.path("out", "hangs", "status.json"), "rb") as status:
            self.assertEqual(status.read(), before)

        done = grade("one", self.path("empty"), "--out", self.path("out", "empty"),
                     env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNothingLeft([grader.pid], self.path("out"))


class Sweeps(GradeCase):
    def test_only_what_a_process_that_is_gone_left_is_found(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        owner = re.compile(r"left-(\d+)-.*", re.DOTALL)
        names = {
            "left-%d-a" % gone.pid: True,
            "left-%d-b\nc" % gone.pid: True,
            "left-%d-a" % os.getpid(): False,  # its process still runs
            "left-%d" % gone.pid: False,       # not the pattern whole
            "other-%d-a" % gone.pid: False,
        }
        for name in names:
            os.makedirs(self.path("folder", name))
        found = lifetime.left_by_the_dead(self.path("folder"), owner)
        self.assertEqual(sorted(found), sorted(self.path("folder", name)
                                               for name, left in names.items() if left))
        self.assertEqual(lifetime.left_by_the_dead(self.path("missing"), owner), [])


class Landing(GradeCase):
    """output_folder in process: a grading lands whole, a lock that the file
    system cannot take is said, and the sweep takes only the dead's."""

    def test_a_grading_takes_the_place_of_the_previous_one_whole(self):
        # (case, whether the kernel exchanges the two in one rename, a previous folder)
        cases = [("exchanged", True, True), ("renamed twice", False, True),
                 ("first grading", True, False)]
        for case, exchanges, previous in cases:
            with self.subTest(case=case):
                parent = self.path(case.replace(" ", "_"))
                out = os.path.join(parent, "alice")
                if previous:
                    os.makedirs(out)
                    submissions.write(os.path.join(out, "status.json"), "old\n")
                    submissions.write(os.path.join(out, "run.log"), "old\n")
                scratch = output_folder.scratch_beside(out)
                submissions.write(os.path.join(scratch, "status.json"), "new\n")
                exchange = output_folder._exchange if exchanges else lambda *_: False
                with mock.patch.object(output_folder, "_exchange", side_effect=exchange) \
                        as tried:
                    output_folder.land(scratch, out)

                self.assertEqual(tried.called, previous)

                self.assertEqual(os.listdir(out), ["status.json"])
                with open(os.path.join(out, "status.json")) as status:
                    self.assertEqual(status.read(), "new\n")
                self.assertEqual(os.listdir(parent), ["alice"])

    def test_a_file_system_without_locks_is_said_and_nothing_is_locked(self):
        os.makedirs(self.path("out"))
        with mock.patch.object(output_folder.fcntl, "lockf",
                               side_effect=OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))):
            with output_folder.lock_folder(self.path("out")) as lock:
                self.assertEqual(lock.why, "cannot lock '%s' (No locks available): nothing "
                                 "keeps another grader from writing it at once"
                                 % self.path("out"))

    def test_the_sweep_takes_the_scratch_folders_of_gone_processes_alone(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        mine = self.path("%s%d-abc" % (SCRATCH, os.getpid()))
        left = self.path("%s%d-abc" % (SCRATCH, gone.pid))
        for folder in (mine, left):
            os.makedirs(os.path.join(folder, "inner"))
        output_folder.sweep(self.folder)
        self.assertEqual(sorted(os.listdir(self.folder)), [os.path.basename(mine)])


@needs("bwrap")
class HostsThatCannotStart(SurvivalCase):
    def test_a_store_host_whose_sandbox_cannot_start_is_not_graded(self):
        submissions.library(self.path("complete"))
        # Every sandbox of a store host (the launcher runs in the judge's
        # folder) fails as on a machine out of namespaces; the build's works.
        path = self.fake_bwrap(
            'case "$PWD" in */judge) echo "bwrap: Creating new namespace failed: Resource '
            'temporarily unavailable" >&2; exit 1 ;; esac\nexec %s "$@"\n'
            % shutil.which("bwrap"))
        done = grade("one", self.path("complete"), "--out", self.path("out"),
                     env=dict(os.environ, PATH=path, TMPDIR=self.tmp))

        self.assertEqual(done.returncode, 2, done.stderr)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual((status["status"], status["reason"]),
                         ("not graded", "a store host could not be started, for a reason of "
                          "this machine's (its sandbox or its budget; run.log has its message)"))
        self.assertNotIn("passed", status)
        with open(self.path("out", "run.log")) as log:
            self.assertIn("bwrap: Creating new namespace failed", log.read())
        self.assertEqual(done.stderr.decode().splitlines()[-1],
                         "out: not graded: " + status["reason"])


@needs("bwrap")
class TwoGraders(SurvivalCase):
    def test_a_second_grader_of_a_folder_being_written_is_refused(self):
        hanging(self.path("submissions", "hangs"))
        out = self.path("out")
        first = start("batch", self.path("submissions"), "--out", out, "--test-timeout", 0,
                      "--run-timeout", 100, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) == 1, what="the judge")
        cases = [(["batch", self.path("submissions"), "--out", out], out),
                 (["one", self.path("submissions", "hangs"), "--out", os.path.join(out, "hangs")],
                  os.path.join(out, "hangs")),
                 (["collect", out], out)]
        for arguments, shown in cases:
            with self.subTest(command=arguments[0]):
                done = grade(*arguments, env=dict(os.environ, TMPDIR=self.tmp))

                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (2, "error: another pr1_grade is writing '%s' (pid %d)\n"
                                  % (shown, first.pid)))
        os.kill(first.pid, signal.SIGTERM)
        self.assertEqual(ended(first).returncode, 2)

    def test_two_gradings_of_one_submission_folder_cannot_run_at_once(self):
        hanging(self.path("hangs"))
        out = self.path("out", "hangs")
        first = start("one", self.path("hangs"), "--out", out, "--test-timeout", 0,
                      "--run-timeout", 100, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) == 1, what="the judge")
        done = grade("one", self.path("hangs"), "--out", out,
                     env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (2, "error: another pr1_grade is writing '%s' (pid %d)\n"
                          % (out, first.pid)))
        # Beside it, another submission's folder is graded.
        os.makedirs(self.path("empty"))
        done = grade("one", self.path("empty"), "--out", self.path("out", "empty"),
                     env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        os.kill(first.pid, signal.SIGINT)
        self.assertEqual(ended(first).returncode, 2)

    def test_an_interrupted_re_grade_keeps_every_earlier_row(self):
        submissions.library(self.path("submissions", "complete"))
        submissions.library(self.path("submissions", "six_fields"), fault="FIND_SIX_FIELDS")
        hanging(self.path("submissions", "hangs"))
        out = self.path("out")
        done = grade("batch", self.path("submissions"), "--out", out, "--test-timeout", 0,
                     "--run-timeout", 2, env=dict(os.environ, TMPDIR=self.tmp))
        self.assertEqual(done.returncode, 0, done.stderr)
        before = gradebook_bytes(out)
        statuses = {}
        for name in os.listdir(self.path("submissions")):
            with open(os.path.join(out, name, "status.json"), "rb") as status:
                statuses[name] = status.read()

        again = start("batch", self.path("submissions"), "--out", out, "--regrade",
                      "--test-timeout", 0, "--run-timeout", 100, tmp=self.tmp)
        wait_for(lambda: len(judges(self.tmp)) >= 1, what="the judge")
        os.kill(again.pid, signal.SIGINT)
        done = ended(again)

        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(error_lines(done), ["error: interrupted"])
        self.assertEqual(gradebook_bytes(out), before)
        self.assertEqual(gradebook_rows(out)[1:],
                         [row("complete", "graded", failing=[]),
                          row("hangs", "timed out"),
                          row("six_fields", "graded", failing=["PR1_EX3_1"])])
        with open(os.path.join(out, "hangs", "status.json"), "rb") as status:
            self.assertEqual(status.read(), statuses["hangs"])
        self.assertNothingLeft([], out)


@needs("bwrap")
class Rerun(GradeCase):
    """A batch over a folder that holds complete gradings grades only what
    changed."""

    def graded(self, done):
        """The submissions that the batch's progress lines name."""
        self.assertEqual(done.returncode, 0, done.stderr)
        return sorted(line.split("] ", 1)[1].split(":", 1)[0]
                      for line in done.stderr.decode().splitlines() if line.startswith("["))

    def test_a_re_run_grades_exactly_what_changed_and_matches_a_full_re_grade(self):
        folder = self.path("submissions")
        submissions.library(os.path.join(folder, "alice"))
        submissions.library(os.path.join(folder, "bob"), fault="FIND_SIX_FIELDS")
        os.makedirs(os.path.join(folder, "carl"))
        submissions.library(os.path.join(folder, "dave"))
        submissions.learner(os.path.join(folder, "dave"), b"d@x\nDoe, Dave\n")
        out = self.path("out")
        self.assertEqual(self.graded(grade("batch", folder, "--out", out)),
                         ["alice", "bob", "carl", "dave"])

        submissions.write(os.path.join(folder, "bob", "contacts", "src", "fault.cpp"),
                          submissions.FAULT_SOURCE % "NONE")
        submissions.learner(os.path.join(folder, "dave"), b"d@x\nDoe, David\n")
        submissions.library(os.path.join(folder, "erin"))
        done = grade("batch", folder, "--out", out)
        self.assertEqual(self.graded(done), ["bob", "dave", "erin"])
        self.assertIn(b"kept 2 of 5 gradings, whose submission, settings and judge are "
                      b"unchanged (--regrade grades them again)\n", done.stderr)
        after = gradebook_bytes(out)
        self.assertEqual(gradebook_rows(out)[1:],
                         [row("alice", "graded", failing=[]), row("bob", "graded", failing=[]),
                          row("carl", "no library"),
                          row("dave", "graded", "d@x", "Doe", "David", failing=[]),
                          row("erin", "graded", failing=[])])

        self.assertEqual(self.graded(grade("batch", folder, "--out", out, "--regrade")),
                         ["alice", "bob", "carl", "dave", "erin"])
        self.assertEqual(gradebook_bytes(out), after)
        # Other settings grade everything again.
        self.assertEqual(self.graded(grade("batch", folder, "--out", out, "--test-timeout", 9)),
                         ["alice", "bob", "carl", "dave", "erin"])


@needs("bwrap")
class FullDisk(GradeCase):
    """The output folder on a tmpfs that runs out of files and folders."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a small tmpfs")
        self.disk = self.path("disk")
        os.makedirs(self.disk)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=14", "pr1_test",
                               self.disk], capture_output=True)
        if done.returncode != 0:
            self.skipTest("needs a tmpfs of its own (mount: %s)"
                          % done.stderr.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", self.disk], capture_output=True)

    def test_the_batch_stops_at_the_first_write_failure_and_says_so_once(self):
        names = ["a", "b", "c", "d", "e"]
        for name in names:
            os.makedirs(self.path("submissions", name))
        out = os.path.join(self.disk, "out")
        done = grade("batch", self.path("submissions"), "--out", out, "-j", 1)

        self.assertEqual(done.returncode, 2, done.stderr)
        lines = done.stderr.decode().splitlines()
        progress = [line for line in lines if line.startswith("[")]
        self.assertLess(len(progress), len(names), lines)
        self.assertEqual(len(error_lines(done)), 1, lines)
        self.assertEqual(lines[-1], error_lines(done)[0])
        failed = progress[-1].split("] ", 1)[1].split(":", 1)[0]
        not_graded = names[names.index(failed):]
        self.assertTrue(lines[-1].startswith(
            "error: cannot write to '%s': No space left on device, so the batch started no "
            "more gradings; %d submission(s) not graded: %s"
            % (os.path.join(out, failed), len(not_graded), ", ".join(not_graded))), lines[-1])
        left = [name for _, _, files in os.walk(self.disk) for name in files
                if name.endswith(".partial")]
        left += [name for _, folders, _ in os.walk(self.disk) for name in folders
                 if name.startswith(SCRATCH)]
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main()
