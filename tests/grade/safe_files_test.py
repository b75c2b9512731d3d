"""safe_files, the one way the grader writes into a folder that others
shape: a new file is never written over anything already there, and an
atomic write replaces whatever an interrupted one left beside its name."""

import os
import sys
import unittest

import submissions
from grade_support import GradeCase

sys.path.insert(0, submissions.REPOSITORY)
from pr1_grade.safe_files import PARTIAL, Folder  # noqa: E402

KEPT = b"kept\n"


class NewFiles(GradeCase):
    def plant(self, how):
        """Puts something in place of inside/name, the way `how` says;
        answers the file outside that it would lead a write to, or None."""
        os.makedirs(self.path("inside"), exist_ok=True)
        os.makedirs(self.path("outside"), exist_ok=True)
        target = self.path("outside", how)
        with open(target, "wb") as outside:
            outside.write(KEPT)
        name = self.path("inside", how)
        if how == "regular_file":
            with open(name, "wb") as there:
                there.write(KEPT)
            return name
        if how == "hard_link":
            os.link(target, name)
        elif how == "link":
            os.symlink(target, name)
        elif how == "dangling_link":
            os.symlink(self.path("outside", "nothing"), name)
            return None
        elif how == "folder":
            os.makedirs(name)
            return None
        return target

    def test_a_new_file_never_replaces_what_is_in_its_place(self):
        writers = {
            "write_new": lambda folder, name: folder.write_new(name, b"written\n"),
            "create": lambda folder, name: folder.create(name).close(),
        }
        for how in ["regular_file", "hard_link", "link", "dangling_link", "folder"]:
            for writer, write in writers.items():
                with self.subTest(how=how, writer=writer):
                    kept = self.plant(how)
                    with Folder.open(self.path("inside")) as folder:
                        with self.assertRaises(OSError):
                            write(folder, how)
                    if kept is not None:
                        with open(kept, "rb") as there:
                            self.assertEqual(there.read(), KEPT)
                    self.assertFalse(os.path.exists(self.path("outside", "nothing")))
                    self.remove(how)

    def remove(self, how):
        name = self.path("inside", how)
        if os.path.isdir(name) and not os.path.islink(name):
            os.rmdir(name)
        else:
            os.remove(name)
        os.remove(self.path("outside", how))

    def test_an_atomic_write_replaces_a_partial_file_left_beside_its_name(self):
        os.makedirs(self.path("out"))
        os.makedirs(self.path("outside"))
        cases = ["left_file", "left_link"]
        for case in cases:
            with self.subTest(case=case):
                partial = self.path("out", case + PARTIAL)
                if case == "left_file":
                    with open(partial, "wb") as left:
                        left.write(b"half of an earlier wri")
                else:
                    with open(self.path("outside", case), "wb") as outside:
                        outside.write(KEPT)
                    os.symlink(self.path("outside", case), partial)

                with Folder.open(self.path("out")) as folder:
                    folder.write_atomically(case, b"whole\n")

                with open(self.path("out", case), "rb") as written:
                    self.assertEqual(written.read(), b"whole\n")
                self.assertFalse(os.path.lexists(partial))
        with open(self.path("outside", "left_link"), "rb") as outside:
            self.assertEqual(outside.read(), KEPT)


if __name__ == "__main__":
    unittest.main()
