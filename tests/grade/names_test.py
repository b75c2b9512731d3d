"""Submission folders with awkward names (not UTF-8, a line break, a leading
dash or a formula, a terminal's escape): each is graded under its key, one
printed line each, and the learner text that a spreadsheet would run or a
terminal would obey is shown as text."""

import os
import sys
import tempfile
import unittest

import submissions
from grade_support import (
    GRADER,
    HEADER,
    TESTS,
    BatchCase,
    gradebook_bytes,
    gradebook_rows,
    grade,
    needs,
    read_json,
)

sys.path.insert(0, os.path.dirname(os.path.dirname(GRADER)))
from pr1_grade import limits, submission_names  # noqa: E402

# (name as os.listdir gives it, its key, how a printed line shows it)
NAMES = [
    ("plain", "plain", "plain"),
    ("\u00f1and\u00fa", "\u00f1and\u00fa", "\u00f1and\u00fa"),
    (os.fsdecode(b"caf\xe9"), "caf\\xe9", "caf\\xe9"),
    (os.fsdecode(b"\xed\xa0\x80"), "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"),
    # A backslash is doubled, so that no key is also another name's.
    ("back\\slash", "back\\\\slash", "back\\\\slash"),
    ("a\\xff", "a\\\\xff", "a\\\\xff"),
    (os.fsdecode(b"a\xff"), "a\\xff", "a\\xff"),
    ("line\nbreak", "line\nbreak", "'line\\nbreak'"),
    ("cr\rhere", "cr\rhere", "'cr\\rhere'"),
    ("tab\there", "tab\there", "'tab\\there'"),
    # Characters that str.splitlines also ends a line at.
    ("nel\x85x", "nel\x85x", "'nel\\x85x'"),
    ("ls\u2028x", "ls\u2028x", "'ls\\u2028x'"),
    ("fs\x1cx", "fs\x1cx", "'fs\\x1cx'"),
    (os.fsdecode(b"\xff\nx"), "\\xff\nx", "'\\\\xff\\nx'"),
    # An escape sequence that would set a terminal's title, and a colour.
    ("x\x1b]0;TITLE\x07\x1b[31m", "x\x1b]0;TITLE\x07\x1b[31m",
     "'x\\x1b]0;TITLE\\x07\\x1b[31m'"),
]


class Keys(unittest.TestCase):
    def test_a_key_holds_no_surrogate_and_a_shown_name_no_line_end(self):
        for name, key, shown in NAMES:
            with self.subTest(name=name):
                self.assertEqual(submission_names.key(name), key)
                self.assertEqual(submission_names.key(os.fsencode(name)), key)
                self.assertEqual(key.encode("utf-8").decode("utf-8"), key)
                self.assertEqual(submission_names.shown(name), shown)
                self.assertEqual(len(("x %s x" % shown).splitlines()), 1)
                self.assertTrue(shown.isprintable())
                # A key goes into a line as the name does.
                self.assertEqual(submission_names.printed(key), shown)

    def test_distinct_names_have_distinct_keys(self):
        names = [name for name, _, _ in NAMES]
        self.assertEqual(len({submission_names.key(name) for name in names}), len(names))
        # Every byte alone, and after a backslash: 512 names, 512 keys.
        alone = [os.fsdecode(bytes([byte])) for byte in range(1, 256) if byte != ord("/")]
        escaped = ["\\" + name for name in alone]
        self.assertEqual(len({submission_names.key(name) for name in alone + escaped}),
                         len(alone + escaped))


NOT_UTF8 = os.fsdecode(b"caf\xe9")
# (folder name, learner file, whether it has a library, its gradebook row)
AWKWARD = [
    (NOT_UTF8, b"same@example.com\nCaf\xc3\xa9, Ana\n", True,
     ["caf\\xe9", "same@example.com", "Caf\u00e9", "Ana", "graded", "15", "0"] +
     ["OK"] * len(TESTS)),
    ("line\nbreak", b"SAME@example.com\n=HYPERLINK(\"http://x\"), -Bob\n", True,
     ["line\\nbreak", "SAME@example.com", "'=HYPERLINK(\"http://x\")", "'-Bob", "graded", "15",
      "0"] + ["OK"] * len(TESTS)),
    ("-dash", b"+34@example.com\n@Last, First\n", True,
     ["'-dash", "'+34@example.com", "'@Last", "First", "graded", "15", "0"] +
     ["OK"] * len(TESTS)),
    ("=sum(1)", b"nolib@example.com\n", False,
     ["'=sum(1)", "nolib@example.com", "", "", "no library", "", ""] + [""] * len(TESTS)),
    # Control characters, through the judge's files, are escaped in every cell.
    ("colour\x1b[31m", b"esc@example.com\n\x01Red\x1b[31m, Del\x7f\n", True,
     ["colour\\x1b[31m", "esc@example.com", "\\x01Red\\x1b[31m", "Del\\x7f", "graded", "15",
      "0"] + ["OK"] * len(TESTS)),
    # Two folders that an escaping of bytes alone would give one key.
    (os.fsdecode(b"a\xff"), b"", False,
     ["a\\xff", "", "", "", "no library", "", ""] + [""] * len(TESTS)),
    ("a\\xff", b"", False,
     ["a\\\\xff", "", "", "", "no library", "", ""] + [""] * len(TESTS)),
    # A source over the cap whose name would set a terminal's title, colour
    # the line and start another one.
    ("title\x1b]0;x\x07", b"", "big\x1b]0;TITLE\x07\x1b[31m\nx.cpp",
     ["title\\x1b]0;x\\x07", "", "", "", "rejected", "", ""] + [""] * len(TESTS)),
]
ESCAPED_SOURCE = "'big\\x1b]0;TITLE\\x07\\x1b[31m\\nx.cpp'"


@needs("bwrap")
class AwkwardNames(BatchCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pr1_grade-names-")
        cls.out = os.path.join(cls.folder, "out")
        for name, learner, library, _ in AWKWARD:
            target = os.path.join(cls.folder, "submissions", name)
            os.makedirs(target)
            if library:
                submissions.library(target)
            if isinstance(library, str):
                with open(os.path.join(target, "contacts", "src", library), "w") as big:
                    big.write("//" + "x" * limits.CAPS.source_bytes + "\n")
            if learner:
                submissions.learner(target, learner)
        cls.done = grade("batch", os.path.join(cls.folder, "submissions"), "--out", cls.out,
                         "-j", len(AWKWARD), "--test-timeout", 2, "--run-timeout", 60)

    def test_each_is_graded_with_one_progress_line(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertNotIn(b"Traceback", self.done.stderr)
        lines = self.done.stderr.decode().splitlines()
        progress = sorted(line.split("] ", 1)[1] for line in lines if line.startswith("["))
        self.assertEqual(progress, sorted([
            "caf\\xe9: graded, 15 passed, 0 failed",
            "'line\\nbreak': graded, 15 passed, 0 failed",
            "-dash: graded, 15 passed, 0 failed",
            "=sum(1): no library: no contacts/src with a .cpp file",
            "'colour\\x1b[31m': graded, 15 passed, 0 failed",
            "a\\xff: no library: no contacts/src with a .cpp file",
            "a\\\\xff: no library: no contacts/src with a .cpp file",
            "'title\\x1b]0;x\\x07': rejected: contacts/src/%s is over the cap of 1 MiB a file"
            % ESCAPED_SOURCE]), lines)
        # Nothing that moves a terminal's cursor or sets its title.
        self.assertNotIn(b"\x1b", self.done.stderr)
        self.assertNotIn(b"\x07", self.done.stderr)

    def test_one_prints_the_names_escaped(self):
        name = "title\x1b]0;x\x07"
        done = grade("one", os.path.join(self.folder, "submissions", name), "--out",
                     os.path.join(self.folder, "one", name))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.decode(),
                         "'title\\x1b]0;x\\x07': rejected: contacts/src/%s is over the cap of "
                         "1 MiB a file\n" % ESCAPED_SOURCE)

    def test_the_status_record_names_the_submission_by_its_key(self):
        for name, _, _, expected in AWKWARD:
            with self.subTest(name=name):
                folder = os.path.join(self.out, name)
                record = read_json(os.path.join(folder, "status.json"))
                self.assertEqual(record["submission"], submission_names.key(name))
                self.assertEqual(record["status"], expected[4])
                self.assertFalse([entry for entry in os.listdir(folder) if "partial" in entry])

    def test_the_gradebook_shows_keys_and_no_formula(self):
        self.assertEqual(gradebook_rows(self.out),
                         [HEADER] + sorted([expected for _, _, _, expected in AWKWARD],
                                           key=lambda cells: cells[0].lstrip("'")))
        # No control byte but the line ends, so that printing the file
        # moves no cursor and colours nothing.
        book = gradebook_bytes(self.out)
        self.assertEqual([byte for byte in book.replace(b"\r\n", b"")
                          if byte < 0x20 or byte == 0x7F], [])

    def test_summary_keeps_the_text_and_names_the_shared_address(self):
        summary = read_json(os.path.join(self.out, "summary.json"))
        entries = {entry["submission"]: entry for entry in summary["submissions"]}
        self.assertEqual(sorted(entries), sorted(["caf\\xe9", "line\nbreak", "-dash", "=sum(1)",
                                                  "colour\x1b[31m", "a\\xff", "a\\\\xff",
                                                  "title\x1b]0;x\x07"]))
        self.assertEqual(entries["title\x1b]0;x\x07"]["reason"],
                         "contacts/src/%s is over the cap of 1 MiB a file" % ESCAPED_SOURCE)
        self.assertEqual((entries["line\nbreak"]["last_name"], entries["-dash"]["email"]),
                         ('=HYPERLINK("http://x")', "+34@example.com"))
        self.assertEqual((entries["colour\x1b[31m"]["last_name"],
                          entries["colour\x1b[31m"]["first_name"]), ("\x01Red\x1b[31m", "Del\x7f"))
        self.assertEqual(summary["shared_emails"],
                         {"same@example.com": ["caf\\xe9", "line\nbreak"]})
        self.assertIn("warning: 2 submissions give the e-mail address same@example.com: "
                      "caf\\xe9, 'line\\nbreak'\n", self.done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
