"""What a submission's build and run may use, and the options that set it."""

import argparse
import dataclasses

MIB = 1024 * 1024


@dataclasses.dataclass(frozen=True)
class Limits:
    build_seconds: int = 120  # wall clock for the whole build
    run_seconds: int = 120  # wall clock for the whole run, on top of the runner's own limit
    test_seconds: int = 10  # PR1_TIMEOUT, what the runner lets each test take; 0 for none
    cpu_seconds: int = 60  # RLIMIT_CPU, per process
    memory_mib: int = 1024  # RLIMIT_AS, per process
    file_size_mib: int = 64  # RLIMIT_FSIZE, per file written
    processes: int = 32  # RLIMIT_NPROC, for all the processes of one sandbox together


# (field, option, smallest value, help); the default is the field's.
OPTIONS = (
    ("build_seconds", "--build-timeout", 1, "wall-clock seconds for the whole build"),
    ("run_seconds", "--run-timeout", 1, "wall-clock seconds for the whole run"),
    ("test_seconds", "--test-timeout", 0,
     "seconds the runner lets each test take (PR1_TIMEOUT; 0: no limit)"),
    ("cpu_seconds", "--cpu", 1, "CPU seconds per process"),
    ("memory_mib", "--memory", 16, "address space per process, in MiB"),
    ("file_size_mib", "--file-size", 1, "largest file a process may write, in MiB"),
    ("processes", "--processes", 4, "processes and threads of one sandbox together"),
)

DEFAULTS = Limits()


def _whole_number(smallest):
    def parse(text):
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError("'%s' is not a whole number" % text) from None
        if value < smallest:
            raise argparse.ArgumentTypeError("%d is below the smallest value, %d"
                                             % (value, smallest))
        return value
    return parse


def add_options(parser):
    group = parser.add_argument_group("limits")
    for field, option, smallest, text in OPTIONS:
        default = getattr(DEFAULTS, field)
        group.add_argument(option, dest=field, type=_whole_number(smallest), default=default,
                           metavar="N", help="%s (default: %d)" % (text, default))


def from_options(namespace):
    return Limits(**{field: getattr(namespace, field) for field, _, _, _ in OPTIONS})


def as_options(limits):
    """The options that give `limits` again, only those that differ from the defaults."""
    words = []
    for field, option, _, _ in OPTIONS:
        value = getattr(limits, field)
        if value != getattr(DEFAULTS, field):
            words += [option, str(value)]
    return words
