"""The grading guide's Slurm route, run as written on a real Slurm: the class starts
a single-node cluster of its own on this machine (munged, slurmctld and
slurmd, each with its own key, configuration, folders and ports, none of the
machine's), takes the shell lines of the grading guide's "A Slurm job array" as
they stand, and runs them with the real sbatch. The cluster's MaxArraySize
is smaller than the class, so that the lines must split it into arrays.

Skipped, with the reason, where Slurm or munge is not installed, where the
test is not root (slurmd starts each job as its user) or where the cluster
does not come up here.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import submissions
from grade_support import GradeCase, gradebook_bytes, gradebook_rows, grade, needs, shared_cache
from submissions import REPOSITORY

GUIDE = os.path.join(REPOSITORY, "docs", "grading.md")
SECTION = "#### A Slurm job array"
# The grading guide's example paths: the repository, the submissions, the output
# folder and the cache.
PLACEHOLDERS = ("/shared/main", "/shared/submissions", "/shared/grades", "/shared/pr1-cache")
MAX_ARRAY_SIZE = 3
SUBMISSIONS = 5  # more than MAX_ARRAY_SIZE: two arrays
STARTUP_SECONDS = 30
ROUTE_SECONDS = 200
SLURM_TOOLS = ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "squeue", "scancel")
FINISHED_STATES = ("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY")


def readme_lines():
    """The text of the ```sh blocks of the grading guide's Slurm subsection, which
    ends at the next heading."""
    with open(GUIDE, encoding="utf-8") as readme:
        text = readme.read()
    start = text.index(SECTION + "\n")
    end = text.find("\n#", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    return "".join(re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M))


def free_ports(count):
    """`count` distinct TCP ports that no one listens on now."""
    sockets = []
    try:
        for _ in range(count):
            bound = socket.socket()
            bound.bind(("127.0.0.1", 0))
            sockets.append(bound)
        return [bound.getsockname()[1] for bound in sockets]
    finally:
        for bound in sockets:
            bound.close()


def memory_mib():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) // 1024
    return 0


class Cluster:
    """A single-node Slurm in `folder`: its daemons are children of this
    process, and stop() ends each of them by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []  # (name, Popen), in the order they started
        self.node = socket.gethostname().split(".")[0]
        self.conf = os.path.join(folder, "slurm.conf")
        self.socket = os.path.join(folder, "munge", "munge.socket")
        self.env = dict(os.environ, SLURM_CONF=self.conf)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self):
        """Starts munged, slurmctld and slurmd; answers None once the node
        takes jobs, else why the cluster did not come up."""
        for name in ("munge", "state", "spool", "log"):
            os.makedirs(self.path(name), mode=0o700)
        # munged serves only a socket that every user can reach, each folder
        # above it searchable by all; none of them needs to be listed.
        for folder in (self.folder, self.path("munge")):
            os.chmod(folder, 0o711)
        key = self.path("munge", "munge.key")
        with open(key, "wb") as written:
            written.write(os.urandom(1024))
        os.chmod(key, 0o400)
        # In the foreground, munged stays a child of this process.
        problem = self._launch("munged", [
            "munged", "--foreground", "--key-file", key, "--socket", self.socket,
            "--pid-file", self.path("munge", "munged.pid"),
            "--log-file", self.path("log", "munged.log"),
            "--seed-file", self.path("munge", "munged.seed")], self.path("log", "munged.log"))
        if problem is None:
            problem = self._wait_for(lambda: os.path.exists(self.socket), "munged's socket")
        if problem is not None:
            return problem
        self._write_conf()
        for name, command in (("slurmctld", ["slurmctld", "-D"]),
                              ("slurmd", ["slurmd", "-D", "-N", self.node])):
            problem = self._launch(name, command, self.path("log", name + ".log"))
            if problem is not None:
                return problem
        return self._wait_for(self._node_idle, "the node %s to take jobs" % self.node)

    def _write_conf(self):
        controller_port, node_port = free_ports(2)
        cpus = min(os.cpu_count() or 1, 4)
        plugstack = self.path("plugstack.conf")
        with open(plugstack, "w"):
            pass
        settings = [
            ("ClusterName", "pr1test"), ("SlurmctldHost", "%s(127.0.0.1)" % self.node),
            ("SlurmUser", "root"), ("SlurmdUser", "root"),
            ("SlurmctldPort", controller_port), ("SlurmdPort", node_port),
            ("AuthType", "auth/munge"), ("CredType", "cred/munge"),
            ("AuthInfo", "socket=%s" % self.socket),
            ("StateSaveLocation", self.path("state")), ("SlurmdSpoolDir", self.path("spool")),
            ("SlurmctldPidFile", self.path("slurmctld.pid")),
            ("SlurmdPidFile", self.path("slurmd.pid")),
            ("SlurmctldLogFile", self.path("log", "slurmctld.log")),
            ("SlurmdLogFile", self.path("log", "slurmd.log")),
            ("PlugStackConfig", plugstack),
            ("ProctrackType", "proctrack/linuxproc"), ("TaskPlugin", "task/none"),
            ("JobAcctGatherType", "jobacct_gather/none"),
            ("AccountingStorageType", "accounting_storage/none"),
            ("SelectType", "select/cons_tres"), ("SelectTypeParameters", "CR_Core"),
            ("SchedulerType", "sched/builtin"), ("MpiDefault", "none"), ("MailProg", "/bin/true"),
            ("ReturnToService", 2), ("MaxArraySize", MAX_ARRAY_SIZE),
            ("NodeName", "%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
             % (self.node, cpus, memory_mib() * 9 // 10)),
            ("PartitionName", "grading Nodes=%s Default=YES MaxTime=INFINITE State=UP"
             % self.node),
        ]
        with open(self.conf, "w") as conf:
            conf.writelines("%s=%s\n" % setting for setting in settings)

    def _launch(self, name, command, log):
        """Starts the daemon `command`; answers why it could not start, or None."""
        with open(self.path("log", name + ".out"), "wb") as output:
            try:
                daemon = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                          stdout=output, stderr=subprocess.STDOUT)
            except OSError as error:
                return "cannot start %s: %s" % (name, error.strerror)
        self.daemons.append((name, daemon))
        time.sleep(0.5)
        if daemon.poll() is not None:
            return "%s ended at once (status %d): %s" % (name, daemon.returncode,
                                                          self.tail(name, log))
        return None

    def tail(self, name, log=None):
        """The last lines that daemon `name` wrote, for a skip's reason."""
        lines = []
        for path in (log or self.path("log", name + ".log"), self.path("log", name + ".out")):
            try:
                with open(path, errors="replace") as opened:
                    lines += opened.read().splitlines()[-5:]
            except OSError:
                pass
        return " | ".join(lines) or "no log"

    def _wait_for(self, ready, what):
        deadline = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < deadline:
            for name, daemon in self.daemons:
                if daemon.poll() is not None:
                    return "%s ended (status %d) while waiting for %s: %s" % (
                        name, daemon.returncode, what, self.tail(name))
            if ready():
                return None
            time.sleep(0.5)
        return "no %s after %d s: %s" % (what, STARTUP_SECONDS, "; ".join(
            "%s: %s" % (name, self.tail(name)) for name, _ in self.daemons))

    def scontrol(self, *words):
        return subprocess.run(["scontrol"] + list(words), env=self.env, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=30)

    def _node_idle(self):
        shown = self.scontrol("show", "node", self.node)
        return shown.returncode == 0 and "State=IDLE" in shown.stdout

    def job_state(self, job):
        """The job's JobState, or None where slurmctld no longer knows it."""
        shown = self.scontrol("show", "job", job)
        found = re.search(r"\bJobState=(\S+)", shown.stdout)
        return found.group(1) if found else None

    def cancel_jobs(self):
        """Cancels every job of the cluster and waits for them to end: their
        processes belong to slurmd's job steps, which outlive slurmd."""
        if not any(name == "slurmctld" and daemon.poll() is None
                   for name, daemon in self.daemons):
            return
        subprocess.run(["scancel", "--user", "root"], env=self.env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            listed = subprocess.run(["squeue", "--noheader"], env=self.env,
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            if listed.returncode != 0 or not listed.stdout.strip():
                return
            time.sleep(0.5)

    def stop(self):
        """Ends the cluster's jobs, then each daemon by its pid, the last
        started first."""
        self.cancel_jobs()
        for name, daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.terminate()
                try:
                    daemon.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()
        self.daemons = []


def needs_slurm():
    """Skips, naming what is missing, without munge or Slurm's daemons and
    commands."""
    missing = [tool for tool in SLURM_TOOLS if shutil.which(tool) is None]
    return unittest.skipIf(bool(missing), "needs %s (Debian's slurm-wlm and munge), not installed"
                           % ", ".join(missing))


@needs_slurm()
@needs("bwrap")
@unittest.skipIf(os.geteuid() != 0, "needs root: slurmd starts each job as its user")
class SlurmRoute(GradeCase):
    @classmethod
    def setUpClass(cls):
        cls.cluster_folder = tempfile.mkdtemp(prefix="pr1_grade-slurm-")
        cls.addClassCleanup(shutil.rmtree, cls.cluster_folder, ignore_errors=True)
        cls.cluster = Cluster(cls.cluster_folder)
        cls.addClassCleanup(cls.cluster.stop)
        problem = cls.cluster.start()
        if problem is not None:
            raise unittest.SkipTest("no Slurm cluster on this machine: " + problem)

    def make_submissions(self):
        """Five submissions graded alike by no two: all tests passed, a
        fault, a store host that crashes at its start, a build that fails
        and no library."""
        folder = self.path("submissions")
        submissions.library(os.path.join(folder, "complete"))
        submissions.learner(os.path.join(folder, "complete"), b"a@example.com\nDoe, Ann\n")
        submissions.library(os.path.join(folder, "finds six"), fault="FIND_SIX_FIELDS")
        submissions.library(os.path.join(folder, "broken"),
                            extra={"broken.cpp": submissions.DOES_NOT_COMPILE})
        submissions.library(os.path.join(folder, "crashes"),
                            extra={"crash.cpp": submissions.CRASH_AT_START})
        os.makedirs(os.path.join(folder, "empty"))
        self.assertEqual(len(os.listdir(folder)), SUBMISSIONS)

    def readme_script(self):
        """The grading guide's lines, its example paths made the test's (the cache
        the one that the test classes share)."""
        script = readme_lines()
        self.assertIn("sbatch", script)
        places = dict(zip(PLACEHOLDERS, (REPOSITORY, self.path("submissions"),
                                         self.path("grades"), shared_cache())))
        for placeholder in sorted(PLACEHOLDERS, key=len, reverse=True):
            self.assertIn(placeholder, script)
            script = script.replace(placeholder, places[placeholder])
        return script

    def wait_for(self, job):
        """The job's state once it has ended, or after ROUTE_SECONDS."""
        deadline = time.monotonic() + ROUTE_SECONDS
        state = self.cluster.job_state(job)
        while state not in FINISHED_STATES and time.monotonic() < deadline:
            self.assertIsNotNone(state, "slurmctld lost job %s" % job)
            time.sleep(1)
            state = self.cluster.job_state(job)
        return state

    def collect_log(self, out, job):
        try:
            with open(os.path.join(out, "slurm-collect-%s.out" % job), errors="replace") as log:
                return "collect's log: " + log.read()
        except OSError:
            return "no log of collect; slurmctld: " + self.cluster.tail("slurmctld")

    def test_the_readme_lines_give_the_batch_gradebook_from_any_directory(self):
        self.make_submissions()
        batch = grade("batch", self.path("submissions"), "--out", self.path("batch"), "-j", 3)
        self.assertEqual(batch.returncode, 0, batch.stderr)
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)

        ran = subprocess.run(["sh", "-e", "-c", self.readme_script()], cwd=elsewhere,
                             env=self.cluster.env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=120)

        self.assertEqual(ran.returncode, 0, "stdout: %s\nstderr: %s" % (ran.stdout, ran.stderr))
        job = ran.stdout.split()[-1]
        out = self.path("grades")
        self.assertEqual(self.wait_for(job), "COMPLETED", self.collect_log(out, job))
        self.assertEqual(gradebook_bytes(out), gradebook_bytes(self.path("batch")))
        self.assertEqual([row[4] for row in gradebook_rows(out)[1:]],
                         ["build failed", "graded", "graded", "no library", "graded"])
        # One log per task, in arrays of MAX_ARRAY_SIZE, and the collect
        # job's: all files of the output folder, none where the lines ran.
        logs = sorted(name for name in os.listdir(out) if name.startswith("slurm-"))
        arrays = {name.split("_")[0] for name in logs if "_" in name}
        self.assertEqual(len(arrays), -(-SUBMISSIONS // MAX_ARRAY_SIZE), logs)
        self.assertEqual(len(logs), SUBMISSIONS + 2, logs)  # with slurm-jobs.txt
        self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
