#!/usr/bin/env python3
"""Benchmark of `cmake --workflow --preset check`: the whole workflow from
clean build folders, in a copy of the repository, and what the valgrind
pass costs a run: the plain runner with the complete store's host program,
with and without valgrind's memcheck around it (median of REPEATS runs
each), with the options that the check workflow gives valgrind. Also the
deep section's time over the complete store (PR1_DEEP=yes, the default
budget): a run with it against a run without, in forked store hosts.

    python3 bench/check/check_bench.py [--repeats 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
PARTS = ["CMakeLists.txt", "CMakePresets.json", "cmake", "src", "test", "runner", "contacts", "tests"]
VALGRIND = ["valgrind", "-q", "--tool=memcheck", "--track-origins=yes", "--leak-check=no",
            "--error-limit=no"]


def timed(command, **options):
    started = time.monotonic()
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **options)
    return time.monotonic() - started


def copy_repository(target):
    for part in PARTS:
        source = os.path.join(REPOSITORY, part)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(target, part),
                            ignore=shutil.ignore_patterns("build*", "__pycache__"))
        else:
            shutil.copy(source, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    arguments = parser.parse_args()
    missing = [tool for tool in ("clang++-14", "valgrind", "cmake") if shutil.which(tool) is None]
    if missing:
        print("check_bench: needs %s" % ", ".join(missing), file=sys.stderr)
        return 2

    folder = tempfile.mkdtemp(prefix="pr1_check-bench-")
    try:
        copy = os.path.join(folder, "repository")
        os.makedirs(copy)
        copy_repository(copy)
        workflow = timed(["cmake", "--workflow", "--preset", "check"], cwd=copy)
        again = timed(["cmake", "--build", "--preset", "check"], cwd=copy)

        # The complete store's host, built as the valgrind pass builds the
        # learner's: the plain Debug build.
        plain = os.path.join(folder, "plain")
        subprocess.run(["cmake", "-S", copy, "-B", plain, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Debug", "-DPR1_BUILD_TESTS=ON"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", plain, "--target", "pr1_runner",
                        "pr1_store_host_complete", "pr1_runner_complete"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        host = os.path.join(plain, "tests", "e2e", "pr1_store_host_complete")
        launcher = os.path.join(folder, "valgrind_host")
        with open(launcher, "w") as script:
            script.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(VALGRIND), host))
        os.chmod(launcher, 0o755)
        work = os.path.join(folder, "work")
        os.makedirs(work)
        runner = [os.path.join(plain, "pr1_runner"), "--no-wait"]
        env = dict(os.environ, PR1_TIMEOUT="60")
        bare = [timed(runner, cwd=work, env=dict(env, PR1_STORE_HOST=host))
                for _ in range(arguments.repeats)]
        checked = [timed(runner, cwd=work, env=dict(env, PR1_STORE_HOST=launcher))
                   for _ in range(arguments.repeats)]
        complete = [os.path.join(plain, "tests", "e2e", "pr1_runner_complete"), "--no-wait"]
        battery = [timed(complete, cwd=work) for _ in range(arguments.repeats)]
        deep = [timed(complete, cwd=work, env=dict(os.environ, PR1_DEEP="yes"))
                for _ in range(arguments.repeats)]

        print("cmake --workflow --preset check, from clean build folders: %.1f s" % workflow)
        print("  again, both passes only (cmake --build --preset check): %.1f s" % again)
        print("one run over the complete store, median of %d:" % arguments.repeats)
        print("  store host program          %7.3f s" % statistics.median(bare))
        print("  the same under memcheck     %7.3f s  (%.0f times)" % (
            statistics.median(checked), statistics.median(checked) / statistics.median(bare)))
        print("the complete store's run, median of %d:" % arguments.repeats)
        print("  the battery alone           %7.3f s" % statistics.median(battery))
        print("  with PR1_DEEP=yes           %7.3f s  (the deep section: %.3f s; target: 2 s)" % (
            statistics.median(deep), statistics.median(deep) - statistics.median(battery)))
        return 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
