"""How a submission is built: the judge and the host's parts compiled once,
from the repository alone, into a shared cache entry; only the store host
compiled with each learner's library, against the learner's headers."""

import errno
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import submissions
from grade_support import (
    RUNNER,
    GradeCase,
    GRADER,
    grade,
    gradebook_rows,
    needs,
    read_json,
    row,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import host_build, runner_cache  # noqa: E402
from pr1_grade.grader_error import GraderError  # noqa: E402
from pr1_grade.limits import Limits  # noqa: E402

KEYED = ["src/main.cpp", "src/main.h", "src/store_host.cpp", "test/src/test.cpp",
         "test/src/test_pr1.cpp", "test/src/test_pr1.h", "runner/settings.h",
         "runner/host/linked.h", "runner/host/records.h", "runner/host/adapter.h",
         "runner/host/serve.cpp", "contacts/src/api.h",
         "contacts/src/api_store.cpp", "contacts/src/csv.cpp"]
ENTRY = ["VERSION", "entry.json", "host", "host.a", "library", "pr1_runner"]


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
        kept = ["pr1_runner", "host.a", "host/store_host.cpp", "library/csv.o",
                "library/manifest.json"]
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
        shutil.copy(os.path.join(submissions.REPOSITORY, "CMakeLists.txt"), copy)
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
        # The version, as an installed copy keeps it: another one is another
        # judge, whose files name it.
        with open(os.path.join(copy, "VERSION"), "w") as kept_version:
            kept_version.write("0.0.1\n")
        self.assertNotEqual(runner_cache.cache_key(copy, "g++-12"), original)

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
        # The host's main sees the adapter of the library's records and what
        # it adapts them to, and nothing else of the runner.
        headers = ["host/adapter.h", "host/records.h"]
        self.assertEqual(sorted(os.listdir(host)), ["include", "store_host.cpp"])
        include = os.path.join(host, "include")
        copied_headers = sorted(os.path.relpath(os.path.join(place, name), include)
                                for place, _, names in os.walk(include) for name in names)
        self.assertEqual(copied_headers, headers)
        copies = [(os.path.join(include, name), os.path.join(runner, name)) for name in headers]
        copies.append((os.path.join(host, "store_host.cpp"),
                       os.path.join(submissions.REPOSITORY, "src", "store_host.cpp")))
        for copy, source in copies:
            with open(copy, "rb") as copied, open(source, "rb") as original:
                self.assertEqual(copied.read(), original.read(), source)
        members = subprocess.run(["ar", "t", os.path.join(parts.folder, "host.a")],
                                 capture_output=True, check=True).stdout.decode().split()
        self.assertEqual(sorted(members), ["runner_host_adapted.o", "runner_host_adapter.o",
                                           "runner_host_protocol.o", "runner_host_serve.o",
                                           "runner_memory_check.o",
                                           "runner_memory_sanitizer.o"])

    def test_the_host_main_sees_only_the_librarys_headers_and_the_adapter(self):
        """Compiled per submission, the host's main parses the library's
        headers, the adapter and little of the standard library: a few
        hundred lines, where the serving loop's headers alone are tens of
        thousands."""
        parts, _ = runner_cache.prepare(self.cache, "g++-12")
        host = os.path.join(parts.folder, "host")
        done = subprocess.run(["g++-12", *runner_cache.COMPILE_FLAGS, "-I",
                               os.path.join(host, "include"), "-I",
                               os.path.join(submissions.REPOSITORY, "contacts", "src"), "-H",
                               "-E", "-o", os.devnull, os.path.join(host, "store_host.cpp")],
                              capture_output=True, check=True)
        included = [line.split()[-1] for line in done.stderr.decode().splitlines()
                    if line.startswith(".")]
        ours = sorted({os.path.relpath(os.path.realpath(path), submissions.REPOSITORY)
                      if path.startswith(submissions.REPOSITORY) else
                      os.path.relpath(path, os.path.join(host, "include"))
                      for path in included if not path.startswith("/usr/")})
        self.assertEqual(ours, ["contacts/src/api.h", "contacts/src/csv.h", "contacts/src/error.h",
                                "host/adapter.h", "host/records.h"])
        # The standard library's own headers, not the configuration they include.
        standard = {os.path.basename(path) for path in included
                    if re.match(r"/usr/include/c\+\+/[^/]+/[^/]+$", path)}
        self.assertEqual(standard, {"cstdint"})


def entry_files(folder):
    """{path relative to `folder`: (bytes, inode, mtime)} of every file below it."""
    found = {}
    for place, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(place, name)
            with open(path, "rb") as read:
                info = os.stat(path)
                found[os.path.relpath(path, folder)] = (read.read(), info.st_ino, info.st_mtime_ns)
    return found


def replaced(folder, name, old, new):
    """Replaces `old` by `new` in the library file `name` of the submission `folder`."""
    path = os.path.join(folder, "contacts", "src", name)
    with open(path) as source:
        text = source.read()
    assert old in text, (name, old)
    submissions.write(path, text.replace(old, new))


# The CPU share of the gradings that show their compiles at once.
CPUS = 8


def jobs(compiles):
    """How many of `compiles` a grading with the default limits but a share
    of CPUS CPUs runs at once here: all of them, within the cores and four
    compiles' memory."""
    return min(compiles, len(os.sched_getaffinity(0)), CPUS, 4)


# A csv.cpp of a learner's own: every person found has one field less.
FEWER_FIELDS = ("    return entry.numFields;\n",
                "    return entry.numFields > 0 ? entry.numFields - 1 : 0;\n")


class LibraryObjects(unittest.TestCase):
    """The repository's library objects in the cache entry: what its
    manifest says of them, and which of a library's sources they stand for."""

    @classmethod
    def setUpClass(cls):
        cls.parts, _ = runner_cache.prepare(shared_cache(), "g++-12")
        cls.objects = cls.parts.library_objects()

    def test_the_manifest_covers_every_object_and_each_is_the_builds_own(self):
        """Each object is listed once with its digest, its source's and its
        library headers' (the repository's bytes), and is byte for byte
        what a submission's build makes of those bytes."""
        library = os.path.join(self.parts.folder, "library")
        contacts = os.path.join(submissions.REPOSITORY, "contacts", "src")
        sources = sorted(name for name in os.listdir(contacts) if name.endswith(".cpp"))
        self.assertEqual([entry.source for entry in self.objects], sources)
        self.assertEqual(sorted(os.listdir(library)),
                         sorted([entry.object_file for entry in self.objects] + ["manifest.json"]))
        with tempfile.TemporaryDirectory() as scratch:
            shutil.copytree(contacts, os.path.join(scratch, "library"))
            for entry in self.objects:
                with self.subTest(source=entry.source):
                    def digest(path):
                        with open(path, "rb") as read:
                            return runner_cache.sha256(read.read())
                    self.assertEqual(entry.digest, digest(os.path.join(contacts, entry.source)))
                    self.assertIn("csv.h" if entry.source != "date.cpp" else "date.h",
                                  entry.headers)
                    for name, header_digest in entry.headers.items():
                        self.assertEqual(header_digest, digest(os.path.join(contacts, name)))
                    self.assertIn("stdio.h" if entry.source != "api_store.cpp" else "features.h",
                                  entry.elsewhere)
                    self.assertEqual(entry.object_digest,
                                     digest(os.path.join(library, entry.object_file)))
                    made = os.path.join(scratch, entry.source + ".o")
                    subprocess.run(runner_cache.library_compile_command(
                        "g++-12", os.path.join(self.parts.folder, "host", "include"),
                        entry.source, made), cwd=scratch, check=True)
                    self.assertEqual(digest(made), entry.object_digest)

    def test_a_source_uses_the_repositorys_object_only_where_every_byte_is_its_own(self):
        contacts = os.path.join(submissions.REPOSITORY, "contacts", "src")
        given = {}
        for name in os.listdir(contacts):
            with open(os.path.join(contacts, name), "rb") as read:
                given[name] = read.read()
        store = {"complete_store.cpp": b"// a store\n", "complete_store.h": b"// its header\n"}

        def changed(name, data):
            return dict(given, **{name: data})

        def without(name):
            return {key: value for key, value in given.items() if key != name}

        # (case, the library, its sources compiled, those the cache gives)
        cases = [
            ("1 the given files, the placeholders' store among them", given, [],
             ["api.cpp", "api_store.cpp", "csv.cpp", "date.cpp"]),
            ("2 a store of its own beside them", dict(given, **store), ["complete_store.cpp"],
             ["api.cpp", "api_store.cpp", "csv.cpp", "date.cpp"]),
            ("3 a source one byte longer", changed("csv.cpp", given["csv.cpp"] + b"\n"),
             ["csv.cpp"], ["api.cpp", "api_store.cpp", "date.cpp"]),
            ("4 a header that two sources include",
             changed("csv.h", given["csv.h"] + b"// mine\n"),
             ["api.cpp", "api_store.cpp", "csv.cpp"], ["date.cpp"]),
            ("5 a tApiData of its own", changed("api.h", given["api.h"].replace(
                b"typedef struct {\n} tApiData;", b"typedef struct {\n    int count;\n} tApiData;")),
             ["api.cpp", "api_store.cpp"], ["csv.cpp", "date.cpp"]),
            ("6 a header missing", without("array.h"), ["csv.cpp"],
             ["api.cpp", "api_store.cpp", "date.cpp"]),
            # On the search path, the library's time.h would stand for the
            # system's, which api.cpp includes.
            ("7 a header named as a system header", dict(given, **{"time.h": b"\n"}),
             ["api.cpp"], ["api_store.cpp", "csv.cpp", "date.cpp"]),
            ("8 a source removed", without("date.cpp"), [],
             ["api.cpp", "api_store.cpp", "csv.cpp"]),
        ]
        for case, library, compiled, cached in cases:
            with self.subTest(case=case):
                planned = host_build.plan(self.objects, library)
                self.assertEqual(planned.compiled, compiled)
                self.assertEqual(sorted(planned.cached), cached)
                self.assertEqual(planned.sources, sorted(compiled + cached))

    def test_compiles_run_at_once_within_the_sandboxs_share_processes_and_memory(self):
        # (case, limits, compiles, cores, jobs)
        cases = [
            ("1 all at once", Limits(cpus=8), 4, 15, 4),
            ("2 no more than the cores", Limits(cpus=8), 4, 2, 2),
            ("3 no more than the CPU share", Limits(cpus=3), 8, 15, 3),
            ("4 one CPU, one at a time", Limits(), 4, 15, 1),
            ("5 two processes each, the shell apart", Limits(processes=9, cpus=8), 8, 15, 4),
            ("6 256 MiB each", Limits(memory_mib=600, cpus=8), 8, 15, 2),
            ("7 one at least", Limits(processes=4, memory_mib=16, cpus=8), 3, 15, 1),
        ]
        for case, limits, compiles, cores, jobs in cases:
            with self.subTest(case=case):
                self.assertEqual(host_build.compile_jobs(limits, compiles, cores), jobs)


@needs("bwrap")
class GivenSources(CacheCase):
    """Gradings whose given files are untouched, and others whose are
    changed, one after the other on one cache, each with a share of CPUS
    CPUs, within which its compiles run at once."""

    @classmethod
    def setUpClass(cls):
        cls.parts, _ = runner_cache.prepare(shared_cache(), "g++-12")
        cls.entry_before = entry_files(cls.parts.folder)

    def test_a_changed_source_compiles_in_its_sandbox_and_reaches_no_later_build(self):
        """The submission whose csv.cpp is its own gets the verdicts of its
        own csv.cpp; the next one, whose given files are untouched, links
        the repository's object and passes, and the cache entry is as it
        was."""
        submissions.library(self.path("changes_csv"))
        replaced(self.path("changes_csv"), "csv.cpp", *FEWER_FIELDS)
        submissions.library(self.path("untouched"))
        for name in ["changes_csv", "untouched"]:
            self.assertGraded(grade("one", self.path(name), "--out", self.path("out", name),
                                    "--cpus", CPUS))

        changed = read_json(self.path("out", "changes_csv", "status.json"))
        untouched = read_json(self.path("out", "untouched", "status.json"))
        self.assertEqual(changed["build"], {"compiled": ["complete_store.cpp", "csv.cpp",
                                                         "fault.cpp"],
                                            "cached": ["api.cpp", "date.cpp"], "jobs": jobs(4)})
        self.assertEqual(untouched["build"], {"compiled": ["complete_store.cpp", "fault.cpp"],
                                              "cached": ["api.cpp", "csv.cpp", "date.cpp"],
                                              "jobs": jobs(3)})
        self.assertEqual((untouched["status"], untouched["passed"]), ("graded", 15))
        self.assertEqual(changed["status"], "graded")
        results = read_json(self.path("out", "changes_csv", "results.json"))
        failed = [test["code"] for section in results["results"]["sections"]
                  for test in section["tests"] if test["result"] != "OK"]
        self.assertEqual(failed, ["PR1_EX3_1"])

        logs = {name: self.read(self.path("out", name, "build.log")) for name in
                ["changes_csv", "untouched"]}
        self.assertIn(b"\n$ g++-12 -std=c++20 -O2 -UNDEBUG -I /sandbox/runner/host/include -I "
                      b"library -c library/csv.cpp -o objects/library/csv.o\n", logs["changes_csv"])
        self.assertIn(b" objects/library/csv.o ", logs["changes_csv"])
        self.assertNotIn(b"library/csv.cpp", logs["untouched"])
        self.assertIn(b" /sandbox/runner/library/csv.o ", logs["untouched"])
        self.assertTrue(logs["untouched"].startswith(
            b"# compiled, %d at a time: complete_store.cpp fault.cpp and the host's main\n"
            % jobs(3) +
            b"# the repository's objects, its own bytes from source to headers: api.cpp csv.cpp "
            b"date.cpp\n$ "), logs["untouched"])
        self.assertEqual(entry_files(self.parts.folder), self.entry_before)

    def test_a_changed_header_compiles_every_source_that_includes_it(self):
        submissions.library(self.path("changes_csv_header"))
        replaced(self.path("changes_csv_header"), "csv.h", "#endif", "// mine\n#endif")
        done = grade("one", self.path("changes_csv_header"), "--out", self.path("out"),
                     "--cpus", CPUS)

        self.assertGraded(done)
        status = read_json(self.path("out", "status.json"))
        self.assertEqual((status["status"], status["passed"]), ("graded", 15))
        self.assertEqual(status["build"], {"compiled": ["api.cpp", "complete_store.cpp",
                                                        "csv.cpp", "fault.cpp"],
                                           "cached": ["date.cpp"], "jobs": jobs(5)})
        self.assertEqual(entry_files(self.parts.folder), self.entry_before)

    def read(self, path):
        with open(path, "rb") as read:
            return read.read()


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
