"""The results files as their consumers read them: every JUnit file the
runner writes validates against the two schemas that Jenkins' plugins check
(tests/schemas), and matches its golden file once the run's own facts (times,
timestamp, host) are set aside; the Gradescope file matches its golden file;
and a class's JUnit files merged as the usual merge tools do keep whose each
test is (consumers_test tries the real tools)."""

import json
import os
import re
import shutil
import socket
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

from e2e_support import RUNNER, RUNNER_COMPLETE, VERSION, RunnerCase

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
SCHEMAS = [os.path.join(HERE, "..", "schemas", name)
           for name in ("junit-10.xsd", "jenkins-junit.xsd")]
# A sanitizer build records its leak searches, and its reasons for a crash
# differ: the files still validate, but the golden ones are the plain build's.
SANITIZED = os.environ.get("PR1_SANITIZED") == "1"
LEARNER = b"jane.learner@example.com\nLearner, Jane\nLinux\n"

# (golden name, runner, learner file, store fault)
RUNS = [
    ("placeholders", RUNNER, None, None),
    ("complete", RUNNER_COMPLETE, LEARNER, None),
    ("crashing", RUNNER_COMPLETE, LEARNER, "CRASH_ON_DUPLICATE_PERSON"),
]


def without_run_facts(junit):
    """The document with what changes from run to run made constant."""
    junit = re.sub(rb' time="[0-9.]+"', b' time="0.000"', junit)
    junit = re.sub(rb' timestamp="[^"]*"', b' timestamp="2026-01-01T00:00:00"', junit)
    hostname = socket.gethostname().encode()
    junit = junit.replace(b' hostname="%s"' % hostname, b' hostname="HOST"')
    # The golden files outlive a version: theirs is VERSION.
    return junit.replace(b'<property name="pr1_runner_version" value="%s"/>' % VERSION.encode(),
                         b'<property name="pr1_runner_version" value="VERSION"/>')


def validation_errors(path):
    """What xmllint says against each schema; empty when both accept it."""
    errors = []
    for schema in SCHEMAS:
        done = subprocess.run(["xmllint", "--noout", "--nonet", "--schema", schema, path],
                              capture_output=True, timeout=30)
        if done.returncode != 0:
            errors.append("%s: %s" % (os.path.basename(schema), done.stderr.decode()))
    return errors


def merged(documents):
    """The files of a class merged as the usual merge tools do: one root,
    the suites of the same name folded into one that keeps every testcase
    and loses the learners' properties."""
    counts = ("tests", "failures", "errors")
    root = ElementTree.Element("testsuites")
    suites = {}
    for document in documents:
        for suite in ElementTree.fromstring(document).findall("testsuite"):
            name = suite.get("name")
            if name not in suites:
                suites[name] = ElementTree.SubElement(root, "testsuite", name=name,
                                                      **{count: "0" for count in counts})
            folded = suites[name]
            for count in counts:
                folded.set(count, str(int(folded.get(count)) + int(suite.get(count))))
            folded.extend(suite.findall("testcase"))
    return ElementTree.tostring(root, encoding="utf-8", xml_declaration=True)


class JUnitFiles(RunnerCase):
    def results(self, runner, learner, fault):
        if learner is not None:
            self.write_learner(learner)
        env = {"PR1_JUNIT": "junit.xml", "PR1_GRADESCOPE": "results.json"}
        if fault is not None:
            env["TEST_STORE_FAULT"] = fault
        done = self.run_runner("--no-wait", runner=runner, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.path("junit.xml"), self.path("results.json")

    def test_every_file_validates_and_matches_its_golden_file(self):
        have_xmllint = shutil.which("xmllint") is not None
        for name, runner, learner, fault in RUNS:
            with self.subTest(run=name):
                junit, gradescope = self.results(runner, learner, fault)
                if have_xmllint:
                    self.assertEqual(validation_errors(junit), [])
                if SANITIZED:
                    continue
                with open(os.path.join(GOLDEN, name + ".junit.xml"), "rb") as golden:
                    self.assertEqual(without_run_facts(self.read(junit)).decode(),
                                     golden.read().decode())
                document = json.loads(self.read(gradescope))
                document["execution_time"] = 0
                self.assertEqual(document["extra_data"], {"pr1_runner_version": VERSION})
                document["extra_data"]["pr1_runner_version"] = "VERSION"
                with open(os.path.join(GOLDEN, name + ".gradescope.json"), "rb") as golden:
                    self.assertEqual(document, json.loads(golden.read()))
        if not have_xmllint:
            self.skipTest("needs xmllint (Debian's libxml2-utils), not installed: "
                          "the files were not validated")

    def test_hostile_learner_text_still_validates(self):
        if shutil.which("xmllint") is None:
            self.skipTest("needs xmllint (Debian's libxml2-utils), not installed")
        email = b'a"b<c>&d\'e\x01\x08\x0b\x1f\x7f\xc3\xa9\xff\xef\xbf\xbe\xed\xa0\x80'
        names = b"</property><x/>\t\x80, ]]><!-- \xe2\x82 \xf0\x9f\x98\x80 &amp; \xc2\x85"
        for learner in (email + b"\n" + names + b"\nenv\n", b"\n\n", b"\xff\xfe\x00\n"):
            with self.subTest(learner=learner):
                junit, _ = self.results(RUNNER_COMPLETE, learner,
                                        "CRASH_ON_DUPLICATE_PERSON")
                self.assertTrue(self.read(junit).isascii())
                self.assertEqual(validation_errors(junit), [])

    def test_a_merged_class_keeps_whose_each_test_is(self):
        learners = [b"ann@example.org\nSmith, Ann\n", b"bob@example.org\nJones, Bob\n"]
        documents = []
        for learner in learners:
            junit, _ = self.results(RUNNER_COMPLETE, learner, None)
            documents.append(self.read(junit))
        merged_file = self.path("merged.xml")
        self.write(merged_file, merged(documents))

        # Each learner's suite has a name of its own: none is folded into another.
        suites = ElementTree.parse(merged_file).getroot().findall("testsuite")
        self.assertEqual([suite.get("name") for suite in suites],
                         ["ann@example.org.PR1", "bob@example.org.PR1"])
        for suite in suites:
            with self.subTest(suite=suite.get("name")):
                self.assertIsNone(suite.find("properties"))
                self.assertEqual([case.get("classname") for case in suite.findall("testcase")],
                                 [suite.get("name")] * 15)
        if shutil.which("xmllint") is None:
            self.skipTest("needs xmllint (Debian's libxml2-utils), not installed: "
                          "the merged file was not validated")
        self.assertEqual(validation_errors(merged_file), [])


if __name__ == "__main__":
    unittest.main()
