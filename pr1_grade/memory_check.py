"""--memory-check: every store host of a grading runs under valgrind's
memcheck, inside its sandbox and its limits, and the judge's junit.xml says
what memcheck found.

The host knows that memcheck runs it (its greeting says so); the judge then
fails the test of a call during which memcheck reported errors and records
their count as the junit.xml property memory_errors.CODE of that test, and
after each exercise that the host served it records what the exercise's
store leaked as the property leaked_bytes.CODE (and leaked_blocks.CODE) of
the exercise's last test. The numbers are read from those properties
alone, never from a reason's words. results.json holds neither, so
junit.xml is the one file that holds both.

A deep grading's junit.xml also holds the deep checks' testcases, whose
memory errors are theirs and are not counted, and no exercise of theirs is
searched for leaks: both numbers are the battery's alone.

memcheck runs the store's code many times slower and starts slowly; the
limits in time of a checked run are those given times SLOWDOWN (see
slowed), as if the machine were that much slower, so that a store is
stopped by the same limit checked or not.
"""

import dataclasses
import xml.parsers.expat
from collections.abc import Sequence
from typing import BinaryIO, NamedTuple, Optional

from .limits import Limits
from .records import JUNIT
from .results_document import DEEP_CODES, TEST_CODES
from .safe_files import Folder

VALGRIND_OPTIONS = ("--tool=memcheck", "--track-origins=yes", "--leak-check=no", "-q",
                    # No gdbserver, and so none of its pipes in the work area.
                    "--vgdb=no")
SLOWDOWN = 3
# The fields of the grading's limits that SLOWDOWN multiplies: the judge's
# limit per test, the whole run's wall clock and each host's CPU seconds.
SLOWED_FIELDS = ("test_seconds", "run_seconds", "cpu_seconds")

# The properties that hold the two numbers, each followed by a test's code.
MEMORY_ERRORS = "memory_errors."
LEAKED_BYTES = "leaked_bytes."
# The judge clamps each count to a 32-bit int.
LARGEST_COUNT = (1 << 31) - 1
CHUNK = 1 << 16
NO_JUNIT = "the runner left no readable %s" % JUNIT


@dataclasses.dataclass(frozen=True)
class MemoryCheck:
    """The valgrind that checks a grading's store hosts."""
    valgrind: str

    def words(self) -> list[str]:
        """What goes before the host's program on its command line."""
        return [self.valgrind, *VALGRIND_OPTIONS]


def slowed(limits: Limits) -> Limits:
    """`limits` as a checked run has them: SLOWED_FIELDS times SLOWDOWN (a
    test limit of 0, none, stays none)."""
    return dataclasses.replace(limits, **{field: getattr(limits, field) * SLOWDOWN
                                          for field in SLOWED_FIELDS})


@dataclasses.dataclass
class Findings:
    memory_errors: int = 0
    leaked_bytes: int = 0


class JunitReading(NamedTuple):
    """What a junit.xml says: its Findings, or None and why it cannot be
    the judge's."""
    findings: Optional[Findings]
    problem: str


class _NotTheJudges(Exception):
    pass


class _Reader:
    """Reads a junit.xml as the judge writes it: what counts is where the
    judge puts it (testcases in a testsuite, a failure or an error in a
    testcase, properties in a testsuite's properties); anything else that
    a later judge may add is passed over."""

    # What counts, and where it must be for that.
    PLACES = {"testcase": ("testsuites", "testsuite"),
              "failure": ("testsuites", "testsuite", "testcase"),
              "error": ("testsuites", "testsuite", "testcase"),
              "property": ("testsuites", "testsuite", "properties")}

    def __init__(self, codes: Sequence[str]) -> None:
        self.codes = codes  # the testcases that it must hold, each once
        self.open: list[str] = []
        self.case_code: Optional[str] = None  # the last testcase begun: the one a failure is in
        self.cases: set[str] = set()
        self.counted: set[str] = set()  # the properties read, each once
        self.found = Findings()
        self.parser = xml.parsers.expat.ParserCreate("UTF-8")
        self.parser.StartElementHandler = self.start
        self.parser.EndElementHandler = lambda _: self.open.pop()
        # The judge writes no DTD: no entity of one is ever expanded.
        self.parser.StartDoctypeDeclHandler = self.refuse_declarations
        self.parser.EntityDeclHandler = self.refuse_declarations

    @staticmethod
    def refuse_declarations(*_: object) -> None:
        raise _NotTheJudges("holds a document type declaration")

    def start(self, name: str, attributes: dict[str, str]) -> None:
        place = tuple(self.open)
        self.open.append(name)
        if not place and name != "testsuites":
            raise _NotTheJudges("is no testsuites document")
        if self.PLACES.get(name) != place:
            return
        if name == "testcase":
            self.case(_code_of(attributes.get("name")))
        elif name == "property":
            self.property(attributes.get("name"), attributes.get("value"))

    def case(self, code: Optional[str]) -> None:
        self.case_code = code
        if code is None or code not in self.codes:
            raise _NotTheJudges("has a test that is not the battery's: %r" % _cut(code or ""))
        if code in self.cases:
            raise _NotTheJudges("lists a test more than once: %r" % code)
        self.cases.add(code)

    def property(self, name: Optional[str], value: Optional[str]) -> None:
        if not isinstance(name, str):
            return
        known: Sequence[str]
        if name.startswith(LEAKED_BYTES):
            code, known = name[len(LEAKED_BYTES):], TEST_CODES
        elif name.startswith(MEMORY_ERRORS):
            code, known = name[len(MEMORY_ERRORS):], self.codes
        else:
            return
        if code not in known or name in self.counted:
            raise _NotTheJudges("has a property %r that the runner does not write" % _cut(name))
        if not isinstance(value, str) or not value.isdigit() or not value.isascii() \
                or int(value) > LARGEST_COUNT:
            raise _NotTheJudges("has a property %s whose value is no count: %r"
                                % (name, _cut(value or "")))
        self.counted.add(name)
        if name.startswith(LEAKED_BYTES):
            self.found.leaked_bytes += int(value)
        elif code in TEST_CODES:
            self.found.memory_errors += int(value)

    def read(self, stream: BinaryIO) -> Findings:
        try:
            while True:
                chunk = stream.read(CHUNK)
                self.parser.Parse(chunk, not chunk)
                if not chunk:
                    break
        except xml.parsers.expat.ExpatError as error:
            raise _NotTheJudges("is not well-formed XML (%s)"
                                % xml.parsers.expat.ErrorString(error.code)) from None
        for codes, whose in ((TEST_CODES, "tests of the battery"), (DEEP_CODES, "deep checks")):
            missing = [code for code in codes if code in self.codes and code not in self.cases]
            if missing:
                raise _NotTheJudges("lacks %s: %s" % (whose, ", ".join(missing[:3]))
                                    + (" and %d more" % (len(missing) - 3) if len(missing) > 3
                                       else ""))
        return self.found


def _code_of(name: Optional[str]) -> Optional[str]:
    """The code of a testcase named `name`: the judge names each by its code,
    a space and its description (an older judge by its code alone)."""
    return None if name is None else name.split(" ", 1)[0]


def _cut(text: str, most: int = 40) -> str:
    return text if len(text) <= most else text[:most] + "..."


def read_findings(stream: BinaryIO, deep: bool = False) -> JunitReading:
    """(Findings, "") of the binary file object `stream`, a junit.xml of the
    judge's, or (None, why it cannot be one); with `deep`, of a grading
    that ran the deep checks too. The file is parsed as it is read, never
    held whole: what the judge wrote is bounded by the file-size limit of
    the copy into the output folder, no more."""
    try:
        return JunitReading(_Reader(TEST_CODES + DEEP_CODES if deep else TEST_CODES).read(stream),
                            "")
    except _NotTheJudges as error:
        return JunitReading(None, "the runner's junit.xml %s" % error)
    except OSError as error:
        return JunitReading(None, "the runner's junit.xml cannot be read: %s" % error.strerror)


def findings_in(folder: Folder, name: str, deep: bool = False) -> JunitReading:
    """read_findings of the file `name` of the safe_files.Folder `folder`,
    which must be a regular file reached without a link."""
    opened = folder.open_regular(name)
    if opened is None:
        return JunitReading(None, NO_JUNIT)
    with opened:
        return read_findings(opened, deep)
