// export_learner_tool LEARNER_FILE OUTPUT_JSON
//
// Loads the learner file into a suite, adds fixed sections and tests with
// every result (and texts that need escaping), exports the suite and exits
// with 0 when the export answered true, 1 when it answered false and 2 on a
// wrong command line. The JSON end-to-end test parses what it writes.
#include "test_suite.h"

#include <cstdio>

#include "export_fixture.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s LEARNER_FILE OUTPUT_JSON\n",
                argc > 0 ? argv[0] : "export_learner_tool");
        return 2;
    }
    tTestSuite suite;
    testSuite_init(&suite);
    testSuite_load_learner(&suite, argv[1]);

    addExportFixture(&suite);

    bool stored = testSuite_export(&suite, argv[2]);
    testSuite_free(&suite);
    return stored ? 0 : 1;
}
