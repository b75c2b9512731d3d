"""Strict JSON check of the results export.

Writes learner files with awkward bytes, runs export_learner_tool on each
(its path comes from the environment variable EXPORT_LEARNER_TOOL), parses
the file it writes as strict JSON and compares every learner value with the
raw bytes of the learner file, decoded the way the export promises: valid
UTF-8 passes, each byte outside a well-formed sequence becomes U+FFFD.
"""

import json
import os
import resource
import signal
import subprocess
import tempfile
import unittest

TOOL = os.environ.get("EXPORT_LEARNER_TOOL", "")

LEARNER_KEYS = ["first_name", "last_name", "email", "username", "environment"]


def expected_text(raw):
    """Decodes bytes with one U+FFFD per byte that is not part of a
    well-formed UTF-8 sequence. Python's own errors='replace' folds a
    truncated sequence into a single U+FFFD, so it is not used."""
    out = []
    i = 0
    while i < len(raw):
        lead = raw[i]
        if lead < 0x80:
            out.append(chr(lead))
            i += 1
            continue
        length = 2 if 0xC0 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF7 else 0
        if length:
            try:
                # The strict codec rejects overlong forms, surrogates and
                # code points above U+10FFFF.
                out.append(raw[i:i + length].decode("utf-8"))
                i += length
                continue
            except UnicodeDecodeError:
                pass
        out.append("\ufffd")
        i += 1
    return "".join(out)


def split_learner(content):
    """The learner members as the reader takes them from the file's bytes,
    for files whose second line has a comma; None where a line is missing."""
    # Line feeds only: bytes.splitlines would also split at a lone CR.
    lines = []
    start = 0
    while start < len(content):
        end = content.find(b"\n", start)
        end = len(content) if end < 0 else end + 1
        lines.append(content[start:end])
        start = end

    def without_break(line):
        for i, byte in enumerate(line):
            if byte in (0x0A, 0x0D):
                return line[:i]
        return line

    members = dict.fromkeys(LEARNER_KEYS)
    if len(lines) >= 1:
        members["email"] = without_break(lines[0])
    if len(lines) >= 2:
        comma = lines[1].index(b",")
        members["last_name"] = lines[1][:comma]
        rest = lines[1][comma + 1:].lstrip(b" ")
        members["first_name"] = without_break(rest)
    if len(lines) >= 3:
        members["environment"] = b"".join(lines[2:])
    return members


def no_file_may_grow():
    """A start-up hook for the tool: every write to a file fails with EFBIG,
    as a write to a full device fails, instead of ending the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))


def reject_duplicates(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key in %r" % keys)
    return dict(pairs)


def reject_constant(name):
    raise ValueError("non-standard constant %s" % name)


def strict_loads(data):
    # json.loads on bytes decodes with 'surrogatepass', so the strict UTF-8
    # decode comes first: an encoded surrogate must not slip through.
    data.decode("utf-8")
    return json.loads(data, object_pairs_hook=reject_duplicates, parse_constant=reject_constant)


CONTROL = bytes(b for b in range(0x01, 0x20) if b not in (0x0A, 0x0D))
INVALID = (b"\x80 \xbf|\xc0\x80|\xc1\xbf|\xe0\x80\x80|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf|"
           b"\xed\xa0\x80|\xed\xbf\xbf|\xf4\x90\x80\x80|\xf5\x80\x80\x80|\xf8\xfe\xff|"
           b"\xe2\x82A|\xf0\x9f\x98B|\xc3\xc3\xa9|\xc3")
VALID = "é ß € 한 \ud7ff \ue000 😀 \U0010ffff".encode("utf-8")

CASES = [
    (1, "quotes and backslashes",
     b'a"b\\c\n"Sm\\th\\", "J"o\\\\hn\n\\" \\\\ "" \n'),
    (2, "every control byte",
     CONTROL + b"\n" + CONTROL + b", " + CONTROL + b"\n" + bytes(range(0x01, 0x20)) + b"\n"),
    (3, "delete byte", b"a\x7fb\n\x7f, \x7f\n\x7f\n"),
    (4, "valid UTF-8 of two, three and four bytes", VALID + b"\n" + VALID + b", " + VALID + b"\n" + VALID + b"\n"),
    (5, "invalid UTF-8", INVALID + b"\n" + INVALID + b", " + INVALID + b"\n" + INVALID + b"\n"),
    (6, "invalid bytes at the ends of values",
     b"\xe2\n\xf0\x9f, \xc3\n\xe2\x82\n\xe2\r\n"),
    (7, "CR LF file", b"e@x\r\nSmith, John\r\nLinux\r\nbash\r\n"),
    (8, "forged keys", b'x", "passed": 99, "y": "\nS", "email": "z, "}\n"}, "results": {}}\n'),
    (9, "long lines", b"m" * 3000 + b"\n" + b"L" * 5000 + b", " + b"F" * 5000 + b"\n" + b"e" * 9000 + b"\n"),
    (10, "empty values", b"\n,\n\n"),
]


@unittest.skipUnless(TOOL, "EXPORT_LEARNER_TOOL is not set")
class ExportJson(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def run_tool(self, learner, output, hook=None):
        return subprocess.run([TOOL, learner, output], stdin=subprocess.DEVNULL,
                              capture_output=True, preexec_fn=hook, timeout=60)

    def export(self, content):
        learner = self.path("README.txt")
        if content is not None:
            with open(learner, "wb") as f:
                f.write(content)
        output = self.path("results.json")
        result = self.run_tool(learner, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        with open(output, "rb") as f:
            data = f.read()
        self.assertNotIn(b"\n", data, "the document is one line")
        return strict_loads(data)

    def check_results(self, document):
        self.assertEqual(list(document), ["learner", "results"])
        results = document["results"]
        self.assertEqual(list(results), ["total", "passed", "failed", "not_implemented", "sections"])
        self.assertEqual((results["total"], results["passed"], results["failed"],
                          results["not_implemented"]), (4, 1, 1, 1))
        pr1, empty = results["sections"]
        self.assertEqual(list(pr1), ["code", "title", "total", "passed", "failed",
                                     "not_implemented", "tests"])
        self.assertEqual((pr1["code"], pr1["title"], pr1["total"]), ("PR1", "Tests for PR1 exercices", 4))
        self.assertEqual([(t["code"], t["description"], t["result"]) for t in pr1["tests"]], [
            ("PR1_EX1_1", "Read version information.", "OK"),
            ("PR1_EX2_1", "Initialize the API data structure", "FAIL"),
            ("PR1_EX2_2", 'Still "running" \\ never closed', "RUNNING"),
            ("PR1_EX3_1", "Tab\there, line\nbreak", "NOT IMPLEMENTED"),
        ])
        self.assertEqual(empty, {"code": "EMPTY", "title": "A section without tests", "total": 0,
                                 "passed": 0, "failed": 0, "not_implemented": 0, "tests": []})

    def test_learner_values_equal_the_raw_bytes(self):
        for case_id, name, content in CASES:
            with self.subTest(id=case_id, name=name):
                document = self.export(content)
                self.check_results(document)
                learner = document["learner"]
                self.assertEqual(list(learner), LEARNER_KEYS)
                for key, raw in split_learner(content).items():
                    expected = None if raw is None else expected_text(raw)
                    self.assertEqual(learner[key], expected, key)
                self.assertIsNone(learner["username"])

    def test_missing_and_empty_learner_files_give_nulls(self):
        for name, content in (("missing", None), ("empty", b"")):
            with self.subTest(name):
                document = self.export(content)
                self.check_results(document)
                self.assertEqual(document["learner"], dict.fromkeys(LEARNER_KEYS))

    def test_expected_value_decoder(self):
        # The expected-value decoder itself, on the cases where a lenient
        # decoder would differ from the promise of one U+FFFD per byte.
        R = "\ufffd"
        self.assertEqual(expected_text(b"\xe2\x82A"), R + R + "A")
        self.assertEqual(expected_text(b"\xed\xa0\x80"), R * 3)
        self.assertEqual(expected_text(b"\xf0\x9f\x98\x80"), "😀")
        self.assertEqual(expected_text(b"\xc0\x80\xf5"), R * 3)

    def test_unwritable_output_answers_false_with_one_line(self):
        learner = self.path("README.txt")
        with open(learner, "wb") as f:
            f.write(b"e\nS, J\n")
        # A link to a file of the test's own is written in place, as a device
        # is; where no file may grow, every write to it fails.
        sink = self.path("sink.json")
        open(sink, "wb").close()
        os.symlink(sink, self.path("full.json"))
        targets = [(self.path("missing/results.json"), "No such file or directory", None),
                   (self.path("full.json"), "File too large", no_file_may_grow)]
        for output, reason, hook in targets:
            with self.subTest(output):
                result = self.run_tool(learner, output, hook)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 "error: cannot write '%s': %s\n" % (output, reason))
        self.assertFalse(os.path.exists(self.path("missing")))
        self.assertTrue(os.path.islink(self.path("full.json")))

if __name__ == "__main__":
    unittest.main()
