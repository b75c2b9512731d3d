#ifndef PR1_JUNIT_H
#define PR1_JUNIT_H

#include "test_suite.h"

// The results as JUnit XML, the report format of CI servers: a root
// `testsuites`, one `testsuite` per section, named by its code, with the
// learner's e-mail and names as properties, and one `testcase` per test
// (name: the code; classname: the section's code; time: seconds). A test that
// failed a check gets a `failure`, one whose process ended abnormally an
// `error`, each with the test's reason as its message and its text; a test
// never closed is an error too, and one not implemented is skipped. Every
// text is escaped for XML (see escape.h).

// Writes the whole document to `file` through output_writeFile, with
// `seconds` as the time of the whole run. Answers false, after its error
// line, when the file cannot be written.
bool junit_write(tTestSuite* suite, const char* file, double seconds);

#endif
