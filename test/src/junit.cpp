/*
 * Walks the suite twice to stream it as XML: once to total the counts, which the root element
 * carries ahead of its sections, and once to write each section with its own counts, properties
 * and test cases. The counts and the test cases sort results separately but by the same rules, so
 * a change to one must be made in the other or the attributes will disagree with the elements.
 * Write errors stay in the stream for output_writeFile to find.
 */
#include "junit.h"

#include <utility>

#include "escape.h"
#include "output.h"

namespace {

// The counts of a section, as JUnit counts them.
struct Counts {
    int tests = 0;
    int failures = 0;
    int errors = 0;
    int skipped = 0;
    double seconds = 0;

    void add(const Counts& other) {
        tests += other.tests;
        failures += other.failures;
        errors += other.errors;
        skipped += other.skipped;
        seconds += other.seconds;
    }
};

// The failure kind is looked at only for a failed test; countsOf and writeTestCase both rely on
// this to tell an error from a failure.
bool endedByItsProcess(const tTest& test) {
    return test.result == TEST_FAILED && test.failure == TEST_FAILURE_PROCESS;
}

Counts countsOf(const tTestSection& section) {
    Counts counts;
    for (int i = 0; i < section.numTests; i++) {
        const tTest& test = section.tests[i];
        counts.tests++;
        counts.seconds += test.seconds;
        if (test.result == TEST_NOT_IMPLEMENTED) {
            counts.skipped++;
        } else if (test.result == TEST_FAILED && !endedByItsProcess(test)) {
            counts.failures++;
        } else if (test.result != TEST_PASSED) {
            // Takes failures of the process and any result outside the three named ones. Four
            // tests, one passed, one failing a check and two with TEST_FAILURE_PROCESS, give tests
            // 4, failures 1, errors 2 and skipped 0.
            counts.errors++;
        }
    }
    return counts;
}

// The time is passed apart from the counts because the root shows the whole run's time, not the
// sum of its tests.
void writeCounts(FILE* out, const Counts& counts, double seconds) {
    fprintf(out, " tests=\"%d\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" time=\"%.3f\"",
            counts.tests, counts.failures, counts.errors, counts.skipped, seconds);
}

// The learner's e-mail and names that the learner file gave, and what each
// exercise's store leaked where a memory checker searched, on the property
// leaked_bytes.CODE and leaked_blocks.CODE of its last test; no element at
// all without any, since `properties` may not be empty.
void writeProperties(FILE* out, const tLearnerData& learner, const tTestSection& section) {
    const struct {
        const char* name;
        const char* value;
    } properties[] = {
        {"email", learner.email},
        {"last_name", learner.last_name},
        {"first_name", learner.first_name},
    };
    // Doubles as a flag: the first property written puts the opening tag before itself and empties
    // this text, and the closing tag is written only if it is empty.
    const char* opening = "    <properties>\n";
    for (const auto& property : properties) {
        if (property.value == NULL) {
            continue;
        }
        fprintf(out, "%s      <property name=\"%s\" value=\"", opening, property.name);
        escape_writeXml(out, property.value, true);
        fputs("\"/>\n", out);
        opening = "";
    }
    for (int i = 0; i < section.numTests; i++) {
        const tTest& test = section.tests[i];
        // Only a negative count is skipped; a search that found zero leaks still writes both
        // properties.
        if (test.leakedBytes < 0) {
            continue;
        }
        // Both counts must keep one common type, or the braced list has no single element type to
        // loop over.
        for (const auto& [name, count] : {std::pair{"leaked_bytes", test.leakedBytes},
                                          std::pair{"leaked_blocks", test.leakedBlocks}}) {
            fprintf(out, "%s      <property name=\"%s.", opening, name);
            escape_writeXml(out, test.code, true);
            fprintf(out, "\" value=\"%lld\"/>\n", count);
            opening = "";
        }
    }
    if (*opening == '\0') {
        fputs("    </properties>\n", out);
    }
}

// A failure or an error element with the reason as message and text.
void writeOutcome(FILE* out, const char* element, const char* reason) {
    fprintf(out, "      <%s message=\"", element);
    escape_writeXml(out, reason, true);
    fputs("\">", out);
    escape_writeXml(out, reason, false);
    fprintf(out, "</%s>\n", element);
}

void writeTestCase(FILE* out, const tTestSection& section, const tTest& test) {
    fputs("    <testcase name=\"", out);
    escape_writeXml(out, test.code, true);
    fputs("\" classname=\"", out);
    escape_writeXml(out, section.code, true);
    fprintf(out, "\" time=\"%.3f\"", test.seconds);
    // The escaping functions take no NULL, so a missing reason becomes an empty text.
    const char* reason = test.reason != NULL ? test.reason : "";
    switch (test.result) {
    case TEST_PASSED:
        fputs("/>\n", out);
        // The element has closed itself, so this must not reach the closing tag after the switch.
        return;
    case TEST_NOT_IMPLEMENTED:
        fputs(">\n      <skipped/>\n", out);
        break;
    case TEST_FAILED:
        fputs(">\n", out);
        writeOutcome(out, endedByItsProcess(test) ? "error" : "failure", reason);
        break;
    default:
        fputs(">\n", out);
        writeOutcome(out, "error", "the test never closed");
        break;
    }
    fputs("    </testcase>\n", out);
}

void writeDocument(FILE* out, tTestSuite* suite, double seconds) {
    Counts total;
    for (int i = 0; i < suite->numSections; i++) {
        total.add(countsOf(suite->sections[i]));
    }
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites", out);
    writeCounts(out, total, seconds);
    fputs(">\n", out);
    for (int i = 0; i < suite->numSections; i++) {
        const tTestSection& section = suite->sections[i];
        Counts counts = countsOf(section);
        fputs("  <testsuite name=\"", out);
        escape_writeXml(out, section.code, true);
        fputs("\"", out);
        // Here the time is the sum of the section's tests: tests of 1.2 s and 0.3 s give 1.500,
        // whatever the run took.
        writeCounts(out, counts, counts.seconds);
        fputs(">\n", out);
        writeProperties(out, suite->learner, section);
        for (int j = 0; j < section.numTests; j++) {
            writeTestCase(out, section, section.tests[j]);
        }
        fputs("  </testsuite>\n", out);
    }
    fputs("</testsuites>\n", out);
}

}  // namespace

bool junit_write(tTestSuite* suite, const char* file, double seconds) {
    return output_writeFile(file, [&](FILE* out) { writeDocument(out, suite, seconds); });
}
