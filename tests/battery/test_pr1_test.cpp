// The battery against the complete store of tests/support: it must pass a
// right store on the built-in data and catch each of the store's faults with
// exactly the tests that the battery's algorithm traces to that fault.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "complete_store.h"
#include "files.h"
#include "test.h"
#include "test_pr1.h"

namespace {

using battery::CodeSet;
using Calls = std::vector<std::string>;

const std::string F1 = "68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";
const std::string F2 = "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500";
const std::string F3 = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment";
const std::string F4 = "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";
const std::string F5 = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698";
const std::string F6 = "PERSON;87654321K;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";

const CodeSet EX3_CODES = {"PR1_EX3_1", "PR1_EX3_2", "PR1_EX3_3",
                           "PR1_EX3_4", "PR1_EX3_5", "PR1_EX3_6"};

CodeSet join(CodeSet left, const CodeSet& right) {
    left.insert(right.begin(), right.end());
    return left;
}

// A data file in a fresh directory, a suite, and the store in its complete
// state before and after every test.
class BatteryCompleteStore : public testing::Test {
protected:
    void SetUp() override {
        completeStore_reset();
        dataFile = (directory.root() / "data.csv").string();
        writeFile(dataFile, battery::DEFAULT_DATA);
        testSuite_init(&suite);
        callTrace_clear();
    }
    void TearDown() override {
        testSuite_free(&suite);
        completeStore_reset();
    }

    // The failed tests of one whole run, checking the codes and order.
    CodeSet runBattery(const std::string& input, bool* result = NULL) {
        bool ok = run_pr1(&suite, input.c_str());
        if (result != NULL) {
            *result = ok;
        }
        return battery::failedCodes(suite);
    }

    TempDir directory;
    std::string dataFile;
    tTestSuite suite;
};

TEST_F(BatteryCompleteStore, PassesEveryTestOnTheBuiltInData) {
    bool result = false;
    EXPECT_EQ(runBattery(dataFile, &result), CodeSet{});
    EXPECT_TRUE(result);
}

TEST_F(BatteryCompleteStore, MakesTheDescribedCallsInOrder) {
    run_pr1(&suite, dataFile.c_str());

    const std::string load = "api_loadData(" + dataFile + ", true)";
    const std::string F1typed = "INVALID_TYPE;" + F1;
    // Unformatted: the calls are grouped by battery step, one step a line,
    // where the formatter would put every call on a line of its own.
    // clang-format off
    Calls expected = {
        // Exercise 2.
        "api_initData()", load,
        "csv_initEntry()", "csv_parseEntry(" + F1 + ", INVALID_TYPE)",
        "api_addDataEntry(" + F1typed + ")", "csv_freeEntry()",
        "csv_initEntry()", "csv_parseEntry(" + F2 + ", null)", "api_addDataEntry(" + F2 + ")", "csv_freeEntry()",
        "csv_initEntry()", "csv_parseEntry(" + F3 + ", null)", "api_addDataEntry(" + F3 + ")", "csv_freeEntry()",
        "csv_initEntry()", "csv_parseEntry(" + F4 + ", null)",
        "api_addDataEntry(" + F4 + ")", "api_addDataEntry(" + F4 + ")", "csv_freeEntry()",
        "csv_initEntry()", "csv_parseEntry(" + F5 + ", null)",
        "api_addDataEntry(" + F5 + ")", "api_addDataEntry(" + F5 + ")", "csv_freeEntry()",
        "csv_initEntry()", "csv_parseEntry(" + F6 + ", null)",
        "csv_initEntry()", "csv_parseEntry(" + F5 + ", null)",
        "api_addDataEntry(" + F6 + ")", "api_addDataEntry(" + F5 + ")", "api_freeData()",
        "api_addDataEntry(" + F6 + ")", "api_addDataEntry(" + F5 + ")",
        "csv_freeEntry()", "csv_freeEntry()",
        // Exercise 3: set-up, then tests 1 to 5; test 6 calls nothing.
        "csv_initEntry()", "csv_init()", "api_initData()", load,
        "csv_initEntry()", "csv_parseEntry(" + F6 + ", null)", "api_addDataEntry(" + F6 + ")",
        "api_findPerson(87654321K)", "csv_numFields()", "csv_freeEntry()", "csv_freeEntry()",
        "api_findPerson(00000000L)",
        "api_getPersonGeolocation(87654321K)", "csv_free()",
        "api_getPersonGeolocation(00000000L)",
        "api_removePerson(87654321K)", "api_getPersonGeolocation(87654321K)",
        // The closing release of the two result records.
        "csv_freeEntry()", "csv_free()",
    };
    // clang-format on
    EXPECT_EQ(callTrace_calls(), expected);
}

// The fixtures' address must not collide with the built-in data's two, or a
// store matching persons by e-mail would pass by accident.
TEST_F(BatteryCompleteStore, FixtureAddressDiffersFromTheBuiltInOnes) {
    const std::string fixtureAddress = "jdoe@example.org";
    for (const std::string& fixture : {F1, F2, F4, F6}) {
        EXPECT_NE(fixture.find(";" + fixtureAddress + ";"), std::string::npos) << fixture;
    }
    const std::string data = test_data_str;
    EXPECT_EQ(data.find(fixtureAddress), std::string::npos);
    EXPECT_NE(data.find(";john.smith@example.com;"), std::string::npos);
    EXPECT_NE(data.find(";jane.doe@example.com;"), std::string::npos);
}

// ---- Faulty stores ----

struct FaultCase {
    int id;
    tStoreFault fault;
    CodeSet failing;  // traced from the battery's algorithm
};

const std::vector<FaultCase> FAULT_CASES = {
    {1, STORE_FAULT_WRONG_VERSION, {"PR1_EX1_1"}},
    // Exercise 2 fails everything through fail_all; exercise 3's set-up fails.
    {2, STORE_FAULT_INIT_FAILS,
     join({"PR1_EX2_1", "PR1_EX2_2", "PR1_EX2_3", "PR1_EX2_4", "PR1_EX2_5", "PR1_EX2_6",
           "PR1_EX2_7", "PR1_EX2_8"},
          EX3_CODES)},
    // Test 6 judges the status test 5 left: the removal's own "not found".
    {3, STORE_FAULT_REMOVE_NOT_FOUND, {"PR1_EX3_5"}},
    {4, STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS, {"PR1_EX3_5", "PR1_EX3_6"}},
    // Test 8's fixture 5 is then welcome again before the store is emptied.
    {5, STORE_FAULT_GEOLOCATION_DUPLICATES, {"PR1_EX2_7", "PR1_EX2_8"}},
    {6, STORE_FAULT_PERSON_DUPLICATES, {"PR1_EX2_6", "PR1_EX2_8"}},
    {7, STORE_FAULT_FIND_SIX_FIELDS, {"PR1_EX3_1"}},
    {8, STORE_FAULT_SHORT_GEOLOCATION, {"PR1_EX2_5"}},
    // The loads with reset initialise the store anew; only test 8 empties it
    // through api_freeData alone.
    {9, STORE_FAULT_FREE_KEEPS_DATA, {"PR1_EX2_8"}},
    // Test 8's last add; the loads' own free is followed by an init.
    {10, STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS, {"PR1_EX2_8"}},
    // Test 2 expects not found and passes.
    {11, STORE_FAULT_FIND_NOT_FOUND, {"PR1_EX3_1"}},
};

TEST_F(BatteryCompleteStore, EachFaultFailsExactlyItsTests) {
    for (const FaultCase& c : FAULT_CASES) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + completeStore_faultName(c.fault));
        completeStore_reset();
        completeStore_setFault(c.fault);
        tTestSuite faulty;
        testSuite_init(&faulty);

        bool result = run_pr1(&faulty, dataFile.c_str());

        EXPECT_EQ(battery::failedCodes(faulty), c.failing);
        EXPECT_FALSE(result);
        testSuite_free(&faulty);
    }
}

// Each exercise answers whether all of its own tests passed, whatever the
// others gave.
TEST_F(BatteryCompleteStore, EachExerciseAnswersForItsOwnTests) {
    for (const FaultCase& c : FAULT_CASES) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + completeStore_faultName(c.fault));
        completeStore_reset();
        completeStore_setFault(c.fault);
        tTestSuite faulty;
        testSuite_init(&faulty);
        testSuite_addSection(&faulty, "PR1", "Tests for PR1 exercices");
        tTestSection* section = testSuite_getSection(&faulty, "PR1");

        bool ex1 = run_pr1_ex1(section, dataFile.c_str());
        bool ex2 = run_pr1_ex2(section, dataFile.c_str());
        bool ex3 = run_pr1_ex3(section, dataFile.c_str());

        auto failsIn = [&](const std::string& prefix) {
            for (const std::string& code : c.failing) {
                if (code.compare(0, prefix.size(), prefix) == 0) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_EQ(ex1, !failsIn("PR1_EX1_"));
        EXPECT_EQ(ex2, !failsIn("PR1_EX2_"));
        EXPECT_EQ(ex3, !failsIn("PR1_EX3_"));
        testSuite_free(&faulty);
    }
}

TEST_F(BatteryCompleteStore, FailedSetUpStillParsesExerciseTwoFixturesOnly) {
    completeStore_setFault(STORE_FAULT_INIT_FAILS);

    run_pr1(&suite, dataFile.c_str());

    EXPECT_EQ(callTrace_callsStartingWith("api_"), (Calls{"api_initData()", "api_initData()"}));
    EXPECT_EQ(callTrace_count("csv_parseEntry"), 7);
    // Seven fixture releases, then exercise 3's closing release of `person`.
    EXPECT_EQ(callTrace_count("csv_freeEntry"), 8);
    // Exercise 3 makes only its own set-up, then releases its result records.
    const Calls& calls = callTrace_calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(Calls(calls.end() - 5, calls.end()),
              (Calls{"csv_initEntry()", "csv_init()", "api_initData()", "csv_freeEntry()",
                     "csv_free()"}));
}

// ---- Version text ----

struct VersionCase {
    int id;
    const char* text;
};

TEST_F(BatteryCompleteStore, VersionMustMatchByteForByte) {
    const std::vector<VersionCase> cases = {
        {1, "ZAV KR 2021"},    // a prefix
        {2, "ZAV KR 20211 "},  // a trailing blank
        {3, "ZAV KR 20212"},   // the last byte
        {4, "zav kr 20211"},   // letter case
        {5, "ZAV  KR 20211"},  // a doubled blank
        {6, ""},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        completeStore_reset();
        completeStore_setFault(STORE_FAULT_WRONG_VERSION);
        completeStore_setWrongVersion(c.text);
        tTestSuite faulty;
        testSuite_init(&faulty);

        run_pr1(&faulty, dataFile.c_str());

        EXPECT_EQ(battery::failedCodes(faulty), CodeSet{"PR1_EX1_1"});
        testSuite_free(&faulty);
    }
}

// ---- Data files ----

struct DataFileCase {
    int id;
    const char* name;
    bool exists;
    std::string content;
    CodeSet failing;
    int freeCalls;  // direct api_freeData calls: test 8's, once it gets that far
};

TEST_F(BatteryCompleteStore, DataFileDecidesTheLoadingTests) {
    const std::vector<DataFileCase> cases = {
        // Without "87654321K", test 8's first add is welcome: it ends there.
        {1,
         "without the person",
         true,
         "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995\n"
         "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n"
         "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697\n",
         {"PR1_EX2_8"},
         0},
        {2, "missing", false, "", join({"PR1_EX2_2", "PR1_EX2_8"}, EX3_CODES), 0},
        {3, "empty", true, "", {"PR1_EX2_8"}, 0},
        // The load stops at the bad last line, but what came before stays:
        // exercise 2 goes on over it, exercise 3 stops.
        {4, "bad last line", true, std::string(battery::DEFAULT_DATA) + "PERSON;12345678Z;Short\n",
         join({"PR1_EX2_2"}, EX3_CODES), 1},
    };
    for (const DataFileCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        completeStore_reset();
        std::string path = (directory.root() / ("case" + std::to_string(c.id) + ".csv")).string();
        if (c.exists) {
            writeFile(path, c.content);
        }
        tTestSuite run;
        testSuite_init(&run);
        callTrace_clear();

        bool result = run_pr1(&run, path.c_str());

        EXPECT_EQ(battery::failedCodes(run), c.failing);
        EXPECT_FALSE(result);
        EXPECT_EQ(callTrace_count("api_freeData"), c.freeCalls);
        testSuite_free(&run);
    }
}

TEST_F(BatteryCompleteStore, MissingDataFileLeavesExerciseThreeUnparsed) {
    std::string missing = (directory.root() / "missing.csv").string();

    run_pr1(&suite, missing.c_str());

    // Exercise 2's seven fixture lines and nothing of exercise 3.
    EXPECT_EQ(callTrace_count("csv_parseEntry"), 7);
    EXPECT_EQ(callTrace_count("api_findPerson"), 0);
    EXPECT_EQ(callTrace_count("api_loadData"), 2);
}

}  // namespace
