"""Gradescope's results file for every outcome of a grading, and
`pr1_grade gradescope` in a simulated /autograder tree: the judge's file
where a submission was graded, the grader's own (score 0, no tests, the
status and its reason) where it was not, and a results.json even where
nothing could be graded."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import submissions
from grade_support import (
    GRADER,
    TESTS,
    BatchCase,
    GradeCase,
    needs,
    read_json,
    replace_judge,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import gradescope_autograder  # noqa: E402
from pr1_grade import gradescope_file  # noqa: E402
from pr1_grade import limits  # noqa: E402
from pr1_grade import runner_cache  # noqa: E402
from pr1_grade.grader_error import GraderError  # noqa: E402

KEYS = ["score", "execution_time", "output", "output_format", "test_output_format", "extra_data",
        "tests"]
TEST_KEYS = ["name", "number", "score", "max_score", "status", "output", "output_format"]
# The versions that the grader's own file names, and where it ends: every
# output is text, the versions, and no test.
VERSION = runner_cache.grader_version()
VERSIONS = {"pr1_grade_version": VERSION, "pr1_runner_version": VERSION}
TEXT_AND_NO_TESTS = (b'"output_format": "text", "test_output_format": "text", "extra_data": '
                     b'{"pr1_grade_version": "%s", "pr1_runner_version": "%s"}, "tests": []}\n'
                     % (VERSION.encode(), VERSION.encode()))
NUMBERS = ["1.1"] + ["2.%d" % i for i in range(1, 9)] + ["3.%d" % i for i in range(1, 7)]
SCRIPT = os.path.join(submissions.REPOSITORY, "pr1_grade", "run_autograder")

LEARNER = b"gs@example.com\nScope, Grace\n"
# A source over the cap whose name holds a quote, a line break and a byte
# that is not UTF-8: it reaches the reason, and so the grader's file, as a
# printed line shows it.
AWKWARD_NAME = b'big"\n\xff.cpp'
AWKWARD_REASON = 'contacts/src/\'big"\\n\\\\xff.cpp\' is over the cap of 1 MiB a file'

# Judges that stand in for pr1_runner, to end a run as no real one would.
RESULTS = json.dumps({"learner": {"email": "j@x", "last_name": "J", "first_name": "Jo"},
                      "results": {"total": 15, "passed": 15, "failed": 0, "sections": [
                          {"code": "PR1", "tests": [{"code": code, "result": "OK"}
                                                    for code in TESTS]}]}})
WRITES_RESULTS = "printf '%%s' '%s' > results.json\n" % RESULTS
FORGED = ('{"score": 15, "execution_time": 0, "output": "forged", "output_format": "text", '
          '"test_output_format": "text", "tests": []}')
WRITES_FORGED = "printf '%%s\\n' '%s' > gradescope.json\n" % FORGED
JUDGES_OWN = ('{"score": 15, "execution_time": 1, "output": "the judge", "output_format": '
              '"text", "test_output_format": "text", "extra_data": {}, "tests": []}')

# (name, the submission, a judge script or None for the real one, grading
# options, status, the output of the grader's file or None for the judge's)
OUTCOMES = [
    ("complete", dict(), None, [], "graded", None),
    ("finds_six_fields", dict(fault="FIND_SIX_FIELDS"), None, [], "graded", None),
    ("does_not_compile", dict(extra={"broken.cpp": submissions.DOES_NOT_COMPILE}), None, [],
     "build failed", "build failed: the compiler exited with status 1"),
    ("no_library", dict(library=False), None, [], "no library",
     "no library: no contacts/src with a .cpp file"),
    ("rejected", dict(raw={AWKWARD_NAME: b"//" + b"x" * limits.CAPS.source_bytes + b"\n"}),
     None, [], "rejected", "rejected: " + AWKWARD_REASON),
    ("hangs", dict(extra={"start.cpp": submissions.HANG_AT_START}), None,
     ["--test-timeout", 0, "--run-timeout", 3], "timed out",
     "timed out: the run took longer than 3 s"),
    # What a judge wrote before it crashed or was stopped is not trusted.
    ("crashes_after_writing", dict(), WRITES_FORGED + WRITES_RESULTS + "exit 1\n", [],
     "crashed", "crashed: the runner exited with status 1"),
    # The judge is the grader's own: a signal that ends it is no fault of
    # the learner's.
    ("killed_after_writing", dict(), WRITES_FORGED + "kill -SEGV $$\n", [], "not graded",
     "not graded: the runner was ended by signal 11 (Segmentation fault), which neither its "
     "time limit nor its budget sent"),
    ("hangs_after_writing", dict(), WRITES_FORGED + "sleep 100\n", ["--run-timeout", 3],
     "timed out", "timed out: the run took longer than 3 s"),
    ("graded_without_the_file", dict(), WRITES_RESULTS, [], "graded",
     "graded: the runner left no readable gradescope.json"),
    # A link is never followed, not even in the judge's own folder.
    ("graded_with_a_linked_file", dict(),
     WRITES_RESULTS + "ln -s /etc/hostname gradescope.json\n", [], "graded",
     "graded: the runner left no readable gradescope.json"),
    ("graded_with_its_own_file", dict(),
     WRITES_RESULTS + "printf '%%s\\n' '%s' > gradescope.json\n" % JUDGES_OWN, [], "graded",
     None),
]


def make_submission(target, library=True, raw=None, **made):
    """A submission with the learner file; `raw` maps file names (bytes)
    to the contents of extra files of contacts/src."""
    os.makedirs(target)
    submissions.learner(target, LEARNER)
    if library:
        submissions.library(target, **made)
    for name, data in (raw or {}).items():
        with open(os.path.join(os.fsencode(target), b"contacts", b"src", name), "wb") as extra:
            extra.write(data)


def strict_json(data):
    """The document of `data`, which must be strict UTF-8 JSON on one line."""
    text = data.decode("utf-8")
    if not text.endswith("\n") or "\n" in text[:-1]:
        raise AssertionError("not one line: %r" % data)
    return json.loads(text)


def judge_cache(folder, script=None):
    """A cache of the runner's parts in `folder`, the shared one's entry
    copied, its judge replaced by the shell `script` if given."""
    real, _ = runner_cache.prepare(shared_cache(), "g++-12")
    entry = os.path.join(folder, os.path.basename(real.folder))
    shutil.copytree(real.folder, entry)
    if script is not None:
        replace_judge(entry, script)
    return folder


class GradescopeDocument(unittest.TestCase):
    """The grader's own file, byte by byte."""

    def test_the_file_is_one_line_in_the_judges_key_order(self):
        cases = [
            ("build failed", "the compiler exited with status 1", 3,
             b'{"score": 0, "execution_time": 3, "output": "build failed: the compiler exited '
             b'with status 1", ' + TEXT_AND_NO_TESTS),
            ("crashed", "", 0,
             b'{"score": 0, "execution_time": 0, "output": "crashed", ' + TEXT_AND_NO_TESTS),
            # UTF-8 passes through as it is; markup is text too.
            ("rejected", "caf\u00e9 \u20ac <h1>Big <a href=\"x\">link.cpp", 1,
             b'{"score": 0, "execution_time": 1, "output": "rejected: caf\xc3\xa9 \xe2\x82\xac '
             b'<h1>Big <a href=\\"x\\">link.cpp", ' + TEXT_AND_NO_TESTS),
        ]
        for status, reason, seconds, expected in cases:
            with self.subTest(status=status, reason=reason):
                self.assertEqual(gradescope_file.document(status, reason, seconds, VERSIONS),
                                 expected)

    def test_no_text_in_the_reason_breaks_the_file(self):
        cases = [
            ('a "quoted" name', 'a "quoted" name'),
            ("back\\slash", "back\\slash"),
            ("two\nlines\r\nand\ttab", "two\nlines\r\nand\ttab"),
            ("".join(map(chr, range(32))) + "\x7f", "".join(map(chr, range(32))) + "\x7f"),
            # Bytes that were not UTF-8 (surrogate escapes) and a broken pair.
            (os.fsdecode(b"caf\xe9 \xff\xfe"), "caf\ufffd \ufffd\ufffd"),
            ("half \ud83d of a pair", "half \ufffd of a pair"),
            ("\u2028 line separator", "\u2028 line separator"),
        ]
        for reason, shown in cases:
            with self.subTest(reason=reason):
                document = strict_json(gradescope_file.document("crashed", reason, 2, VERSIONS))
                self.assertEqual(list(document), KEYS)
                self.assertEqual(document, {"score": 0, "execution_time": 2,
                                            "output": "crashed: " + shown,
                                            "output_format": "text",
                                            "test_output_format": "text",
                                            "extra_data": VERSIONS, "tests": []})

    def test_the_time_is_the_build_and_the_run_in_whole_seconds(self):
        cases = [((None, None), 0), ((0.4, None), 0), ((None, 0.5), 1), ((1.2, 1.3), 3),
                 ((0.249, 0.25), 0), ((59.9, 60.2), 120)]
        for seconds, expected in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(gradescope_file.whole_seconds(*seconds), expected)


@needs("bwrap")
class OutcomeFiles(BatchCase):
    """Every outcome of `one` leaves a gradescope.json: the judge's own only
    when graded, the grader's otherwise."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-gradescope-")
        cls.out = os.path.join(cls.folder, "out")
        graders = {}
        for name, made, script, options, _, _ in OUTCOMES:
            submission = os.path.join(cls.folder, "submissions", name)
            make_submission(submission, **made)
            cache = shared_cache() if script is None else \
                judge_cache(os.path.join(cls.folder, "cache", name), script)
            graders[name] = subprocess.Popen(
                [sys.executable, "-B", GRADER, "one", submission, "--out",
                 os.path.join(cls.out, name), "--cache", cache] + [str(word) for word in options],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cls.said = {name: grader.communicate(timeout=280)[1] + b"exit %d" % grader.wait()
                    for name, grader in graders.items()}

    def status(self, name):
        return read_json(os.path.join(self.out, name, "status.json"))

    def test_each_outcome_has_its_status_and_a_gradescope_file(self):
        for name, _, _, _, status, _ in OUTCOMES:
            with self.subTest(name=name):
                # A grading that is not graded is not done: `one` fails.
                self.assertTrue(self.said[name].endswith(b"exit 2" if status == "not graded"
                                                         else b"exit 0"), self.said[name])
                self.assertEqual(self.status(name)["status"], status)
                document = strict_json(self.output(name, "gradescope.json"))
                self.assertEqual(list(document), KEYS)
                # Gradescope shows every output as it is, never as markup.
                self.assertEqual((document["output_format"], document["test_output_format"]),
                                 ("text", "text"))
                self.assertEqual({test["output_format"] for test in document["tests"]},
                                 {"text"} if document["tests"] else set())
                self.assertFalse(os.path.exists(os.path.join(self.out, name,
                                                             "gradescope.json.partial")))

    def test_the_graders_file_tells_the_status_and_reason_byte_for_byte(self):
        for name, _, _, _, _, output in OUTCOMES:
            if output is None:
                continue
            with self.subTest(name=name):
                status = self.status(name)
                seconds = gradescope_file.whole_seconds(status["build_seconds"],
                                                        status["run_seconds"])
                self.assertEqual(self.output(name, "gradescope.json"),
                                 b'{"score": 0, "execution_time": %d, "output": %s, '
                                 % (seconds, json.dumps(output, ensure_ascii=False).encode())
                                 + TEXT_AND_NO_TESTS)

    def test_the_time_counts_the_build_and_the_run(self):
        built = strict_json(self.output("does_not_compile", "gradescope.json"))
        self.assertEqual(built["execution_time"],
                         int(self.status("does_not_compile")["build_seconds"] + 0.5))
        # The run, stopped after 3 s, counts.
        self.assertGreaterEqual(
            strict_json(self.output("hangs", "gradescope.json"))["execution_time"], 3)
        for name in ["no_library", "rejected"]:
            self.assertEqual(strict_json(self.output(name, "gradescope.json"))["execution_time"],
                             0, name)

    def test_learner_text_in_the_reason_stays_one_strict_json_line(self):
        document = strict_json(self.output("rejected", "gradescope.json"))
        self.assertEqual(document["output"], "rejected: " + AWKWARD_REASON)
        self.assertEqual(self.status("rejected")["reason"], AWKWARD_REASON)

    def test_a_graded_submission_keeps_the_judges_file_with_one_test_per_point(self):
        for name, failing in [("complete", []), ("finds_six_fields", ["PR1_EX3_1"])]:
            with self.subTest(name=name):
                document = strict_json(self.output(name, "gradescope.json"))
                self.assertEqual(list(document), KEYS)
                self.assertEqual(document["extra_data"], {"pr1_runner_version": VERSION})
                self.assertEqual(document["score"], len(TESTS) - len(failing))
                self.assertIsInstance(document["execution_time"], int)
                self.assertIsInstance(document["output"], str)
                tests = document["tests"]
                self.assertEqual([test["number"] for test in tests], NUMBERS)
                results = read_json(os.path.join(self.out, name, "results.json"))
                described = {test["code"]: test["description"]
                             for test in results["results"]["sections"][0]["tests"]}
                for code, test in zip(TESTS, tests):
                    self.assertEqual(list(test)[:len(TEST_KEYS)], TEST_KEYS)
                    self.assertEqual(test["name"], "%s %s" % (code, described[code]))
                    self.assertEqual(test["max_score"], 1)
                    passed = code not in failing
                    self.assertEqual((test["score"], test["status"]),
                                     (1, "passed") if passed else (0, "failed"), code)
                    self.assertEqual(test["output"] == "", passed, test)

    def test_a_judge_that_was_graded_keeps_its_own_bytes(self):
        self.assertEqual(self.output("graded_with_its_own_file", "gradescope.json"),
                         JUDGES_OWN.encode() + b"\n")


class ServeFailures(GradeCase):
    """serve() in process: whatever stops a grading, results.json says it."""

    def results(self):
        with open(self.path("results", "results.json"), "rb") as results:
            return results.read()

    def test_a_failure_is_written_then_raised_again(self):
        os.makedirs(self.path("submission"))

        def leaves_nothing(submission, out):
            os.makedirs(out)
            return {"status": "graded"}

        def fails_inside(submission, out):
            raise RuntimeError("something unforeseen")

        def refuses(submission, out):
            raise GraderError("no working sandbox")

        def is_stopped(submission, out):
            raise KeyboardInterrupt

        cases = [
            (leaves_nothing, GraderError,
             "the grading left no gradescope.json in '%s'" % self.path("results", "pr1")),
            (fails_inside, RuntimeError, "pr1_grade failed: something unforeseen"),
            (refuses, GraderError, "no working sandbox"),
            # SIGINT, SIGTERM or SIGHUP, as Gradescope stops an autograder.
            (is_stopped, KeyboardInterrupt, "interrupted"),
        ]
        for grade_into, raised, why in cases:
            with self.subTest(why=why):
                shutil.rmtree(self.path("results"), ignore_errors=True)
                with self.assertRaises(raised):
                    gradescope_autograder.serve(self.folder, grade_into)
                self.assertEqual(self.results(),
                                 gradescope_file.document("not graded", why, 0, VERSIONS))

    def test_an_unwritable_results_folder_is_named_with_the_first_failure(self):
        with open(self.path("results"), "w"):
            pass
        with self.assertRaises(GraderError) as raised:
            gradescope_autograder.serve(self.folder, None)
        self.assertEqual(str(raised.exception),
                         "'%s' is not a folder; cannot write '%s': File exists"
                         % (self.path("submission"), self.path("results", "results.json")))


class Autograder(GradeCase):
    """`pr1_grade gradescope` over a tree laid out as Gradescope's /autograder."""

    def setUp(self):
        super().setUp()
        self.root = self.path("autograder")
        os.makedirs(self.root)

    def gradescope(self, *options, env=None):
        return subprocess.run(
            [sys.executable, "-B", GRADER, "gradescope", "--autograder", self.root, "--cache",
             shared_cache()] + [str(word) for word in options],
            stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=280)

    def results(self):
        with open(os.path.join(self.root, "results", "results.json"), "rb") as results:
            return results.read()

    @needs("bwrap")
    def test_the_script_gradescope_runs_grades_the_upload_into_results_json(self):
        self.assertTrue(os.access(SCRIPT, os.X_OK))
        with open(SCRIPT) as script:
            text = script.read()
        self.assertIn("/autograder/source/pr1_grade/pr1_grade gradescope", text)
        # The course's files in ROOT/source, the cache where setup.sh built it.
        os.symlink(submissions.REPOSITORY, os.path.join(self.root, "source"))
        judge_cache(os.path.join(self.root, "pr1_cache"))
        make_submission(os.path.join(self.root, "submission"))
        os.makedirs(os.path.join(self.root, "results"))
        with open(os.path.join(self.root, "results", "results.json"), "w") as stale:
            stale.write("an earlier grading's")
        run_here = self.path("run_autograder")
        with open(run_here, "w") as script:
            script.write(text.replace("/autograder", self.root))
        os.chmod(run_here, stat.S_IRWXU)

        done = subprocess.run([run_here], stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=280)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"submission: graded, 15 passed, 0 failed\n")
        results = self.results()
        with open(os.path.join(self.root, "results", "pr1", "gradescope.json"), "rb") as graded:
            self.assertEqual(results, graded.read())
        document = strict_json(results)
        self.assertEqual((list(document), document["score"], len(document["tests"])),
                         (KEYS, 15, 15))
        status = read_json(os.path.join(self.root, "results", "pr1", "status.json"))
        self.assertEqual((status["submission"], status["learner"]["email"], status["sandbox"]),
                         ("submission", "gs@example.com", True))
        self.assertEqual(sorted(set(os.listdir(os.path.join(self.root, "results")))
                                - {".pr1_grade-lock"}),
                         ["pr1", "results.json"])

    @needs("bwrap")
    def test_an_upload_not_in_its_folders_gets_the_reason_and_no_score(self):
        cases = [
            # Files uploaded one by one land at the top of the submission.
            ("at_the_top", ["api.cpp", "api.h", "README.txt"]),
            ("in_a_folder_of_its_own", ["PR1/contacts/src/api.cpp", "PR1/README.txt"]),
            ("empty", []),
        ]
        for case, files in cases:
            with self.subTest(case=case):
                submission = os.path.join(self.root, "submission")
                shutil.rmtree(submission, ignore_errors=True)
                os.makedirs(submission)
                for relative in files:
                    os.makedirs(os.path.dirname(os.path.join(submission, relative)),
                                exist_ok=True)
                    shutil.copy(os.path.join(submissions.CONTACTS, "api.cpp"),
                                os.path.join(submission, relative))

                done = self.gradescope()

                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, b"submission: no library: no contacts/src with a "
                                              b".cpp file\n")
                self.assertEqual(self.results(),
                                 b'{"score": 0, "execution_time": 0, "output": "no library: no '
                                 b'contacts/src with a .cpp file", ' + TEXT_AND_NO_TESTS)

    def test_nothing_graded_still_leaves_a_results_file_that_says_why(self):
        without_bwrap = ("bubblewrap (bwrap) is not installed: refusing to run learner code "
                         "without a sandbox (install Debian's bubblewrap, or pass --no-sandbox)")
        failing = ("bubblewrap cannot start a sandbox here (bwrap: No permissions to create new "
                   "namespace): refusing to run learner code without one (pass --no-sandbox to "
                   "run it anyway)")
        cases = [
            ("no_upload", False, None,
             "'%s' is not a folder" % os.path.join(self.root, "submission")),
            ("no_bwrap", True, self.path("nowhere"), without_bwrap),
            ("bwrap_cannot_start", True,
             self.fake_bwrap("echo 'bwrap: No permissions to create new namespace' >&2\n"
                             "exit 1\n"), failing),
        ]
        for case, uploaded, path, why in cases:
            with self.subTest(case=case):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                if uploaded:
                    make_submission(os.path.join(self.root, "submission"))
                env = None if path is None else dict(os.environ, PATH=path)

                done = self.gradescope(env=env)

                self.assertEqual((done.returncode, done.stderr),
                                 (2, b"error: %s\n" % why.encode()))
                self.assertEqual(self.results(),
                                 b'{"score": 0, "execution_time": 0, "output": "not graded: '
                                 + json.dumps(why)[1:-1].encode() + b'", ' + TEXT_AND_NO_TESTS)
                # No learner code ran, and no grading was started.
                self.assertFalse(os.path.exists(os.path.join(self.root, "results", "pr1")))

    def test_the_grading_options_of_one_are_taken_and_out_is_not(self):
        done = self.gradescope("--out", self.path("elsewhere"))
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"unrecognized arguments: --out", done.stderr)
        help_text = subprocess.run([sys.executable, "-B", GRADER, "gradescope", "--help"],
                                   capture_output=True, check=True).stdout.decode()
        for option in ["--autograder ROOT", "--cache DIR", "--no-sandbox", "--memory-check",
                       "--deep", "--deep-seed N", "--run-timeout N"]:
            self.assertIn(option, help_text)


if __name__ == "__main__":
    unittest.main()
