"""What the end-to-end tests of the built runner share.

Each test runs the program in a fresh directory tmp/work whose parent tmp the
test controls, so that ../README.txt is present only when a test writes it.
PR1_RUNNER names the runner over the library's placeholders; PR1_RUNNER_COMPLETE
the same runner linked with the complete test store, where loading a file
shows in the results and TEST_STORE_FAULT picks one of the store's faults.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER = os.environ.get("PR1_RUNNER", "")


def _project_version():
    """The version that CMakeLists.txt's project() sets, which the runner's
    JUnit and Gradescope files name."""
    import re
    with open(os.path.join(REPOSITORY, "CMakeLists.txt"), encoding="utf-8") as project:
        return re.search(r"^project\(pr1_runner VERSION ([0-9.]+) ", project.read(),
                         re.MULTILINE).group(1)


VERSION = _project_version()
# The property that names the runner's version, the last of the learner's.
VERSION_PROPERTY = ("pr1_runner_version", VERSION)
RUNNER_COMPLETE = os.environ.get("PR1_RUNNER_COMPLETE", "")
TIMEOUT = 30

PROMPT = b"Press key to continue..."
REJECTED = b"ERROR: Invalid input arguments"

DEFAULT_DATA = (
    b"PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980\n"
    b"PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995\n"
    b"GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n"
    b"GEOLOCATION;87654321K;15/10/2021;13:45;41.3870;2.1695\n"
    b"GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697\n"
    b"GEOLOCATION;87654321K;15/10/2021;13:50;41.3871;2.1697\n"
)

TESTS = [
    ("PR1_EX1_1", "Read version information."),
    ("PR1_EX2_1", "Initialize the API data structure"),
    ("PR1_EX2_2", "Load data from file"),
    ("PR1_EX2_3", "Add an entry with invalid type"),
    ("PR1_EX2_4", "Add a person entry with invalid format"),
    ("PR1_EX2_5", "Add a geoposition entry with invalid format"),
    ("PR1_EX2_6", "Add a duplicated person"),
    ("PR1_EX2_7", "Add a duplicated geoposition"),
    ("PR1_EX2_8", "Remove all data"),
    ("PR1_EX3_1", "Find an exixting person"),
    ("PR1_EX3_2", "Find a non exixting person"),
    ("PR1_EX3_3", "Get geoplocation from an exixting person"),
    ("PR1_EX3_4", "Get geoplocation from a non exixting person"),
    ("PR1_EX3_5", "Remove an exixting person"),
    ("PR1_EX3_6", "Remove a non exixting person"),
]

# What a run whose fifteen tests all passed, without the deep section, adds
# on standard error before anything else of the run's end: where a memory
# checker watched the run (valgrind, or any run of a sanitizer build), that
# run was the check, which the note then leaves out.
CHECKED_PASSED = b"note: all 15 tests passed; PR1_DEEP=yes checks the store further\n"
ALL_PASSED = CHECKED_PASSED if os.environ.get("PR1_SANITIZED") == "1" else (
    b"note: all 15 tests passed; PR1_DEEP=yes checks the store further, and "
    b"cmake --workflow --preset check checks its memory\n")

NO_LEARNER = (
    b"\n"
    b"=========================================================================\n"
    b"\t NO LEARNER DATA\n"
    b"=========================================================================\n"
)

def reasons(*lines):
    return b"".join(line.encode() + b"\n" for line in lines)


# What each failing test of a run over the placeholders waited for.
DEFAULT_REASONS = reasons(
    "PR1_EX2_1: api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS",
    *["PR1_EX2_%d: not run: api_initData answered E_NOT_IMPLEMENTED in PR1_EX2_1" % i
      for i in range(2, 9)],
    *["PR1_EX3_%d: not run: the set-up's api_initData answered E_NOT_IMPLEMENTED" % i
      for i in range(1, 7)],
)

# The report of a run without a learner file over the placeholders.
DEFAULT_REPORT = NO_LEARNER + (
    b"\n"
    b"=========================================================================\n"
    b"\t TEST RESULTS\n"
    b"=========================================================================\n"
    b"\n"
    b"\t=================================================================\n"
    b"\tTests for PR1 exercices\n"
    b"\t=================================================================\n"
    b"\t\t[OK]:\t [PR1_EX1_1] Read version information.\n"
    b"\t\t[FAIL]:\t [PR1_EX2_1] Initialize the API data structure\n"
    b"\t\t[FAIL]:\t [PR1_EX2_2] Load data from file\n"
    b"\t\t[FAIL]:\t [PR1_EX2_3] Add an entry with invalid type\n"
    b"\t\t[FAIL]:\t [PR1_EX2_4] Add a person entry with invalid format\n"
    b"\t\t[FAIL]:\t [PR1_EX2_5] Add a geoposition entry with invalid format\n"
    b"\t\t[FAIL]:\t [PR1_EX2_6] Add a duplicated person\n"
    b"\t\t[FAIL]:\t [PR1_EX2_7] Add a duplicated geoposition\n"
    b"\t\t[FAIL]:\t [PR1_EX2_8] Remove all data\n"
    b"\t\t[FAIL]:\t [PR1_EX3_1] Find an exixting person\n"
    b"\t\t[FAIL]:\t [PR1_EX3_2] Find a non exixting person\n"
    b"\t\t[FAIL]:\t [PR1_EX3_3] Get geoplocation from an exixting person\n"
    b"\t\t[FAIL]:\t [PR1_EX3_4] Get geoplocation from a non exixting person\n"
    b"\t\t[FAIL]:\t [PR1_EX3_5] Remove an exixting person\n"
    b"\t\t[FAIL]:\t [PR1_EX3_6] Remove a non exixting person\n"
    b"\t=================================================================\n"
    b"\tTotal Tests: 15\n"
    b"\tPassed Tests: 1 ( 6.67 % )\n"
    b"\tFailed Tests: 14 ( 93.33 %)\n"
    b"\t=================================================================\n"
    b"\n"
    b"=========================================================================\n"
    b"Total Tests: 15\n"
    b"Passed Tests: 1 ( 6.67 % )\n"
    b"Failed Tests: 14 ( 93.33 % )\n"
    b"=========================================================================\n"
)


def percentage(count, total):
    """The report's figure: the quotient in single precision, then times 100."""
    quotient = struct.unpack("f", struct.pack("f", count / total))[0]
    return b"%.2f" % (quotient * 100.0)


def report(failed, learner=NO_LEARNER):
    """The whole report of a run whose failed tests are the codes in `failed`."""
    rule = b"=" * 73 + b"\n"
    section_rule = b"\t" + b"=" * 65 + b"\n"
    lines = b"".join(
        b"\t\t[%s]:\t [%s] %s\n"
        % (b"FAIL" if code in failed else b"OK", code.encode(), text.encode())
        for code, text in TESTS
    )
    total, failures = len(TESTS), len(failed)
    passed = total - failures
    counts = b"Total Tests: %d\nPassed Tests: %d ( %s %% )\n" % (total, passed, percentage(passed, total))
    return (
        learner
        + b"\n" + rule + b"\t TEST RESULTS\n" + rule
        + b"\n" + section_rule + b"\tTests for PR1 exercices\n" + section_rule
        + lines + section_rule
        + b"\t" + counts.replace(b"\nPassed", b"\n\tPassed")
        + b"\tFailed Tests: %d ( %s %%)\n" % (failures, percentage(failures, total))
        + section_rule
        + b"\n" + rule + counts
        + b"Failed Tests: %d ( %s %% )\n" % (failures, percentage(failures, total))
        + rule
    )


def usage(app_name):
    return (
        app_name.encode()
        + b" [--help] [--in <input_test_file>] [--out <output_file>] [--test-out <output_test_file>]\n"
        b"\t[--help] Show this help information.\n"
        b"\t[--no-wait] Do not wait user key press on exit.\n"
        b"\t[--in] Provide file with input test data in CSV format.\n"
        b"\t[--out] Write the result of tests in a file in JSON format.\n"
    )


# What the warning for a skipped word adds when the word is one of the
# runner's options: how to write that option so that it is read.
PAIRS = b"options are read in pairs from the first word, each with the word after it; "
OPTION_ADVICE = {
    "--in": PAIRS + b"write '--in FILE' first, as in 'pr1_runner --in data.csv --no-wait'",
    "--out": PAIRS + b"write '--out FILE' first, as in 'pr1_runner --out r.json --no-wait'",
    "--help": PAIRS + b"write '--help' last, after any '--in FILE' or '--out FILE',"
                      b" as in 'pr1_runner --out r.json --help'",
    "--no-wait": PAIRS + b"write '--no-wait' last, after any '--in FILE' or '--out FILE',"
                         b" as in 'pr1_runner --out r.json --no-wait'",
}


def warnings(*words):
    """The warning lines for the skipped `words`, in their order."""
    lines = []
    for word in words:
        advice = OPTION_ADVICE.get(word)
        lines.append(b"warning: ignored argument '" + word.encode() + b"'"
                     + (b": " + advice if advice is not None else b"") + b"\n")
    return b"".join(lines)


def strict_json(data):
    """Parses bytes as JSON, refusing duplicate keys and NaN or infinities;
    objects come back as lists of (key, value) pairs to keep their order."""

    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            raise ValueError("duplicate key in %r" % keys)
        return items

    def constant(name):
        raise ValueError("not JSON: " + name)

    return json.loads(data, object_pairs_hook=pairs, parse_constant=constant)


def gitlab_reading(root):
    """Each testcase of the parsed JUnit root `root` as GitLab's parser reads
    it: (classname, name, status, what it shows as the test's output). That
    parser turns the document into a hash, where an element with text
    stands for its text alone, and one without any for the hash of its
    attributes (shown as {"message"=>...}); the output is that of the
    failure, or else of the error, or else of the skipped element."""
    cases = []
    for case in root.iter("testcase"):
        status, shown = "success", None
        for element, word in (("failure", "failed"), ("error", "error"),
                              ("skipped", "skipped")):
            found = case.find(element)
            if found is not None:
                text = found.text or ""
                status, shown = word, text if text.strip() else dict(found.attrib)
                break
        cases.append((case.get("classname"), case.get("name"), status, shown))
    return cases


class RunnerCase(unittest.TestCase):
    runner = RUNNER

    def setUp(self):
        if not self.runner or not os.access(self.runner, os.X_OK):
            self.fail("runner not found: set PR1_RUNNER and PR1_RUNNER_COMPLETE")
        self.tmp = tempfile.mkdtemp(prefix="pr1_e2e_")
        self.work = os.path.join(self.tmp, "work")
        os.mkdir(self.work)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_runner(self, *args, keys=None, runner=None, env=None):
        """Runs with standard input at its end, or fed `keys` when given, with
        the variables of `env` added to the environment (None removes one)."""
        environment = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        return subprocess.run(
            [runner or self.runner, *args],
            cwd=self.work,
            stdin=subprocess.DEVNULL if keys is None else None,
            input=keys,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=TIMEOUT,
            env=environment,
        )

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, path, data):
        with open(path, "wb") as out:
            out.write(data)

    def read(self, path):
        with open(path, "rb") as source:
            return source.read()

    def write_learner(self, data):
        self.write(os.path.join(self.tmp, "README.txt"), data)


# What a learner's repository holds of this one: the runner's sources, no
# test of this project's own.
PRODUCT = ["CMakeLists.txt", "CMakePresets.json", "cmake", "src", "test", "runner", "contacts"]


def copy_parts(parts, target):
    """Copies each of the repository's `parts` (files and folders, each
    where it exists) into the folder `target`, without build folders: a
    project of its own to configure and build."""
    for part in parts:
        source = os.path.join(REPOSITORY, part)
        if os.path.isdir(source):
            shutil.copytree(source, os.path.join(target, part),
                            ignore=shutil.ignore_patterns("build*", "__pycache__"))
        elif os.path.exists(source):
            shutil.copy(source, target)
