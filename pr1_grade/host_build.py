"""A submission's build of its store host: which of its sources the
repository's own objects stand for, and the one sandboxed command that
compiles the rest at once and links the host after them.

The cache entry holds each of the repository's contacts/src/*.cpp compiled
once, with the headers that the compiler's dependency output named for it
(runner_cache.LibraryObject). A source of the submission uses that object
when its bytes are the repository's, each of those library headers is there
with the repository's bytes, and no header of the submission has the name
of one of the other headers (a system header), which the library folder on
the search path would otherwise hide. Any difference compiles the source in
the sandbox, from the learner's bytes, into the grading's own work area:
no object that learner bytes made is ever kept past its grading, or seen
by another.

Everything else of the build is compiled per submission: the learner's
other sources, and the host's main (src/store_host.cpp, the adapter of the
library's records), which includes the learner's headers. Those compiles
run at the same time, at most `jobs` of them (compile_jobs: within the
sandbox's CPU share), each writing its messages to a file of its own in
the work area's tmp/; the build log then has each command with its
messages, in the sources' order, and the link last. A compile that failed runs once more on its own, its messages
straight into the log: a full work area may have kept them out of its
file, and they are what tells the learner why.
"""

import dataclasses
import os
import shlex
from collections.abc import Mapping, Sequence

from . import runner_cache
from . import submission_names
from .limits import Limits
from .records import BuildRecord
from .runner_cache import LibraryObject

# The build's folders in the work area, relative to it, where it runs.
OBJECTS = "objects"
LIBRARY_OBJECTS = os.path.join(OBJECTS, "library")
HOST_OBJECT = os.path.join(OBJECTS, "store_host.o")
MESSAGES = "tmp"
# What one compile takes of its sandbox at most, as compile_jobs counts
# it: its processes (the compiler's driver and, one after the other, the
# compiler proper and the assembler) and a generous share of its memory.
COMPILE_PROCESSES = 2
COMPILE_MIB = 256


@dataclasses.dataclass(frozen=True)
class Plan:
    """What a submission's build does with each source of its library."""
    compiled: list[str]  # compiled in the sandbox, sorted
    cached: dict[str, LibraryObject]  # source name: the repository's object that stands for it
    sources: list[str]  # every source, sorted: the link's order

    def record(self, jobs: int) -> BuildRecord:
        return BuildRecord(compiled=[submission_names.key(name) for name in self.compiled],
                           cached=[submission_names.key(name) for name in sorted(self.cached)],
                           jobs=jobs)


def is_the_repositorys(cached: LibraryObject, contents: Mapping[str, bytes]) -> bool:
    """Whether the library `contents` ({name: bytes}) compiles `cached`'s
    source into the repository's object: the source and each library header
    it includes are the repository's bytes, and no file of the library has
    the name of one of the other headers it includes."""
    source = contents.get(cached.source)
    if source is None or runner_cache.sha256(source) != cached.digest:
        return False
    for name, digest in cached.headers.items():
        header = contents.get(name)
        if header is None or runner_cache.sha256(header) != digest:
            return False
    return not any(name in contents for name in cached.elsewhere)


def plan(objects: Sequence[LibraryObject], contents: Mapping[str, bytes]) -> Plan:
    """The build of the library `contents` ({name: bytes}, its headers
    among them), given the repository's `objects`."""
    sources = sorted(name for name in contents if name.endswith(".cpp"))
    cached = {entry.source: entry for entry in objects
              if entry.source in contents and is_the_repositorys(entry, contents)}
    return Plan(compiled=[name for name in sources if name not in cached], cached=cached,
                sources=sources)


def compile_jobs(limits: Limits, compiles: int, cores: int) -> int:
    """How many of a build's `compiles` run at once: all of them, as far as
    the machine's `cores`, the sandbox's CPU share (more compiles than its
    CPUs would only share them), its processes (its shell among them) and
    its memory hold them; at least one."""
    return max(1, min(compiles, cores, limits.cpus,
                      (limits.processes - 1) // COMPILE_PROCESSES,
                      limits.memory_mib // COMPILE_MIB))


def _object_of(source: str) -> str:
    return os.path.join(LIBRARY_OBJECTS, source[:-len(".cpp")] + ".o")


def commands(compiler: str, the_plan: Plan, parts_folder: str,
             output: str) -> tuple[list[list[str]], list[str]]:
    """The build's compiles, each a command run in the work area, and its
    link; `parts_folder` is the cache entry as the build sees it."""
    host = os.path.join(parts_folder, runner_cache.HOST_FOLDER)
    include = os.path.join(host, runner_cache.HOST_INCLUDE)
    compiles = [runner_cache.library_compile_command(compiler, include, source,
                                                     _object_of(source))
                for source in the_plan.compiled]
    # The host's main includes the learner's api.h and csv.h, found in the
    # library folder: the runner's two headers are all it finds elsewhere.
    compiles.append([compiler, *runner_cache.COMPILE_FLAGS, "-I", include, "-I",
                     runner_cache.BUILD_LIBRARY, "-c",
                     os.path.join(host, os.path.basename(runner_cache.HOST_MAIN)), "-o",
                     HOST_OBJECT])
    objects = [os.path.join(parts_folder, runner_cache.LIBRARY_OBJECTS,
                            the_plan.cached[source].object_file)
               if source in the_plan.cached else _object_of(source)
               for source in the_plan.sources]
    # The host's archive is linked whole, so that its parts are this
    # repository's even where the library defines a symbol of the same
    # name (the link then fails).
    link = [compiler, *objects, HOST_OBJECT, "-Wl,--whole-archive",
            os.path.join(parts_folder, runner_cache.HOST_ARCHIVE), "-Wl,--no-whole-archive",
            *runner_cache.HOST_LINK_FLAGS, "-o", output]
    return compiles, link


def script(compiles: Sequence[Sequence[str]], link: Sequence[str], jobs: int) -> str:
    """The shell script that runs `compiles` `jobs` at a time, then, when
    every one of them succeeded, `link`; its exit status is the first
    failed command's, in their order."""
    lines = ["status=0"]
    for start in range(0, len(compiles), jobs):
        group = range(start, min(start + jobs, len(compiles)))
        for index in group:
            lines.append("%s >%s 2>&1 & pid%d=$!" % (
                shlex.join(compiles[index]), _messages(index), index))
        for index in group:
            lines.append("wait $pid%d; status%d=$?" % (index, index))
    for index, command in enumerate(compiles):
        said = shlex.quote("$ " + shlex.join(command))
        lines += [
            "printf '%%s\\n' %s" % said,
            "if [ $status%d -eq 0 ]; then cat %s" % (index, _messages(index)),
            "else %s; status%d=$?; fi" % (shlex.join(command), index),
            "rm -f %s" % _messages(index),
            "[ $status -ne 0 ] || status=$status%d" % index,
        ]
    lines += [
        "[ $status -eq 0 ] || exit $status",
        "printf '%%s\\n' %s" % shlex.quote("$ " + shlex.join(link)),
        "exec " + shlex.join(link),
    ]
    return "\n".join(lines) + "\n"


def _messages(index: int) -> str:
    return os.path.join(MESSAGES, "compile-%d.log" % index)


def preface(the_plan: Plan, jobs: int) -> bytes:
    """The build log's first lines: what the build compiles and what the
    cache gives."""
    def listed(names: Sequence[str]) -> str:
        return " ".join(shlex.quote(name) for name in names) if names else "none"
    return ("# compiled, %d at a time: %s and the host's main\n"
            "# the repository's objects, its own bytes from source to headers: %s\n"
            % (jobs, listed(the_plan.compiled), listed(sorted(the_plan.cached)))).encode(
                "utf-8", "surrogateescape")
