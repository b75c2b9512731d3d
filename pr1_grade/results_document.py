"""The judge's results document (its --out file): reading it, and checking
that it is one the judge can have written before any of its numbers count.

Only the judge writes it, in a folder that no learner code can write; still,
the grader trusts nothing it reads back from disk beyond its shape: a
document whose tests are not the battery's, or whose counts do not match its
tests, is a fault of the run, never a row of numbers.

A deep grading (--deep) adds the judge's section DEEP after the battery's
section PR1. Its document is checked part by part: the section PR1 holds
the battery's tests as a document without the deep section does, the
section DEEP exactly the deep checks, and each section's counts, like the
document's, match its tests. The battery's score is the section PR1's
alone, so that the deep checks never change it.
"""

import dataclasses
import json
import os
from collections.abc import Iterator, Mapping, Sequence
from typing import Optional

from . import safe_files

# A JSON object as json.load gives it; its values are whatever the file held.
Document = Mapping[str, object]
Test = Mapping[str, object]

# The battery's tests, in its order (test/src/test_pr1.h).
TEST_CODES = ("PR1_EX1_1",) + tuple("PR1_EX2_%d" % i for i in range(1, 9)) + \
    tuple("PR1_EX3_%d" % i for i in range(1, 7))
BATTERY_SECTION = "PR1"
# The deep section's tests, in its order (runner/deep/check.h).
DEEP_SECTION = "DEEP"
DEEP_CODES = ("DEEP_FIND", "DEEP_GEOLOCATIONS", "DEEP_REMOVE", "DEEP_FREE", "DEEP_REFUSE",
              "DEEP_RANDOM")
PASSED = "OK"
FAILED = "FAIL"
# How many codes a reason names before it only counts the rest.
NAMED = 3
# How much of a code a reason shows: a forged one may be any text.
SHOWN_CHARACTERS = 40


def read_results(path: str) -> Optional[dict[str, object]]:
    """The results document at `path`, or None when there is none, it is no
    regular file (a link is not followed) or it is not a JSON object. The
    folder of `path` may be reached through links: it is the caller's."""
    folder, name = os.path.split(path)
    try:
        with safe_files.Folder.open(os.path.realpath(folder or ".")) as opened:
            return read_results_in(opened, name)
    except OSError:
        return None


def read_results_in(folder: safe_files.Folder, name: str) -> Optional[dict[str, object]]:
    """The results document `name` of the safe_files.Folder `folder`, as
    read_results answers it."""
    opened = folder.open_regular(name)
    if opened is None:
        return None
    with opened:
        try:
            document: object = json.load(opened)
        except (OSError, UnicodeDecodeError, ValueError):
            return None
    return document if isinstance(document, dict) else None


def _count(value: object) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _dict(value: object) -> Mapping[str, object]:
    return value if isinstance(value, dict) else {}


def totals(results: Document) -> Mapping[str, object]:
    """The document's "results" object; {} where it has none."""
    return _dict(results.get("results"))


def _counts_of(counted: Mapping[str, object]) -> tuple[Optional[int], Optional[int]]:
    return _count(counted.get("passed")), _count(counted.get("failed"))


def result_counts(results: Document) -> tuple[Optional[int], Optional[int]]:
    """The passed and failed counts of a results document; None for one
    that is not a whole number."""
    return _counts_of(totals(results))


def _section(results: Document, code: str) -> Mapping[str, object]:
    """The first section whose code is `code`; {} where there is none."""
    sections = totals(results).get("sections")
    for section in sections if isinstance(sections, list) else []:
        if _dict(section).get("code") == code:
            return _dict(section)
    return {}


def battery_counts(results: Document, deep: bool = False) -> tuple[Optional[int], Optional[int]]:
    """The battery's passed and failed counts of a document that problem()
    accepts: the document's own, or those of its section PR1 where the
    grading was `deep` (the document's then count the deep checks too)."""
    return _counts_of(_section(results, BATTERY_SECTION)) if deep else result_counts(results)


def deep_counts(results: Document) -> tuple[Optional[int], Optional[int]]:
    """The passed and failed counts of the document's section DEEP."""
    return _counts_of(_section(results, DEEP_SECTION))


def tests(results: Document) -> Iterator[object]:
    """Each test object of the document, in its order, whatever its shape."""
    sections = totals(results).get("sections")
    for section in sections if isinstance(sections, list) else []:
        listed = _dict(section).get("tests")
        for test in listed if isinstance(listed, list) else []:
            yield test


def _tests_among(results: Document, codes: Sequence[str]) -> dict[str, Test]:
    found: dict[str, Test] = {}
    for test in tests(results):
        code = test.get("code") if isinstance(test, dict) else None
        if isinstance(test, dict) and isinstance(code, str) and code in codes:
            found[code] = test
    return found


def battery_tests(results: Document) -> dict[str, Test]:
    """Code: test object of the battery's tests of a document that problem() accepts."""
    return _tests_among(results, TEST_CODES)


def deep_tests(results: Document) -> dict[str, Test]:
    """Code: test object of the deep checks of a document that problem() accepts."""
    return _tests_among(results, DEEP_CODES)


def _cut(text: str) -> str:
    return text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS] + "..."


def _named(codes: Sequence[str]) -> str:
    """Codes as a reason names them: quoted and escaped, as one line."""
    shown = [repr(_cut(code)) for code in codes[:NAMED]]
    if len(codes) > NAMED:
        shown.append("%d more" % (len(codes) - NAMED))
    return ", ".join(shown)


def _shown(value: object) -> str:
    """Any JSON value as a reason shows it, on one line."""
    return repr(_cut(value)) if isinstance(value, str) else _cut(json.dumps(value))


# What a reason says of a part's tests: those of no such test, those listed
# twice, those missing.
BATTERY_WORDS = ("has tests that are not the battery's: %s",
                 "lists a test more than once: %s",
                 "lacks tests of the battery: %s")
DEEP_WORDS = ("its DEEP section has tests that are not the deep checks: %s",
              "its DEEP section lists a test more than once: %s",
              "its DEEP section lacks deep checks: %s")


@dataclasses.dataclass(frozen=True)
class _Test:
    """A test of a document whose shape is the judge's: a text code and result."""
    code: str
    result: str


@dataclasses.dataclass(frozen=True)
class _Section:
    """A section of such a document: its code (any JSON value), the object
    itself, which holds its counts, and its tests."""
    code: object
    counted: Mapping[str, object]
    tests: list[_Test]


def _shaped(sections: object) -> tuple[list[_Section], str]:
    """The sections of a document, and "" or why their shape is not the
    judge's (then no section)."""
    if not isinstance(sections, list):
        return [], "has no list of sections"
    shaped = []
    for section in sections:
        listed = section.get("tests") if isinstance(section, dict) else None
        if not isinstance(section, dict) or not isinstance(listed, list):
            return [], "has a section without a list of tests"
        tests = []
        for test in listed:
            code = test.get("code") if isinstance(test, dict) else None
            result = test.get("result") if isinstance(test, dict) else None
            if not isinstance(code, str) or not isinstance(result, str):
                return [], "has a test without a text code and result"
            tests.append(_Test(code, result))
        shaped.append(_Section(section.get("code"), section, tests))
    return shaped, ""


def _codes_problem(listed: Sequence[_Test], codes: Sequence[str], words: Sequence[str]) -> str:
    """Why the tests `listed` are not exactly `codes`, each once."""
    seen: dict[str, int] = {}
    for test in listed:
        seen[test.code] = seen.get(test.code, 0) + 1
    unknown = [code for code in seen if code not in codes]
    if unknown:
        return words[0] % _named(unknown)
    twice = [code for code in codes if seen.get(code, 0) > 1]
    if twice:
        return words[1] % _named(twice)
    missing = [code for code in codes if code not in seen]
    if missing:
        return words[2] % _named(missing)
    return ""


def _counts_problem(counted: Mapping[str, object], listed: Sequence[_Test], most: int,
                    whose: str = "") -> str:
    """Why the counts of the object `counted` are not those of its tests
    `listed`, whole numbers from 0 to `most`."""
    # The judge's own rule: a test that did not end (RUNNING, NOT
    # IMPLEMENTED) is neither passed nor failed.
    expected = {"passed": sum(test.result == PASSED for test in listed),
                "failed": sum(test.result == FAILED for test in listed)}
    for field, count in zip(("passed", "failed"), _counts_of(counted)):
        if count is None or not 0 <= count <= most:
            return "%shas a %s count that is no whole number from 0 to %d: %s" % (
                whose, field, most, _cut(json.dumps(counted.get(field))))
        if count != expected[field]:
            return "%scounts %d %s where its tests show %d" % (whose, count, field,
                                                               expected[field])
    return ""


def _battery_problem(counted: Mapping[str, object], sections: Sequence[_Section]) -> str:
    listed = [test for section in sections for test in section.tests]
    return _codes_problem(listed, TEST_CODES, BATTERY_WORDS) \
        or _counts_problem(counted, listed, len(TEST_CODES))


def _deep_problem(counted: Mapping[str, object], sections: Sequence[_Section]) -> str:
    """The document of a deep grading: exactly the sections PR1 and DEEP,
    each with its own tests and counts, and the document's counts those
    of both."""
    parts: dict[str, _Section] = {}
    for section in sections:
        code = section.code
        if code != BATTERY_SECTION and code != DEEP_SECTION:
            return "has a section that is neither %s nor %s: %s" % (
                BATTERY_SECTION, DEEP_SECTION, _shown(code))
        assert isinstance(code, str)
        if code in parts:
            return "has more than one %s section" % code
        parts[code] = section
    for code in (BATTERY_SECTION, DEEP_SECTION):
        if code not in parts:
            return "has no %s section" % code
    battery, deep = parts[BATTERY_SECTION], parts[DEEP_SECTION]
    return _codes_problem(battery.tests, TEST_CODES, BATTERY_WORDS) \
        or _codes_problem(deep.tests, DEEP_CODES, DEEP_WORDS) \
        or _counts_problem(counted, battery.tests + deep.tests,
                           len(TEST_CODES) + len(DEEP_CODES)) \
        or _counts_problem(battery.counted, battery.tests, len(TEST_CODES),
                           "its %s section " % BATTERY_SECTION) \
        or _counts_problem(deep.counted, deep.tests, len(DEEP_CODES),
                           "its %s section " % DEEP_SECTION)


def problem(results: Document, deep: bool = False) -> str:
    """Why the document `results` (a JSON object) cannot be the judge's:
    "" when its tests are exactly the battery's, each once with a text code
    and result, and its passed and failed counts are whole numbers from 0
    to 15 that match them (passed: the tests whose result is OK; failed:
    those whose result is FAIL). With `deep`, the grading's judge ran the
    deep checks: the battery's tests must then be its section PR1, the deep
    checks its section DEEP, and no other section, each section's counts
    matching its tests as the document's match them all."""
    if not isinstance(results.get("results"), dict):
        return "the runner's results.json has no results object"
    counted = totals(results)
    sections, found = _shaped(counted.get("sections"))
    if not found:
        found = _deep_problem(counted, sections) if deep else _battery_problem(counted, sections)
    return "the runner's results.json " + found if found else ""
