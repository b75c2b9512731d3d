#ifndef PR1_TEST_SUITE_H
#define PR1_TEST_SUITE_H

#include <cstddef>
#include <cstdio>

// Records of one run of the runner: a suite holds the learner's identity and
// sections; a section holds tests. Every string in these records is a private
// malloc'd copy owned by the record that holds it. Arrays grow by exactly one
// element per addition, so a pointer to a section or a test is valid only
// until the next addition to the same array: look items up again by code.
// Broken preconditions stop the program through assert(). The report and
// the export are written by runner/results/console_report.cpp and
// runner/results/json_export.cpp, one file per writer.

// Any int is a valid result (test_updateTest accepts every value and the
// report names those outside the enumeration "UNKNOWN"): without a fixed
// underlying type, holding such a value would be undefined behaviour.
typedef enum : int {
    TEST_RUNNING = 0,
    TEST_NOT_IMPLEMENTED = 1,
    TEST_PASSED = 2,
    TEST_FAILED = 3
} tTestResult;

// How a failed test failed: a check of the code under test did not hold, or
// the process that ran the test ended before the test could close.
typedef enum : int {
    TEST_FAILURE_NONE = 0,     // not failed, or failed without a reason given
    TEST_FAILURE_CHECK = 1,    // a check failed, or set-up failed before the test
    TEST_FAILURE_PROCESS = 2,  // its process ended abnormally while it ran
    TEST_FAILURE_NOT_RUN = 3,  // it never ran: set-up failed, an earlier test ended its
                               // process, or no process could be started for it
} tTestFailure;

// One test. Owns code, description, reason and details.
typedef struct {
    char* code;            // identifier within its section, such as "PR1_EX1_1"
    char* description;     // human-readable text
    tTestResult result;    // current outcome
    char* reason;          // why it failed, without the code; NULL unless failed with one
    char* details;         // lines that show more of why, such as the calls that repeat the
                           // failure, each ending in a line feed; NULL without any
    tTestFailure failure;  // how it failed; TEST_FAILURE_NONE without a reason
    double seconds;        // how long it ran, as its runner measured it; 0 until then
    // What the store of its exercise leaked, on the exercise's last test
    // when a memory checker searched after the exercise; -1 otherwise.
    long long leakedBytes;
    long long leakedBlocks;
    int memoryErrors;  // errors a memory checker reported during the test's calls; 0 for none
} tTest;

// One section. Owns code, title and the tests array.
typedef struct {
    char* code;    // identifier within the suite, such as "PR1"
    char* title;   // heading shown in the report
    int numTests;  // tests in `tests`
    tTest* tests;  // numTests tests in order of addition; NULL while empty
} tTestSection;

// The learner's identity, as read from the learner file. Owns every string;
// each is NULL when the file did not provide it.
typedef struct {
    char* email;        // line 1 without its line break
    char* username;     // declared and released, never filled
    char* first_name;   // line 2 after the comma and its blanks, without the break
    char* last_name;    // line 2 before its first comma; NULL when it has none
    char* environment;  // lines 3 and later, line breaks kept
    bool file_exists;   // true once the learner file has been read
} tLearnerData;

// One run. Owns the learner strings and the sections array.
typedef struct {
    tLearnerData learner;
    int numSections;         // sections in `sections`
    tTestSection* sections;  // numSections sections in order; NULL while empty
} tTestSuite;

// ---- Suite ----

// Makes the suite empty; allocates nothing.
void testSuite_init(tTestSuite* object);
// Releases every learner string and every section and leaves the suite empty
// (members NULL, counts 0, file_exists false), so a second free is harmless.
void testSuite_free(tTestSuite* object);
// Appends a section with copies of code and title. May move the sections
// array: earlier section pointers are no longer valid.
void testSuite_addSection(tTestSuite* object, const char* code, const char* title);
// Appends a test to the first section with code `section_code`, which must exist.
void testSuite_addTest(tTestSuite* object, const char* section_code, const char* code,
                       const char* description, tTestResult result);
// Sets the result of an existing test in an existing section.
void testSuite_updateTest(tTestSuite* object, const char* section_code, const char* test_code,
                          tTestResult result);
// Borrowed pointer to the first section with that code, or NULL.
tTestSection* testSuite_getSection(tTestSuite* object, const char* section_code);
// Borrowed pointer to the first test with that code in an existing section, or NULL.
tTest* testSuite_getTest(tTestSuite* object, const char* section_code, const char* test_code);
// Sums the counts of every section.
void testSuite_getStats(tTestSuite* object, int* total, int* passed, int* failed,
                        int* not_implemented);

// The most bytes of a learner-file line's text that are kept, its line feed
// apart: a line of any length costs no more.
const size_t TEST_SUITE_LEARNER_LINE_MAX = size_t{64} * 1024;

// Reads the learner file: line 1 e-mail, line 2 "last, first" (without a
// comma the whole line, break included, is the first name), lines 3 and later
// the environment. A line's text ends at a NUL byte inside it, and after its
// first TEST_SUITE_LEARNER_LINE_MAX bytes; the line feed of a line without a
// NUL stays where the line keeps its break. The learner members must be
// unset; each one read is a malloc'd copy that testSuite_free releases.
// Answers false, with every learner member NULL and file_exists false, when
// the file cannot be opened; true otherwise, a read error counting as the
// end of the file. Throws std::bad_alloc when the heap is exhausted.
bool testSuite_load_learner(tTestSuite* object, const char* file);

// Writes the whole report to standard output.
void testSuite_print(tTestSuite* object);

// Writes the results as one JSON document on one line to the file `output`
// (created or emptied): {"learner": {...}, "results": {...}}. Answers true
// when the file was opened, fully written and closed; otherwise prints
// "error: cannot write 'NAME': REASON" to standard error and answers false.
// The file is closed on every path.
bool testSuite_export(tTestSuite* object, const char* output);

// ---- Section ----

// Fills the section with copies of code and title and no tests.
void testSection_init(tTestSection* object, const char* code, const char* title);
// Releases code, title and every test; resets nothing, so the section must
// not be freed twice.
void testSection_free(tTestSection* object);
// Appends a test with copies of code and description; codes need not be
// unique. May move the tests array: earlier test pointers are no longer valid.
void testSection_addTest(tTestSection* object, const char* code, const char* description,
                         tTestResult result);
// Sets the result of the first test with that code, which must exist.
void testSection_updateTest(tTestSection* object, const char* test_code, tTestResult result);
// Borrowed pointer to the first test with that code, or NULL.
tTest* testSection_getTest(tTestSection* object, const char* test_code);
// total is numTests; the others count the tests of each outcome, as
// results/outcome.h reads them.
void testSection_getStats(tTestSection* object, int* total, int* passed, int* failed,
                          int* not_implemented);
// Writes the section's block of the report to standard output.
void testSection_print(tTestSection* object);
// Writes one section object at the stream's position; `fout` is borrowed and
// stays open. Write errors stay in the stream's error indicator.
void testSection_export(tTestSection* object, FILE* fout);

// ---- Test ----

// Fills the test with copies of code and description and the given result,
// no reason, no time, no leak searched for and no memory error.
void test_init(tTest* object, const char* code, const char* description, tTestResult result);
// Releases code, description, reason and details; resets nothing, so the test must
// not be freed twice.
void test_free(tTest* object);
// Stores `result`; any value is accepted.
void test_updateTest(tTest* object, tTestResult result);
// Keeps a copy of `details` beside the reason of a failed test (see tTest).
void test_setDetails(tTest* object, const char* details);
// Stores what the test's exercise leaked (both at least 0).
void test_setLeaked(tTest* object, long long bytes, long long blocks);
// Writes the test's line of the report to standard output.
void test_print(tTest* object);
// Writes one test object at the stream's position; `fout` is borrowed.
void test_export(tTest* object, FILE* fout);

// Writes `value` as a JSON string, or null when it is NULL. Quote, backslash
// and control bytes are escaped; each byte that is not part of well-formed
// UTF-8 becomes \ufffd, so the output is always strict JSON.
void write_nullable_field(FILE* fout, const char* value);

// Appends a test in TEST_RUNNING; invalidates earlier test pointers of the section.
void start_test(tTestSection* section, const char* code, const char* description);
// Closes the first test with that code as TEST_PASSED or TEST_FAILED, without
// a reason or details.
void end_test(tTestSection* section, const char* code, bool passed);
// Closes the first test with that code as TEST_FAILED, as end_test does,
// keeping a copy of `reason` (one line, without the code) and how it failed
// (not TEST_FAILURE_NONE). Prints nothing.
void fail_test(tTestSection* section, const char* code, tTestFailure failure, const char* reason);

#endif
