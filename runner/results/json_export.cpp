// The JSON results export (--out): the part of the test framework
// (test_suite.h) that writes a suite as one JSON document on one line. Every
// count comes from the statistics operations; every text is escaped, so the
// file is always strict JSON.

#include <cassert>
#include <cstdio>

#include "results/escape.h"
#include "results/outcome.h"
#include "results/output.h"
#include "test_suite.h"

namespace {

// The whole document: the learner object, then the results under their key.
void writeDocument(FILE* fout, tTestSuite* object) {
    // A learner field that is NULL comes out as null and an empty one as an empty string, so a
    // reader can tell the two apart.
    fputs("{ \"learner\": {\"first_name\": ", fout);
    write_nullable_field(fout, object->learner.first_name);
    fputs(", \"last_name\": ", fout);
    write_nullable_field(fout, object->learner.last_name);
    fputs(", \"email\": ", fout);
    write_nullable_field(fout, object->learner.email);
    fputs(", \"username\": ", fout);
    write_nullable_field(fout, object->learner.username);
    fputs(", \"environment\": ", fout);
    write_nullable_field(fout, object->learner.environment);
    fputs("}, \"results\": ", fout);

    int total, passed, failed, not_implemented;
    testSuite_getStats(object, &total, &passed, &failed, &not_implemented);
    fprintf(fout,
            "{ \"total\": %d, \"passed\": %d, \"failed\": %d, \"not_implemented\": %d, "
            "\"sections\": [",
            total, passed, failed, not_implemented);
    for (int i = 0; i < object->numSections; i++) {
        if (i > 0) {
            fputs(", ", fout);
        }
        testSection_export(&object->sections[i], fout);
    }
    // Closes the sections array and the results object; the brace after it closes the document,
    // which ends without a line feed.
    fputs("]}", fout);
    fputc('}', fout);
}

}  // namespace

// The null goes out without quotes, as the JSON literal. The check must come before
// escape_writeJson, which reads the value up to its terminator and so cannot take NULL.
void write_nullable_field(FILE* fout, const char* value) {
    if (value == NULL) {
        fputs("null", fout);
    } else {
        escape_writeJson(fout, value);
    }
}

bool testSuite_export(tTestSuite* object, const char* output) {
    assert(object != NULL);
    assert(output != NULL);
    return output_writeFile(output, [object](FILE* fout) { writeDocument(fout, object); });
}

// Writes one object into a stream that the caller has opened and leaves open. Commas between
// sections are the caller's; those between tests are put here, before each test but the first, so
// a section without tests gives an empty array.
void testSection_export(tTestSection* object, FILE* fout) {
    assert(object != NULL);
    assert(fout != NULL);

    int total, passed, failed, not_implemented;
    testSection_getStats(object, &total, &passed, &failed, &not_implemented);
    fputs("{ \"code\": ", fout);
    escape_writeJson(fout, object->code);
    fputs(", \"title\": ", fout);
    escape_writeJson(fout, object->title);
    fprintf(fout,
            ", \"total\": %d, \"passed\": %d, \"failed\": %d, \"not_implemented\": %d, "
            "\"tests\": [",
            total, passed, failed, not_implemented);
    for (int i = 0; i < object->numTests; i++) {
        if (i > 0) {
            fputs(", ", fout);
        }
        test_export(&object->tests[i], fout);
    }
    fputs("]}", fout);
}

// Code and description go straight to escape_writeJson, so neither may be NULL. The result is the
// name from outcome_statusName, the same word that the console report prints in brackets; the
// test's reason and details are not written here.
void test_export(tTest* object, FILE* fout) {
    assert(object != NULL);
    assert(fout != NULL);
    fputs("{ \"code\": ", fout);
    escape_writeJson(fout, object->code);
    fputs(", \"description\": ", fout);
    escape_writeJson(fout, object->description);
    fputs(", \"result\": ", fout);
    escape_writeJson(fout, outcome_statusName(object->result));
    fputs("}", fout);
}
