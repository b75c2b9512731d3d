"""The documents as a reader follows them: every relative link of the
README, the changelog and docs/ names a file that is there and, with an
anchor, a heading of that file (as the usual renderers name headings); and
the README keeps its two commands at its top."""

import os
import re
import unittest

from e2e_support import REPOSITORY

DOCUMENTS = ["README.md", "CHANGELOG.md"] + sorted(
    os.path.join("docs", name) for name in os.listdir(os.path.join(REPOSITORY, "docs"))
    if name.endswith(".md"))
LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(([^()\s]+)\)")
FENCE = re.compile(r"^```.*?^```[ \t]*$", re.MULTILINE | re.DOTALL)
CODE = re.compile(r"`[^`\n]*`")


def read(relative):
    with open(os.path.join(REPOSITORY, relative), encoding="utf-8") as document:
        return document.read()


def anchors(text):
    """The anchors of a document's headings: lower case, each character
    other than a letter, digit, '_', '-' or space left out, spaces as
    hyphens, and a repeated one followed by -1, -2, ..."""
    found = set()
    counts = {}
    for line in FENCE.sub("", text).splitlines():
        heading = re.match(r"#{1,6} (.*)", line)
        if not heading:
            continue
        base = re.sub(r"[^\w\- ]", "", heading.group(1).strip().lower()).replace(" ", "-")
        count = counts.get(base, 0)
        counts[base] = count + 1
        found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def links(text):
    """The targets of the text's links, outside code."""
    return LINK.findall(CODE.sub("", FENCE.sub("", text)))


class Documents(unittest.TestCase):
    def test_every_relative_link_and_anchor_resolves(self):
        for document in DOCUMENTS:
            text = read(document)
            for target in links(text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(document=document, target=target):
                    path, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(os.path.dirname(document), path)) \
                        if path else document
                    self.assertTrue(os.path.isfile(os.path.join(REPOSITORY, linked)), linked)
                    if anchor:
                        self.assertIn(anchor, anchors(read(linked)), linked)

    def test_the_checker_finds_a_broken_link_and_anchor(self):
        text = "# A title\n## Its `code`: part\n\n```\n## not a heading\n```\n" \
               "[a](#a-title) [b](#its-code-part) [c](other.md#x) `[d](#in-code)`\n"
        self.assertEqual(anchors(text), {"a-title", "its-code-part"})
        self.assertEqual(links(text), ["#a-title", "#its-code-part", "other.md#x"])
        self.assertEqual(anchors("## Same\n## Same\n"), {"same", "same-1"})

    def test_each_reader_has_a_document_and_the_readme_links_each(self):
        readme = read("README.md")
        for guide in ("docs/learner.md", "docs/grading.md", "docs/reference.md",
                      "docs/internals.md"):
            with self.subTest(guide=guide):
                self.assertIn(guide, links(readme))

    def test_the_readme_starts_with_its_two_commands(self):
        readme = read("README.md")
        block = re.search(r"^```sh\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(block)
        self.assertLess(readme[:block.start()].count("\n"), 20)
        commands = [line.split("#")[0].strip() for line in block.group(1).splitlines()]
        self.assertEqual(commands, ["cmake --workflow --preset run",
                                    "cmake --workflow --preset test"])

    def test_no_section_stands_in_two_documents(self):
        seen = {}
        for document in DOCUMENTS:
            for line in FENCE.sub("", read(document)).splitlines():
                heading = re.match(r"#{2,6} (.*)", line)
                if heading and document != "CHANGELOG.md":
                    with self.subTest(heading=heading.group(1)):
                        self.assertNotIn(heading.group(1), seen,
                                         "in %s and %s" % (seen.get(heading.group(1)), document))
                    seen[heading.group(1)] = document


if __name__ == "__main__":
    unittest.main()
