#include "test_suite.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "array.h"
#include "results/outcome.h"

// ---- Helpers ----

namespace {

// Heap copy of the first `length` bytes of `text` plus a terminator, from
// malloc; NULL when the heap is exhausted. The caller asserts on the member
// it fills, so that the failure names what was being copied.
char* copyBytes(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// NULL for NULL, so that a missing argument trips the caller's assertion on
// the member instead of crashing inside strlen.
char* copyString(const char* text) {
    return text == NULL ? NULL : copyBytes(text, strlen(text));
}

void releaseString(char** member) {
    free(*member);
    *member = NULL;
}

}  // namespace

// ---- Suite ----

void testSuite_init(tTestSuite* object) {
    assert(object != NULL);
    object->learner.email = NULL;
    object->learner.username = NULL;
    object->learner.first_name = NULL;
    object->learner.last_name = NULL;
    object->learner.environment = NULL;
    object->learner.file_exists = false;
    object->numSections = 0;
    object->sections = NULL;
}

void testSuite_free(tTestSuite* object) {
    assert(object != NULL);
    releaseString(&object->learner.email);
    releaseString(&object->learner.username);
    releaseString(&object->learner.first_name);
    releaseString(&object->learner.last_name);
    releaseString(&object->learner.environment);
    object->learner.file_exists = false;
    for (int i = 0; i < object->numSections; i++) {
        testSection_free(&object->sections[i]);
    }
    free(object->sections);
    // Left empty so that a second free releases nothing.
    object->sections = NULL;
    object->numSections = 0;
}

void testSuite_addSection(tTestSuite* object, const char* code, const char* title) {
    assert(object != NULL);
    object->sections = array_growByOne(object->sections, object->numSections);
    assert(object->sections != NULL);
    testSection_init(&object->sections[object->numSections++], code, title);
}

void testSuite_addTest(tTestSuite* object, const char* section_code, const char* code,
                       const char* description, tTestResult result) {
    assert(object != NULL);
    assert(section_code != NULL);
    assert(code != NULL);
    assert(description != NULL);
    tTestSection* section = testSuite_getSection(object, section_code);
    assert(section != NULL);
    testSection_addTest(section, code, description, result);
}

void testSuite_updateTest(tTestSuite* object, const char* section_code, const char* test_code,
                          tTestResult result) {
    assert(object != NULL);
    assert(section_code != NULL);
    assert(test_code != NULL);
    tTestSection* section = testSuite_getSection(object, section_code);
    assert(section != NULL);
    testSection_updateTest(section, test_code, result);
}

tTestSection* testSuite_getSection(tTestSuite* object, const char* section_code) {
    assert(object != NULL);
    assert(section_code != NULL);
    for (int i = 0; i < object->numSections; i++) {
        if (strcmp(object->sections[i].code, section_code) == 0) {
            return &object->sections[i];
        }
    }
    return NULL;
}

tTest* testSuite_getTest(tTestSuite* object, const char* section_code, const char* test_code) {
    assert(object != NULL);
    assert(section_code != NULL);
    assert(test_code != NULL);
    tTestSection* section = testSuite_getSection(object, section_code);
    assert(section != NULL);
    return testSection_getTest(section, test_code);
}

void testSuite_getStats(tTestSuite* object, int* total, int* passed, int* failed,
                        int* not_implemented) {
    assert(object != NULL);
    assert(total != NULL);
    assert(passed != NULL);
    assert(failed != NULL);
    assert(not_implemented != NULL);
    *total = 0;
    *passed = 0;
    *failed = 0;
    *not_implemented = 0;
    for (int i = 0; i < object->numSections; i++) {
        int sectionTotal, sectionPassed, sectionFailed, sectionNotImplemented;
        testSection_getStats(&object->sections[i], &sectionTotal, &sectionPassed, &sectionFailed,
                             &sectionNotImplemented);
        *total += sectionTotal;
        *passed += sectionPassed;
        *failed += sectionFailed;
        *not_implemented += sectionNotImplemented;
    }
}

// ---- Section ----

void testSection_init(tTestSection* object, const char* code, const char* title) {
    assert(object != NULL);
    object->code = copyString(code);
    assert(object->code != NULL);
    object->title = copyString(title);
    assert(object->title != NULL);
    object->numTests = 0;
    object->tests = NULL;
}

void testSection_free(tTestSection* object) {
    assert(object != NULL);
    assert(object->code != NULL);
    free(object->code);
    free(object->title);
    for (int i = 0; i < object->numTests; i++) {
        test_free(&object->tests[i]);
    }
    free(object->tests);
}

void testSection_addTest(tTestSection* object, const char* code, const char* description,
                         tTestResult result) {
    assert(object != NULL);
    object->tests = array_growByOne(object->tests, object->numTests);
    assert(object->tests != NULL);
    test_init(&object->tests[object->numTests++], code, description, result);
}

void testSection_updateTest(tTestSection* object, const char* test_code, tTestResult result) {
    assert(object != NULL);
    tTest* test = testSection_getTest(object, test_code);
    assert(test != NULL);
    test_updateTest(test, result);
}

tTest* testSection_getTest(tTestSection* object, const char* test_code) {
    assert(object != NULL);
    assert(test_code != NULL);
    for (int i = 0; i < object->numTests; i++) {
        if (strcmp(object->tests[i].code, test_code) == 0) {
            return &object->tests[i];
        }
    }
    return NULL;
}

void testSection_getStats(tTestSection* object, int* total, int* passed, int* failed,
                          int* not_implemented) {
    assert(object != NULL);
    assert(total != NULL);
    assert(passed != NULL);
    assert(failed != NULL);
    assert(not_implemented != NULL);
    tOutcomeCounts counts = outcome_countSection(object);
    *total = counts.total;
    *passed = counts.passed;
    *failed = counts.failed;
    *not_implemented = counts.notImplemented;
}

// ---- Test and its bracketing ----

void test_init(tTest* object, const char* code, const char* description, tTestResult result) {
    assert(object != NULL);
    object->code = copyString(code);
    assert(object->code != NULL);
    object->description = copyString(description);
    assert(object->description != NULL);
    object->result = result;
    object->reason = NULL;
    object->details = NULL;
    object->failure = TEST_FAILURE_NONE;
    object->seconds = 0;
    object->leakedBytes = -1;
    object->leakedBlocks = -1;
    object->memoryErrors = 0;
}

void test_free(tTest* object) {
    assert(object != NULL);
    assert(object->code != NULL);
    assert(object->description != NULL);
    free(object->code);
    free(object->description);
    free(object->reason);
    free(object->details);
}

void test_updateTest(tTest* object, tTestResult result) {
    assert(object != NULL);
    object->result = result;
}

void test_setDetails(tTest* object, const char* details) {
    assert(object != NULL);
    assert(details != NULL);
    releaseString(&object->details);
    object->details = copyString(details);
    assert(object->details != NULL);
}

void test_setLeaked(tTest* object, long long bytes, long long blocks) {
    assert(object != NULL);
    assert(bytes >= 0 && blocks >= 0);
    object->leakedBytes = bytes;
    object->leakedBlocks = blocks;
}

void start_test(tTestSection* section, const char* code, const char* description) {
    assert(section != NULL);
    assert(code != NULL);
    assert(description != NULL);
    testSection_addTest(section, code, description, TEST_RUNNING);
}

void end_test(tTestSection* section, const char* code, bool passed) {
    assert(section != NULL);
    assert(code != NULL);
    tTest* test = testSection_getTest(section, code);
    assert(test != NULL);
    test_updateTest(test, passed ? TEST_PASSED : TEST_FAILED);
    releaseString(&test->reason);
    releaseString(&test->details);
    test->failure = TEST_FAILURE_NONE;
}

void fail_test(tTestSection* section, const char* code, tTestFailure failure, const char* reason) {
    assert(section != NULL);
    assert(code != NULL);
    assert(reason != NULL);
    assert(failure != TEST_FAILURE_NONE);
    end_test(section, code, false);
    tTest* test = testSection_getTest(section, code);
    test->reason = copyString(reason);
    assert(test->reason != NULL);
    test->failure = failure;
}

// ---- Learner file ----

namespace {

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// The whole content of the file, or nullopt when it cannot be opened. A read
// error ends the content as the end of the file would. A regular file is read
// straight into a buffer of its size; anything else, or a file that grows
// meanwhile, in further blocks.
std::optional<std::string> readWholeFile(const char* name) {
    std::unique_ptr<FILE, FileCloser> file(fopen(name, "r"));
    if (!file) {
        return std::nullopt;
    }
    const size_t block = size_t{64} * 1024;
    size_t request = block;
    struct stat info;
    if (fstat(fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode)) {
        // One byte more than the size, so that the first read already meets the end.
        request = static_cast<size_t>(info.st_size) + 1;
    }
    std::string content;
    for (;;) {
        size_t length = content.size();
        content.resize(length + request);
        size_t read = fread(content.data() + length, 1, request, file.get());
        content.resize(length + read);
        if (read < request) {
            return content;
        }
        request = block;
    }
}

// The line that starts at `*position`, with its line feed if it has one;
// moves `*position` past it.
std::string_view takeLine(std::string_view text, size_t* position) {
    size_t end = text.find('\n', *position);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(*position, end - *position);
    *position = end;
    return line;
}

// What is kept of a line: the learner strings are NUL-terminated, so a line's
// text ends at a NUL byte inside it, and the rest, its break included, is lost.
std::string_view keptText(std::string_view line) {
    return line.substr(0, line.find('\0'));
}

// The line without its line break: up to the first line feed or carriage return.
std::string_view withoutBreak(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

// Line 2 as "last, first": blanks after the comma are skipped. Without a
// comma there is no last name, and the whole line, its break included, is
// the first name.
struct Name {
    std::optional<std::string_view> last;
    std::string_view first;
};

Name splitName(std::string_view line) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
        return Name{std::nullopt, line};
    }
    size_t first = std::min(line.find_first_not_of(' ', comma + 1), line.size());
    return Name{line.substr(0, comma), withoutBreak(line.substr(first))};
}

// Lines 3 and later, each as kept, concatenated with their line breaks into
// one malloc'd string; NULL when the heap is exhausted. Lines without a NUL
// byte are kept whole, so each run of them is copied in one go.
char* copyEnvironment(std::string_view lines) {
    char* environment = static_cast<char*>(malloc(lines.size() + 1));
    if (environment == NULL) {
        return NULL;
    }
    size_t length = 0;
    auto append = [&](std::string_view text) {
        memcpy(environment + length, text.data(), text.size());
        length += text.size();
    };
    size_t position = 0;
    while (position < lines.size()) {
        size_t nul = lines.find('\0', position);
        if (nul == std::string_view::npos) {
            append(lines.substr(position));
            break;
        }
        size_t lineFeed = lines.rfind('\n', nul);
        size_t cutLine =
            lineFeed == std::string_view::npos || lineFeed < position ? position : lineFeed + 1;
        append(lines.substr(position, cutLine - position));
        position = cutLine;
        append(keptText(takeLine(lines, &position)));
    }
    environment[length] = '\0';
    return environment;
}

}  // namespace

bool testSuite_load_learner(tTestSuite* object, const char* file) {
    assert(object != NULL);
    assert(file != NULL);

    std::optional<std::string> content = readWholeFile(file);
    if (!content) {
        object->learner.email = NULL;
        object->learner.username = NULL;
        object->learner.first_name = NULL;
        object->learner.last_name = NULL;
        object->learner.environment = NULL;
        object->learner.file_exists = false;
        return false;
    }

    std::string_view text = *content;
    size_t position = 0;
    if (position < text.size()) {
        std::string_view email = withoutBreak(keptText(takeLine(text, &position)));
        object->learner.email = copyBytes(email.data(), email.size());
        assert(object->learner.email != NULL);
    }
    if (position < text.size()) {
        Name name = splitName(keptText(takeLine(text, &position)));
        if (name.last) {
            object->learner.last_name = copyBytes(name.last->data(), name.last->size());
            assert(object->learner.last_name != NULL);
        }
        object->learner.first_name = copyBytes(name.first.data(), name.first.size());
        assert(object->learner.first_name != NULL);
    }
    if (position < text.size()) {
        object->learner.environment = copyEnvironment(text.substr(position));
        assert(object->learner.environment != NULL);
    }
    object->learner.file_exists = true;
    return true;
}
