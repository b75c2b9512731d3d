"""`python3 -m pr1_grade`, the same as the pr1_grade command."""

import sys

from .command_line import main

sys.exit(main(sys.argv[1:]))
