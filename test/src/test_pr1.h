#ifndef PR1_TEST_PR1_H
#define PR1_TEST_PR1_H

#include "test_suite.h"

// Adds the section "PR1" to the suite and runs its three exercises against
// the contacts library, loading the data file `input`. Answers true only
// when every test passed.
bool run_pr1(tTestSuite* test_suite, const char* input);

// The exercises: each appends its tests to the section and answers true
// when all of them passed.
bool run_pr1_ex1(tTestSection* test_section, const char* input);
bool run_pr1_ex2(tTestSection* test_section, const char* input);
bool run_pr1_ex3(tTestSection* test_section, const char* input);

#endif
