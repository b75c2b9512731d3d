#!/usr/bin/env python3
"""Benchmark of pr1_grade: submissions per minute for a batch of generated
submissions at each -j asked, and the cost of one submission against its
parts measured apart (compiling its library and the store host's main,
linking the host with the cached host parts, one run of the cached judge
with that host), with no grader and no sandbox around them. The judge and
the host's parts are never rebuilt per submission, so the target is a cost
per submission, at -j 1, within 1.3 times that sum.

    python3 bench/grade/grade_bench.py [--count 100] [--jobs 1 15] [--no-sandbox]
"""

import argparse
import glob
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "grade"))
sys.path.insert(0, REPOSITORY)

from pr1_grade import runner_cache  # noqa: E402
import submissions  # noqa: E402

GRADER = os.path.join(REPOSITORY, "pr1_grade", "pr1_grade")
COMPILER = "g++-12"
TARGET_RATIO = 1.3
# Faults that finish quickly: the figure is about grading, not time limits.
FAULTS = ["NONE", "FIND_SIX_FIELDS", "PERSON_DUPLICATES", "REMOVE_NOT_FOUND", "INIT_FAILS",
          "GEOLOCATION_DUPLICATES", "SHORT_GEOLOCATION", "FREE_KEEPS_DATA", "FIND_NOT_FOUND",
          "CRASH_ON_DUPLICATE_PERSON"]
# The tests that each fault leaves passing.
EXPECTED_PASSED = {"NONE": 15, "FIND_SIX_FIELDS": 14, "PERSON_DUPLICATES": 13,
                   "REMOVE_NOT_FOUND": 14, "INIT_FAILS": 1, "GEOLOCATION_DUPLICATES": 13,
                   "SHORT_GEOLOCATION": 14, "FREE_KEEPS_DATA": 14, "FIND_NOT_FOUND": 14,
                   "CRASH_ON_DUPLICATE_PERSON": 6}
REPEATS = 5


def generate(folder, count):
    for index in range(count):
        name = os.path.join(folder, "learner%03d" % index)
        submissions.library(name, fault=FAULTS[index % len(FAULTS)])
        submissions.learner(name, b"learner%03d@example.com\nLearner, Number %d\n"
                            % (index, index))


def timed(command, **options):
    started = time.monotonic()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **options)
    return time.monotonic() - started


def parts_apart(submission, parts, scratch):
    """Seconds of compiling, linking and running one submission, REPEATS
    times each."""
    library = os.path.join(submission, "contacts", "src")
    sources = sorted(glob.glob(os.path.join(library, "*.cpp")))
    host_folder = os.path.join(parts.folder, runner_cache.HOST_FOLDER)
    host_main = os.path.join(host_folder, os.path.basename(runner_cache.HOST_MAIN))
    objects = os.path.join(scratch, "objects")
    run = os.path.join(scratch, "run")
    os.makedirs(run)
    host = os.path.join(scratch, "pr1_store_host")
    shutil.copy(os.path.join(submission, "README.txt"), scratch)
    env = {"PATH": os.environ["PATH"], "PR1_STORE_HOST": host, "PR1_JUNIT": "junit.xml",
           "PR1_GRADESCOPE": "gradescope.json"}
    times = {"compile": [], "link": [], "run": []}
    for _ in range(REPEATS):
        shutil.rmtree(objects, ignore_errors=True)
        os.makedirs(objects)
        times["compile"].append(timed(
            [COMPILER, *runner_cache.COMPILE_FLAGS, "-I", host_folder, "-I", library, "-c",
             *sources, host_main], cwd=objects))
        times["link"].append(timed(
            [COMPILER, *glob.glob(os.path.join(objects, "*.o")), "-Wl,--whole-archive",
             os.path.join(parts.folder, runner_cache.HOST_ARCHIVE), "-Wl,--no-whole-archive",
             *runner_cache.LINK_FLAGS, "-o", host]))
        times["run"].append(timed([parts.judge, "--out", "results.json", "--no-wait"], cwd=run,
                                  env=env))
    shutil.rmtree(scratch)
    return times


# Run in a process of its own, which takes mounts of its own: a work area
# and a budget made and taken away, as each grading does, REPEATS_SETUP times.
SETUP_COST = """
import json, os, statistics, sys, tempfile, time
sys.path.insert(0, sys.argv[1])
from pr1_grade import limits, sandbox_budget, work_area
folder = tempfile.mkdtemp(prefix="pr1_grade-bench-area-")
area_times, budget_times, kinds = [], [], set()
for index in range(int(sys.argv[2])):
    path = os.path.join(folder, "work%d" % index)
    probe = os.path.join(path, "probe")
    started = time.monotonic()
    area = work_area.WorkArea.make(path, 256, 10000)
    open(probe, "w").close()
    area.remove()
    area_times.append(time.monotonic() - started)
    kinds.add("bounded area" if area.why == "" else "unbounded area")
    if os.path.exists(probe):
        os.remove(probe)
    os.rmdir(path)
    started = time.monotonic()
    budget, why = sandbox_budget.make(limits.Limits(), "pr1_grade-bench-%d" % os.getpid())
    if budget is not None:
        budget.end()
        kinds.add(budget.kind)
    budget_times.append(time.monotonic() - started)
os.rmdir(folder)
print(json.dumps({"area": statistics.median(area_times),
                  "budget": statistics.median(budget_times), "kinds": sorted(kinds)}))
"""
REPEATS_SETUP = 200


def setup_costs():
    """Median seconds of making and removing one grading's work area, and
    its budget, and what kind each one was here."""
    done = subprocess.run([sys.executable, "-c", SETUP_COST, REPOSITORY, str(REPEATS_SETUP)],
                          check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return json.loads(done.stdout)


def batch(folder, out, cache, jobs, extra):
    """Seconds of one batch, and how many of its submissions were graded
    with the verdicts that their fault gives."""
    shutil.rmtree(out, ignore_errors=True)
    seconds = timed([sys.executable, GRADER, "batch", folder, "--out", out, "--cache", cache,
                     "-j", str(jobs)] + extra)
    with open(os.path.join(out, "summary.json")) as summary:
        rows = json.load(summary)["submissions"]
    graded = sum(row["status"] == "graded" and row["passed"] == EXPECTED_PASSED[
        FAULTS[int(row["submission"][len("learner"):]) % len(FAULTS)]] for row in rows)
    return seconds, graded


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=100, help="submissions (default: 100)")
    parser.add_argument("--jobs", type=int, nargs="+",
                        default=sorted({1, len(os.sched_getaffinity(0))}),
                        help="the -j values to measure (default: 1 and the number of cores)")
    parser.add_argument("--no-sandbox", action="store_true", help="grade without bubblewrap")
    arguments = parser.parse_args()
    extra = ["--no-sandbox"] if arguments.no_sandbox else []

    folder = tempfile.mkdtemp(prefix="pr1_grade-bench-")
    try:
        cache = os.path.join(folder, "cache")
        generated = os.path.join(folder, "submissions")
        generate(generated, arguments.count)
        parts, _ = runner_cache.prepare(cache, COMPILER)
        # Measured before the batches and again after them: a machine whose
        # speed drifts while they run (a shared host, a throttled CPU) then
        # shows in the figures apart too.
        before = parts_apart(os.path.join(generated, "learner000"), parts,
                             os.path.join(folder, "apart"))
        results = []
        missed = False
        for jobs in arguments.jobs:
            results.append((jobs,) + batch(generated, os.path.join(folder, "out"), cache, jobs,
                                           extra))
        after = parts_apart(os.path.join(generated, "learner000"), parts,
                            os.path.join(folder, "apart"))

        apart = {step: statistics.median(before[step] + after[step]) for step in before}
        whole = sum(apart.values())
        print("one submission, measured apart (median of %d, before and after the batches):"
              % (2 * REPEATS))
        for step, seconds in apart.items():
            print("  %-8s %7.3f s  (%.3f s before, %.3f s after)" % (
                step, seconds, statistics.median(before[step]), statistics.median(after[step])))
        print("  %-8s %7.3f s" % ("sum", whole))
        costs = setup_costs()
        print("one grading's work area and budget (median of %d; %s):"
              % (REPEATS_SETUP, ", ".join(costs["kinds"])))
        print("  area     %7.4f s  (mount, one file, unmount)" % costs["area"])
        print("  budget   %7.4f s  (make the cgroups, set their limits, remove them)"
              % costs["budget"])
        print("batch of %d submissions%s:" % (arguments.count,
                                               " without sandbox" if extra else ""))
        for jobs, seconds, graded in results:
            per_submission = seconds / arguments.count
            line = "  -j %-3d %7.1f s  %6.1f submissions/min  %.3f s each" % (
                jobs, seconds, 60 * arguments.count / seconds, per_submission)
            if graded != arguments.count:
                line += "  (only %d graded as their faults say)" % graded
                missed = True
            if jobs == 1:
                ratio = per_submission / whole
                line += "  (%.2f x the parts apart; target %.1f)" % (ratio, TARGET_RATIO)
                missed = missed or ratio > TARGET_RATIO
            print(line)
        return 1 if missed else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
