#ifndef PR1_TEST_H
#define PR1_TEST_H

#include "settings.h"
#include "test_suite.h"

// The built-in data set: six lines, each ending in one line feed; the battery
// expects its persons and geolocations. Written to default_data.csv when no
// data file is given.
extern const char* test_data_str;

// Reads the learner from "../README.txt" (a missing file is no error), writes
// the built-in data to default_data.csv in the working directory when `input`
// is NULL, and runs the PR1 battery on that file or on `input`, unchanged, as
// `settings` ask, then the deep section when PR1_DEEP asks for it. After a
// battery that passed every test without it, one line on standard error,
// "note: all 15 tests passed; ...", names what checks the store further.
// Answers false without running the battery when default_data.csv cannot be
// created, written or closed, after one line on standard error:
// "error: cannot write 'default_data.csv': REASON". Otherwise true, whatever
// the tests gave. `test_suite` is asserted non-NULL.
bool testSuite_run(tTestSuite* test_suite, const char* input,
                   const tRunSettings& settings = tRunSettings());

#endif
