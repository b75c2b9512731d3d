"""The learner file (README.txt), read by the runner's rules, for the
submissions that the runner never read it for.

Line 1 is the e-mail, line 2 "Last, First", and each line's text ends at a
NUL byte inside it. The e-mail and the first name end at the first line feed
or carriage return; without a comma the whole of line 2, its break included,
is the first name and there is no last name. Texts come out as the runner's
results file shows them: each byte that is not part of well-formed UTF-8
becomes U+FFFD on its own.

The grader reads at most MAX_BYTES of the file, and stages only those for
the runner: the e-mail and the name are on its first two lines, and a file
of any size, or a line of any length, costs no more than that prefix.
"""

import os
from typing import Optional

from .records import Learner
from .safe_files import Folder

LINE_BREAKS = b"\r\n"
MAX_BYTES = 1 << 16
# The number of bytes of the sequence that each lead byte starts.
SEQUENCE_LENGTHS = [(0xC2, 0xDF, 2), (0xE0, 0xEF, 3), (0xF0, 0xF4, 4)]


def runner_text(raw: bytes) -> str:
    """`raw` decoded as the runner's JSON writer does: a byte that does not
    start a well-formed sequence becomes U+FFFD and the next byte is tried."""
    text = []
    position = 0
    while position < len(raw):
        byte = raw[position]
        length = 1 if byte < 0x80 else 0
        for low, high, count in SEQUENCE_LENGTHS:
            if low <= byte <= high:
                length = count
        try:
            text.append(raw[position:position + length].decode("utf-8") if length else "\ufffd")
            position += length or 1
        except UnicodeDecodeError:
            text.append("\ufffd")
            position += 1
    return "".join(text)


def _without_break(line: bytes) -> bytes:
    for index, byte in enumerate(line):
        if byte in LINE_BREAKS:
            return line[:index]
    return line


def parse(content: bytes) -> Learner:
    """The learner's e-mail, last and first name from the file's bytes; None
    for each one the file does not give."""
    # Only a line feed ends a line; each line keeps its own.
    pieces = content.split(b"\n")
    lines = [piece + b"\n" for piece in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    kept = [line.split(b"\0", 1)[0] for line in lines]
    email = last_name = first_name = None
    if len(kept) >= 1:
        email = runner_text(_without_break(kept[0]))
    if len(kept) >= 2:
        name = kept[1]
        comma = name.find(b",")
        if comma < 0:
            first_name = runner_text(name)
        else:
            last_name = runner_text(name[:comma])
            first_name = runner_text(_without_break(name[comma + 1:].lstrip(b" ")))
    return Learner(email=email, last_name=last_name, first_name=first_name)


def read_bytes(path: str) -> Optional[bytes]:
    """The first MAX_BYTES bytes of `path`, or None when it is no readable
    regular file (a link is not followed: it could point anywhere)."""
    try:
        with Folder.open(os.path.dirname(os.path.abspath(path))) as folder:
            return folder.read_prefix(os.path.basename(path), MAX_BYTES)
    except OSError:
        return None


def read(path: str) -> Optional[Learner]:
    """The learner as `path` names it (its first MAX_BYTES bytes), or None
    when it is no readable regular file."""
    content = read_bytes(path)
    return None if content is None else parse(content)
