#ifndef PR1_TESTS_EXPORT_FIXTURE_H
#define PR1_TESTS_EXPORT_FIXTURE_H

#include "test_suite.h"

// Suites for the report and export tests, built through the framework's own
// operations.

// The worked example of the report and the export: section "PR1" with
// "PR1_EX1_1" passed and "PR1_EX2_1" failed.
inline void addWorkedExample(tTestSuite* suite) {
    testSuite_addSection(suite, "PR1", "Tests for PR1 exercices");
    tTestSection* section = testSuite_getSection(suite, "PR1");
    start_test(section, "PR1_EX1_1", "Read version information.");
    end_test(section, "PR1_EX1_1", true);
    start_test(section, "PR1_EX2_1", "Initialize the API data structure");
    end_test(section, "PR1_EX2_1", false);
}

// The worked example, then a test never closed and one not implemented whose
// texts need escaping, then a section without tests: every result and every
// array shape. Counts: 4 tests, 1 passed, 1 failed, 1 not implemented.
inline void addExportFixture(tTestSuite* suite) {
    addWorkedExample(suite);
    start_test(testSuite_getSection(suite, "PR1"), "PR1_EX2_2",
               "Still \"running\" \\ never closed");
    testSuite_addTest(suite, "PR1", "PR1_EX3_1", "Tab\there, line\nbreak", TEST_NOT_IMPLEMENTED);
    testSuite_addSection(suite, "EMPTY", "A section without tests");
}

#endif
