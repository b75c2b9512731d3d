// The suite driver: learner file, built-in data and the hand-over to the
// battery, run from a fresh working directory whose parent the test controls.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "complete_store.h"
#include "files.h"
#include "test.h"

namespace {

namespace fs = std::filesystem;
using battery::CodeSet;
using Calls = std::vector<std::string>;

// base/work is the working directory, so base/README.txt is "../README.txt".
// The battery runs in this process, where the call trace in memory sees it.
class SuiteDriver : public testing::Test {
protected:
    void SetUp() override {
        previous = fs::current_path();
        work = base.root() / "work";
        fs::create_directory(work);
        fs::current_path(work);
        completeStore_reset();
        testSuite_init(&suite);
        callTrace_clear();
    }
    void TearDown() override {
        testSuite_free(&suite);
        completeStore_reset();
        fs::current_path(previous);
    }

    TempDir base;
    fs::path previous;
    fs::path work;
    tTestSuite suite;
};

TEST_F(SuiteDriver, BuiltInDataIsSixLinesEachEndingInALineFeed) {
    EXPECT_EQ(std::string(test_data_str), battery::DEFAULT_DATA);
}

TEST_F(SuiteDriver, WritesBuiltInDataOverALongerFileAndRunsOnIt) {
    writeFile(work / "default_data.csv", std::string(4096, 'x') + "\n");

    EXPECT_TRUE(testSuite_run(&suite, NULL, battery::inProcess()));

    EXPECT_EQ(readFile(work / "default_data.csv"), battery::DEFAULT_DATA);
    EXPECT_EQ(
        callTrace_callsStartingWith("api_loadData"),
        (Calls{"api_loadData(default_data.csv, true)", "api_loadData(default_data.csv, true)"}));
    // The built-in data and the battery's expectations go together.
    EXPECT_EQ(battery::failedCodes(suite), CodeSet{});
}

struct InputCase {
    int id;
    bool defaultFileBefore;
};

TEST_F(SuiteDriver, InputNameReachesTheBatteryUnchanged) {
    const std::vector<InputCase> cases = {{1, false}, {2, true}};
    fs::create_directory(work / "sub");
    writeFile(work / "mine.csv", battery::DEFAULT_DATA);
    const std::string input = "sub/../mine.csv";
    const std::string stale = "not the built-in data\n";

    for (const InputCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        fs::remove(work / "default_data.csv");
        if (c.defaultFileBefore) {
            writeFile(work / "default_data.csv", stale);
        }
        tTestSuite run;
        testSuite_init(&run);
        callTrace_clear();

        EXPECT_TRUE(testSuite_run(&run, input.c_str(), battery::inProcess()));

        EXPECT_EQ(
            callTrace_callsStartingWith("api_loadData"),
            (Calls{"api_loadData(sub/../mine.csv, true)", "api_loadData(sub/../mine.csv, true)"}));
        EXPECT_EQ(fs::exists(work / "default_data.csv"), c.defaultFileBefore);
        if (c.defaultFileBefore) {
            EXPECT_EQ(readFile(work / "default_data.csv"), stale);
        }
        EXPECT_EQ(battery::failedCodes(run), CodeSet{});
        testSuite_free(&run);
    }
}

TEST_F(SuiteDriver, ReadsTheLearnerFromTheParentDirectory) {
    writeFile(base.root() / "README.txt", "learner@example.com\nSmith, John\nLinux\n");

    testSuite_run(&suite, NULL, battery::inProcess());

    EXPECT_TRUE(suite.learner.file_exists);
    EXPECT_STREQ(suite.learner.email, "learner@example.com");
    EXPECT_STREQ(suite.learner.last_name, "Smith");
    EXPECT_STREQ(suite.learner.first_name, "John");
}

TEST_F(SuiteDriver, RunsWithoutALearnerFile) {
    EXPECT_TRUE(testSuite_run(&suite, NULL, battery::inProcess()));

    EXPECT_FALSE(suite.learner.file_exists);
    EXPECT_EQ(suite.learner.email, nullptr);
    EXPECT_EQ(battery::failedCodes(suite), CodeSet{});
}

// A wrong or missing data file is the battery's business, not the driver's.
TEST_F(SuiteDriver, AnswersTrueWhateverTheBatteryGave) {
    EXPECT_TRUE(testSuite_run(&suite, "missing.csv", battery::inProcess()));

    EXPECT_FALSE(battery::failedCodes(suite).empty());
    EXPECT_FALSE(fs::exists(work / "default_data.csv"));
}

// ---- Default data that cannot be written ----

struct UnwritableCase {
    int id;
    const char* name;
    const char* reason;  // strerror's text for the failing step
};

TEST_F(SuiteDriver, UnwritableDefaultDataStopsTheRunWithOneLine) {
    const std::vector<UnwritableCase> cases = {
        {1, "a directory of that name", "Is a directory"},
        {2, "a link into a missing directory", "No such file or directory"},
        // The write is buffered: the full device shows only at the close.
        {3, "a link to a full device", "No space left on device"},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        fs::remove_all(work / "default_data.csv");
        if (c.id == 1) {
            fs::create_directory(work / "default_data.csv");
        } else if (c.id == 2) {
            fs::create_symlink(work / "missing" / "data.csv", work / "default_data.csv");
        } else {
            if (!fs::exists("/dev/full")) {
                continue;
            }
            fs::create_symlink("/dev/full", work / "default_data.csv");
        }
        tTestSuite run;
        testSuite_init(&run);
        callTrace_clear();

        testing::internal::CaptureStderr();
        bool result = testSuite_run(&run, NULL, battery::inProcess());
        std::string errors = testing::internal::GetCapturedStderr();

        EXPECT_FALSE(result);
        EXPECT_EQ(errors,
                  std::string("error: cannot write 'default_data.csv': ") + c.reason + "\n");
        EXPECT_EQ(run.numSections, 0);
        EXPECT_TRUE(callTrace_calls().empty());
        testSuite_free(&run);
    }
}

TEST(SuiteDriverDeathTest, StopsOnNullSuite) {
    EXPECT_DEATH(testSuite_run(NULL, NULL), "test_suite != NULL");
}

}  // namespace
