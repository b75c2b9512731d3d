"""`pr1_grade commands`: one safely quoted `pr1_grade one` line per
submission, and the GNU parallel route that runs them, then collects."""

import os
import subprocess
import sys
import unittest

import submissions
from grade_support import GRADER, GradeCase, gradebook_bytes, gradebook_rows, grade, needs

AWKWARD_NAMES = ["plain", "with space", "it's", "dollar $HOME", "semi;colon && touch x",
                 "star *", "-dash", "back\\slash", "tab\there", "quote\"d", "\u00f1and\u00fa",
                 "`tick`"]


def shell_words(line):
    """The words that sh makes of a command line."""
    done = subprocess.run(["sh", "-c", "printf '%s\\0' " + line], capture_output=True, check=True)
    return done.stdout.decode().split("\0")[:-1]


def shell_bytes(line):
    """The words, as bytes, that sh makes of the command line `line` (bytes)."""
    done = subprocess.run([b"sh", b"-c", b"printf '%s\\0' " + line], capture_output=True,
                          check=True)
    return done.stdout.split(b"\0")[:-1]


class Commands(GradeCase):
    def test_each_line_gives_the_shell_exactly_the_words_of_its_grading(self):
        for name in AWKWARD_NAMES:
            os.makedirs(self.path("submissions", name))
        with open(self.path("submissions", "a file, not a submission"), "w"):
            pass

        done = grade("commands", self.path("submissions"), "--out", self.path("out"),
                     "--no-sandbox", "--test-timeout", 3, "--memory", 1024,
                     cache=self.path("cache"))

        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.decode().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(len(lines) - 1, len(AWKWARD_NAMES))
        for line, name in zip(lines, sorted(AWKWARD_NAMES)):
            with self.subTest(name=name):
                self.assertEqual(shell_words(line), [
                    GRADER, "one", self.path("submissions", name), "--out", self.path("out", name),
                    "--cache", self.path("cache"), "--no-sandbox", "--test-timeout", "3"])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "x")))

    def test_relative_paths_are_made_absolute_for_other_machines(self):
        os.makedirs(self.path("submissions", "alice"))
        done = subprocess.run([sys.executable, "-B", GRADER, "commands", "submissions",
                               "--out", "out", "--cache", "cache"],
                              cwd=self.folder, capture_output=True)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(shell_words(done.stdout.decode().strip()), [
            GRADER, "one", self.path("submissions", "alice"), "--out", self.path("out", "alice"),
            "--cache", self.path("cache")])

    def test_a_name_that_is_not_utf8_reaches_the_shell_as_its_bytes(self):
        names = [b"caf\xe9", b"\xff\xfe -x", b"-dash", b"ok\xc3\xa9"]
        for name in names:
            os.makedirs(os.path.join(os.fsencode(self.path("submissions")), name))

        done = grade("commands", self.path("submissions"), "--out", self.path("out"))

        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.split(b"\n")
        self.assertEqual(lines.pop(), b"")
        paths = [(shell_bytes(line)[2], shell_bytes(line)[4]) for line in lines]
        self.assertEqual(sorted(paths), sorted(
            (os.fsencode(self.path("submissions")) + b"/" + name,
             os.fsencode(self.path("out")) + b"/" + name) for name in names))
        self.assertEqual(sorted(os.listdir(os.fsencode(self.path("out")))), sorted(names))

    def test_a_name_with_a_line_break_is_left_out_and_named(self):
        for name in ["alice", "line\nbreak", "zoe", "cr\rhere", os.fsdecode(b"\xff\n")]:
            os.makedirs(self.path("submissions", name))

        done = grade("commands", self.path("submissions"), "--out", self.path("out"))

        self.assertEqual(done.returncode, 2)
        self.assertEqual([shell_words(line)[2] for line in done.stdout.decode().splitlines()],
                         [self.path("submissions", "alice"), self.path("submissions", "zoe")])
        self.assertEqual(done.stderr.decode(), "error: no command line can hold a name with a "
                                               "line break: 'cr\\rhere', 'line\\nbreak', "
                                               "'\\\\xff\\n'\n")

    def test_a_submission_whose_line_never_ran_is_shown_not_graded(self):
        for name in ["alice", "bob"]:
            os.makedirs(self.path("submissions", name))
        self.assertEqual(grade("commands", self.path("submissions"),
                               "--out", self.path("out")).returncode, 0)

        done = grade("collect", self.path("out"))

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr.decode(),
                         "error: 2 submission(s) have no status.json: alice, bob\n")
        self.assertEqual([row[:5] for row in gradebook_rows(self.path("out"))[1:]],
                         [["alice", "", "", "", "not graded"], ["bob", "", "", "", "not graded"]])


@needs("parallel", "bwrap")
class ParallelRoute(GradeCase):
    def test_gnu_parallel_and_collect_give_the_batch_gradebook(self):
        submissions.library(self.path("submissions", "complete"))
        submissions.learner(self.path("submissions", "complete"), b"a@example.com\nDoe, Ann\n")
        submissions.library(self.path("submissions", "it's got spaces"), fault="FIND_SIX_FIELDS")
        submissions.library(self.path("submissions", "broken"),
                            extra={"broken.cpp": submissions.DOES_NOT_COMPILE})
        batch = grade("batch", self.path("submissions"), "--out", self.path("batch"), "-j", 3)
        self.assertEqual(batch.returncode, 0, batch.stderr)

        # --sshlogin with ':' is this machine; other logins need a folder
        # that every machine sees at the same path.
        for route, scheduler in [("jobs", ["-j", "3"]), ("logins", ["--sshlogin", "3/:"])]:
            with self.subTest(route=route):
                out = self.path(route)
                lines = grade("commands", self.path("submissions"), "--out", out)
                self.assertEqual(lines.returncode, 0, lines.stderr)
                ran = subprocess.run(["parallel", "--will-cite"] + scheduler, input=lines.stdout,
                                     capture_output=True, timeout=240)
                self.assertEqual(ran.returncode, 0, ran.stderr)
                collected = grade("collect", out)

                self.assertEqual(collected.returncode, 0, collected.stderr)
                self.assertEqual(gradebook_bytes(out), gradebook_bytes(self.path("batch")))
        self.assertEqual([row[4] for row in gradebook_rows(self.path("batch"))[1:]],
                         ["build failed", "graded", "graded"])


if __name__ == "__main__":
    unittest.main()
