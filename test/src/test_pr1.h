#ifndef PR1_TEST_PR1_H
#define PR1_TEST_PR1_H

#include "test_suite.h"

// Adds the section "PR1" to the suite and runs its three exercises, always
// all three and in order, against the contacts library, loading the data file
// `input`. Answers true only when every test passed. Prints nothing: every
// unexpected library status is a failed test. `test_suite` is asserted
// non-NULL.
bool run_pr1(tTestSuite* test_suite, const char* input);

// The exercises: each appends its tests to the section and answers true
// when all of them passed. Exercises 2 and 3 each set up, load and use a
// store of their own; exercise 1 does not look at `input`.
bool run_pr1_ex1(tTestSection* test_section, const char* input);
bool run_pr1_ex2(tTestSection* test_section, const char* input);
bool run_pr1_ex3(tTestSection* test_section, const char* input);

#endif
