"""The grading guide's GNU parallel route across machines, run as written against
workers reached over ssh: a private sshd on 127.0.0.1 plays two workers, one
of which has not mounted the shared folder at first.

The commands are taken from the grading guide itself, so that what a course pastes
is what was tested; only the placeholder paths (/shared/...) are replaced,
and the placeholder workers grader1 and grader2 are names that the test's
ssh configuration maps to the private sshd.
"""

import os
import re
import shlex
import shutil
import socket
import subprocess
import time
import unittest

import submissions
from grade_support import GradeCase, gradebook_bytes, gradebook_rows, grade, needs, \
    shared_cache

GUIDE = os.path.join(submissions.REPOSITORY, "docs", "grading.md")
SECTION = "#### GNU parallel across machines"
SSHD = "/usr/sbin/sshd"
STARTUP_SECONDS = 20
ROUTE_TIMEOUT = 240

# A worker that has not mounted the share: while the flag file exists, its
# sessions run with an empty file system over the shared folder and the
# repository, in a mount namespace of their own. Removing the flag mends it.
UNMOUNTED_WORKER = """#!/bin/sh
if [ -e '{flag}' ]; then
    exec unshare --mount sh -c \\
        'mount -t tmpfs none "$1" && mount -t tmpfs none "$2" &&
         exec "$SHELL" -c "$SSH_ORIGINAL_COMMAND"' sh '{share}' '{repository}'
fi
exec "$SHELL" -c "$SSH_ORIGINAL_COMMAND"
"""


def readme_commands():
    """The shell commands of the grading guide's subsection, one per logical line
    (a backslash-newline continues it), exactly as printed there."""
    with open(GUIDE, encoding="utf-8") as readme:
        text = readme.read()
    start = text.index(SECTION + "\n") + len(SECTION)
    end = text.index("\n#### ", start)
    blocks = re.findall(r"^```sh\n(.*?)^```$", text[start:end], re.S | re.M)
    joined = "".join(blocks).replace("\\\n", "")
    return [" ".join(line.split()) for line in joined.splitlines() if line.strip()]


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def joblog_entries(path):
    """(sequence number, host, exit status) of each line of a parallel joblog."""
    with open(path, encoding="utf-8") as joblog:
        rows = [line.rstrip("\n").split("\t") for line in joblog][1:]
    return [(int(row[0]), row[1], int(row[6])) for row in rows]


@needs("parallel", "ssh", "ssh-keygen", "perl", "unshare", "mount", "bwrap")
@unittest.skipUnless(os.path.exists(SSHD), "needs %s (Debian's openssh-server), not installed"
                     % SSHD)
@unittest.skipUnless(os.geteuid() == 0, "needs root: the private sshd logs in as root and "
                     "runs in a mount namespace of its own")
class SshRoute(GradeCase):
    def setUp(self):
        super().setUp()
        self.ssh_folder = self.path("ssh")
        os.mkdir(self.ssh_folder)
        self.flag = self.path("share-not-mounted")
        self.share = self.path("shared")
        os.mkdir(self.share)
        self.ports = {"grader1": free_port(), "grader2": free_port()}
        self.ssh_config = self._write_keys_and_configs()
        self._start_sshd()
        # The local parallel's own files go to a home of the test's; the
        # workers' sessions keep the login's.
        self.env = dict(os.environ, PARALLEL_SSH="ssh -F " + self.ssh_config,
                        HOME=self.path("home"))
        os.mkdir(self.env["HOME"])
        for worker in self.ports:
            probe = subprocess.run(["ssh", "-F", self.ssh_config, worker, "true"],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            if probe.returncode != 0:
                self.skipTest("cannot log in to the private sshd as %s: %s; sshd: %s"
                              % (worker, probe.stderr.decode(errors="replace").strip(),
                                 self._sshd_log()))

    def _ssh_path(self, name):
        return os.path.join(self.ssh_folder, name)

    def _write_keys_and_configs(self):
        for key in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pr1_grade test",
                            "-f", self._ssh_path(key)], stdin=subprocess.DEVNULL, check=True,
                           capture_output=True)
        shutil.copy(self._ssh_path("user_key.pub"), self._ssh_path("authorized_keys"))
        worker = self._ssh_path("unmounted_worker.sh")
        with open(worker, "w") as script:
            script.write(UNMOUNTED_WORKER.format(flag=self.flag, share=self.share,
                                                 repository=submissions.REPOSITORY))
        os.chmod(worker, 0o755)
        with open(self._ssh_path("sshd_config"), "w") as config:
            config.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.ports["grader1"],
                "ListenAddress 127.0.0.1:%d" % self.ports["grader2"],
                "HostKey " + self._ssh_path("host_key"),
                "AuthorizedKeysFile " + self._ssh_path("authorized_keys"),
                "PidFile " + self._ssh_path("sshd.pid"),
                "StrictModes no",
                "UsePAM no",
                "PermitRootLogin prohibit-password",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                # Many parallel sessions open at once.
                "MaxStartups 100",
                "MaxSessions 100",
                "Match LocalPort %d" % self.ports["grader2"],
                "    ForceCommand " + worker, ""]))
        path = self._ssh_path("ssh_config")
        with open(path, "w") as config:
            for worker, port in self.ports.items():
                config.write("Host %s\n    Port %d\n" % (worker, port))
            config.write("\n".join([
                "Host *",
                "    HostName 127.0.0.1",
                "    User root",
                "    IdentityFile " + self._ssh_path("user_key"),
                "    IdentitiesOnly yes",
                "    BatchMode yes",
                "    StrictHostKeyChecking no",
                "    UserKnownHostsFile " + self._ssh_path("known_hosts"),
                "    LogLevel ERROR", ""]))
        return path

    def _start_sshd(self):
        # sshd insists on its privilege separation folder /run/sshd, which
        # only its service makes: it gets one on a private /run instead.
        self.sshd_log = open(self._ssh_path("sshd.log"), "wb")
        self.addCleanup(self.sshd_log.close)
        sshd = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             'mount -t tmpfs -o mode=755 none /run && mkdir /run/sshd && exec "$@"', "sh",
             SSHD, "-D", "-e", "-f", self._ssh_path("sshd_config")],
            stdin=subprocess.DEVNULL, stdout=self.sshd_log, stderr=subprocess.STDOUT)
        self.addCleanup(self._stop, sshd)
        deadline = time.monotonic() + STARTUP_SECONDS
        while not all(listening(port) for port in self.ports.values()):
            if sshd.poll() is not None or time.monotonic() > deadline:
                self.skipTest("the private sshd did not start: " + self._sshd_log())
            time.sleep(0.1)

    @staticmethod
    def _stop(sshd):
        # unshare and sh exec into sshd: the pid is the listener's own.
        if sshd.poll() is None:
            sshd.terminate()
            try:
                sshd.wait(10)
            except subprocess.TimeoutExpired:
                sshd.kill()
                sshd.wait()

    def _sshd_log(self):
        with open(self._ssh_path("sshd.log"), "rb") as log:
            return log.read().decode(errors="replace")[-2000:]

    def _run(self, command):
        """Runs one command of the guide with the placeholder paths made the test's."""
        for placeholder, path in [("/shared/main", submissions.REPOSITORY),
                                  ("/shared/pr1-cache", shared_cache()),
                                  ("/shared", self.share)]:
            command = command.replace(placeholder, path)
        return subprocess.run(["sh", "-c", command], stdin=subprocess.DEVNULL,
                              capture_output=True, env=self.env, timeout=ROUTE_TIMEOUT)

    def test_readme_route_grades_over_ssh_and_reruns_exactly_the_failed_lines(self):
        commands = readme_commands()
        grader = "/shared/main/pr1_grade/pr1_grade"
        self.assertEqual([command.split()[:2] for command in commands],
                         [[grader, "commands"], ["parallel", "--will-cite"], [grader, "collect"]],
                         commands)
        write_lines, run_lines, collect = commands
        self.assertIn("--resume-failed", run_lines)

        folder = os.path.join(self.share, "submissions")
        submissions.library(os.path.join(folder, "complete"))
        submissions.learner(os.path.join(folder, "complete"), b"a@example.com\nDoe, Ann\n")
        submissions.library(os.path.join(folder, "find fault"), fault="FIND_SIX_FIELDS")
        submissions.library(os.path.join(folder, "broken"),
                            extra={"broken.cpp": submissions.DOES_NOT_COMPILE})
        submissions.placeholders(os.path.join(folder, "placeholders"))
        submissions.library(os.path.join(folder, "it's quoted"), fault="FIND_SIX_FIELDS")
        submissions.library(os.path.join(folder, "sixth"))
        batch = grade("batch", folder, "--out", self.path("batch"), "-j", 6)
        self.assertEqual(batch.returncode, 0, batch.stderr)

        written = self._run(write_lines)
        self.assertEqual(written.returncode, 0, written.stderr)
        joblog = os.path.join(self.share, "jobs.log")

        # grader2 has not mounted the share: its lines fail, the others grade.
        open(self.flag, "w").close()
        first = self._run(run_lines)
        entries = joblog_entries(joblog)
        failed = sorted(seq for seq, _, status in entries if status != 0)
        self.assertEqual(sorted(seq for seq, _, _ in entries), list(range(1, 7)), entries)
        self.assertTrue(failed, "parallel sent grader2 no line: %r" % entries)
        self.assertEqual(failed, sorted(seq for seq, host, _ in entries if host == "grader2"),
                         entries)
        self.assertEqual(first.returncode, len(failed), first.stderr)
        incomplete = self._run(collect)
        self.assertEqual(incomplete.returncode, 2, incomplete.stderr)
        with open(os.path.join(self.share, "jobs.txt"), encoding="utf-8") as jobs:
            lines = jobs.read().splitlines()
        self.assertEqual(sorted(row[0] for row in gradebook_rows(
                             os.path.join(self.share, "grades"))[1:] if row[4] == "not graded"),
                         sorted(os.path.basename(shlex.split(lines[seq - 1])[2])
                                for seq in failed))

        # The same command, once grader2 is mended, runs only those lines.
        os.remove(self.flag)
        second = self._run(run_lines)
        self.assertEqual(second.returncode, 0, second.stderr)
        rerun = joblog_entries(joblog)[len(entries):]
        self.assertEqual(sorted(seq for seq, _, _ in rerun), failed, rerun)
        self.assertEqual([status for _, _, status in rerun], [0] * len(failed), rerun)

        collected = self._run(collect)
        self.assertEqual(collected.returncode, 0, collected.stderr)
        self.assertEqual(gradebook_bytes(os.path.join(self.share, "grades")),
                         gradebook_bytes(self.path("batch")))
        self.assertEqual([row[4] for row in gradebook_rows(self.path("batch"))[1:]],
                         ["build failed", "graded", "graded", "graded", "graded", "graded"])

        # Once every line succeeded, running it again grades nothing.
        third = self._run(run_lines)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(len(joblog_entries(joblog)), len(entries) + len(failed))


if __name__ == "__main__":
    unittest.main()
