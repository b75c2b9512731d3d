/*
 * Turns a test's result and failure kind into one outcome and tallies outcomes for a section or a
 * suite. Both counting functions start from zeroed counts and go through addSection, which
 * classifies a test with outcome_of and passes the outcome to add. No state outlives a call.
 */
#include "results/outcome.h"

#include <cassert>

tTestOutcome outcome_of(const tTest* test) {
    assert(test != NULL);
    switch (test->result) {
    case TEST_PASSED:
        return OUTCOME_PASSED;
    case TEST_NOT_IMPLEMENTED:
        return OUTCOME_NOT_IMPLEMENTED;
    case TEST_FAILED:
        switch (test->failure) {
        case TEST_FAILURE_PROCESS:
            return OUTCOME_FAILED_PROCESS;
        case TEST_FAILURE_NOT_RUN:
            return OUTCOME_NOT_RUN;
        default:  // a check, or end_test's plain failure without a reason
            return OUTCOME_FAILED_CHECK;
        }
    // TEST_RUNNING lands here together with values outside the enumeration; outcome_statusName
    // tells those two apart.
    default:
        return OUTCOME_NEVER_CLOSED;
    }
}

const char* outcome_statusName(tTestResult result) {
    switch (result) {
    case TEST_RUNNING:
        return "RUNNING";
    case TEST_NOT_IMPLEMENTED:
        return "NOT IMPLEMENTED";
    case TEST_PASSED:
        return "OK";
    case TEST_FAILED:
        return "FAIL";
    default:
        return "UNKNOWN";
    }
}

bool outcome_isFailure(tTestOutcome outcome) {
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
    // `failed` comes on top of the specific counter: one failed check raises total, failedCheck
    // and failed by one each, so failed equals failedCheck + failedProcess + notRun.
    if (outcome_isFailure(outcome)) {
        counts->failed++;
    }
}

// Adds every test of `section` to `counts`.
void addSection(tOutcomeCounts* counts, const tTestSection& section) {
    for (int i = 0; i < section.numTests; i++) {
        add(counts, outcome_of(&section.tests[i]));
        counts->seconds += section.tests[i].seconds;
    }
}

}  // namespace

tOutcomeCounts outcome_countSection(const tTestSection* section) {
    assert(section != NULL);
    tOutcomeCounts counts{};
    addSection(&counts, *section);
    return counts;
}

tOutcomeCounts outcome_countSuite(const tTestSuite* suite) {
    assert(suite != NULL);
    tOutcomeCounts counts{};
    // Sections add into the same counts, so sections of 3 and 2 tests give a total of 5; a suite
    // without sections gives zeros.
    for (int i = 0; i < suite->numSections; i++) {
        addSection(&counts, suite->sections[i]);
    }
    return counts;
}
