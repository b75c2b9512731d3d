/*
 * Exercises the suite, section and test records: building, finding, updating and freeing them,
 * filling the learner data from a file, and writing the console report and the JSON export. Many
 * tests share a fixture that initialises a suite beforehand and frees it afterwards; output is
 * caught from standard output, a memory stream or a file and compared with text spelled out here.
 * Sections and tests live in arrays that may move when they grow, so a pointer to an element must
 * not be used after a later addition to the same array. Broken preconditions run in a child
 * process, because the assertion ends the process.
 */
#include "test_suite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "export_fixture.h"
#include "file_size_limit.h"
#include "files.h"
#include "temp_dir.h"

using namespace std::string_literals;

namespace {

// ---- Fixtures and helpers ----

// A suite made empty before each test and released after it.
class SuiteTest : public testing::Test {
protected:
    void SetUp() override { testSuite_init(&suite); }
    // GoogleTest runs this after a failed ASSERT in the test's body too, so a test that stops
    // early still releases what it added.
    void TearDown() override { testSuite_free(&suite); }

    // The lookup goes by code and finds the first match, so the answer is the section just added
    // only when the code is new to the suite. Adding another section may move the array and leave
    // the returned pointer dangling.
    tTestSection* addSection(const char* code, const char* title = "Title") {
        testSuite_addSection(&suite, code, title);
        return testSuite_getSection(&suite, code);
    }

    tTestSuite suite;
};

template <typename Call>
std::string captureStdout(Call call) {
    testing::internal::CaptureStdout();
    call();
    // Pushes out what stdio still buffers while standard output is redirected, so the text lands
    // in this capture and not in a later one.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// What a writer that takes a stream puts into it.
template <typename Call>
std::string captureStream(Call call) {
    char* data = NULL;
    size_t size = 0;
    // The stream allocates and grows the buffer itself. The data pointer and the size are
    // dependable only after a flush or a close, so they are read after fclose.
    FILE* stream = open_memstream(&data, &size);
    if (stream == NULL) {
        ADD_FAILURE() << "open_memstream failed";
        return "";
    }
    call(stream);
    fclose(stream);
    // Uses the reported size rather than the terminator, so a NUL byte written by mistake would
    // show up in the comparison.
    std::string text(data, size);
    // After the close the buffer belongs to the caller, who must release it with free.
    free(data);
    return text;
}

// The widths match on screen: with tab stops every 8 columns, the section rule's tab and 65 signs
// end at column 73, just where the suite's 73 signs end.
const std::string SUITE_RULE(73, '=');
const std::string SECTION_RULE = "\t" + std::string(65, '=');

// The four counts in the order the getStats functions take their output pointers, gathered so that
// one EXPECT_EQ compares them all. The last three need not add up to the total, because running
// tests and unknown results count in the total alone.
struct Stats {
    int total, passed, failed, not_implemented;
    bool operator==(const Stats&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it, it would show the bytes
// of the struct.
std::ostream& operator<<(std::ostream& out, const Stats& stats) {
    return out << "{" << stats.total << ", " << stats.passed << ", " << stats.failed << ", "
               << stats.not_implemented << "}";
}

Stats sectionStats(tTestSection* section) {
    // No count can be -1, so a count that testSection_getStats failed to write would stand out,
    // even where 0 is expected.
    Stats stats{-1, -1, -1, -1};
    testSection_getStats(section, &stats.total, &stats.passed, &stats.failed,
                         &stats.not_implemented);
    return stats;
}

Stats suiteStats(tTestSuite* suite) {
    // Starts from -1 for the same reason as in sectionStats: the fresh suite's four zeros must
    // have been written, not left over.
    Stats stats{-1, -1, -1, -1};
    testSuite_getStats(suite, &stats.total, &stats.passed, &stats.failed, &stats.not_implemented);
    return stats;
}

// ---- Statistics ----

using TestSuiteStats = SuiteTest;

TEST_F(TestSuiteStats, FreshSuiteCountsNothingAndFindsNoSection) {
    EXPECT_EQ(suiteStats(&suite), (Stats{0, 0, 0, 0}));
    // An unknown code is an ordinary answer here, NULL, whereas testSuite_addTest and
    // testSuite_getTest stop on an assertion when the section is unknown.
    EXPECT_EQ(testSuite_getSection(&suite, "PR1"), nullptr);
}

// Cases 5 and 6 hold values outside the enumeration; they are defined only
// because the enumeration has int as its fixed underlying type.
static_assert(std::is_same_v<std::underlying_type_t<tTestResult>, int>);

// Each row puts a single test in a section of its own, so at most one count besides the total can
// be 1. The values 7 and -1 must behave as TEST_RUNNING does and raise the total only.
TEST_F(TestSuiteStats, EachResultCountsInItsOwnCount) {
    struct Case {
        int id;
        tTestResult result;
        Stats expected;
    } cases[] = {
        {1, TEST_RUNNING, {1, 0, 0, 0}},
        {2, TEST_NOT_IMPLEMENTED, {1, 0, 0, 1}},
        {3, TEST_PASSED, {1, 1, 0, 0}},
        {4, TEST_FAILED, {1, 0, 1, 0}},
        {5, static_cast<tTestResult>(7), {1, 0, 0, 0}},
        {6, static_cast<tTestResult>(-1), {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tTestSection section;
        testSection_init(&section, "S", "Section");
        testSection_addTest(&section, "T", "Test", c.result);
        EXPECT_EQ(sectionStats(&section), c.expected);
        // This section belongs to no suite, so the fixture's testSuite_free does not reach it.
        testSection_free(&section);
    }
}

TEST_F(TestSuiteStats, EmptySectionCountsZero) {
    EXPECT_EQ(sectionStats(addSection("S")), (Stats{0, 0, 0, 0}));
}

TEST_F(TestSuiteStats, SectionWithOneTestOfEachResult) {
    tTestSection* section = addSection("S");
    testSection_addTest(section, "R", "running", TEST_RUNNING);
    testSection_addTest(section, "N", "not implemented", TEST_NOT_IMPLEMENTED);
    testSection_addTest(section, "P", "passed", TEST_PASSED);
    testSection_addTest(section, "F", "failed", TEST_FAILED);
    // Four tests but only three counted results: the running one makes up the difference.
    EXPECT_EQ(sectionStats(section), (Stats{4, 1, 1, 1}));
}

TEST_F(TestSuiteStats, SuiteSumsEverySection) {
    testSuite_addSection(&suite, "A", "First");
    testSuite_addSection(&suite, "EMPTY", "No tests");
    testSuite_addSection(&suite, "B", "Second");
    testSuite_addTest(&suite, "A", "A1", "a1", TEST_PASSED);
    testSuite_addTest(&suite, "A", "A2", "a2", TEST_FAILED);
    testSuite_addTest(&suite, "B", "B1", "b1", TEST_NOT_IMPLEMENTED);
    testSuite_addTest(&suite, "B", "B2", "b2", TEST_PASSED);
    testSuite_addTest(&suite, "B", "B3", "b3", TEST_RUNNING);
    // Section A gives {2, 1, 1, 0}, EMPTY gives zeros and B gives {3, 1, 0, 1}, which add up to
    // {5, 2, 1, 1}.
    EXPECT_EQ(suiteStats(&suite), (Stats{5, 2, 1, 1}));
}

TEST_F(TestSuiteStats, OpenTestCountsOnlyInTotal) {
    tTestSection* section = addSection("S");
    // start_test leaves the test in TEST_RUNNING until end_test or fail_test closes it, so a test
    // cut short counts neither as passed nor as failed.
    start_test(section, "T", "never closed");
    EXPECT_EQ(sectionStats(section), (Stats{1, 0, 0, 0}));
    EXPECT_EQ(suiteStats(&suite), (Stats{1, 0, 0, 0}));
}

// ---- Lookups and growth ----

using TestSuiteLookup = SuiteTest;

TEST_F(TestSuiteLookup, DuplicateSectionCodeFindsTheFirstAdded) {
    testSuite_addSection(&suite, "PR1", "first");
    testSuite_addSection(&suite, "PR1", "second");
    tTestSection* found = testSuite_getSection(&suite, "PR1");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_EQ(found, &suite.sections[0]);
    EXPECT_STREQ(found->title, "first");
    EXPECT_EQ(suite.numSections, 2);
}

TEST_F(TestSuiteLookup, CodesCompareWholeAndCaseSensitive) {
    tTestSection* section = addSection("PR1");
    testSection_addTest(section, "PR1_EX1_1", "test", TEST_PASSED);
    // "PR" is shorter than the stored code and "PR11" longer, so a comparison of prefixes in
    // either direction would be caught. The others cover letter case, stray spaces and the empty
    // code.
    for (const char* miss : {"pr1", "Pr1", "PR", "PR1 ", " PR1", "PR11", ""}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(testSuite_getSection(&suite, miss), nullptr);
    }
    for (const char* miss : {"pr1_ex1_1", "PR1_EX1_", "PR1_EX1_11", ""}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(testSection_getTest(section, miss), nullptr);
        // The section is found and only the test is missing, so the answer is NULL. An unknown
        // section code would stop on an assertion instead.
        EXPECT_EQ(testSuite_getTest(&suite, "PR1", miss), nullptr);
    }
    EXPECT_EQ(testSuite_getTest(&suite, "PR1", "PR1_EX1_1"), &section->tests[0]);
}

// Adding never checks for an existing code: both tests are kept and counted, but a lookup by code
// reaches only the first. The second can be reached by its index alone.
TEST_F(TestSuiteLookup, DuplicateTestCodeFindsTheFirstAdded) {
    tTestSection* section = addSection("S");
    testSection_addTest(section, "T", "first", TEST_FAILED);
    testSection_addTest(section, "T", "second", TEST_PASSED);
    EXPECT_EQ(section->numTests, 2);
    tTest* found = testSection_getTest(section, "T");
    ASSERT_EQ(found, &section->tests[0]);
    EXPECT_STREQ(found->description, "first");
    EXPECT_EQ(testSuite_getTest(&suite, "S", "T"), found);
}

TEST_F(TestSuiteLookup, AddTestGoesToTheFirstSectionWithTheCode) {
    testSuite_addSection(&suite, "S", "first");
    testSuite_addSection(&suite, "S", "second");
    testSuite_addTest(&suite, "S", "T", "test", TEST_PASSED);
    EXPECT_EQ(suite.sections[0].numTests, 1);
    EXPECT_EQ(suite.sections[1].numTests, 0);
    // A section that has received no test holds no array at all, so readers must go by numTests
    // and not expect a valid pointer.
    EXPECT_EQ(suite.sections[1].tests, nullptr);
}

TEST_F(TestSuiteLookup, ArraysKeepEveryElementInOrderOfAddition) {
    // Enough additions to make both arrays grow many times over, which would bring out elements
    // lost or reordered when an array moves.
    const int count = 40;
    for (int i = 0; i < count; i++) {
        std::string code = "S" + std::to_string(i);
        // The joined title is a temporary that is gone after this statement, which works because
        // the suite keeps its own copy.
        testSuite_addSection(&suite, code.c_str(), ("title " + code).c_str());
        testSuite_addTest(&suite, code.c_str(), "T", "only", TEST_PASSED);
    }
    // Taken only after the last section was added. The tests added below enlarge this section's
    // own array and leave the array of sections where it is.
    tTestSection* last = &suite.sections[count - 1];
    for (int i = 0; i < count; i++) {
        std::string code = "T" + std::to_string(i);
        testSection_addTest(last, code.c_str(), "d", TEST_FAILED);
    }
    ASSERT_EQ(suite.numSections, count);
    for (int i = 0; i < count; i++) {
        std::string code = "S" + std::to_string(i);
        EXPECT_STREQ(suite.sections[i].code, code.c_str());
        EXPECT_STREQ(suite.sections[i].title, ("title " + code).c_str());
        EXPECT_EQ(testSuite_getSection(&suite, code.c_str()), &suite.sections[i]);
    }
    // One more than the loop added, because the first loop already gave every section a test "T",
    // which keeps index 0.
    ASSERT_EQ(last->numTests, count + 1);
    EXPECT_STREQ(last->tests[0].code, "T");
    for (int i = 0; i < count; i++) {
        EXPECT_STREQ(last->tests[i + 1].code, ("T" + std::to_string(i)).c_str());
    }
    // Each of the 40 sections holds one passed test and the last one 40 failed ones as well: 80 in
    // total, 40 passed and 40 failed.
    EXPECT_EQ(suiteStats(&suite), (Stats{2 * count, count, count, 0}));
}

TEST_F(TestSuiteLookup, StoredStringsAreCopies) {
    char sectionCode[] = "PR1";
    char title[] = "Title";
    char code[] = "PR1_EX1_1";
    char description[] = "Read version information.";
    testSuite_addSection(&suite, sectionCode, title);
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    start_test(section, code, description);
    // On char pointers EXPECT_NE compares addresses, not text, so this asks for storage separate
    // from the caller's array.
    EXPECT_NE(section->code, sectionCode);
    EXPECT_NE(section->tests[0].code, code);
    EXPECT_NE(section->tests[0].description, description);

    // Spoils the caller's arrays up to their terminators. If the suite had kept a pointer, the
    // lookups and texts below would now see only x's.
    memset(sectionCode, 'x', strlen(sectionCode));
    memset(title, 'x', strlen(title));
    memset(code, 'x', strlen(code));
    memset(description, 'x', strlen(description));
    EXPECT_EQ(testSuite_getSection(&suite, "PR1"), section);
    EXPECT_STREQ(section->title, "Title");
    EXPECT_NE(testSection_getTest(section, "PR1_EX1_1"), nullptr);
    EXPECT_STREQ(section->tests[0].description, "Read version information.");
    end_test(section, "PR1_EX1_1", true);
    EXPECT_EQ(section->tests[0].result, TEST_PASSED);
}

// ---- Bracketing and updates ----

using TestBracketing = SuiteTest;

TEST_F(TestBracketing, StartOpensAndEndClosesWithTheVerdict) {
    // Two tests are open at the same time and each is closed by its code, so opening one does not
    // close the one before.
    tTestSection* section = addSection("S");
    start_test(section, "A", "passes");
    start_test(section, "B", "fails");
    EXPECT_EQ(section->tests[0].result, TEST_RUNNING);
    EXPECT_EQ(section->tests[1].result, TEST_RUNNING);
    end_test(section, "A", true);
    end_test(section, "B", false);
    EXPECT_EQ(section->tests[0].result, TEST_PASSED);
    EXPECT_EQ(section->tests[1].result, TEST_FAILED);
    EXPECT_STREQ(section->tests[1].description, "fails");
}

TEST_F(TestBracketing, LaterVerdictOverwritesEarlier) {
    tTestSection* section = addSection("S");
    start_test(section, "A", "test");
    end_test(section, "A", true);
    // A closed test can be closed again: end_test does not require it to be running and simply
    // stores the new verdict.
    end_test(section, "A", false);
    EXPECT_EQ(section->tests[0].result, TEST_FAILED);
    end_test(section, "A", true);
    EXPECT_EQ(section->tests[0].result, TEST_PASSED);
}

TEST_F(TestBracketing, FailKeepsACopyOfTheReasonAndHowTheTestFailed) {
    tTestSection* section = addSection("S");
    start_test(section, "A", "test");
    std::string reason = "api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS";
    fail_test(section, "A", TEST_FAILURE_CHECK, reason.c_str());
    // Overwrites the text at the same length after the call. A kept pointer would now read '#'
    // signs, so the check on test.reason below proves a copy was made.
    reason.assign(reason.size(), '#');

    const tTest& test = section->tests[0];
    EXPECT_EQ(test.result, TEST_FAILED);
    EXPECT_STREQ(test.reason, "api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS");
    EXPECT_EQ(test.failure, TEST_FAILURE_CHECK);
    EXPECT_EQ(sectionStats(section), (Stats{1, 0, 1, 0}));

    // A later close replaces the verdict and its reason, as a later end_test does.
    fail_test(section, "A", TEST_FAILURE_PROCESS, "crashed");
    EXPECT_STREQ(section->tests[0].reason, "crashed");
    EXPECT_EQ(section->tests[0].failure, TEST_FAILURE_PROCESS);
    // Closing with end_test also drops what fail_test stored, so a reason never outlives the
    // verdict it explains.
    end_test(section, "A", true);
    EXPECT_EQ(section->tests[0].result, TEST_PASSED);
    EXPECT_EQ(section->tests[0].reason, nullptr);
    EXPECT_EQ(section->tests[0].failure, TEST_FAILURE_NONE);
}

// Reasons and times are for the other results files: the report and the
// JSON export stay byte for byte as they were.
TEST_F(TestBracketing, ReasonsAndTimesReachNeitherTheReportNorTheExport) {
    TempDir dir;
    tTestSuite plain;
    testSuite_init(&plain);
    addWorkedExample(&plain);
    addWorkedExample(&suite);
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    // The worked example already lists PR1_EX2_1 as failed, so this call changes no verdict and no
    // count. Only the reason and the kind of failure now differ from the plain suite.
    fail_test(section, "PR1_EX2_1", TEST_FAILURE_PROCESS, "crashed with signal 11");
    section->tests[0].seconds = 1.5;

    EXPECT_EQ(captureStdout([&] { testSuite_print(&suite); }),
              captureStdout([&] { testSuite_print(&plain); }));
    ASSERT_TRUE(testSuite_export(&suite, dir.path("reasons.json").c_str()));
    ASSERT_TRUE(testSuite_export(&plain, dir.path("plain.json").c_str()));
    // The output file's name is not part of the document, so exports to two different names can be
    // compared whole.
    EXPECT_EQ(readFile(dir.path("reasons.json")), readFile(dir.path("plain.json")));
    testSuite_free(&plain);
}

TEST_F(TestBracketing, SameCodeTwiceClosesOnlyTheEarlierTest) {
    tTestSection* section = addSection("S");
    start_test(section, "A", "first");
    start_test(section, "A", "second");
    // With a repeated code the second test can't be closed by code: a further end_test would find
    // the first one again, and the second stays running.
    end_test(section, "A", true);
    ASSERT_EQ(section->numTests, 2);
    EXPECT_EQ(section->tests[0].result, TEST_PASSED);
    EXPECT_EQ(section->tests[1].result, TEST_RUNNING);
    EXPECT_EQ(sectionStats(section), (Stats{2, 1, 0, 0}));
}

TEST_F(TestBracketing, UpdatesOverwriteAndTheLastCallWins) {
    testSuite_addSection(&suite, "S", "Section");
    testSuite_addTest(&suite, "S", "A", "a", TEST_RUNNING);
    testSuite_addTest(&suite, "S", "A", "duplicate", TEST_RUNNING);
    // The same overwrite is made from the suite, the section and the test in turn. Through a code
    // it reaches the first "A" alone, so the duplicate must still be running at the end.
    testSuite_updateTest(&suite, "S", "A", TEST_NOT_IMPLEMENTED);
    EXPECT_EQ(testSuite_getTest(&suite, "S", "A")->result, TEST_NOT_IMPLEMENTED);
    testSection_updateTest(&suite.sections[0], "A", TEST_FAILED);
    EXPECT_EQ(suite.sections[0].tests[0].result, TEST_FAILED);
    // The result is stored without a check of its range; a value outside the enumeration is kept
    // as it is, and the report then calls it UNKNOWN.
    test_updateTest(&suite.sections[0].tests[0], static_cast<tTestResult>(9));
    EXPECT_EQ(suite.sections[0].tests[0].result, static_cast<tTestResult>(9));
    EXPECT_EQ(suite.sections[0].tests[1].result, TEST_RUNNING);
}

// ---- Release ----

TEST(TestSuiteFree, FreshSuiteReleasesNothingAndStaysEmpty) {
    tTestSuite suite;
    testSuite_init(&suite);
    // Null members and an empty array must be accepted here, since a suite may be released before
    // anything was loaded or added.
    testSuite_free(&suite);
    EXPECT_EQ(suite.learner.email, nullptr);
    EXPECT_EQ(suite.learner.username, nullptr);
    EXPECT_EQ(suite.learner.first_name, nullptr);
    EXPECT_EQ(suite.learner.last_name, nullptr);
    EXPECT_EQ(suite.learner.environment, nullptr);
    EXPECT_FALSE(suite.learner.file_exists);
    EXPECT_EQ(suite.numSections, 0);
    EXPECT_EQ(suite.sections, nullptr);
}

TEST(TestSuiteFree, FilledSuiteIsLeftEmptySoASecondFreeIsHarmless) {
    TempDir dir;
    std::string learner = dir.write("README.txt", "a@b.c\nSmith, John\nenv\nmore\n");
    tTestSuite suite;
    testSuite_init(&suite);
    ASSERT_TRUE(testSuite_load_learner(&suite, learner.c_str()));
    // testSuite_load_learner leaves username NULL, so the test supplies one to have it released
    // too. It must come from malloc, as testSuite_free releases it, and 4 bytes hold "usr" and its
    // terminator.
    suite.learner.username = static_cast<char*>(malloc(4));
    strcpy(suite.learner.username, "usr");
    addWorkedExample(&suite);
    testSuite_free(&suite);
    EXPECT_EQ(suite.learner.email, nullptr);
    EXPECT_EQ(suite.learner.username, nullptr);
    EXPECT_EQ(suite.learner.first_name, nullptr);
    EXPECT_EQ(suite.learner.last_name, nullptr);
    EXPECT_EQ(suite.learner.environment, nullptr);
    EXPECT_FALSE(suite.learner.file_exists);
    EXPECT_EQ(suite.numSections, 0);
    EXPECT_EQ(suite.sections, nullptr);
    // Works because the first call reset the pointers to NULL and the count to 0; pointers left
    // behind would be released twice.
    testSuite_free(&suite);
}

// ---- Learner file ----

struct LearnerCase {
    // Becomes the name of the generated test, "Case" and the number, so it must be unique. The
    // rows need not be in numerical order.
    int id;
    const char* name;
    std::string content;
    // Nullopt expects a NULL member and "" an empty string; the reader keeps the two apart. Case
    // 8, ",John", gives an empty last name, while case 10, without a comma, gives none.
    std::optional<std::string> email, last_name, first_name, environment;
};

// The long texts must stay above LEARNER_CASES: variables at this scope that are initialised at
// run time are built in the order they are defined here, and the table copies them.
const std::string k3000(3000, 'm');
const std::string k5000(5000, 'e');
// Three and a half 64 KiB blocks of varied lines.
const std::string LONG_ENVIRONMENT = [] {
    std::string text;
    for (int i = 0; text.size() < 230000; i++) {
        // Every seventh line, from the first on, ends in CR LF and the rest in LF, so the text
        // also shows that both endings survive in an environment.
        text += "line " + std::to_string(i) + (i % 7 == 0 ? "\r\n" : "\n");
    }
    return text;
}();

// A line's text of exactly the most bytes kept of it, which also spans two
// of the reader's blocks once lines come before it.
const std::string CAP(TEST_SUITE_LEARNER_LINE_MAX, 'c');

const std::optional<std::string> null = std::nullopt;

// The first line is the e-mail, the second the name, split at its first comma, and everything
// after that the environment. A name without a comma goes whole into first_name, line break
// included. A NUL drops the rest of its line together with the line feed: "env\0junk\n" followed
// by "more\n" is kept as "envmore\n". A line over the cap is cut but keeps its line feed, unless a
// NUL follows the cut. Rows with a NUL need the s suffix, because a plain literal would end at
// that byte.
const LearnerCase LEARNER_CASES[] = {
    {1, "empty file", "", null, null, null, null},
    {2, "one line without a break", "a@b.c", "a@b.c", null, null, null},
    {3, "e-mail line only", "a@b.c\n", "a@b.c", null, null, null},
    {4, "comma and one space", "a@b.c\nSmith, John\n", "a@b.c", "Smith", "John", null},
    {5, "several spaces skipped, trailing kept", "e\nSmith,    John  \n", "e", "Smith", "John  ",
     null},
    {6, "tab after the comma is kept", "e\nSmith,\tJohn\n", "e", "Smith", "\tJohn", null},
    {7, "space before the comma", "e\nSmith , John\n", "e", "Smith ", "John", null},
    {8, "leading comma", "e\n,John\n", "e", "", "John", null},
    {9, "later commas belong to the first name", "e\nSmith, John, Jr.\n", "e", "Smith", "John, Jr.",
     null},
    {10, "no comma keeps the line break", "e\nJohn Smith\n", "e", null, "John Smith\n", null},
    {11, "no comma and no break", "e\nJohn", "e", null, "John", null},
    {12, "name ends after the comma", "e\nSmith,\n", "e", "Smith", "", null},
    {13, "only spaces after the comma, no break", "e\nSmith,   ", "e", "Smith", "", null},
    {14, "empty e-mail line", "\nSmith, John\n", "", "Smith", "John", null},
    {15, "three environment lines, last without break", "e\nS, J\nLinux\ng++ 12\nvim", "e", "S",
     "J", "Linux\ng++ 12\nvim"},
    {16, "empty environment lines are kept", "e\nS, J\n\n\n", "e", "S", "J", "\n\n"},
    {17, "CR LF file", "e@x\r\nSmith, John\r\nLinux\r\nbash\r\n", "e@x", "Smith", "John",
     "Linux\r\nbash\r\n"},
    {18, "CR LF file, name without comma", "e\r\nJohn Smith\r\n", "e", null, "John Smith\r\n",
     null},
    {19, "carriage return ends the e-mail", "e@x\rrest\n", "e@x", null, null, null},
    {20, "3000-byte first line", k3000 + "\nSmith, John\nenv\n", k3000, "Smith", "John", "env\n"},
    {21, "long environment lines", "e\nS, J\n" + k5000 + "\n" + k5000 + "\n", "e", "S", "J",
     k5000 + "\n" + k5000 + "\n"},
    {22, "NUL in the e-mail line ends its text", "ab\0cd\nSmith, John\n"s, "ab", "Smith", "John",
     null},
    {23, "NUL before the comma hides the comma", "e\nSm\0ith, John\n"s, "e", null, "Sm", null},
    {24, "NUL in an environment line drops the rest of it", "e\nS, J\nenv\0junk\nmore\n"s, "e", "S",
     "J", "envmore\n"},
    {25, "NUL at the start of the name line", "e\n\0Smith, John\nenv\n"s, "e", null, "", "env\n"},
    {27, "NUL whose line feed lies in the next read block",
     "e\nS, J\n" + std::string(65530, 'a') + "\0"s + std::string(20, 'x') + "\nafter\n", "e", "S",
     "J", std::string(65530, 'a') + "after\n"},
    {28, "NUL in the last line, no line feed after it", "e\nS, J\nab\0cd"s, "e", "S", "J", "ab"},
    {29, "environment line made only of what a NUL drops", "e\nS, J\n\0x\n"s, "e", "S", "J", ""},
    {30, "environment of several read blocks kept whole", "e\nS, J\n" + LONG_ENVIRONMENT, "e", "S",
     "J", LONG_ENVIRONMENT},
    {31, "a line of the cap's length is kept whole", "e\nS, J\n" + CAP + "\nafter\n", "e", "S", "J",
     CAP + "\nafter\n"},
    {32, "a longer line keeps the cap's length and its line feed",
     "e\nS, J\n" + CAP + "yyyy\nafter\n", "e", "S", "J", CAP + "\nafter\n"},
    {33, "a long e-mail line is cut at the cap", CAP + std::string(100000, 'z') + "\nS, J\n", CAP,
     "S", "J", null},
    {34, "a comma past the cap is not seen", "e\n" + CAP + ", John\nenv\n", "e", null, CAP + "\n",
     "env\n"},
    {35, "a NUL past the cap still drops the line feed", "e\nS, J\n" + CAP + "ab\0cd\nafter\n"s,
     "e", "S", "J", CAP + "after\n"},
    {36, "a line cut at the cap in the file's last bytes", "e\nS, J\n" + CAP + "tail", "e", "S",
     "J", CAP},
    {26, "bytes above 0x7F are kept", "\xC3\xA9@x\n\xFF, \x80\n", "\xC3\xA9@x", "\xFF", "\x80",
     null},
};

// GoogleTest shows the parameter through this function when a test fails, so the report gives the
// row's number and name.
void PrintTo(const LearnerCase& c, std::ostream* out) {
    *out << c.id << " " << c.name;
}

class LearnerFile : public testing::TestWithParam<LearnerCase> {};

void expectMember(const char* name, const char* actual,
                  const std::optional<std::string>& expected) {
    SCOPED_TRACE(name);
    if (!expected.has_value()) {
        EXPECT_EQ(actual, nullptr);
        return;
    }
    // ASSERT returns from this helper only, so the caller goes on to the remaining members after
    // one turns out NULL. It also keeps the next line from building a string from NULL.
    ASSERT_NE(actual, nullptr);
    EXPECT_EQ(std::string(actual), *expected);
}

TEST_P(LearnerFile, FillsTheMembersOfEachLine) {
    const LearnerCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.write("README.txt", c.content);
    tTestSuite suite;
    testSuite_init(&suite);
    // The answer tells whether the file could be opened, not whether it held anything: the empty
    // file of case 1 answers true as well and leaves the members NULL.
    EXPECT_TRUE(testSuite_load_learner(&suite, path.c_str()));
    EXPECT_TRUE(suite.learner.file_exists);
    expectMember("email", suite.learner.email, c.email);
    expectMember("last_name", suite.learner.last_name, c.last_name);
    expectMember("first_name", suite.learner.first_name, c.first_name);
    expectMember("environment", suite.learner.environment, c.environment);
    // No line of the file supplies the username, so it must be NULL in every row.
    EXPECT_EQ(suite.learner.username, nullptr);
    EXPECT_EQ(suite.numSections, 0);
    testSuite_free(&suite);
}

INSTANTIATE_TEST_SUITE_P(Cases, LearnerFile, testing::ValuesIn(LEARNER_CASES),
                         [](const testing::TestParamInfo<LearnerCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // number is used and not the row's name, which has spaces and commas.
                             return "Case" + std::to_string(info.param.id);
                         });

TEST(LearnerFileOpen, MissingFileAnswersFalseAndLeavesEverythingNull) {
    TempDir dir;
    tTestSuite suite;
    testSuite_init(&suite);
    EXPECT_FALSE(testSuite_load_learner(&suite, dir.path("absent.txt").c_str()));
    EXPECT_FALSE(suite.learner.file_exists);
    EXPECT_EQ(suite.learner.email, nullptr);
    EXPECT_EQ(suite.learner.username, nullptr);
    EXPECT_EQ(suite.learner.first_name, nullptr);
    EXPECT_EQ(suite.learner.last_name, nullptr);
    EXPECT_EQ(suite.learner.environment, nullptr);
    // After a failed load the suite is still in its initial state and is released like any other.
    testSuite_free(&suite);
}

// A directory opens for reading on Linux, but its first read fails: that
// read error ends the reading as the end of the file would.
TEST(LearnerFileOpen, ReadErrorEndsReadingLikeTheEndOfTheFile) {
    TempDir dir;
    std::filesystem::create_directory(dir.path("README.txt"));
    tTestSuite suite;
    testSuite_init(&suite);
    // Opening succeeded, so the answer is true and file_exists is set, although not one byte could
    // be read.
    EXPECT_TRUE(testSuite_load_learner(&suite, dir.path("README.txt").c_str()));
    EXPECT_TRUE(suite.learner.file_exists);
    EXPECT_EQ(suite.learner.email, nullptr);
    EXPECT_EQ(suite.learner.first_name, nullptr);
    EXPECT_EQ(suite.learner.environment, nullptr);
    testSuite_free(&suite);
}

TEST(LearnerFileOpen, LargeEnvironmentIsKeptWhole) {
    TempDir dir;
    std::string environment;
    for (int i = 0; i < 200000; i++) {
        environment += "line " + std::to_string(i) + "\n";
    }
    std::string path = dir.write("README.txt", "e\nS, J\n" + environment);
    tTestSuite suite;
    testSuite_init(&suite);
    ASSERT_TRUE(testSuite_load_learner(&suite, path.c_str()));
    ASSERT_NE(suite.learner.environment, nullptr);
    // The text is about 2.3 million bytes long. Comparing lengths first makes a cut or a lost
    // block visible as two numbers.
    EXPECT_EQ(strlen(suite.learner.environment), environment.size());
    // A plain truth value, so a mismatch is reported without printing both texts in full.
    EXPECT_TRUE(suite.learner.environment == environment);
    testSuite_free(&suite);
}

// ---- Console report ----

std::string learnerBlock(const std::string& lines) {
    // The report opens with an empty line, and one rule above and one below enclose the learner
    // lines. RESULTS_HEADER starts with its own empty line, so the two can simply be joined.
    return "\n" + SUITE_RULE + "\n" + lines + SUITE_RULE + "\n";
}

const std::string RESULTS_HEADER = "\n" + SUITE_RULE + "\n\t TEST RESULTS\n" + SUITE_RULE + "\n";

// Compared byte for byte, spacing included: here the Failed line ends in " %)", while the suite's
// own totals end in " % )". A change to either form in the report has to be made here as well.
const std::string WORKED_EXAMPLE_SECTION =
    "\n" + SECTION_RULE +
    "\n"
    "\tTests for PR1 exercices\n" +
    SECTION_RULE +
    "\n"
    "\t\t[OK]:\t [PR1_EX1_1] Read version information.\n"
    "\t\t[FAIL]:\t [PR1_EX2_1] Initialize the API data structure\n" +
    SECTION_RULE +
    "\n"
    "\tTotal Tests: 2\n"
    "\tPassed Tests: 1 ( 50.00 % )\n"
    "\tFailed Tests: 1 ( 50.00 %)\n" +
    SECTION_RULE + "\n";

using ConsoleReport = SuiteTest;

TEST_F(ConsoleReport, WorkedExampleIsByteExact) {
    addWorkedExample(&suite);
    std::string expected = learnerBlock("\t NO LEARNER DATA\n") + RESULTS_HEADER +
                           WORKED_EXAMPLE_SECTION + "\n" + SUITE_RULE +
                           "\n"
                           "Total Tests: 2\n"
                           "Passed Tests: 1 ( 50.00 % )\n"
                           "Failed Tests: 1 ( 50.00 % )\n" +
                           SUITE_RULE + "\n";
    EXPECT_EQ(captureStdout([&] { testSuite_print(&suite); }), expected);
}

TEST_F(ConsoleReport, PrintingTwiceGivesTheSameTextAndChangesNothing) {
    addWorkedExample(&suite);
    std::string first = captureStdout([&] { testSuite_print(&suite); });
    // A second print sees the same records, so a report that altered or used up anything while
    // printing would differ here.
    EXPECT_EQ(captureStdout([&] { testSuite_print(&suite); }), first);
    EXPECT_EQ(suiteStats(&suite), (Stats{2, 1, 1, 0}));
}

TEST_F(ConsoleReport, LearnerBlockVariants) {
    struct Case {
        int id;
        bool file_exists;
        // The name is shown only when both parts are present; one NULL is enough for "<not
        // provided>", as rows 3 and 4 show. Empty strings count as provided, so row 6 prints just
        // the spaces around them. Row 1 has all the values but no file, and the flag wins.
        const char *first_name, *last_name, *email;
        std::string lines;
    } cases[] = {
        {1, false, "John", "Smith", "j@x", "\t NO LEARNER DATA\n"},
        {2, true, NULL, NULL, NULL, "\t Name: <not provided>\n\t Email: <not provided>\n"},
        {3, true, "John", NULL, "j@x", "\t Name: <not provided>\n\t Email: j@x\n"},
        {4, true, NULL, "Smith", NULL, "\t Name: <not provided>\n\t Email: <not provided>\n"},
        {5, true, "John", "Smith", "", "\t Name: John Smith\n\t Email: \n"},
        {6, true, "", "", "j@x", "\t Name:  \n\t Email: j@x\n"},
        {7, true, "John\n", "Smith", "j@x", "\t Name: John\n Smith\n\t Email: j@x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tTestSuite local;
        testSuite_init(&local);
        local.learner.file_exists = c.file_exists;
        // Borrowed for the print only; the members are reset before the free.
        local.learner.first_name = const_cast<char*>(c.first_name);
        local.learner.last_name = const_cast<char*>(c.last_name);
        local.learner.email = const_cast<char*>(c.email);
        std::string expected =
            learnerBlock(c.lines) + RESULTS_HEADER + "NO TEST DEFINED\n" + "\n" + SUITE_RULE + "\n";
        EXPECT_EQ(captureStdout([&] { testSuite_print(&local); }), expected);
        // Sets the pointers back to NULL without releasing them. The texts are string literals,
        // which must never reach free.
        testSuite_init(&local);
        testSuite_free(&local);
    }
}

TEST_F(ConsoleReport, SuiteWithoutSectionsSaysNoTestDefinedWithoutTab) {
    // The line has no tab here because it comes from the suite itself; a section without tests
    // prints the same words after a tab. No totals follow, only the closing rule.
    std::string expected = learnerBlock("\t NO LEARNER DATA\n") + RESULTS_HEADER +
                           "NO TEST DEFINED\n\n" + SUITE_RULE + "\n";
    EXPECT_EQ(captureStdout([&] { testSuite_print(&suite); }), expected);
}

TEST_F(ConsoleReport, SectionsWithoutTestsSayNoTestDefinedWithTabAndShowNoTotals) {
    testSuite_addSection(&suite, "A", "First");
    testSuite_addSection(&suite, "B", "Second");
    std::string emptySection = "\n" + SECTION_RULE + "\n\t%s\n" + SECTION_RULE +
                               "\n\tNO TEST DEFINED\n" + SECTION_RULE + "\n";
    auto section = [&](const std::string& title) {
        // Works on a copy, so the template still holds its "%s" for the next title. The lambda
        // returns a string by value, so nothing refers to this local afterwards.
        std::string text = emptySection;
        return text.replace(text.find("%s"), 2, title);
    };
    // With sections but no tests, neither the sections nor the suite prints totals, so no
    // percentage of zero tests ever appears.
    std::string expected = learnerBlock("\t NO LEARNER DATA\n") + RESULTS_HEADER +
                           section("First") + section("Second") + "\n" + SUITE_RULE + "\n";
    EXPECT_EQ(captureStdout([&] { testSuite_print(&suite); }), expected);
}

// Each known result has its own word and any other value, here 42, prints UNKNOWN, so an odd value
// can't pass for a real verdict.
TEST(TestPrint, ShowsTheStatusWordOfEachResult) {
    struct Case {
        tTestResult result;
        const char* line;
    } cases[] = {
        {TEST_RUNNING, "\t\t[RUNNING]:\t [C] D\n"},
        {TEST_NOT_IMPLEMENTED, "\t\t[NOT IMPLEMENTED]:\t [C] D\n"},
        {TEST_PASSED, "\t\t[OK]:\t [C] D\n"},
        {TEST_FAILED, "\t\t[FAIL]:\t [C] D\n"},
        {static_cast<tTestResult>(42), "\t\t[UNKNOWN]:\t [C] D\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tTest test;
        test_init(&test, "C", "D", c.result);
        EXPECT_EQ(captureStdout([&] { test_print(&test); }), c.line);
        test_free(&test);
    }
}

// Row 3 depends on the precision: 1 of 160 is exactly 0.625 % and 159 of 160 exactly 99.375 %.
// Printed from exact values, glibc would round these ties to 0.62 and 99.38, while the expected
// texts are 0.63 and 99.37. Moving the calculation to double may therefore change the report.
// Running tests are part of the total, so in row 6 one of four is 25.00 % for both lines.
TEST_F(ConsoleReport, PercentagesAreTakenInSinglePrecision) {
    struct Case {
        int id, passed, failed, running;
        const char *passedText, *failedText;
    } cases[] = {
        {1, 1, 2, 0, "33.33", "66.67"},  {2, 2, 1, 0, "66.67", "33.33"},
        {3, 1, 159, 0, "0.63", "99.37"}, {4, 0, 3, 0, "0.00", "100.00"},
        {5, 3, 0, 0, "100.00", "0.00"},  {6, 1, 1, 2, "25.00", "25.00"},
        {7, 0, 0, 1, "0.00", "0.00"},    {8, 1, 0, 159, "0.63", "0.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        tTestSuite local;
        testSuite_init(&local);
        testSuite_addSection(&local, "S", "Section");
        tTestSection* section = testSuite_getSection(&local, "S");
        for (int i = 0; i < c.passed; i++) {
            // The repeated codes do no harm, since adding looks nothing up and the counts go by
            // result, not by code.
            testSection_addTest(section, "P", "p", TEST_PASSED);
        }
        for (int i = 0; i < c.failed; i++) {
            testSection_addTest(section, "F", "f", TEST_FAILED);
        }
        for (int i = 0; i < c.running; i++) {
            testSection_addTest(section, "R", "r", TEST_RUNNING);
        }
        int total = c.passed + c.failed + c.running;
        // Stops after the number, because the section's and the suite's lines share this much and
        // then close in different ways.
        std::string passed = std::to_string(c.passed) + " ( " + c.passedText;
        std::string failed = std::to_string(c.failed) + " ( " + c.failedText;
        std::string expectedSection = "\tTotal Tests: " + std::to_string(total) + "\n" +
                                      "\tPassed Tests: " + passed + " % )\n" +
                                      "\tFailed Tests: " + failed + " %)\n" + SECTION_RULE + "\n";
        std::string expectedSuite = "\n" + SUITE_RULE + "\nTotal Tests: " + std::to_string(total) +
                                    "\nPassed Tests: " + passed + " % )\nFailed Tests: " + failed +
                                    " % )\n" + SUITE_RULE + "\n";
        std::string report = captureStdout([&] { testSuite_print(&local); });
        EXPECT_NE(report.find(expectedSection), std::string::npos) << report;
        // The suite's totals must be the last thing printed, so the end of the report is compared,
        // whereas the section's totals may stand anywhere before it.
        EXPECT_EQ(report.substr(report.size() - expectedSuite.size()), expectedSuite);
        testSuite_free(&local);
    }
}

// ---- JSON export ----

const std::string NO_LEARNER =
    "{ \"learner\": {\"first_name\": null, \"last_name\": null, \"email\": null, "
    "\"username\": null, \"environment\": null}";

// One section as testSection_export writes it. The whole-suite tests and the direct test of that
// writer share this text, so both must agree on every space.
const std::string WORKED_EXAMPLE_SECTION_JSON =
    "{ \"code\": \"PR1\", \"title\": \"Tests for PR1 exercices\", \"total\": 2, \"passed\": 1, "
    "\"failed\": 1, \"not_implemented\": 0, \"tests\": [{ \"code\": \"PR1_EX1_1\", "
    "\"description\": \"Read version information.\", \"result\": \"OK\"}, { \"code\": "
    "\"PR1_EX2_1\", \"description\": \"Initialize the API data structure\", \"result\": "
    "\"FAIL\"}]}";

class JsonExport : public SuiteTest {
protected:
    std::string exported() {
        std::string path = dir.path("results.json");
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so can't be
        // used in a function that returns a string.
        EXPECT_TRUE(testSuite_export(&suite, path.c_str()));
        return readFile(path);
    }

    TempDir dir;
};

TEST_F(JsonExport, WorkedExampleIsByteExact) {
    addWorkedExample(&suite);
    // The document ends right after the last brace, with no line feed; one added by the export
    // would fail the comparison.
    EXPECT_EQ(exported(), NO_LEARNER +
                              ", \"results\": { \"total\": 2, \"passed\": 1, \"failed\": 1, "
                              "\"not_implemented\": 0, \"sections\": [" +
                              WORKED_EXAMPLE_SECTION_JSON + "]}}");
}

TEST_F(JsonExport, SuiteWithoutSectionsHasAnEmptyArray) {
    // The counts are written as zeros and the array as [], so a reader of the file finds the same
    // members whatever the suite holds.
    EXPECT_EQ(exported(), NO_LEARNER +
                              ", \"results\": { \"total\": 0, \"passed\": 0, \"failed\": 0, "
                              "\"not_implemented\": 0, \"sections\": []}}");
}

TEST_F(JsonExport, SectionsAreSeparatedAndEmptyTestArraysStayEmpty) {
    testSuite_addSection(&suite, "A", "Empty");
    testSuite_addSection(&suite, "B", "One");
    testSuite_addTest(&suite, "B", "B1", "running", TEST_RUNNING);
    testSuite_addTest(&suite, "B", "B2", "not done", TEST_NOT_IMPLEMENTED);
    // Separators stand between elements only, also after a section whose test array is empty. The
    // not_implemented count of B appears again in the suite's totals, and the running test shows
    // up in "total" alone.
    EXPECT_EQ(exported(),
              NO_LEARNER +
                  ", \"results\": { \"total\": 2, \"passed\": 0, \"failed\": 0, "
                  "\"not_implemented\": 1, \"sections\": ["
                  "{ \"code\": \"A\", \"title\": \"Empty\", \"total\": 0, \"passed\": 0, "
                  "\"failed\": 0, \"not_implemented\": 0, \"tests\": []}, "
                  "{ \"code\": \"B\", \"title\": \"One\", \"total\": 2, \"passed\": 0, "
                  "\"failed\": 0, \"not_implemented\": 1, \"tests\": ["
                  "{ \"code\": \"B1\", \"description\": \"running\", \"result\": \"RUNNING\"}, "
                  "{ \"code\": \"B2\", \"description\": \"not done\", \"result\": "
                  "\"NOT IMPLEMENTED\"}]}]}}");
}

TEST_F(JsonExport, LearnerValuesEmptyStringsAndNullUsername) {
    // An empty first line and a name that starts with a comma give an empty e-mail and an empty
    // last name. These are written as "", while the username, which was never set, is written as
    // null.
    std::string learner = dir.write("README.txt", "\n,John\nLinux \"x\"\n");
    ASSERT_TRUE(testSuite_load_learner(&suite, learner.c_str()));
    EXPECT_EQ(exported(),
              "{ \"learner\": {\"first_name\": \"John\", \"last_name\": \"\", \"email\": \"\", "
              "\"username\": null, \"environment\": \"Linux \\\"x\\\"\\n\"}, \"results\": { "
              "\"total\": 0, \"passed\": 0, \"failed\": 0, \"not_implemented\": 0, "
              "\"sections\": []}}");
}

TEST_F(JsonExport, ReplacesAnExistingFileAndRepeatsItself) {
    addWorkedExample(&suite);
    // The old content is longer than the export, so a file written over without being cut first
    // would still end in '~' signs.
    std::string path = dir.write("results.json", std::string(10000, '~'));
    ASSERT_TRUE(testSuite_export(&suite, path.c_str()));
    std::string first = readFile(path);
    EXPECT_EQ(first, NO_LEARNER +
                         ", \"results\": { \"total\": 2, \"passed\": 1, \"failed\": 1, "
                         "\"not_implemented\": 0, \"sections\": [" +
                         WORKED_EXAMPLE_SECTION_JSON + "]}}");
    ASSERT_TRUE(testSuite_export(&suite, path.c_str()));
    EXPECT_EQ(readFile(path), first);
}

TEST(JsonWriters, TestAndSectionObjectsAreByteExact) {
    tTest test;
    test_init(&test, "PR1_EX1_1", "Read version information.", TEST_PASSED);
    // The object is written without a separator or a line feed after it; whoever writes the
    // surrounding array has to add the ", " between elements.
    EXPECT_EQ(captureStream([&](FILE* f) { test_export(&test, f); }),
              "{ \"code\": \"PR1_EX1_1\", \"description\": \"Read version information.\", "
              "\"result\": \"OK\"}");
    test_free(&test);

    tTestSuite suite;
    testSuite_init(&suite);
    addWorkedExample(&suite);
    EXPECT_EQ(captureStream([&](FILE* f) { testSection_export(&suite.sections[0], f); }),
              WORKED_EXAMPLE_SECTION_JSON);
    testSuite_free(&suite);
}

TEST(JsonWriters, CodesTitlesDescriptionsAndStatusWordsAreEscaped) {
    tTestSection section;
    testSection_init(&section, "S\"1", "Title \\ \"quoted\"\n");
    // The value 5 lies outside the enumeration, so this also covers the status word of an unknown
    // result in the export.
    testSection_addTest(&section, "T\t1", "says \"hi\"", static_cast<tTestResult>(5));
    EXPECT_EQ(captureStream([&](FILE* f) { testSection_export(&section, f); }),
              "{ \"code\": \"S\\\"1\", \"title\": \"Title \\\\ \\\"quoted\\\"\\n\", \"total\": 1, "
              "\"passed\": 0, \"failed\": 0, \"not_implemented\": 0, \"tests\": [{ \"code\": "
              "\"T\\t1\", \"description\": \"says \\\"hi\\\"\", \"result\": \"UNKNOWN\"}]}");
    testSection_free(&section);
}

std::string nullableField(const char* value) {
    return captureStream([&](FILE* f) { write_nullable_field(f, value); });
}

TEST(JsonEscape, NullAndEmpty) {
    // NULL becomes the bare word null and an empty string a pair of quotes, which is how the
    // export keeps a missing value apart from an empty one.
    EXPECT_EQ(nullableField(NULL), "null");
    EXPECT_EQ(nullableField(""), "\"\"");
}

TEST(JsonEscape, EveryByteBelowSpaceIsEscaped) {
    // Starts at 1 because a zero byte would end the C string and leave nothing to escape.
    for (int byte = 1; byte < 0x20; byte++) {
        SCOPED_TRACE(byte);
        char value[2] = {static_cast<char>(byte), '\0'};
        std::string expected;
        switch (byte) {
        case '\b':
            expected = "\\b";
            break;
        case '\f':
            expected = "\\f";
            break;
        case '\n':
            expected = "\\n";
            break;
        case '\r':
            expected = "\\r";
            break;
        case '\t':
            expected = "\\t";
            break;
        default: {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\u%04x", byte);
            expected = buffer;
        }
        }
        EXPECT_EQ(nullableField(value), "\"" + expected + "\"");
    }
}

TEST(JsonEscape, PrintableAsciiPassesExceptQuoteAndBackslash) {
    // The range includes 0x7F, which is a control character but is passed through as it is; JSON
    // requires escapes only below 0x20, for the quote and for the backslash.
    for (int byte = 0x20; byte <= 0x7F; byte++) {
        SCOPED_TRACE(byte);
        char value[2] = {static_cast<char>(byte), '\0'};
        std::string expected = byte == '"' ? "\\\"" : byte == '\\' ? "\\\\" : std::string(value);
        EXPECT_EQ(nullableField(value), "\"" + expected + "\"");
    }
}

TEST(JsonEscape, Utf8PassesAndInvalidBytesBecomeReplacementCharacters) {
    // The replacement is the six-character escape, not the encoded character, and one is written
    // for each invalid byte, not for each broken sequence: the overlong "\xE0\x80\x80" of case 11
    // gives three. After a bad byte the reading resumes at the very next one, so case 23 replaces
    // the first C3 and still accepts the C3 A9 after it.
    const std::string R = "\\ufffd";
    struct Case {
        int id;
        // Holds raw bytes. In case 19 the literal is split before the A, because a hexadecimal
        // escape takes in every hex digit after it and would swallow the letter.
        const char* input;
        // Valid characters stay as their own bytes and are not turned into escapes. Surrogates
        // (case 13) and values above U+10FFFF (case 16) count as invalid, although their bytes
        // have the shape of a sequence.
        std::string expected;
    } cases[] = {
        {1, "\\u00e9 \"\\\"", "\\\\u00e9 \\\"\\\\\\\""},
        {2, "caf\xC3\xA9", "caf\xC3\xA9"},
        {3, "\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},
        {4, "\xE2\x82\xAC \xE0\xA0\x80 \xEF\xBF\xBF", "\xE2\x82\xAC \xE0\xA0\x80 \xEF\xBF\xBF"},
        {5, "\xED\x9F\xBF \xEE\x80\x80", "\xED\x9F\xBF \xEE\x80\x80"},
        {6, "\xF0\x9F\x98\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF",
         "\xF0\x9F\x98\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
        {7, "a\x80z", "a" + R + "z"},
        {8, "\xBF\xBF", R + R},
        {9, "\xC0\x80", R + R},
        {10, "\xC1\xBF", R + R},
        {11, "\xE0\x80\x80", R + R + R},
        {12, "\xE0\x9F\xBF", R + R + R},
        {13, "\xED\xA0\x80", R + R + R},
        {14, "\xED\xBF\xBF", R + R + R},
        {15, "\xF0\x8F\xBF\xBF", R + R + R + R},
        {16, "\xF4\x90\x80\x80", R + R + R + R},
        {17, "\xF5\x80\x80\x80", R + R + R + R},
        {18, "\xF8\xFC\xFE\xFF", R + R + R + R},
        {19,
         "\xE2\x82"
         "A",
         R + R + "A"},
        {20, "\xE2\x82", R + R},
        {21, "\xF0\x9F\x98", R + R + R},
        {22, "\xC3", R},
        {23, "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {24, "\xF0\x9F\x98\n", R + R + R + "\\n"},
        {25, "\xE2\x82\xAC\xAC", "\xE2\x82\xAC" + R},
        // Leads F1 to F3 take any continuation second: U+40000 to U+FFFFF.
        {26, "\xF1\x80\x80\x80 \xF2\xBF\xBF\xBF \xF3\xBF\xBF\xBF",
         "\xF1\x80\x80\x80 \xF2\xBF\xBF\xBF \xF3\xBF\xBF\xBF"},
        {27, "\xF1\x7F\x80\x80", R + "\x7F" + R + R},
        // A third or a fourth byte that is no continuation ends the sequence.
        {28, "\xE1\x80\xC0", R + R + R},
        {29, "\xE1\x80\x7F", R + R + "\x7F"},
        {30, "\xF1\x80\xC0\x80", R + R + R + R},
        {31, "\xF1\x80\x80\xC0", R + R + R + R},
        {32, "\xF0\x9F\x98\xC0", R + R + R + R},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(nullableField(c.input), "\"" + c.expected + "\"");
    }
}

// ---- Export failures ----

class ExportFailure : public SuiteTest {
protected:
    // Fills the fixture's suite before exporting, so the failure comes from the path and not from
    // an empty document. The reason is the system's text for the error, and the line must name the
    // path just as the caller gave it.
    void expectFailure(const std::string& path, const char* reason) {
        addWorkedExample(&suite);
        testing::internal::CaptureStderr();
        bool answer = testSuite_export(&suite, path.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(answer);
        EXPECT_EQ(err, "error: cannot write '" + path + "': " + reason + "\n");
    }

    // Exports `exported` through a link to a file of the test's own, which is
    // written in place as a device is, in a child whose files may not grow:
    // every write fails there, as on a full device. Answers the child's
    // standard error, and "true" or "false" for what the export answered.
    LimitedRun exportWhereWritesFail(tTestSuite* exported) {
        std::filesystem::path sink = dir.path("sink.json");
        // A test may call this several times, and creating a link where one already exists would
        // throw. Only the first call prepares the file and the link.
        if (!std::filesystem::is_symlink(link)) {
            writeFile(sink, "");
            std::filesystem::create_symlink(sink, link);
        }
        return runWithFileSizeLimit(0, [&] {
            // The export runs in the child, so its answer has to travel back as text, which the
            // tests then read from run.answer.
            return std::string(testSuite_export(exported, link.c_str()) ? "true" : "false");
        });
    }

    // Must stay above the link: members are initialised in the order of their declaration, and the
    // link's path is built from this directory.
    TempDir dir;
    std::string link = dir.path("full.json");
};

TEST_F(ExportFailure, MissingDirectoryCreatesNoFile) {
    std::string path = dir.path("missing/results.json");
    expectFailure(path, "No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The export must not create the missing parent directory either; it reports the failure and
    // leaves the disk as it was.
    EXPECT_FALSE(std::filesystem::exists(dir.path("missing")));
}

TEST_F(ExportFailure, DirectoryAsTheName) {
    std::filesystem::create_directory(dir.path("out"));
    expectFailure(dir.path("out"), "Is a directory");
    // The directory must survive the refused export, neither removed nor replaced by a file.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path("out")));
}

TEST_F(ExportFailure, FailedWriteIsReported) {
    addWorkedExample(&suite);

    LimitedRun run = exportWhereWritesFail(&suite);

    EXPECT_EQ(run.answer, "false");
    // The message names the link the caller gave, not the file it leads to. "File too large" is
    // the system's text for a write beyond the size limit.
    EXPECT_EQ(run.errors, "error: cannot write '" + link + "': File too large\n");
    // The export has to write through the link; putting a new file in its place would replace it,
    // as would removing it after the failure.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// A document longer than the stream's buffer fails on a write before the
// end. With these environments (after the worked example's learner lines)
// the buffer is empty again when the document ends, so the final flush
// succeeds and only the stream's error indicator still tells.
TEST_F(ExportFailure, WriteThatFailedBeforeTheEndIsReported) {
    for (size_t size : {3595, 7692, 5000, 100000}) {
        SCOPED_TRACE(size);
        // A new suite for each size, because the learner data is loaded anew in each pass and the
        // document's length must depend on that size alone.
        tTestSuite learnerSuite;
        testSuite_init(&learnerSuite);
        std::string learner =
            dir.write("README.txt", "e@x\nSmith, John\n" + std::string(size, 'x'));
        ASSERT_TRUE(testSuite_load_learner(&learnerSuite, learner.c_str()));
        addWorkedExample(&learnerSuite);

        LimitedRun run = exportWhereWritesFail(&learnerSuite);

        EXPECT_EQ(run.answer, "false");
        EXPECT_EQ(run.errors, "error: cannot write '" + link + "': File too large\n");
        testSuite_free(&learnerSuite);
    }
}

TEST_F(ExportFailure, SuccessPrintsNothingOnStandardError) {
    addWorkedExample(&suite);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(testSuite_export(&suite, dir.path("ok.json").c_str()));
    // The error line belongs to failures only, so anything printed after a successful export
    // counts as a fault here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Asserted preconditions ----

struct DeathCase {
    const char* name;
    // A plain function pointer, which only lambdas without captures convert to. The objects the
    // calls need therefore stand at namespace scope or come from the two helper functions.
    void (*call)();
    // The function whose assertion fires, which need not be the one called: SuiteUpdateTestTest
    // calls testSuite_updateTest but expects the stop in testSection_updateTest, where the test is
    // looked up.
    const char* operation;
    // The asserted condition as written in the source, since assert prints its text. Rewording a
    // condition there, even without changing its meaning, breaks the row.
    const char* expression;
};

// Each call breaks exactly one precondition after satisfying the earlier
// ones, so that the table also fixes the order in which they are tested.
tTestSuite* freshSuite() {
    // Static, so the returned pointer stays valid after the return. Each call starts it empty
    // again without releasing what it held, which is harmless here because the calls run in
    // children that end at once.
    static tTestSuite suite;
    testSuite_init(&suite);
    return &suite;
}

tTestSuite* suiteWithSection() {
    tTestSuite* suite = freshSuite();
    testSuite_addSection(suite, "S", "Section");
    // The only codes in this suite are "S" and "T", so the rows that ask for "s", "X" or "PR1" get
    // past the NULL checks and fail at the lookup.
    testSuite_addTest(suite, "S", "T", "test", TEST_PASSED);
    return suite;
}

// Stands in for any output pointer that must not be NULL; its value is never looked at.
int counter;
// Shared by the rows that need a section or a test. Each row initialises what it uses within its
// own call, and the call runs in a child, so no row sees what another left.
tTestSection section;
tTest test;

const DeathCase DEATH_CASES[] = {
    {"SuiteInitObject", [] { testSuite_init(NULL); }, "testSuite_init", "object != NULL"},
    {"SuiteFreeObject", [] { testSuite_free(NULL); }, "testSuite_free", "object != NULL"},
    {"AddSectionObject", [] { testSuite_addSection(NULL, "S", "T"); }, "testSuite_addSection",
     "object != NULL"},
    {"SuiteAddTestObject", [] { testSuite_addTest(NULL, NULL, NULL, NULL, TEST_PASSED); },
     "testSuite_addTest", "object != NULL"},
    {"SuiteAddTestSectionCode",
     [] { testSuite_addTest(freshSuite(), NULL, NULL, NULL, TEST_PASSED); }, "testSuite_addTest",
     "section_code != NULL"},
    {"SuiteAddTestCode", [] { testSuite_addTest(freshSuite(), "S", NULL, NULL, TEST_PASSED); },
     "testSuite_addTest", "code != NULL"},
    {"SuiteAddTestDescription",
     [] { testSuite_addTest(freshSuite(), "S", "T", NULL, TEST_PASSED); }, "testSuite_addTest",
     "description != NULL"},
    {"SuiteAddTestSection",
     [] { testSuite_addTest(suiteWithSection(), "s", "T", "d", TEST_PASSED); }, "testSuite_addTest",
     "section != NULL"},
    {"SuiteUpdateTestObject", [] { testSuite_updateTest(NULL, NULL, NULL, TEST_PASSED); },
     "testSuite_updateTest", "object != NULL"},
    {"SuiteUpdateTestSectionCode",
     [] { testSuite_updateTest(freshSuite(), NULL, NULL, TEST_PASSED); }, "testSuite_updateTest",
     "section_code != NULL"},
    {"SuiteUpdateTestTestCode", [] { testSuite_updateTest(freshSuite(), "S", NULL, TEST_PASSED); },
     "testSuite_updateTest", "test_code != NULL"},
    {"SuiteUpdateTestSection",
     [] { testSuite_updateTest(suiteWithSection(), "X", "T", TEST_PASSED); },
     "testSuite_updateTest", "section != NULL"},
    {"SuiteUpdateTestTest", [] { testSuite_updateTest(suiteWithSection(), "S", "X", TEST_PASSED); },
     "testSection_updateTest", "test != NULL"},
    {"GetSectionObject", [] { testSuite_getSection(NULL, NULL); }, "testSuite_getSection",
     "object != NULL"},
    {"GetSectionCode", [] { testSuite_getSection(freshSuite(), NULL); }, "testSuite_getSection",
     "section_code != NULL"},
    {"SuiteGetTestObject", [] { testSuite_getTest(NULL, NULL, NULL); }, "testSuite_getTest",
     "object != NULL"},
    {"SuiteGetTestSectionCode", [] { testSuite_getTest(freshSuite(), NULL, NULL); },
     "testSuite_getTest", "section_code != NULL"},
    {"SuiteGetTestTestCode", [] { testSuite_getTest(freshSuite(), "S", NULL); },
     "testSuite_getTest", "test_code != NULL"},
    {"SuiteGetTestSection", [] { testSuite_getTest(suiteWithSection(), "PR1", "T"); },
     "testSuite_getTest", "section != NULL"},
    {"SuiteStatsObject", [] { testSuite_getStats(NULL, NULL, NULL, NULL, NULL); },
     "testSuite_getStats", "object != NULL"},
    {"SuiteStatsTotal", [] { testSuite_getStats(freshSuite(), NULL, NULL, NULL, NULL); },
     "testSuite_getStats", "total != NULL"},
    {"SuiteStatsPassed", [] { testSuite_getStats(freshSuite(), &counter, NULL, NULL, NULL); },
     "testSuite_getStats", "passed != NULL"},
    {"SuiteStatsFailed", [] { testSuite_getStats(freshSuite(), &counter, &counter, NULL, NULL); },
     "testSuite_getStats", "failed != NULL"},
    {"SuiteStatsNotImplemented",
     [] { testSuite_getStats(freshSuite(), &counter, &counter, &counter, NULL); },
     "testSuite_getStats", "not_implemented != NULL"},
    {"SectionInitObject", [] { testSection_init(NULL, "S", "T"); }, "testSection_init",
     "object != NULL"},
    {"SectionFreeObject", [] { testSection_free(NULL); }, "testSection_free", "object != NULL"},
    {"SectionFreeCode",
     [] {
         testSection_init(&section, "S", "T");
         free(section.code);
         // Released first and then set to NULL, which leaves a section that is whole except for
         // its code. testSection_free must stop on it rather than pass over it.
         section.code = NULL;
         testSection_free(&section);
     },
     "testSection_free", "object->code != NULL"},
    {"SectionAddTestObject", [] { testSection_addTest(NULL, "T", "D", TEST_PASSED); },
     "testSection_addTest", "object != NULL"},
    {"SectionUpdateTestObject", [] { testSection_updateTest(NULL, NULL, TEST_PASSED); },
     "testSection_updateTest", "object != NULL"},
    {"SectionUpdateTestCode",
     [] {
         testSection_init(&section, "S", "T");
         // testSection_updateTest does not check the code itself: the stop comes from
         // testSection_getTest, which it calls to find the test.
         testSection_updateTest(&section, NULL, TEST_PASSED);
     },
     "testSection_getTest", "test_code != NULL"},
    {"SectionUpdateTestTest",
     [] {
         testSection_init(&section, "S", "T");
         testSection_addTest(&section, "T", "D", TEST_RUNNING);
         // The stored code is "T", so the lower-case "t" finds nothing, and an update of an
         // unknown test stops instead of being ignored.
         testSection_updateTest(&section, "t", TEST_PASSED);
     },
     "testSection_updateTest", "test != NULL"},
    {"SectionGetTestObject", [] { testSection_getTest(NULL, NULL); }, "testSection_getTest",
     "object != NULL"},
    {"SectionGetTestCode",
     [] {
         testSection_init(&section, "S", "T");
         testSection_getTest(&section, NULL);
     },
     "testSection_getTest", "test_code != NULL"},
    {"SectionStatsObject", [] { testSection_getStats(NULL, NULL, NULL, NULL, NULL); },
     "testSection_getStats", "object != NULL"},
    {"SectionStatsTotal",
     [] {
         testSection_init(&section, "S", "T");
         // From here each row supplies one more valid pointer than the one before, so the four
         // outputs must be checked in the order of the parameters.
         testSection_getStats(&section, NULL, NULL, NULL, NULL);
     },
     "testSection_getStats", "total != NULL"},
    {"SectionStatsPassed",
     [] {
         testSection_init(&section, "S", "T");
         testSection_getStats(&section, &counter, NULL, NULL, NULL);
     },
     "testSection_getStats", "passed != NULL"},
    {"SectionStatsFailed",
     [] {
         testSection_init(&section, "S", "T");
         testSection_getStats(&section, &counter, &counter, NULL, NULL);
     },
     "testSection_getStats", "failed != NULL"},
    {"SectionStatsNotImplemented",
     [] {
         testSection_init(&section, "S", "T");
         testSection_getStats(&section, &counter, &counter, &counter, NULL);
     },
     "testSection_getStats", "not_implemented != NULL"},
    {"TestInitObject", [] { test_init(NULL, "T", "D", TEST_PASSED); }, "test_init",
     "object != NULL"},
    {"TestFreeObject", [] { test_free(NULL); }, "test_free", "object != NULL"},
    {"TestFreeCode",
     [] {
         test_init(&test, "T", "D", TEST_PASSED);
         free(test.code);
         test.code = NULL;
         test_free(&test);
     },
     "test_free", "object->code != NULL"},
    {"TestFreeDescription",
     [] {
         test_init(&test, "T", "D", TEST_PASSED);
         free(test.description);
         test.description = NULL;
         // The code is still in place, so the check on it passes and the one on the description is
         // reached.
         test_free(&test);
     },
     "test_free", "object->description != NULL"},
    {"TestUpdateObject", [] { test_updateTest(NULL, TEST_PASSED); }, "test_updateTest",
     "object != NULL"},
    {"StartTestSection", [] { start_test(NULL, NULL, NULL); }, "start_test", "section != NULL"},
    {"StartTestCode",
     [] {
         testSection_init(&section, "S", "T");
         // Code and description are both NULL, and the stop must name the code, which fixes which
         // of the two is checked first.
         start_test(&section, NULL, NULL);
     },
     "start_test", "code != NULL"},
    {"StartTestDescription",
     [] {
         testSection_init(&section, "S", "T");
         start_test(&section, "T", NULL);
     },
     "start_test", "description != NULL"},
    {"EndTestSection", [] { end_test(NULL, NULL, true); }, "end_test", "section != NULL"},
    {"EndTestCode",
     [] {
         testSection_init(&section, "S", "T");
         end_test(&section, NULL, true);
     },
     "end_test", "code != NULL"},
    {"EndTestTest",
     [] {
         testSection_init(&section, "S", "T");
         start_test(&section, "PR1_EX1_1", "D");
         // The open test differs only in its last character, so this also shows that end_test does
         // not settle for a near match.
         end_test(&section, "PR1_EX1_2", true);
     },
     "end_test", "test != NULL"},
    {"FailTestSection", [] { fail_test(NULL, NULL, TEST_FAILURE_CHECK, NULL); }, "fail_test",
     "section != NULL"},
    {"FailTestCode",
     [] {
         testSection_init(&section, "S", "T");
         fail_test(&section, NULL, TEST_FAILURE_CHECK, NULL);
     },
     "fail_test", "code != NULL"},
    {"FailTestReason",
     [] {
         testSection_init(&section, "S", "T");
         // The section has no test "T" either, so the reason must be checked before the test is
         // looked up.
         fail_test(&section, "T", TEST_FAILURE_CHECK, NULL);
     },
     "fail_test", "reason != NULL"},
    {"FailTestFailure",
     [] {
         testSection_init(&section, "S", "T");
         // TEST_FAILURE_NONE is what end_test leaves behind, so fail_test refuses it as a kind of
         // failure, and does so before it finds that the test is missing.
         fail_test(&section, "T", TEST_FAILURE_NONE, "why");
     },
     "fail_test", "failure != TEST_FAILURE_NONE"},
    {"FailTestTest",
     [] {
         testSection_init(&section, "S", "T");
         // All arguments are valid and only the test is missing. The stop comes from end_test,
         // which shows that fail_test closes the test through it.
         fail_test(&section, "T", TEST_FAILURE_CHECK, "why");
     },
     "end_test", "test != NULL"},
    {"LoadLearnerObject", [] { testSuite_load_learner(NULL, NULL); }, "testSuite_load_learner",
     "object != NULL"},
    {"LoadLearnerFile", [] { testSuite_load_learner(freshSuite(), NULL); },
     "testSuite_load_learner", "file != NULL"},
    {"SuitePrintObject", [] { testSuite_print(NULL); }, "testSuite_print", "object != NULL"},
    {"SectionPrintObject", [] { testSection_print(NULL); }, "testSection_print", "object != NULL"},
    {"TestPrintObject", [] { test_print(NULL); }, "test_print", "object != NULL"},
    {"SuiteExportObject", [] { testSuite_export(NULL, NULL); }, "testSuite_export",
     "object != NULL"},
    {"SuiteExportOutput", [] { testSuite_export(freshSuite(), NULL); }, "testSuite_export",
     "output != NULL"},
    {"SectionExportObject", [] { testSection_export(NULL, NULL); }, "testSection_export",
     "object != NULL"},
    {"SectionExportFout",
     [] {
         testSection_init(&section, "S", "T");
         // The section is valid, so only the missing stream is left to stop the export.
         // SectionExportObject passes NULL for both and must name the object first.
         testSection_export(&section, NULL);
     },
     "testSection_export", "fout != NULL"},
    {"TestExportObject", [] { test_export(NULL, NULL); }, "test_export", "object != NULL"},
    {"TestExportFout",
     [] {
         test_init(&test, "T", "D", TEST_PASSED);
         test_export(&test, NULL);
     },
     "test_export", "fout != NULL"},
};

// Shows the asserted expression when a row fails; the row's name is already part of the test's
// name.
void PrintTo(const DeathCase& c, std::ostream* out) {
    *out << c.expression;
}

class FrameworkDeathTest : public testing::TestWithParam<DeathCase> {};

TEST_P(FrameworkDeathTest, StopsNamingTheExpression) {
    const DeathCase& c = GetParam();
    // The message names the operation, then the expression with nothing appended.
    // gcc writes "type name(", clang "type *name(" for pointer results.
    std::string pattern =
        std::string("[ *]") + c.operation + "\\(.*Assertion `" + c.expression + "' failed";
    // The call runs in a child, and the row passes only if that child dies and its standard error
    // matches the pattern. The expressions go into the pattern unescaped, so one with characters
    // that are special in a regular expression, such as parentheses, would need escaping. The rows
    // also need a build with assert enabled, since NDEBUG removes the checks.
    EXPECT_DEATH(c.call(), pattern);
}

INSTANTIATE_TEST_SUITE_P(Preconditions, FrameworkDeathTest, testing::ValuesIn(DEATH_CASES),
                         [](const testing::TestParamInfo<DeathCase>& info) {
                             // Used as part of the test's name, so each row needs a name of its
                             // own made of letters, digits or underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
