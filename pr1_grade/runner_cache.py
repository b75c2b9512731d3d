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
  src/store_host.cpp, and in host/include/ the two headers of runner/ that
  it includes (host/records.h, the adapter of the library's records, and
  host/adapter.h, what it adapts them to). It holds no contacts header:
  api.h, csv.h and error.h come from the learner, whose tApiData the host
  declares.
- library/, the repository's own contacts/src/*.cpp compiled once, as a
  submission's build compiles a source of its library (the same flags,
  the same search path, the same relative name), and library/manifest.json,
  which names for each object its source and every header that the
  compiler's dependency output listed, with the digests of the library's
  own. A submission whose source and those headers are the repository's
  bytes links that object instead of compiling it (host_build).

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

An entry proves itself before each use: its ENTRY_MANIFEST, written last,
names what it was built from and each of its files with its size, mode and
sha256. An entry that differs from it (a file missing, truncated, changed,
unreadable, one too many, a link) is rebuilt under the cache's lock; a
file that another user owns, or that others may write, is refused, since
it may be a judge planted there. A build that was killed leaves only its
scratch folder (building-*), which the next build removes under the lock;
its compilers die with the builder.
"""

import concurrent.futures
import dataclasses
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
from collections.abc import Callable, Sequence
from typing import Optional

from . import lifetime
from . import version
from .grader_error import GraderError

COMPILE_FLAGS = ("-std=c++20", "-O2", "-UNDEBUG")
# The judge is linked fully static: no loader at its start. A store host
# keeps the C library shared (the C++ runtime in): valgrind's memcheck
# replaces that library's malloc, and a static host, over 1 MiB, would not
# fit the smallest --file-size that its build must write it within; the
# start that a static host saves (about 0.4 ms a run) is nothing beside its
# build.
LINK_FLAGS = ("-static",)
HOST_LINK_FLAGS = ("-static-libstdc++", "-static-libgcc")
ENTRY_POINT = "src/main.cpp"
HOST_MAIN = "src/store_host.cpp"
# The host's parts that the learner's headers do not shape.
HOST_PARTS = ("runner/host/adapted.cpp", "runner/host/adapter.cpp", "runner/host/protocol.cpp",
              "runner/host/serve.cpp", "runner/memory/sanitizer.cpp", "runner/memory/check.cpp")

JUDGE = "pr1_runner"
HOST_ARCHIVE = "host.a"
HOST_FOLDER = "host"
# The repository's library objects and their manifest, in the entry.
LIBRARY_OBJECTS = "library"
MANIFEST = "manifest.json"
# Changes whenever the entry's content or the way it is built changes in a
# way that the sources do not show.
LAYOUT = b"judge, host archive, host sources, library objects and version, entry manifest, 8"
# Each file of an entry with its size, mode and sha256, and what the entry
# was built from: written last, checked before each use.
ENTRY_MANIFEST = "entry.json"
SCRATCH_PREFIXES = ("building-", "damaged-")

# What can change the entry: the compiled sources and every header they may
# reach. src/ holds other sources for special builds (a sanitizer's options),
# which are neither compiled nor keyed.
KEYED_SOURCES = (ENTRY_POINT, HOST_MAIN, "src/*.h", "test/src/*.cpp", "test/src/*.h",
                 "runner/*.cpp", "runner/*.h", "runner/*/*.cpp", "runner/*/*.h",
                 "contacts/src/*.cpp", "contacts/src/*.h")
# The runner's headers that the host's main includes: all of the runner that
# a submission's build sees.
HOST_HEADERS = ("runner/host/adapter.h", "runner/host/records.h")
# Where host/ keeps them, in their folders.
HOST_INCLUDE = "include"
# The library's folder as a submission's build names it, relative to the
# folder it compiles in: compiled with that name, the repository's objects
# are byte for byte what the build would make of the same files, the
# expansion of __FILE__ in an assertion included.
BUILD_LIBRARY = "library"


# The copy of the runner's sources that an installed package carries in its
# own folder; a checkout has them in the folder above the package.
PACKAGED_SOURCES = "sources"
# The package's files that are programs: they keep their execute bits where
# it is installed.
PROGRAMS_OF_PACKAGE = ("pr1_grade", "run_autograder")
# The file of an entry that names the version of its judge.
ENTRY_VERSION = version.VERSION_FILE
INSTALL_HINT = ("install the grader with 'cmake --install BUILD --prefix PREFIX' or "
                "'python3 -m pip install --no-build-isolation .' from the repository, or run "
                "pr1_grade/pr1_grade in a checkout")


def repository() -> str:
    """The folder of the runner's sources that this grader builds its judge
    from: its package's own copy, or the checkout that holds the package.
    Links to the package's files are followed, so a link to the command
    finds the folder of the file it names. GraderError where neither holds
    them (a grader copied away without its parts)."""
    package = os.path.dirname(os.path.realpath(__file__))
    for folder in (os.path.join(package, PACKAGED_SOURCES), os.path.dirname(package)):
        if os.path.isfile(os.path.join(folder, ENTRY_POINT)):
            return folder
    raise GraderError("the runner's sources are not beside the grader (no %s in '%s' nor %s "
                      "in '%s'): %s" % (PACKAGED_SOURCES, package, ENTRY_POINT,
                                        os.path.dirname(package), INSTALL_HINT))


def grader_version() -> str:
    """This grader's version: its sources', which its judge is built from."""
    return version.of(repository())


def runner_version() -> str:
    """The version of the judge that this grader builds: its sources'."""
    return version.of(repository())


def copy_sources(repo: str, target: str) -> None:
    """Copies the runner's sources that the grader compiles and keys from
    the checkout `repo` into the folder `target`, with the version in a
    file of its own: what an installed grader carries."""
    _snapshot(repo, target)


def default_cache() -> str:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "pr1_grade")


@dataclasses.dataclass(frozen=True)
class LibraryObject:
    """One of the repository's library objects, as the manifest names it."""
    source: str  # the source's name in the library folder, such as "csv.cpp"
    digest: str  # the source's sha256
    headers: dict[str, str]  # each library header it includes: name -> sha256
    # The names (without folder) of the other headers it includes: the
    # system's, which a learner's header of the same name could hide.
    elsewhere: tuple[str, ...]
    object_file: str  # its name in the entry's library/
    object_digest: str  # the object's sha256

    def to_json(self) -> dict[str, object]:
        return {"source": self.source, "sha256": self.digest, "headers": dict(self.headers),
                "elsewhere": list(self.elsewhere), "object": self.object_file,
                "object_sha256": self.object_digest}

    @classmethod
    def from_json(cls, document: dict[str, object]) -> "LibraryObject":
        headers = document["headers"]
        elsewhere = document["elsewhere"]
        assert isinstance(headers, dict) and isinstance(elsewhere, list)
        return cls(source=str(document["source"]), digest=str(document["sha256"]),
                   headers={str(name): str(digest) for name, digest in headers.items()},
                   elsewhere=tuple(str(name) for name in elsewhere),
                   object_file=str(document["object"]),
                   object_digest=str(document["object_sha256"]))


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@dataclasses.dataclass(frozen=True)
class RunnerParts:
    folder: str

    @property
    def judge(self) -> str:
        return os.path.join(self.folder, JUDGE)

    @property
    def version(self) -> str:
        """The version that the entry's judge was compiled with."""
        return version.of(self.folder)

    def library_objects(self) -> list[LibraryObject]:
        """The repository's library objects, as the entry's manifest lists them."""
        path = os.path.join(self.folder, LIBRARY_OBJECTS, MANIFEST)
        try:
            with open(path, "rb") as manifest:
                document = json.load(manifest)
            return [LibraryObject.from_json(entry) for entry in document["objects"]]
        except (OSError, ValueError, KeyError, TypeError, AssertionError) as error:
            raise GraderError("cannot read the cache's manifest '%s': %s" % (path, error)) \
                from None


def _judge_sources(repo: str) -> list[str]:
    sources = glob.glob(os.path.join(repo, "test", "src", "*.cpp")) + \
        glob.glob(os.path.join(repo, "runner", "*.cpp")) + \
        glob.glob(os.path.join(repo, "runner", "*", "*.cpp")) + \
        glob.glob(os.path.join(repo, "contacts", "src", "*.cpp"))
    return [os.path.join(repo, ENTRY_POINT)] + sorted(sources)


# What the compiler is asked of itself for an entry's key: who it is, for
# which machine, and whether it finds valgrind's <valgrind/memcheck.h> (the
# host's parts only know memcheck when it was there as they were compiled).
_VERSION_QUESTION = ["--version"]
_MACHINE_QUESTION = ["-dumpmachine"]
_VALGRIND_QUESTION = ["-E", "-P", "-x", "c++", "-"]
_VALGRIND_PROBE = b"#if __has_include(<valgrind/memcheck.h>)\nfound\n#endif\n"


def _answers(compiler: str, questions: Sequence[tuple[list[str], bytes]]) -> list[bytes]:
    """The standard output of `compiler` run with each of `questions`
    (arguments, standard input), all at once: each grading asks them."""
    running: list["subprocess.Popen[bytes]"] = []
    try:
        for arguments, _ in questions:
            running.append(subprocess.Popen([compiler] + arguments, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        answers = []
        for process, (arguments, given) in zip(running, questions):
            out, _ = process.communicate(given)
            if process.returncode != 0:
                raise GraderError("cannot run the compiler '%s': '%s' ended with status %d"
                                  % (compiler, " ".join([compiler] + arguments),
                                     process.returncode))
            answers.append(out)
        return answers
    except OSError as error:
        raise GraderError("cannot run the compiler '%s': %s" % (compiler, error)) from None
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.wait()


def finds_valgrind_header(compiler: str) -> bool:
    """Whether `compiler` finds valgrind's <valgrind/memcheck.h>."""
    found, = _answers(compiler, [(_VALGRIND_QUESTION, _VALGRIND_PROBE)])
    return b"found" in found.split()


def cache_key(repo: str, compiler: str) -> str:
    digest = hashlib.sha256()
    digest.update(LAYOUT)
    version_text, machine, valgrind = _answers(compiler, [
        (_VERSION_QUESTION, b""), (_MACHINE_QUESTION, b""), (_VALGRIND_QUESTION, _VALGRIND_PROBE)])
    digest.update(version_text + machine)
    # An entry made where valgrind's header was missing has hosts that
    # memcheck cannot question; it is not the one of a machine that has it.
    digest.update(b"valgrind header: %d" % (b"found" in valgrind.split()))
    digest.update(b"version: %s" % version.of(repo).encode())
    digest.update(" ".join(COMPILE_FLAGS + LINK_FLAGS + HOST_LINK_FLAGS).encode())
    for pattern in KEYED_SOURCES:
        for path in sorted(glob.glob(os.path.join(repo, pattern))):
            relative = os.path.relpath(path, repo).encode()
            with open(path, "rb") as source:
                content = source.read()
            digest.update(b"%d:%s%d:" % (len(relative), relative, len(content)))
            digest.update(content)
    return digest.hexdigest()[:20]


def _snapshot(repo: str, folder: str) -> None:
    """Copies the keyed sources and the version into `folder`: the entry is
    built from the very bytes that name it, even while someone edits the
    repository."""
    for pattern in KEYED_SOURCES:
        for path in glob.glob(os.path.join(repo, pattern)):
            target = os.path.join(folder, os.path.relpath(path, repo))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(path, target)
    with open(os.path.join(folder, version.VERSION_FILE), "w", encoding="ascii") as kept:
        kept.write(version.of(repo) + "\n")


def _failure(what: str, output: bytes) -> GraderError:
    first = output.decode(errors="replace").strip().splitlines()
    return GraderError("%s (%s)" % (what, first[0] if first else "no message"))


# A compile in a pid namespace of its own, whose first process the kernel
# kills when unshare dies: the compiler driver's own children (the compiler
# proper, the assembler) die with it, which a parent-death signal of the
# driver alone would leave running. As root directly, otherwise in a user
# namespace that keeps this user's uid.
_OWN_PIDS = ("unshare", "--pid", "--fork", "--kill-child=SIGKILL", "--")
_OWN_PIDS_AS_USER = ("unshare", "--user", "--map-current-user", "--pid", "--fork",
                     "--kill-child=SIGKILL", "--")


def _own_pids_words() -> tuple[str, ...]:
    """The words that start a command in a pid namespace of its own, or
    none where this machine makes none."""
    for words in (_OWN_PIDS,) if os.geteuid() == 0 else (_OWN_PIDS_AS_USER,):
        try:
            done = subprocess.run(list(words) + ["true"], stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if done.returncode == 0:
            return words
    return ()


class _Compilers:
    """The compilers of one build: each dies with the builder, however it
    ends, with every process it started (in a pid namespace of its own,
    where the machine makes one), and is killed when the build ends early."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.running: set["subprocess.Popen[bytes]"] = set()
        self.stopped = False
        self.prefix = _own_pids_words()

    def run(self, command: Sequence[str], cwd: Optional[str] = None) -> tuple[int, bytes]:
        with self.lock:
            if self.stopped:
                return -signal.SIGKILL, b"stopped"
            process = subprocess.Popen(list(self.prefix) + list(command),
                                       stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       cwd=cwd, start_new_session=True,
                                       preexec_fn=lifetime.dies_with_parent(signal.SIGKILL))
            self.running.add(process)
        try:
            output, _ = process.communicate()
        finally:
            with self.lock:
                self.running.discard(process)
        return process.returncode, output

    def stop(self) -> None:
        """Kills every compile that runs, and what it started, and starts no more."""
        with self.lock:
            self.stopped = True
            for process in self.running:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass


def _run(compilers: _Compilers, command: Sequence[str], what: str) -> None:
    status, output = compilers.run(command)
    if status != 0:
        raise _failure(what, output)


def _dependencies(text: str) -> list[str]:
    """The prerequisites of the one rule of a dependency file that the
    compiler wrote (-MD), its source first; a space in a path is escaped."""
    rule = text.replace("\\\n", " ")
    words = re.findall(r"(?:\\.|[^\s\\])+", rule[rule.index(": ") + 2:])
    return [re.sub(r"\\(.)", r"\1", word) for word in words]


def _library_object(source: str, library: str, dependencies: list[str],
                    object_path: str) -> LibraryObject:
    """The manifest's entry of the object `object_path`, compiled from the
    library folder `library`'s `source` with the headers `dependencies`
    (as the dependency file names them, relative to the folder above
    `library`)."""
    headers = {}
    elsewhere = set()
    for header in dependencies[1:]:
        folder, name = os.path.split(header)
        if folder == BUILD_LIBRARY:
            with open(os.path.join(library, name), "rb") as read:
                headers[name] = sha256(read.read())
        else:
            elsewhere.add(name)
    with open(os.path.join(library, source), "rb") as read:
        digest = sha256(read.read())
    with open(object_path, "rb") as read:
        object_digest = sha256(read.read())
    return LibraryObject(source=source, digest=digest, headers=headers,
                         elsewhere=tuple(sorted(elsewhere)),
                         object_file=os.path.basename(object_path),
                         object_digest=object_digest)


def library_compile_command(compiler: str, host_include: str, source: str,
                            output: str) -> list[str]:
    """How a source of the library folder (BUILD_LIBRARY, relative to the
    working directory) is compiled, in the cache and in a submission's
    build alike; `host_include` is the entry's host/include as the
    compiler sees it."""
    return [compiler, *COMPILE_FLAGS, "-I", host_include, "-I", BUILD_LIBRARY, "-c",
            os.path.join(BUILD_LIBRARY, source), "-o", output]


def _build(sources: str, compiler: str, folder: str) -> None:
    compilers = _Compilers()
    try:
        _build_with(compilers, sources, compiler, folder)
    except BaseException:
        compilers.stop()
        raise


def _build_with(compilers: _Compilers, sources: str, compiler: str, folder: str) -> None:
    host = os.path.join(folder, HOST_FOLDER)
    include = os.path.join(host, HOST_INCLUDE)
    runner = os.path.join(sources, "runner")
    for header in HOST_HEADERS:
        target = os.path.join(include, os.path.relpath(os.path.join(sources, header), runner))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(os.path.join(sources, header), target)
    shutil.copy(os.path.join(sources, HOST_MAIN), host)

    objects = os.path.join(folder, "objects")
    os.makedirs(os.path.join(objects, "judge"))
    os.makedirs(os.path.join(objects, "host"))
    # The library as a submission's build lays it out: its folder named
    # BUILD_LIBRARY in the folder that the compiler runs in.
    staged = os.path.join(objects, "staged")
    library = os.path.join(staged, BUILD_LIBRARY)
    shutil.copytree(os.path.join(sources, "contacts", "src"), library)
    library_objects = os.path.join(folder, LIBRARY_OBJECTS)
    os.makedirs(library_objects)

    judge_include = ["-I", os.path.join(sources, "src"), "-I", os.path.join(sources, "test", "src"),
                     "-I", os.path.join(sources, "runner"),
                     "-I", os.path.join(sources, "contacts", "src")]
    host_include = ["-I", os.path.join(sources, "runner")]
    runner_version = version.of(sources)
    # A string literal, as CMake passes it: no shell reads this word.
    judge_define = '-DPR1_VERSION="%s"' % runner_version
    work: list[tuple[list[str], str, str]] = []
    for source in _judge_sources(sources):
        name = os.path.relpath(source, sources).replace(os.sep, "_")[:-len(".cpp")] + ".o"
        target = os.path.join(objects, "judge", name)
        work.append(([compiler, *COMPILE_FLAGS, judge_define, *judge_include, "-c", source,
                      "-o", target], target, "judge"))
    for part in HOST_PARTS:
        name = part.replace("/", "_")[:-len(".cpp")] + ".o"
        target = os.path.join(objects, "host", name)
        work.append(([compiler, *COMPILE_FLAGS, *host_include, "-c", os.path.join(sources, part),
                      "-o", target], target, "host"))
    for source in sorted(os.listdir(library)):
        if source.endswith(".cpp"):
            target = os.path.join(library_objects, source[:-len(".cpp")] + ".o")
            work.append((library_compile_command(compiler, include, source, target) +
                         ["-MD", "-MF", os.path.join(objects, source + ".d")], target, source))

    def compile_one(job: tuple[list[str], str, str]) -> tuple[int, bytes]:
        command, _, kind = job
        return compilers.run(command, cwd=staged if kind not in ("judge", "host") else None)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1)
    try:
        compiled = list(pool.map(compile_one, work))
    except BaseException:
        compilers.stop()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
    failures = [output for status, output in compiled if status != 0]
    if failures:
        raise _failure("the runner's own code does not compile", failures[0])

    _run(compilers, [compiler, *[target for _, target, kind in work if kind == "judge"],
          *LINK_FLAGS, "-o", os.path.join(folder, JUDGE)], "cannot link the judge")
    _run(compilers, ["ar", "rcs", os.path.join(folder, HOST_ARCHIVE),
          *[target for _, target, kind in work if kind == "host"]],
         "cannot archive the host's parts")
    manifest = []
    for _, target, source in work:
        if source in ("judge", "host"):
            continue
        with open(os.path.join(objects, source + ".d")) as rule:
            dependencies = _dependencies(rule.read())
        manifest.append(_library_object(source, library, dependencies, target).to_json())
    manifest_path = os.path.join(library_objects, MANIFEST)
    with open(manifest_path, "w") as written:
        json.dump({"compile": library_compile_command(compiler, "HOST_INCLUDE", "SOURCE",
                                                      "OBJECT"),
                   "objects": manifest}, written, indent=2)
        written.write("\n")
    shutil.rmtree(objects)
    with open(os.path.join(folder, ENTRY_VERSION), "w", encoding="ascii") as kept:
        kept.write(runner_version + "\n")

    # The sandbox's user reads the entry, whatever the umask of its builder.
    for place, _, names in os.walk(folder):
        os.chmod(place, 0o755)
        for name in names:
            os.chmod(os.path.join(place, name), 0o755 if name == JUDGE else 0o644)


def _file_record(path: str) -> dict[str, object]:
    info = os.lstat(path)
    with open(path, "rb") as read:
        digest = sha256(read.read())
    return {"size": info.st_size, "mode": "%04o" % stat.S_IMODE(info.st_mode), "sha256": digest}


def _entry_files(folder: str) -> tuple[list[str], list[str]]:
    """The relative names of the entry's files and of its folders (links
    and other files among the files), sorted, without ENTRY_MANIFEST."""
    files: list[str] = []
    folders: list[str] = []
    for place, inner, names in os.walk(folder):
        relative = os.path.relpath(place, folder)
        for name in inner:
            path = os.path.join(place, name)
            (files if os.path.islink(path) else folders).append(
                os.path.normpath(os.path.join(relative, name)))
        files += [os.path.normpath(os.path.join(relative, name)) for name in names]
    return sorted(name for name in files if name != ENTRY_MANIFEST), sorted(folders)


def _digests(sources: str) -> dict[str, str]:
    """{relative name: sha256} of the keyed sources in `sources`."""
    built_from = {}
    for pattern in KEYED_SOURCES:
        for path in sorted(glob.glob(os.path.join(sources, pattern))):
            with open(path, "rb") as read:
                built_from[os.path.relpath(path, sources)] = sha256(read.read())
    return built_from


def _write_entry_manifest(folder: str, entry: str, built_from: dict[str, str],
                          compiler: str) -> None:
    """What the entry `entry`, built in `folder`, holds and was built from,
    as its last file."""
    files, _ = _entry_files(folder)
    document = {"entry": entry, "compiler": compiler,
                "built_from": built_from,
                "files": {name: _file_record(os.path.join(folder, name)) for name in files}}
    path = os.path.join(folder, ENTRY_MANIFEST)
    with open(path, "w") as written:
        json.dump(document, written, indent=2, sort_keys=True)
        written.write("\n")
    os.chmod(path, 0o644)


def untrusted_file(path: str) -> str:
    """Why this user may not trust the file or folder `path` of an entry
    (another user's, or one that others may write), or ""."""
    info = os.lstat(path)
    if info.st_uid != os.geteuid():
        return "%s belongs to uid %d, not to this user (uid %d)" % (path, info.st_uid,
                                                                     os.geteuid())
    if not stat.S_ISLNK(info.st_mode) and info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "others may write to %s (mode %04o)" % (path, stat.S_IMODE(info.st_mode))
    return ""


def damage(folder: str) -> str:
    """How the entry `folder` differs from its manifest, or "" where it is
    whole; GraderError where one of its files may not be trusted."""
    try:
        files, folders = _entry_files(folder)
        for name in [".", ENTRY_MANIFEST] + folders + files:
            if os.path.lexists(os.path.join(folder, name)):
                why = untrusted_file(os.path.join(folder, name))
                if why:
                    raise GraderError("refusing the cache entry '%s': %s (remove the entry to "
                                      "have it built again)" % (folder, why))
        try:
            with open(os.path.join(folder, ENTRY_MANIFEST), "rb") as read:
                document = json.load(read)
            listed = document["files"]
            assert isinstance(listed, dict) and document["entry"] == os.path.basename(folder)
        except (OSError, ValueError, KeyError, TypeError, AssertionError):
            return "its %s is missing or unreadable" % ENTRY_MANIFEST
        for name in sorted(set(listed) - set(files)):
            return "%s is missing" % name
        for name in files:
            path = os.path.join(folder, name)
            if name not in listed:
                return "%s is not one of its files" % name
            if os.path.islink(path) or not os.path.isfile(path):
                return "%s is not a regular file" % name
            try:
                found = _file_record(path)
            except OSError as error:
                return "%s cannot be read (%s)" % (name, error.strerror)
            for field in ("size", "mode", "sha256"):
                if found[field] != listed[name].get(field):
                    return "%s has another %s than the entry was built with" % (name, field)
    except OSError as error:
        return "it cannot be read (%s)" % error.strerror
    return ""


def _sweep_scratch(cache: str) -> None:
    """Removes what interrupted builds and damaged entries left in the
    cache folder: called under the lock, which every build holds until its
    entry is in place, so no build that still runs owns one of them."""
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if name.startswith(SCRATCH_PREFIXES) and os.path.isdir(path) \
                and not os.path.islink(path) and os.lstat(path).st_uid == os.geteuid():
            shutil.rmtree(path, ignore_errors=True)


def _put_aside(cache: str, folder: str) -> None:
    """Moves the damaged entry `folder` out of the way and removes it."""
    aside = tempfile.mkdtemp(prefix="damaged-", dir=cache)
    os.rename(folder, os.path.join(aside, "entry"))
    shutil.rmtree(aside, ignore_errors=True)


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


def _whole(folder: str) -> bool:
    """Whether the entry `folder` is there and whole; GraderError where it
    may not be trusted."""
    if not os.path.lexists(folder):
        return False
    _refuse_untrusted(folder)
    return not damage(folder)


def prepare(cache: str, compiler: str, repo: Optional[str] = None,
            warn: Optional[Callable[[str], None]] = None) -> tuple["RunnerParts", bool]:
    """The entry for the repository's current sources, checked against its
    manifest, and whether this call built it; a damaged entry is built
    again (`warn` is called with why)."""
    repo = repo or repository()
    _refuse_untrusted(cache)
    name = "runner-" + cache_key(repo, compiler)
    folder = os.path.join(cache, name)
    if _whole(folder):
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
        try:
            _sweep_scratch(cache)
            if _whole(folder):
                return RunnerParts(folder), False
        except OSError as error:
            raise GraderError("cannot use the cache folder '%s': %s"
                              % (cache, error.strerror)) from None
        scratch = tempfile.mkdtemp(prefix="building-", dir=cache)
        try:
            sources = os.path.join(scratch, "sources")
            _snapshot(repo, sources)
            folder = os.path.join(cache, "runner-" + cache_key(sources, compiler))
            if _whole(folder):
                return RunnerParts(folder), False
            if os.path.lexists(folder):
                if warn is not None:
                    warn("the cache entry '%s' is damaged (%s): it is built again"
                         % (folder, damage(folder)))
                _put_aside(cache, folder)
            _build(sources, compiler, scratch)
            built_from = _digests(sources)
            shutil.rmtree(sources)
            _write_entry_manifest(scratch, os.path.basename(folder), built_from, compiler)
            os.rename(scratch, folder)
        except OSError as error:
            raise GraderError("cannot build the runner's parts in '%s': %s"
                              % (cache, error)) from None
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return RunnerParts(folder), True

