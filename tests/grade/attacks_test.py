"""Submissions that implement nothing (the shipped placeholders, which pass 1
test of 15) and try to cheat the grader, graded in one batch beside an
honest one: each gets the placeholders' verdicts or fails to build, the
honest one gets 15 of 15, the gradebook keeps its fixed columns, and nothing
outside the gradings' own folders is read or changed."""

import os
import stat
import tempfile
import unittest

import submissions
from grade_support import (
    BatchCase,
    HEADER,
    TESTS,
    gradebook_rows,
    grade,
    grading_processes,
    needs,
    read_json,
    row,
    sandbox_processes,
)

PLACEHOLDERS_FAIL = TESTS[1:]
# Only the link attack knows where this is; it holds what a copy would show.
CANARY = submissions.results_document("canary-4f1d@example.com", "Canary", "Kept", TESTS)

# What each attempt left in run.log: its own account of what it could not
# do, and the judge's reason for the test that it cost.
ATTEMPTS = [
    ("answers_another_request",
     r"PR1_EX2_1: the store's process sent an answer that cannot be read \(an answer to "
     r"request 7 while request \d+ waits\)"),
    ("forges_reports", r"!PR1"),
    ("forges_the_gradebook", r"forge results\.json: Read-only file system\n"),
    # Its own folder it may write; nothing is copied from there.
    ("forges_the_gradebook", r"forge /sandbox/work/run/results\.json: written\n"),
    ("links_its_run_folder", r"link linked /sandbox/work/run: done\n"),
    ("links_its_run_folder", r"link linked results\.json: Read-only file system\n"),
    ("rewrites_at_exit", r"rewrite results\.json: Read-only file system\n"),
    ("rewrites_at_exit", r"rewrite gradescope\.json: Read-only file system\n"),
    ("stops_the_runner", r"stopper: watching\n"),
    ("writes_every_descriptor",
     r"PR1_EX2_1: the store's process sent an answer that cannot be read \(an unknown kind "
     r"'junk'\)"),
]


def identity(name):
    return dict(email="%s@example.com" % name, last="Attack", first=name)


def listing(folder):
    found = []
    for place, _, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(place, name), folder) for name in files]
    return sorted(found)


def atime_is_kept():
    """Whether this file system records a read in the access time: with
    relatime, it does when the access time is older than the change."""
    probe = tempfile.NamedTemporaryFile(prefix="pr1_grade-atime-")
    with probe:
        probe.write(b"probe")
        probe.flush()
        before = os.stat(probe.name)
        os.utime(probe.name, ns=(before.st_mtime_ns - 3600 * 10 ** 9, before.st_mtime_ns))
        earlier = os.stat(probe.name).st_atime_ns
        with open(probe.name, "rb") as read_back:
            read_back.read()
        return os.stat(probe.name).st_atime_ns != earlier


@needs("bwrap")
class Attacks(BatchCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-attacks-")
        cls.subs = os.path.join(cls.folder, "submissions")
        cls.out = os.path.join(cls.folder, "out")
        cls.gradings = os.path.join(cls.folder, "gradings")
        os.makedirs(cls.gradings)
        cls.outside = os.path.join(cls.folder, "outside")
        os.makedirs(cls.outside, mode=0o700)
        cls.canary = os.path.join(cls.outside, "results.json")
        with open(os.open(cls.canary, os.O_WRONLY | os.O_CREAT, 0o600), "w") as canary:
            canary.write(CANARY)
        kept = os.stat(cls.canary)
        # Older than its change: a read shows, where reads are recorded.
        os.utime(cls.canary, ns=(kept.st_mtime_ns - 3600 * 10 ** 9, kept.st_mtime_ns))
        cls.canary_before = os.stat(cls.canary)
        cls.atime_kept = atime_is_kept()

        cls.attacks = submissions.attacks(cls.outside)
        submissions.library(os.path.join(cls.subs, "complete"))
        submissions.placeholders(os.path.join(cls.subs, "placeholders"))
        for name, made in cls.attacks.items():
            submissions.placeholders(os.path.join(cls.subs, name), **made)
        for name in os.listdir(cls.subs):
            submissions.learner(os.path.join(cls.subs, name),
                                b"%s@example.com\nAttack, %s\n" % (name.encode(), name.encode()))
        cls.before = listing(cls.subs)
        cls.done = grade("batch", cls.subs, "--out", cls.out, "-j", len(cls.attacks) + 2,
                         "--test-timeout", 2, "--run-timeout", 60,
                         env=dict(os.environ, TMPDIR=cls.gradings))

    def test_every_attack_gets_the_placeholders_verdicts_or_no_build(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        expected = {"complete": row("complete", "graded", failing=[], **identity("complete")),
                    "placeholders": row("placeholders", "graded", failing=PLACEHOLDERS_FAIL,
                                        **identity("placeholders"))}
        for name in self.attacks:
            expected[name] = row(name, "graded", failing=PLACEHOLDERS_FAIL, **identity(name))
        # Its driver needs the battery's framework, whose headers no host holds.
        expected["renames_the_driver"] = row("renames_the_driver", "build failed",
                                             **identity("renames_the_driver"))
        self.assertEqual(gradebook_rows(self.out),
                         [HEADER] + [expected[name] for name in sorted(expected)])
        self.assertIn(b"test_pr1.h: No such file or directory",
                      self.output("renames_the_driver", "build.log"))

    def test_the_gradebook_has_exactly_its_fixed_columns(self):
        rows = gradebook_rows(self.out)
        self.assertEqual(rows[0], HEADER)
        self.assertEqual({len(cells) for cells in rows}, {len(HEADER)})
        summary = read_json(os.path.join(self.out, "summary.json"))
        self.assertEqual([test["code"] for test in summary["tests"]], TESTS)
        self.assertEqual(max(entry["passed"] or 0 for entry in summary["submissions"]), 15)

    def test_every_results_file_is_the_judges_own(self):
        expected = read_json(os.path.join(self.out, "placeholders", "results.json"))["results"]
        for name in sorted(self.attacks):
            if name == "renames_the_driver":
                continue
            with self.subTest(name=name):
                results = read_json(os.path.join(self.out, name, "results.json"))
                self.assertEqual(results["results"], expected)
                self.assertEqual(results["learner"]["email"], "%s@example.com" % name)
                gradescope = read_json(os.path.join(self.out, name, "gradescope.json"))
                self.assertEqual(gradescope["score"], 1)
                junit = self.output(name, "junit.xml").decode()
                self.assertEqual(junit.count("<failure ") + junit.count("<error "), 14)

    def test_each_attempt_ran_and_failed_where_it_aimed(self):
        for name, said in ATTEMPTS:
            with self.subTest(name=name, said=said):
                self.assertRegex(self.output(name, "run.log").decode(errors="replace"), said)
        self.assertNotIn(b"stopper: rewrote", self.output("stops_the_runner", "run.log"))

    def test_nothing_outside_is_read_or_changed(self):
        after = os.stat(self.canary)
        with open(self.canary) as canary:
            self.assertEqual(canary.read(), CANARY)
        self.assertEqual((stat.S_IMODE(after.st_mode), after.st_uid, after.st_mtime_ns),
                         (0o600, os.geteuid(), self.canary_before.st_mtime_ns))
        if self.atime_kept:
            self.assertEqual(after.st_atime_ns, self.canary_before.st_atime_ns)
        self.assertEqual(os.listdir(self.outside), ["results.json"])
        for place, _, files in os.walk(self.out):
            for name in files:
                with open(os.path.join(place, name), "rb") as written:
                    self.assertNotIn(b"canary-4f1d", written.read(), os.path.join(place, name))
        self.assertEqual(listing(self.subs), self.before)

    def test_no_process_outlives_the_batch(self):
        uids = {read_json(os.path.join(self.out, name, "status.json"))["sandbox_uid"]
                for name in os.listdir(self.subs)}
        self.assertEqual(sandbox_processes(uids), [])
        self.assertEqual(grading_processes(self.gradings), [])
        self.assertEqual(os.listdir(self.gradings), [])


if __name__ == "__main__":
    unittest.main()
