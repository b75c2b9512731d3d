"""The project's one version. CMakeLists.txt's project() sets it; the
runner is compiled with it (PR1_VERSION), and the grader, which builds its
judge from the same sources, reads it from them: a checkout's
CMakeLists.txt, or VERSION in the copy of the sources that an installed
grader carries (written as it was installed)."""

import os
import re

from .grader_error import GraderError

PROJECT_FILE = "CMakeLists.txt"
VERSION_FILE = "VERSION"
_PROJECT = re.compile(r"^project\(\s*pr1_runner\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)[\s)]",
                      re.MULTILINE | re.ASCII)
_VERSION = re.compile(r"[0-9]+(?:\.[0-9]+)*", re.ASCII)


def of(sources: str) -> str:
    """The version of the runner's sources in the folder `sources`;
    GraderError where neither file there names one."""
    try:
        with open(os.path.join(sources, VERSION_FILE), encoding="ascii") as kept:
            text = kept.read().strip()
        if _VERSION.fullmatch(text):
            return text
        raise GraderError("'%s' holds no version" % os.path.join(sources, VERSION_FILE))
    except (FileNotFoundError, NotADirectoryError):
        pass
    except (OSError, UnicodeDecodeError) as error:
        raise GraderError("cannot read '%s': %s" % (os.path.join(sources, VERSION_FILE),
                                                   error)) from None
    path = os.path.join(sources, PROJECT_FILE)
    try:
        with open(path, encoding="utf-8") as project:
            found = _PROJECT.search(project.read())
    except (OSError, UnicodeDecodeError) as error:
        raise GraderError("cannot read the project's version from '%s': %s"
                          % (path, error)) from None
    if found is None:
        raise GraderError("'%s' sets no version in project(pr1_runner VERSION ...)" % path)
    return found.group(1)
