#ifndef PR1_RESULTS_JUNIT_H
#define PR1_RESULTS_JUNIT_H

#include "results/run_times.h"
#include "test_suite.h"

// The results as JUnit XML, the report format of CI servers, valid against
// the schemas that Jenkins' plugins check, and still so once a merge tool
// has folded a class's files into one: a root `testsuites` (its counts and
// time, no `skipped`), one `testsuite` per section with `timestamp` (the
// run's start, local time without a zone, as Ant writes it) and `hostname`
// and no `skipped` count either, the learner's e-mail and names as
// properties (and, where a memory checker looked, a test's leaks and memory
// errors: leaked_bytes.CODE, leaked_blocks.CODE, memory_errors.CODE), and
// one `testcase` per test (name: the code, a space and the description;
// time: seconds). A section's suite and its testcases' classname are the
// learner's e-mail, a dot and the section's code (jane@example.org.PR1,
// jane@example.org.DEEP), or the section's code where the learner file gave
// no e-mail: viewers that group by either keep each section and each
// learner apart, and a merge tool, which folds suites of one name, never
// puts one learner's properties among another's testcases. Each outcome
// (results/outcome.h) reads one way: a failed check is a `failure`, a test
// that failed with its process or never ran an `error`, each with the
// reason as its message and as its text, followed in the text, after a
// blank line, by the test's details where it has any (the program that
// repeats a deep check's failure); a test not implemented or never closed
// is `skipped`, with a text saying which. So `failures` plus `errors` is the
// report's failed count. Every text is escaped for XML in ASCII alone (see
// results/escape.h).

// Writes the whole document to `file` through output_writeFile. Answers
// false, after its error line, when the file cannot be written.
bool junit_write(tTestSuite* suite, const char* file, const tRunTimes& times);

#endif
