"""The judge's results document (its --out file): reading it, and checking
that it is one the judge can have written before any of its numbers count.

Only the judge writes it, in a folder that no learner code can write; still,
the grader trusts nothing it reads back from disk beyond its shape: a
document whose tests are not the battery's, or whose counts do not match its
tests, is a fault of the run, never a row of numbers.
"""

import json
import os

from . import safe_files

# The battery's tests, in its order (test/src/test_pr1.h).
TEST_CODES = ("PR1_EX1_1",) + tuple("PR1_EX2_%d" % i for i in range(1, 9)) + \
    tuple("PR1_EX3_%d" % i for i in range(1, 7))
PASSED = "OK"
FAILED = "FAIL"
# How many codes a reason names before it only counts the rest.
NAMED = 3
# How much of a code a reason shows: a forged one may be any text.
SHOWN_CHARACTERS = 40


def read_results(path):
    """The results document at `path`, or None when there is none, it is no
    regular file (a link is not followed) or it is not a JSON object. The
    folder of `path` may be reached through links: it is the caller's."""
    folder, name = os.path.split(path)
    try:
        with safe_files.Folder.open(os.path.realpath(folder or ".")) as opened:
            return read_results_in(opened, name)
    except OSError:
        return None


def read_results_in(folder, name):
    """The results document `name` of the safe_files.Folder `folder`, as
    read_results answers it."""
    opened = folder.open_regular(name)
    if opened is None:
        return None
    with opened:
        try:
            document = json.load(opened)
        except (OSError, UnicodeDecodeError, ValueError):
            return None
    return document if isinstance(document, dict) else None


def _count(value):
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def _dict(value):
    return value if isinstance(value, dict) else {}


def totals(results):
    """The document's "results" object; {} where it has none."""
    return _dict(results.get("results"))


def result_counts(results):
    """The passed and failed counts of a results document; None for one
    that is not a whole number."""
    counted = totals(results)
    return _count(counted.get("passed")), _count(counted.get("failed"))


def tests(results):
    """Each test object of the document, in its order, whatever its shape."""
    sections = totals(results).get("sections")
    for section in sections if isinstance(sections, list) else []:
        listed = _dict(section).get("tests")
        for test in listed if isinstance(listed, list) else []:
            yield test


def _cut(text):
    return text if len(text) <= SHOWN_CHARACTERS else text[:SHOWN_CHARACTERS] + "..."


def _named(codes):
    """Codes as a reason names them: quoted and escaped, as one line."""
    shown = [repr(_cut(code)) for code in codes[:NAMED]]
    if len(codes) > NAMED:
        shown.append("%d more" % (len(codes) - NAMED))
    return ", ".join(shown)


def _tests_problem(results):
    sections = totals(results).get("sections")
    if not isinstance(sections, list):
        return "has no list of sections"
    seen = {}
    for section in sections:
        listed = section.get("tests") if isinstance(section, dict) else None
        if not isinstance(listed, list):
            return "has a section without a list of tests"
        for test in listed:
            if not isinstance(test, dict) or not isinstance(test.get("code"), str) \
                    or not isinstance(test.get("result"), str):
                return "has a test without a text code and result"
            seen[test["code"]] = seen.get(test["code"], 0) + 1
    unknown = [code for code in seen if code not in TEST_CODES]
    if unknown:
        return "has tests that are not the battery's: %s" % _named(unknown)
    twice = [code for code in TEST_CODES if seen.get(code, 0) > 1]
    if twice:
        return "lists a test more than once: %s" % _named(twice)
    missing = [code for code in TEST_CODES if code not in seen]
    if missing:
        return "lacks tests of the battery: %s" % _named(missing)
    return ""


def _counts_problem(results):
    results_tests = list(tests(results))
    # The judge's own rule: a test that did not end (RUNNING, NOT
    # IMPLEMENTED) is neither passed nor failed.
    expected = {"passed": sum(test["result"] == PASSED for test in results_tests),
                "failed": sum(test["result"] == FAILED for test in results_tests)}
    for field, count in zip(("passed", "failed"), result_counts(results)):
        if count is None or not 0 <= count <= len(TEST_CODES):
            return "has a %s count that is no whole number from 0 to %d: %s" % (
                field, len(TEST_CODES), _cut(json.dumps(totals(results).get(field))))
        if count != expected[field]:
            return "counts %d %s where its tests show %d" % (count, field, expected[field])
    return ""


def problem(results):
    """Why the document `results` (a JSON object) cannot be the judge's:
    "" when its tests are exactly the battery's, each once with a text code
    and result, and its passed and failed counts are whole numbers from 0
    to 15 that match them (passed: the tests whose result is OK; failed:
    those whose result is FAIL)."""
    if not isinstance(results.get("results"), dict):
        return "the runner's results.json has no results object"
    found = _tests_problem(results) or _counts_problem(results)
    return "the runner's results.json " + found if found else ""
