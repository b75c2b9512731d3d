#ifndef PR1_VERDICT_H
#define PR1_VERDICT_H

#include <string>

#include "test_suite.h"

// How one test of the battery closed, and the one way a failed test says why.

struct tVerdict {
    bool passed;
    tTestFailure failure;  // TEST_FAILURE_NONE when passed
    std::string reason;    // one line, without the code; empty when passed
};

// Writes the line "CODE: REASON" of a failed test to standard error in one
// write, so that it stays whole among what else the process writes there.
// Writes nothing for a pass.
void verdict_write(const char* code, const tVerdict& verdict);

// Seconds on the monotonic clock, which every process of a run shares: the
// time of a test's start and close.
double verdict_clock();

#endif
