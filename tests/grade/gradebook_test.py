"""The gradebook of a batch over generated submissions, and what each
submission's folder receives."""

import os
import tempfile
import unittest

import submissions
from grade_support import (
    BatchCase,
    HEADER,
    TESTS,
    gradebook_bytes,
    gradebook_rows,
    grade,
    needs,
    read_json,
    row,
)

# Learner text that a CSV file must quote: commas, quotes, a CRLF break and
# bytes that are not UTF-8 (a lone 0xFF, then a lead byte with one of its two
# continuation bytes), each of which the runner shows as U+FFFD.
AWKWARD_LEARNER = (b'"jo, the ""first""" <jo@example.com>\n'
                   b'O\'Neil, "Jo, Jr." \xff\xe2\x82 end\r\n'
                   b"Debian, g++ 12\n")
AWKWARD = dict(email='"jo, the ""first""" <jo@example.com>', last="O'Neil",
               first='"Jo, Jr." \ufffd\ufffd\ufffd end')
# Without a comma the whole line, its break included, is the first name;
# the gradebook escapes the break, as printed lines do, and summary.json
# keeps it.
NO_COMMA_LEARNER = b"nc@example.com\nNo Comma Here\n"
NO_COMMA = dict(email="nc@example.com", first="No Comma Here\\n")
NO_COMMA_TEXT = "No Comma Here\n"

EX2 = ["PR1_EX2_%d" % i for i in range(1, 9)]
EX3 = ["PR1_EX3_%d" % i for i in range(1, 7)]

# (name, how it is made, its gradebook row)
SUBMISSIONS = [
    ("complete", dict(learner=AWKWARD_LEARNER),
     row("complete", "graded", failing=[], **AWKWARD)),
    # Code that runs before main crashes or hangs the store host, before it
    # serves: each exercise's first test fails, and the rest of it is not run.
    ("crashes_at_start", dict(extra={"start.cpp": submissions.CRASH_AT_START}),
     row("crashes_at_start", "graded", failing=TESTS)),
    ("crashes_in_store", dict(fault="CRASH_ON_DUPLICATE_PERSON"),
     row("crashes_in_store", "graded", failing=["PR1_EX2_6", "PR1_EX2_7", "PR1_EX2_8"] + EX3)),
    ("does_not_compile", dict(learner=NO_COMMA_LEARNER,
                              extra={"broken.cpp": submissions.DOES_NOT_COMPILE}),
     row("does_not_compile", "build failed", **NO_COMMA)),
    # A link is never followed: this one would break the build.
    ("finds_six_fields", dict(fault="FIND_SIX_FIELDS",
                              links={"contacts/src/leak.cpp": "/etc/hostname"}),
     row("finds_six_fields", "graded", failing=["PR1_EX3_1"])),
    ("hangs_at_start", dict(extra={"start.cpp": submissions.HANG_AT_START}),
     row("hangs_at_start", "graded", failing=TESTS)),
    ("hangs_in_store", dict(fault="HANG_IN_GEOLOCATION"),
     row("hangs_in_store", "graded", failing=["PR1_EX3_3", "PR1_EX3_4", "PR1_EX3_5",
                                                "PR1_EX3_6"])),
    ("init_fails", dict(fault="INIT_FAILS"),
     row("init_fails", "graded", failing=EX2 + EX3)),
    ("keeps_duplicate_persons", dict(fault="PERSON_DUPLICATES"),
     row("keeps_duplicate_persons", "graded", failing=["PR1_EX2_6", "PR1_EX2_8"])),
    # The names come from README.txt, by the runner's rules, as for "complete".
    ("links_its_library", dict(library=False, links={"contacts": "../complete/contacts"}),
     row("links_its_library", "no library")),
    ("no_library", dict(learner=AWKWARD_LEARNER, library=False),
     row("no_library", "no library", **AWKWARD)),
    ("removes_nobody", dict(fault="REMOVE_NOT_FOUND"),
     row("removes_nobody", "graded", failing=["PR1_EX3_5"])),
]

# A crashing learner's output goes to run.log beside the runner's reasons.
REASONS = {
    "crashes_at_start": b"PR1_EX1_1: crashed with signal 11 (Segmentation fault) before the "
                        b"store's process served any call",
    "hangs_at_start": b"PR1_EX3_1: did not finish within 1 s before the store's process served "
                      b"any call",
    "hangs_in_store": b'PR1_EX3_3: did not finish within 1 s during '
                      b'api_getPersonGeolocation("87654321K")',
    "crashes_in_store": b"PR1_EX2_7: not run: PR1_EX2_6 ended its process",
    "init_fails": b"PR1_EX2_1: api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS",
}


def make(folder, name, learner=None, library=True, links=None, **made):
    target = os.path.join(folder, name)
    os.makedirs(target)
    if library:
        submissions.library(target, **made)
    if learner is not None:
        submissions.learner(target, learner)
    for link, points_to in (links or {}).items():
        os.symlink(points_to, os.path.join(target, link))


@needs("bwrap")
class Gradebook(BatchCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-gradebook-")
        cls.out = os.path.join(cls.folder, "out")
        for name, made, _ in SUBMISSIONS:
            make(os.path.join(cls.folder, "submissions"), name, **made)
        cls.done = grade("batch", os.path.join(cls.folder, "submissions"), "--out", cls.out,
                         "-j", len(SUBMISSIONS), "--test-timeout", 1, "--run-timeout", 30)

    def test_the_batch_ends_well_with_a_line_per_submission(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        lines = self.done.stderr.decode().splitlines()
        progress = sorted(line for line in lines if line.startswith("["))
        self.assertEqual(len(progress), len(SUBMISSIONS), lines)
        for name, _, expected in SUBMISSIONS:
            with self.subTest(name=name):
                self.assertTrue(any("] %s: %s" % (name, expected[4]) in line for line in progress),
                                progress)

    def test_every_submission_has_its_exact_row_in_name_order(self):
        self.assertEqual(gradebook_rows(self.out),
                         [HEADER] + [expected for _, _, expected in SUBMISSIONS])

    def test_learner_text_is_quoted_as_rfc_4180_asks(self):
        book = gradebook_bytes(self.out)
        self.assertIn(
            b'\r\ncomplete,"""jo, the """"first"""""" <jo@example.com>",O\'Neil,'
            b'"""Jo, Jr."" \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd end",graded,15,0,'
            + b",".join([b"OK"] * len(TESTS)) + b"\r\n", book)
        self.assertIn(b'\r\ndoes_not_compile,nc@example.com,,No Comma Here\\n,build failed,,,'
                      + b"," * (len(TESTS) - 1) + b"\r\n", book)
        self.assertEqual(book.count(b"\r\n"), 1 + len(SUBMISSIONS))

    def test_summary_holds_the_rows_and_counts_the_passes_of_each_test(self):
        summary = read_json(os.path.join(self.out, "summary.json"))
        rows = [expected for _, _, expected in SUBMISSIONS]
        self.assertEqual([entry["submission"] for entry in summary["submissions"]],
                         [expected[0] for expected in rows])
        for entry, expected in zip(summary["submissions"], rows):
            with self.subTest(submission=expected[0]):
                cells = [entry[column] for column in HEADER[:7]]
                if expected[0] == "does_not_compile":
                    expected = expected[:3] + [NO_COMMA_TEXT] + expected[4:]
                self.assertEqual(["" if cell is None else str(cell) for cell in cells],
                                 expected[:7])
                self.assertEqual([entry["tests"].get(code, "") for code in TESTS], expected[7:])
        self.assertEqual([test["code"] for test in summary["tests"]], TESTS)
        for index, test in enumerate(summary["tests"]):
            self.assertEqual(test["passed"], sum(expected[7 + index] == "OK" for expected in rows),
                             test["code"])
        self.assertEqual(summary["tests"][0]["description"], "Read version information.")
        self.assertEqual(summary["statuses"], {"graded": 9, "build failed": 1, "no library": 2})
        for entry in summary["submissions"]:
            record = read_json(os.path.join(self.out, entry["submission"], "status.json"))
            self.assertEqual(entry["reason"], record["reason"], entry["submission"])

    def test_an_address_that_two_submissions_give_is_warned_of(self):
        # "complete" and "no_library" have the same learner file.
        summary = read_json(os.path.join(self.out, "summary.json"))
        self.assertEqual(summary["shared_emails"], {AWKWARD["email"]: ["complete", "no_library"]})
        warnings = [line for line in self.done.stderr.decode().splitlines()
                    if line.startswith("warning: 2 submissions")]
        self.assertEqual(warnings, ["warning: 2 submissions give the e-mail address %s: "
                                    "complete, no_library" % AWKWARD["email"]])

    def test_status_records_the_outcome_the_exit_and_the_times(self):
        # (name, status, reason, runner's exit status, signal, build timed, run timed)
        cases = [
            ("complete", "graded", "", 0, None, True, True),
            ("crashes_at_start", "graded", "", 0, None, True, True),
            ("does_not_compile", "build failed", "the compiler exited with status 1",
             None, None, True, False),
            ("no_library", "no library", "no contacts/src with a .cpp file", None, None,
             False, False),
        ]
        for name, status, reason, exit_status, number, built, ran in cases:
            with self.subTest(name=name):
                record = read_json(os.path.join(self.out, name, "status.json"))
                self.assertEqual(record["submission"], name)
                self.assertEqual(record["status"], status)
                self.assertEqual(record["reason"], reason)
                self.assertEqual(record["exit_status"], exit_status)
                self.assertEqual(record["signal"], number)
                self.assertTrue(record["sandbox"])
                self.assertEqual(record["build_seconds"] is not None, built)
                self.assertEqual(record["run_seconds"] is not None, ran)

    def test_each_folder_receives_what_its_outcome_produced(self):
        runner_files = ["build.log", "gradescope.json", "junit.xml", "results.json", "run.log",
                        "status.json"]
        expected = {"complete": runner_files, "hangs_in_store": runner_files,
                    "does_not_compile": ["build.log", "gradescope.json", "status.json"],
                    "no_library": ["gradescope.json", "status.json"],
                    "crashes_at_start": runner_files}
        for name, files in expected.items():
            with self.subTest(name=name):
                self.assertEqual(sorted(os.listdir(os.path.join(self.out, name))), files)

    def test_logs_show_the_build_and_the_runner_reasons(self):
        build = self.output("complete", "build.log").splitlines()
        commands = [line[2:].split() for line in build if line.startswith(b"$ ")]
        self.assertTrue(all(command[:4] == [b"g++-12", b"-std=c++20", b"-O2", b"-UNDEBUG"]
                            for command in commands[:-1]), build)
        self.assertEqual(commands[-1][0], b"g++-12")
        # Only the store host is built: the learner's own sources and the
        # host's main, each compiled on its own, then one link with the
        # repository's library objects and the host's parts from the
        # archive; the judge never.
        compiled = [os.path.basename(command[command.index(b"-c") + 1])
                    for command in commands[:-1]]
        self.assertEqual(compiled, [b"complete_store.cpp", b"fault.cpp", b"store_host.cpp"])
        link = b" ".join(commands[-1])
        self.assertIn(b" /sandbox/runner/library/api.o objects/library/complete_store.o "
                      b"/sandbox/runner/library/csv.o /sandbox/runner/library/date.o "
                      b"objects/library/fault.o objects/store_host.o "
                      b"-Wl,--whole-archive /sandbox/runner/host.a -Wl,--no-whole-archive", link)
        self.assertTrue(link.endswith(b" -o /sandbox/work/pr1_store_host"), link)
        self.assertIn(b"broken.cpp:1:", self.output("does_not_compile", "build.log"))
        for name, reason in REASONS.items():
            with self.subTest(name=name):
                self.assertIn(reason + b"\n", self.output(name, "run.log"))

    def test_junit_and_gradescope_files_agree_with_the_results(self):
        for name, _, expected in SUBMISSIONS:
            if expected[5] == "":
                continue
            with self.subTest(name=name):
                junit = self.output(name, "junit.xml").decode()
                failed = int(expected[6])
                self.assertIn('<testsuites tests="15"', junit)
                self.assertEqual(junit.count("<testcase "), 15)
                self.assertEqual(junit.count("<failure ") + junit.count("<error "), failed)
                gradescope = read_json(os.path.join(self.out, name, "gradescope.json"))
                self.assertEqual(gradescope["score"], int(expected[5]))
                self.assertEqual([test["status"] for test in gradescope["tests"]],
                                 ["passed" if cell == "OK" else "failed"
                                  for cell in expected[7:]])


if __name__ == "__main__":
    unittest.main()
