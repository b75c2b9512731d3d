"""The README's run command on a machine with only a compiler, CMake and
Ninja: a fresh copy of the repository's product parts and test suite, with
a learner file, and `cmake --workflow --preset run` there inside a view of
this machine (bubblewrap's) in which GoogleTest (headers, libraries, CMake
package files) and every python3 on PATH cannot be found. The same view
must refuse the test suite's configure for want of GoogleTest and find no
python3, or the run would prove nothing."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from e2e_support import PRODUCT, TESTS, copy_parts, report

LEARNER = b"jane.learner@example.com\nLearner, Jane\nDebian 12, g++ 12\n"
LEARNER_LINES = b"\t Name: Jane Learner\n\t Email: jane.learner@example.com\n"
TIMEOUT = 600

# Where a configure could find GoogleTest, below each prefix.
GTEST_PREFIXES = ["/usr", "/usr/local"]
GTEST_PATTERNS = [
    "include/gtest", "include/gmock",
    "lib*/cmake/GTest", "lib*/*/cmake/GTest",
    "lib*/libgtest*", "lib*/libgmock*", "lib*/*/libgtest*", "lib*/*/libgmock*",
    "lib*/pkgconfig/gtest*", "lib*/pkgconfig/gmock*",
    "lib*/*/pkgconfig/gtest*", "lib*/*/pkgconfig/gmock*",
    "src/googletest", "src/gtest", "src/gmock",
]
GTEST_PACKAGES = ["libgtest-dev", "libgmock-dev", "googletest"]
GTEST_NAMES = ("gtest", "gmock", "libgtest", "libgmock", "GTest", "GMock", "googletest")
# Settings that would lead a configure to a GoogleTest elsewhere, or change
# what the runner does.
LEAKING = ("GTEST_ROOT", "GTest_ROOT", "GTest_DIR", "GMOCK_ROOT", "CMAKE_PREFIX_PATH",
           "TEST_STORE_FAULT")


def gtest_paths():
    """GoogleTest's files and folders on this machine: those of the usual
    prefixes, and whatever Debian's packages of it installed."""
    found = set()
    for prefix in GTEST_PREFIXES:
        for pattern in GTEST_PATTERNS:
            found.update(glob.glob(os.path.join(prefix, pattern)))
    if shutil.which("dpkg-query"):
        listed = subprocess.run(["dpkg-query", "-L", *GTEST_PACKAGES], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60)
        found.update(path for path in listed.stdout.splitlines()
                     if os.path.basename(path).startswith(GTEST_NAMES) and os.path.exists(path))
    return found


def python_paths():
    """Every python and python3* program in the folders of PATH."""
    found = set()
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        for path in [os.path.join(folder, "python")] + glob.glob(os.path.join(folder, "python3*")):
            if os.path.isfile(path) and os.access(path, os.X_OK):
                found.add(path)
    return found


def hiding(paths):
    """bwrap's arguments that hide `paths`: an empty tmpfs over a folder,
    /dev/null over a file, each taken where its links lead and once, none
    inside a folder already hidden."""
    real = sorted({os.path.realpath(path) for path in paths})
    arguments, folders = [], []
    for path in real:
        if any(path.startswith(folder + os.sep) for folder in folders):
            continue
        if os.path.isdir(path):
            folders.append(path)
            arguments += ["--tmpfs", path]
        else:
            arguments += ["--ro-bind", "/dev/null", path]
    return arguments


def view_problem():
    """Why no such view can be made here, or None."""
    missing = [tool for tool in ("cmake", "ninja", "g++", "bwrap") if shutil.which(tool) is None]
    if missing:
        return "needs %s, not installed" % ", ".join(
            {"bwrap": "bwrap (Debian's bubblewrap)"}.get(tool, tool) for tool in missing)
    probe = subprocess.run(["bwrap", "--dev-bind", "/", "/", "--die-with-parent",
                            "--tmpfs", "/mnt", "--ro-bind", "/dev/null", shutil.which("cmake"),
                            "true"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "bwrap cannot make a view of this machine here: %s" % probe.stderr.decode().strip()
    return None


class RunPreset(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        problem = view_problem()
        if problem:
            raise unittest.SkipTest(problem)
        cls.folder = tempfile.mkdtemp(prefix="pr1_run-preset-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.project = os.path.join(cls.folder, "project")
        os.makedirs(cls.project)
        copy_parts(PRODUCT + ["tests"], cls.project)
        with open(os.path.join(cls.project, "README.txt"), "wb") as learner:
            learner.write(LEARNER)
        cls.hidden_python = python_paths()
        cls.hide = hiding(gtest_paths() | cls.hidden_python)

    def in_view(self, *command):
        """Runs `command` in the project, in the view without GoogleTest and
        python3, with none of the runner's settings of this test's own."""
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("PR1_") and name not in LEAKING}
        return subprocess.run(["bwrap", "--dev-bind", "/", "/", "--die-with-parent", *self.hide,
                               "--chdir", self.project, "--", *command],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=TIMEOUT)

    def test_the_view_hides_googletest_and_python3(self):
        configured = self.in_view("cmake", "--preset", "default")
        output = (configured.stdout + configured.stderr).decode(errors="replace")
        self.assertNotEqual(configured.returncode, 0, output[-3000:])
        self.assertIn("Could NOT find GTest", output)

        self.assertTrue(self.hidden_python, "no python3 on PATH to hide")
        names = sorted({os.path.basename(path) for path in self.hidden_python})
        looked_up = self.in_view("sh", "-c", 'for name; do command -v "$name"; done; true',
                                 "sh", *names)
        self.assertEqual((looked_up.returncode, looked_up.stdout), (0, b""))

    def test_run_builds_the_runner_alone_and_prints_the_report(self):
        done = self.in_view("cmake", "--workflow", "--preset", "run")
        output = (done.stdout + done.stderr).decode(errors="replace")
        self.assertEqual(done.returncode, 0, output[-3000:])
        # The placeholders' report, from build-learner/: its ../README.txt is
        # the project's learner file.
        failed = {code for code, _ in TESTS if code != "PR1_EX1_1"}
        self.assertIn(report(failed, learner=b""), done.stdout)
        self.assertIn(LEARNER_LINES, done.stdout)
        self.assertNotIn(b"NO LEARNER DATA", done.stdout)

        with open(os.path.join(self.project, "build-learner", "CMakeCache.txt")) as cache:
            configured = cache.read()
        self.assertIn("PR1_BUILD_TESTS:BOOL=OFF", configured)
        self.assertNotIn("GTest_DIR", configured)
        self.assertNotIn("Python3_EXECUTABLE", configured)
        self.assertFalse(os.path.exists(os.path.join(self.project, "build-learner", "tests")))


if __name__ == "__main__":
    unittest.main()
