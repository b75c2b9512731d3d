"""`pr1_grade gradescope --package ZIP`: the autograder's upload, which
Gradescope unpacks into /autograder/source. At its top, setup.sh (run once
as the container image is made: the system's packages, then the runner's
parts built into the cache that run_autograder names, by grading the
runner's own library, which is no learner's code) and run_autograder (the
shipped one, with the grading options given at the end of its line); in
pr1_grade/, the grader and, in its sources/, the runner's sources that it
builds its judge from, so that the upload needs nothing else of the
repository.
"""

import os
import shlex
import tempfile
import zipfile
from collections.abc import Sequence

from . import runner_cache
from .grader_error import GraderError

SETUP = "setup.sh"
AUTOGRADER = "run_autograder"
PACKAGE = "pr1_grade"
# Where Gradescope unpacks the upload, and the cache that run_autograder names.
SOURCE = "/autograder/source"
CACHE = "/autograder/pr1_cache"


def setup_script(compiler: str, default_compiler: str, memory_check: bool) -> str:
    """setup.sh: the Debian packages that grading needs, then the warm-up
    grading that builds the runner's parts with `compiler`."""
    packages = [compiler if compiler == default_compiler else "g++", "python3", "bubblewrap",
                "util-linux"] + (["valgrind"] if memory_check else [])
    compiler_words = "" if compiler == default_compiler else " --cxx %s" % shlex.quote(compiler)
    return ("#!/bin/sh\n"
            "set -e\n"
            "apt-get update\n"
            "apt-get install -y --no-install-recommends %s\n"
            "# The runner's parts, built once into the cache that run_autograder names:\n"
            "# grading the runner's own library, which is no learner's code, builds them.\n"
            "python3 %s/%s/pr1_grade one %s/%s/%s --out /tmp/pr1-warm-up --cache %s "
            "--no-sandbox%s\n"
            % (" ".join(packages), SOURCE, PACKAGE, SOURCE, PACKAGE,
               runner_cache.PACKAGED_SOURCES, CACHE, compiler_words))


def autograder_script(options: Sequence[str]) -> str:
    """The shipped run_autograder, with `options` at the end of its line."""
    path = os.path.join(os.path.dirname(os.path.realpath(__file__)), AUTOGRADER)
    try:
        with open(path, encoding="utf-8") as shipped:
            text = shipped.read()
    except OSError as error:
        raise GraderError("cannot read '%s': %s" % (path, error.strerror)) from None
    if not options:
        return text
    return text.rstrip("\n") + " " + " ".join(shlex.quote(word) for word in options) + "\n"


def _add(archive: zipfile.ZipFile, name: str, data: bytes, mode: int) -> None:
    entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    entry.external_attr = (0o100000 | mode) << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(entry, data)


def write(path: str, options: Sequence[str], compiler: str, default_compiler: str,
          memory_check: bool) -> None:
    """Writes the upload to the file `path`, whole or not at all; `options`
    go at the end of run_autograder's line. GraderError where it cannot."""
    package = os.path.dirname(os.path.realpath(__file__))
    folder = os.path.dirname(os.path.abspath(path))
    try:
        with tempfile.TemporaryDirectory(prefix="pr1_grade-package-") as scratch:
            sources = os.path.join(scratch, runner_cache.PACKAGED_SOURCES)
            runner_cache.copy_sources(runner_cache.repository(), sources)
            handle, partial = tempfile.mkstemp(prefix=".pr1_grade-package-", dir=folder)
            try:
                with os.fdopen(handle, "wb") as written, \
                        zipfile.ZipFile(written, "w") as archive:
                    _add(archive, SETUP, setup_script(compiler, default_compiler,
                                                      memory_check).encode(), 0o755)
                    _add(archive, AUTOGRADER, autograder_script(options).encode(), 0o755)
                    for name in sorted(os.listdir(package)):
                        if name.endswith(".py") or name in runner_cache.PROGRAMS_OF_PACKAGE:
                            with open(os.path.join(package, name), "rb") as read:
                                _add(archive, "%s/%s" % (PACKAGE, name), read.read(),
                                     0o755 if name in runner_cache.PROGRAMS_OF_PACKAGE else 0o644)
                    for place, folders, names in os.walk(sources):
                        folders.sort()
                        for name in sorted(names):
                            relative = os.path.relpath(os.path.join(place, name), scratch)
                            with open(os.path.join(place, name), "rb") as read:
                                _add(archive, "%s/%s" % (PACKAGE, relative.replace(os.sep, "/")),
                                     read.read(), 0o644)
                os.chmod(partial, 0o644)
                os.replace(partial, path)
            except BaseException:
                os.unlink(partial)
                raise
    except OSError as error:
        raise GraderError("cannot write the autograder's upload '%s': %s"
                          % (path, error.strerror or error)) from None
