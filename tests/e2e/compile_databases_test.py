""".ci/merge-compile-databases, through which .ci/static-checks has cppcheck
analyse each source once although three builds compile the product's
sources: the merged database holds each file once, with the first entry
that named it, however the entries spell its path."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from e2e_support import REPOSITORY

MERGE = os.path.join(REPOSITORY, ".ci", "merge-compile-databases")
TIMEOUT = 60


def entry(directory, file, flag):
    return {"directory": directory, "file": file, "command": "c++ %s -c %s" % (flag, file)}


class MergeCompileDatabases(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_merge-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def merge(self, *databases):
        """Writes each database (a list of entries, a raw text, or None for
        a missing file) and merges them; answers (the process, the merged
        entries or None for no file)."""
        folder = tempfile.mkdtemp(dir=self.folder)
        names = []
        for number, entries in enumerate(databases):
            name = os.path.join(folder, "database-%d.json" % number)
            if entries is not None:
                with open(name, "w") as text:
                    text.write(entries if isinstance(entries, str) else json.dumps(entries))
            names.append(name)
        out = os.path.join(folder, "merged.json")
        done = subprocess.run([sys.executable, MERGE, out] + names, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
        merged = None
        if os.path.exists(out):
            with open(out) as text:
                merged = json.load(text)
        return done, merged

    def test_each_source_is_kept_once_with_its_first_entry(self):
        build, fuzz, bench = "/r/build", "/r/build-fuzz", "/r/build-bench"
        default = [entry(build, "/r/src/main.cpp", "-DONE"),
                   entry(build, "/r/src/main.cpp", "-DTWO"),  # a second target of one build
                   entry(build, "/r/contacts/src/csv.cpp", "-DONE")]
        fuzzing = [entry(fuzz, "../src/main.cpp", "-Dmain=other"),  # the same file, relative
                   entry(fuzz, "/r/fuzz/csv_fuzzer.cpp", "-DFUZZ"),
                   entry(fuzz, "/r/contacts/src/./csv.cpp", "-DFUZZ")]
        benchmarks = [entry(bench, "/r/bench/bench.cpp", "-DBENCH"),
                      entry(bench, "/r/contacts/src/csv.cpp", "-DBENCH")]
        done, merged = self.merge(default, fuzzing, benchmarks)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(merged, [default[0], default[2], fuzzing[1], benchmarks[0]])

    def test_a_database_that_cannot_be_read_fails_with_one_line(self):
        good = [entry("/r/build", "/r/src/main.cpp", "-DONE")]
        # (id, the second database: missing, not JSON, an entry without its directory)
        for case, second in ((1, None), (2, "not json"), (3, [{"file": "a.cpp"}])):
            with self.subTest(case=case):
                done, merged = self.merge(good, second)
                self.assertEqual(done.returncode, 1)
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("error: cannot merge the compile databases: "),
                                lines[0])
                self.assertIsNone(merged)


if __name__ == "__main__":
    unittest.main()
