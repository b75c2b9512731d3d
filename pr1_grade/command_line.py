"""pr1_grade's command line: the subcommands, their options and the exit
statuses (0 done, 1 a rejected command line, 2 a failure of pr1_grade's own)."""

import argparse
import os
import re
import secrets
import sys
from collections.abc import Sequence
from typing import NoReturn, Optional

from . import gradebook
from . import gradescope_autograder
from . import gradescope_package
from . import grading
from . import lifetime
from . import limits
from . import many_submissions
from . import memory_check
from . import output_folder
from . import results_document
from . import runner_cache
from . import sandbox
from . import sandbox_budget
from . import submission_names
from . import work_area
from .grader_error import GraderError, OutputError
from .limits import Limits
from .records import (
    DEEP_SEED_FILE,
    GRADED,
    NEVER_GRADED,
    NOT_GRADED,
    SEEDS,
    STATUS,
    Row,
    Status,
)
from .safe_files import Folder

EXIT_DONE = 0
EXIT_USAGE = 1
EXIT_FAILED = 2
EXIT_OUTPUT = many_submissions.EXIT_OUTPUT

# The command that each `one` of a batch runs: the package's own, through
# whatever link this one was started.
PROGRAM = os.path.join(os.path.dirname(os.path.realpath(__file__)), "pr1_grade")
DEFAULT_COMPILER = "g++-12"


class _Parser(argparse.ArgumentParser):
    """Rejects a command line with the usage and status 1, as the runner does."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, "%s: %s\n" % (self.prog, message))


MAX_JOBS = 1024
_jobs = limits.whole_number(1, MAX_JOBS)

# The arguments that name a file or folder, of every subcommand.
_PATHS = ("submission", "submissions", "out", "cache", "deep_seed_file", "autograder")


def _absolute(arguments: argparse.Namespace) -> None:
    """Makes every path of `arguments` absolute, as the working directory
    names it now: the judge, for one, runs in a folder of its own."""
    for field in _PATHS:
        path = getattr(arguments, field, None)
        if path is not None:
            setattr(arguments, field, os.path.abspath(path))


def _seed(text: str) -> int:
    # Digits alone, as the judge reads PR1_DEEP: int() would also take a
    # sign, spaces and underscores.
    if not re.fullmatch(r"[0-9]+", text, re.ASCII) or int(text) >= SEEDS:
        raise argparse.ArgumentTypeError("'%s' is not a whole number from 0 to 2^64 - 1"
                                         % text)
    return int(text)


def _read_seed_file(path: str) -> int:
    """The seed that the file `path` holds (its digits, and at most a line
    feed after them); GraderError otherwise."""
    try:
        with open(path, "rb") as given:
            data = given.read(64)
    except OSError as error:
        raise GraderError("cannot read the deep checks' seed from '%s': %s"
                          % (submission_names.printed(path), error.strerror)) from None
    text = data[:-1] if data.endswith(b"\n") else data
    try:
        return _seed(text.decode("ascii"))
    except (UnicodeDecodeError, argparse.ArgumentTypeError):
        raise GraderError("'%s' holds no seed of the deep checks (a whole number from 0 to "
                          "2^64 - 1)" % submission_names.printed(path)) from None


def _write_seed_file(out: str, submissions_folder: str, seed: int) -> str:
    """Writes `seed` into DEEP_SEED_FILE in the output folder `out`, which
    only this user may read, so that each `one` of a batch reads it there
    and no command line holds it; answers the file's path."""
    if os.path.isdir(os.path.join(submissions_folder, DEEP_SEED_FILE)):
        raise GraderError("a submission is named %s, which is the file of the deep checks' "
                          "seed in '%s'" % (DEEP_SEED_FILE, submission_names.printed(out)))
    try:
        os.makedirs(out, exist_ok=True)
        with Folder.open(out) as folder:
            folder.remove(DEEP_SEED_FILE)
            folder.write_new(DEEP_SEED_FILE, b"%d\n" % seed, 0o600)
    except OSError as error:
        raise GraderError("cannot write to '%s': %s" % (submission_names.printed(out),
                                                        error.strerror)) from None
    return os.path.join(os.path.abspath(out), DEEP_SEED_FILE)


def _grading_options(parser: argparse.ArgumentParser, out: bool = True) -> None:
    if out:
        parser.add_argument("--out", required=True, metavar="DIR", help="the output folder")
    parser.add_argument("--cache", metavar="DIR", default=runner_cache.default_cache(),
                        help="where the runner's compiled parts are kept and shared "
                             "(default: %(default)s)")
    parser.add_argument("--cxx", metavar="COMPILER", default=DEFAULT_COMPILER,
                        help="the C++ compiler (default: %(default)s)")
    parser.add_argument("--no-sandbox", action="store_true",
                        help="run learner code without bubblewrap: no containment")
    parser.add_argument("--memory-check", action="store_true",
                        help="run every store host under valgrind's memcheck: its memory "
                             "errors fail tests, and the gradebook counts them and the bytes "
                             "leaked (the time limits are then %d times longer)"
                             % memory_check.SLOWDOWN)
    parser.add_argument("--deep", action="store_true",
                        help="after the battery, run the runner's deep checks (PR1_DEEP), "
                             "with one seed for every submission: the gradebook gets their "
                             "%d columns" % len(results_document.DEEP_CODES))
    parser.add_argument("--deep-seed", type=_seed, metavar="N",
                        help="the deep checks' seed, a whole number from 0 to 2^64 - 1 "
                             "(default: a random one, chosen once for the whole batch)")
    parser.add_argument("--deep-seed-file", metavar="FILE",
                        help="the deep checks' seed, read from FILE, so that no command line "
                             "shows it (how batch and commands hand it to each one)")
    parser.set_defaults(grading_parser=parser)
    limits.add_options(parser)


class _Version(argparse.Action):
    """--version: one line, the grader's version and its judge's."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: object) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="print pr1_grade's version and its runner's, and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: Optional[str] = None) -> None:
        try:
            line = "pr1_grade %s (pr1_runner %s)" % (runner_cache.grader_version(),
                                                      runner_cache.runner_version())
        except GraderError as error:
            print("error: %s" % error, file=sys.stderr)
            parser.exit(EXIT_FAILED)
        print(line)
        parser.exit(EXIT_DONE)


def _parser() -> _Parser:
    parser = _Parser(prog="pr1_grade", description="Grades contacts libraries with pr1_runner.")
    parser.add_argument("--version", action=_Version)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    one = commands.add_parser("one", help="grade one submission into DIR")
    one.add_argument("submission", metavar="SUBMISSION")
    _grading_options(one)
    one.set_defaults(handler=_one)

    batch = commands.add_parser("batch", help="grade every submission in SUBMISSIONS, "
                                              "then collect")
    batch.add_argument("submissions", metavar="SUBMISSIONS")
    _grading_options(batch)
    batch.add_argument("-j", "--jobs", type=_jobs, default=None, metavar="N",
                       help="submissions graded at a time, from 1 to %d (default: the number "
                            "of cores, %d here, over --cpus, or fewer where the available memory "
                            "holds fewer sandboxes of --memory and --disk)"
                            % (MAX_JOBS, len(os.sched_getaffinity(0))))
    batch.add_argument("--regrade", action="store_true",
                       help="grade every submission again, also those whose complete grading "
                            "in DIR is of the same submission, settings and judge")
    batch.set_defaults(handler=_batch)

    printed = commands.add_parser("commands", help="print a 'pr1_grade one' line per submission")
    printed.add_argument("submissions", metavar="SUBMISSIONS")
    _grading_options(printed)
    printed.set_defaults(handler=_commands)

    gradescope = commands.add_parser(
        "gradescope", help="grade ROOT/submission as Gradescope's autograder, into "
                           "ROOT/results/results.json")
    gradescope.add_argument("--autograder", metavar="ROOT", default=gradescope_autograder.ROOT,
                            help="the autograder's folder (default: %%(default)s); the grading "
                                 "goes to ROOT/results/%s/" % gradescope_autograder.GRADING)
    gradescope.add_argument("--package", metavar="ZIP",
                            help="write the autograder's upload (setup.sh, run_autograder with "
                                 "the grading options given here, the grader and the runner's "
                                 "sources) to ZIP instead of grading")
    _grading_options(gradescope, out=False)
    gradescope.set_defaults(handler=_gradescope)

    collect = commands.add_parser("collect", help="write DIR/gradebook.csv, DIR/summary.json "
                                                 "and DIR/summary.html")
    collect.add_argument("out", metavar="DIR")
    collect.set_defaults(handler=_collect)
    return parser


def _one_options(arguments: argparse.Namespace, deep: list[str]) -> list[str]:
    """The options that make a `one` grade as these arguments ask, but for
    its cache and its deep checks, for which `deep` stands."""
    words = []
    if arguments.cxx != DEFAULT_COMPILER:
        words += ["--cxx", arguments.cxx]
    if arguments.no_sandbox:
        words.append("--no-sandbox")
    if arguments.memory_check:
        words.append("--memory-check")
    return words + deep + limits.as_options(limits.from_options(arguments))


def _forwarded(arguments: argparse.Namespace) -> list[str]:
    """The options of a `one` line that grades as these arguments ask.
    Every submission of a batch gets the seed that the batch chose, from
    the file that holds it: a command line is every local user's to read."""
    deep = ["--deep", "--deep-seed-file", arguments.deep_seed_path] if arguments.deep else []
    return ["--cache", os.path.abspath(arguments.cache)] + _one_options(arguments, deep)


def _available_memory() -> Optional[int]:
    """MemAvailable of /proc/meminfo in bytes, or None."""
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def default_jobs(grading_limits: Limits, cores: int, available: Optional[int]) -> int:
    """As many gradings at a time as `cores` hold, each taking its share of
    --cpus of them, and no more than `available` bytes of memory (None:
    unknown) hold, each grading taking its memory and its work area; at
    least one."""
    shares = max(1, cores // grading_limits.cpus)
    if available is None:
        return shares
    each = (grading_limits.memory_mib + grading_limits.disk_mib) * limits.MIB
    return max(1, min(shares, available // each))


def _warn_of_unbounded_sandboxes(grading_limits: Limits) -> None:
    """The warnings that each grading of a batch would give, said once."""
    why = work_area.probe()
    if why:
        _warn(work_area.NOT_BOUNDED % why)
    budget, why = sandbox_budget.make(grading_limits, "pr1_grade-probe-%d" % os.getpid())
    if budget is None:
        _warn(why)
    else:
        if budget.cpu_why:
            _warn(sandbox_budget.NO_CPU_SHARE % budget.cpu_why)
        budget.end()


def _prepare(arguments: argparse.Namespace) -> grading.Settings:
    """Refuses to go on without a working sandbox, before any learner code,
    then makes sure the runner's parts are built."""
    bwrap = None if arguments.no_sandbox else sandbox.find_bwrap()
    grading_limits = limits.from_options(arguments)
    checker = _memory_check(arguments, bwrap, grading_limits) if arguments.memory_check else None
    parts, built = runner_cache.prepare(arguments.cache, arguments.cxx, warn=_warn)
    if built:
        print("built the runner's parts into %s" % parts.folder, file=sys.stderr)
    return grading.Settings(limits=grading_limits, parts=parts, compiler=arguments.cxx,
                            bwrap=bwrap, memory_check=checker,
                            deep_seed=arguments.deep_seed if arguments.deep else None)


def _memory_check(arguments: argparse.Namespace, bwrap: Optional[str],
                  grading_limits: Limits) -> memory_check.MemoryCheck:
    """The valgrind that checks the store hosts, once it is known to work
    where they run and as they are built; GraderError otherwise."""
    valgrind = sandbox.find_valgrind(bwrap, memory_check.slowed(grading_limits),
                                     memory_check.VALGRIND_OPTIONS)
    if not runner_cache.finds_valgrind_header(arguments.cxx):
        raise GraderError("the compiler '%s' does not find valgrind's <valgrind/memcheck.h>, "
                          "without which no store host can tell what memcheck found: refusing "
                          "--memory-check (install Debian's valgrind)" % arguments.cxx)
    return memory_check.MemoryCheck(valgrind)


def _warn(text: str) -> None:
    print("warning: %s" % text, file=sys.stderr)


def _summary(name: str, status: Status) -> str:
    line = "%s: %s" % (submission_names.shown(name), status.status)
    if status.status == GRADED:
        battery = status.battery
        line += ", %s passed, %s failed" % (None if battery is None else battery.passed,
                                            None if battery is None else battery.failed)
        checked = status.memory_check
        if checked:
            line += ", %s memory error(s), %s bytes leaked" % (checked.memory_errors,
                                                             checked.leaked_bytes)
        deep = status.deep
        if deep:
            # Never the seed: these lines land in logs that learners may
            # see before the grades are out.
            counts = deep.counts
            line += ", deep checks %s passed, %s failed" % (
                None if counts is None else counts.passed,
                None if counts is None else counts.failed)
        # A bound of its sandbox that its learner code reached.
        if status.reason:
            line += " (%s)" % status.reason
    elif status.reason:
        line += ": " + status.reason
    return line


def _one(arguments: argparse.Namespace) -> int:
    _absolute(arguments)
    if not os.path.isdir(arguments.submission):
        raise GraderError("'%s' is not a folder" % submission_names.printed(arguments.submission))
    status = grading.grade(arguments.submission, arguments.out, _prepare(arguments),
                           warn=_warn)
    print(_summary(os.path.basename(os.path.abspath(arguments.out)), status), file=sys.stderr)
    # Not the learner's fault, and not done: a scheduler's re-run grades it.
    return EXIT_FAILED if status.status == NOT_GRADED else EXIT_DONE


def _package(arguments: argparse.Namespace) -> int:
    if arguments.cache != runner_cache.default_cache():
        arguments.grading_parser.error("--package takes no --cache: run_autograder names "
                                       "the container's own")
    # Each submission's grading draws a seed of its own.
    options = _one_options(arguments, ["--deep"] if arguments.deep else [])
    gradescope_package.write(arguments.package, options, arguments.cxx, DEFAULT_COMPILER,
                             arguments.memory_check)
    print("wrote the autograder's upload %s" % arguments.package, file=sys.stderr)
    return EXIT_DONE


def _gradescope(arguments: argparse.Namespace) -> int:
    _absolute(arguments)
    if arguments.package is not None:
        return _package(arguments)

    def grade_into(submission: str, out: str) -> Status:
        return grading.grade(submission, out, _prepare(arguments), warn=_warn)

    status = gradescope_autograder.serve(arguments.autograder, grade_into)
    print(_summary(gradescope_autograder.SUBMISSION, status), file=sys.stderr)
    return EXIT_DONE


def _batch(arguments: argparse.Namespace) -> int:
    _absolute(arguments)
    names = many_submissions.submissions(arguments.submissions)
    settings = _prepare(arguments)
    many_submissions.make_output_folders(arguments.out, ())
    with output_folder.lock_folder(arguments.out) as lock:
        if lock.why:
            _warn(lock.why)
        try:
            return _batch_locked(arguments, names, settings)
        except KeyboardInterrupt:
            # The gradebook of what the output folder holds, however the
            # batch ends.
            try:
                gradebook.collect(arguments.out, [])
            except GraderError:
                pass
            raise


def _not_graded(names: Sequence[str], rows: Sequence[Row], also: set[str]) -> list[str]:
    """Of `names`, those in `also` and those whose row is not graded."""
    ungraded = {row.submission for row in rows if row.status == NOT_GRADED}
    return [name for name in names if name in also or submission_names.key(name) in ungraded]


def _batch_locked(arguments: argparse.Namespace, names: list[str],
                  settings: grading.Settings) -> int:
    if arguments.deep:
        arguments.deep_seed_path = _write_seed_file(arguments.out, arguments.submissions,
                                                    arguments.deep_seed)
    _warn_of_unbounded_sandboxes(settings.limits)
    jobs = arguments.jobs or default_jobs(settings.limits, len(os.sched_getaffinity(0)),
                                          _available_memory())
    kept = set() if arguments.regrade else set(many_submissions.unchanged(
        arguments.submissions, names, arguments.out,
        lambda submission: grading.fingerprint(submission, settings)))
    if kept:
        print("kept %d of %d gradings, whose submission, settings and judge are unchanged "
              "(--regrade grades them again)" % (len(kept), len(names)), file=sys.stderr)
    run = many_submissions.batch(PROGRAM, arguments.submissions,
                                 [name for name in names if name not in kept], arguments.out,
                                 _forwarded(arguments), jobs, sys.stderr)
    unwritten: list[str] = []
    rows = gradebook.collect(arguments.out, unwritten)
    for line in gradebook.warnings(rows):
        print(line, file=sys.stderr)
    if run.interrupted:
        raise KeyboardInterrupt
    not_graded = _not_graded(names, rows, set(run.failed) | set(run.not_started))
    listed = "%d submission(s) not graded" % len(not_graded)
    if not_graded:
        listed += ": " + ", ".join(submission_names.shown(name) for name in not_graded)
    if run.output_failure:
        raise GraderError("; ".join([run.output_failure + ", so the batch started no more "
                                     "gradings", listed] + unwritten))
    if unwritten:
        raise GraderError("; ".join(unwritten + [listed]))
    if not_graded:
        raise GraderError(listed)
    return EXIT_DONE


def _commands(arguments: argparse.Namespace) -> int:
    if arguments.deep:
        arguments.deep_seed_path = _write_seed_file(arguments.out, arguments.submissions,
                                                    arguments.deep_seed)
    # Bytes, not text: a path that is not UTF-8 reaches the shell as it is.
    sys.stdout.flush()
    left_out = many_submissions.print_commands(PROGRAM, arguments.submissions, arguments.out,
                                               _forwarded(arguments), sys.stdout.buffer)
    # A closed pipe shows here, where main answers it, not at exit.
    sys.stdout.buffer.flush()
    if left_out:
        raise GraderError("no command line can hold a name with a line break: %s"
                          % ", ".join(submission_names.shown(name) for name in left_out))
    return EXIT_DONE


def _collect(arguments: argparse.Namespace) -> int:
    if not os.path.isdir(arguments.out):
        raise GraderError("'%s' is not a folder" % arguments.out)
    with output_folder.lock_folder(arguments.out) as lock:
        if lock.why:
            _warn(lock.why)
        rows = gradebook.collect(arguments.out)
    for line in gradebook.warnings(rows):
        print(line, file=sys.stderr)
    missing = [submission_names.printed(row.submission) for row in rows
               if row.status == NOT_GRADED and row.reason == NEVER_GRADED % STATUS]
    failed = [submission_names.printed(row.submission) for row in rows
              if row.status == NOT_GRADED and row.reason != NEVER_GRADED % STATUS]
    said = []
    if missing:
        said.append("%d submission(s) have no %s: %s" % (len(missing), STATUS,
                                                         ", ".join(missing)))
    if failed:
        said.append("%d submission(s) not graded: %s" % (len(failed), ", ".join(failed)))
    if said:
        raise GraderError("; ".join(said))
    return EXIT_DONE


def _check_deep_options(arguments: argparse.Namespace) -> None:
    """Rejects a seed without --deep, and two seeds."""
    given = [option for option, field in (("--deep-seed", "deep_seed"),
                                          ("--deep-seed-file", "deep_seed_file"))
             if getattr(arguments, field, None) is not None]
    if given and not getattr(arguments, "deep", False):
        arguments.grading_parser.error("%s needs --deep" % given[0])
    if len(given) > 1:
        arguments.grading_parser.error("--deep-seed and --deep-seed-file name two seeds: give "
                                       "one of them")
    if given and getattr(arguments, "package", None) is not None:
        arguments.grading_parser.error("--package takes no %s: learners see the seed in their "
                                       "failed checks, so let each grading draw its own"
                                       % given[0])


def _choose_deep_seed(arguments: argparse.Namespace) -> None:
    """The seed of a grading with --deep: the one given, or in the file
    given, or a random one, drawn here once, so that every `one` line of a
    batch gets the same."""
    if not getattr(arguments, "deep", False):
        return
    if arguments.deep_seed_file is not None:
        arguments.deep_seed = _read_seed_file(arguments.deep_seed_file)
    elif arguments.deep_seed is None:
        arguments.deep_seed = secrets.randbelow(SEEDS)


def main(argv: Sequence[str]) -> int:
    arguments = _parser().parse_args(argv)
    _check_deep_options(arguments)
    lifetime.end_on_signals()
    try:
        # A grader copied away without the runner's sources says so before
        # anything else.
        runner_cache.repository()
        _choose_deep_seed(arguments)
        code: int = arguments.handler(arguments)
        return code
    except GraderError as error:
        sys.stdout.flush()
        print("error: %s" % error, file=sys.stderr)
        return EXIT_OUTPUT if isinstance(error, OutputError) else EXIT_FAILED
    except KeyboardInterrupt:
        print("error: interrupted", file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        # The reader of the printed commands stopped early (`| head`); the
        # output still buffered must not fail again at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        print("error: standard output was closed", file=sys.stderr)
        return EXIT_FAILED


def run() -> NoReturn:
    """The installed pr1_grade command's entry point."""
    sys.exit(main(sys.argv[1:]))
