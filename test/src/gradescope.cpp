/*
 * Streams a suite's results as a single JSON object, in one pass over sections and tests in suite
 * order. The total score comes from testSuite_getStats, while each test's entry is worked out from
 * that test alone. No write is checked here, since output_writeFile looks at the stream's error
 * state afterwards.
 */
#include "gradescope.h"

#include <cmath>
#include <string>

#include "escape.h"
#include "output.h"

namespace {

void writeTest(FILE* out, const tTest& test) {
    // Any result other than TEST_PASSED, unimplemented tests included, counts as failed with score
    // 0.
    bool passed = test.result == TEST_PASSED;
    std::string name = std::string(test.code) + " " + test.description;
    fputs("{\"name\": ", out);
    escape_writeJson(out, name.c_str());
    fputs(", \"number\": ", out);
    escape_writeJson(out, test.code);
    fprintf(out,
            ", \"score\": %d, \"max_score\": 1, \"status\": \"%s\", \"output\": ", passed ? 1 : 0,
            passed ? "passed" : "failed");
    escape_writeJson(out, test.reason != NULL && !passed ? test.reason : "");
    // On an exercise's last test, what its store leaked, where it was searched for.
    if (test.leakedBytes >= 0) {
        fprintf(out, ", \"extra_data\": {\"leaked_bytes\": %lld, \"leaked_blocks\": %lld}",
                test.leakedBytes, test.leakedBlocks);
    }
    fputs("}", out);
}

void writeDocument(FILE* out, tTestSuite* suite, double seconds) {
    int total, passed, failed, not_implemented;
    testSuite_getStats(suite, &total, &passed, &failed, &not_implemented);
    fprintf(out, "{\"score\": %d, \"execution_time\": %lld, \"tests\": [", passed,
            std::llround(seconds));
    // Kept outside both loops, so the comma carries over between sections and an empty section
    // adds none.
    const char* separator = "";
    for (int i = 0; i < suite->numSections; i++) {
        const tTestSection& section = suite->sections[i];
        for (int j = 0; j < section.numTests; j++) {
            fputs(separator, out);
            writeTest(out, section.tests[j]);
            separator = ", ";
        }
    }
    fputs("]}\n", out);
}

}  // namespace

bool gradescope_write(tTestSuite* suite, const char* file, double seconds) {
    return output_writeFile(file, [&](FILE* out) { writeDocument(out, suite, seconds); });
}
