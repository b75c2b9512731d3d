"""The grader's package as code: no module imports another in a cycle, each
imports alone, and mypy (by the repository's mypy.ini) finds every wrong
field name of a record and nothing in the package."""

import ast
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import submissions

PACKAGE = os.path.join(submissions.REPOSITORY, "pr1_grade")
MYPY_CONFIG = os.path.join(submissions.REPOSITORY, "mypy.ini")


def modules():
    """The names of the package's modules."""
    return sorted(name[:-len(".py")] for name in os.listdir(PACKAGE) if name.endswith(".py"))


def imported(module):
    """The package's modules that `module` imports, wherever in it."""
    with open(os.path.join(PACKAGE, module + ".py")) as source:
        tree = ast.parse(source.read())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            # "from . import a, b" or "from .a import x"
            found.update([alias.name for alias in node.names] if node.module is None
                         else [node.module.split(".")[0]])
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("pr1_grade."):
            found.add(node.module.split(".")[1])
        elif isinstance(node, ast.Import):
            found.update(alias.name.split(".")[1] for alias in node.names
                         if alias.name.startswith("pr1_grade."))
    return found & set(modules())


def cycles(graph):
    """The import cycles of `graph` ({module: the modules it imports}), each
    as the list of its modules, the first one again at its end."""
    found = []
    state = {}

    def visit(module, path):
        state[module] = "open"
        for other in sorted(graph[module]):
            if state.get(other) == "open":
                found.append(path[path.index(other):] + [other])
            elif other not in state:
                visit(other, path + [other])
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [module])
    return found


class PackageImports(unittest.TestCase):
    def test_no_module_imports_another_in_a_cycle(self):
        graph = {module: imported(module) for module in modules()}
        self.assertEqual(cycles(graph), [])
        # The graph is the package's: the records and the judgement are
        # imported where they are used.
        self.assertIn("records", graph["gradebook"])
        self.assertIn("verdict", graph["grading"])
        self.assertIn("verdict", graph["gradebook"])

    def test_the_cycle_finder_finds_a_cycle(self):
        self.assertEqual(cycles({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}),
                         [["a", "b", "c", "a"]])
        self.assertEqual(cycles({"a": {"b"}, "b": set(), "c": {"a", "b"}}), [])

    def test_each_module_imports_alone(self):
        for module in modules():
            if module == "__main__":
                continue  # it runs the command line
            with self.subTest(module=module):
                done = subprocess.run(
                    [sys.executable, "-B", "-c", "import importlib, sys; sys.path.insert(0, "
                     "sys.argv[1]); importlib.import_module('pr1_grade.' + sys.argv[2])",
                     submissions.REPOSITORY, module],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, b""))


# Snippets that use the package's records: (case, code, what mypy says of
# it, or None for nothing).
SNIPPETS = [
    ("right_names", """
from pr1_grade.records import Learner, Row, Status

def email(status: Status) -> str | None:
    return None if status.learner is None else status.learner.email

def row() -> Row:
    return Row(submission="a", status="graded", learner=Learner(email="a@x"))
""", None),
    ("wrong_attribute", """
from pr1_grade.records import Status

def email(status: Status) -> str | None:
    return None if status.lerner is None else status.lerner.email
""", '"Status" has no attribute "lerner"'),
    ("wrong_keyword", """
from pr1_grade.records import Learner

LEARNER = Learner(emial="a@x")
""", 'Unexpected keyword argument "emial" for "Learner"'),
    ("wrong_field_of_a_verdict", """
from pr1_grade import verdict

def status(judged: verdict.Verdict) -> str:
    return judged.outcome
""", '"Verdict" has no attribute "outcome"'),
    ("wrong_type_of_a_field", """
from pr1_grade.records import Counts

COUNTS = Counts(passed="15", failed=0)
""", 'Argument "passed" to "Counts" has incompatible type "str"; expected "int"'),
]


@unittest.skipIf(shutil.which("mypy") is None, "needs mypy (Debian's mypy), not installed")
class TypeChecks(unittest.TestCase):
    """mypy by the repository's configuration, as .ci/static-checks runs it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pr1_grade-mypy-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def mypy(self, *files):
        return subprocess.run(
            ["mypy", "--config-file", MYPY_CONFIG, "--cache-dir",
             os.path.join(self.folder, "cache"), *files],
            cwd=submissions.REPOSITORY, stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=240)

    def test_a_wrong_field_name_is_a_finding(self):
        for case, code, finding in SNIPPETS:
            with self.subTest(case=case):
                snippet = os.path.join(self.folder, case + ".py")
                with open(snippet, "w") as written:
                    written.write(code)

                done = self.mypy(snippet)

                if finding is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn("error: " + finding, done.stdout)

    def test_the_package_is_clean(self):
        done = self.mypy()
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertRegex(done.stdout, r"^Success: no issues found in \d+ source files\n$")


if __name__ == "__main__":
    unittest.main()
