"""The runner's own code, compiled once and shared by every submission.

A cache entry holds, built from this repository alone and never against a
learner's headers:
- pr1_runner, the judge: src/main.cpp, every test/src/*.cpp, every source
  of runner/ and every contacts/src/*.cpp, against the repository's own
  headers. It runs the
  battery outside the learner's sandbox and writes every results file.
- host.a, the store host's parts that no learner header shapes (the
  messages, the serving loop, the memory checks), compiled against
  runner/ alone, so that one of them reaching for a contacts header fails
  here and not in a submission's build.
- host/, what a submission's build compiles with the learner's library:
  src/store_host.cpp, and in host/include/ the headers of runner/ in their
  folders. It holds no contacts header: api.h, csv.h and error.h come from
  the learner, whose tApiData the host declares.

An entry is a folder named after a hash of what goes into it (the sources,
the headers they may include, the flags, the entry's layout and the
compiler's identity), so a changed source makes a new entry and a folder
shared by several machines serves them all. It is built in a scratch
folder, from a snapshot of exactly the hashed files, and renamed into place
under a lock, so concurrent graders build it once and never see half of it.

The judge runs the entry's pr1_runner as the grading user, and every
store host links its parts: the grader uses a cache folder only when that
user owns it, it is no link, and no one else may write to it (nor to the
entry it uses), so that no other user can plant a judge of their own.
"""

import concurrent.futures
import dataclasses
import fcntl
import glob
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
from collections.abc import Sequence
from typing import Optional

from .grader_error import GraderError

COMPILE_FLAGS = ("-std=c++20", "-O2", "-UNDEBUG")
LINK_FLAGS = ("-static-libstdc++", "-static-libgcc")
ENTRY_POINT = "src/main.cpp"
HOST_MAIN = "src/store_host.cpp"
# The host's parts that the learner's headers do not shape.
HOST_PARTS = ("runner/host/protocol.cpp", "runner/host/serve.cpp", "runner/memory/sanitizer.cpp",
              "runner/memory/check.cpp")

JUDGE = "pr1_runner"
HOST_ARCHIVE = "host.a"
HOST_FOLDER = "host"
# Changes whenever the entry's content or the way it is built changes in a
# way that the sources do not show.
LAYOUT = b"judge, host archive and host sources, 3"

# What can change the entry: the compiled sources and every header they may
# reach. src/ holds other sources for special builds (a sanitizer's options),
# which are neither compiled nor keyed.
KEYED_SOURCES = (ENTRY_POINT, HOST_MAIN, "src/*.h", "test/src/*.cpp", "test/src/*.h",
                 "runner/*.cpp", "runner/*.h", "runner/*/*.cpp", "runner/*/*.h",
                 "contacts/src/*.cpp", "contacts/src/*.h")
# The runner's headers, which the host's main may include.
RUNNER_HEADERS = ("runner/*.h", "runner/*/*.h")
# Where host/ keeps them, in their folders.
HOST_INCLUDE = "include"


def repository() -> str:
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_cache() -> str:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pr1_grade")


@dataclasses.dataclass(frozen=True)
class RunnerParts:
    folder: str

    @property
    def judge(self) -> str:
        return os.path.join(self.folder, JUDGE)


def _judge_sources(repo: str) -> list[str]:
    sources = glob.glob(os.path.join(repo, "test", "src", "*.cpp")) + \
        glob.glob(os.path.join(repo, "runner", "*.cpp")) + \
        glob.glob(os.path.join(repo, "runner", "*", "*.cpp")) + \
        glob.glob(os.path.join(repo, "contacts", "src", "*.cpp"))
    return [os.path.join(repo, ENTRY_POINT)] + sorted(sources)


def compiler_identity(compiler: str) -> bytes:
    try:
        version = subprocess.run([compiler, "--version"], capture_output=True, check=True)
        machine = subprocess.run([compiler, "-dumpmachine"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise GraderError("cannot run the compiler '%s': %s" % (compiler, error)) from None
    return version.stdout + machine.stdout


def finds_valgrind_header(compiler: str) -> bool:
    """Whether `compiler` finds valgrind's <valgrind/memcheck.h>: the host's
    parts only know memcheck when it was there as they were compiled."""
    probe = b"#if __has_include(<valgrind/memcheck.h>)\nfound\n#endif\n"
    try:
        done = subprocess.run([compiler, "-E", "-P", "-x", "c++", "-"], input=probe,
                              capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise GraderError("cannot run the compiler '%s': %s" % (compiler, error)) from None
    return b"found" in done.stdout.split()


def cache_key(repo: str, compiler: str) -> str:
    digest = hashlib.sha256()
    digest.update(LAYOUT)
    digest.update(compiler_identity(compiler))
    # An entry made where valgrind's header was missing has hosts that
    # memcheck cannot question; it is not the one of a machine that has it.
    digest.update(b"valgrind header: %d" % finds_valgrind_header(compiler))
    digest.update(" ".join(COMPILE_FLAGS + LINK_FLAGS).encode())
    for pattern in KEYED_SOURCES:
        for path in sorted(glob.glob(os.path.join(repo, pattern))):
            relative = os.path.relpath(path, repo).encode()
            with open(path, "rb") as source:
                content = source.read()
            digest.update(b"%d:%s%d:" % (len(relative), relative, len(content)))
            digest.update(content)
    return digest.hexdigest()[:20]


def _snapshot(repo: str, folder: str) -> None:
    """Copies the keyed sources into `folder`: the entry is built from the
    very bytes that name it, even while someone edits the repository."""
    for pattern in KEYED_SOURCES:
        for path in glob.glob(os.path.join(repo, pattern)):
            target = os.path.join(folder, os.path.relpath(path, repo))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)


def _failure(what: str, output: bytes) -> GraderError:
    first = output.decode(errors="replace").strip().splitlines()
    return GraderError("%s (%s)" % (what, first[0] if first else "no message"))


def _run(command: Sequence[str], what: str) -> None:
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        raise _failure(what, done.stdout + done.stderr)


def _build(sources: str, compiler: str, folder: str) -> None:
    objects = os.path.join(folder, "objects")
    os.makedirs(os.path.join(objects, "judge"))
    os.makedirs(os.path.join(objects, "host"))
    judge_include = ["-I", os.path.join(sources, "src"), "-I", os.path.join(sources, "test", "src"),
                     "-I", os.path.join(sources, "runner"),
                     "-I", os.path.join(sources, "contacts", "src")]
    host_include = ["-I", os.path.join(sources, "runner")]
    work = [(source, judge_include, "judge") for source in _judge_sources(sources)] + \
        [(os.path.join(sources, part), host_include, "host") for part in HOST_PARTS]

    def compile_one(job: tuple[str, list[str], str]) -> tuple[int, bytes, str, str]:
        source, include, kind = job
        name = os.path.relpath(source, sources).replace(os.sep, "_")[:-len(".cpp")] + ".o"
        target = os.path.join(objects, kind, name)
        done = subprocess.run([compiler, *COMPILE_FLAGS, *include, "-c", source, "-o", target],
                              stdin=subprocess.DEVNULL, capture_output=True)
        return done.returncode, done.stdout + done.stderr, target, kind

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        compiled = list(pool.map(compile_one, work))
    failures = [output for status, output, _, _ in compiled if status != 0]
    if failures:
        raise _failure("the runner's own code does not compile", failures[0])

    _run([compiler, *[target for _, _, target, kind in compiled if kind == "judge"],
          *LINK_FLAGS, "-o", os.path.join(folder, JUDGE)], "cannot link the judge")
    _run(["ar", "rcs", os.path.join(folder, HOST_ARCHIVE),
          *[target for _, _, target, kind in compiled if kind == "host"]],
         "cannot archive the host's parts")
    shutil.rmtree(objects)

    host = os.path.join(folder, HOST_FOLDER)
    include = os.path.join(host, HOST_INCLUDE)
    os.makedirs(include)
    folders = [folder, host, include]
    files = [os.path.join(folder, HOST_ARCHIVE)]
    runner = os.path.join(sources, "runner")
    for pattern in RUNNER_HEADERS:
        for header in glob.glob(os.path.join(sources, pattern)):
            target = os.path.join(include, os.path.relpath(header, runner))
            if not os.path.isdir(os.path.dirname(target)):
                os.makedirs(os.path.dirname(target))
                folders.append(os.path.dirname(target))
            shutil.copy(header, target)
            files.append(target)
    shutil.copy(os.path.join(sources, HOST_MAIN), host)
    files.append(os.path.join(host, os.path.basename(HOST_MAIN)))
    # The sandbox's user reads the entry, whatever the umask of its builder.
    for path in folders + [os.path.join(folder, JUDGE)]:
        os.chmod(path, 0o755)
    for path in files:
        os.chmod(path, 0o644)


def untrusted(path: str) -> str:
    """Why the folder `path` may not be trusted by this user, or "" (also
    when there is nothing there yet)."""
    try:
        info = os.lstat(path)
    except FileNotFoundError:
        return ""
    except OSError as error:
        return error.strerror
    if stat.S_ISLNK(info.st_mode):
        return "it is a link"
    if not stat.S_ISDIR(info.st_mode):
        return "it is not a folder"
    if info.st_uid != os.geteuid():
        return "it belongs to uid %d, not to this user (uid %d)" % (info.st_uid, os.geteuid())
    if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "others may write to it (mode %04o)" % stat.S_IMODE(info.st_mode)
    return ""


def _refuse_untrusted(path: str) -> None:
    why = untrusted(path)
    if why:
        raise GraderError("refusing the cache folder '%s': %s (give --cache a folder of your "
                          "own that only you can write)" % (path, why))


def prepare(cache: str, compiler: str, repo: Optional[str] = None) -> tuple["RunnerParts", bool]:
    """The entry for the repository's current sources, and whether this call
    built it."""
    repo = repo or repository()
    _refuse_untrusted(cache)
    name = "runner-" + cache_key(repo, compiler)
    folder = os.path.join(cache, name)
    if os.path.isdir(folder):
        _refuse_untrusted(folder)
        return RunnerParts(folder), False
    try:
        os.makedirs(os.path.dirname(os.path.abspath(cache)), exist_ok=True)
        try:
            os.mkdir(cache, 0o755)
        except FileExistsError:
            pass  # another grader's, or made by its user: judged below
        else:
            # Others may read it, whatever the umask: the sandboxes' users
            # read the entry.
            os.chmod(cache, 0o755)
        _refuse_untrusted(cache)
        lock = open(os.path.join(cache, "runner.lock"), "a")
    except OSError as error:
        raise GraderError("cannot use the cache folder '%s': %s"
                          % (cache, error.strerror)) from None
    with lock:
        # Blocks while another grader builds an entry. A network file system
        # mounted without locks refuses (ENOLCK): say so, since two graders
        # could otherwise build over each other.
        try:
            fcntl.lockf(lock, fcntl.LOCK_EX)
        except OSError as error:
            raise GraderError("cannot lock the cache folder '%s': %s (build its entry once "
                              "with 'pr1_grade one', or use a cache on a local disk)"
                              % (cache, error.strerror)) from None
        if os.path.isdir(folder):
            _refuse_untrusted(folder)
            return RunnerParts(folder), False
        scratch = tempfile.mkdtemp(prefix="building-", dir=cache)
        try:
            sources = os.path.join(scratch, "sources")
            _snapshot(repo, sources)
            folder = os.path.join(cache, "runner-" + cache_key(sources, compiler))
            if os.path.isdir(folder):
                _refuse_untrusted(folder)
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


def host_build_command(compiler: str, parts_folder: str, library_folder: str,
                       sources: Sequence[str], output: str) -> list[str]:
    """Compiles the learner's library with the host's main and links the
    host's archive whole, so that its parts are this repository's even where
    the library defines a symbol of the same name (the link then fails).
    `parts_folder` is the entry as the build sees it."""
    host = os.path.join(parts_folder, HOST_FOLDER)
    # The runner's headers are searched first; api.h, csv.h and error.h exist
    # only in the learner's folder.
    return [compiler, *COMPILE_FLAGS, "-I", os.path.join(host, HOST_INCLUDE), "-I",
            library_folder, *sources,
            os.path.join(host, os.path.basename(HOST_MAIN)),
            "-Wl,--whole-archive", os.path.join(parts_folder, HOST_ARCHIVE),
            "-Wl,--no-whole-archive", *LINK_FLAGS, "-o", output]
