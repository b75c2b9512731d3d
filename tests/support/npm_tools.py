"""The npm packages that some tests run as the real consumers of what this
project writes (tests/consumers/package.json, pinned by its
package-lock.json): installed with `npm ci` into the folder that
PR1_NPM_TOOLS names (CTest sets it inside the build folder), or into a
folder of the process's own without it; never into the source tree.

The first test process that needs them installs them, under a lock that
the others wait on, and leaves a stamp of the lock file beside them, so
that later processes and later runs take them as they are until the lock
file changes. Where node or npm is missing, or npm cannot install them (no
registry, say), `tools()` raises unittest.SkipTest with the reason, so
that the test is skipped and says why; a failed install is remembered for
a while, so that the other tests of a run skip at once instead of waiting
on npm again. No browser is ever downloaded (PUPPETEER_SKIP_DOWNLOAD, and
no install script runs).
"""

import atexit
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = os.path.join(os.path.dirname(HERE), "consumers")
MANIFESTS = ("package.json", "package-lock.json")
# Within the time CTest gives a test, so that a registry that never answers
# ends in a skip, not in a test killed.
INSTALL_SECONDS = 240
STAMP = "installed.stamp"
# Why the last install failed, after the lock file's stamp; trusted this long.
FAILED = "install-failed.txt"
FAILURE_SECONDS = 900


def _stamp():
    digest = hashlib.sha256()
    for name in MANIFESTS:
        with open(os.path.join(PACKAGES, name), "rb") as manifest:
            digest.update(manifest.read())
    return digest.hexdigest()


def _folder():
    folder = os.environ.get("PR1_NPM_TOOLS")
    if not folder:
        folder = tempfile.mkdtemp(prefix="pr1_npm_tools-")
        atexit.register(shutil.rmtree, folder, ignore_errors=True)
        os.environ["PR1_NPM_TOOLS"] = folder
    os.makedirs(folder, exist_ok=True)
    return folder


def missing_node():
    """The commands of node and npm that cannot be found."""
    return [tool for tool in ("node", "npm") if shutil.which(tool) is None]


def tools():
    """The folder whose node_modules holds the packages, installed if need
    be; raises unittest.SkipTest, with the reason, where they cannot be."""
    missing = missing_node()
    if missing:
        raise unittest.SkipTest("needs %s (Debian's nodejs and npm), not installed"
                                % " and ".join(missing))
    folder = _folder()
    stamp = _stamp()
    with open(os.path.join(folder, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(os.path.join(folder, STAMP)) as written:
                if written.read() == stamp:
                    return folder
        except OSError:
            pass
        failed = os.path.join(folder, FAILED)
        try:
            with open(failed) as written:
                stamped, _, why = written.read().partition("\n")
            if stamped == stamp and time.time() - os.path.getmtime(failed) < FAILURE_SECONDS:
                raise unittest.SkipTest(why)
        except OSError:
            pass
        for name in MANIFESTS:
            shutil.copyfile(os.path.join(PACKAGES, name), os.path.join(folder, name))
        env = dict(os.environ, PUPPETEER_SKIP_DOWNLOAD="1", npm_config_update_notifier="false",
                   npm_config_fund="false", npm_config_audit="false")
        why = _install(folder, env)
        if why is not None:
            with open(failed, "w") as written:
                written.write(stamp + "\n" + why)
            raise unittest.SkipTest(why)
        if os.path.exists(failed):
            os.remove(failed)
        with open(os.path.join(folder, STAMP), "w") as written:
            written.write(stamp)
    return folder


def _install(folder, env):
    """Runs `npm ci` in `folder`; answers None, or why it failed."""
    try:
        done = subprocess.run(
            ["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund",
             "--fetch-retries=1", "--fetch-timeout=30000"],
            cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=INSTALL_SECONDS)
    except subprocess.TimeoutExpired:
        return ("npm could not install the test tools of tests/consumers in %d s "
                "(no registry?)" % INSTALL_SECONDS)
    if done.returncode == 0:
        return None
    # npm's first line names its error's code; a line with a reason says more.
    said = [re.sub(r"^npm (error|ERR!) ", "", line)
            for line in done.stderr.decode(errors="replace").splitlines() if line.strip()]
    told = [line for line in said if "reason: " in line] or said
    return ("npm could not install the test tools of tests/consumers (no registry?): %s"
            % (told[0] if told else "exit status %d" % done.returncode))


def command(folder, name):
    """The path of the command `name` that the packages in `folder` install."""
    return os.path.join(folder, "node_modules", ".bin", name)
