"""End-to-end tests of the built runner: the report, the data file, the JSON
results, the command line, the learner file and the failures of a run."""

import os
import select
import subprocess
import time
import unittest

from e2e_support import (
    DEFAULT_DATA,
    DEFAULT_REASONS,
    DEFAULT_REPORT,
    NO_LEARNER,
    PROMPT,
    REJECTED,
    RUNNER,
    RUNNER_COMPLETE,
    RunnerCase,
    TESTS,
    TIMEOUT,
    reasons,
    report,
    strict_json,
    usage,
    warnings,
)


class DefaultRun(RunnerCase):
    def test_report_prompt_and_data_file(self):
        self.write(self.path("default_data.csv"), b"x" * 5000 + b"\n")

        done = self.run_runner()

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT + PROMPT)
        self.assertEqual(done.stderr, DEFAULT_REASONS)
        self.assertEqual(self.read(self.path("default_data.csv")), DEFAULT_DATA)
        self.assertEqual(sorted(os.listdir(self.work)), ["default_data.csv"])

    def test_wait_reads_one_character_and_ignores_the_rest(self):
        done = self.run_runner(keys=b"xyz\n")

        self.assertEqual(done.returncode, 0)
        self.assertTrue(done.stdout.endswith(PROMPT))

    def test_prompt_shows_before_the_key_is_read(self):
        """On a pipe the prompt has to be flushed: the runner waits for the
        key only after the report and the prompt have reached the reader."""
        runner = subprocess.Popen(
            [self.runner], cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )
        try:
            seen = b""
            deadline = time.monotonic() + TIMEOUT
            while not seen.endswith(PROMPT) and time.monotonic() < deadline:
                ready, _, _ = select.select([runner.stdout], [], [], deadline - time.monotonic())
                if not ready:
                    break
                chunk = os.read(runner.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
            self.assertEqual(seen, DEFAULT_REPORT + PROMPT)
            self.assertIsNone(runner.poll(), "the runner ended without waiting for the key")
            runner.stdin.write(b"x")
            runner.stdin.close()
            self.assertEqual(runner.wait(timeout=TIMEOUT), 0)
            self.assertEqual(runner.stdout.read(), b"")
        finally:
            runner.kill()
            runner.wait()
            runner.stdout.close()

    def test_no_wait_prints_no_prompt(self):
        done = self.run_runner("--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)


class JsonResults(RunnerCase):
    def test_out_then_no_wait_writes_strict_json(self):
        done = self.run_runner("--out", "r.json", "--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT + b"Restults stored in r.json\n")
        self.assertEqual(done.stderr, DEFAULT_REASONS)
        raw = self.read(self.path("r.json"))
        self.assertNotIn(b"\n", raw)
        document = strict_json(raw)
        self.assertEqual([k for k, _ in document], ["learner", "results"])
        learner = dict(document[0][1])
        self.assertEqual(
            list(learner.keys()), ["first_name", "last_name", "email", "username", "environment"]
        )
        self.assertEqual(set(learner.values()), {None})
        results = document[1][1]
        self.assertEqual(
            results[:4], [("total", 15), ("passed", 1), ("failed", 14), ("not_implemented", 0)]
        )
        self.assertEqual(results[4][0], "sections")
        (section,) = results[4][1]
        self.assertEqual(
            section[:6],
            [
                ("code", "PR1"),
                ("title", "Tests for PR1 exercices"),
                ("total", 15),
                ("passed", 1),
                ("failed", 14),
                ("not_implemented", 0),
            ],
        )
        tests = [dict(t) for t in section[6][1]]
        expected = [
            {"code": code, "description": text, "result": "OK" if code == "PR1_EX1_1" else "FAIL"}
            for code, text in TESTS
        ]
        self.assertEqual(tests, expected)

    def test_an_existing_results_file_is_replaced(self):
        self.write(self.path("r.json"), b"[" * 10000)

        done = self.run_runner("--out", "r.json", "--no-wait")

        self.assertEqual(done.returncode, 0)
        strict_json(self.read(self.path("r.json")))


class CommandLine(RunnerCase):
    def test_help_prints_usage_then_runs(self):
        done = self.run_runner("--help")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, usage(self.runner) + DEFAULT_REPORT + PROMPT)
        self.assertEqual(done.stderr, DEFAULT_REASONS)

    def test_no_wait_before_out_swallows_it(self):
        done = self.run_runner("--no-wait", "--out", "r.json")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(done.stderr, warnings("--out", "r.json") + DEFAULT_REASONS)
        self.assertFalse(os.path.exists(self.path("r.json")))

    def test_out_takes_the_next_word_whatever_it_is(self):
        done = self.run_runner("--out", "--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT + b"Restults stored in --no-wait\n" + PROMPT)
        self.assertEqual(done.stderr, DEFAULT_REASONS)
        strict_json(self.read(self.path("--no-wait")))

    def test_a_skipped_option_says_how_to_write_it(self):
        # The line in full once, as a user sees it; the table below builds the
        # lines with warnings().
        done = self.run_runner("--no-wait", "--out", "r.json")
        self.assertEqual(
            done.stderr,
            b"warning: ignored argument '--out': options are read in pairs from the first word,"
            b" each with the word after it; write '--out FILE' first, as in"
            b" 'pr1_runner --out r.json --no-wait'\n"
            b"warning: ignored argument 'r.json'\n" + DEFAULT_REASONS)

        helps = usage(self.runner)
        cases = [
            # Options in a skipped place; stdout is what it was without the advice.
            (1, ["--no-wait", "--in", "mine.csv"], ["--in", "mine.csv"], DEFAULT_REPORT),
            (2, ["--no-wait", "--in"], ["--in"], DEFAULT_REPORT),
            (3, ["--help", "--no-wait"], ["--no-wait"], helps + DEFAULT_REPORT + PROMPT),
            (4, ["--no-wait", "--help"], ["--help"], DEFAULT_REPORT),
            (5, ["x", "--no-wait"], ["x", "--no-wait"], DEFAULT_REPORT + PROMPT),
            (6, ["--no-wait", "x", "--no-wait", "--out", "r.json"], ["x", "--out", "r.json"],
             DEFAULT_REPORT),
            # Words that only look like options get the plain line.
            (7, ["--no-wait", "--test-out"], ["--test-out"], DEFAULT_REPORT),
            (8, ["--no-wait", "--out=r.json"], ["--out=r.json"], DEFAULT_REPORT),
            (9, ["--no-wait", "--NO-WAIT"], ["--NO-WAIT"], DEFAULT_REPORT),
            (10, ["--no-wait", "--in "], ["--in "], DEFAULT_REPORT),
            (11, ["--no-wait", "-help"], ["-help"], DEFAULT_REPORT),
        ]
        for case_id, args, skipped, stdout in cases:
            with self.subTest(case=case_id):
                done = self.run_runner(*args)

                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, warnings(*skipped) + DEFAULT_REASONS)
                self.assertEqual(done.stdout, stdout)
                self.assertEqual(os.listdir(self.work), ["default_data.csv"])
                self.assertEqual(self.read(self.path("default_data.csv")), DEFAULT_DATA)

    def test_test_out_and_its_value_are_ignored(self):
        done = self.run_runner("--test-out", "x.json", "--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(done.stderr, warnings("--test-out", "x.json") + DEFAULT_REASONS)
        self.assertEqual(sorted(os.listdir(self.work)), ["default_data.csv"])

    def test_no_wait_before_a_last_in_is_accepted(self):
        done = self.run_runner("--no-wait", "--in")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(done.stderr, warnings("--in") + DEFAULT_REASONS)
        self.assertEqual(self.read(self.path("default_data.csv")), DEFAULT_DATA)

    def test_an_input_file_leaves_default_data_alone(self):
        done = self.run_runner("--in", "mine.csv", "--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(os.listdir(self.work), [])

    def test_last_in_or_out_is_rejected(self):
        cases = [
            (1, ["--in"], True, b""),
            (2, ["--out"], True, b""),
            (3, ["--out", "r.json", "--in"], True, b""),
            (4, ["--no-wait", "x", "--out"], False, warnings("x")),
            (5, ["--help", "x", "--in"], True, warnings("x")),
        ]
        for case_id, args, waits, stderr in cases:
            with self.subTest(case=case_id):
                done = self.run_runner(*args)

                helps = usage(self.runner) if args[0] == "--help" else b""
                expected = helps + usage(self.runner) + REJECTED + (PROMPT if waits else b"")
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, expected)
                self.assertEqual(done.stderr, stderr)
                self.assertEqual(os.listdir(self.work), [])

    def test_warnings_name_every_unread_word_in_order(self):
        cases = [
            (1, ["--no-wait", "a"], warnings("a")),
            (2, ["--no-wait", "a", "b", "c"], warnings("a", "b", "c")),
            (3, ["--no-wait", "x", "--in", "--out"], warnings("x")),
            (4, ["--no-wait", "x", "--help"], warnings("x")),
            (5, ["--no-wait", "x", "--help", "--no-wait"], warnings("x", "--no-wait")),
            (6, ["--no-wait", "x", "-no-wait"], warnings("x", "-no-wait")),
            (7, ["--no-wait", "x", "--NO-WAIT", "y"], warnings("x", "--NO-WAIT", "y")),
            (8, ["--no-wait", "x", ""], warnings("x", "")),
        ]
        for case_id, args, stderr in cases:
            with self.subTest(case=case_id):
                done = self.run_runner(*args)

                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stderr, stderr + DEFAULT_REASONS)
                self.assertTrue(done.stdout.endswith(DEFAULT_REPORT))
                self.assertFalse(done.stdout.endswith(PROMPT))


class Learner(RunnerCase):
    def test_learner_block_and_json_object(self):
        cases = [
            (
                1,
                b"john.smith@example.com\nSmith, John\nLinux, g++ 12\nNinja\n",
                b"\t Name: John Smith\n\t Email: john.smith@example.com\n",
                ["John", "Smith", "john.smith@example.com", None, "Linux, g++ 12\nNinja\n"],
            ),
            (
                2,
                b"",
                b"\t Name: <not provided>\n\t Email: <not provided>\n",
                [None, None, None, None, None],
            ),
            (
                3,
                b"only@example.com",
                b"\t Name: <not provided>\n\t Email: only@example.com\n",
                [None, None, "only@example.com", None, None],
            ),
            # Without a comma the whole line, its line feed too, is the first name.
            (
                4,
                b"a@example.com\nJohn Smith\n",
                b"\t Name: <not provided>\n\t Email: a@example.com\n",
                ["John Smith\n", None, "a@example.com", None, None],
            ),
            (
                5,
                b"a@example.com\r\nSmith,   John\r\nWin\r\n",
                b"\t Name: John Smith\n\t Email: a@example.com\n",
                ["John", "Smith", "a@example.com", None, "Win\r\n"],
            ),
            (
                6,
                b'q@example.com\nM\xc3\xbcller, Ana "Tx"\nC:\\dev\t\x01\n',
                b'\t Name: Ana "Tx" M\xc3\xbcller\n\t Email: q@example.com\n',
                ['Ana "Tx"', "M\u00fcller", "q@example.com", None, "C:\\dev\t\x01\n"],
            ),
        ]
        for case_id, content, block, values in cases:
            with self.subTest(case=case_id):
                self.write_learner(content)

                done = self.run_runner("--out", "r.json", "--no-wait")

                rule = b"=" * 73 + b"\n"
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith(b"\n" + rule + block + rule + b"\n" + rule))
                learner = strict_json(self.read(self.path("r.json")))[0][1]
                self.assertEqual(
                    learner,
                    list(zip(["first_name", "last_name", "email", "username", "environment"], values)),
                )


class Failures(RunnerCase):
    def test_unwritable_default_data(self):
        os.mkdir(self.path("default_data.csv"))

        done = self.run_runner("--out", "r.json")

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, PROMPT)
        self.assertEqual(done.stderr, b"error: cannot write 'default_data.csv': Is a directory\n")
        self.assertFalse(os.path.exists(self.path("r.json")))

    def test_results_file_in_a_missing_directory(self):
        done = self.run_runner("--out", "missing/r.json", "--no-wait")

        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, DEFAULT_REPORT)
        self.assertEqual(
            done.stderr,
            DEFAULT_REASONS + b"error: cannot write 'missing/r.json': No such file or directory\n",
        )
        self.assertFalse(os.path.exists(self.path("missing")))

    def test_missing_input_file_is_no_failure_of_the_run(self):
        done = self.run_runner("--in", "missing.csv", "--no-wait", runner=RUNNER_COMPLETE)

        self.assertEqual(done.returncode, 0)
        self.assertIn(b"[FAIL]:\t [PR1_EX2_2] Load data from file\n", done.stdout)


class CompleteStore(RunnerCase):
    """The runner linked with the complete store: loading shows in the results."""

    runner = RUNNER_COMPLETE

    def passed_count(self, done):
        for line in done.stdout.split(b"\n"):
            if line.startswith(b"Passed Tests: "):
                return int(line.split()[2])
        self.fail("no totals in the report")

    def test_built_in_data_passes_every_test(self):
        done = self.run_runner("--no-wait")

        self.assertEqual(done.returncode, 0)
        self.assertIn(b"\tPassed Tests: 15 ( 100.00 % )\n\tFailed Tests: 0 ( 0.00 %)\n", done.stdout)
        self.assertEqual(self.passed_count(done), 15)

    def test_the_second_in_wins(self):
        self.write(self.path("good.csv"), DEFAULT_DATA)
        cases = [
            (1, ["--in", "missing.csv", "--in", "good.csv"], 15),
            (2, ["--in", "good.csv", "--in", "missing.csv"], 7),
        ]
        for case_id, args, passed in cases:
            with self.subTest(case=case_id):
                done = self.run_runner(*args, "--no-wait")

                self.assertEqual(done.returncode, 0)
                self.assertEqual(self.passed_count(done), passed)
                self.assertFalse(os.path.exists(self.path("default_data.csv")))


if __name__ == "__main__":
    unittest.main()
