"""pr1_grade: grades learners' contacts libraries with pr1_runner, one
submission or many: the runner judges outside the sandbox, the learner's
code runs inside it. `pr1_grade --help` lists the subcommands."""

import sys

# The package's modules need Python 3.10 (a dataclass's kw_only, among
# others); an older interpreter would fail somewhere among them with a
# message that names none of this. This module stays readable by old ones.
if sys.version_info < (3, 10):
    from ._old_python import refuse
    refuse((3, 10))
