"""How a submission is built: the judge and the host's parts compiled once,
from the repository alone, into a shared cache entry; only the store host
compiled with each learner's library, against the learner's headers."""

import errno
import glob
import os
import shutil
import subprocess
import sys
import unittest
from unittest import mock

import submissions
from grade_support import RUNNER, GradeCase, GRADER, grade, gradebook_rows, read_json, row

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import runner_cache  # noqa: E402
from pr1_grade.grader_error import GraderError  # noqa: E402

KEYED = ["src/main.cpp", "src/main.h", "src/store_host.cpp", "test/src/test.cpp",
         "test/src/test_pr1.cpp", "test/src/test_pr1.h", "runner/settings.h",
         "runner/host/linked.h", "runner/host/serve.cpp", "contacts/src/api.h",
         "contacts/src/api_store.cpp", "contacts/src/csv.cpp"]
ENTRY = ["host", "host.a", "pr1_runner"]


class CacheCase(GradeCase):
    """A test with a cache of the runner's parts of its own."""

    def setUp(self):
        super().setUp()
        self.cache = self.path("cache")

    def entries(self):
        return sorted(os.listdir(self.cache))


class RunnerCache(CacheCase):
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
        self.assertEqual(sorted(os.listdir(os.path.join(self.cache, entries[0]))), ENTRY)
        for name in ["first", "second", "third"]:
            self.assertEqual(read_json(self.path("out", name, "status.json"))["passed"], 15)

    def test_a_cache_that_cannot_be_locked_is_an_error_of_its_own(self):
        """A network file system mounted without locks answers ENOLCK: two
        graders could build over each other, so the grading stops, saying
        why and what to do, before it builds anything."""
        refused = OSError(errno.ENOLCK, os.strerror(errno.ENOLCK))
        with mock.patch("fcntl.lockf", side_effect=refused):
            with self.assertRaises(GraderError) as stopped:
                runner_cache.prepare(self.cache, "g++-12")
        self.assertEqual(str(stopped.exception),
                         "cannot lock the cache folder '%s': No locks available (build its entry "
                         "once with 'pr1_grade one', or use a cache on a local disk)" % self.cache)
        self.assertEqual(self.entries(), ["runner.lock"])

    def test_a_later_grading_reuses_the_judge_and_the_host_parts(self):
        submissions.library(self.path("submission"))
        self.assertEqual(grade("one", self.path("submission"), "--out", self.path("first"),
                               "--no-sandbox", cache=self.cache).returncode, 0)
        entry = glob.glob(os.path.join(self.cache, "runner-*"))[0]
        kept = ["pr1_runner", "host.a", "host/store_host.cpp"]
        before = [os.stat(os.path.join(entry, name)) for name in kept]

        done = grade("one", self.path("submission"), "--out", self.path("second"),
                     "--no-sandbox", cache=self.cache)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(b"built", done.stderr)
        for name, earlier in zip(kept, before):
            now = os.stat(os.path.join(entry, name))
            self.assertEqual((now.st_ino, now.st_mtime_ns), (earlier.st_ino, earlier.st_mtime_ns),
                             name)

    def test_the_entry_is_named_by_every_input_that_shapes_it(self):
        copy = self.path("repository")
        for pattern in runner_cache.KEYED_SOURCES:
            for path in glob.glob(os.path.join(submissions.REPOSITORY, pattern)):
                target = os.path.join(copy, os.path.relpath(path, submissions.REPOSITORY))
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(path, target)
        original = runner_cache.cache_key(copy, "g++-12")

        self.assertEqual(runner_cache.cache_key(copy, "g++-12"), original)
        # Other sources of src/ belong to special builds of the runner.
        for unrelated in ["README.md", "src/sanitizer_options.cpp", "tests/support/store.cpp"]:
            os.makedirs(os.path.dirname(os.path.join(copy, unrelated)), exist_ok=True)
            with open(os.path.join(copy, unrelated), "w") as written:
                written.write("not one of the runner's parts\n")
        self.assertEqual(runner_cache.cache_key(copy, "g++-12"), original)
        for relative in KEYED + ["test/src/a_new_part.cpp", "runner/a_new_part.cpp",
                                 "runner/deep/a_new_part.h", "contacts/src/a_new_part.cpp"]:
            with self.subTest(changed=relative):
                path = os.path.join(copy, relative)
                kept = None
                if os.path.exists(path):
                    with open(path, "rb") as source:
                        kept = source.read()
                with open(path, "ab") as source:
                    source.write(b"// changed\n")
                self.assertNotEqual(runner_cache.cache_key(copy, "g++-12"), original)
                if kept is None:
                    os.remove(path)
                else:
                    with open(path, "wb") as source:
                        source.write(kept)
                self.assertEqual(runner_cache.cache_key(copy, "g++-12"), original)

        compiler = self.path("other-g++")
        with open(compiler, "w") as fake:
            fake.write("#!/bin/sh\necho 'other g++ 99'\n")
        os.chmod(compiler, 0o755)
        self.assertNotEqual(runner_cache.cache_key(copy, compiler), original)

    def test_the_entry_holds_the_repositorys_code_and_no_contacts_header(self):
        parts, built = runner_cache.prepare(self.cache, "g++-12")
        self.assertTrue(built)
        self.assertEqual(os.path.basename(parts.folder),
                         "runner-" + runner_cache.cache_key(submissions.REPOSITORY, "g++-12"))
        host = os.path.join(parts.folder, "host")
        runner = os.path.join(submissions.REPOSITORY, "runner")
        headers = sorted(os.path.relpath(header, runner) for header in
                         glob.glob(os.path.join(runner, "*.h")) +
                         glob.glob(os.path.join(runner, "*", "*.h")))
        self.assertEqual(sorted(os.listdir(host)), ["include", "store_host.cpp"])
        include = os.path.join(host, "include")
        copied_headers = sorted(os.path.relpath(os.path.join(place, name), include)
                                for place, _, names in os.walk(include) for name in names)
        self.assertEqual(copied_headers, headers)
        # A contacts header there would hide the learner's own.
        for header in ["api.h", "csv.h", "error.h"]:
            self.assertNotIn(header, [os.path.basename(name) for name in copied_headers])
        copies = [(os.path.join(include, name), os.path.join(runner, name)) for name in headers]
        copies.append((os.path.join(host, "store_host.cpp"),
                       os.path.join(submissions.REPOSITORY, "src", "store_host.cpp")))
        for copy, source in copies:
            with open(copy, "rb") as copied, open(source, "rb") as original:
                self.assertEqual(copied.read(), original.read(), source)
        members = subprocess.run(["ar", "t", os.path.join(parts.folder, "host.a")],
                                 capture_output=True, check=True).stdout.decode().split()
        self.assertEqual(sorted(members), ["runner_host_protocol.o", "runner_host_serve.o",
                                           "runner_memory_check.o",
                                           "runner_memory_sanitizer.o"])


class JudgeOverPlaceholders(CacheCase):
    """The cached judge is this repository's runner, its store included: a
    class of its own, since it holds the shipped placeholders' report."""

    @unittest.skipUnless(RUNNER, "needs PR1_RUNNER, a built pr1_runner")
    def test_the_judge_is_the_repositorys_runner_with_its_placeholders(self):
        parts, _ = runner_cache.prepare(self.cache, "g++-12")
        said = []
        for name, program in [("judge", parts.judge), ("runner", RUNNER)]:
            os.makedirs(self.path(name))
            said.append(subprocess.run([program, "--no-wait"], cwd=self.path(name),
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=60))
        self.assertEqual((said[0].returncode, said[0].stdout, said[0].stderr),
                         (said[1].returncode, said[1].stdout, said[1].stderr))
        self.assertIn(b"Passed Tests: 1 (", said[0].stdout)


class LearnerHeaders(GradeCase):
    def test_only_the_host_is_compiled_against_the_learners_headers(self):
        """Both stores pass only where the host declares the learner's own
        record and nothing else of the runner sees the learner's api.h: one
        fills all 64 KiB of its tApiData, which a host compiled against the
        repository's empty record would overrun; the other's api.h stops any
        build of the battery that includes it."""
        submissions.library(self.path("submissions", "large_record"),
                            api_members="unsigned char bytes[65536];")
        submissions.library(self.path("submissions", "refuses_the_battery"),
                            api_suffix="#ifdef PR1_TEST_PR1_H\n"
                                       "#error the battery must not see this header\n"
                                       "#endif\n")
        done = grade("batch", self.path("submissions"), "--out", self.path("out"),
                     "--no-sandbox")

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(gradebook_rows(self.path("out"))[1:],
                         [row("large_record", "graded", failing=[]),
                          row("refuses_the_battery", "graded", failing=[])])


if __name__ == "__main__":
    unittest.main()
