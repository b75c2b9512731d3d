"""Runs the named test classes. Exits 77, which CTest reads as a skip (the
SKIP_RETURN_CODE property), when a test was skipped and none failed: a class
that needs a tool that is missing is then shown as skipped, not as passed.
Run from this folder, so that the test modules beside it are found."""

import os
import sys
import unittest

EXIT_SKIPPED = 77


def main(names):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    for test, reason in result.skipped:
        print("skipped %s: %s" % (test.id(), reason))
    return EXIT_SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
