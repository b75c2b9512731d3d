/*
 * Writes a suite as one JSON document for Gradescope, streamed front to back. The totals and the
 * per-section summary come first, from the counts that results/outcome.h works out, then one
 * object per test in section order. Texts taken from the suite go through escape_writeJson, while
 * keys and numbers are written raw, so the helpers must run in the order in which the JSON nests.
 */
#include "results/gradescope.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "results/escape.h"
#include "results/outcome.h"
#include "results/output.h"
#include "results/version.h"

namespace {

// "e.t" for a code that ends in EXe_t, as every battery code does; otherwise
// the section's code and the test's place in it, counted from 1.
std::string numberOf(const tTestSection& section, int index) {
    const char* code = section.tests[index].code;
    unsigned exercise = 0;
    unsigned test = 0;
    int consumed = 0;
    // The %n stores how many characters were read and adds nothing to the result of sscanf, hence
    // 2 and not 3. The check of at[consumed] then demands that the code ends there: PR1_EX1_2
    // gives 1.2, while PR1_EX1_2b falls through to the section's form.
    const char* at = strstr(code, "EX");
    if (at != NULL && sscanf(at, "EX%u_%u%n", &exercise, &test, &consumed) == 2 &&
        at[consumed] == '\0') {
        return std::to_string(exercise) + "." + std::to_string(test);
    }
    return std::string(section.code) + "." + std::to_string(index + 1);
}

void writeTest(FILE* out, const tTestSection& section, int index) {
    const tTest& test = section.tests[index];
    tTestOutcome outcome = outcome_of(&test);
    std::string name = std::string(test.code) + " " + test.description;
    fputs("{\"name\": ", out);
    escape_writeJson(out, name.c_str());
    fputs(", \"number\": ", out);
    escape_writeJson(out, numberOf(section, index).c_str());
    fprintf(out, ", \"score\": %d, \"max_score\": 1", outcome == OUTCOME_PASSED ? 1 : 0);
    std::string output;
    if (outcome == OUTCOME_PASSED) {
        fputs(", \"status\": \"passed\"", out);
    } else if (outcome_isFailure(outcome)) {
        fputs(", \"status\": \"failed\"", out);
        output = test.reason != NULL ? test.reason : "";
        if (test.details != NULL) {
            output += std::string("\n") + test.details;
        }
    } else {
        // Reached by every outcome that is neither a pass nor a failure: no status key is written,
        // and this text alone tells them apart.
        output = outcome == OUTCOME_NOT_IMPLEMENTED ? "not implemented" : "the test never closed";
    }
    fputs(", \"output\": ", out);
    escape_writeJson(out, output.c_str());
    fputs(", \"output_format\": \"text\"", out);
    // On an exercise's last test, what its store leaked, where it was
    // searched for; on a test whose call a checker found errors in, how many.
    std::string extra;
    // A count of 0 is still written, since it says that a search ran and found nothing; a negative
    // one means no search.
    if (test.leakedBytes >= 0) {
        extra = "\"leaked_bytes\": " + std::to_string(test.leakedBytes) +
                ", \"leaked_blocks\": " + std::to_string(test.leakedBlocks);
    }
    if (test.memoryErrors > 0) {
        // The comma is needed only after leak counts: 138 bytes in 9 blocks and 2 errors give
        // "leaked_bytes": 138, "leaked_blocks": 9, "memory_errors": 2.
        extra += (extra.empty() ? "" : ", ") + std::string("\"memory_errors\": ") +
                 std::to_string(test.memoryErrors);
    }
    if (!extra.empty()) {
        fprintf(out, ", \"extra_data\": {%s}", extra.c_str());
    }
    fputs("}", out);
}

// "PR1: 12 of 15 tests passed, 3 failed", a clause per section joined by
// "; ", with how many were neither where any were.
std::string summaryOf(const tTestSuite& suite) {
    std::string summary;
    for (int i = 0; i < suite.numSections; i++) {
        const tTestSection& section = suite.sections[i];
        tOutcomeCounts counts = outcome_countSection(&section);
        if (i > 0) {
            summary += "; ";
        }
        summary += std::string(section.code) + ": " + std::to_string(counts.passed) + " of " +
                   std::to_string(counts.total) + (counts.total == 1 ? " test" : " tests") +
                   " passed, " + std::to_string(counts.failed) + " failed";
        if (counts.notImplemented > 0) {
            summary += ", " + std::to_string(counts.notImplemented) + " not implemented";
        }
        if (counts.neverClosed > 0) {
            summary += ", " + std::to_string(counts.neverClosed) + " never closed";
        }
    }
    // Empty only for a suite without sections, since each section adds its clause even when it
    // holds no tests.
    return summary.empty() ? "no test ran" : summary;
}

void writeDocument(FILE* out, const tTestSuite& suite, const tRunTimes& times) {
    tOutcomeCounts counts = outcome_countSuite(&suite);
    fprintf(out, "{\"score\": %d, \"execution_time\": %lld, \"output\": ", counts.passed,
            std::llround(times.seconds));
    escape_writeJson(out, summaryOf(suite).c_str());
    fputs(", \"output_format\": \"text\", \"test_output_format\": \"text\"", out);
    // Kept by Gradescope and shown to no learner.
    fputs(", \"extra_data\": {\"pr1_runner_version\": ", out);
    escape_writeJson(out, kResultsVersion);
    fputs("}, \"tests\": [", out);
    // Declared outside both loops so that a comma also falls between the last test of one section
    // and the first of the next; a section without tests adds none.
    const char* separator = "";
    for (int i = 0; i < suite.numSections; i++) {
        const tTestSection& section = suite.sections[i];
        for (int j = 0; j < section.numTests; j++) {
            fputs(separator, out);
            writeTest(out, section, j);
            separator = ", ";
        }
    }
    fputs("]}\n", out);
}

}  // namespace

bool gradescope_write(tTestSuite* suite, const char* file, const tRunTimes& times) {
    return output_writeFile(file, [&](FILE* out) { writeDocument(out, *suite, times); });
}
