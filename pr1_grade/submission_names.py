"""A submission's folder name, which is its key everywhere the grader names
it, as text that every writer can take.

os.listdir gives a name that is not UTF-8 with surrogate escapes, which
neither a UTF-8 file nor a strict stream can hold; the key writes each such
byte as \\xNN instead. Where a name is printed among other lines it must
also stay one line: `shown` escapes it further. The shell, which needs the
exact bytes of a path, gets the real name (os.fsencode of it), never a key.
"""

import os
from typing import Union


def key(name: Union[str, bytes]) -> str:
    """The name `name` (text from os.listdir, or bytes) as text without
    surrogate escapes: each byte that is not UTF-8 becomes \\xNN."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def shown(name: Union[str, bytes]) -> str:
    """The key of `name` as it goes into a printed line: as it is when every
    character of it prints, else quoted and escaped as Python writes a
    string, so that no line break (nor any character that a reader splits
    lines at) nor control character reaches the line."""
    text = key(name)
    return text if text.isprintable() else repr(text)
