#!/usr/bin/env python3
"""Benchmark of pr1_grade: submissions per minute for a batch of generated
submissions at each -j asked, and the cost of one submission against its
parts measured apart (compiling its library with the battery, linking the
runner's cached archive, one run of the runner), with no grader and no
sandbox around them. The runner's own code is never rebuilt per submission,
so the target is a cost per submission, at -j 1, within 1.5 times that sum.

    python3 bench/grade/grade_bench.py [--count 100] [--jobs 1 15] [--no-sandbox]
"""

import argparse
import glob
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
sys.path.insert(0, os.path.join(REPOSITORY, "pr1_grade"))

import runner_parts  # noqa: E402
import submissions  # noqa: E402

GRADER = os.path.join(REPOSITORY, "pr1_grade", "pr1_grade")
COMPILER = "g++-12"
TARGET_RATIO = 1.5
# Faults that finish quickly: the figure is about grading, not time limits.
FAULTS = ["NONE", "FIND_SIX_FIELDS", "PERSON_DUPLICATES", "REMOVE_NOT_FOUND", "INIT_FAILS",
          "GEOLOCATION_DUPLICATES", "SHORT_GEOLOCATION", "FREE_KEEPS_DATA", "FIND_NOT_FOUND",
          "CRASH_ON_DUPLICATE_PERSON"]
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
    """Median seconds of compiling, linking and running one submission."""
    library = os.path.join(submission, "contacts", "src")
    sources = sorted(glob.glob(os.path.join(library, "*.cpp")))
    battery = os.path.join(parts.battery, "test_pr1.cpp")
    objects = os.path.join(scratch, "objects")
    run = os.path.join(scratch, "run")
    os.makedirs(run)
    binary = os.path.join(scratch, "pr1_runner")
    shutil.copy(os.path.join(submission, "README.txt"), scratch)
    times = {"compile": [], "link": [], "run": []}
    for _ in range(REPEATS):
        shutil.rmtree(objects, ignore_errors=True)
        os.makedirs(objects)
        times["compile"].append(timed(
            [COMPILER, *runner_parts.COMPILE_FLAGS, "-I", parts.battery, "-I", library, "-c",
             *sources, battery], cwd=objects))
        times["link"].append(timed(
            [COMPILER, *glob.glob(os.path.join(objects, "*.o")), "-Wl,--whole-archive",
             parts.archive, "-Wl,--no-whole-archive", *runner_parts.LINK_FLAGS, "-o", binary]))
        times["run"].append(timed([binary, "--out", "results.json", "--no-wait"], cwd=run))
    return {step: statistics.median(values) for step, values in times.items()}


def batch(folder, out, cache, jobs, extra):
    shutil.rmtree(out, ignore_errors=True)
    return timed([sys.executable, GRADER, "batch", folder, "--out", out, "--cache", cache,
                  "-j", str(jobs)] + extra)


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
        parts, _ = runner_parts.prepare(cache, COMPILER)
        apart = parts_apart(os.path.join(generated, "learner000"), parts,
                            os.path.join(folder, "apart"))
        whole = sum(apart.values())
        print("one submission, measured apart (median of %d):" % REPEATS)
        for step, seconds in apart.items():
            print("  %-8s %7.3f s" % (step, seconds))
        print("  %-8s %7.3f s" % ("sum", whole))

        print("batch of %d submissions%s:" % (arguments.count,
                                               " without sandbox" if extra else ""))
        missed = False
        for jobs in arguments.jobs:
            seconds = batch(generated, os.path.join(folder, "out"), cache, jobs, extra)
            per_submission = seconds / arguments.count
            line = "  -j %-3d %7.1f s  %6.1f submissions/min  %.3f s each" % (
                jobs, seconds, 60 * arguments.count / seconds, per_submission)
            if jobs == 1:
                ratio = per_submission / whole
                line += "  (%.2f x the parts apart; target %.1f)" % (ratio, TARGET_RATIO)
                missed = ratio > TARGET_RATIO
            print(line, flush=True)
        return 1 if missed else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
