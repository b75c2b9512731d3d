"""End-to-end tests of the deep section (PR1_DEEP): the runner over the
complete store and over one of its faults, the report, the --out file and
the files for CI servers; the section "PR1" is the same with it or
without it."""

import concurrent.futures
import itertools
import json
import os
import re
import shutil
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import REPOSITORY, RUNNER_COMPLETE, RunnerCase

SANITIZED = os.environ.get("PR1_SANITIZED", "") == "1"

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
        # The program that repeats it stands below its line.
        below = lines[lines.index(SIX_FIELDS) + 1:]
        self.assertEqual(below[0], "    // DEEP_FIND, seed 1: the calls that failed, each answer "
                                   "checked.")
        self.assertIn('        api_freeData(&data);', below)
        deep = {test["code"]: test for test in results["results"]["sections"][1]["tests"]}
        self.assertEqual(deep["DEEP_FIND"]["result"], "FAIL")
        cases = {case.get("name").split(" ")[0]: case
                 for case in junit.findall("testsuite/testcase")}
        self.assertEqual(cases["DEEP_FIND"].get("name"),
                         "DEEP_FIND A found person holds the fields added for it")
        self.assertEqual(cases["DEEP_FIND"].get("classname"), "DEEP")
        failure = cases["DEEP_FIND"].find("failure")
        self.assertEqual(failure.get("message"), SIX_FIELDS[len("DEEP_FIND: "):])
        # The same statements follow the reason in the failure's text, after
        # a blank line, and stand on the lines below Gradescope's reason.
        statements = "".join(line + "\n" for line in
                             itertools.takewhile(lambda line: line.startswith("    ") or not line,
                                                 below))
        self.assertEqual(failure.text, SIX_FIELDS[len("DEEP_FIND: "):] + "\n\n" + statements)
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


# The complete store's faults that the deep section catches, and the
# property each fails.
DEEP_FAULTS = ["FIND_SIX_FIELDS", "REMOVE_KEEPS_GEOLOCATIONS", "FREE_KEEPS_DATA",
               "DROPS_LAST_GEOLOCATION", "LISTS_AFTER_REMOVAL", "FIND_ANSWERS_FIRST_PERSON",
               "KEEPS_TWO_PERSONS", "FREE_FORGETS_GEOLOCATIONS", "FIXTURE_TABLE", "INIT_FAILS",
               "UNKNOWN_STATUS_IN_FIND"]
# A failed property's line, and its reason after the count of calls.
FAILED = re.compile(r"^(DEEP_[A-Z]+): after \d+ calls?: (.*)$")
# The call and the answer that a reason names.
ANSWERED = re.compile(r"^(.+? answered [^ ,;]+)")


def programs(stderr):
    """Each failed property's code, its reason after the count of calls, and
    the program below its line, as a learner would save it."""
    found = []
    lines = stderr.decode().splitlines()
    for at, line in enumerate(lines):
        matched = FAILED.match(line)
        if matched is None:
            continue
        program = []
        for below in lines[at + 1:]:
            if below and not below.startswith("    "):
                break
            program.append(below[4:])
        found.append((matched.group(1), matched.group(2), "\n".join(program) + "\n"))
    return found


@unittest.skipUnless(shutil.which("c++"), "needs a C++ compiler (c++)")
class DeepPrograms(RunnerCase):
    """The program below each failed property, saved and built as its first
    lines say against a library whose store is the complete one, fails where
    the faulty store does, naming the call, and passes over the store mended."""

    runner = RUNNER_COMPLETE

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "repository")
        library = os.path.join(self.root, "contacts", "src")
        os.makedirs(library)
        for name in os.listdir(os.path.join(REPOSITORY, "contacts", "src")):
            if name != "api_store.cpp":
                shutil.copy(os.path.join(REPOSITORY, "contacts", "src", name), library)
        support = os.path.join(REPOSITORY, "tests", "support")
        shutil.copy(os.path.join(support, "complete_store.cpp"),
                    os.path.join(library, "api_store.cpp"))
        shutil.copy(os.path.join(support, "complete_store.h"), library)

    def build(self, fault, code, program):
        """Saves the program in its own root and builds it with its command;
        answers the built program's path."""
        root = os.path.join(self.tmp, "%s-%s" % (fault, code))
        shutil.copytree(self.root, root)
        lines = program.splitlines()
        saved = re.match(r"// Save it as (\S+) in the repository's root", lines[1]).group(1)
        command = re.match(r"//   (.*) && \./(\S+)$", lines[2])
        self.write(os.path.join(root, saved), program.encode())
        built = subprocess.run(command.group(1), shell=True, cwd=root, capture_output=True,
                               timeout=300)
        self.assertEqual(built.returncode, 0, built.stderr.decode(errors="replace"))
        return os.path.join(root, command.group(2))

    def test_each_program_fails_where_the_store_does_and_passes_once_mended(self):
        cases = []
        for fault in DEEP_FAULTS:
            done = self.run_runner("--no-wait", env={"TEST_STORE_FAULT": fault, "PR1_DEEP": "yes"})
            found = programs(done.stderr)
            self.assertTrue(found, fault)
            cases += [(fault, code, ANSWERED.match(reason).group(1), program)
                      for code, reason, program in found]
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            built = list(pool.map(lambda case: self.build(case[0], case[1], case[3]), cases))
        for (fault, code, call, _), program in zip(cases, built):
            with self.subTest(fault=fault, code=code):
                faulty = subprocess.run([program], capture_output=True, timeout=60,
                                        env=dict(os.environ, TEST_STORE_FAULT=fault))
                self.assertEqual(faulty.returncode, 1, faulty.stdout)
                self.assertTrue(faulty.stdout.decode().startswith(call), (faulty.stdout, call))
                mended = subprocess.run([program], capture_output=True, timeout=60,
                                        env=dict(os.environ, TEST_STORE_FAULT="NONE"))
                self.assertEqual((mended.returncode, mended.stdout),
                                 (0, b"every answer is as expected\n"))


class DeepCosts(RunnerCase):
    """What a store that hangs, or that writes while its sequences are drawn
    and shrunk, costs the deep section."""

    runner = RUNNER_COMPLETE

    def timed(self, env):
        began = time.monotonic()
        done = self.run_runner("--no-wait", env=env)
        return done, time.monotonic() - began

    def test_a_store_that_hangs_costs_about_three_time_limits(self):
        env = {"TEST_STORE_FAULT": "HANG_IN_FIND", "PR1_TIMEOUT": "2"}
        _, without = self.timed(dict(env, PR1_DEEP="no"))
        done, deep = self.timed(dict(env, PR1_DEEP="yes"))
        # What the section's own work costs, over a store that answers,
        # measured beside: a loaded machine slows it down, hang or not.
        _, answering = self.timed({"TEST_STORE_FAULT": "NONE", "PR1_DEEP": "no"})
        _, answering_deep = self.timed({"TEST_STORE_FAULT": "NONE", "PR1_DEEP": "yes"})
        own = max(0.0, answering_deep - answering)

        self.assertLess(deep, without + 3 * 2 + 10 + own, (without, own))
        found = programs(done.stderr)
        self.assertIn("DEEP_FIND", [code for code, _, _ in found])
        (_, _, program), = [case for case in found if case[0] == "DEEP_FIND"]
        # Its counterexample's fields are of one letter each.
        lines = re.findall(r'csv_parseEntry\(&entry, "([^"]*)", NULL\);', program)
        self.assertTrue(lines, program)
        for line in lines:
            self.assertTrue(all(len(field) == 1 for field in line.split(";")[2:]), line)

    def test_what_the_store_writes_while_shrinking_is_kept_apart(self):
        done = self.run_runner("--no-wait", env={"TEST_STORE_FAULT": "DOUBLE_FREE_IN_FREE",
                                                  "PR1_DEEP": "yes"})
        lines = done.stderr.decode(errors="replace").splitlines()
        deep = [at for at, line in enumerate(lines) if line.startswith("DEEP_")]
        self.assertTrue(deep, lines)
        # Each failed property's last run shows the C library's message once,
        # right above its line (in a sanitizer build, the sanitizer's report,
        # which ends there); the runs before it are counted, not shown.
        message, above = (("attempting double-free", r"^==\d+==ABORTING$") if SANITIZED
                          else ("double free", "double free"))
        for at in deep:
            self.assertRegex(lines[at - 1], above)
        messages = [line for line in lines if message in line]
        # The battery's two exercises that free their store, and one for
        # each failed property.
        self.assertEqual(len(messages), 2 + len(deep), lines)
        self.assertRegex(lines[-1], r"^warning: in the deep section the store wrote \d+ bytes "
                                    r"while its sequences were drawn and shrunk, which are not "
                                    r"shown$")


if __name__ == "__main__":
    unittest.main()
