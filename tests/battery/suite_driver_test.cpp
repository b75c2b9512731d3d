// The suite driver: learner file, built-in data and the hand-over to the
// battery, run from a fresh working directory whose parent the test controls.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "complete_store.h"
#include "file_size_limit.h"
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
    bool writesFail;     // run where no file may grow, so that every write fails
};

// What one run that could not write its data gave, in a form that crosses
// from a child process.
struct StoppedRun {
    bool result;
    std::string errors;
    int numSections;
    bool anyCall;

    std::string encode() const {
        return std::string(result ? "1" : "0") + " " + std::to_string(numSections) + " " +
               (anyCall ? "1" : "0");
    }

    // The run that `encode` described, with `errors` as its standard error;
    // what cannot be read stays a run that went on.
    static StoppedRun decode(const std::string& encoded, const std::string& errors) {
        StoppedRun stopped{true, errors, -1, true};
        std::istringstream(encoded) >> stopped.result >> stopped.numSections >> stopped.anyCall;
        return stopped;
    }
};

StoppedRun runOnce() {
    tTestSuite run;
    testSuite_init(&run);
    callTrace_clear();
    StoppedRun stopped{};
    stopped.result = testSuite_run(&run, NULL, battery::inProcess());
    stopped.numSections = run.numSections;
    stopped.anyCall = !callTrace_calls().empty();
    testSuite_free(&run);
    return stopped;
}

TEST_F(SuiteDriver, UnwritableDefaultDataStopsTheRunWithOneLine) {
    const std::vector<UnwritableCase> cases = {
        {1, "a directory of that name", "Is a directory", false},
        {2, "a link into a missing directory", "No such file or directory", false},
        // Written in place, as a device is. The write is buffered: the
        // failure shows only at the close.
        {3, "a link to a file that may not grow", "File too large", true},
    };
    for (const UnwritableCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        fs::remove_all(work / "default_data.csv");
        if (c.id == 1) {
            fs::create_directory(work / "default_data.csv");
        } else if (c.id == 2) {
            fs::create_symlink(work / "missing" / "data.csv", work / "default_data.csv");
        } else {
            writeFile(base.root() / "sink.csv", "");
            fs::create_symlink(base.root() / "sink.csv", work / "default_data.csv");
        }

        StoppedRun stopped;
        if (c.writesFail) {
            LimitedRun limited = runWithFileSizeLimit(0, [] { return runOnce().encode(); });
            stopped = StoppedRun::decode(limited.answer, limited.errors);
        } else {
            testing::internal::CaptureStderr();
            stopped = runOnce();
            stopped.errors = testing::internal::GetCapturedStderr();
        }

        EXPECT_FALSE(stopped.result);
        EXPECT_EQ(stopped.errors,
                  std::string("error: cannot write 'default_data.csv': ") + c.reason + "\n");
        EXPECT_EQ(stopped.numSections, 0);
        EXPECT_FALSE(stopped.anyCall);
    }
}

TEST(SuiteDriverDeathTest, StopsOnNullSuite) {
    EXPECT_DEATH(testSuite_run(NULL, NULL), "test_suite != NULL");
}

}  // namespace
