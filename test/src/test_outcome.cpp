/*
 * Sorts each test into exactly one outcome and tallies the outcomes, with the time spent, for a
 * section or a whole suite. A section's tally classifies its tests one by one, and a suite's adds
 * up its sections' tallies. Nothing is stored between calls, so the counts reflect the tests as
 * they stand when asked.
 */
#include "test_outcome.h"

#include <cassert>

tTestOutcome outcome_of(const tTest* test) {
    assert(test != NULL);
    switch (test->result) {
    case TEST_PASSED:
        return OUTCOME_PASSED;
    case TEST_NOT_IMPLEMENTED:
        return OUTCOME_NOT_IMPLEMENTED;
    case TEST_FAILED:
        // The failure kind is read only for a failed result; with any other result it has no
        // effect.
        switch (test->failure) {
        case TEST_FAILURE_PROCESS:
            return OUTCOME_FAILED_PROCESS;
        case TEST_FAILURE_NOT_RUN:
            return OUTCOME_NOT_RUN;
        default:  // a check, or end_test's plain failure without a reason
            return OUTCOME_FAILED_CHECK;
        }
    default:
        return OUTCOME_NEVER_CLOSED;
    }
}

bool outcome_isFailure(tTestOutcome outcome) {
    // Tests not implemented or never closed are not failures, so passed and failed need not add up
    // to total.
    return outcome == OUTCOME_FAILED_CHECK || outcome == OUTCOME_FAILED_PROCESS ||
           outcome == OUTCOME_NOT_RUN;
}

namespace {

void add(tOutcomeCounts* counts, tTestOutcome outcome) {
    counts->total++;
    switch (outcome) {
    case OUTCOME_PASSED:
        counts->passed++;
        break;
    case OUTCOME_FAILED_CHECK:
        counts->failedCheck++;
        break;
    case OUTCOME_FAILED_PROCESS:
        counts->failedProcess++;
        break;
    case OUTCOME_NOT_RUN:
        counts->notRun++;
        break;
    case OUTCOME_NOT_IMPLEMENTED:
        counts->notImplemented++;
        break;
    case OUTCOME_NEVER_CLOSED:
        counts->neverClosed++;
        break;
    }
    // Failed overlaps the three failure counts: one passed, one failed check and one not run give
    // total 3, failed 2, failedCheck 1, notRun 1.
    if (outcome_isFailure(outcome)) {
        counts->failed++;
    }
}

}  // namespace

tOutcomeCounts outcome_countSection(const tTestSection* section) {
    assert(section != NULL);
    // Starts at zero, which is also the answer for a section without tests.
    tOutcomeCounts counts{};
    for (int i = 0; i < section->numTests; i++) {
        add(&counts, outcome_of(&section->tests[i]));
        counts.seconds += section->tests[i].seconds;
    }
    return counts;
}

tOutcomeCounts outcome_countSuite(const tTestSuite* suite) {
    assert(suite != NULL);
    tOutcomeCounts sum{};
    for (int i = 0; i < suite->numSections; i++) {
        tOutcomeCounts counts = outcome_countSection(&suite->sections[i]);
        // Summed field by field: a count added to the struct needs its line here, or it stays zero
        // for the suite.
        sum.total += counts.total;
        sum.passed += counts.passed;
        sum.failed += counts.failed;
        sum.failedCheck += counts.failedCheck;
        sum.failedProcess += counts.failedProcess;
        sum.notRun += counts.notRun;
        sum.notImplemented += counts.notImplemented;
        sum.neverClosed += counts.neverClosed;
        sum.seconds += counts.seconds;
    }
    return sum;
}
