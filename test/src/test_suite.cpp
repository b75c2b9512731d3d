#include "test_suite.h"

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/types.h>

// ---- Helpers ----

// Heap copy of the first `length` bytes of `text` plus a terminator, from
// malloc; NULL when the heap is exhausted. The caller asserts on the member
// it fills, so that the failure names what was being copied.
static char* copyBytes(const char* text, size_t length) {
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != NULL) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// NULL for NULL, so that a missing argument trips the caller's assertion on
// the member instead of crashing inside strlen.
static char* copyString(const char* text) {
    return text == NULL ? NULL : copyBytes(text, strlen(text));
}

static void releaseString(char** member) {
    if (*member != NULL) {
        free(*member);
        *member = NULL;
    }
}

// The one word per result, shared by the report and the export. A value
// outside the enumeration can reach a test through test_updateTest.
static const char* statusName(tTestResult result) {
    switch (result) {
    case TEST_RUNNING:
        return "RUNNING";
    case TEST_NOT_IMPLEMENTED:
        return "NOT IMPLEMENTED";
    case TEST_PASSED:
        return "OK";
    case TEST_FAILED:
        return "FAIL";
    default:
        return "UNKNOWN";
    }
}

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
    if (object->sections != NULL) {
        for (int i = 0; i < object->numSections; i++) {
            testSection_free(&object->sections[i]);
        }
        free(object->sections);
    }
    // Left empty so that a second free releases nothing.
    object->sections = NULL;
    object->numSections = 0;
}

void testSuite_addSection(tTestSuite* object, const char* code, const char* title) {
    assert(object != NULL);
    object->numSections++;
    size_t size = static_cast<size_t>(object->numSections) * sizeof(tTestSection);
    if (object->sections == NULL) {
        object->sections = static_cast<tTestSection*>(malloc(size));
    } else {
        object->sections = static_cast<tTestSection*>(realloc(object->sections, size));
    }
    assert(object->sections != NULL);
    testSection_init(&object->sections[object->numSections - 1], code, title);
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
    if (object->tests != NULL) {
        for (int i = 0; i < object->numTests; i++) {
            test_free(&object->tests[i]);
        }
        free(object->tests);
    }
}

void testSection_addTest(tTestSection* object, const char* code, const char* description,
                         tTestResult result) {
    assert(object != NULL);
    object->numTests++;
    size_t size = static_cast<size_t>(object->numTests) * sizeof(tTest);
    if (object->tests == NULL) {
        object->tests = static_cast<tTest*>(malloc(size));
    } else {
        object->tests = static_cast<tTest*>(realloc(object->tests, size));
    }
    assert(object->tests != NULL);
    test_init(&object->tests[object->numTests - 1], code, description, result);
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
    *total = object->numTests;
    *passed = 0;
    *failed = 0;
    *not_implemented = 0;
    for (int i = 0; i < object->numTests; i++) {
        switch (object->tests[i].result) {
        case TEST_PASSED:
            (*passed)++;
            break;
        case TEST_FAILED:
            (*failed)++;
            break;
        case TEST_NOT_IMPLEMENTED:
            (*not_implemented)++;
            break;
        default:  // still running, or a value outside the enumeration
            break;
        }
    }
}

// ---- Test and its bracketing ----

void test_init(tTest* object, const char* code, const char* description, tTestResult result) {
    assert(object != NULL);
    object->code = copyString(code);
    assert(object->code != NULL);
    object->description = copyString(description);
    assert(object->description != NULL);
    object->result = result;
}

void test_free(tTest* object) {
    assert(object != NULL);
    assert(object->code != NULL);
    assert(object->description != NULL);
    free(object->code);
    free(object->description);
}

void test_updateTest(tTest* object, tTestResult result) {
    assert(object != NULL);
    object->result = result;
}

void start_test(tTestSection* section, const char* code, const char* description) {
    assert(section != NULL);
    assert(code != NULL);
    assert(description != NULL);
    testSection_addTest(section, code, description, TEST_RUNNING);
    tTest* test = testSection_getTest(section, code);
    assert(test != NULL);
}

void end_test(tTestSection* section, const char* code, bool passed) {
    assert(section != NULL);
    assert(code != NULL);
    tTest* test = testSection_getTest(section, code);
    assert(test != NULL);
    test_updateTest(test, passed ? TEST_PASSED : TEST_FAILED);
}

// ---- Learner file ----

namespace {

// Whole lines of a file, however long, through getline. Owns the stream and
// the line buffer, so every exit of the reader releases both.
class LineReader {
public:
    explicit LineReader(const char* name) : file_(fopen(name, "r")) {}
    ~LineReader() {
        free(buffer_);
        if (file_ != NULL) {
            fclose(file_);
        }
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool isOpen() const { return file_ != NULL; }
    // Borrowed, for reading the rest of the file in blocks.
    FILE* file() const { return file_; }

    // The next line with its line feed, if it has one. The stored strings are
    // NUL-terminated, so a line's text ends at a NUL byte inside it. Answers
    // false at the end of the file and on a read error alike.
    bool next(std::string_view* line) {
        ssize_t length = getline(&buffer_, &capacity_, file_);
        if (length < 0) {
            return false;
        }
        size_t size = static_cast<size_t>(length);
        const void* nul = memchr(buffer_, '\0', size);
        if (nul != NULL) {
            size = static_cast<size_t>(static_cast<const char*>(nul) - buffer_);
        }
        *line = std::string_view(buffer_, size);
        return true;
    }

private:
    FILE* file_;
    char* buffer_ = NULL;
    size_t capacity_ = 0;
};

}  // namespace

// The line without its line break: up to the first line feed or carriage return.
static std::string_view withoutBreak(std::string_view line) {
    return line.substr(0, line.find_first_of("\r\n"));
}

// Drops, in place, the bytes of `block` from a NUL up to and including the
// next line feed, as the line reader does: a stored line's text ends at a
// NUL. `dropping` carries a line cut by the block's end into the next block.
// Answers how many bytes are kept at the front of the block.
static size_t dropAfterNul(char* block, size_t size, bool* dropping) {
    char* in = block;
    char* const end = block + size;
    char* out = block;
    while (in < end) {
        size_t left = static_cast<size_t>(end - in);
        if (*dropping) {
            char* lineFeed = static_cast<char*>(memchr(in, '\n', left));
            if (lineFeed == NULL) {
                break;
            }
            in = lineFeed + 1;
            *dropping = false;
            continue;
        }
        char* nul = static_cast<char*>(memchr(in, '\0', left));
        size_t kept = nul != NULL ? static_cast<size_t>(nul - in) : left;
        if (out != in) {
            memmove(out, in, kept);
        }
        out += kept;
        in += kept;
        if (nul != NULL) {
            in++;
            *dropping = true;
        }
    }
    return static_cast<size_t>(out - block);
}

// Whether the stream has nothing left to read.
static bool atEnd(FILE* file) {
    int next = getc(file);
    if (next == EOF) {
        return true;
    }
    ungetc(next, file);
    return false;
}

// Its branches are the learner format's rules, taken in one pass over the
// file's three kinds of line.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool testSuite_load_learner(tTestSuite* object, const char* file) {
    assert(object != NULL);
    assert(file != NULL);

    LineReader reader(file);
    if (!reader.isOpen()) {
        object->learner.email = NULL;
        object->learner.username = NULL;
        object->learner.first_name = NULL;
        object->learner.last_name = NULL;
        object->learner.environment = NULL;
        object->learner.file_exists = false;
        return false;
    }

    int number = 0;
    std::string_view line;
    while (number < 2 && reader.next(&line)) {
        number++;
        if (number == 1) {
            std::string_view email = withoutBreak(line);
            object->learner.email = copyBytes(email.data(), email.size());
            assert(object->learner.email != NULL);
        } else {
            size_t comma = line.find(',');
            if (comma == std::string_view::npos) {
                object->learner.first_name = copyBytes(line.data(), line.size());
                assert(object->learner.first_name != NULL);
            } else {
                object->learner.last_name = copyBytes(line.data(), comma);
                assert(object->learner.last_name != NULL);
                size_t start = comma + 1;
                while (start < line.size() && line[start] == ' ') {
                    start++;
                }
                std::string_view first = withoutBreak(line.substr(start));
                object->learner.first_name = copyBytes(first.data(), first.size());
                assert(object->learner.first_name != NULL);
            }
        }
    }
    if (number < 2 || atEnd(reader.file())) {
        object->learner.file_exists = true;
        return true;
    }

    // Lines 3 and later, concatenated exactly as read, are the environment.
    // They are read in blocks straight into its buffer, which keeps its
    // length and doubles its capacity: line by line, reading cost several
    // times a plain read of the file.
    const size_t kBlock = size_t{64} * 1024;
    size_t capacity = kBlock + 1;
    size_t length = 0;
    bool dropping = false;
    object->learner.environment = static_cast<char*>(malloc(capacity));
    assert(object->learner.environment != NULL);
    for (;;) {
        if (capacity - length < kBlock + 1) {
            capacity *= 2;
            object->learner.environment =
                static_cast<char*>(realloc(object->learner.environment, capacity));
            assert(object->learner.environment != NULL);
        }
        char* block = object->learner.environment + length;
        // A read error ends the text as the end of the file would.
        size_t read = fread(block, 1, kBlock, reader.file());
        if (read == 0) {
            break;
        }
        length += dropAfterNul(block, read, &dropping);
    }
    object->learner.environment[length] = '\0';
    object->learner.file_exists = true;
    return true;
}

// ---- Console report ----

static const char* const kSuiteRule =
    "=========================================================================";
static const char* const kSectionRule =
    "\t=================================================================";

// The quotient is taken in single precision on purpose: the report's figures
// are defined that way (1 of 160 prints 0.63, where double would give 0.62).
static double percentage(int count, int total) {
    float quotient = static_cast<float>(count) / static_cast<float>(total);
    return static_cast<double>(quotient) * 100.0;
}

void testSuite_print(tTestSuite* object) {
    assert(object != NULL);

    printf("\n%s\n", kSuiteRule);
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
    printf("%s\n", kSuiteRule);

    int total, passed, failed, not_implemented;
    testSuite_getStats(object, &total, &passed, &failed, &not_implemented);

    printf("\n%s\n", kSuiteRule);
    printf("\t TEST RESULTS\n");
    printf("%s\n", kSuiteRule);
    if (object->numSections == 0) {
        printf("NO TEST DEFINED\n");
    } else {
        for (int i = 0; i < object->numSections; i++) {
            testSection_print(&object->sections[i]);
        }
    }
    printf("\n%s\n", kSuiteRule);
    if (total > 0) {
        printf("Total Tests: %d\n", total);
        printf("Passed Tests: %d ( %2.02f %% )\n", passed, percentage(passed, total));
        printf("Failed Tests: %d ( %2.02f %% )\n", failed, percentage(failed, total));
        printf("%s\n", kSuiteRule);
    }
}

void testSection_print(tTestSection* object) {
    assert(object != NULL);

    int total, passed, failed, not_implemented;
    testSection_getStats(object, &total, &passed, &failed, &not_implemented);

    printf("\n%s\n", kSectionRule);
    printf("\t%s\n", object->title);
    printf("%s\n", kSectionRule);
    if (object->numTests == 0) {
        printf("\tNO TEST DEFINED\n");
    } else {
        for (int i = 0; i < object->numTests; i++) {
            test_print(&object->tests[i]);
        }
    }
    printf("%s\n", kSectionRule);
    if (total > 0) {
        printf("\tTotal Tests: %d\n", total);
        printf("\tPassed Tests: %d ( %2.2f %% )\n", passed, percentage(passed, total));
        // No blank before the closing parenthesis, unlike the passed line.
        printf("\tFailed Tests: %d ( %2.2f %%)\n", failed, percentage(failed, total));
        printf("%s\n", kSectionRule);
    }
}

void test_print(tTest* object) {
    assert(object != NULL);
    printf("\t\t");
    printf("[%s]", statusName(object->result));
    printf(":\t [%s] %s\n", object->code, object->description);
}

// ---- JSON export ----

// Length of the well-formed UTF-8 sequence of two to four bytes that starts
// at `text`, or 0 when there is none: overlong forms, surrogates and code
// points above U+10FFFF are not well-formed. The terminator is never a
// continuation byte, so the checks stop inside the string.
static size_t utf8SequenceLength(const unsigned char* text) {
    unsigned char lead = text[0];
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        secondLow = 0xA0;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xED) {
            secondHigh = 0x9F;
        }
    } else if (lead == 0xF0) {
        length = 4;
        secondLow = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        secondHigh = 0x8F;
    } else {
        return 0;
    }
    if (text[1] < secondLow || text[1] > secondHigh) {
        return 0;
    }
    for (size_t i = 2; i < length; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

// Writes `value` as a JSON string. Learner text is free-form, so every byte
// that could end the string, break the line or the encoding is escaped: the
// file stays strict JSON and no text can forge keys of its own.
static void writeText(FILE* fout, const char* value) {
    const unsigned char* text = reinterpret_cast<const unsigned char*>(value);
    fputc('"', fout);
    while (*text != '\0') {
        unsigned char byte = *text;
        if (byte >= 0x80) {
            size_t length = utf8SequenceLength(text);
            if (length == 0) {
                fputs("\\ufffd", fout);
                text++;
            } else {
                fwrite(text, 1, length, fout);
                text += length;
            }
            continue;
        }
        switch (byte) {
        case '"':
            fputs("\\\"", fout);
            break;
        case '\\':
            fputs("\\\\", fout);
            break;
        case '\b':
            fputs("\\b", fout);
            break;
        case '\f':
            fputs("\\f", fout);
            break;
        case '\n':
            fputs("\\n", fout);
            break;
        case '\r':
            fputs("\\r", fout);
            break;
        case '\t':
            fputs("\\t", fout);
            break;
        default:
            if (byte < 0x20) {
                fprintf(fout, "\\u%04x", byte);
            } else {
                fputc(byte, fout);
            }
            break;
        }
        text++;
    }
    fputc('"', fout);
}

void write_nullable_field(FILE* fout, const char* value) {
    if (value == NULL) {
        fputs("null", fout);
    } else {
        writeText(fout, value);
    }
}

bool testSuite_export(tTestSuite* object, const char* output) {
    assert(object != NULL);
    assert(output != NULL);

    FILE* fout = fopen(output, "w");
    if (fout == NULL) {
        fprintf(stderr, "error: cannot write '%s': %s\n", output, strerror(errno));
        return false;
    }
    errno = 0;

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
    fputs("]}", fout);
    fputc('}', fout);

    // The stream's error indicator holds the first failed write; the buffered
    // tail only reaches the file on the flush, and the close can fail too.
    int error = 0;
    if (fflush(fout) != 0 || ferror(fout) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (fclose(fout) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
    }
    if (error != 0) {
        fprintf(stderr, "error: cannot write '%s': %s\n", output, strerror(error));
        return false;
    }
    return true;
}

void testSection_export(tTestSection* object, FILE* fout) {
    assert(object != NULL);
    assert(fout != NULL);

    int total, passed, failed, not_implemented;
    testSection_getStats(object, &total, &passed, &failed, &not_implemented);
    fputs("{ \"code\": ", fout);
    writeText(fout, object->code);
    fputs(", \"title\": ", fout);
    writeText(fout, object->title);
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

void test_export(tTest* object, FILE* fout) {
    assert(object != NULL);
    assert(fout != NULL);
    fputs("{ \"code\": ", fout);
    writeText(fout, object->code);
    fputs(", \"description\": ", fout);
    writeText(fout, object->description);
    fputs(", \"result\": ", fout);
    writeText(fout, statusName(object->result));
    fputs("}", fout);
}
