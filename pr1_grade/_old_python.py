"""What an interpreter older than the grader needs does instead: one
`error:` line that names the version needed, and, for `pr1_grade
gradescope`, a results.json that tells it, since Gradescope shows a
missing one as a broken autograder. Written for any Python from 3.6 on, as the rest
of the package is not."""

import json
import os
import sys
from typing import List, NoReturn, Optional, Tuple

EXIT_FAILED = 2


def _autograder_root(argv: List[str]) -> Optional[str]:
    """The ROOT of `gradescope [--autograder ROOT]`, or None for another
    command (or for --package, which grades nothing)."""
    if "gradescope" not in argv or "--package" in argv:
        return None
    root = "/autograder"
    for index, word in enumerate(argv):
        if word == "--autograder" and index + 1 < len(argv):
            root = argv[index + 1]
        elif word.startswith("--autograder="):
            root = word[len("--autograder="):]
    return root


def refuse(needed: Tuple[int, int]) -> NoReturn:
    found = "%d.%d" % tuple(sys.version_info[:2])
    why = "pr1_grade needs Python %d.%d or later; this is Python %s (%s)" % (
        needed[0], needed[1], found, sys.executable or "python3")
    sys.stderr.write("error: %s\n" % why)
    root = _autograder_root(sys.argv[1:])
    if root is not None:
        results = os.path.join(root, "results")
        document = {"score": 0, "execution_time": 0, "output": "not graded: " + why,
                    "output_format": "text", "test_output_format": "text", "tests": []}
        try:
            if not os.path.isdir(results):
                os.makedirs(results)
            with open(os.path.join(results, "results.json"), "w") as written:
                written.write(json.dumps(document) + "\n")
        except OSError as error:
            sys.stderr.write("error: cannot write %s: %s\n"
                             % (os.path.join(results, "results.json"), error))
    sys.exit(EXIT_FAILED)
