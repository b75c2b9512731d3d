"""End-to-end tests of the deep section (PR1_DEEP): the runner over the
complete store and over one of its faults, the report, the --out file and
the files for CI servers; the section "PR1" is the same with it or
without it."""

import itertools
import json
import os
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import RUNNER_COMPLETE, RunnerCase

DEEP_CODES = ["DEEP_FIND", "DEEP_GEOLOCATIONS", "DEEP_REMOVE", "DEEP_FREE", "DEEP_REFUSE",
              "DEEP_RANDOM"]
SIX_FIELDS = ('DEEP_FIND: after 2 calls: api_findPerson("00000004G") answered E_SUCCESS with '
              '6 fields "00000004G;a;t;a;a;a", expected 7 fields "00000004G;a;t;a;a;a;a"; '
              'seed 1')


class DeepSection(RunnerCase):
    runner = RUNNER_COMPLETE

    def deep(self, fault="NONE", deep="yes"):
        """A run with every results file; answers the run, the --out
        document, the JUnit root and the Gradescope document."""
        env = {"PR1_JUNIT": "junit.xml", "PR1_GRADESCOPE": "gradescope.json",
               "TEST_STORE_FAULT": fault, "PR1_DEEP": deep}
        done = self.run_runner("--out", "r.json", "--no-wait", env=env)
        with open(self.path("r.json")) as document:
            results = json.load(document)
        junit = ElementTree.fromstring(self.read(self.path("junit.xml")))
        with open(self.path("gradescope.json")) as document:
            gradescope = json.load(document)
        return done, results, junit, gradescope

    def test_the_complete_store_holds_every_property_in_every_file(self):
        done, results, junit, gradescope = self.deep()

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
        self.assertIn(b"Total Tests: 21\n", done.stdout)
        sections = results["results"]["sections"]
        self.assertEqual([section["code"] for section in sections], ["PR1", "DEEP"])
        self.assertEqual([test["code"] for test in sections[1]["tests"]], DEEP_CODES)
        self.assertEqual({test["result"] for test in sections[1]["tests"]}, {"OK"})
        self.assertEqual((results["results"]["passed"], results["results"]["failed"]), (21, 0))
        self.assertEqual([suite.get("name") for suite in junit.findall("testsuite")],
                         ["PR1", "DEEP"])
        self.assertEqual(gradescope["score"], 21)

    def test_a_fault_fails_its_property_with_its_shortest_sequence(self):
        done, results, junit, gradescope = self.deep("FIND_SIX_FIELDS")

        lines = done.stderr.decode().splitlines()
        self.assertIn(SIX_FIELDS, lines)
        # The C statements stand below their line.
        below = lines[lines.index(SIX_FIELDS) + 1:]
        self.assertEqual(below[0], "    tApiData data;")
        self.assertIn('    api_findPerson(&data, "00000004G", &person);  // E_SUCCESS', below)
        deep = {test["code"]: test for test in results["results"]["sections"][1]["tests"]}
        self.assertEqual(deep["DEEP_FIND"]["result"], "FAIL")
        failures = {case.get("name"): case.find("failure")
                    for case in junit.findall("testsuite/testcase")}
        self.assertEqual(failures["DEEP_FIND"].get("message"), SIX_FIELDS[len("DEEP_FIND: "):])
        # The same statements are the failure's text and the lines below
        # Gradescope's reason.
        statements = "".join(line + "\n" for line in
                             itertools.takewhile(lambda line: line.startswith("    "), below))
        self.assertEqual(failures["DEEP_FIND"].text, statements)
        by_code = {test["name"].split(" ")[0]: test for test in gradescope["tests"]}
        self.assertEqual(by_code["DEEP_FIND"]["status"], "failed")
        self.assertEqual(by_code["DEEP_FIND"]["number"], "DEEP.1")
        self.assertEqual(by_code["DEEP_FIND"]["output"],
                         SIX_FIELDS[len("DEEP_FIND: "):] + "\n" + statements)

    def test_the_battery_is_the_same_with_the_deep_section_or_without_it(self):
        for fault in ("NONE", "FIND_SIX_FIELDS"):
            with self.subTest(fault=fault):
                _, deep, _, _ = self.deep(fault)
                _, plain, _, _ = self.deep(fault, deep="no")
                self.assertEqual(deep["results"]["sections"][0],
                                 plain["results"]["sections"][0])
                self.assertEqual(len(plain["results"]["sections"]), 1)

    def test_a_seed_gives_its_own_sequences_and_repeats(self):
        first = self.deep("FIND_SIX_FIELDS", deep="77")[0].stderr
        again = self.deep("FIND_SIX_FIELDS", deep="77")[0].stderr
        other = self.deep("FIND_SIX_FIELDS", deep="78")[0].stderr
        self.assertEqual(first, again)
        self.assertIn(b"; seed 77\n", first)
        self.assertNotEqual(first, other)


if __name__ == "__main__":
    unittest.main()
