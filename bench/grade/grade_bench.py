#!/usr/bin/env python3
"""Benchmark of pr1_grade: submissions per minute for a batch of generated
submissions at each -j asked, and the cost of one submission against its
floor, with no grader and no sandbox around it: the compiles that depend on
the learner (the sources that the cache's objects do not stand for, and the
host's main), all at once as a build runs them, the link, and one run of the
cached judge with that host. The judge, the host's parts and the
repository's library objects are never rebuilt per submission, so the
target is a cost per submission, at -j 1, within 1.15 times that floor.
Each batch at -j J gives every grading a CPU share of the cores over J
(--cpus), so that at -j 1 the compiles run at once as in the floor.

With --before REF (by default main), the same submissions are also graded,
in the same run and alternately with this code's batches, by the grader of
that commit of the repository, whose parts apart are measured as it built
them (the library and the host's main in one compile, then the link and a
run): the figures of before and after come from one machine at one time.
The target there is a wall time per submission at -j 1 of at most 0.6
times the one before.

    python3 bench/grade/grade_bench.py [--count 100] [--jobs 1 15] [--no-sandbox]
                                       [--before REF | --no-before]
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

from pr1_grade import host_build, runner_cache  # noqa: E402
import submissions  # noqa: E402

COMPILER = "g++-12"
TARGET_RATIO = 1.15
TARGET_AGAINST_BEFORE = 0.6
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
# How the grader before linked its hosts.
BEFORE_LINK_FLAGS = ("-static-libstdc++", "-static-libgcc")


def generate(folder, count):
    for index in range(count):
        name = os.path.join(folder, "learner%03d" % index)
        # The learner's own record, as every real submission has: api.cpp,
        # which includes api.h, is then the learner's to compile.
        submissions.library(name, fault=FAULTS[index % len(FAULTS)], api_members="int count;")
        submissions.learner(name, b"learner%03d@example.com\nLearner, Number %d\n"
                            % (index, index))


def timed(command, **options):
    started = time.monotonic()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **options)
    return time.monotonic() - started


def timed_at_once(commands, cwd):
    """Seconds of running `commands` all at the same time, to the last one's end."""
    started = time.monotonic()
    running = [subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for command in commands]
    for process in running:
        if process.wait() != 0:
            raise subprocess.CalledProcessError(process.returncode, process.args)
    return time.monotonic() - started


def run_once(judge, host, scratch):
    run = os.path.join(scratch, "run")
    os.makedirs(run, exist_ok=True)
    env = {"PATH": os.environ["PATH"], "PR1_STORE_HOST": host, "PR1_JUNIT": "junit.xml",
           "PR1_GRADESCOPE": "gradescope.json"}
    return timed([judge, "--out", "results.json", "--no-wait"], cwd=run, env=env)


def library_of(submission):
    library = os.path.join(submission, "contacts", "src")
    contents = {}
    for name in os.listdir(library):
        with open(os.path.join(library, name), "rb") as read:
            contents[name] = read.read()
    return library, contents


def floor_apart(submission, parts, scratch):
    """Seconds of the learner-dependent compiles (at once), the link and one
    run of one submission, REPEATS times each; and how many compiles."""
    library, contents = library_of(submission)
    plan = host_build.plan(parts.library_objects(), contents)
    work = os.path.join(scratch, "work")
    host = os.path.join(work, "pr1_store_host")
    compiles, link = host_build.commands(COMPILER, plan, parts.folder, host)
    times = {"compile": [], "link": [], "run": []}
    for _ in range(REPEATS):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, host_build.LIBRARY_OBJECTS))
        shutil.copytree(library, os.path.join(work, runner_cache.BUILD_LIBRARY))
        times["compile"].append(timed_at_once(compiles, work))
        times["link"].append(timed(link, cwd=work))
        times["run"].append(run_once(parts.judge, host, scratch))
    shutil.rmtree(scratch)
    return times, len(compiles)


def before_apart(submission, entry, scratch):
    """The same for the grader before, as it built a host: every source of
    the library and the host's main in one compile, then the link."""
    library, _ = library_of(submission)
    sources = sorted(glob.glob(os.path.join(library, "*.cpp")))
    host_folder = os.path.join(entry, "host")
    objects = os.path.join(scratch, "objects")
    host = os.path.join(scratch, "pr1_store_host")
    times = {"compile": [], "link": [], "run": []}
    for _ in range(REPEATS):
        shutil.rmtree(objects, ignore_errors=True)
        os.makedirs(objects)
        times["compile"].append(timed(
            [COMPILER, *runner_cache.COMPILE_FLAGS, "-I", os.path.join(host_folder, "include"),
             "-I", library, "-c", *sources, os.path.join(host_folder, "store_host.cpp")],
            cwd=objects))
        times["link"].append(timed(
            [COMPILER, *glob.glob(os.path.join(objects, "*.o")), "-Wl,--whole-archive",
             os.path.join(entry, "host.a"), "-Wl,--no-whole-archive",
             *BEFORE_LINK_FLAGS, "-o", host]))
        times["run"].append(run_once(os.path.join(entry, "pr1_runner"), host, scratch))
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


def batch(grader, folder, out, cache, jobs, extra):
    """Seconds of one batch, and how many of its submissions were graded
    with the verdicts that their fault gives."""
    shutil.rmtree(out, ignore_errors=True)
    seconds = timed([sys.executable, grader, "batch", folder, "--out", out, "--cache", cache,
                     "-j", str(jobs)] + extra)
    with open(os.path.join(out, "summary.json")) as summary:
        rows = json.load(summary)["submissions"]
    graded = sum(row["status"] == "graded" and row["passed"] == EXPECTED_PASSED[
        FAULTS[int(row["submission"][len("learner"):]) % len(FAULTS)]] for row in rows)
    return seconds, graded


def checkout(ref, folder):
    """The repository's files at `ref`, unpacked into `folder`."""
    os.makedirs(folder)
    archive = subprocess.run(["git", "-C", REPOSITORY, "archive", ref], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)


def show_apart(title, before, after):
    apart = {step: statistics.median(before[step] + after[step]) for step in before}
    print("%s (median of %d, before and after the batches):" % (title, 2 * REPEATS))
    for step, seconds in apart.items():
        print("  %-8s %7.3f s  (%.3f s before, %.3f s after)" % (
            step, seconds, statistics.median(before[step]), statistics.median(after[step])))
    whole = sum(apart.values())
    print("  %-8s %7.3f s" % ("sum", whole))
    return whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=100, help="submissions (default: 100)")
    parser.add_argument("--jobs", type=int, nargs="+",
                        default=sorted({1, len(os.sched_getaffinity(0))}),
                        help="the -j values to measure (default: 1 and the number of cores)")
    parser.add_argument("--no-sandbox", action="store_true", help="grade without bubblewrap")
    parser.add_argument("--before", default="main", metavar="REF",
                        help="the commit whose grader is measured beside (default: main)")
    parser.add_argument("--no-before", action="store_true",
                        help="measure this code's grader alone")
    arguments = parser.parse_args()
    extra = ["--no-sandbox"] if arguments.no_sandbox else []

    folder = tempfile.mkdtemp(prefix="pr1_grade-bench-")
    try:
        cache = os.path.join(folder, "cache")
        generated = os.path.join(folder, "submissions")
        generate(generated, arguments.count)
        sample = os.path.join(generated, "learner000")
        graders = [("after", os.path.join(REPOSITORY, "pr1_grade", "pr1_grade"), cache)]
        before_entry = None
        if not arguments.no_before:
            before = os.path.join(folder, "before")
            checkout(arguments.before, before)
            before_cache = os.path.join(folder, "before-cache")
            graders.insert(0, ("before", os.path.join(before, "pr1_grade", "pr1_grade"),
                               before_cache))
            # Its parts, built as its own grader builds them.
            subprocess.run([sys.executable, graders[0][1], "one", sample, "--out",
                            os.path.join(folder, "before-warm-up"), "--cache", before_cache,
                            "--no-sandbox"], check=True, capture_output=True)
            before_entry = glob.glob(os.path.join(before_cache, "runner-*"))[0]
        parts, _ = runner_cache.prepare(cache, COMPILER)
        # Measured before the batches and again after them: a machine whose
        # speed drifts while they run (a shared host, a throttled CPU) then
        # shows in the figures apart too.
        first, compiles = floor_apart(sample, parts, os.path.join(folder, "apart"))
        first_before = before_entry and before_apart(sample, before_entry,
                                                     os.path.join(folder, "apart"))
        results = []
        missed = False
        cores = len(os.sched_getaffinity(0))
        for jobs in arguments.jobs:
            for name, grader, its_cache in graders:
                # Each grading's CPU share is the machine over -j, as the
                # grader's default -j pairs them; a grader from before the
                # share had none, and each compile could take any CPU.
                share = ["--cpus", str(max(1, cores // jobs))] if name == "after" else []
                results.append((name, jobs) + batch(grader, generated,
                                                    os.path.join(folder, "out"), its_cache,
                                                    jobs, extra + share))
        second, _ = floor_apart(sample, parts, os.path.join(folder, "apart"))
        second_before = before_entry and before_apart(sample, before_entry,
                                                      os.path.join(folder, "apart"))

        floor = show_apart("one submission's floor: its %d learner-dependent compiles at once, "
                           "the link, one run" % compiles, first, second)
        whole_before = None
        if first_before and second_before:
            whole_before = show_apart("the same before: the library and the host's main in "
                                      "one compile, the link, one run", first_before,
                                      second_before)
        costs = setup_costs()
        print("one grading's work area and budget (median of %d; %s):"
              % (REPEATS_SETUP, ", ".join(costs["kinds"])))
        print("  area     %7.4f s  (mount, one file, unmount)" % costs["area"])
        print("  budget   %7.4f s  (make the cgroups, set their limits, remove them)"
              % costs["budget"])
        print("batch of %d submissions%s:" % (arguments.count,
                                               " without sandbox" if extra else ""))
        each = {}
        for name, jobs, seconds, graded in results:
            per_submission = seconds / arguments.count
            each[name, jobs] = per_submission
            line = "  %-6s -j %-3d %7.1f s  %6.1f submissions/min  %.3f s each" % (
                name, jobs, seconds, 60 * arguments.count / seconds, per_submission)
            if graded != arguments.count:
                line += "  (only %d graded as their faults say)" % graded
                missed = True
            if jobs == 1 and name == "after":
                ratio = per_submission / floor
                line += "  (%.2f x its floor; target %.2f)" % (ratio, TARGET_RATIO)
                missed = missed or ratio > TARGET_RATIO
                if ("before", 1) in each:
                    against = per_submission / each["before", 1]
                    line += "  (%.2f x before; target %.1f)" % (against, TARGET_AGAINST_BEFORE)
                    missed = missed or against > TARGET_AGAINST_BEFORE
            if jobs == 1 and name == "before" and whole_before:
                line += "  (%.2f x its parts apart)" % (per_submission / whole_before)
            print(line)
        return 1 if missed else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
