"""What pyproject.toml cannot say: the package's version, which is the
project's (CMakeLists.txt's project()), and the runner's sources that the
package carries in pr1_grade/sources/, copied by the grader's own list of
what it compiles and keys."""

import os
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from pr1_grade import runner_cache, version  # noqa: E402


class BuildWithSources(build_py):
    def run(self) -> None:
        super().run()
        target = os.path.join(self.build_lib, "pr1_grade", runner_cache.PACKAGED_SOURCES)
        self.mkpath(target)
        runner_cache.copy_sources(HERE, target)
        for name in runner_cache.PROGRAMS_OF_PACKAGE:
            os.chmod(os.path.join(self.build_lib, "pr1_grade", name), 0o755)


# Apart from CMake's build/, which a checkout may already have.
setup(version=version.of(HERE), cmdclass={"build_py": BuildWithSources},
      options={"build": {"build_base": "build-python"}})
