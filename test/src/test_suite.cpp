#include "test_suite.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "array.h"
#include "results/outcome.h"

// ---- Helpers ----

namespace {

// Heap copy of the first `length` bytes of `text` plus a terminator, from
// malloc; NULL when the heap is exhausted. The caller asserts on the member
// it fills, so that the failure names what was being copied.
char* copyBytes(const char* text, size_t length) {
    // The extra byte is for the terminator, so an empty text still gets a valid one-byte string.
    // The source need not be NUL-terminated, which lets callers pass slices of a larger buffer.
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
    // These pointers must start as NULL: testSuite_free passes each of them to free, and the
    // report and the export take NULL to mean that the value was not provided.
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
    // The sections go before the array that holds them, since testSection_free needs each element
    // to reach its strings and tests.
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
    // Growing may move the array, so a tTestSection pointer obtained earlier must not be used
    // after a section is added.
    object->sections = array_growByOne(object->sections, object->numSections);
    assert(object->sections != NULL);
    // The new slot is raw until testSection_init fills it; the count goes up in the same
    // expression, so the slot used is the old count. With 2 sections, index 2 is filled and the
    // count becomes 3.
    testSection_init(&object->sections[object->numSections++], code, title);
}

void testSuite_addTest(tTestSuite* object, const char* section_code, const char* code,
                       const char* description, tTestResult result) {
    assert(object != NULL);
    assert(section_code != NULL);
    assert(code != NULL);
    assert(description != NULL);
    tTestSection* section = testSuite_getSection(object, section_code);
    // The section must have been added before; an unknown code is a programming error here, not a
    // case to report.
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
    // A linear search that returns the first match, so with duplicate codes the later section
    // cannot be reached by code. The pointer leads into the suite's own array and is not for the
    // caller to free.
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
    // An unknown section trips the assertion, whereas an unknown test in a known section gives
    // NULL.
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
    // The outputs were zeroed first because they are accumulated here; a suite without sections
    // therefore answers four zeros. The section values need no initial value, as
    // testSection_getStats sets all four each time.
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
    // The section keeps its own copies, so the caller may release or reuse its strings afterwards.
    // A NULL code or title comes back as NULL from copyString and trips the assertion.
    object->code = copyString(code);
    assert(object->code != NULL);
    object->title = copyString(title);
    assert(object->title != NULL);
    object->numTests = 0;
    object->tests = NULL;
}

void testSection_free(tTestSection* object) {
    assert(object != NULL);
    // A section must have been initialised before it is freed. Its members are not reset, so it
    // must be initialised again before any further use; testSuite_free clears its own array
    // pointer and count for that reason.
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
    // As with sections, the array may move, so tTest pointers taken before this call must be
    // looked up again.
    object->tests = array_growByOne(object->tests, object->numTests);
    assert(object->tests != NULL);
    test_init(&object->tests[object->numTests++], code, description, result);
}

void testSection_updateTest(tTestSection* object, const char* test_code, tTestResult result) {
    assert(object != NULL);
    tTest* test = testSection_getTest(object, test_code);
    // Only tests already added can be updated; this never creates one.
    assert(test != NULL);
    test_updateTest(test, result);
}

tTest* testSection_getTest(tTestSection* object, const char* test_code) {
    assert(object != NULL);
    assert(test_code != NULL);
    // The first test with the code wins. Starting a second test under the same code adds an entry
    // that this search does not reach, so codes need to be unique within a section.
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
    // The counting rule lives in outcome_countSection alone, so the report, the export and the
    // suite totals agree on it.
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
    // The assertions above require an initialised test. Reason and details may be NULL, which free
    // accepts.
    free(object->code);
    free(object->description);
    free(object->reason);
    free(object->details);
}

void test_updateTest(tTest* object, tTestResult result) {
    assert(object != NULL);
    // Changes the result alone and leaves reason, details and failure as they were. end_test is
    // the one that clears them too.
    object->result = result;
}

void test_setDetails(tTest* object, const char* details) {
    assert(object != NULL);
    assert(details != NULL);
    // The old text is freed before the new one is copied, so `details` must not point into the
    // test's current details.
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
    // The entry exists from the start as TEST_RUNNING, so a test that is never ended still shows
    // up in the report and the export.
    testSection_addTest(section, code, description, TEST_RUNNING);
}

void end_test(tTestSection* section, const char* code, bool passed) {
    assert(section != NULL);
    assert(code != NULL);
    tTest* test = testSection_getTest(section, code);
    assert(test != NULL);
    test_updateTest(test, passed ? TEST_PASSED : TEST_FAILED);
    // Whatever an earlier ending left behind is dropped, so that a test ended again as passed
    // carries no stale reason. The time and the leak figures are kept.
    releaseString(&test->reason);
    releaseString(&test->details);
    test->failure = TEST_FAILURE_NONE;
}

void fail_test(tTestSection* section, const char* code, tTestFailure failure, const char* reason) {
    assert(section != NULL);
    assert(code != NULL);
    assert(reason != NULL);
    assert(failure != TEST_FAILURE_NONE);
    // This must come before the reason is stored, because end_test clears reason, details and
    // failure. It also asserts that the test exists, which is why the lookup below is not checked
    // again. For the same cause, `reason` must not be the test's own current reason, and details
    // have to be set after this call.
    end_test(section, code, false);
    tTest* test = testSection_getTest(section, code);
    test->reason = copyString(reason);
    assert(test->reason != NULL);
    test->failure = failure;
}

// ---- Learner file ----

namespace {

struct FileCloser {
    // unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches
    // fclose.
    void operator()(FILE* file) const { fclose(file); }
};

// Reads a file line by line through one block of its own, so that a line or
// a file of any size costs no more than the block and what is kept of each
// line. A read error ends the file as its end would.
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file), block_() {}

    // The next line's kept text into `line`: its bytes up to its first NUL,
    // at most TEST_SUITE_LEARNER_LINE_MAX of them, then its line feed where
    // it has one and no NUL, since a NUL ends the text, break and all. The
    // rest of a longer line is read and dropped. Answers false at the end.
    bool next(std::string* line) {
        line->clear();
        bool any = false;
        bool kept = true;  // neither a NUL nor the cap has ended the text yet
        bool nul = false;
        for (;;) {
            if (start_ == end_ && !refill()) {
                return any;
            }
            any = true;
            const char* from = block_ + start_;
            size_t length = end_ - start_;
            const char* feed = static_cast<const char*>(memchr(from, '\n', length));
            size_t piece = feed == NULL ? length : static_cast<size_t>(feed - from);
            start_ += feed == NULL ? piece : piece + 1;
            const char* zero = nul ? NULL : static_cast<const char*>(memchr(from, '\0', piece));
            if (kept) {
                size_t text = zero == NULL ? piece : static_cast<size_t>(zero - from);
                size_t room = TEST_SUITE_LEARNER_LINE_MAX - line->size();
                line->append(from, std::min(text, room));
                kept = zero == NULL && text < room;
            }
            nul = nul || zero != NULL;
            if (feed != NULL) {
                if (!nul) {
                    line->push_back('\n');
                }
                return true;
            }
        }
    }

private:
    bool refill() {
        start_ = 0;
        end_ = fread(block_, 1, sizeof(block_), file_);
        return end_ > 0;
    }

    FILE* file_;
    char block_[size_t{64} * 1024];
    size_t start_ = 0;  // the next byte of the block to read
    size_t end_ = 0;    // bytes the block holds
};

// The line without its line break: up to the first line feed or carriage return.
std::string_view withoutBreak(std::string_view line) {
    // Cutting at the first of the two handles both kinds of line ending: "a\r\n" and "a\n" both
    // give "a".
    return line.substr(0, line.find_first_of("\r\n"));
}

// Line 2 as "last, first": blanks after the comma are skipped. Without a
// comma there is no last name, and the whole line, its break included, is
// the first name.
struct Name {
    // Both are views into the line given to splitName, so they are valid only while the file
    // content they come from is.
    std::optional<std::string_view> last;
    std::string_view first;
};

Name splitName(std::string_view line) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
        return Name{std::nullopt, line};
    }
    // For "Doe, Jane\n" the comma is at 3 and the first name starts at 5, giving "Doe" and "Jane".
    // When only blanks or nothing follow the comma, the search answers npos; std::min turns that
    // into the line's size, for which substr gives an empty name instead of throwing.
    size_t first = std::min(line.find_first_not_of(' ', comma + 1), line.size());
    return Name{line.substr(0, comma), withoutBreak(line.substr(first))};
}

// A malloc'd copy of `text`; std::bad_alloc when the heap is exhausted, which
// ends the run with one error line (main).
char* keptCopy(std::string_view text) {
    char* copy = copyBytes(text.data(), text.size());
    if (copy == NULL) {
        throw std::bad_alloc();
    }
    return copy;
}

}  // namespace

bool testSuite_load_learner(tTestSuite* object, const char* file) {
    assert(object != NULL);
    assert(file != NULL);

    std::unique_ptr<FILE, FileCloser> opened(fopen(file, "r"));
    if (!opened) {
        object->learner.email = NULL;
        object->learner.username = NULL;
        object->learner.first_name = NULL;
        object->learner.last_name = NULL;
        object->learner.environment = NULL;
        object->learner.file_exists = false;
        return false;
    }

    LineReader reader(opened.get());
    std::string line;
    if (reader.next(&line)) {
        object->learner.email = keptCopy(withoutBreak(line));
    }
    if (reader.next(&line)) {
        Name name = splitName(line);
        if (name.last) {
            object->learner.last_name = keptCopy(*name.last);
        }
        object->learner.first_name = keptCopy(name.first);
    }
    if (reader.next(&line)) {
        std::string environment = line;
        while (reader.next(&line)) {
            environment += line;
        }
        object->learner.environment = keptCopy(environment);
    }
    object->learner.file_exists = true;
    return true;
}
