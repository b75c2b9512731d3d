// export_learner_tool LEARNER_FILE OUTPUT_JSON
//
// Loads the learner file into a suite, adds fixed sections and tests with
// every result (and texts that need escaping), exports the suite and exits
// with 0 when the export answered true, 1 when it answered false and 2 on a
// wrong command line. The JSON end-to-end test parses what it writes.
#include "test_suite.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LEARNER_FILE OUTPUT_JSON\n",
                argc > 0 ? argv[0] : "export_learner_tool");
        return 2;
    }
    tTestSuite suite;
    testSuite_init(&suite);
    testSuite_load_learner(&suite, argv[1]);

    testSuite_addSection(&suite, "PR1", "Tests for PR1 exercices");
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    start_test(section, "PR1_EX1_1", "Read version information.");
    end_test(section, "PR1_EX1_1", true);
    start_test(section, "PR1_EX2_1", "Initialize the API data structure");
    end_test(section, "PR1_EX2_1", false);
    start_test(section, "PR1_EX2_2", "Still \"running\" \\ never closed");
    testSuite_addTest(&suite, "PR1", "PR1_EX3_1", "Tab\there, line\nbreak", TEST_NOT_IMPLEMENTED);
    testSuite_addSection(&suite, "EMPTY", "A section without tests");

    bool stored = testSuite_export(&suite, argv[2]);
    testSuite_free(&suite);
    return stored ? 0 : 1;
}
