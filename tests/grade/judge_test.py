"""The judge's run as the grader makes it: the folder, the environment and
the learner file that the judge gets, and the outcome when it ends otherwise
than well. The judges here are shell scripts in place of pr1_runner, each in
a cache entry of its own beside the real host's parts, so that the store
host is built as usual and the script decides how the run ends."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import submissions
from grade_support import (
    GRADER,
    TESTS,
    TIMEOUT,
    GradeCase,
    grade,
    grading_processes,
    needs,
    read_json,
    replace_judge,
    shared_cache,
)

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade import learner_file  # noqa: E402
from pr1_grade import runner_cache  # noqa: E402

RESULTS = json.dumps({"learner": {"email": "j@x", "last_name": "J", "first_name": "Jo"},
                      "results": {"total": 15, "passed": 15, "failed": 0, "sections": [
                          {"code": "PR1", "tests": [{"code": code, "result": "OK"}
                                                    for code in TESTS]}]}})
WRITES_RESULTS = "printf '%%s' '%s' > results.json\n" % RESULTS
LEARNER = b"big@example.com\nBig, Learner\n" + b"x" * (2 * learner_file.MAX_BYTES)
# A judge's start that leaves a process of a session of its own behind,
# holding the judge's output, which writes its pid into the file left.
LEAVES_A_PROCESS = ("setsid sh -c 'echo $$ > left.part; mv left.part left; exec sleep %d' &\n"
                    "while [ ! -e left ]; do sleep 0.05; done\n" % (2 * TIMEOUT))

# (name, the judge, status, reason, exit status, signal, files of the output folder)
OUTCOMES = [
    ("killed", "kill -SEGV $$\n", "not graded",
     "the runner was ended by signal 11 (Segmentation fault), which neither its time limit "
     "nor its budget sent", None, 11, []),
    ("exits_2", WRITES_RESULTS + "echo 'error: cannot write' >&2\nexit 2\n", "crashed",
     "the runner exited with status 2", 2, None, ["results.json"]),
    ("no_results", "exit 0\n", "crashed", "the runner left no readable results.json", 0, None,
     []),
    ("not_json", "echo '{ not' > results.json\n", "crashed",
     "the runner left no readable results.json", 0, None, ["results.json"]),
    # A link is not followed, not even in the judge's own folder.
    ("linked_results", "ln -s /etc/hostname results.json\n", "crashed",
     "the runner left no readable results.json", 0, None, []),
    ("hangs", "sleep 100\n", "timed out", "the run took longer than 3 s", None, None, []),
    # What the judge leaves behind is ended with the run, also when it holds
    # the judge's output open. It would sleep past the test's own time
    # limit: only a kill ends it, and a grading that waits for it to end
    # fails the test.
    ("leaves_a_process", LEAVES_A_PROCESS + WRITES_RESULTS,
     "graded", "", 0, None, ["results.json"]),
    # run.log keeps the first MiB (--file-size 1) and says so.
    ("prints_past_the_limit", "head -c 3000000 /dev/zero | tr '\\0' x\n" + WRITES_RESULTS,
     "graded", "", 0, None, ["results.json"]),
]
# Judges that count their runs in their folder, which the grading keeps
# between runs, and say which run it is.
COUNTS_ITS_RUN = "echo x >> runs\nrun=$(wc -l < runs)\necho \"run $run\"\n"
START_UP_LINE = "PR1_EX2_1: did not finish within 1 s before the store's process served any call"
# (name, the judge, whether the run is done twice, the output that run.log keeps)
RETRIES = [
    # The host's start-up took the test's time in the first run alone.
    ("start_up_once", COUNTS_ITS_RUN + "[ $run = 1 ] && echo \"%s\" >&2\n" % START_UP_LINE
     + WRITES_RESULTS, True, "run 2\n"),
    # Once only: the second run's results stand, the same line and all.
    ("start_up_every_time", COUNTS_ITS_RUN + "echo \"%s\" >&2\n" % START_UP_LINE
     + WRITES_RESULTS, True, "run 2\n%s\n" % START_UP_LINE),
    # A test that timed out during a call the host was serving is the store's.
    ("during_a_call", COUNTS_ITS_RUN + "echo 'PR1_EX2_1: did not finish within 1 s during "
     "api_initData' >&2\n" + WRITES_RESULTS, False,
     "run 1\nPR1_EX2_1: did not finish within 1 s during api_initData\n"),
    # A judge that did not end well is not run again.
    ("start_up_then_exits_2", COUNTS_ITS_RUN + "echo \"%s\" >&2\nexit 2\n" % START_UP_LINE,
     False, "run 1\n%s\n" % START_UP_LINE),
]
# judge.run in a process of its own that is a subreaper, as a grading is:
# the judge's script is argv[3], its folder argv[2]. Prints how the judge
# ended and the state of the process whose pid the judge left in the file
# "left" at the moment run() answered (null: there is no such process).
RUN_DRIVER = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
from pr1_grade import judge
folder = sys.argv[2]
judge.become_subreaper()
with open(os.path.join(folder, "run.log"), "wb") as log:
    ended = judge.run(["sh", "-c", sys.argv[3]], folder, {"PATH": "/usr/bin:/bin"}, log, 60,
                      1 << 20)
with open(os.path.join(folder, "left")) as left:
    pid = int(left.read())
try:
    with open("/proc/%d/stat" % pid) as stat:
        state = stat.read().rsplit(")", 1)[1].split()[0]
except FileNotFoundError:
    state = None
judge.end_descendants()
print(json.dumps({"exit_status": ended.exit_status, "left": state}))
"""

# The grader writes its own gradescope.json for every outcome that is not
# "graded" with the judge's own.
LOGS = ["build.log", "gradescope.json", "run.log", "status.json"]


class Judge(GradeCase):
    def grade_with(self, judges, *options):
        """Grades one submission once for each judge of `judges` (name:
        script), all at once; answers the status records by name."""
        real, _ = runner_cache.prepare(shared_cache(), "g++-12")
        submission = self.path("submission")
        submissions.library(submission)
        submissions.learner(submission, LEARNER)
        self.gradings = self.path("gradings")
        os.makedirs(self.gradings)
        graders = {}
        for name, script in judges.items():
            entry = os.path.join(self.path("cache", name), os.path.basename(real.folder))
            shutil.copytree(real.folder, entry)
            replace_judge(entry, script)
            graders[name] = subprocess.Popen(
                [sys.executable, "-B", GRADER, "one", submission, "--out", self.path("out", name),
                 "--cache", self.path("cache", name), "--no-sandbox", *map(str, options)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=dict(os.environ, TMPDIR=self.gradings))
        for name, grader in graders.items():
            _, stderr = grader.communicate(timeout=240)
            # A grading that is not graded is not done: `one` fails.
            status = read_json(self.path("out", name, "status.json"))["status"]
            self.assertEqual(grader.returncode, 2 if status == "not graded" else 0, stderr)
            self.assertNotIn(b"built", stderr)
        return {name: read_json(self.path("out", name, "status.json")) for name in judges}

    def test_a_judge_that_ends_badly_or_leaves_no_results_crashes_the_grading(self):
        statuses = self.grade_with({name: judge for name, judge, *_ in OUTCOMES},
                                   "--run-timeout", 3, "--file-size", 1)
        for name, _, status, reason, exit_status, signal, files in OUTCOMES:
            with self.subTest(name=name):
                record = statuses[name]
                self.assertEqual((record["status"], record["reason"], record["exit_status"],
                                  record["signal"]), (status, reason, exit_status, signal))
                self.assertLess(record["run_seconds"], 6)
                self.assertEqual(sorted(os.listdir(self.path("out", name))),
                                 sorted(LOGS + files))
        self.assertEqual(statuses["leaves_a_process"]["passed"], 15)
        with open(self.path("out", "prints_past_the_limit", "run.log"), "rb") as log:
            self.assertEqual(log.read(), b"x" * (1 << 20) + b"\n[pr1_grade: the output goes on "
                             b"past 1048576 bytes; the rest is left out]\n")
        self.assertEqual(grading_processes(self.gradings), [])
        self.assertEqual(os.listdir(self.gradings), [])

    def test_a_run_whose_test_timed_out_before_its_host_served_is_done_once_more(self):
        statuses = self.grade_with({name: judge for name, judge, *_ in RETRIES})
        for name, _, retried, log in RETRIES:
            with self.subTest(name=name):
                record = statuses[name]
                with open(self.path("out", name, "run.log")) as run_log:
                    self.assertEqual(run_log.read(), log)
                if not retried:
                    self.assertNotIn("retried", record)
                    continue
                self.assertEqual((record["status"], record["passed"]), ("graded", 15))
                self.assertEqual(record["retried"]["tests"], ["PR1_EX2_1"])
                self.assertGreater(record["retried"]["first_run_seconds"], 0)
        self.assertEqual(os.listdir(self.gradings), [])

    def test_the_run_ends_what_its_judge_left_before_it_answers(self):
        """Nothing that the judge started is left when its run answers,
        before the grading copies the judge's files: a process in a session
        of its own that holds the judge's output is killed and reaped by
        then, not only when the grading ends."""
        os.makedirs(self.path("judge"))
        done = subprocess.run([sys.executable, "-B", "-c", RUN_DRIVER, submissions.REPOSITORY,
                               self.path("judge"), LEAVES_A_PROCESS + "echo judged\n"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout), {"exit_status": 0, "left": None})
        with open(self.path("judge", "run.log"), "rb") as log:
            self.assertEqual(log.read(), b"judged\n")

    def test_the_judge_runs_in_its_own_folder_with_the_staged_learner_file(self):
        shows = ("echo \"args: $*\"\n"
                 "env | sort\n"
                 "stat -c '%a %u %F' . \"$PR1_STORE_HOST\" \"${PR1_STORE_HOST%/*}\"\n"
                 "cmp -n $PREFIX ../README.txt \"$LEARNER\" && wc -c < ../README.txt\n"
                 "ls -A\n" + WRITES_RESULTS)
        shows = shows.replace("$LEARNER", self.path("submission", "README.txt"))
        shows = shows.replace("$PREFIX", str(learner_file.MAX_BYTES))
        status = self.grade_with({"shows": shows})["shows"]

        self.assertEqual(status["status"], "graded")
        with open(self.path("out", "shows", "run.log")) as log:
            lines = log.read().splitlines()
        self.assertEqual(lines[0], "args: --out results.json --no-wait")
        environment = dict(line.split("=", 1) for line in lines[1:7])
        launcher = environment.pop("PR1_STORE_HOST")
        self.assertEqual(environment, {
            "PATH": "/usr/bin:/bin", "PR1_TIMEOUT": "10", "PR1_JUNIT": "junit.xml",
            "PR1_GRADESCOPE": "gradescope.json", "PWD": environment["PWD"]})
        self.assertEqual(os.path.basename(environment["PWD"]), "judge")
        uid = os.geteuid()
        # Its folder is its own; the launcher's only the grader's.
        self.assertEqual(lines[7:10], ["755 %d directory" % uid, "700 %d regular file" % uid,
                                       "700 %d directory" % uid])
        self.assertTrue(launcher.startswith(self.gradings))
        self.assertEqual(lines[10], str(learner_file.MAX_BYTES))
        # Nothing of the learner's is there: the host runs elsewhere.
        self.assertEqual(lines[11:], [])
        self.assertEqual(status["learner"], {"email": "big@example.com", "last_name": "Big",
                                             "first_name": "Learner"})


# A store whose process takes 3 s to start: the first time in its work area
# only (a machine slow to start a sandbox), or every time (its own fault).
SLOW_START = r"""
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>
namespace {
struct SlowStart {
    SlowStart() {
        std::string mark = std::string(getenv("HOME")) + "/started";
        if (%s || access(mark.c_str(), F_OK) != 0) {
            close(open(mark.c_str(), O_CREAT | O_WRONLY, 0600));
            sleep(3);
        }
    }
} slowStart;
}
"""


@needs("bwrap")
class StartUpRetry(GradeCase):
    def grade_slow(self, every_time):
        submission = submissions.library(self.path("submission"), extra={
            "slow_start.cpp": SLOW_START % ("true" if every_time else "false")})
        done = grade("one", submission, "--out", self.path("out"), "--test-timeout", 1)
        self.assertGraded(done)
        return read_json(self.path("out", "status.json"))

    def test_a_slow_sandbox_start_costs_no_test(self):
        status = self.grade_slow(every_time=False)

        self.assertEqual((status["status"], status["passed"]), ("graded", 15))
        self.assertEqual(status["retried"]["tests"], ["PR1_EX1_1"])
        self.assertGreaterEqual(status["retried"]["first_run_seconds"], 1)

    def test_a_store_that_is_slow_to_start_every_time_fails_after_one_retry(self):
        status = self.grade_slow(every_time=True)

        self.assertEqual((status["status"], status["passed"]), ("graded", 0))
        self.assertEqual(status["retried"]["tests"], ["PR1_EX1_1", "PR1_EX2_1", "PR1_EX3_1"])
        with open(self.path("out", "run.log")) as log:
            self.assertIn("PR1_EX1_1: did not finish within 1 s before the store's process "
                          "served any call\n", log.read())


if __name__ == "__main__":
    unittest.main()
