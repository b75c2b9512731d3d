// The results files that CI servers and graders read (JUnit XML, Gradescope
// JSON), the escaping that keeps learner text inside them, and the one
// writer that replaces every file the runner produces.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "export_fixture.h"
#include "files.h"
#include "results/escape.h"
#include "results/gradescope.h"
#include "results/junit.h"
#include "results/outcome.h"
#include "results/output.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_suite.h"

namespace {

namespace fs = std::filesystem;

// What a writer that takes a stream puts into it.
template <typename Call>
std::string captureStream(Call call) {
    // open_memstream sets data and size only when the stream is flushed or closed, so the text may
    // be read only after fclose. The buffer is allocated for the caller, hence the free once the
    // string has its copy.
    char* data = NULL;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    call(stream);
    fclose(stream);
    // Taking the length from size keeps a null byte inside the output visible to a comparison,
    // where a plain C string would end at it.
    std::string text(data, size);
    free(data);
    return text;
}

// The flag picks between the two expected columns of XmlCase: false for character data, true for
// an attribute value.
std::string xml(const char* value, bool attribute) {
    return captureStream([&](FILE* out) { escape_writeXml(out, value, attribute); });
}

// ---- XML escaping ----

struct XmlCase {
    // Goes into the trace of a failed expectation, since many of the inputs do not print legibly.
    int id;
    std::string input;
    std::string text;       // as character data
    std::string attribute;  // inside an attribute value
};

TEST(XmlEscape, KeepsEveryTextInsideItsElementOrAttributeInAscii) {
    // The reference expected once for each byte or character that cannot be passed on as itself.
    const std::string R = "&#xFFFD;";
    // Malformed input counts by byte, a forbidden character counts once. Row 7 holds a stray
    // continuation byte, a lead byte cut short by the next lead, and a three-byte sequence missing
    // its end: 1 + 1 + 2 = 4 replacements. Row 8 encodes a surrogate, row 9 a value just past
    // U+10FFFF and row 10 an overlong slash, so each of their bytes is replaced. Row 11 holds
    // three well-formed sequences of three bytes each and so gives three references, not nine.
    const std::vector<XmlCase> cases = {
        {1, "", "", ""},
        {2, "plain text", "plain text", "plain text"},
        {3, "<a href=\"x\">O'Brien & co</a>",
         "&lt;a href=&quot;x&quot;&gt;O&apos;Brien &amp; co&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;O&apos;Brien &amp; co&lt;/a&gt;"},
        // Line breaks and tabs survive attribute normalisation only as references;
        // a carriage return survives end-of-line handling only so, anywhere.
        {4, "a\nb\tc\rd", "a\nb\tc&#13;d", "a&#10;b&#9;c&#13;d"},
        // Control bytes that XML 1.0 forbids, and DEL, which it allows but
        // no viewer shows.
        {5, "\x01\x08\x0B\x0C\x0E\x1F\x7F", R + R + R + R + R + R + "&#x7F;",
         R + R + R + R + R + R + "&#x7F;"},
        // Every character beyond ASCII, of two, three and four bytes, and a
        // C1 control, which XML allows.
        {6, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\x85",
         "caf&#xE9; &#x20AC; &#x1F600; &#x85;", "caf&#xE9; &#x20AC; &#x1F600; &#x85;"},
        // Each byte outside well-formed UTF-8 on its own.
        {7, "\x80\xC3\xE2\x82", R + R + R + R, R + R + R + R},
        {8, "\xED\xA0\x80", R + R + R, R + R + R},
        {9, "\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},
        {10, "\xC0\xAF", R + R, R + R},
        // Well-formed, yet no character of XML; then U+FFFD itself, which is one.
        {11, "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", R + R + R, R + R + R},
        {12, "]]>", "]]&gt;", "]]&gt;"},
        {13, "\xF4\x8F\xBF\xBD\xEE\x80\x80", "&#x10FFFD;&#xE000;", "&#x10FFFD;&#xE000;"},
    };
    for (const XmlCase& c : cases) {
        SCOPED_TRACE(c.id);
        // Both forms are checked on each row, although row 4 is the one where they differ: a line
        // feed and a tab stay raw in character data and become references in an attribute.
        EXPECT_EQ(xml(c.input.c_str(), false), c.text);
        EXPECT_EQ(xml(c.input.c_str(), true), c.attribute);
    }
}

// ---- JUnit and Gradescope ----

// 2026-12-24 10:30:00 UTC, which the JUnit file gives in local time.
const time_t STARTED = 1798108200;

std::string hostname() {
    // The zeroed array and the byte held back from gethostname keep the name terminated even when
    // it is cut to fit.
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// How many times `needle` occurs in `text`.
int occurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        count++;
    }
    return count;
}

// The number in `"key": N` or `key="N"` at the first match of `prefix`.
int numberAfter(const std::string& text, const std::string& prefix) {
    size_t at = text.find(prefix);
    // An absent prefix gives -1, which equals none of the counts expected here, so a missing field
    // fails a comparison instead of passing as zero. atoi stops at the first character that is no
    // digit, so `"passed": 1,` reads as 1.
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + prefix.size());
}

// The worked example, then one test ended by its process, one not run, one
// not implemented and one never closed, with times.
class ResultsFiles : public testing::Test {
protected:
    void SetUp() override {
        testSuite_init(&suite);
        // The first line becomes the e-mail and the second splits at its comma into last and first
        // name. The ampersand, apostrophe and angle bracket are there so that each learner field
        // needs escaping in XML.
        std::string learner = dir.write("README.txt", "a&b@example.org\nO'Brien, Ann <3\nLinux\n");
        testSuite_load_learner(&suite, learner.c_str());
        addWorkedExample(&suite);
        tTestSection* section = testSuite_getSection(&suite, "PR1");
        // PR1_EX2_1 already comes with the worked example, which gives it its description; here it
        // gets its failure and reason.
        fail_test(section, "PR1_EX2_1", TEST_FAILURE_CHECK,
                  "api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS");
        start_test(section, "PR1_EX3_1", "Find an exixting person");
        // The kind of failure decides the JUnit element. A failed check is a <failure>, while an
        // ended process and a test not run are each an <error>; hence one failure and two errors
        // in the expected file. Gradescope counts all three as failed.
        fail_test(section, "PR1_EX3_1", TEST_FAILURE_PROCESS,
                  "crashed with signal 11 (Segmentation fault)");
        start_test(section, "PR1_EX3_2", "Find a non exixting person");
        fail_test(section, "PR1_EX3_2", TEST_FAILURE_NOT_RUN,
                  "not run: PR1_EX3_1 ended its process");
        // The quotes and angle brackets in the description test both formats: XML turns them into
        // entities, JSON escapes the quotes alone.
        testSuite_addTest(&suite, "PR1", "PR1_EX3_3", "Get geoplocation \"x\" <y>",
                          TEST_NOT_IMPLEMENTED);
        // Left open on purpose: with no end_test or fail_test after it, the outputs must say that
        // the test never closed.
        start_test(section, "PR1_EX3_4", "Remove an exixting person");
        section = testSuite_getSection(&suite, "PR1");
        // Fixed times make the output predictable. Index 0 is PR1_EX1_1 and index 2 is PR1_EX3_1;
        // 0.25 + 1.5 gives the section's time of 1.750.
        section->tests[0].seconds = 0.25;
        section->tests[2].seconds = 1.5;
    }
    void TearDown() override { testSuite_free(&suite); }

    TempDir dir;
    tTestSuite suite;
    // A member initialiser runs before SetUp and the test body, so local time is already UTC when
    // a file is written, whatever the zone of the machine.
    ScopedEnv timeZone{"TZ", "UTC0"};
};

// Each section is a suite and a class of its own that names the learner;
// each testcase shows its code and description, and each reason stands as
// the message and as the text.
TEST_F(ResultsFiles, JUnitNamesEachTestWhoseItIsAndHowItFailed) {
    // Makes the C library read TZ again. A zone it had loaded earlier in the process could
    // otherwise still shape the timestamp.
    tzset();
    std::string path = dir.path("junit.xml");
    // The run's own time goes on the root element and is cut to three decimals: 2.0004 is written
    // as 2.000. It is independent of the 1.750 that the tests of the section add up to.
    ASSERT_TRUE(junit_write(&suite, path.c_str(), tRunTimes{STARTED, 2.0004}));

    // The class is the learner's e-mail, a dot and the section's code, escaped as an attribute
    // value.
    const std::string classname = "classname=\"a&amp;b@example.org.PR1\"";
    // The whole file is compared, so order, indentation and line ends are all fixed by this test.
    // Of the 6 tests, 1 passed, 1 is a failure, 2 are errors and 2 are skipped; no attribute
    // counts the skipped ones. The host name is asked for at run time so that the expectation
    // holds on any machine.
    EXPECT_EQ(readFile(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"6\" failures=\"1\" errors=\"2\" time=\"2.000\">\n"
              "  <testsuite name=\"a&amp;b@example.org.PR1\" tests=\"6\" failures=\"1\" "
              "errors=\"2\" time=\"1.750\" timestamp=\"2026-12-24T10:30:00\" hostname=\"" +
                  hostname() +
                  "\">\n"
                  "    <properties>\n"
                  "      <property name=\"email\" value=\"a&amp;b@example.org\"/>\n"
                  "      <property name=\"last_name\" value=\"O&apos;Brien\"/>\n"
                  "      <property name=\"first_name\" value=\"Ann &lt;3\"/>\n"
                  "      <property name=\"pr1_runner_version\" value=\"" PR1_VERSION
                  "\"/>\n"
                  "    </properties>\n"
                  "    <testcase name=\"PR1_EX1_1 Read version information.\" " +
                  classname +
                  " time=\"0.250\"/>\n"
                  "    <testcase name=\"PR1_EX2_1 Initialize the API data structure\" " +
                  classname +
                  " time=\"0.000\">\n"
                  "      <failure message=\"api_initData answered E_NOT_IMPLEMENTED, expected "
                  "E_SUCCESS\">api_initData answered E_NOT_IMPLEMENTED, expected "
                  "E_SUCCESS</failure>\n"
                  "    </testcase>\n"
                  "    <testcase name=\"PR1_EX3_1 Find an exixting person\" " +
                  classname +
                  " time=\"1.500\">\n"
                  "      <error message=\"crashed with signal 11 (Segmentation fault)\">crashed "
                  "with signal 11 (Segmentation fault)</error>\n"
                  "    </testcase>\n"
                  "    <testcase name=\"PR1_EX3_2 Find a non exixting person\" " +
                  classname +
                  " time=\"0.000\">\n"
                  "      <error message=\"not run: PR1_EX3_1 ended its process\">not run: "
                  "PR1_EX3_1 ended its process</error>\n"
                  "    </testcase>\n"
                  "    <testcase name=\"PR1_EX3_3 Get geoplocation &quot;x&quot; &lt;y&gt;\" " +
                  classname +
                  " time=\"0.000\">\n"
                  "      <skipped>not implemented</skipped>\n"
                  "    </testcase>\n"
                  "    <testcase name=\"PR1_EX3_4 Remove an exixting person\" " +
                  classname +
                  " time=\"0.000\">\n"
                  "      <skipped>the test never closed</skipped>\n"
                  "    </testcase>\n"
                  "  </testsuite>\n"
                  "</testsuites>\n");
}

// A second section is a suite and a class apart, still the learner's; a
// test without a description is named by its code alone.
TEST_F(ResultsFiles, JUnitKeepsEachSectionApart) {
    testSuite_addSection(&suite, "DEEP", "Deep checks");
    testSuite_addTest(&suite, "DEEP", "DEEP_FIND", "", TEST_PASSED);
    std::string path = dir.path("junit.xml");
    ASSERT_TRUE(junit_write(&suite, path.c_str(), tRunTimes{STARTED, 0}));
    std::string document = readFile(path);
    // The text stops before the timestamp and host name, which this test leaves open. The counts
    // must be those of DEEP alone, with nothing carried over from the six tests of PR1.
    EXPECT_NE(document.find("  <testsuite name=\"a&amp;b@example.org.DEEP\" tests=\"1\" "
                            "failures=\"0\" errors=\"0\" time=\"0.000\""),
              std::string::npos)
        << document;
    // The name ends right after the code: an empty description must not leave a trailing space.
    EXPECT_NE(
        document.find("    <testcase name=\"DEEP_FIND\" classname=\"a&amp;b@example.org.DEEP\""),
        std::string::npos)
        << document;
    // The learner's properties are repeated in each suite, so two sections give two e-mail
    // properties.
    EXPECT_EQ(occurrences(document, "<property name=\"email\""), 2) << document;
}

// Without a learner, the runner's version is the one property.
TEST_F(ResultsFiles, JUnitWithoutLearnerNamesTheVersionAloneAndTheSectionAsClass) {
    // A suite of its own, because the fixture's already has a learner loaded.
    tTestSuite bare;
    testSuite_init(&bare);
    std::string path = dir.path("bare.xml");
    ASSERT_TRUE(junit_write(&bare, path.c_str(), tRunTimes{STARTED, 0}));
    // With no section at all, the root element is still written with zero counts and its own
    // closing tag.
    EXPECT_EQ(readFile(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"0\" failures=\"0\" errors=\"0\" time=\"0.000\">\n"
              "</testsuites>\n");
    addWorkedExample(&bare);
    // Writes over the empty document at the same path, so what is read next must be the new
    // content alone.
    ASSERT_TRUE(junit_write(&bare, path.c_str(), tRunTimes{STARTED, 0}));
    std::string document = readFile(path);
    // Running from the end of the suite's opening tag to its first testcase, the text leaves no
    // room in the block for another property.
    EXPECT_NE(
        document.find("\">\n"
                      "    <properties>\n"
                      "      <property name=\"pr1_runner_version\" value=\"" PR1_VERSION "\"/>\n"
                      "    </properties>\n"
                      "    <testcase "),
        std::string::npos)
        << document;
    // The space after the word keeps <properties> out of the count.
    EXPECT_EQ(occurrences(document, "<property "), 1) << document;
    EXPECT_NE(document.find("<testsuite name=\"PR1\" "), std::string::npos) << document;
    EXPECT_NE(document.find("<testcase name=\"PR1_EX1_1 Read version information.\" "
                            "classname=\"PR1\""),
              std::string::npos)
        << document;
    testSuite_free(&bare);
}

// A learner file whose first line is empty gives an e-mail of no text: no
// class of that name, which a viewer would show as nameless.
TEST_F(ResultsFiles, JUnitWithAnEmptyEmailTakesTheSectionAsClass) {
    tTestSuite nameless;
    testSuite_init(&nameless);
    std::string learner = dir.write("EMPTY.txt", "\nDoe, Jane\n");
    testSuite_load_learner(&nameless, learner.c_str());
    // Checks the premise of the test: the e-mail is an empty string, not NULL, which this
    // assertion would tell apart.
    ASSERT_STREQ(nameless.learner.email, "");
    addWorkedExample(&nameless);
    std::string path = dir.path("nameless.xml");
    ASSERT_TRUE(junit_write(&nameless, path.c_str(), tRunTimes{STARTED, 0}));
    std::string document = readFile(path);
    EXPECT_NE(document.find("<testcase name=\"PR1_EX1_1 Read version information.\" "
                            "classname=\"PR1\""),
              std::string::npos)
        << document;
    // The two ways a class could go wrong with an empty e-mail: no text at all, or a section's
    // code behind a bare dot.
    EXPECT_EQ(document.find("classname=\"\""), std::string::npos) << document;
    EXPECT_EQ(document.find("classname=\".PR1\""), std::string::npos) << document;
    testSuite_free(&nameless);
}

// What a memory checker found is data in both files: an exercise's leaks on
// its last test, a test's memory errors on that test, each where it is.
TEST_F(ResultsFiles, LeaksAndMemoryErrorsAreEachTestsOwnData) {
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    // Zero leaked bytes is a measured result and must be written as 0; it is the value -1, set
    // further down, that stands for no measurement.
    test_setLeaked(testSection_getTest(section, "PR1_EX1_1"), 0, 0);
    // Memory errors without a leak figure, so that each kind of data is seen alone before
    // PR1_EX3_2 combines them.
    testSection_getTest(section, "PR1_EX3_1")->memoryErrors = 2;
    test_setLeaked(testSection_getTest(section, "PR1_EX3_2"), 138, 9);
    testSection_getTest(section, "PR1_EX3_2")->memoryErrors = 1;
    std::string junit = dir.path("junit.xml");
    std::string gradescope = dir.path("results.json");
    ASSERT_TRUE(junit_write(&suite, junit.c_str(), tRunTimes{STARTED, 0}));
    ASSERT_TRUE(gradescope_write(&suite, gradescope.c_str(), tRunTimes{STARTED, 0}));

    // The searched text is unbroken from the last learner property to the end of the block. It
    // therefore fixes the order (learner, version, then the tests in section order) and shows that
    // tests with neither figure add nothing. Each property name ends in its test's code, because
    // the properties belong to the suite as a whole.
    EXPECT_NE(readFile(junit).find(
                  "      <property name=\"first_name\" value=\"Ann &lt;3\"/>\n"
                  "      <property name=\"pr1_runner_version\" value=\"" PR1_VERSION "\"/>\n"
                  "      <property name=\"leaked_bytes.PR1_EX1_1\" value=\"0\"/>\n"
                  "      <property name=\"leaked_blocks.PR1_EX1_1\" value=\"0\"/>\n"
                  "      <property name=\"memory_errors.PR1_EX3_1\" value=\"2\"/>\n"
                  "      <property name=\"leaked_bytes.PR1_EX3_2\" value=\"138\"/>\n"
                  "      <property name=\"leaked_blocks.PR1_EX3_2\" value=\"9\"/>\n"
                  "      <property name=\"memory_errors.PR1_EX3_2\" value=\"1\"/>\n"
                  "    </properties>\n"),
              std::string::npos)
        << readFile(junit);
    std::string document = readFile(gradescope);
    // This is the passed test: its output is empty, yet it still carries its measured zeros. The
    // memory_errors key is missing because its count is zero.
    EXPECT_NE(document.find("\"output\": \"\", \"output_format\": \"text\", \"extra_data\": "
                            "{\"leaked_bytes\": 0, \"leaked_blocks\": 0}}"),
              std::string::npos)
        << document;
    EXPECT_NE(document.find("(Segmentation fault)\", \"output_format\": \"text\", \"extra_data\": "
                            "{\"memory_errors\": 2}}"),
              std::string::npos)
        << document;
    EXPECT_NE(document.find("ended its process\", \"output_format\": \"text\", \"extra_data\": "
                            "{\"leaked_bytes\": 138, \"leaked_blocks\": 9, \"memory_errors\": 1}}"),
              std::string::npos)
        << document;
    // Without either, no test has extra data.
    for (int i = 0; i < section->numTests; i++) {
        // leakedBlocks keeps its earlier values, so the absence of extra data below shows that
        // leakedBytes decides whether a leak is written.
        section->tests[i].leakedBytes = -1;
        section->tests[i].memoryErrors = 0;
    }
    ASSERT_TRUE(gradescope_write(&suite, gradescope.c_str(), tRunTimes{STARTED, 0}));
    // The one match left is the document's own extra_data, which holds the runner's version.
    EXPECT_EQ(occurrences(readFile(gradescope), "extra_data"), 1);
}

// A reason is one line, but a learner's text inside it is not: each break
// and tab must stay a reference, or the message would lose it; the text,
// which keeps breaks and tabs, needs a reference for the carriage return
// alone.
TEST_F(ResultsFiles, JUnitMessageKeepsBreaksTabsAndLearnerBytesAsReferences) {
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    // Replaces the reason set in SetUp. The byte FF never occurs in UTF-8, so it must come out as
    // the replacement character, while the two bytes before the space form one valid letter.
    fail_test(section, "PR1_EX2_1", TEST_FAILURE_CHECK, "line\none\ttab\r caf\xC3\xA9 \xFF \x7F");
    std::string path = dir.path("junit.xml");
    ASSERT_TRUE(junit_write(&suite, path.c_str(), tRunTimes{STARTED, 0}));
    EXPECT_NE(readFile(path).find(
                  "<failure message=\"line&#10;one&#9;tab&#13; caf&#xE9; &#xFFFD; &#x7F;\">"
                  "line\none\ttab&#13; caf&#xE9; &#xFFFD; &#x7F;</failure>"),
              std::string::npos)
        << readFile(path);
}

// Details, such as the program that repeats a failure, follow the reason in
// the element's text after a blank line, and stand on the lines below
// Gradescope's reason.
TEST_F(ResultsFiles, DetailsAreTheTextBelowTheReason) {
    tTestSection* section = testSuite_getSection(&suite, "PR1");
    // Indentation, a final line break and the characters & < > are all included, so that lost
    // whitespace or a missed escape shows.
    test_setDetails(testSection_getTest(section, "PR1_EX2_1"),
                    "    tApiData data;\n    api_initData(&data);  // E_SUCCESS <ok>\n");
    std::string junit = dir.path("junit.xml");
    std::string gradescope = dir.path("results.json");
    ASSERT_TRUE(junit_write(&suite, junit.c_str(), tRunTimes{STARTED, 0}));
    ASSERT_TRUE(gradescope_write(&suite, gradescope.c_str(), tRunTimes{STARTED, 0}));

    std::string document = readFile(junit);
    // The message holds the reason alone. In the text, the two line breaks after the reason make
    // the blank line, and the details keep their own final break, which puts the closing tag on a
    // line of its own.
    EXPECT_NE(document.find("      <failure message=\"api_initData answered E_NOT_IMPLEMENTED, "
                            "expected E_SUCCESS\">api_initData answered E_NOT_IMPLEMENTED, "
                            "expected E_SUCCESS\n\n    tApiData data;\n    api_initData(&amp;data);"
                            "  // E_SUCCESS &lt;ok&gt;\n</failure>\n"),
              std::string::npos)
        << document;
    // A test without details gets its reason alone, with no blank line added after it.
    EXPECT_NE(document.find("<error message=\"crashed with signal 11 (Segmentation fault)\">"
                            "crashed with signal 11 (Segmentation fault)</error>"),
              std::string::npos);
    // Here a single line break parts reason and details. JSON needs the breaks escaped, while &
    // and < stand as they are.
    EXPECT_NE(
        readFile(gradescope)
            .find("\"output\": \"api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS\\n"
                  "    tApiData data;\\n    api_initData(&data);  // E_SUCCESS <ok>\\n\", "
                  "\"output_format\": \"text\"}"),
        std::string::npos);

    // Details without a reason are the text alone.
    tTest* test = testSection_getTest(section, "PR1_EX2_1");
    // The test owns its reason as allocated memory. Clearing the pointer after the free matters,
    // since the suite is used again below and freed in TearDown.
    free(test->reason);
    test->reason = NULL;
    ASSERT_TRUE(junit_write(&suite, junit.c_str(), tRunTimes{STARTED, 0}));
    // The message attribute stays, though empty, and the details start at once, without the blank
    // line that would part them from a reason.
    EXPECT_NE(readFile(junit).find("<failure message=\"\">    tApiData data;\n"), std::string::npos)
        << readFile(junit);

    // Closing the test again drops them with the reason.
    end_test(section, "PR1_EX2_1", false);
    EXPECT_EQ(testSection_getTest(section, "PR1_EX2_1")->details, nullptr);
}

// A number comes from the code: PR1_EX2_1 is exercise 2, test 1, so "2.1". Tests that passed or
// failed get a status; those not implemented or never closed have none and say so in their output.
TEST_F(ResultsFiles, GradescopeNumbersEachTestAndReadsEachOutcome) {
    std::string path = dir.path("results.json");
    // Gradescope's time is in whole seconds, so 2.6 is expected as 3.
    ASSERT_TRUE(gradescope_write(&suite, path.c_str(), tRunTimes{STARTED, 2.6}));

    // The score is the number of passed tests, each worth 1. The summary's 3 failed are the failed
    // check, the ended process and the test not run: 1 + 3 + 1 + 1 makes the 6 tests.
    EXPECT_EQ(readFile(path),
              "{\"score\": 1, \"execution_time\": 3, \"output\": \"PR1: 1 of 6 tests passed, 3 "
              "failed, 1 not implemented, 1 never closed\", \"output_format\": \"text\", "
              "\"test_output_format\": \"text\", \"extra_data\": {\"pr1_runner_version\": "
              "\"" PR1_VERSION
              "\"}, \"tests\": ["
              "{\"name\": \"PR1_EX1_1 Read version information.\", \"number\": \"1.1\", "
              "\"score\": 1, \"max_score\": 1, \"status\": \"passed\", \"output\": \"\", "
              "\"output_format\": \"text\"}, "
              "{\"name\": \"PR1_EX2_1 Initialize the API data structure\", \"number\": "
              "\"2.1\", \"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": "
              "\"api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS\", "
              "\"output_format\": \"text\"}, "
              "{\"name\": \"PR1_EX3_1 Find an exixting person\", \"number\": \"3.1\", "
              "\"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": \"crashed with "
              "signal 11 (Segmentation fault)\", \"output_format\": \"text\"}, "
              "{\"name\": \"PR1_EX3_2 Find a non exixting person\", \"number\": \"3.2\", "
              "\"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": \"not run: "
              "PR1_EX3_1 ended its process\", \"output_format\": \"text\"}, "
              "{\"name\": \"PR1_EX3_3 Get geoplocation \\\"x\\\" <y>\", \"number\": "
              "\"3.3\", \"score\": 0, \"max_score\": 1, \"output\": \"not implemented\", "
              "\"output_format\": \"text\"}, "
              "{\"name\": \"PR1_EX3_4 Remove an exixting person\", \"number\": \"3.4\", "
              "\"score\": 0, \"max_score\": 1, \"output\": \"the test never closed\", "
              "\"output_format\": \"text\"}]}\n");
}

// A code that names no exercise is numbered by its place in its section.
TEST(Gradescope, NumbersOtherSectionsByPlace) {
    TempDir dir;
    tTestSuite suite;
    testSuite_init(&suite);
    testSuite_addSection(&suite, "DEEP", "Deep checks");
    // Each code misses the form of PR1_EX2_1 in its own way: the first has no exercise, the second
    // has no test number after it, and the third ends in a letter. None may be read in part as an
    // exercise; they become DEEP.1 to DEEP.3, counted from 1.
    for (const char* code : {"DEEP_FIND", "DEEP_EX1", "EX1_2x"}) {
        testSuite_addTest(&suite, "DEEP", code, "property", TEST_PASSED);
    }
    std::string path = dir.path("results.json");
    ASSERT_TRUE(gradescope_write(&suite, path.c_str(), tRunTimes{STARTED, 0}));
    std::string document = readFile(path);
    // The closing quote right after "0 failed" matters: the summary leaves out the parts for not
    // implemented and never closed when their counts are zero, but keeps the failed one.
    for (const char* number :
         {"\"number\": \"DEEP.1\"", "\"number\": \"DEEP.2\"", "\"number\": \"DEEP.3\"",
          "\"DEEP: 3 of 3 tests passed, 0 failed\""}) {
        EXPECT_NE(document.find(number), std::string::npos) << number;
    }
    testSuite_free(&suite);
}

// ---- One reading of each outcome ----

struct OutcomeCase {
    const char* name;
    tTestResult result;
    tTestFailure failure;  // for TEST_FAILED
    // At most one of the three counts is 1. All three at 0 means that the test counts as never
    // closed.
    int passed;
    int failed;
    int notImplemented;
};

// Each outcome alone in a suite: the report, the export, JUnit and Gradescope
// count it the same way, and their counts are the outcome model's.
TEST(OutcomeModel, EveryOutputCountsEachOutcomeTheSameWay) {
    // The last row holds a value that the enumeration does not name. It must be read as never
    // closed, not as a pass or a failure: 1 - 0 - 0 - 0 = 1.
    const OutcomeCase cases[] = {
        {"passed", TEST_PASSED, TEST_FAILURE_NONE, 1, 0, 0},
        {"failed check", TEST_FAILED, TEST_FAILURE_CHECK, 0, 1, 0},
        {"failed without a reason", TEST_FAILED, TEST_FAILURE_NONE, 0, 1, 0},
        {"failed process", TEST_FAILED, TEST_FAILURE_PROCESS, 0, 1, 0},
        {"not run", TEST_FAILED, TEST_FAILURE_NOT_RUN, 0, 1, 0},
        {"not implemented", TEST_NOT_IMPLEMENTED, TEST_FAILURE_NONE, 0, 0, 1},
        {"never closed", TEST_RUNNING, TEST_FAILURE_NONE, 0, 0, 0},
        {"outside the enumeration", static_cast<tTestResult>(7), TEST_FAILURE_NONE, 0, 0, 0},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        tTestSuite suite;
        testSuite_init(&suite);
        testSuite_addSection(&suite, "PR1", "Tests");
        tTestSection* section = testSuite_getSection(&suite, "PR1");
        start_test(section, "PR1_EX1_1", "one");
        // fail_test records a kind and a reason. The other rows set the result directly, which is
        // how a failure without a reason and the value outside the enumeration come about.
        if (c.result == TEST_FAILED && c.failure != TEST_FAILURE_NONE) {
            fail_test(section, "PR1_EX1_1", c.failure, "why");
        } else {
            test_updateTest(&section->tests[0], c.result);
        }

        tOutcomeCounts counts = outcome_countSuite(&suite);
        EXPECT_EQ(counts.total, 1);
        EXPECT_EQ(counts.passed, c.passed);
        EXPECT_EQ(counts.failed, c.failed);
        EXPECT_EQ(counts.notImplemented, c.notImplemented);
        // Never closed is what remains of the single test, so the four counts must add up to the
        // total.
        EXPECT_EQ(counts.neverClosed, 1 - c.passed - c.failed - c.notImplemented);

        // The report goes to standard output, so it is captured, and the capture is ended right
        // after the print, before any expectation is checked.
        testing::internal::CaptureStdout();
        testSuite_print(&suite);
        std::string report = testing::internal::GetCapturedStdout();
        EXPECT_EQ(numberAfter(report, "Passed Tests: "), c.passed);
        EXPECT_EQ(numberAfter(report, "Failed Tests: "), c.failed);

        ASSERT_TRUE(testSuite_export(&suite, dir.path("out.json").c_str()));
        std::string exported = readFile(dir.path("out.json"));
        EXPECT_EQ(numberAfter(exported, "\"passed\": "), c.passed);
        EXPECT_EQ(numberAfter(exported, "\"failed\": "), c.failed);
        EXPECT_EQ(numberAfter(exported, "\"not_implemented\": "), c.notImplemented);

        ASSERT_TRUE(junit_write(&suite, dir.path("junit.xml").c_str(), tRunTimes{STARTED, 0}));
        std::string junit = readFile(dir.path("junit.xml"));
        // JUnit splits failed tests into failures and errors, so the sum is compared. The second
        // prefix first matches in the root element, whose total equals the suite's because there
        // is one section.
        int junitFailed = numberAfter(junit, "<testsuite name=\"PR1\" tests=\"1\" failures=\"") +
                          numberAfter(junit, "\" errors=\"");
        EXPECT_EQ(junitFailed, c.failed);
        EXPECT_EQ(occurrences(junit, "<failure ") + occurrences(junit, "<error "), c.failed);
        // Whatever neither passed nor failed is skipped, so this covers not implemented and never
        // closed alike.
        EXPECT_EQ(occurrences(junit, "<skipped>"), 1 - c.passed - c.failed);
        EXPECT_EQ(occurrences(junit, "skipped=\""), 0);

        ASSERT_TRUE(
            gradescope_write(&suite, dir.path("results.json").c_str(), tRunTimes{STARTED, 0}));
        std::string gradescope = readFile(dir.path("results.json"));
        EXPECT_EQ(numberAfter(gradescope, "{\"score\": "), c.passed);
        // Both status counts are zero for the rows that neither passed nor failed, which shows
        // that no status is made up for them.
        EXPECT_EQ(occurrences(gradescope, "\"status\": \"passed\""), c.passed);
        EXPECT_EQ(occurrences(gradescope, "\"status\": \"failed\""), c.failed);
        EXPECT_EQ(occurrences(gradescope, "\"output\": \"not implemented\""), c.notImplemented);
        testSuite_free(&suite);
    }
}

// ---- Replacing files ----

const char* const OLD = "the results of an earlier run\n";

// Writes `content` to `name` through the runner's writer.
bool writeThrough(const std::string& name, const std::string& content) {
    // The callback does not look at what fwrite returns. Noticing a failed write and answering
    // false is the writer's part, which the test with the file size limit relies on.
    return output_writeFile(name.c_str(),
                            [&](FILE* out) { fwrite(content.data(), 1, content.size(), out); });
}

// The names in the directory.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    // The iterator leaves out "." and ".." but lists other hidden names, so a leftover temporary
    // would show whatever it is called.
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    stat(path.c_str(), &info);
    // Drops the file type bits and keeps the permissions with the set-ID and sticky bits. stat
    // follows a link, so the mode is the target's.
    return info.st_mode & 07777;
}

TEST(OutputWriteFile, ReplacesWholeAndLeavesNothingElse) {
    TempDir dir;
    std::string path = dir.write("results.json", OLD);

    // The new content is shorter than the old, so any tail left from the earlier run would show in
    // the comparison.
    EXPECT_TRUE(writeThrough(path, "new"));

    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"results.json"});
}

TEST(OutputWriteFile, KeepsTheTargetsPermissionsAndGivesNewOnesTheUmasks) {
    TempDir dir;
    std::string existing = dir.write("kept.json", OLD);
    // 0640 is a mode that neither umask below would give a new file, so finding it afterwards
    // means it was taken from the target.
    chmod(existing.c_str(), 0640);
    // The umask belongs to the whole process and must be put back for later tests. The checks
    // until then are EXPECT, which do not leave the test early.
    mode_t before = umask(022);

    EXPECT_TRUE(writeThrough(existing, "new"));
    EXPECT_TRUE(writeThrough(dir.path("fresh.json"), "new"));
    umask(077);
    EXPECT_TRUE(writeThrough(dir.path("private.json"), "new"));
    umask(before);

    // New files start from 0666 less the umask: without 022 that is 0644, without 077 it is 0600.
    // The existing file keeps 0640 under the first umask.
    EXPECT_EQ(modeOf(existing), 0640u);
    EXPECT_EQ(modeOf(dir.path("fresh.json")), 0644u);
    EXPECT_EQ(modeOf(dir.path("private.json")), 0600u);
}

// A link may lead to a file that is open elsewhere, as /dev/stdout leads
// to the runner's own redirected output: it is written through, in place.
TEST(OutputWriteFile, WritesThroughALinkAndKeepsIt) {
    TempDir dir;
    std::string target = dir.write("target.json", OLD);
    fs::create_symlink(target, dir.path("link.json"));
    // Append mode writes at whatever is the end of the file at that moment. The stream stays tied
    // to this very file, so if the target were replaced by another, its text would go to the old
    // one and be missing below.
    FILE* openElsewhere = fopen(target.c_str(), "a");
    ASSERT_NE(openElsewhere, nullptr);

    EXPECT_TRUE(writeThrough(dir.path("link.json"), "new"));
    fputs(" and more", openElsewhere);
    fclose(openElsewhere);

    EXPECT_TRUE(fs::is_symlink(dir.path("link.json")));
    // Both parts in one file show that the content was truncated and written in place: "new"
    // first, then the text of the stream opened earlier.
    EXPECT_EQ(readFile(target), "new and more");
    EXPECT_EQ(namesIn(dir.root()), (std::vector<std::string>{"link.json", "target.json"}));
}

// In a child, so that the limit on file sizes binds only there.
TEST(OutputWriteFile, FailedWriteKeepsTheOldContentAndRemovesItsTemporary) {
    TempDir dir;
    std::string path = dir.write("results.json", OLD);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that the writer can report.
        signal(SIGXFSZ, SIG_IGN);
        // 10000 bytes cannot fit in 100, so the write has to fail. The captured error output goes
        // to a file under the same limit, so the message with its path must stay within 100 bytes.
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        testing::internal::CaptureStderr();
        bool written = writeThrough(path, std::string(10000, 'x'));
        std::string errors = testing::internal::GetCapturedStderr();
        bool reported = errors == "error: cannot write '" + path + "': File too large\n";
        // Expectations that fail in the child would not reach the parent, so both conditions
        // travel in the exit status. _exit runs no destructors, so the child's copy of dir does
        // not touch the directory that the parent still checks.
        _exit(!written && reported ? 0 : 1);
    }
    int status;
    // The child has to be finished before the parent looks at the file and the directory.
    waitpid(child, &status, 0);

    // A child ended by a signal has no exit status, so it counts as a failure here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(path), OLD);
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"results.json"});
}

TEST(OutputWriteFile, WritesWhatIsNoRegularFileInPlace) {
    TempDir dir;
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a fifo for writing waits until someone opens it for reading, so the reader must be
    // another process and must start before the write.
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        // The read ends when the writer closes its end. Were the fifo replaced by a regular file,
        // nothing would arrive here and the reader would go on waiting.
        std::string read = readFile(fifo);
        _exit(read == "through the pipe" ? 0 : 1);
    }

    EXPECT_TRUE(writeThrough(fifo, "through the pipe"));
    int status;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The name alone is left: no temporary was put beside the fifo.
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"fifo"});
}

}  // namespace
