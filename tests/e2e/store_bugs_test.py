"""End-to-end tests of the store of typical bugs (tests/support/bug_store.h)
through each run that a learner makes: the plain runner (`run`), the two
passes of the check (the runner of a sanitizer build; the plain runner with
its store host under valgrind's memcheck, as cmake/check_pass.cmake starts
it) and the deep section (PR1_DEEP=yes, plain runner).

The table BUGS pins, for each bug and each run, the first line that the
runner writes of it on standard error: a reason line "CODE: ...", or a
"warning: ..." or "note: ..." line; None where it writes none. The checker's
report lines, the C library's messages and what the store prints are not
the runner's and are skipped. Of a deep run, the first line of the deep
section is pinned (the battery's lines before it are the plain run's).

PR1_RUNNER_BUGS names the runner over the store of typical bugs, of the
build the tests run in; STORE_HOST_BUGS its store host program. The plain,
valgrind and deep classes run in the default build, the sanitizer class in a
sanitizer build, where valgrind cannot run the binaries."""

import concurrent.futures
import os
import re
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest
from typing import NamedTuple

from e2e_support import ALL_PASSED, CHECKED_PASSED, REPOSITORY

RUNNER_BUGS = os.environ.get("PR1_RUNNER_BUGS", "")
STORE_HOST_BUGS = os.environ.get("STORE_HOST_BUGS", "")
SANITIZED = os.environ.get("PR1_SANITIZED", "") == "1"
VALGRIND = shutil.which("valgrind")

# As the check runs valgrind (cmake/check_pass.cmake).
MEMCHECK = ["-q", "--tool=memcheck", "--track-origins=yes", "--leak-check=no",
            "--error-limit=no"]
# Runs at once: most of a run's time is its own processes' work, and the
# longest (a time-out under valgrind) only waits.
WORKERS = min(16, max(4, os.cpu_count() or 1))
# Whole seconds for each test, generous for a loaded machine; under valgrind
# as the check gives it.
PLAIN_TIMEOUT = "2"
VALGRIND_TIMEOUT = "60"
# The sanitizer pass of the check gives the runner's default.
SANITIZER_TIMEOUT = "10"
# For one whole run of the runner, the longest being a time-out under valgrind.
RUN_LIMIT = 600

PASSED = ALL_PASSED.decode().rstrip("\n")
PASSED_CHECKED = CHECKED_PASSED.decode().rstrip("\n")
SIGNALS = {6: "6 (Aborted)", 11: "11 (Segmentation fault)"}

LOAD = 'api_loadData("default_data.csv")'
# Fixtures 2 and 4 as the runner shows them, cut after their third part.
ADD_JANE = 'api_addDataEntry("PERSON;68765432L;Jane;...")'
ADD_AFTER_FREE = 'api_addDataEntry("PERSON;87654321K;Jane;...") (add 3 of 4, after api_freeData)'
FIND_KNOWN = 'api_findPerson("87654321K")'
FIND_UNKNOWN = 'api_findPerson("00000000L")'
LIST_KNOWN = 'api_getPersonGeolocation("87654321K")'
REMOVE = 'api_removePerson("87654321K")'
RELEASE_PERSON = "csv_freeEntry(&person)"


def crashed(code, number, call):
    return "%s: crashed with signal %s during %s" % (code, SIGNALS[number], call)


def stopped(code, call):
    """A sanitizer's stop, in the runner of a sanitizer build."""
    return ("%s: a sanitizer stopped the process (exit status 86) during %s; its report is above"
            % (code, call))


def memcheck(code, count, call):
    return ("%s: valgrind found %d memory error%s during %s; its report is above"
            % (code, count, "" if count == 1 else "s", call))


def leaked(exercise, size, blocks):
    return ("warning: exercise %d leaked %d bytes in %d blocks; the report above shows where "
            "they were allocated" % (exercise, size, blocks))


def answered(code, call, status, expected):
    return "%s: %s answered %s, expected %s" % (code, call, status, expected)


def deep_crash(prop, calls, number, call):
    return ("%s: after %s: crashed with signal %s during %s; seed 1"
            % (prop, counted(calls, "call"), SIGNALS[number], call))


def counted(count, unit):
    return "%d %s%s" % (count, unit, "" if count == 1 else "s")


def any_crash(prop, *numbers):
    """A crash in the property's shortest sequence, wherever it lands and
    whether or not it crashed again when run once more."""
    signals = "|".join(re.escape(SIGNALS[number]) for number in numbers)
    return re.compile(r"%s: after \d+ calls?: crashed with signal (%s)( during .*| after the "
                      r"last answer)?; seed 1(; did not fail the same way when run again .*)?"
                      % (prop, signals))


class Chance:
    """A cell whose line depends on what the heap, the stack or a register
    happened to hold: any one of `lines`, each an exact line (None: no line)
    or a pattern that the whole line matches. `why` says what it depends on."""

    def __init__(self, why, *lines):
        self.why, self.lines = why, lines

    def fits(self, line):
        return any(line == one if not isinstance(one, re.Pattern)
                   else line is not None and one.fullmatch(line) is not None
                   for one in self.lines)


class Row(NamedTuple):
    run: object         # the plain runner
    sanitizers: object  # the runner of a sanitizer build
    valgrind: object    # the plain runner, its store host under memcheck
    deep: object        # the deep section's first line, plain runner


# What each run writes first of each bug. A plain run's memory errors do what
# glibc's allocator makes of this program's blocks; where that differed from
# one run to the next (the blocks' addresses, and so the bytes that the
# allocator writes into a freed block, change with each process), the cell is
# a Chance and says why.
BUGS = {
    "NONE": Row(run=PASSED, sanitizers=PASSED_CHECKED, valgrind=PASSED_CHECKED, deep=None),
    "SEGFAULT_ON_DUPLICATE_PERSON": Row(
        run=crashed("PR1_EX2_6", 11, ADD_JANE + " the second time"),
        # UBSan's "member access within null pointer".
        sanitizers=stopped("PR1_EX2_6", ADD_JANE + " the second time"),
        # memcheck reports the write, then the signal ends the host.
        valgrind=crashed("PR1_EX2_6", 11, ADD_JANE + " the second time"),
        deep=deep_crash("DEEP_FIND", 2, 11,
                        'api_addDataEntry("PERSON;00000008P;a;a;a;a;a;a")')),
    "ENDLESS_LOOP_IN_FIND": Row(
        run="PR1_EX3_2: did not finish within 2 s during " + FIND_UNKNOWN,
        # At -O1 clang takes the loop to end, as C++ lets it: the search
        # answers the first person instead of hanging.
        sanitizers=answered("PR1_EX3_2", FIND_UNKNOWN, "E_SUCCESS", "E_PERSON_NOT_FOUND"),
        valgrind="PR1_EX3_2: did not finish within 60 s during " + FIND_UNKNOWN,
        deep=Chance("after a first time-out each call may take ten times the slowest answered "
                    "one, as measured",
                    re.compile(r'DEEP_FIND: after 2 calls: did not finish within [\d.]+ s during '
                               r'api_findPerson\("00000004G"\); seed 1'))),
    "UNBOUNDED_RECURSION": Row(
        run=crashed("PR1_EX3_3", 11, LIST_KNOWN),
        # AddressSanitizer's stack-overflow.
        sanitizers=stopped("PR1_EX3_3", LIST_KNOWN),
        valgrind=crashed("PR1_EX3_3", 11, LIST_KNOWN),
        deep=deep_crash("DEEP_GEOLOCATIONS", 3, 11, 'api_getPersonGeolocation("00000003A")')),
    "EXIT_IN_FIND": Row(
        run="PR1_EX3_2: the library ended the process with exit status 0 during " + FIND_UNKNOWN,
        sanitizers="PR1_EX3_2: the library ended the process with exit status 0 during "
                   + FIND_UNKNOWN,
        valgrind="PR1_EX3_2: the library ended the process with exit status 0 during "
                 + FIND_UNKNOWN,
        deep='DEEP_FIND: after 1 call: the library ended the process with exit status 0 during '
             'api_findPerson("00000004G"); seed 1'),
    # Neither the battery nor the deep section adds an entry without a type.
    "NULL_TYPE_UNCHECKED": Row(run=PASSED, sanitizers=PASSED_CHECKED, valgrind=PASSED_CHECKED,
                               deep=None),
    # The geolocations overflow their array during the load; a plain run
    # crashes only when exercise 2 adds a third person.
    "FORGOTTEN_GROW": Row(
        run=crashed("PR1_EX2_6", 11, ADD_JANE + " the first time"),
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 8, LOAD),
        deep=Chance("what the writes past the array break depends on what lies after it",
                    any_crash("DEEP_FIND", 6, 11))),
    "LOST_REALLOC_RESULT": Row(
        run=crashed("PR1_EX2_6", 11, ADD_JANE + " the first time"),
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 16, LOAD),
        deep=deep_crash("DEEP_FIND", 4, 11, 'api_addDataEntry("PERSON;00000008P;a;a;a;a;a;a")')),
    # The released document no longer matches: a plain run drops no
    # geolocation, and the battery lists none of a removed person.
    "USE_AFTER_FREE_IN_REMOVE": Row(
        run=PASSED,
        sanitizers=stopped("PR1_EX3_5", REMOVE),
        valgrind=memcheck("PR1_EX3_5", 31, REMOVE),
        deep='DEEP_REMOVE: after 5 calls: api_getPersonGeolocation("00000003A") answered '
             'E_SUCCESS with 1 geolocation, expected none; seed 1'),
    # glibc's own check aborts a plain run.
    "DOUBLE_FREE_IN_REMOVE": Row(
        run=crashed("PR1_EX3_5", 6, REMOVE),
        sanitizers=stopped("PR1_EX3_5", REMOVE),
        valgrind=memcheck("PR1_EX3_5", 1, REMOVE),
        deep=deep_crash("DEEP_REMOVE", 2, 6, 'api_removePerson("00000003A")')),
    "LEAK_IN_FREE": Row(
        run=PASSED,
        sanitizers=leaked(2, 1004, 71),
        valgrind=leaked(2, 1004, 71),
        deep=None),
    "UNINITIALISED_COUNT": Row(
        run=Chance("the count is what the new block held: a plain run crashes unless that was 0",
                   crashed("PR1_EX2_2", 11, LOAD), PASSED),
        # AddressSanitizer's bytes 0xbe make the count negative: a write far
        # before the array, a SEGV.
        sanitizers=stopped("PR1_EX2_2", LOAD),
        # "Conditional jump or move depends on uninitialised value(s)".
        valgrind=memcheck("PR1_EX2_2", 8, LOAD),
        deep=Chance("the count is what the new block held, which differs from one host to the "
                    "next",
                    any_crash("DEEP_FIND", 11), None)),
    # The loader releases each entry right after adding it.
    "STRINGS_NOT_COPIED": Row(
        run=crashed("PR1_EX2_2", 11, LOAD),
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 93, LOAD),
        deep=deep_crash("DEEP_FIND", 2, 11, 'api_addDataEntry("PERSON;00000008P;a;a;a;a;a;a")')),
    # The byte past each copy lies in the block's own slack in a plain run.
    "NO_TERMINATOR": Row(
        run=PASSED,
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 46, LOAD),
        deep=Chance("the deep section's long fields write past the slack, into whatever block "
                    "follows",
                    any_crash("DEEP_REMOVE", 6, 11), any_crash("DEEP_FIND", 6, 11))),
    # Every text of the battery's data fits in malloc's smallest block.
    "SIZEOF_POINTER": Row(
        run=PASSED,
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 101, LOAD),
        deep=Chance("the deep section's long fields write into whatever block follows",
                    any_crash("DEEP_FIND", 6, 11))),
    "FIELDS_WITHOUT_SIZEOF": Row(
        run=crashed("PR1_EX2_2", 6, LOAD),
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 74, LOAD),
        deep=Chance("the field pointers are written over whatever blocks follow the array",
                    any_crash("DEEP_FIND", 6, 11),
                    re.compile(r'DEEP_FIND: after \d+ calls: api_addDataEntry\("PERSON;\d{8}[A-Z];'
                               r'a;a;a;a;a;a"\) answered E_SUCCESS, expected E_DUPLICATED_ENTRY; '
                               r'seed 1'))),
    "SEARCH_ONE_PAST_THE_END": Row(
        run=crashed("PR1_EX2_2", 11, LOAD),
        # UBSan's misaligned load of 0xbebebebebebebebe, the bytes of a new block.
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=crashed("PR1_EX2_2", 11, LOAD),
        deep=deep_crash("DEEP_FIND", 1, 11, 'api_findPerson("00000004G")')),
    # The loader's own release runs into the freed entry.
    "FREES_CALLERS_ENTRY": Row(
        run=crashed("PR1_EX2_2", 11, LOAD),
        sanitizers=stopped("PR1_EX2_2", LOAD),
        valgrind=memcheck("PR1_EX2_2", 80, LOAD),
        deep=deep_crash("DEEP_FIND", 1, 11, "csv_freeEntry(&entry)")),
    # The battery releases the found person, and with it the stored one.
    "FIND_NOT_COPIED": Row(
        run=crashed("PR1_EX3_2", 11, FIND_UNKNOWN),
        sanitizers=stopped("PR1_EX3_2", FIND_UNKNOWN),
        valgrind=memcheck("PR1_EX3_2", 2, FIND_UNKNOWN),
        deep=deep_crash("DEEP_FIND", 3, 11, 'api_findPerson("00000006Y")')),
    # The release of PR1_EX3_1's person ends the process, and PR1_EX3_1
    # waits for it before it closes; memcheck sees the dead frame read at once.
    "STACK_BUFFER_RETURNED": Row(
        run=crashed("PR1_EX3_1", 6, RELEASE_PERSON),
        # AddressSanitizer's bad-free, unless find's read of the returned
        # frame found no zero before its redzone.
        sanitizers=Chance("find reads the frame as the calls since left it",
                          stopped("PR1_EX3_1", RELEASE_PERSON),
                          stopped("PR1_EX3_1", FIND_KNOWN)),
        # Each byte that find reads of the dead frame is one error, and how
        # many it reads until a zero depends on what the calls since left
        # there, down to the length of the paths in the environment.
        valgrind=Chance("the count is of what earlier calls left in the returned frame",
                        re.compile(r"PR1_EX3_1: valgrind found \d+ memory errors? during "
                                   + re.escape(FIND_KNOWN) + r"; its report is above")),
        deep=deep_crash("DEEP_FIND", 2, 6, RELEASE_PERSON)),
    # The host checks each status before it uses it: memcheck reports the
    # unset one there, against its call.
    "UNSET_STATUS_IN_REMOVE": Row(
        run=Chance("the status is what the stack slot held: 0 so far, from earlier calls",
                   PASSED, re.compile(r'PR1_EX3_5: api_removePerson\("87654321K"\) answered '
                                      r'(-?\d+|E_[A-Z_]+), expected E_SUCCESS')),
        sanitizers=Chance("the status is what a register held",
                          PASSED_CHECKED,
                          re.compile(r'PR1_EX3_5: api_removePerson\("87654321K"\) '
                                     r'answered (-?\d+|E_[A-Z_]+), expected E_SUCCESS')),
        valgrind=memcheck("PR1_EX3_5", 1, REMOVE),
        deep=Chance("the status is what the stack slot held: 0 so far, from earlier calls",
                    None, re.compile(r"DEEP_[A-Z]+: after \d+ calls?: "
                                     r'api_removePerson\(".*"\) answered (-?\d+|E_[A-Z_]+), '
                                     r"expected E_SUCCESS; seed 1(; did not fail the same way "
                                     r"when run again .*)?"))),
    "STRCMP_AS_BOOLEAN": Row(
        run=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        sanitizers=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        valgrind=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        deep='DEEP_FIND: after 2 calls: api_addDataEntry("PERSON;00000008P;a;a;a;a;a;a") '
             'answered E_DUPLICATED_ENTRY, expected E_SUCCESS; seed 1'),
    "FIELD_COUNT_UNCHECKED": Row(
        run=answered("PR1_EX2_4", ADD_JANE + " with 6 fields", "E_SUCCESS",
                     "E_INVALID_ENTRY_FORMAT"),
        sanitizers=answered("PR1_EX2_4", ADD_JANE + " with 6 fields", "E_SUCCESS",
                            "E_INVALID_ENTRY_FORMAT"),
        valgrind=answered("PR1_EX2_4", ADD_JANE + " with 6 fields", "E_SUCCESS",
                          "E_INVALID_ENTRY_FORMAT"),
        deep='DEEP_REFUSE: after 1 call: api_addDataEntry("PERSON;00000001R;a;a;a;a;a") '
             'answered E_SUCCESS, expected E_INVALID_ENTRY_FORMAT; seed 1'),
    "GEOLOCATION_DUPLICATE_BY_DOCUMENT": Row(
        run=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        sanitizers=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        valgrind=answered("PR1_EX2_2", LOAD, "E_DUPLICATED_ENTRY", "E_SUCCESS"),
        deep='DEEP_GEOLOCATIONS: after 3 calls: '
             'api_addDataEntry("GEOLOCATION;00000002W;a;a;a;151.1574") answered '
             'E_DUPLICATED_ENTRY, expected E_SUCCESS; seed 1'),
    "WRONG_PERSON_REMOVED": Row(
        run=answered("PR1_EX3_5", "after %s, %s" % (REMOVE, LIST_KNOWN), "E_SUCCESS",
                     "E_PERSON_NOT_FOUND"),
        sanitizers=answered("PR1_EX3_5", "after %s, %s" % (REMOVE, LIST_KNOWN), "E_SUCCESS",
                            "E_PERSON_NOT_FOUND"),
        valgrind=answered("PR1_EX3_5", "after %s, %s" % (REMOVE, LIST_KNOWN), "E_SUCCESS",
                          "E_PERSON_NOT_FOUND"),
        deep='DEEP_REMOVE: after 4 calls: api_getPersonGeolocation("00000003A") answered '
             'E_SUCCESS, expected E_PERSON_NOT_FOUND; seed 1'),
    # The battery's person is the first one stored.
    "FIND_ANSWERS_FIRST_PERSON": Row(
        run=PASSED, sanitizers=PASSED_CHECKED, valgrind=PASSED_CHECKED,
        deep='DEEP_FIND: after 3 calls: api_findPerson("00000004G") answered E_SUCCESS with 7 '
             'fields "00000003A;a;a;a;a;a;a", expected 7 fields "00000004G;a;t;a;a;a;a"; seed 1'),
    # The battery never counts a list.
    "LIST_MISSES_LAST_GEOLOCATION": Row(
        run=PASSED, sanitizers=PASSED_CHECKED, valgrind=PASSED_CHECKED,
        deep='DEEP_GEOLOCATIONS: after 3 calls: api_getPersonGeolocation("00000003A") answered '
             'E_SUCCESS with 0 geolocations, expected 1: "00000003A;a;a;a;a" is missing; seed 1'),
    # The removed person is not found, so neither are the geolocations kept.
    "GEOLOCATIONS_KEPT_AFTER_REMOVAL": Row(
        run=PASSED, sanitizers=PASSED_CHECKED, valgrind=PASSED_CHECKED,
        deep='DEEP_REMOVE: after 5 calls: api_getPersonGeolocation("00000003A") answered '
             'E_SUCCESS with 1 geolocation, expected none; seed 1'),
    # The count says 2 of an array that is gone.
    "COUNTS_NOT_RESET_BY_FREE": Row(
        run=crashed("PR1_EX2_8", 11, ADD_AFTER_FREE),
        sanitizers=stopped("PR1_EX2_8", ADD_AFTER_FREE),
        valgrind=crashed("PR1_EX2_8", 11, ADD_AFTER_FREE),
        deep=deep_crash("DEEP_FREE", 3, 11, 'api_findPerson("00000003A")')),
    "DEBUG_PRINTF": Row(
        run="warning: the store wrote 407 bytes to standard output; they stand above the report",
        sanitizers="warning: the store wrote 407 bytes to standard output; they stand above the "
                   "report",
        valgrind="warning: the store wrote 407 bytes to standard output; they stand above the "
                 "report",
        deep="warning: in the deep section the store wrote 21907 bytes while its sequences were "
             "drawn and shrunk, which are not shown"),
}

# The runner's lines begin so; nothing else on standard error does.
RUNNER_LINE = re.compile(r"(PR1_EX\d_\d|DEEP_[A-Z]+|warning|note): ")
# The deep section's: a property's line, or a warning or note about the section.
DEEP_LINE = re.compile(r"DEEP_[A-Z]+: |(warning|note): .*\bthe deep section\b")


def first_line(stderr, pattern):
    for line in stderr.decode(errors="replace").splitlines():
        if pattern.match(line):
            return line
    return None


class BugsCase(unittest.TestCase):
    """Runs every bug of the table at once, each in a folder of its own, and
    holds each run's first line to the table's column."""

    column = ""
    tests = b"Total Tests: 15\n"
    lines = RUNNER_LINE

    def setUp(self):
        if not RUNNER_BUGS or not os.access(RUNNER_BUGS, os.X_OK):
            self.fail("runner not found: set PR1_RUNNER_BUGS")
        self.tmp = tempfile.mkdtemp(prefix="pr1_bugs_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def environment(self):
        """The variables of this column's runs."""
        raise NotImplementedError

    def run_bug(self, bug):
        work = tempfile.mkdtemp(dir=self.tmp)
        env = dict(os.environ, TEST_STORE_BUG=bug, **self.environment())
        for name in [name for name, value in env.items() if value is None]:
            del env[name]
        return subprocess.run([RUNNER_BUGS, "--no-wait"], cwd=work, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=RUN_LIMIT, check=False)

    def check_every_bug(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
            runs = {bug: pool.submit(self.run_bug, bug) for bug in BUGS}
        for bug, run in runs.items():
            with self.subTest(bug=bug):
                done = run.result()
                stderr = done.stderr.decode(errors="replace")
                # Whatever the store did, the run is complete.
                self.assertEqual(done.returncode, 0, stderr)
                self.assertIn(self.tests, done.stdout)
                line = first_line(done.stderr, self.lines)
                expected = getattr(BUGS[bug], self.column)
                if isinstance(expected, Chance):
                    self.assertTrue(expected.fits(line), "%r fits none of %r (%s)\n%s"
                                    % (line, expected.lines, expected.why, stderr))
                else:
                    self.assertEqual(line, expected, stderr)


class BugsInRun(BugsCase):
    """The plain runner, as the run preset starts it."""

    column = "run"

    def environment(self):
        return {"PR1_TIMEOUT": PLAIN_TIMEOUT}

    def test_each_bug_gives_its_first_line(self):
        self.check_every_bug()

    def test_the_table_holds_every_bug_of_the_store(self):
        with open(os.path.join(REPOSITORY, "tests", "support", "bug_store.h")) as header:
            declared = re.findall(r"^\s*STORE_BUG_([A-Z_]+)", header.read(), re.MULTILINE)
        self.assertEqual(declared, list(BUGS))

    def test_a_bug_that_the_store_does_not_know_stops_it_at_once(self):
        done = self.run_bug("NO_SUCH_BUG")

        self.assertEqual(done.returncode, -signal.SIGABRT)
        self.assertEqual(done.stderr, b"bug store: unknown TEST_STORE_BUG 'NO_SUCH_BUG'\n")
        self.assertEqual(done.stdout, b"")


@unittest.skipUnless(SANITIZED, "not a sanitizer build: its runner is the check's first pass")
class BugsUnderSanitizers(BugsCase):
    """The runner of a sanitizer build, forked hosts, the sanitizers' options
    its own, as the check's first pass runs it."""

    column = "sanitizers"

    def environment(self):
        # The sanitizer test preset sets options of its own; the check sets none.
        return {"PR1_TIMEOUT": SANITIZER_TIMEOUT, "ASAN_OPTIONS": None, "UBSAN_OPTIONS": None,
                "LSAN_OPTIONS": None}

    def test_each_bug_gives_its_first_line(self):
        self.check_every_bug()


@unittest.skipUnless(VALGRIND, "valgrind is not installed: no store host can run under memcheck")
class BugsUnderValgrind(BugsCase):
    """The plain runner, each store host under memcheck through a launcher
    named by PR1_STORE_HOST, as the check's second pass runs it."""

    column = "valgrind"

    def setUp(self):
        super().setUp()
        if not STORE_HOST_BUGS or not os.access(STORE_HOST_BUGS, os.X_OK):
            self.fail("store host not found: set STORE_HOST_BUGS")
        self.host = os.path.join(self.tmp, "valgrind_store_host")
        with open(self.host, "w") as launcher:
            launcher.write("#!/bin/sh\nexec %s %s %s \"$@\"\n" % (
                shlex.quote(VALGRIND), " ".join(MEMCHECK), shlex.quote(STORE_HOST_BUGS)))
        os.chmod(self.host, stat.S_IRWXU)

    def environment(self):
        return {"PR1_TIMEOUT": VALGRIND_TIMEOUT, "PR1_STORE_HOST": self.host}

    def test_each_bug_gives_its_first_line(self):
        self.check_every_bug()


class BugsInDeepSection(BugsCase):
    """The plain runner with PR1_DEEP=yes: the deep section's first line."""

    column = "deep"
    tests = b"Total Tests: 21\n"
    lines = DEEP_LINE

    def environment(self):
        return {"PR1_TIMEOUT": PLAIN_TIMEOUT, "PR1_DEEP": "yes"}

    def test_each_bug_gives_its_first_line(self):
        self.check_every_bug()


if __name__ == "__main__":
    unittest.main()
