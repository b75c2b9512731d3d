// The battery over the library of this system, whose six store operations
// are placeholders answering E_NOT_IMPLEMENTED.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "test_pr1.h"

namespace {

using battery::CodeSet;
using Calls = std::vector<std::string>;

// The lines exercise 2 parses even when api_initData fails, in order. Each
// call stays on one line, as the trace writes it.
// clang-format off
const Calls EX2_PARSES = {
    "csv_parseEntry(68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995, INVALID_TYPE)",
    "csv_parseEntry(PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500, null)",
    "csv_parseEntry(GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment, null)",
    "csv_parseEntry(PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995, null)",
    "csv_parseEntry(GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698, null)",
    "csv_parseEntry(PERSON;87654321K;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995, null)",
    "csv_parseEntry(GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698, null)",
};
// clang-format on

class BatteryPlaceholders : public testing::Test {
protected:
    void SetUp() override {
        testSuite_init(&suite);
        testSuite_addSection(&suite, "PR1", "Tests for PR1 exercices");
        callTrace_clear();
    }
    void TearDown() override { testSuite_free(&suite); }

    tTestSection* section() { return testSuite_getSection(&suite, "PR1"); }

    tTestSuite suite;
};

// What each of the fourteen failing tests waited for.
std::string defaultRunReasons() {
    std::string lines = "PR1_EX2_1: api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS\n";
    for (int test = 2; test <= 8; test++) {
        lines += "PR1_EX2_" + std::to_string(test) +
                 ": not run: api_initData answered E_NOT_IMPLEMENTED in PR1_EX2_1\n";
    }
    for (int test = 1; test <= 6; test++) {
        lines += "PR1_EX3_" + std::to_string(test) +
                 ": not run: the set-up's api_initData answered E_NOT_IMPLEMENTED\n";
    }
    return lines;
}

// In a store host or in this process, the same results and lines; the call
// trace in memory sees only what runs in this process.
TEST(BatteryPlaceholdersRun, PassesOnlyTheVersionTest) {
    for (bool isolated : {false, true}) {
        SCOPED_TRACE(isolated ? "in a store host" : "in process");
        tTestSuite suite;
        testSuite_init(&suite);
        callTrace_clear();

        testing::internal::CaptureStderr();
        EXPECT_FALSE(run_pr1(&suite, "no_such_file.csv",
                             isolated ? battery::hosted() : battery::inProcess()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), defaultRunReasons());

        CodeSet expected = battery::allCodes();
        expected.erase("PR1_EX1_1");
        EXPECT_EQ(battery::failedCodes(suite), expected);
        // One set-up per exercise and nothing else: the load is never
        // reached, and a store whose set-up failed is not released.
        EXPECT_EQ(callTrace_callsStartingWith("api_"),
                  isolated ? Calls{} : (Calls{"api_initData()", "api_initData()"}));
        testSuite_free(&suite);
    }
}

TEST_F(BatteryPlaceholders, ExerciseTwoStillParsesAndFreesEveryFixture) {
    EXPECT_FALSE(run_pr1_ex2(section(), "default_data.csv"));

    EXPECT_EQ(callTrace_callsStartingWith("api_"), Calls{"api_initData()"});
    EXPECT_EQ(callTrace_callsStartingWith("csv_parseEntry"), EX2_PARSES);
    EXPECT_EQ(callTrace_count("csv_initEntry"), 7);
    EXPECT_EQ(callTrace_count("csv_freeEntry"), 7);
    ASSERT_EQ(section()->numTests, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(section()->tests[i].result, TEST_FAILED) << section()->tests[i].code;
    }
}

TEST_F(BatteryPlaceholders, ExerciseThreeParsesNothingAfterAFailedSetUp) {
    EXPECT_FALSE(run_pr1_ex3(section(), "default_data.csv"));

    // The result records are made empty before the set-up is tried and
    // released, still empty, at the end.
    EXPECT_EQ(callTrace_calls(), (Calls{"csv_initEntry()", "csv_init()", "api_initData()",
                                        "csv_freeEntry()", "csv_free()"}));
    ASSERT_EQ(section()->numTests, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(section()->tests[i].result, TEST_FAILED) << section()->tests[i].code;
    }
}

TEST_F(BatteryPlaceholders, ExerciseOnePassesOnTheLibraryVersion) {
    EXPECT_TRUE(run_pr1_ex1(section(), NULL));

    ASSERT_EQ(section()->numTests, 1);
    EXPECT_STREQ(section()->tests[0].code, "PR1_EX1_1");
    EXPECT_EQ(section()->tests[0].result, TEST_PASSED);
    EXPECT_TRUE(callTrace_calls().empty());
}

TEST(BatteryDeathTest, RunStopsOnNullSuite) {
    EXPECT_DEATH(run_pr1(NULL, "default_data.csv"), "test_suite != NULL");
}

}  // namespace
