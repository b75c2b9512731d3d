// The console report: the part of the test framework (test_suite.h) that
// writes a suite, a section and a test to standard output. Its words,
// spacing and figures are fixed byte for byte; every count comes from the
// statistics operations.

#include <cassert>
#include <cstdio>

#include "results/outcome.h"
#include "test_suite.h"

namespace {

const char* const SUITE_RULE =
    "=========================================================================";
const char* const SECTION_RULE =
    "\t=================================================================";

// The quotient is taken in single precision on purpose: the report's figures
// are defined that way (1 of 160 prints 0.63, where double would give 0.62).
double percentage(int count, int total) {
    float quotient = static_cast<float>(count) / static_cast<float>(total);
    return static_cast<double>(quotient) * 100.0;
}

}  // namespace

void testSuite_print(tTestSuite* object) {
    assert(object != NULL);

    printf("\n%s\n", SUITE_RULE);
    if (object->learner.file_exists) {
        if (object->learner.first_name != NULL && object->learner.last_name != NULL) {
            printf("\t Name: %s %s\n", object->learner.first_name, object->learner.last_name);
        } else {
            printf("\t Name: <not provided>\n");
        }
        if (object->learner.email != NULL) {
            printf("\t Email: %s\n", object->learner.email);
        } else {
            printf("\t Email: <not provided>\n");
        }
    } else {
        printf("\t NO LEARNER DATA\n");
    }
    printf("%s\n", SUITE_RULE);

    int total, passed, failed, not_implemented;
    testSuite_getStats(object, &total, &passed, &failed, &not_implemented);

    printf("\n%s\n", SUITE_RULE);
    printf("\t TEST RESULTS\n");
    printf("%s\n", SUITE_RULE);
    if (object->numSections == 0) {
        printf("NO TEST DEFINED\n");
    } else {
        for (int i = 0; i < object->numSections; i++) {
            testSection_print(&object->sections[i]);
        }
    }
    printf("\n%s\n", SUITE_RULE);
    if (total > 0) {
        printf("Total Tests: %d\n", total);
        printf("Passed Tests: %d ( %2.02f %% )\n", passed, percentage(passed, total));
        printf("Failed Tests: %d ( %2.02f %% )\n", failed, percentage(failed, total));
        printf("%s\n", SUITE_RULE);
    }
}

void testSection_print(tTestSection* object) {
    assert(object != NULL);

    int total, passed, failed, not_implemented;
    testSection_getStats(object, &total, &passed, &failed, &not_implemented);

    printf("\n%s\n", SECTION_RULE);
    printf("\t%s\n", object->title);
    printf("%s\n", SECTION_RULE);
    if (object->numTests == 0) {
        printf("\tNO TEST DEFINED\n");
    } else {
        for (int i = 0; i < object->numTests; i++) {
            test_print(&object->tests[i]);
        }
    }
    printf("%s\n", SECTION_RULE);
    if (total > 0) {
        printf("\tTotal Tests: %d\n", total);
        printf("\tPassed Tests: %d ( %2.2f %% )\n", passed, percentage(passed, total));
        // No blank before the closing parenthesis, unlike the passed line.
        printf("\tFailed Tests: %d ( %2.2f %%)\n", failed, percentage(failed, total));
        printf("%s\n", SECTION_RULE);
    }
}

void test_print(tTest* object) {
    assert(object != NULL);
    printf("\t\t");
    printf("[%s]", outcome_statusName(object->result));
    printf(":\t [%s] %s\n", object->code, object->description);
}
