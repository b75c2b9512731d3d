#ifndef PR1_GRADESCOPE_H
#define PR1_GRADESCOPE_H

#include "test_suite.h"

// The results in the format of Gradescope's autograder, one line of JSON:
// {"score": PASSED, "execution_time": SECONDS, "tests": [...]}, with one
// object per test of every section: "name" (code and description), "number"
// (the code), "score" 1 when it passed and 0 otherwise, "max_score" 1,
// "status" "passed" or "failed", and "output", its reason (empty when it
// passed). Every text is escaped as in the --out file (see escape.h).

// Writes the whole document to `file` through output_writeFile, with
// `seconds` of the whole run rounded to whole seconds. Answers false, after
// its error line, when the file cannot be written.
bool gradescope_write(tTestSuite* suite, const char* file, double seconds);

#endif
