#ifndef PR1_TEST_H
#define PR1_TEST_H

#include "test_suite.h"

// The built-in data set, written to default_data.csv when no data file is given.
extern const char* test_data_str;

// Reads the learner from "../README.txt", writes the built-in data when
// `input` is NULL, and runs the PR1 battery on the data file. Answers false,
// after one line on standard error, when default_data.csv cannot be written;
// the battery is then not run.
bool testSuite_run(tTestSuite* test_suite, const char* input);

#endif
