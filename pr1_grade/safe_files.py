"""Files in folders that someone else shapes: a submission (its author), a
grading's work folder (learner code), an output folder (every grading that
writes there). A Folder is opened once, with O_DIRECTORY and O_NOFOLLOW,
and everything below it is reached relative to that descriptor, one
component at a time, never through a link: a link planted anywhere on the
way fails the call (ELOOP or ENOTDIR) instead of leading the grader, which
may be root, to a file of somebody else's.

The one atomic writer is here too: a file is written beside its name and
renamed over it, so a reader sees the old file or the new one, whole.
"""

import errno
import os
import stat
from typing import BinaryIO, Optional, TypeVar

_OPEN_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
# Not blocking, so that a FIFO in a file's place cannot stall the grader.
_OPEN_FILE = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
PARTIAL = ".partial"
_PIECE = 1 << 20


def _components(relative: str) -> list[str]:
    parts = [part for part in relative.split("/") if part not in ("", ".")]
    if ".." in parts:
        raise ValueError("'%s' leaves its folder" % relative)
    return parts


# A Folder or a class of its own (typing.Self, but for Python 3.10).
_Folder = TypeVar("_Folder", bound="Folder")


class Folder:
    """An open folder; owns its descriptor. Use it in a with statement."""

    def __init__(self, descriptor: int, path: str) -> None:
        self._descriptor: Optional[int] = descriptor
        self.path = path

    @property
    def descriptor(self) -> int:
        """The folder's descriptor, while it is open."""
        if self._descriptor is None:
            raise ValueError("the folder '%s' is closed" % self.path)
        return self._descriptor

    @classmethod
    def open(cls: type[_Folder], path: str) -> _Folder:
        """The folder `path`, which must not be a link itself; OSError if
        it is none."""
        return cls(os.open(path, _OPEN_FOLDER), path)

    def __enter__(self: _Folder) -> _Folder:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None

    def folder(self, relative: str) -> "Folder":
        """The folder `relative` below this one; OSError if a component is
        a link or no folder."""
        descriptor = os.dup(self.descriptor)
        try:
            for part in _components(relative):
                inner = os.open(part, _OPEN_FOLDER, dir_fd=descriptor)
                os.close(descriptor)
                descriptor = inner
        except BaseException:
            os.close(descriptor)
            raise
        return Folder(descriptor, os.path.join(self.path, relative))

    def make_folder(self, name: str, mode: int = 0o700) -> "Folder":
        """Makes the folder `name` here (or keeps the one there) and opens it."""
        try:
            os.mkdir(name, mode, dir_fd=self.descriptor)
        except FileExistsError:
            pass
        return self.folder(name)

    def entries(self, limit: Optional[int] = None) -> list[tuple[str, str]]:
        """(name, kind) of each entry, kind one of "folder", "file" and
        "other" (a link among them), sorted by name; names as os.listdir
        gives them. With a `limit`, at most limit + 1 entries are read: more
        than `limit` of them says that the folder holds too many."""
        found = []
        with os.scandir(self.descriptor) as scan:
            for entry in scan:
                found.append((entry.name, _kind(entry)))
                if limit is not None and len(found) > limit:
                    break
        return sorted(found)

    def open_regular(self, relative: str, strict: bool = False) -> Optional[BinaryIO]:
        """A binary file object for `relative` if it is a regular file
        reached without a link; None otherwise. With `strict`, a file that
        is there but cannot be opened (EACCES, say) raises OSError instead:
        None then means that there is no such file."""
        parts = _components(relative)
        if not parts:
            return None
        try:
            with self.folder("/".join(parts[:-1])) as parent:
                descriptor = os.open(parts[-1], _OPEN_FILE, dir_fd=parent.descriptor)
        except OSError as error:
            if strict and not absent(error):
                raise
            return None
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            os.close(descriptor)
            return None
        return os.fdopen(descriptor, "rb")

    def read_prefix(self, relative: str, limit: int, strict: bool = False) -> Optional[bytes]:
        """At most `limit` bytes from the start of the regular file
        `relative`; None when there is none. With `strict`, a file that
        cannot be opened or read raises OSError (see open_regular)."""
        opened = self.open_regular(relative, strict)
        if opened is None:
            return None
        # In pieces: one read of `limit` would take that much memory at once,
        # whatever the file holds, and a limit of gigabytes may not be had.
        pieces = []
        left = limit
        with opened:
            try:
                while left > 0:
                    piece = opened.read(min(left, _PIECE))
                    if not piece:
                        break
                    pieces.append(piece)
                    left -= len(piece)
            except OSError:
                if strict:
                    raise
                return None
        return b"".join(pieces)

    def create(self, name: str, mode: int = 0o644) -> BinaryIO:
        """A new binary file `name`, open for writing."""
        return _created(self, name, mode)

    def write_new(self, name: str, data: bytes, mode: int = 0o644) -> None:
        """Writes the bytes `data` as `name`, a file that must not exist yet."""
        with _created(self, name, mode) as written:
            written.write(data)

    def remove(self, name: str) -> None:
        """Removes the file or link `name` here, if there is one."""
        try:
            os.unlink(name, dir_fd=self.descriptor)
        except FileNotFoundError:
            pass

    def write_atomically(self, name: str, data: bytes) -> None:
        """Writes the bytes `data` as the file `name`, replacing what was
        there only once all of it is written; a write that fails leaves
        what was there and nothing beside it."""
        scratch = name + PARTIAL
        self.remove(scratch)
        try:
            self.write_new(scratch, data)
            os.replace(scratch, name, src_dir_fd=self.descriptor, dst_dir_fd=self.descriptor)
        except BaseException:
            # A full disk, or a signal: nothing half-written stays behind.
            self.remove(scratch)
            raise


# What a path that names nothing the grader may read gives: nothing there, a
# component that is no folder, a link (O_NOFOLLOW), a socket.
_ABSENT = (errno.ENOENT, errno.ENOTDIR, errno.ELOOP, errno.ENXIO)


def absent(error: OSError) -> bool:
    """Whether `error`, from reaching a path, says that nothing readable is
    there, as opposed to something there that cannot be read."""
    return error.errno in _ABSENT


def _kind(entry: "os.DirEntry[str]") -> str:
    if entry.is_dir(follow_symlinks=False):
        return "folder"
    if entry.is_file(follow_symlinks=False):
        return "file"
    return "other"


def _created(folder: Folder, name: str, mode: int = 0o644) -> BinaryIO:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    return os.fdopen(os.open(name, flags, mode, dir_fd=folder.descriptor), "wb")
