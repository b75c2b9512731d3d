"""The one kind of failure that is pr1_grade's own."""


class GraderError(Exception):
    """pr1_grade could not do its own part (an unreadable folder, an unwritable
    output, a sandbox that does not start). A submission's faults are never
    one: they end as its status. Shown as one 'error: ...' line, exit status 2."""


class OutputError(GraderError):
    """The output folder could not be written (a full disk, say): nothing
    of the grading landed. A batch launches no more gradings after one."""
