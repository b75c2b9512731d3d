"""A submission's folder name, which is its key everywhere the grader names
it, as text that every writer can take; and the one escaping of every
printed line.

os.listdir gives a name that is not UTF-8 with surrogate escapes, which
neither a UTF-8 file nor a strict stream can hold; the key writes each such
byte as \\xNN instead, and a backslash of the name as \\\\, so that two
folders never share a key (a folder named with the byte 0xFF and one named
with the four characters a, \\, x, f, f). Where a key or any learner text
(a file name, a learner's name) goes into a printed line or a reason, it
must also stay one line and move no cursor: `printed` escapes it further.
The shell, which needs the exact bytes of a path, gets the real name
(os.fsencode of it), never a key.
"""

import os
from typing import Union


def key(name: Union[str, bytes]) -> str:
    """The name `name` (text from os.listdir, or bytes) as text without
    surrogate escapes: each byte that is not UTF-8 becomes \\xNN and each
    backslash \\\\, so that distinct names have distinct keys."""
    return os.fsencode(name).replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")


def printed(text: str) -> str:
    """`text` as it goes into a printed line: as it is when every
    character of it prints, else quoted and escaped as Python writes a
    string, so that no line break (nor any character that a reader splits
    lines at), escape sequence or other control character reaches the
    line. A surrogate escape, which prints nothing, is escaped too."""
    return text if text.isprintable() else repr(text)


def shown(name: Union[str, bytes]) -> str:
    """The key of the name `name` as it goes into a printed line."""
    return printed(key(name))
