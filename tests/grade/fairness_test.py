"""A class graded together: a submission that takes the disk, the files or
the memory of its sandbox harms only its own grade, a submission that is
too big is rejected before the grader reads it whole, a link leads the
grader nowhere, and a cache that others may write is not used."""

import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import submissions
from grade_support import (
    BatchCase,
    copy_of_the_grader,
    GradeCase,
    gradebook_rows,
    grade,
    grading_processes,
    needs,
    read_json,
    row,
    sandbox_processes,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import learner_file, limits, runner_cache, sandbox, sandbox_budget  # noqa: E402

MIB = 1 << 20
# An ordinary user may not reach into root's home, where this python may be.
SYSTEM_PYTHON = "/usr/bin/python3"


def leftover_cgroups(statuses):
    """The cgroups of the gradings of `statuses` that are still there."""
    made = [folder for status in statuses if status["budget"]
            for folder in status["budget"]["cgroups"]]
    return [folder for folder in made if os.path.exists(folder)]


def budget_here():
    """Whether a grading run by this user gets a cgroup, and if not why."""
    budget, why = sandbox_budget.make(limits.Limits(), "pr1_grade-test-%d" % os.getpid())
    if budget is not None:
        budget.end()
    return why


def cpu_share_here():
    """Whether a grading run by this user gets a CPU share, and if not why."""
    budget, why = sandbox_budget.make(limits.Limits(), "pr1_grade-test-cpu-%d" % os.getpid())
    if budget is None:
        return why
    budget.end()
    return budget.cpu_why and sandbox_budget.NO_CPU_SHARE % budget.cpu_why


def status_of(out, name):
    return read_json(os.path.join(out, name, "status.json"))


class GradingsInOwnFolder(BatchCase):
    """A batch whose gradings' folders lie in the class's own, so that what
    a grading leaves on the host shows there."""

    @classmethod
    def grade_batch(cls, prefix, made, *options):
        cls.folder = tempfile.mkdtemp(prefix=prefix)
        cls.subs = os.path.join(cls.folder, "submissions")
        cls.out = os.path.join(cls.folder, "out")
        cls.gradings = os.path.join(cls.folder, "gradings")
        os.makedirs(cls.gradings)
        for name, make in made.items():
            make(os.path.join(cls.subs, name))
        cls.done = grade("batch", cls.subs, "--out", cls.out, *options,
                         env=dict(os.environ, TMPDIR=cls.gradings))

    def assertNothingLeftOnTheHost(self):
        statuses = [status_of(self.out, name) for name in os.listdir(self.subs)]
        self.assertEqual(sandbox_processes({status["sandbox_uid"] for status in statuses} -
                                           {None}), [])
        self.assertEqual(grading_processes(self.gradings), [])
        self.assertEqual(os.listdir(self.gradings), [])
        self.assertEqual(leftover_cgroups(statuses), [])


@needs("bwrap")
class SharedDisk(GradingsInOwnFolder):
    DISK_MIB = 40
    FILES = 3000

    @classmethod
    def setUpClass(cls):
        cls.grade_batch("pr1_grade-disk-", {
            "honest": submissions.library,
            "honest_too": submissions.library,
            "fills_its_area": lambda folder: submissions.library(
                folder, hostile=submissions.FILLS_ITS_AREA),
            "makes_a_million_files": lambda folder: submissions.library(
                folder, hostile=submissions.MAKES_A_MILLION_FILES),
            "fills_its_area_at_build": lambda folder: submissions.library(
                folder, extra={"huge.cpp": submissions.FILLS_ITS_AREA_AT_BUILD}),
        }, "-j", 3, "--disk", cls.DISK_MIB, "--files", cls.FILES, "--file-size", 128)

    def test_the_honest_are_graded_whole_and_the_hostile_by_their_own_cap(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(gradebook_rows(self.out)[1:], [
            row("fills_its_area", "graded", failing=[]),
            row("fills_its_area_at_build", "build failed"),
            row("honest", "graded", failing=[]),
            row("honest_too", "graded", failing=[]),
            row("makes_a_million_files", "graded", failing=[]),
        ])
        disk = "the work area's %d MiB (--disk) were used up" % self.DISK_MIB
        files = "the work area's %d files and folders (--files) were used up" % self.FILES
        reasons = {name: status_of(self.out, name)["reason"] for name in os.listdir(self.subs)}
        self.assertEqual(reasons["fills_its_area"], disk)
        # The compiler removes its files as it fails: its output tells.
        either = "the work area's %d MiB (--disk) or %d files and folders (--files) were " \
            "used up" % (self.DISK_MIB, self.FILES)
        self.assertRegex(reasons["fills_its_area_at_build"],
                         r"^the compiler exited with status \d+; %s$" % re.escape(either))
        self.assertEqual(reasons["makes_a_million_files"], files)
        self.assertEqual((reasons["honest"], reasons["honest_too"]), ("", ""))
        self.assertRegex(self.done.stderr.decode(), r"\] fills_its_area: graded, 15 passed, 0 "
                                                    r"failed \(%s\)\n" % re.escape(disk))

    def test_each_one_met_its_own_bound(self):
        def log(name, file_name):
            return self.output(name, file_name).decode(errors="replace")
        filled = re.findall(r"fill: (\d+) MiB, then No space left on device",
                            log("fills_its_area", "run.log"))
        self.assertTrue(filled)
        self.assertLessEqual(max(int(mib) for mib in filled), self.DISK_MIB)
        made = re.findall(r"files: (\d+), then No space left on device",
                          log("makes_a_million_files", "run.log"))
        self.assertTrue(made)
        self.assertLess(max(int(count) for count in made), self.FILES)
        self.assertIn("No space left on device", log("fills_its_area_at_build", "build.log"))

    def test_the_area_is_the_sandboxs_own(self):
        status = status_of(self.out, "honest")
        self.assertEqual(status["work_area"],
                         {"bounded": True, "disk_mib": self.DISK_MIB, "files": self.FILES})

    def test_nothing_is_left_on_the_host(self):
        self.assertNothingLeftOnTheHost()


@needs("bwrap")
@unittest.skipIf(budget_here(), "no cgroup for this user here: %s" % budget_here())
class MemoryBudget(GradingsInOwnFolder):
    """Twenty-four children of 256 MiB each, 6 GiB in all, with 512 MiB for
    the whole sandbox."""
    MEMORY_MIB = 512
    CHILDREN = 24
    CHILD_MIB = 256

    @classmethod
    def setUpClass(cls):
        cls.lowest_available = cls.available_now()
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                cls.lowest_available = min(cls.lowest_available, cls.available_now())
                time.sleep(0.02)
        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            cls.grade_batch("pr1_grade-memory-", {
                "honest": submissions.library,
                "hog": lambda folder: submissions.library(
                    folder, hostile=submissions.memory_hog(cls.CHILDREN, cls.CHILD_MIB)),
            }, "-j", 2, "--memory", cls.MEMORY_MIB, "--processes", 64, "--test-timeout", 10)
        finally:
            sampling.set()
            sampler.join()

    @staticmethod
    def available_now():
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no MemAvailable")

    def test_the_hog_is_held_to_its_budget_and_the_other_graded(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.out)[1:]}
        self.assertEqual(rows["honest"], row("honest", "graded", failing=[]))
        hog = status_of(self.out, "hog")
        self.assertIn("the sandbox reached its memory limit of %d MiB (--memory)"
                      % self.MEMORY_MIB, hog["reason"])
        self.assertIn(hog["budget"]["kind"], ("cgroup v1", "cgroup v2"))
        self.assertTrue(hog["budget"]["cgroups"])
        if hog["memory_peak_bytes"] is not None:
            self.assertLessEqual(hog["memory_peak_bytes"], self.MEMORY_MIB * MIB)

    def test_the_machine_keeps_its_memory(self):
        # Without the budget every child would hold its 256 MiB, 6 GiB in
        # all; within it, the kernel stops most of them. (What the machine
        # has free also depends on the tests that run beside this one: only
        # running out of it counts here.)
        log = self.output("hog", "run.log").decode(errors="replace")
        touched = len(re.findall(r"^hog \d+: touched$", log, re.MULTILINE))
        self.assertLessEqual(touched, self.CHILDREN // 2, log[-2000:])
        self.assertGreater(self.lowest_available, 1 << 30)

    def test_nothing_is_left_on_the_host(self):
        self.assertNothingLeftOnTheHost()


@needs("bwrap")
@unittest.skipIf(cpu_share_here(), "no CPU share for this user here: %s" % cpu_share_here())
class CpuShare(GradingsInOwnFolder):
    """Three stores whose busy children would take every CPU of the machine,
    beside an honest one, at -j 4: each is held to its one CPU, as its
    cgroup counts it, and the honest one is graded as it is alone."""
    CHILDREN = 20
    SECONDS = 1.5
    THIEVES = ["takes_every_cpu_%d" % index for index in range(3)]

    @classmethod
    def setUpClass(cls):
        made = {"honest": submissions.library}
        for name in cls.THIEVES:
            made[name] = lambda folder: submissions.library(
                folder, hostile=submissions.takes_every_cpu(cls.CHILDREN, cls.SECONDS))
        cls.grade_batch("pr1_grade-cpu-", made, "-j", 4, "--processes", 64)
        cls.alone = os.path.join(cls.folder, "alone")
        cls.alone_done = grade("one", os.path.join(cls.subs, "honest"), "--out", cls.alone)

    def test_each_store_is_held_to_its_share_by_its_cgroups_count(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        for name in self.THIEVES:
            with self.subTest(name=name):
                status = status_of(self.out, name)
                self.assertEqual((status["status"], status["passed"]), ("graded", 15))
                self.assertEqual((status["limits"]["cpus"], status["budget"]["cpus"]), (1, 1))
                used = status["cpu_usage"]
                # Each exercise that makes a store spins its children a while:
                # the share held them back in period after period, and in no
                # period did they get more than one CPU's worth.
                self.assertGreater(used["throttled_periods"], 5, used)
                if used["seconds"] is not None:
                    period = sandbox_budget.CPU_PERIOD_US / 1e6
                    self.assertGreater(used["seconds"], self.SECONDS, used)
                    self.assertLessEqual(used["seconds"], (used["periods"] + 2) * period * 1.05,
                                         used)

    def test_the_honest_store_is_graded_as_it_is_alone(self):
        self.assertEqual(self.alone_done.returncode, 0, self.alone_done.stderr)
        rows = {cells[0]: cells for cells in gradebook_rows(self.out)[1:]}
        self.assertEqual(rows["honest"], row("honest", "graded", failing=[]))
        beside, alone = status_of(self.out, "honest"), read_json(os.path.join(self.alone,
                                                                             "status.json"))
        for key in ("status", "reason", "passed", "failed"):
            self.assertEqual(beside[key], alone[key], key)

    def test_nothing_is_left_on_the_host(self):
        self.assertNothingLeftOnTheHost()


class Caps(GradeCase):
    """Too much to read: rejected, naming the cap, with nothing compiled."""

    @classmethod
    def setUpClass(cls):
        # Built before anything is measured: the compiler's own peak must not
        # count as the grader's.
        runner_cache.prepare(shared_cache(), "g++-12")

    def test_a_submission_over_a_cap_is_rejected_before_its_build(self):
        caps = limits.CAPS
        cases = [
            ("one_big_source", {"big.cpp": "//" + "x" * caps.source_bytes + "\n"},
             "contacts/src/big.cpp is over the cap of 1 MiB a file"),
            ("too_many_sources", {"s%03d.h" % i: "\n" for i in range(caps.sources)},
             r"contacts/src holds \d+ headers and sources, over the cap of %d" % caps.sources),
            ("too_much_in_all",
             {"part%d.cpp" % i: "//" + "x" * (caps.source_bytes - 8) + "\n" for i in range(4)},
             "the headers and sources of contacts/src are over the cap of 4 MiB in all"),
            ("too_many_entries", {"note%04d.txt" % i: "" for i in range(caps.entries)},
             "contacts/src holds more than %d entries" % caps.entries),
        ]
        for name, extra, reason in cases:
            with self.subTest(name=name):
                submissions.library(self.path(name), extra=extra)
                started = time.monotonic()
                done = grade("one", self.path(name), "--out", self.path("out", name),
                             "--no-sandbox")
                self.assertGraded(done)
                status = read_json(self.path("out", name, "status.json"))
                self.assertEqual(status["status"], "rejected")
                self.assertRegex(status["reason"], "^%s$" % reason)
                self.assertEqual(sorted(os.listdir(self.path("out", name))),
                                 ["gradescope.json", "status.json"])
                self.assertLess(time.monotonic() - started, 30)

    def test_a_learner_file_is_read_as_a_prefix_in_bounded_time_and_memory(self):
        head = b"big@example.com\nBig, Learner\n"
        cases = [("sparse", 2 << 30, b""), ("long_line", 20 * MIB, b"x")]
        for name, size, fill in cases:
            with self.subTest(name=name):
                folder = self.path(name)
                os.makedirs(folder)
                with open(os.path.join(folder, "README.txt"), "wb") as readme:
                    readme.write(head)
                    if fill:
                        readme.write(fill * (size - len(head)))
                    else:
                        readme.truncate(size)
                # The reading itself, within a second; a whole grading also
                # starts python and asks the compiler who it is.
                started = time.monotonic()
                learner = learner_file.read(os.path.join(folder, "README.txt"))
                self.assertLess(time.monotonic() - started, 1)
                self.assertEqual(learner.email, "big@example.com")
                before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                done = grade("one", folder, "--out", self.path("out", name), "--no-sandbox")
                self.assertGraded(done)
                status = read_json(self.path("out", name, "status.json"))
                self.assertEqual((status["status"], status["learner"]),
                                 ("no library", {"email": "big@example.com",
                                                 "last_name": "Big",
                                                 "first_name": "Learner"}))
                peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
                if peak_kib > before:
                    self.assertLess(peak_kib * 1024, 100 * MIB)
        self.assertLessEqual(learner_file.MAX_BYTES, 64 * 1024)


@needs("bwrap")
class Links(GradeCase):
    """Links planted in a submission lead the grader nowhere: the library,
    the learner file and the submission itself are taken only from what is
    really there."""

    def setUp(self):
        super().setUp()
        self.outside = self.path("outside")
        os.makedirs(os.path.join(self.outside, "contacts"))
        submissions.library(self.outside)
        with open(os.path.join(self.outside, "README.txt"), "w") as secret:
            secret.write("secret-7c1e@example.com\nSecret, Kept\n")

    def graded(self, name):
        done = grade("one", self.path(name), "--out", self.path("out", name))
        self.assertGraded(done)
        return read_json(self.path("out", name, "status.json"))

    def plant_contacts(self, folder):
        os.symlink(os.path.join(self.outside, "contacts"), os.path.join(folder, "contacts"))

    def plant_src(self, folder):
        os.makedirs(os.path.join(folder, "contacts"))
        os.symlink(os.path.join(self.outside, "contacts", "src"),
                   os.path.join(folder, "contacts", "src"))

    def plant_every_source(self, folder):
        library = os.path.join(self.outside, "contacts", "src")
        os.makedirs(os.path.join(folder, "contacts", "src"))
        for name in os.listdir(library):
            os.symlink(os.path.join(library, name), os.path.join(folder, "contacts", "src", name))

    def test_no_link_in_a_submission_is_followed(self):
        for plant in [self.plant_contacts, self.plant_src, self.plant_every_source]:
            with self.subTest(plant=plant.__name__):
                name = plant.__name__
                folder = self.path(name)
                os.makedirs(folder)
                plant(folder)
                os.symlink(os.path.join(self.outside, "README.txt"),
                           os.path.join(folder, "README.txt"))
                graded = self.graded(name)
                self.assertEqual((graded["status"], graded["learner"]), ("no library", None))
                for output in os.listdir(self.path("out", name)):
                    with open(self.path("out", name, output), "rb") as written:
                        self.assertNotIn(b"secret-7c1e", written.read())

    def test_a_submission_that_is_a_link_is_refused_in_one_line(self):
        os.symlink(self.outside, self.path("linked"))
        done = grade("one", self.path("linked"), "--out", self.path("out"))
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(),
                         "error: cannot read '%s': it is a link\n" % self.path("linked"))


class CacheTrust(GradeCase):
    """The judge comes from the cache: one that someone else could have
    filled is refused in one line, before anything is built or run."""

    def test_a_cache_that_others_may_write_or_own_is_refused(self):
        submissions.library(self.path("complete"))
        shared = shared_cache()
        writable = self.path("writable")
        os.makedirs(writable)
        os.chmod(writable, 0o777)
        os.symlink(shared, self.path("linked"))
        cases = [(writable, "others may write to it (mode 0777)"),
                 (self.path("linked"), "it is a link")]
        if os.geteuid() == 0:
            theirs = self.path("theirs")
            os.makedirs(theirs)
            os.chown(theirs, 12345, 12345)
            cases.append((theirs, "it belongs to uid 12345, not to this user (uid 0)"))
        for cache, why in cases:
            with self.subTest(why=why):
                # --no-sandbox: the cache is refused all the same, also where
                # bubblewrap is missing.
                done = grade("one", self.path("complete"), "--out", self.path("out"),
                             "--no-sandbox", cache=cache)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stderr.decode(),
                                 "error: refusing the cache folder '%s': %s (give --cache a "
                                 "folder of your own that only you can write)\n" % (cache, why))
                self.assertFalse(os.path.exists(self.path("out", "status.json")))
                if not os.path.islink(cache):
                    self.assertEqual(os.listdir(cache), [])


class BudgetChoice(GradeCase):
    """Which cgroup a sandbox's budget is made in, on cgroup trees laid out
    in plain folders as the kernel lays them out."""

    LIMITS = limits.Limits(memory_mib=300, processes=7, cpus=2)

    def tree(self, layout):
        """Makes the folders and files of `layout`, {path: content or None}."""
        for path, content in layout.items():
            if content is None:
                os.makedirs(self.path(path), exist_ok=True)
            else:
                os.makedirs(os.path.dirname(self.path(path)), exist_ok=True)
                with open(self.path(path), "w") as written:
                    written.write(content)

    def read(self, *parts):
        with open(self.path(*parts)) as opened:
            return opened.read()

    def test_cgroup_v2_is_made_where_memory_and_pids_are_handed_down(self):
        # (this process's cgroup, the cgroups that delegate, where the budget goes)
        cases = [
            ("/", {"": "memory pids"}, "unified/pr1_grade-t"),
            ("/scope/leaf", {"scope/leaf": "", "scope": "cpu memory pids"},
             "unified/scope/pr1_grade-t"),
            ("/scope/leaf", {"scope/leaf": "memory pids", "scope": "memory pids"},
             "unified/scope/leaf/pr1_grade-t"),
            ("/scope/leaf", {"scope/leaf": "memory", "scope": "pids"}, None),
        ]
        for index, (own, delegated, expected) in enumerate(cases):
            with self.subTest(own=own, delegated=delegated):
                base = "case%d" % index
                self.tree({os.path.join(base, "unified", folder, "cgroup.subtree_control"):
                           controllers for folder, controllers in delegated.items()})
                budget = sandbox_budget._v2({"": own}, [(self.path(base, "unified"), "cgroup2",
                                                         set())], "pr1_grade-t", self.LIMITS)
                if expected is None:
                    self.assertIsNone(budget)
                    continue
                folder = self.path(base, expected)
                self.assertEqual((budget.kind, budget.memory_folder, budget.pids_folder),
                                 ("cgroup v2", folder, folder))
                self.assertEqual((self.read(folder, "memory.max"), self.read(folder, "pids.max")),
                                 (str(300 * MIB), "7"))
                self.assertEqual(budget.procs_files, [os.path.join(folder, "cgroup.procs")])

    def test_cgroup_v1_is_made_below_this_process_in_each_hierarchy(self):
        self.tree({"memory/job": None, "pids": None})
        mounts = [(self.path("memory"), "cgroup", {"rw", "memory"}),
                  (self.path("pids"), "cgroup", {"rw", "pids"})]
        budget = sandbox_budget._v1({"memory": "/job", "pids": "/"}, mounts, "pr1_grade-t",
                                    self.LIMITS)
        self.assertEqual((budget.kind, budget.memory_folder, budget.pids_folder),
                         ("cgroup v1", self.path("memory", "job", "pr1_grade-t"),
                          self.path("pids", "pr1_grade-t")))
        self.assertEqual(self.read("memory", "job", "pr1_grade-t", "memory.limit_in_bytes"),
                         str(300 * MIB))
        self.assertEqual(self.read("pids", "pr1_grade-t", "pids.max"), "7")
        # Without a pids hierarchy there is no budget.
        with self.assertRaisesRegex(OSError, "no cgroup v1 pids hierarchy"):
            sandbox_budget._v1({"memory": "/job"}, mounts[:1], "pr1_grade-u", self.LIMITS)

    def test_a_budget_tells_which_bound_was_reached(self):
        self.tree({"v1/memory.oom_control": "oom_kill_disable 0\nunder_oom 0\noom_kill 2\n",
                   "v1/memory.failcnt": "0\n", "v1/pids.events": "max 0\n",
                   # The kernel refused pages at the bound, and killed nothing.
                   "v1_refused/memory.oom_control": "oom_kill_disable 0\nunder_oom 0\n"
                                                    "oom_kill 0\n",
                   "v1_refused/memory.failcnt": "3\n", "v1_refused/pids.events": "max 0\n",
                   "v2/memory.events": "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0\n",
                   "v2/pids.events": "max 3\n",
                   "quiet/memory.events": "max 0\noom_kill 0\n", "quiet/pids.events": "max 0\n"})
        cases = [
            (sandbox_budget.Budget("cgroup v1", self.path("v1"), self.path("v1")),
             "the sandbox reached its memory limit of 300 MiB (--memory)"),
            (sandbox_budget.Budget("cgroup v1", self.path("v1_refused"), self.path("v1_refused")),
             "the sandbox reached its memory limit of 300 MiB (--memory)"),
            (sandbox_budget.Budget("cgroup v2", self.path("v2"), self.path("v2")),
             "the sandbox reached its limit of 7 processes (--processes)"),
            (sandbox_budget.Budget("cgroup v2", self.path("quiet"), self.path("quiet")), ""),
        ]
        for budget, reason in cases:
            with self.subTest(folder=budget.memory_folder):
                self.assertEqual(budget.reached(self.LIMITS), reason)


    def test_the_cpu_share_is_set_where_the_cpu_controller_is_offered(self):
        # v2: (the controllers handed down, cpu.max, why there is no share)
        for index, (delegated, share, why) in enumerate([
                ("cpu memory pids", "200000 100000", ""),
                ("memory pids", None, "does not hand the cpu controller down")]):
            with self.subTest(delegated=delegated):
                base = self.path("v2-%d" % index)
                self.tree({os.path.join(base, "cgroup.subtree_control"): delegated})
                budget = sandbox_budget._v2({"": "/"}, [(base, "cgroup2", set())], "pr1_grade-t",
                                            self.LIMITS)
                folder = os.path.join(base, "pr1_grade-t")
                self.assertEqual(os.path.exists(os.path.join(folder, "cpu.max")),
                                 share is not None)
                if share is not None:
                    self.assertEqual(self.read(folder, "cpu.max"), share)
                self.assertEqual(budget.cpus, 2 if share else None)
                self.assertIn(why, budget.cpu_why)
                self.assertEqual(bool(budget.cpu_why), bool(why))
                # cpu.stat counts the time used either way.
                self.assertEqual(budget.usage_folder, folder)
        # v1: the cpu and cpuacct hierarchies, apart, together, or missing.
        layouts = [
            ("apart", [("cpu", {"cpu"}), ("cpuacct", {"cpuacct"})],
             "cpu/pr1_grade-t", "cpuacct/pr1_grade-t", ""),
            ("together", [("cpu,cpuacct", {"cpu", "cpuacct"})],
             "cpu,cpuacct/pr1_grade-t", "cpu,cpuacct/pr1_grade-t", ""),
            ("no cpu", [("cpuacct", {"cpuacct"})], None, "cpuacct/pr1_grade-t",
             "no cgroup v1 cpu hierarchy"),
        ]
        for index, (case, hierarchies, cpu, usage, why) in enumerate(layouts):
            with self.subTest(v1=case):
                base = self.path("v1-%d" % index)
                self.tree({os.path.join(base, name): None
                           for name in ["memory", "pids"] + [point for point, _ in hierarchies]})
                mounts = [(os.path.join(base, "memory"), "cgroup", {"rw", "memory"}),
                          (os.path.join(base, "pids"), "cgroup", {"rw", "pids"})]
                mounts += [(os.path.join(base, point), "cgroup", {"rw"} | controllers)
                           for point, controllers in hierarchies]
                own = {"memory": "/", "pids": "/", "cpu": "/", "cpuacct": "/"}
                budget = sandbox_budget._v1(own, mounts, "pr1_grade-t", self.LIMITS)
                self.assertEqual(budget.cpu_folder, cpu and os.path.join(base, cpu))
                self.assertEqual(budget.usage_folder, os.path.join(base, usage))
                self.assertEqual(budget.cpu_why, why)
                if cpu is not None:
                    self.assertEqual((self.read(base, cpu, "cpu.cfs_period_us"),
                                      self.read(base, cpu, "cpu.cfs_quota_us")),
                                     ("100000", "200000"))
                self.assertEqual(len(budget.folders), 4 if case == "apart" else 3)

    def test_a_budget_says_what_the_kernel_counted_of_its_cpu_time(self):
        self.tree({"v2/cpu.stat": "usage_usec 1500000\nuser_usec 1\nnr_periods 20\n"
                                  "nr_throttled 7\nthrottled_usec 9\n",
                   "v1cpu/cpu.stat": "nr_periods 30\nnr_throttled 12\nthrottled_time 5\n",
                   "v1usage/cpuacct.usage": "2250000000\n"})
        cases = [
            (sandbox_budget.Budget("cgroup v2", self.path("v2"), self.path("v2"), self.path("v2"),
                                   self.path("v2"), 1), (1.5, 20, 7)),
            # Without the cpu controller, the time alone.
            (sandbox_budget.Budget("cgroup v2", self.path("v2"), self.path("v2"), None,
                                   self.path("v2"), 1), (1.5, None, None)),
            (sandbox_budget.Budget("cgroup v1", self.path("v2"), self.path("v2"),
                                   self.path("v1cpu"), self.path("v1usage"), 1), (2.25, 30, 12)),
            (sandbox_budget.Budget("cgroup v1", self.path("v2"), self.path("v2"),
                                   self.path("v1cpu"), None, 1), (None, 30, 12)),
        ]
        for budget, expected in cases:
            with self.subTest(kind=budget.kind, cpu=budget.cpu_folder, usage=budget.usage_folder):
                used = budget.cpu_usage()
                self.assertEqual((used.seconds, used.periods, used.throttled_periods), expected)
        self.assertIsNone(sandbox_budget.Budget("cgroup v1", self.path("v2"),
                                                self.path("v2")).cpu_usage())

    def test_every_hierarchy_of_a_v1_budget_is_joined(self):
        """--processes bounds the whole sandbox only where each of its
        processes is in the pids hierarchy's cgroup too: the build's first
        process and each launcher join every one."""
        folders = {name: self.path("v1", name, "pr1_grade-t")
                   for name in ["memory", "pids", "cpu", "cpuacct"]}
        self.tree({os.path.join(folder, "cgroup.procs"): "" for folder in folders.values()})
        budget = sandbox_budget.Budget("cgroup v1", folders["memory"], folders["pids"],
                                       folders["cpu"], folders["cpuacct"], 1)
        procs = sorted(os.path.join(folder, "cgroup.procs") for folder in folders.values())
        self.assertEqual(budget.procs_files, procs)
        budget.enter()
        for path in procs:
            with self.subTest(joined=path):
                with open(path) as joined:
                    self.assertEqual(joined.read(), str(os.getpid()))
        os.makedirs(self.path("work", "tmp"))
        launcher = sandbox.Unsandboxed(self.LIMITS, self.path("work"), self.path("runner"),
                                       budget).write_launcher(self.path("launcher"), "host",
                                                              self.path("judge"))
        with open(launcher) as script:
            lines = script.read().splitlines()
        # A launcher that cannot join says so to the grader: no fault of the learner's.
        self.assertEqual([line for line in lines if "cgroup.procs" in line],
                         ["echo $$ > %s || { : > %s; exit 125; }"
                          % (path, self.path("launcher", "unstarted")) for path in procs])

    def test_a_stale_cgroup_of_a_killed_grading_is_replaced(self):
        """A grading that was killed leaves its cgroups behind, named by its
        pid; the next grading with that pid makes them anew, with its own
        bounds, and is not left without a budget."""
        self.tree({"memory/pr1_grade-t/memory.limit_in_bytes": "1",
                   "pids/pr1_grade-t/pids.max": "1",
                   "unified/cgroup.subtree_control": "memory pids",
                   "unified/pr1_grade-t/memory.max": "1"})
        # A kernel's empty cgroup goes with its files; folders here keep them.
        for stale in ["memory/pr1_grade-t/memory.limit_in_bytes", "pids/pr1_grade-t/pids.max",
                      "unified/pr1_grade-t/memory.max"]:
            os.remove(self.path(stale))
        mounts = [(self.path("memory"), "cgroup", {"rw", "memory"}),
                  (self.path("pids"), "cgroup", {"rw", "pids"})]
        budget = sandbox_budget._v1({"memory": "/", "pids": "/"}, mounts, "pr1_grade-t",
                                    self.LIMITS)
        self.assertEqual((self.read("memory", "pr1_grade-t", "memory.limit_in_bytes"),
                          self.read("pids", "pr1_grade-t", "pids.max")), (str(300 * MIB), "7"))
        self.assertEqual(budget.memory_folder, self.path("memory", "pr1_grade-t"))
        budget = sandbox_budget._v2({"": "/"}, [(self.path("unified"), "cgroup2", set())],
                                    "pr1_grade-t", self.LIMITS)
        self.assertEqual(self.read("unified", "pr1_grade-t", "memory.max"), str(300 * MIB))

    @unittest.skipIf(budget_here(), "no cgroup for this user here: %s" % budget_here())
    def test_a_stale_cgroup_of_the_kernels_is_replaced(self):
        name = "pr1_grade-test-stale-%d" % os.getpid()
        stale, _ = sandbox_budget.make(limits.Limits(), name)
        # Killed before it could remove them.
        self.assertTrue(all(os.path.isdir(folder) for folder in stale.folders))
        budget, why = sandbox_budget.make(self.LIMITS, name)
        try:
            self.assertEqual(why, "")
            self.assertEqual(budget.folders, stale.folders)
            with open(os.path.join(budget.pids_folder, "pids.max")) as bound:
                self.assertEqual(bound.read().strip(), "7")
        finally:
            if budget is not None:
                budget.end()
            stale.end()
        self.assertFalse(any(os.path.exists(folder) for folder in stale.folders))


# Run in a process of its own, which makes the area in mounts of its own:
# fills an area of FILES files and folders, then takes areas away.
AREA_PROBE = """import json, os, sys
sys.path.insert(0, sys.argv[1])
from pr1_grade import work_area
base, files = sys.argv[2], int(sys.argv[3])
area = work_area.WorkArea.make(os.path.join(base, "area"), 16, files)
made, error = 0, ""
try:
    for index in range(files + 3):
        path = os.path.join(area.path, "entry%d" % index)
        if index % 2:
            os.mkdir(path)
        else:
            open(path, "w").close()
        made += 1
except OSError as refused:
    error = refused.strerror
used_up = area.used_up()
# The area is unmounted already: taking it away again finds nothing mounted.
work_area._libc.umount2(area.path.encode(), work_area.MNT_DETACH)
area.remove()
# Where it cannot be taken away for any other reason, the grading hears of it.
lost = work_area.WorkArea(os.path.join(base, "missing"), 16, files, "")
try:
    lost.remove()
    lost_error = ""
except OSError as failed:
    lost_error = str(failed)
print(json.dumps({"bounded": area.bounded, "made": made, "error": error,
                  "used_up": used_up, "lost": lost_error}))
"""


@needs("setpriv")
@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "needs %s" % SYSTEM_PYTHON)
class WorkAreaBounds(GradeCase):
    """The work area takes exactly --files files and folders, as root and as
    an ordinary user, and is taken away whether or not it is still mounted."""

    FILES = 64
    UID = 54323

    def probe(self, as_user):
        os.chmod(self.folder, 0o755)
        package = self.path("package")
        if not os.path.exists(package):
            shutil.copytree(os.path.join(submissions.REPOSITORY, "pr1_grade"),
                            os.path.join(package, "pr1_grade"),
                            ignore=shutil.ignore_patterns("__pycache__"))
        base = self.path("base-%d" % as_user)
        os.makedirs(base)
        prefix = []
        if as_user:
            os.chown(base, self.UID, self.UID)
            prefix = ["setpriv", "--reuid=%d" % self.UID, "--regid=%d" % self.UID,
                      "--clear-groups"]
        done = subprocess.run(prefix + [SYSTEM_PYTHON, "-B", "-c", AREA_PROBE, package, base,
                                        str(self.FILES)],
                              capture_output=True, timeout=60, cwd="/")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_the_area_takes_every_file_it_allows_and_no_more(self):
        users = [False] + ([True] if os.geteuid() == 0 else [])
        for as_user in users:
            with self.subTest(ordinary_user=as_user):
                found = self.probe(as_user)
                if not found["error"] and found["made"] == self.FILES + 3:
                    self.skipTest("no mounts of its own for this user here")
                self.assertEqual((found["made"], found["error"]),
                                 (self.FILES, "No space left on device"))
                self.assertEqual(found["used_up"], "the work area's %d files and folders "
                                                   "(--files) were used up" % self.FILES)
                self.assertFalse(found["bounded"])
                self.assertEqual(found["lost"], "[Errno 2] umount: No such file or directory")


@needs("bwrap", "setpriv")
@unittest.skipUnless(os.geteuid() == 0, "needs root, to become an ordinary user")
@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "needs %s" % SYSTEM_PYTHON)
class OrdinaryUser(GradeCase):
    """A grader run by an ordinary user gets the same bounded work area, in
    a user namespace of its own, and grades as root does."""

    UID = 54321

    def test_an_ordinary_user_grades_with_a_bounded_area(self):
        os.chmod(self.folder, 0o755)
        home = self.path("home")
        os.makedirs(home)
        # The user's own copy of the grader and the sources it builds the
        # judge from: the clone under test may lie where only root can read.
        repository = os.path.join(home, "repository")
        copy_of_the_grader(repository)
        submissions.library(self.path("home", "complete"))
        for place, _, files in os.walk(home):
            for name in [place] + [os.path.join(place, entry) for entry in files]:
                os.lchown(name, self.UID, self.UID)
        done = subprocess.run(
            ["setpriv", "--reuid=%d" % self.UID, "--regid=%d" % self.UID, "--clear-groups",
             SYSTEM_PYTHON, "-B", os.path.join(repository, "pr1_grade", "pr1_grade"), "one",
             os.path.join(home, "complete"),
             "--out", os.path.join(home, "out"), "--cache", os.path.join(home, "cache"),
             "--disk", "64"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=280,
            env={"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home})
        self.assertGraded(done)
        status = read_json(os.path.join(home, "out", "status.json"))
        self.assertEqual((status["status"], status["passed"], status["work_area"]["bounded"]),
                         ("graded", 15, True))
        # cgroup v1 is root's: this user's sandboxes are bounded per process, and told so.
        warnings = [line for line in done.stderr.decode().splitlines()
                    if line.startswith("warning: ")]
        if status["budget"] is None:
            self.assertEqual(len(warnings), 1, done.stderr)
            self.assertRegex(warnings[0], r"^warning: no cgroup for the sandboxes \(.+\): "
                                          r"--memory and --processes bound each process, not a "
                                          r"whole sandbox, and --cpus holds nothing$")
        else:
            self.assertEqual(warnings, [])
        self.assertEqual(sorted(name for name in os.listdir(home) if name.startswith("pr1_")),
                         [])
        shutil.rmtree(home, ignore_errors=True)


@needs("setpriv")
@unittest.skipUnless(os.geteuid() == 0, "needs root, to become an ordinary user and to give "
                                        "a submission's parts to another user")
@unittest.skipUnless(os.access(SYSTEM_PYTHON, os.X_OK), "needs %s" % SYSTEM_PYTHON)
class UnreadableSubmission(unittest.TestCase):
    """A grader whose user cannot read a file or folder of a submission
    fails that grading as its own (one error line, status 2, the row not
    graded), and never charges its learner with a missing library, a build
    that failed or an empty name. The grader runs as an ordinary user, and
    each damaged part is root's alone: in the user namespace of its work
    area the grader could still read a part of its own user's."""

    UID = 54324
    # (submission, what of it loses its read permission, how the grader names it)
    DAMAGES = [
        ("source_folder", "contacts/src", "contacts/src"),
        ("contacts_folder", "contacts", "contacts/src"),
        ("source", "contacts/src/api.cpp", "contacts/src/api.cpp"),
        ("header", "contacts/src/api.h", "contacts/src/api.h"),
        ("learner_file", "README.txt", "README.txt"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="pr1_grade-test-")
        os.chmod(cls.home, 0o755)
        cls.repository = os.path.join(cls.home, "repository")
        copy_of_the_grader(cls.repository)
        cls.class_folder = os.path.join(cls.home, "class")
        for name in ["alice"] + [name for name, _, _ in cls.DAMAGES]:
            submissions.library(os.path.join(cls.class_folder, name))
            submissions.learner(os.path.join(cls.class_folder, name),
                                b"%s@example.com\nLearner, %s\n" % (name.encode(),
                                                                      name.encode()))
        for place, folders, files in os.walk(cls.home):
            for entry in [place] + [os.path.join(place, name) for name in folders + files]:
                os.lchown(entry, cls.UID, cls.UID)
        for name, damaged, _ in cls.DAMAGES:
            path = os.path.join(cls.class_folder, name, damaged)
            os.lchown(path, 0, 0)
            os.chmod(path, 0o700 if os.path.isdir(path) else 0o600)
        cls.batch = cls.as_user("batch", cls.class_folder, "--out",
                                os.path.join(cls.home, "out"), "-j", "4")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    @classmethod
    def as_user(cls, *arguments):
        return subprocess.run(
            ["setpriv", "--reuid=%d" % cls.UID, "--regid=%d" % cls.UID, "--clear-groups",
             SYSTEM_PYTHON, "-B", os.path.join(cls.repository, "pr1_grade", "pr1_grade"),
                      *arguments, "--cache", os.path.join(cls.home, "cache"), "--no-sandbox"],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=280, cwd="/",
            env={"PATH": os.environ["PATH"], "HOME": cls.home, "TMPDIR": cls.home})

    def test_each_unreadable_part_fails_its_grading_as_the_graders_own(self):
        for name, _, named in self.DAMAGES:
            with self.subTest(damage=name):
                out = os.path.join(self.home, "one", name)
                done = self.as_user("one", os.path.join(self.class_folder, name), "--out", out)

                self.assertEqual(done.returncode, 2, done.stderr)
                # This user's sandboxes may be told to have no cgroup.
                lines = [line for line in done.stderr.decode().splitlines()
                         if not line.startswith("warning: ")]
                self.assertEqual(lines, [
                    "error: cannot read '%s': Permission denied"
                    % os.path.join(self.class_folder, name, named)])
                self.assertFalse(os.path.exists(os.path.join(out, "status.json")))

    def test_a_batch_leaves_each_such_row_not_graded_and_fails(self):
        self.assertEqual(self.batch.returncode, 2, self.batch.stderr)
        lines = self.batch.stderr.decode().splitlines()
        self.assertEqual(lines[-1], "error: %d submission(s) not graded: %s" % (
            len(self.DAMAGES), ", ".join(sorted(name for name, _, _ in self.DAMAGES))))
        statuses = {cells[0]: cells[1:5]
                    for cells in gradebook_rows(os.path.join(self.home, "out"))[1:]}
        self.assertEqual(statuses["alice"],
                         ["alice@example.com", "Learner", "alice", "graded"])
        for name, _, _ in self.DAMAGES:
            self.assertEqual(statuses[name], ["", "", "", "not graded"], name)


if __name__ == "__main__":
    unittest.main()
