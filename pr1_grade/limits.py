"""What a submission's build and run may use, and the options that set it;
what of a submission the grader reads at all (the caps)."""

import argparse
import dataclasses
import re
from collections.abc import Callable

MIB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Limits:
    build_seconds: int = 120  # wall clock for the whole build
    run_seconds: int = 120  # wall clock for the whole run, on top of the runner's own limit
    test_seconds: int = 10  # PR1_TIMEOUT, what the runner lets each test take; 0 for none
    cpu_seconds: int = 60  # RLIMIT_CPU, per process
    # With a cgroup's cpu controller, the CPUs' worth of time that all the
    # sandbox's processes together may take (sandbox_budget).
    cpus: int = 1
    # RLIMIT_AS per process and, with a cgroup, the whole sandbox's memory
    # (sandbox_budget), what it writes into its work area among it.
    memory_mib: int = 1024
    file_size_mib: int = 64  # RLIMIT_FSIZE, per file written
    # RLIMIT_NPROC for the sandbox's own user and, with a cgroup, its tasks.
    processes: int = 32
    disk_mib: int = 256  # the work area's bytes (work_area)
    files: int = 10000  # the work area's files and folders


# (field, option, smallest value, largest value, help); the default is the
# field's. The largest values keep every limit within what the kernel, prlimit
# and a tmpfs take, and what the grader can hold in memory when it reads a
# file of --file-size back.
OPTIONS = (
    ("build_seconds", "--build-timeout", 1, 86400, "wall-clock seconds for the whole build"),
    ("run_seconds", "--run-timeout", 1, 86400, "wall-clock seconds for the whole run"),
    ("test_seconds", "--test-timeout", 0, 86400,
     "seconds the runner lets each test take (PR1_TIMEOUT; 0: no limit)"),
    ("cpu_seconds", "--cpu", 1, 86400, "CPU seconds per process"),
    ("cpus", "--cpus", 1, 1024, "CPUs that one sandbox's processes may use together"),
    ("memory_mib", "--memory", 16, 1 << 20,
     "memory of one sandbox, in MiB (per process where there is no cgroup)"),
    ("file_size_mib", "--file-size", 1, 4096, "largest file a process may write, in MiB"),
    ("processes", "--processes", 4, 32768, "processes and threads of one sandbox together"),
    ("disk_mib", "--disk", 16, 1 << 20, "bytes of a sandbox's work area, in MiB"),
    ("files", "--files", 64, 1 << 20, "files and folders of a sandbox's work area"),
)


@dataclasses.dataclass(frozen=True)
class Caps:
    """What of a submission is read on the grader's side, before any
    sandbox: past a cap, the submission is rejected and nothing of it is
    compiled. The learner file is only ever read as a prefix."""
    source_bytes: int = MIB  # one header or source of contacts/src
    sources: int = 64  # headers and sources of contacts/src
    total_bytes: int = 4 * MIB  # all of them together
    entries: int = 1024  # entries of contacts/src that are looked at


CAPS = Caps()

DEFAULTS = Limits()


def whole_number(smallest: int, largest: int) -> Callable[[str], int]:
    """A parser of an option's value: decimal digits, from `smallest` to
    `largest`; otherwise one message that names the range."""
    def parse(text: str) -> int:
        # Digits alone: int() would also take a sign, spaces and underscores.
        if not re.fullmatch(r"[0-9]+", text, re.ASCII) or not smallest <= int(text) <= largest:
            raise argparse.ArgumentTypeError("'%s' is not a whole number from %d to %d"
                                             % (text, smallest, largest))
        return int(text)
    return parse


def add_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("limits")
    for field, option, smallest, largest, text in OPTIONS:
        default = getattr(DEFAULTS, field)
        group.add_argument(option, dest=field, type=whole_number(smallest, largest),
                           default=default, metavar="N",
                           help="%s, from %d to %d (default: %d)"
                                % (text, smallest, largest, default))


def from_options(namespace: argparse.Namespace) -> Limits:
    values: dict[str, int] = {field: getattr(namespace, field) for field, _, _, _, _ in OPTIONS}
    return Limits(**values)


def as_options(limits: Limits) -> list[str]:
    """The options that give `limits` again, only those that differ from the defaults."""
    words = []
    for field, option, _, _, _ in OPTIONS:
        value = getattr(limits, field)
        if value != getattr(DEFAULTS, field):
            words += [option, str(value)]
    return words
