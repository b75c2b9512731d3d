#ifndef PR1_RESULTS_JUNIT_H
#define PR1_RESULTS_JUNIT_H

#include "results/run_times.h"
#include "test_suite.h"

// The results as JUnit XML, the report format of CI servers, valid against
// the schemas that Jenkins' plugins check: a root `testsuites` (its counts
// and time, no `skipped`), one `testsuite` per section, named by its code,
// with `timestamp` (the run's start, local time without a zone, as Ant
// writes it) and `hostname`, the learner's e-mail and names as properties
// (and, where a memory checker looked, a test's leaks and memory errors:
// leaked_bytes.CODE, leaked_blocks.CODE, memory_errors.CODE), and one
// `testcase` per test (name: the code; classname: the learner's
// e-mail where the learner file gave one, so that a merge of a class's files
// keeps whose each test is, else the section's code; time: seconds). Each
// outcome (results/outcome.h) reads one way: a failed check is a `failure`, a
// test that failed with its process or never ran an `error`, each with the
// reason as its message and the test's details, where it has any (the calls
// that repeat a deep check's failure), as its text; a test not implemented
// or never closed is `skipped`, with a text saying which. So `failures` plus `errors` is the
// report's failed count. Every text is escaped for XML in ASCII alone (see
// results/escape.h).

// Writes the whole document to `file` through output_writeFile. Answers
// false, after its error line, when the file cannot be written.
bool junit_write(tTestSuite* suite, const char* file, const tRunTimes& times);

#endif
