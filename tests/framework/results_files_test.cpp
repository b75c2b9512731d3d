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
#include <filesystem>
#include <string>
#include <vector>

#include "escape.h"
#include "export_fixture.h"
#include "files.h"
#include "gradescope.h"
#include "junit.h"
#include "output.h"
#include "temp_dir.h"
#include "test_suite.h"

namespace {

namespace fs = std::filesystem;

// What a writer that takes a stream puts into it.
template <typename Call>
std::string captureStream(Call call) {
    char* data = NULL;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    call(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

std::string xml(const char* value, bool attribute) {
    return captureStream([&](FILE* out) { escape_writeXml(out, value, attribute); });
}

// ---- XML escaping ----

struct XmlCase {
    int id;
    std::string input;
    std::string text;       // as character data
    std::string attribute;  // inside an attribute value
};

TEST(XmlEscape, KeepsEveryTextInsideItsElementOrAttribute) {
    const std::string R = "\xEF\xBF\xBD";
    const std::vector<XmlCase> cases = {
        {1, "", "", ""},
        {2, "plain text", "plain text", "plain text"},
        {3, "<a href=\"x\">O'Brien & co</a>",
         "&lt;a href=&quot;x&quot;&gt;O&apos;Brien &amp; co&lt;/a&gt;",
         "&lt;a href=&quot;x&quot;&gt;O&apos;Brien &amp; co&lt;/a&gt;"},
        // Line breaks and tabs survive attribute normalisation only as references;
        // a carriage return survives end-of-line handling only so, anywhere.
        {4, "a\nb\tc\rd", "a\nb\tc&#13;d", "a&#10;b&#9;c&#13;d"},
        // Control bytes that XML 1.0 forbids, and DEL, which it allows.
        {5, "\x01\x08\x0B\x0C\x0E\x1F\x7F", R + R + R + R + R + R + "\x7F",
         R + R + R + R + R + R + "\x7F"},
        {6, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        // Each byte outside well-formed UTF-8 on its own.
        {7, "\x80\xC3\xE2\x82", R + R + R + R, R + R + R + R},
        {8, "\xED\xA0\x80", R + R + R, R + R + R},
        {9, "\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},
        // Well-formed, yet no character of XML.
        {10, "\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", R + R + R, R + R + R},
        {11, "]]>", "]]&gt;", "]]&gt;"},
    };
    for (const XmlCase& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(xml(c.input.c_str(), false), c.text);
        EXPECT_EQ(xml(c.input.c_str(), true), c.attribute);
    }
}

// ---- JUnit and Gradescope ----

// The worked example, then one test ended by its process, one not
// implemented and one never closed, with times.
class ResultsFiles : public testing::Test {
protected:
    void SetUp() override {
        testSuite_init(&suite);
        std::string learner = dir.write("README.txt", "a&b@example.org\nO'Brien, Ann <3\nLinux\n");
        testSuite_load_learner(&suite, learner.c_str());
        addWorkedExample(&suite);
        tTestSection* section = testSuite_getSection(&suite, "PR1");
        fail_test(section, "PR1_EX2_1", TEST_FAILURE_CHECK,
                  "api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS");
        start_test(section, "PR1_EX3_1", "Find an exixting person");
        fail_test(section, "PR1_EX3_1", TEST_FAILURE_PROCESS,
                  "crashed with signal 11 (Segmentation fault)");
        testSuite_addTest(&suite, "PR1", "PR1_EX3_2", "Find a non exixting person",
                          TEST_NOT_IMPLEMENTED);
        start_test(section, "PR1_EX3_3", "Get geoplocation \"x\" <y>");
        section = testSuite_getSection(&suite, "PR1");
        section->tests[0].seconds = 0.25;
        section->tests[2].seconds = 1.5;
    }
    void TearDown() override { testSuite_free(&suite); }

    TempDir dir;
    tTestSuite suite;
};

TEST_F(ResultsFiles, JUnitNamesEachTestAndHowItFailed) {
    std::string path = dir.path("junit.xml");
    ASSERT_TRUE(junit_write(&suite, path.c_str(), 2.0004));

    EXPECT_EQ(readFile(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"5\" failures=\"1\" errors=\"2\" skipped=\"1\" time=\"2.000\">\n"
              "  <testsuite name=\"PR1\" tests=\"5\" failures=\"1\" errors=\"2\" skipped=\"1\" "
              "time=\"1.750\">\n"
              "    <properties>\n"
              "      <property name=\"email\" value=\"a&amp;b@example.org\"/>\n"
              "      <property name=\"last_name\" value=\"O&apos;Brien\"/>\n"
              "      <property name=\"first_name\" value=\"Ann &lt;3\"/>\n"
              "    </properties>\n"
              "    <testcase name=\"PR1_EX1_1\" classname=\"PR1\" time=\"0.250\"/>\n"
              "    <testcase name=\"PR1_EX2_1\" classname=\"PR1\" time=\"0.000\">\n"
              "      <failure message=\"api_initData answered E_NOT_IMPLEMENTED, expected "
              "E_SUCCESS\">api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS</failure>\n"
              "    </testcase>\n"
              "    <testcase name=\"PR1_EX3_1\" classname=\"PR1\" time=\"1.500\">\n"
              "      <error message=\"crashed with signal 11 (Segmentation fault)\">crashed with "
              "signal 11 (Segmentation fault)</error>\n"
              "    </testcase>\n"
              "    <testcase name=\"PR1_EX3_2\" classname=\"PR1\" time=\"0.000\">\n"
              "      <skipped/>\n"
              "    </testcase>\n"
              "    <testcase name=\"PR1_EX3_3\" classname=\"PR1\" time=\"0.000\">\n"
              "      <error message=\"the test never closed\">the test never closed</error>\n"
              "    </testcase>\n"
              "  </testsuite>\n"
              "</testsuites>\n");
}

TEST_F(ResultsFiles, JUnitWithoutLearnerHasNoProperties) {
    tTestSuite bare;
    testSuite_init(&bare);
    std::string path = dir.path("bare.xml");
    ASSERT_TRUE(junit_write(&bare, path.c_str(), 0));
    EXPECT_EQ(readFile(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"0.000\">\n"
              "</testsuites>\n");
    testSuite_addSection(&bare, "PR1", "Tests");
    ASSERT_TRUE(junit_write(&bare, path.c_str(), 0));
    EXPECT_EQ(readFile(path).find("properties"), std::string::npos);
    testSuite_free(&bare);
}

TEST_F(ResultsFiles, GradescopeScoresEveryTestWithItsReason) {
    std::string path = dir.path("results.json");
    ASSERT_TRUE(gradescope_write(&suite, path.c_str(), 2.6));

    EXPECT_EQ(readFile(path),
              "{\"score\": 1, \"execution_time\": 3, \"tests\": ["
              "{\"name\": \"PR1_EX1_1 Read version information.\", \"number\": \"PR1_EX1_1\", "
              "\"score\": 1, \"max_score\": 1, \"status\": \"passed\", \"output\": \"\"}, "
              "{\"name\": \"PR1_EX2_1 Initialize the API data structure\", \"number\": "
              "\"PR1_EX2_1\", \"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": "
              "\"api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS\"}, "
              "{\"name\": \"PR1_EX3_1 Find an exixting person\", \"number\": \"PR1_EX3_1\", "
              "\"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": \"crashed with "
              "signal 11 (Segmentation fault)\"}, "
              "{\"name\": \"PR1_EX3_2 Find a non exixting person\", \"number\": \"PR1_EX3_2\", "
              "\"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": \"\"}, "
              "{\"name\": \"PR1_EX3_3 Get geoplocation \\\"x\\\" <y>\", \"number\": "
              "\"PR1_EX3_3\", \"score\": 0, \"max_score\": 1, \"status\": \"failed\", \"output\": "
              "\"\"}]}\n");
}

// ---- Replacing files ----

const char* const OLD = "the results of an earlier run\n";

// Writes `content` to `name` through the runner's writer.
bool writeThrough(const std::string& name, const std::string& content) {
    return output_writeFile(name.c_str(),
                            [&](FILE* out) { fwrite(content.data(), 1, content.size(), out); });
}

// The names in the directory.
std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(OutputWriteFile, ReplacesWholeAndLeavesNothingElse) {
    TempDir dir;
    std::string path = dir.write("results.json", OLD);

    EXPECT_TRUE(writeThrough(path, "new"));

    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"results.json"});
}

TEST(OutputWriteFile, KeepsTheTargetsPermissionsAndGivesNewOnesTheUmasks) {
    TempDir dir;
    std::string existing = dir.write("kept.json", OLD);
    chmod(existing.c_str(), 0640);
    mode_t before = umask(022);

    EXPECT_TRUE(writeThrough(existing, "new"));
    EXPECT_TRUE(writeThrough(dir.path("fresh.json"), "new"));
    umask(077);
    EXPECT_TRUE(writeThrough(dir.path("private.json"), "new"));
    umask(before);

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
    FILE* openElsewhere = fopen(target.c_str(), "a");
    ASSERT_NE(openElsewhere, nullptr);

    EXPECT_TRUE(writeThrough(dir.path("link.json"), "new"));
    fputs(" and more", openElsewhere);
    fclose(openElsewhere);

    EXPECT_TRUE(fs::is_symlink(dir.path("link.json")));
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
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        testing::internal::CaptureStderr();
        bool written = writeThrough(path, std::string(10000, 'x'));
        std::string errors = testing::internal::GetCapturedStderr();
        bool reported = errors == "error: cannot write '" + path + "': File too large\n";
        _exit(!written && reported ? 0 : 1);
    }
    int status;
    waitpid(child, &status, 0);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(path), OLD);
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"results.json"});
}

TEST(OutputWriteFile, WritesWhatIsNoRegularFileInPlace) {
    TempDir dir;
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    pid_t reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        std::string read = readFile(fifo);
        _exit(read == "through the pipe" ? 0 : 1);
    }

    EXPECT_TRUE(writeThrough(fifo, "through the pipe"));
    int status;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(writeThrough("/dev/null", "nothing"));
    EXPECT_EQ(namesIn(dir.root()), std::vector<std::string>{"fifo"});
}

}  // namespace
