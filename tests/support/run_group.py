"""Runs the named test classes (MODULE.CLASS) of the folder it is run from.
Exits 77, which CTest reads as a skip (the SKIP_RETURN_CODE property), when
a test was skipped and none failed: a class that needs a tool that is
missing is then shown as skipped, not as passed."""

import os
import sys
import unittest

EXIT_SKIPPED = 77


def main(names):
    # The test modules lie in the working directory, not beside this file.
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    for test, reason in result.skipped:
        print("skipped %s: %s" % (test.id(), reason))
    return EXIT_SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
