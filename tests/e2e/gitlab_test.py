"""The learner guide's GitLab CI job, taken verbatim from docs/learner.md and run as a
GitLab runner runs it: its script lines joined into one `sh -e` script (so a
`cd` carries over to the next line), with `CI` set, in the project folder
that CI_PROJECT_DIR names. The project is a fresh copy of the runner's
product files with a learner file, built twice: once with the complete test
store plus an unused variable, which a build that turned warnings into
errors would refuse, and once with the shipped placeholders, whose failing
tests must fail the job only when PR1_FAIL_STATUS asks for it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import PRODUCT, REPOSITORY, TESTS as DESCRIBED, copy_parts, gitlab_reading

SUPPORT = os.path.join(REPOSITORY, "tests", "support")
GUIDE = os.path.join(REPOSITORY, "docs", "learner.md")
HEADING = "#### A GitLab CI job\n"
LEARNER = "jane.learner@example.com\nLearner, Jane\nDebian 12, g++ 12\n"
EMAIL = "jane.learner@example.com"
# Appended to the complete store: g++ -Wall warns about it, -Werror refuses it.
UNUSED_VARIABLE = """
int gitlabJobUnusedVariable() {
    int unused = 0;
    return 1;
}
"""
# The compiler's words without its quotes, which follow the locale.
WARNING = "warning: unused variable"
TESTS = 15
PLACEHOLDER_FAILURES = 14
# A failed test's line in the job's log: "CODE: REASON".
REASON = re.compile(r"^(PR1_EX[0-9]_[0-9]): (.*)$", re.MULTILINE)
TIMEOUT = 300


def job_block(readme):
    """The first yaml block after the GitLab job's heading, as lines."""
    start = readme.index(HEADING)
    opening = readme.index("```yaml\n", start) + len("```yaml\n")
    return readme[opening:readme.index("```\n", opening)].splitlines()


def indent(line):
    return len(line) - len(line.lstrip(" "))


def children(block, path):
    """The lines nested under the keys `path` (each "key:", one below the
    other), without the keys themselves; [] when a key is missing."""
    lines = block
    for key in path:
        for number, line in enumerate(lines):
            if line.strip() == key + ":":
                below = []
                for nested in lines[number + 1:]:
                    if nested.strip() and indent(nested) <= indent(line):
                        break
                    below.append(nested)
                lines = below
                break
        else:
            return []
    return lines


def script_lines(block):
    """The job's script, each `- ` item of `script:` verbatim."""
    return [line.strip()[2:] for line in children(block, ["pr1", "script"])
            if line.strip().startswith("- ")]


def junit_artifact(block):
    """The path, relative to the project folder, of the JUnit report."""
    for line in children(block, ["pr1", "artifacts", "reports"]):
        key, _, value = line.strip().partition(":")
        if key == "junit":
            return value.strip()
    return None


def commented_variables(block):
    """The variables of the job's commented-out `variables:` section, the
    variant that a learner uncomments."""
    uncommented = [re.sub(r"^(\s*)# ?", r"\1", line) for line in block
                   if line.lstrip().startswith("#")]
    variables = {}
    for line in children(uncommented, ["variables"]):
        key, _, value = line.strip().partition(":")
        variables[key] = value.strip().strip('"')
    return variables


def missing_tools():
    return [tool for tool in ("cmake", "ninja", "g++") if shutil.which(tool) is None]


def make_project(folder, store, header=None, appended=""):
    """A learner's repository in `folder`, with `store` as its api_store.cpp."""
    copy_parts(PRODUCT, folder)
    library = os.path.join(folder, "contacts", "src")
    with open(store) as text:
        code = text.read()
    with open(os.path.join(library, "api_store.cpp"), "w") as target:
        target.write(code + appended)
    if header:
        shutil.copy(header, library)
    with open(os.path.join(folder, "README.txt"), "w") as learner:
        learner.write(LEARNER)


@unittest.skipIf(missing_tools(), "needs %s" % ", ".join(missing_tools()))
class GitlabJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(GUIDE) as text:
            cls.block = job_block(text.read())
        cls.script = script_lines(cls.block)
        cls.artifact = junit_artifact(cls.block)
        cls.variant = commented_variables(cls.block)
        cls.folder = tempfile.mkdtemp(prefix="pr1_gitlab-")
        cls.projects = {
            "complete": os.path.join(cls.folder, "complete"),
            "placeholders": os.path.join(cls.folder, "placeholders"),
        }
        for project in cls.projects.values():
            os.makedirs(project)
        make_project(cls.projects["complete"], os.path.join(SUPPORT, "complete_store.cpp"),
                     os.path.join(SUPPORT, "complete_store.h"), UNUSED_VARIABLE)
        make_project(cls.projects["placeholders"],
                     os.path.join(REPOSITORY, "contacts", "src", "api_store.cpp"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def run_job(self, project, variables):
        """Runs the job's script in `project` as GitLab would; answers the
        finished process, its output in one stream."""
        self.assertTrue(self.script, "no script lines under pr1: script: in docs/learner.md")
        self.assertIsNotNone(self.artifact, "no artifacts: reports: junit: in docs/learner.md")
        # The job's environment is GitLab's, not this test's: no setting of
        # the runner's and no fault of the test store leaks in.
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("PR1_") and name != "TEST_STORE_FAULT" and name != "CI"}
        env.update(CI="true", GITLAB_CI="true", CI_PROJECT_DIR=project, CI_JOB_NAME="pr1")
        env.update(variables)
        report = os.path.join(project, self.artifact)
        if os.path.exists(report):
            os.remove(report)
        return subprocess.run(["sh", "-e", "-c", "\n".join(self.script)], cwd=project, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=TIMEOUT)

    def junit_counts(self, project):
        """(testcases, those that did not pass, the learner's e-mail) of the
        job's JUnit file at the path the yaml uploads."""
        report = os.path.join(project, self.artifact)
        self.assertTrue(os.path.isfile(report), "no JUnit file at %s" % self.artifact)
        root = ElementTree.parse(report).getroot()
        cases = root.findall(".//testcase")
        failed = [case for case in cases
                  if any(case.find(outcome) is not None
                         for outcome in ("failure", "error", "skipped"))]
        emails = [item.get("value") for item in root.iter("property")
                  if item.get("name") == "email"]
        return len(cases), len(failed), emails

    def test_a_store_with_a_warning_builds_without_the_test_suite_and_reports(self):
        # The first run of this project: the build and its warnings are in its output.
        project = self.projects["complete"]
        done = self.run_job(project, {})
        output = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, output[-3000:])
        self.assertIn(WARNING, output)
        self.assertEqual(self.junit_counts(project), (TESTS, 0, [EMAIL]))
        with open(os.path.join(project, "build-learner", "CMakeCache.txt")) as cache:
            configured = cache.read()
        self.assertNotIn("GTest_DIR", configured)
        self.assertIn("PR1_BUILD_TESTS:BOOL=OFF", configured)

    def test_the_unused_variable_is_an_error_with_warnings_as_errors(self):
        # Without this, the test above would not show that CI's -Werror is off.
        project = self.projects["complete"]
        done = subprocess.run(
            ["g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
             "-I", os.path.join(project, "contacts", "src"),
             os.path.join(project, "contacts", "src", "api_store.cpp")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("error: unused variable", done.stdout.decode(errors="replace"))

    def test_the_merge_request_shows_each_tests_description_and_reason(self):
        """GitLab's parser shows a testcase's name, its classname as the
        suite, and the failure's or error's text as its output."""
        project = self.projects["placeholders"]
        done = self.run_job(project, {})
        output = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, output[-3000:])
        reasons = dict(REASON.findall(output))
        self.assertEqual(len(reasons), PLACEHOLDER_FAILURES)
        root = ElementTree.parse(os.path.join(project, self.artifact)).getroot()
        shown = gitlab_reading(root)
        self.assertEqual([(classname, name) for classname, name, _, _ in shown],
                         [(EMAIL + ".PR1", "%s %s" % pair) for pair in DESCRIBED])
        for (code, _), (_, _, status, text) in zip(DESCRIBED, shown):
            with self.subTest(code=code):
                if code in reasons:
                    self.assertIn(status, ("failed", "error"))
                    self.assertEqual(text, reasons[code])
                else:
                    self.assertEqual((status, text), ("success", None))

    def test_the_status_follows_the_tests_only_with_the_commented_variant(self):
        self.assertIn("PR1_FAIL_STATUS", self.variant, "no commented PR1_FAIL_STATUS in the job")
        fail_status = int(self.variant["PR1_FAIL_STATUS"])
        self.assertNotIn(fail_status, (0, 1, 2))
        # (project, with the variant's variables, exit status, failed tests)
        cases = [
            ("complete", False, 0, 0),
            ("complete", True, 0, 0),
            ("placeholders", False, 0, PLACEHOLDER_FAILURES),
            ("placeholders", True, fail_status, PLACEHOLDER_FAILURES),
        ]
        for name, with_variant, status, failed in cases:
            with self.subTest(project=name, variant=with_variant):
                project = self.projects[name]
                done = self.run_job(project, self.variant if with_variant else {})
                self.assertEqual(done.returncode, status,
                                 done.stdout.decode(errors="replace")[-3000:])
                self.assertEqual(self.junit_counts(project), (TESTS, failed, [EMAIL]))


if __name__ == "__main__":
    unittest.main()
