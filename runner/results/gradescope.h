#ifndef PR1_RESULTS_GRADESCOPE_H
#define PR1_RESULTS_GRADESCOPE_H

#include "results/run_times.h"
#include "test_suite.h"

// The results in the format of Gradescope's autograder, one line of JSON:
// {"score": PASSED, "execution_time": SECONDS, "output": SUMMARY,
// "output_format": "text", "test_output_format": "text", "tests": [...]},
// where SUMMARY says per section how many tests passed and failed, with one
// object per test of every section: "name" (code and description),
// "number" (exercise and test, "1.1" to "3.6", from a code PR1_EXe_t, or the
// section's code and the test's place, "DEEP.1"), "score" 1 when it passed
// and 0 otherwise, "max_score" 1, "output" and "output_format" "text". Every
// output is plain text, never markup: Gradescope renders the top-level
// output as HTML unless told otherwise, and a reason may quote a learner's
// text. Each outcome
// (results/outcome.h) reads one way: a passed test has "status" "passed" and an
// empty output, a failed one "failed" and its reason, with its details on
// the lines below where it has any; a test not implemented or never closed
// has no status, since it is neither, and an output saying which. Where a
// memory checker looked, "extra_data" holds what an exercise's store leaked
// on its last test ("leaked_bytes", "leaked_blocks") and the errors it found
// during a test ("memory_errors"). Every text is escaped as in the --out
// file (see results/escape.h).

// Writes the whole document to `file` through output_writeFile, with the
// run's seconds rounded to whole seconds. Answers false, after its error
// line, when the file cannot be written.
bool gradescope_write(tTestSuite* suite, const char* file, const tRunTimes& times);

#endif
