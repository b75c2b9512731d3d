"""The runner's own code, compiled once and shared by every submission.

Everything of the runner but its battery (src/main.cpp and test/src/*.cpp
other than test_pr1.cpp) is compiled against the repository's own
contacts headers into runner.a. The battery is not: it declares the
learner's tApiData, whose layout each learner chooses, so it is compiled
with every submission, and the entry keeps a copy of it with the runner's
headers.

An entry is a folder named after a hash of what goes into it (the sources,
the headers they may include, the flags and the compiler's identity), so a
changed source makes a new entry and a folder shared by several machines
serves them all. It is built in a scratch folder and renamed into place
under a lock, so concurrent graders build it once and never see half of it.
"""

import concurrent.futures
import dataclasses
import fcntl
import glob
import hashlib
import os
import shutil
import subprocess
import tempfile

from errors import GraderError

COMPILE_FLAGS = ("-std=c++20", "-O2", "-UNDEBUG")
LINK_FLAGS = ("-static-libstdc++", "-static-libgcc")
ENTRY_POINT = "src/main.cpp"
BATTERY = "test/src/test_pr1.cpp"
ARCHIVE = "runner.a"
BATTERY_FOLDER = "battery"

# What can change the entry: the compiled sources and every header they may
# reach, the repository's contacts headers included.
KEYED_SOURCES = (ENTRY_POINT, "src/*.h", "test/src/*.cpp", "test/src/*.h", "contacts/src/*.h")


def repository():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_cache():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pr1_grade")


@dataclasses.dataclass(frozen=True)
class RunnerParts:
    folder: str

    @property
    def archive(self):
        return os.path.join(self.folder, ARCHIVE)

    @property
    def battery(self):
        return os.path.join(self.folder, BATTERY_FOLDER)


def _compiled_sources(repo):
    """The entry point and every part of test/src but the battery. Other
    sources in src/ belong to special builds (such as a sanitizer's)."""
    parts = glob.glob(os.path.join(repo, "test", "src", "*.cpp"))
    return [os.path.join(repo, ENTRY_POINT)] + sorted(
        path for path in parts if os.path.relpath(path, repo) != BATTERY)


def compiler_identity(compiler):
    try:
        version = subprocess.run([compiler, "--version"], capture_output=True, check=True)
        machine = subprocess.run([compiler, "-dumpmachine"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise GraderError("cannot run the compiler '%s': %s" % (compiler, error)) from None
    return version.stdout + machine.stdout


def cache_key(repo, compiler):
    digest = hashlib.sha256()
    digest.update(compiler_identity(compiler))
    digest.update(" ".join(COMPILE_FLAGS + LINK_FLAGS).encode())
    for pattern in KEYED_SOURCES:
        for path in sorted(glob.glob(os.path.join(repo, pattern))):
            relative = os.path.relpath(path, repo).encode()
            with open(path, "rb") as source:
                content = source.read()
            digest.update(b"%d:%s%d:" % (len(relative), relative, len(content)))
            digest.update(content)
    return digest.hexdigest()[:20]


def _snapshot(repo, folder):
    """Copies the keyed sources into `folder`: the entry is built from the
    very bytes that name it, even while someone edits the repository."""
    for pattern in KEYED_SOURCES:
        for path in glob.glob(os.path.join(repo, pattern)):
            target = os.path.join(folder, os.path.relpath(path, repo))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)


def _build(sources, compiler, folder):
    objects = os.path.join(folder, "objects")
    os.makedirs(objects)
    include = ["-I", os.path.join(sources, "test", "src"),
               "-I", os.path.join(sources, "contacts", "src")]

    def compile_one(source):
        target = os.path.join(objects, os.path.basename(source)[:-len(".cpp")] + ".o")
        done = subprocess.run([compiler, *COMPILE_FLAGS, *include, "-c", source, "-o", target],
                              stdin=subprocess.DEVNULL, capture_output=True)
        return done.returncode, done.stdout + done.stderr, target

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        compiled = list(pool.map(compile_one, _compiled_sources(sources)))
    failures = [output for status, output, _ in compiled if status != 0]
    if failures:
        first = failures[0].decode(errors="replace").strip().splitlines()
        raise GraderError("the runner's own code does not compile (%s)" %
                          (first[0] if first else "no message"))
    done = subprocess.run(["ar", "rcs", os.path.join(folder, ARCHIVE)] +
                          [target for _, _, target in compiled], capture_output=True)
    if done.returncode != 0:
        raise GraderError("cannot archive the runner's parts: %s" %
                          done.stderr.decode(errors="replace").strip())
    shutil.rmtree(objects)

    battery = os.path.join(folder, BATTERY_FOLDER)
    os.makedirs(battery)
    for header in glob.glob(os.path.join(sources, "test", "src", "*.h")):
        shutil.copy(header, battery)
    shutil.copy(os.path.join(sources, BATTERY), battery)
    # The sandbox's user reads the entry, whatever the umask of its builder.
    for path in [folder, battery]:
        os.chmod(path, 0o755)
    for path in [os.path.join(folder, ARCHIVE)] + glob.glob(os.path.join(battery, "*")):
        os.chmod(path, 0o644)


def prepare(cache, compiler, repo=None):
    """The entry for the repository's current sources, and whether this call
    built it."""
    repo = repo or repository()
    name = "runner-" + cache_key(repo, compiler)
    folder = os.path.join(cache, name)
    if os.path.isdir(folder):
        return RunnerParts(folder), False
    try:
        os.makedirs(cache, exist_ok=True)
        lock = open(os.path.join(cache, "runner.lock"), "a")
    except OSError as error:
        raise GraderError("cannot use the cache folder '%s': %s"
                          % (cache, error.strerror)) from None
    with lock:
        # Blocks while another grader builds an entry.
        fcntl.lockf(lock, fcntl.LOCK_EX)
        if os.path.isdir(folder):
            return RunnerParts(folder), False
        scratch = tempfile.mkdtemp(prefix="building-", dir=cache)
        try:
            sources = os.path.join(scratch, "sources")
            _snapshot(repo, sources)
            folder = os.path.join(cache, "runner-" + cache_key(sources, compiler))
            if os.path.isdir(folder):
                return RunnerParts(folder), False
            _build(sources, compiler, scratch)
            shutil.rmtree(sources)
            os.rename(scratch, folder)
        except OSError as error:
            raise GraderError("cannot build the runner's parts in '%s': %s"
                              % (cache, error)) from None
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return RunnerParts(folder), True


def submission_build_command(compiler, parts_folder, library_folder, sources, output):
    """Compiles the learner's library with the battery and links the runner's
    archive whole, so that every part of the runner is this repository's even
    where the library defines a symbol of the same name."""
    battery = os.path.join(parts_folder, BATTERY_FOLDER)
    # The runner's headers are searched first; api.h, csv.h and error.h exist
    # only in the learner's folder.
    return [compiler, *COMPILE_FLAGS, "-I", battery, "-I", library_folder, *sources,
            os.path.join(battery, os.path.basename(BATTERY)),
            "-Wl,--whole-archive", os.path.join(parts_folder, ARCHIVE), "-Wl,--no-whole-archive",
            *LINK_FLAGS, "-o", output]
