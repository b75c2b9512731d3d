"""The grader and the runner as course staff install them: through
`cmake --install` and through pip, each from a copy of the repository that
is gone before they grade, so that everything they need is what they
installed; the command through a link on PATH, and copied away without its
parts; its version, one line; and the autograder's upload that
`gradescope --package` writes, unpacked into a simulated /autograder."""

import glob
import os
import shutil
import stat
import subprocess
import sys
import unittest
import zipfile

import submissions
from grade_support import (GRADER, RUNNER, GradeCase, grade, gradebook_rows, needs, read_json,
                           shared_cache)

REPOSITORY = submissions.REPOSITORY
SCRATCH_TIMEOUT = 540
# Debian's interpreter, whose setuptools and wheel (python3-setuptools,
# python3-wheel) build the package with nothing from a package index.
DEBIAN_PYTHON = "/usr/bin/python3"
# Where bubblewrap is missing, the gradings run without a sandbox: what is
# tried here is the installation, and the stores are the tests' own.
SANDBOX = [] if shutil.which("bwrap") else ["--no-sandbox"]


def project_version():
    """The version that CMakeLists.txt's project() sets."""
    sys.path.insert(0, REPOSITORY)
    try:
        from pr1_grade import version
        return version.of(REPOSITORY)
    finally:
        sys.path.remove(REPOSITORY)


VERSION = project_version()
VERSION_LINE = b"pr1_grade %s (pr1_runner %s)\n" % (VERSION.encode(), VERSION.encode())


def copy_repository(target):
    """The repository's own files, without its build folders and git's."""
    def ignored(folder, names):
        if os.path.samefile(folder, REPOSITORY):
            return [name for name in names if name.startswith("build") or name == ".git"]
        return [name for name in names if name in ("__pycache__", "node_modules")]
    shutil.copytree(REPOSITORY, target, ignore=ignored, symlinks=True)


def class_of(folder):
    """Two submissions in `folder`: a complete store and one whose removal
    finds nobody."""
    submissions.library(os.path.join(folder, "complete"))
    submissions.learner(os.path.join(folder, "complete"), b"complete@example.org\nStore, Complete\n")
    submissions.library(os.path.join(folder, "faulty"), fault="REMOVE_NOT_FOUND")
    submissions.learner(os.path.join(folder, "faulty"), b"faulty@example.org\nStore, Faulty\n")
    return folder


def debian_python_with_packaging():
    """Debian's python3 where it has venv, setuptools and wheel, else None."""
    if not os.access(DEBIAN_PYTHON, os.X_OK):
        return None
    done = subprocess.run([DEBIAN_PYTHON, "-c", "import ensurepip, setuptools, wheel, venv"],
                          capture_output=True)
    return DEBIAN_PYTHON if done.returncode == 0 else None


class InstalledCase(GradeCase):
    """Grades a class with an installed pr1_grade, in a folder away from the
    repository, and compares its gradebook with the repository's own."""

    def run_installed(self, command, *arguments, **options):
        return subprocess.run(list(command) + [str(word) for word in arguments],
                              stdin=subprocess.DEVNULL, capture_output=True,
                              cwd=self.path("elsewhere"), timeout=SCRATCH_TIMEOUT, **options)

    def setUp(self):
        super().setUp()
        os.makedirs(self.path("elsewhere"))

    def assert_grades_as_the_repository(self, command):
        done = self.run_installed(command, "--version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, VERSION_LINE, b""))

        class_of(self.path("class"))
        # The shared cache: its entry is named by the bytes of the sources it
        # was built from, so the installed grader finds it only where what it
        # carries is the repository's, and otherwise builds its own from them.
        done = self.run_installed(command, "batch", self.path("class"), "--out",
                                  self.path("installed"), "--cache", shared_cache(), *SANDBOX)
        self.assertEqual(done.returncode, 0, done.stderr)
        reference = grade("batch", self.path("class"), "--out", self.path("reference"), *SANDBOX)
        self.assertEqual(reference.returncode, 0, reference.stderr)
        self.assertEqual(gradebook_rows(self.path("installed")),
                         gradebook_rows(self.path("reference")))
        rows = {row[0]: row for row in gradebook_rows(self.path("installed"))}
        self.assertEqual((rows["complete"][4:7], rows["faulty"][4]), (["graded", "15", "0"],
                                                                       "graded"))
        self.assertNotEqual(rows["faulty"][6], "0")
        status = read_json(self.path("installed", "complete", "status.json"))
        self.assertEqual(status["versions"], {"pr1_grade": VERSION, "pr1_runner": VERSION})
        self.assertEqual(read_json(self.path("installed", "summary.json"))["versions"],
                         {"pr1_grade": VERSION})


@needs("cmake", "ninja", "g++-12")
class CmakeInstall(InstalledCase):
    def test_an_installed_prefix_runs_and_grades_without_the_repository(self):
        copy = self.path("copy")
        copy_repository(copy)
        prefix = self.path("prefix")
        for command in (["cmake", "-S", copy, "-B", os.path.join(copy, "build"), "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Debug", "-DPR1_BUILD_TESTS=OFF"],
                        ["cmake", "--build", os.path.join(copy, "build"), "-j", "8"],
                        ["cmake", "--install", os.path.join(copy, "build"), "--prefix", prefix]):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=SCRATCH_TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        shutil.rmtree(copy)

        for name in ("pr1_runner", "pr1_store_host", "pr1_grade"):
            self.assertTrue(os.access(os.path.join(prefix, "bin", name), os.X_OK), name)
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share", "doc", "pr1_runner",
                                                    "docs", "grading.md")))
        installed_runner = self.run_installed([os.path.join(prefix, "bin", "pr1_runner"),
                                               "--no-wait"])
        self.assertEqual(installed_runner.returncode, 0, installed_runner.stderr)
        if RUNNER:
            built = self.run_installed([RUNNER, "--no-wait"])
            self.assertEqual(installed_runner.stdout, built.stdout)
        self.assertIn(b"Failed Tests: 14 ( 93.33 %)", installed_runner.stdout)

        self.assert_grades_as_the_repository([os.path.join(prefix, "bin", "pr1_grade")])


@unittest.skipIf(debian_python_with_packaging() is None,
                 "needs Debian's python3 with python3-venv, python3-setuptools and "
                 "python3-wheel, not installed")
@needs("g++-12")
class PipInstall(InstalledCase):
    def test_a_venv_grades_without_the_repository(self):
        copy = self.path("copy")
        copy_repository(copy)
        venv = self.path("venv")
        for command in ([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", venv],
                        [os.path.join(venv, "bin", "python"), "-m", "pip", "install",
                         "--no-build-isolation", "--no-index", "--no-cache-dir", copy]):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  cwd=self.path("elsewhere"), timeout=SCRATCH_TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        shutil.rmtree(copy)

        done = self.run_installed([os.path.join(venv, "bin", "python"), "-m", "pr1_grade",
                                   "--version"])
        self.assertEqual((done.returncode, done.stdout), (0, VERSION_LINE), done.stderr)
        self.assert_grades_as_the_repository([os.path.join(venv, "bin", "pr1_grade")])


class FoundFromAnywhere(GradeCase):
    def run_here(self, command, *arguments, env=None):
        return subprocess.run(list(command) + [str(word) for word in arguments],
                              stdin=subprocess.DEVNULL, capture_output=True, cwd=self.folder,
                              env=env, timeout=SCRATCH_TIMEOUT)

    def test_a_link_on_path_finds_the_package_it_points_into(self):
        tools = self.path("tools")
        os.makedirs(tools)
        # A link to a link: each is followed to the package's own file.
        os.symlink(GRADER, self.path("pr1_grade-link"))
        os.symlink(self.path("pr1_grade-link"), os.path.join(tools, "pr1_grade"))
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"])

        done = self.run_here(["pr1_grade"], "--version", env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, VERSION_LINE, b""))

        # Each `one` of a batch runs the package's command, not the link.
        os.makedirs(self.path("class", "alice"))
        done = self.run_here(["pr1_grade"], "commands", "class", "--out", "out", env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(os.path.realpath(GRADER).encode() + b" one "),
                        done.stdout)

    def test_a_copy_without_its_parts_says_in_one_line_what_is_missing(self):
        shutil.copytree(os.path.dirname(GRADER), self.path("copied", "pr1_grade"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        copied = self.path("copied", "pr1_grade", "pr1_grade")
        os.makedirs(self.path("class", "alice"))
        for arguments in (["--version"],
                          ["batch", "class", "--out", "out", "--cache", "cache"],
                          ["one", "class/alice", "--out", "out", "--cache", "cache"],
                          ["gradescope", "--package", "upload.zip"]):
            with self.subTest(arguments=arguments):
                done = self.run_here([sys.executable, "-B", copied], *arguments)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("error: the runner's sources are not "
                                                    "beside the grader"), lines[0])
                self.assertIn("cmake --install", lines[0])
                self.assertIn("pip install", lines[0])
                self.assertEqual(sorted(os.listdir(self.folder)), ["class", "copied"])


# The oldest Python the grader runs on, and the one before it.
FLOOR = (3, 10)
BELOW_FLOOR = (3, 9)


def interpreter(version):
    """A python of `version` (major, minor) on this machine, or None: as
    python3.N on PATH, in pyenv's versions, or Debian's."""
    name = "python%d.%d" % version
    candidates = [shutil.which(name), "/usr/bin/" + name]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/%d.%d.*/bin/python3")
                                   % version))
    for candidate in candidates:
        if not candidate or not os.access(candidate, os.X_OK):
            continue
        # A pyenv shim stands on PATH for versions that it does not select.
        done = subprocess.run([candidate, "-c", "import sys; print(*sys.version_info[:2])"],
                              stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode == 0 and done.stdout.split() == [b"%d" % part for part in version]:
            return candidate
    return None


class Version(GradeCase):
    def test_the_oldest_python_runs_every_module_and_the_one_before_is_refused(self):
        floor, below = interpreter(FLOOR), interpreter(BELOW_FLOOR)
        if floor is None or below is None:
            self.skipTest("needs python%d.%d and python%d.%d, not installed"
                          % (FLOOR + BELOW_FLOOR))
        env = dict(os.environ, HOME=self.path("home"), XDG_CACHE_HOME=self.path("cache"))
        modules = sorted(os.path.splitext(name)[0] for name in
                         os.listdir(os.path.join(REPOSITORY, "pr1_grade"))
                         if name.endswith(".py") and name != "__main__.py")
        imported = subprocess.run(
            [floor, "-B", "-c", "import importlib, sys; sys.path.insert(0, sys.argv[1]); "
             "[importlib.import_module('pr1_grade.' + name) for name in sys.argv[2:]]",
             REPOSITORY] + modules, stdin=subprocess.DEVNULL, capture_output=True, env=env)
        self.assertEqual((imported.returncode, imported.stderr), (0, b""))
        done = subprocess.run([floor, "-B", GRADER, "--version"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, VERSION_LINE, b""))
        refused = subprocess.run([below, "-B", GRADER, "--version"], cwd=self.folder,
                                 stdin=subprocess.DEVNULL, capture_output=True, env=env)
        self.assertEqual((refused.returncode, refused.stdout), (2, b""))
        self.assertTrue(refused.stderr.startswith(b"error: pr1_grade needs Python 3.10 or later; "
                                                  b"this is Python 3.9"), refused.stderr)
        self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)

    def test_version_is_one_line_and_writes_nothing(self):
        env = dict(os.environ, HOME=self.path("home"), XDG_CACHE_HOME=self.path("cache"))
        done = subprocess.run([sys.executable, "-B", GRADER, "--version"], cwd=self.folder,
                              stdin=subprocess.DEVNULL, capture_output=True, env=env)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, VERSION_LINE, b""))
        self.assertEqual(os.listdir(self.folder), [])

    def test_the_version_is_the_projects(self):
        with open(os.path.join(REPOSITORY, "CMakeLists.txt")) as project:
            self.assertIn("project(pr1_runner VERSION %s " % VERSION, project.read())
        with open(os.path.join(REPOSITORY, "CHANGELOG.md")) as changes:
            self.assertIn("## %s" % VERSION, changes.read())

    def test_an_old_python_gets_one_line_and_gradescope_its_reason(self):
        root = self.path("autograder")
        faked = ("import runpy, sys; sys.version_info = (3, 9, 18, 'final', 0); "
                 "sys.argv = [sys.argv[1]] + sys.argv[2:]; "
                 "runpy.run_path(sys.argv[0], run_name='__main__')")
        for arguments, results in ((["--version"], False),
                                   (["gradescope", "--autograder", root], True)):
            with self.subTest(arguments=arguments):
                done = subprocess.run([sys.executable, "-B", "-c", faked, GRADER] + arguments,
                                      stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                lines = done.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("error: pr1_grade needs Python 3.10 or "
                                                    "later; this is Python 3.9"), lines[0])
                written = os.path.join(root, "results", "results.json")
                self.assertEqual(os.path.exists(written), results)
        document = read_json(os.path.join(root, "results", "results.json"))
        self.assertEqual((document["score"], document["tests"]), (0, []))
        self.assertEqual(document["output"], "not graded: " + lines[0][len("error: "):])


def unpack(archive, target):
    """Unpacks the zip `archive` into `target` with each entry's mode, as
    Gradescope does; answers the entries' names."""
    with zipfile.ZipFile(archive) as opened:
        for entry in opened.infolist():
            path = opened.extract(entry, target)
            os.chmod(path, (entry.external_attr >> 16) & 0o777)
        return opened.namelist()


class GradescopePackage(GradeCase):
    def package(self, *options):
        return subprocess.run([sys.executable, "-B", GRADER, "gradescope", "--package",
                               self.path("upload.zip")] + [str(word) for word in options],
                              cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=SCRATCH_TIMEOUT)

    def test_the_options_reach_run_autograder_and_a_seed_is_refused(self):
        done = self.package("--deep", "--test-timeout", 7, "--cxx", "g++")
        self.assertEqual(done.returncode, 0, done.stderr)
        with zipfile.ZipFile(self.path("upload.zip")) as opened:
            script = opened.read("run_autograder").decode()
            setup = opened.read("setup.sh").decode()
        last = script.rstrip("\n").splitlines()[-1]
        self.assertTrue(last.endswith("--cache /autograder/pr1_cache --cxx g++ --deep "
                                      "--test-timeout 7"), last)
        self.assertIn("--cxx g++\n", setup)
        self.assertIn("install -y --no-install-recommends g++ python3", setup)

        for refused in (["--deep", "--deep-seed", "5"], ["--cache", self.path("mine")]):
            with self.subTest(refused=refused):
                if os.path.exists(self.path("upload.zip")):
                    os.unlink(self.path("upload.zip"))
                done = self.package(*refused)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(b"--package takes no", done.stderr)
                self.assertFalse(os.path.exists(self.path("upload.zip")))

    @needs("g++-12")
    def test_the_upload_unpacked_into_an_autograder_grades_a_submission(self):
        done = self.package(*SANDBOX)
        self.assertEqual(done.returncode, 0, done.stderr)
        root = self.path("autograder")
        names = unpack(self.path("upload.zip"), os.path.join(root, "source"))
        self.assertIn("setup.sh", names)
        self.assertIn("run_autograder", names)
        self.assertIn("pr1_grade/sources/src/main.cpp", names)
        self.assertFalse([name for name in names if "__pycache__" in name or ".git" in name])
        for script in ("setup.sh", "run_autograder", "pr1_grade/pr1_grade"):
            self.assertTrue(os.stat(os.path.join(root, "source", script)).st_mode & stat.S_IXUSR)

        # Gradescope copies run_autograder to the top and runs setup.sh once;
        # here without its apt-get lines, which the machine has done.
        for script in ("setup.sh", "run_autograder"):
            with open(os.path.join(root, "source", script)) as read:
                text = read.read().replace("/autograder", root)
            if script == "setup.sh":
                text = "".join(line for line in text.splitlines(True)
                               if not line.startswith("apt-get"))
            with open(os.path.join(root, script), "w") as written:
                written.write(text)
            os.chmod(os.path.join(root, script), stat.S_IRWXU)
        done = subprocess.run([os.path.join(root, "setup.sh")], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=SCRATCH_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(os.listdir(os.path.join(root, "pr1_cache")))

        class_of(self.path("class"))
        shutil.copytree(self.path("class", "complete"), os.path.join(root, "submission"))
        done = subprocess.run([os.path.join(root, "run_autograder")], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=SCRATCH_TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"submission: graded, 15 passed, 0 failed", done.stderr)
        results = read_json(os.path.join(root, "results", "results.json"))
        self.assertEqual((results["score"], len(results["tests"]), results["extra_data"]),
                         (15, 15, {"pr1_runner_version": VERSION}))
        status = read_json(os.path.join(root, "results", "pr1", "status.json"))
        self.assertEqual(status["versions"], {"pr1_grade": VERSION, "pr1_runner": VERSION})


if __name__ == "__main__":
    unittest.main()
