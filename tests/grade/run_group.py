"""Runs the named test classes. Exits 77, which CTest reads as a skip (the
SKIP_RETURN_CODE property), when a test was skipped and none failed: a test
that needs a missing tool is then reported as skipped, not as passed."""

import sys
import unittest

EXIT_SKIPPED = 77


def main(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    for test, reason in result.skipped:
        print("skipped %s: %s" % (test.id(), reason))
    return EXIT_SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
