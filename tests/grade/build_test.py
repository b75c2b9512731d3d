"""How a submission is built: the runner's own parts compiled once into a
shared cache entry, the battery compiled with each learner's headers."""

import glob
import os
import shutil
import subprocess
import sys
import unittest

import submissions
from grade_support import GradeCase, GRADER, grade, read_json

sys.path.insert(0, os.path.dirname(GRADER))
import runner_parts  # noqa: E402

KEYED = ["src/main.cpp", "src/main.h", "test/src/test.cpp", "test/src/test_pr1.cpp",
         "test/src/test_pr1.h", "contacts/src/api.h"]


class RunnerCache(GradeCase):
    def setUp(self):
        super().setUp()
        self.cache = self.path("cache")

    def entries(self):
        return sorted(os.listdir(self.cache))

    def test_concurrent_graders_build_the_parts_once_and_share_them(self):
        graders = []
        for name in ["first", "second", "third"]:
            submissions.library(self.path("submissions", name))
            command = [sys.executable, "-B", GRADER, "one", self.path("submissions", name),
                       "--out", self.path("out", name), "--cache", self.cache, "--no-sandbox"]
            graders.append(subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        said = []
        for grader in graders:
            _, stderr = grader.communicate(timeout=240)
            self.assertEqual(grader.returncode, 0, stderr)
            said.append(stderr.decode())

        self.assertEqual(sum("built the runner's parts" in text for text in said), 1, said)
        entries = self.entries()
        self.assertEqual(len(entries), 2, entries)
        self.assertTrue(entries[0].startswith("runner-"))
        self.assertEqual(entries[1], "runner.lock")
        self.assertEqual(sorted(os.listdir(os.path.join(self.cache, entries[0]))),
                         ["battery", "runner.a"])
        for name in ["first", "second", "third"]:
            self.assertEqual(read_json(self.path("out", name, "status.json"))["passed"], 15)

    def test_a_later_grading_reuses_the_archive(self):
        submissions.library(self.path("submission"))
        self.assertEqual(grade("one", self.path("submission"), "--out", self.path("first"),
                               "--no-sandbox", cache=self.cache).returncode, 0)
        archive = glob.glob(os.path.join(self.cache, "runner-*", "runner.a"))[0]
        before = os.stat(archive)

        done = grade("one", self.path("submission"), "--out", self.path("second"),
                     "--no-sandbox", cache=self.cache)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"built", done.stderr)
        after = os.stat(archive)
        self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))

    def test_the_entry_is_named_by_every_input_that_shapes_it(self):
        copy = self.path("repository")
        for pattern in runner_parts.KEYED_SOURCES:
            for path in glob.glob(os.path.join(submissions.REPOSITORY, pattern)):
                target = os.path.join(copy, os.path.relpath(path, submissions.REPOSITORY))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(path, target)
        original = runner_parts.cache_key(copy, "g++-12")

        self.assertEqual(runner_parts.cache_key(copy, "g++-12"), original)
        # Other sources of src/ belong to special builds of the runner.
        for unrelated in ["README.md", "src/sanitizer_options.cpp"]:
            with open(os.path.join(copy, unrelated), "w") as written:
                written.write("not one of the runner's parts\n")
        self.assertEqual(runner_parts.cache_key(copy, "g++-12"), original)
        for relative in KEYED + ["test/src/a_new_part.cpp"]:
            with self.subTest(changed=relative):
                path = os.path.join(copy, relative)
                kept = None
                if os.path.exists(path):
                    with open(path, "rb") as source:
                        kept = source.read()
                with open(path, "ab") as source:
                    source.write(b"// changed\n")
                self.assertNotEqual(runner_parts.cache_key(copy, "g++-12"), original)
                if kept is None:
                    os.remove(path)
                else:
                    with open(path, "wb") as source:
                        source.write(kept)
                self.assertEqual(runner_parts.cache_key(copy, "g++-12"), original)

        compiler = self.path("other-g++")
        with open(compiler, "w") as fake:
            fake.write("#!/bin/sh\necho 'other g++ 99'\n")
        os.chmod(compiler, 0o755)
        self.assertNotEqual(runner_parts.cache_key(copy, compiler), original)

    def test_the_entry_is_built_from_the_sources_it_is_named_after(self):
        submissions.library(self.path("submission"))
        self.assertEqual(grade("one", self.path("submission"), "--out", self.path("out"),
                               "--no-sandbox", cache=self.cache).returncode, 0)
        entry = glob.glob(os.path.join(self.cache, "runner-*"))[0]
        with open(os.path.join(entry, "battery", "test_pr1.cpp"), "rb") as copied, \
                open(os.path.join(submissions.REPOSITORY, runner_parts.BATTERY), "rb") as source:
            self.assertEqual(copied.read(), source.read())
        self.assertEqual(os.path.basename(entry),
                         "runner-" + runner_parts.cache_key(submissions.REPOSITORY, "g++-12"))


class LearnerHeaders(GradeCase):
    def test_the_battery_declares_the_learners_own_record(self):
        """The store fills all 64 KiB of its tApiData: a battery compiled
        against the repository's empty record would have its stack overrun."""
        submissions.library(self.path("large_record"), api_members="unsigned char bytes[65536];")
        done = grade("one", self.path("large_record"), "--out", self.path("out"), "--no-sandbox")

        self.assertEqual(done.returncode, 0, done.stderr)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual((status["status"], status["passed"]), ("graded", 15))


if __name__ == "__main__":
    unittest.main()
