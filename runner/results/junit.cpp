#include "results/junit.h"

#include <climits>
#include <utility>

#include <unistd.h>

#include "results/escape.h"
#include "results/outcome.h"
#include "results/output.h"
#include "results/version.h"

namespace {

void writeCounts(FILE* out, const tOutcomeCounts& counts, double seconds) {
    fprintf(out, " tests=\"%d\" failures=\"%d\" errors=\"%d\"", counts.total, counts.failedCheck,
            counts.failedProcess + counts.notRun);
    fprintf(out, " time=\"%.3f\"", seconds);
}

// The class of a section's tests and the name of its suite: the learner's
// e-mail, a dot and the section's code (jane@example.org.PR1), so that the
// section's tests stay apart from the other sections' and, in a class's
// files merged into one, from every other learner's; the section's code
// alone where the learner file gave no e-mail.
void writeClassname(FILE* out, const tLearnerData& learner, const tTestSection& section) {
    if (learner.email != NULL && *learner.email != '\0') {
        escape_writeXml(out, learner.email, true);
        fputc('.', out);
    }
    escape_writeXml(out, section.code, true);
}

// The machine's name, or an empty text where it has none to give.
void writeHostname(FILE* out) {
    char name[HOST_NAME_MAX + 1] = "";
    if (gethostname(name, sizeof name) != 0) {
        name[0] = '\0';
    }
    name[HOST_NAME_MAX] = '\0';
    escape_writeXml(out, name, true);
}

void writeTimestamp(FILE* out, time_t started) {
    struct tm local;
    char text[32] = "";
    if (localtime_r(&started, &local) != NULL) {
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    }
    fputs(text, out);
}

// The learner's e-mail and names that the learner file gave; the runner's
// version, after them so that a merged file's readers still find the
// learner first; what each
// exercise's store leaked where a memory checker searched, on the property
// leaked_bytes.CODE and leaked_blocks.CODE of its last test; and the memory
// errors that a checker found during a test, as memory_errors.CODE.
void writeProperties(FILE* out, const tLearnerData& learner, const tTestSection& section) {
    const struct {
        const char* name;
        const char* value;
    } properties[] = {
        {"email", learner.email},
        {"last_name", learner.last_name},
        {"first_name", learner.first_name},
        {"pr1_runner_version", kResultsVersion},
    };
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
    auto writeCount = [&](const char* name, const char* code, long long count) {
        fprintf(out, "%s      <property name=\"%s.", opening, name);
        escape_writeXml(out, code, true);
        fprintf(out, "\" value=\"%lld\"/>\n", count);
        opening = "";
    };
    for (int i = 0; i < section.numTests; i++) {
        const tTest& test = section.tests[i];
        if (test.leakedBytes >= 0) {
            writeCount("leaked_bytes", test.code, test.leakedBytes);
            writeCount("leaked_blocks", test.code, test.leakedBlocks);
        }
        if (test.memoryErrors > 0) {
            writeCount("memory_errors", test.code, test.memoryErrors);
        }
    }
    if (*opening == '\0') {
        fputs("    </properties>\n", out);
    }
}

// A failure or an error element with the reason, one line, as its message,
// and as its text too, since some readers show the text alone (GitLab) and
// others the message alone; the test's details, where it has any (the
// program that repeats a deep check's failure), follow the reason in the
// text after a blank line.
void writeOutcome(FILE* out, const char* element, const tTest& test) {
    const char* reason = test.reason != NULL ? test.reason : "";
    fprintf(out, "      <%s message=\"", element);
    escape_writeXml(out, reason, true);
    if (*reason == '\0' && test.details == NULL) {
        fputs("\"/>\n", out);
        return;
    }
    fputs("\">", out);
    escape_writeXml(out, reason, false);
    if (test.details != NULL) {
        fputs(*reason != '\0' ? "\n\n" : "", out);
        escape_writeXml(out, test.details, false);
    }
    fprintf(out, "</%s>\n", element);
}

// A testcase named by its code and its description, the code first, so
// that a list sorted by name keeps the battery's order.
void writeTestCase(FILE* out, const tLearnerData& learner, const tTestSection& section,
                   const tTest& test) {
    fputs("    <testcase name=\"", out);
    escape_writeXml(out, test.code, true);
    if (test.description != NULL && *test.description != '\0') {
        fputc(' ', out);
        escape_writeXml(out, test.description, true);
    }
    fputs("\" classname=\"", out);
    writeClassname(out, learner, section);
    fprintf(out, "\" time=\"%.3f\"", test.seconds);
    switch (outcome_of(&test)) {
    case OUTCOME_PASSED:
        fputs("/>\n", out);
        return;
    case OUTCOME_FAILED_CHECK:
        fputs(">\n", out);
        writeOutcome(out, "failure", test);
        break;
    case OUTCOME_FAILED_PROCESS:
    case OUTCOME_NOT_RUN:
        fputs(">\n", out);
        writeOutcome(out, "error", test);
        break;
    case OUTCOME_NOT_IMPLEMENTED:
        fputs(">\n      <skipped>not implemented</skipped>\n", out);
        break;
    case OUTCOME_NEVER_CLOSED:
        fputs(">\n      <skipped>the test never closed</skipped>\n", out);
        break;
    }
    fputs("    </testcase>\n", out);
}

// No `skipped` count: a merge tool sums the suites' counts onto the root,
// where neither schema allows that one; each skipped test says so itself.
void writeSection(FILE* out, const tTestSuite& suite, const tTestSection& section,
                  const tRunTimes& times) {
    tOutcomeCounts counts = outcome_countSection(&section);
    fputs("  <testsuite name=\"", out);
    writeClassname(out, suite.learner, section);
    fputs("\"", out);
    writeCounts(out, counts, counts.seconds);
    fputs(" timestamp=\"", out);
    writeTimestamp(out, times.started);
    fputs("\" hostname=\"", out);
    writeHostname(out);
    fputs("\">\n", out);
    writeProperties(out, suite.learner, section);
    for (int j = 0; j < section.numTests; j++) {
        writeTestCase(out, suite.learner, section, section.tests[j]);
    }
    fputs("  </testsuite>\n", out);
}

void writeDocument(FILE* out, const tTestSuite& suite, const tRunTimes& times) {
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites", out);
    writeCounts(out, outcome_countSuite(&suite), times.seconds);
    fputs(">\n", out);
    for (int i = 0; i < suite.numSections; i++) {
        writeSection(out, suite, suite.sections[i], times);
    }
    fputs("</testsuites>\n", out);
}

}  // namespace

bool junit_write(tTestSuite* suite, const char* file, const tRunTimes& times) {
    return output_writeFile(file, [&](FILE* out) { writeDocument(out, *suite, times); });
}
