#ifndef PR1_RESULTS_OUTCOME_H
#define PR1_RESULTS_OUTCOME_H

#include "test_suite.h"

// How a test came out: the one reading of a test's record that every output
// of a run shares, so that the console report, the JSON export, the JUnit
// file and the Gradescope file never disagree about a test or a count.

typedef enum {
    OUTCOME_PASSED,
    OUTCOME_FAILED_CHECK,     // a check of the store did not hold
    OUTCOME_FAILED_PROCESS,   // the process that ran it ended abnormally
    OUTCOME_NOT_RUN,          // failed without running: set-up failed, an earlier
                              // test ended the process, or none could be started
    OUTCOME_NOT_IMPLEMENTED,  // recorded as not implemented
    OUTCOME_NEVER_CLOSED,     // still running, or a result outside the enumeration
} tTestOutcome;

// The counts of a section or a suite. `failed` is every failed outcome
// (check, process and not run), the report's failed count; a test never
// closed is in `total` alone, as the report counts it.
typedef struct {
    int total;
    int passed;
    int failed;
    int failedCheck;
    int failedProcess;
    int notRun;
    int notImplemented;
    int neverClosed;
    double seconds;  // the tests' own times, summed
} tOutcomeCounts;

tTestOutcome outcome_of(const tTest* test);

// The one word per result that the console report and the JSON export
// share: "RUNNING", "NOT IMPLEMENTED", "OK", "FAIL", and "UNKNOWN" for a
// value outside the enumeration, which test_updateTest accepts.
const char* outcome_statusName(tTestResult result);

// Whether the outcome counts as failed.
bool outcome_isFailure(tTestOutcome outcome);

tOutcomeCounts outcome_countSection(const tTestSection* section);
// The sums over every section.
tOutcomeCounts outcome_countSuite(const tTestSuite* suite);

#endif
