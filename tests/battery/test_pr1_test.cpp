// The battery against the complete store of tests/support: it must pass a
// right store on the built-in data and catch each of the store's faults with
// exactly the tests that the battery's algorithm traces to that fault, each
// with its reason line. The call traces are recorded in this process, so
// those tests run the battery here (PR1_FORK=no); the fault tables run it
// both ways, and the stores that take their process down only isolated.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "complete_store.h"
#include "files.h"
#include "scoped_env.h"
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

using Lines = std::vector<std::string>;

// The codes of reason lines "CODE: REASON".
CodeSet codesOf(const Lines& lines) {
    CodeSet codes;
    for (const std::string& line : lines) {
        codes.insert(line.substr(0, line.find(':')));
    }
    return codes;
}

std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// "CODE: REASON" for each of `codes`, with the same reason.
Lines sameReason(const std::vector<std::string>& codes, const std::string& reason) {
    Lines lines;
    for (const std::string& code : codes) {
        lines.push_back(code + ": " + reason);
    }
    return lines;
}

Lines operator+(Lines left, const Lines& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

const std::vector<std::string> EX2_AFTER_1 = {"PR1_EX2_2", "PR1_EX2_3", "PR1_EX2_4", "PR1_EX2_5",
                                              "PR1_EX2_6", "PR1_EX2_7", "PR1_EX2_8"};
const std::vector<std::string> EX3_AFTER_1 = {"PR1_EX3_2", "PR1_EX3_3", "PR1_EX3_4", "PR1_EX3_5",
                                              "PR1_EX3_6"};
const std::vector<std::string> EX3_ALL = [] {
    std::vector<std::string> all = {"PR1_EX3_1"};
    all.insert(all.end(), EX3_AFTER_1.begin(), EX3_AFTER_1.end());
    return all;
}();

// A run of the battery with its standard error.
struct BatteryRun {
    CodeSet failed;
    std::string errors;
    bool result;
};

// A data file in a fresh directory, a suite, and the store in its complete
// state before and after every test; the battery runs in this process unless
// a test says otherwise.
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

    // One whole run on a suite of its own, with its standard error.
    static BatteryRun runCapturing(const std::string& input) {
        tTestSuite run;
        testSuite_init(&run);
        testing::internal::CaptureStderr();
        bool result = run_pr1(&run, input.c_str());
        std::string errors = testing::internal::GetCapturedStderr();
        BatteryRun outcome{battery::failedCodes(run), errors, result};
        testSuite_free(&run);
        return outcome;
    }

    ScopedEnv inProcess{"PR1_FORK", "no"};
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
        // The exercise releases the store it set up.
        "api_freeData()",
        // Exercise 3: set-up, then tests 1 to 5; test 6 calls nothing.
        "csv_initEntry()", "csv_init()", "api_initData()", load,
        "csv_initEntry()", "csv_parseEntry(" + F6 + ", null)", "api_addDataEntry(" + F6 + ")",
        "api_findPerson(87654321K)", "csv_numFields()", "csv_freeEntry()", "csv_freeEntry()",
        "api_findPerson(00000000L)",
        "api_getPersonGeolocation(87654321K)", "csv_free()",
        "api_getPersonGeolocation(00000000L)",
        "api_removePerson(87654321K)", "api_getPersonGeolocation(87654321K)",
        // The closing release of the two result records, then of the store.
        "csv_freeEntry()", "csv_free()", "api_freeData()",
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

const std::string ADD_F5 = "api_addDataEntry(\"GEOLOCATION;87654321K;15/10/2021;...\")";
const std::string ADD_F6 = "api_addDataEntry(\"PERSON;87654321K;Jane;...\")";
const std::string REMOVE = "api_removePerson(\"87654321K\")";
const std::string QUERY_AFTER_REMOVE =
    "after " + REMOVE + ", api_getPersonGeolocation(\"87654321K\") answered E_SUCCESS";

struct FaultCase {
    int id;
    tStoreFault fault;
    Lines lines;  // the reason lines, in test order: one per test the fault fails
};

// Traced from the battery's algorithm.
const std::vector<FaultCase> FAULT_CASES = {
    {1,
     STORE_FAULT_WRONG_VERSION,
     {"PR1_EX1_1: api_version() answered \"ZAV KR 2021\", expected \"ZAV KR 20211\""}},
    // Exercise 2 fails everything after its set-up; exercise 3's set-up fails.
    {2, STORE_FAULT_INIT_FAILS,
     Lines{"PR1_EX2_1: api_initData answered E_NOT_IMPLEMENTED, expected E_SUCCESS"} +
         sameReason(EX2_AFTER_1, "not run: api_initData answered E_NOT_IMPLEMENTED in PR1_EX2_1") +
         sameReason(EX3_ALL, "not run: the set-up's api_initData answered E_NOT_IMPLEMENTED")},
    // Test 6 judges the status test 5 left: the removal's own "not found".
    {3,
     STORE_FAULT_REMOVE_NOT_FOUND,
     {"PR1_EX3_5: " + REMOVE + " answered E_PERSON_NOT_FOUND, expected E_SUCCESS"}},
    {4,
     STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS,
     {"PR1_EX3_5: " + QUERY_AFTER_REMOVE + ", expected E_PERSON_NOT_FOUND",
      "PR1_EX3_6: judges the status that PR1_EX3_5 left: " + QUERY_AFTER_REMOVE +
          ", expected E_PERSON_NOT_FOUND"}},
    // Test 8's fixture 5 is then welcome again before the store is emptied.
    {5,
     STORE_FAULT_GEOLOCATION_DUPLICATES,
     {"PR1_EX2_7: " + ADD_F5 + " answered E_SUCCESS the second time, expected E_DUPLICATED_ENTRY",
      "PR1_EX2_8: add 2 of 4 (before api_freeData): " + ADD_F5 +
          " answered E_SUCCESS, expected E_DUPLICATED_ENTRY"}},
    {6,
     STORE_FAULT_PERSON_DUPLICATES,
     {"PR1_EX2_6: api_addDataEntry(\"PERSON;68765432L;Jane;...\") answered E_SUCCESS the second "
      "time, expected E_DUPLICATED_ENTRY",
      "PR1_EX2_8: add 1 of 4 (before api_freeData): " + ADD_F6 +
          " answered E_SUCCESS, expected E_DUPLICATED_ENTRY"}},
    {7,
     STORE_FAULT_FIND_SIX_FIELDS,
     {"PR1_EX3_1: api_findPerson(\"87654321K\") answered E_SUCCESS with 6 fields, expected 7"}},
    {8,
     STORE_FAULT_SHORT_GEOLOCATION,
     {"PR1_EX2_5: " + ADD_F5 +
      " with 6 fields answered E_SUCCESS, expected E_INVALID_ENTRY_FORMAT"}},
    // The loads with reset initialise the store anew; only test 8 empties it
    // through api_freeData alone.
    {9,
     STORE_FAULT_FREE_KEEPS_DATA,
     {"PR1_EX2_8: add 3 of 4 (after api_freeData): " + ADD_F6 +
      " answered E_DUPLICATED_ENTRY, expected E_SUCCESS"}},
    // Test 8's last add; the loads' own free is followed by an init.
    {10,
     STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS,
     {"PR1_EX2_8: add 4 of 4 (after api_freeData): " + ADD_F5 +
      " answered E_INVALID_ENTRY_TYPE, expected E_SUCCESS"}},
    // Test 2 expects not found and passes.
    {11,
     STORE_FAULT_FIND_NOT_FOUND,
     {"PR1_EX3_1: api_findPerson(\"87654321K\") answered E_PERSON_NOT_FOUND, expected E_SUCCESS"}},
};

// The same tests fail with the same lines whether each exercise runs in a
// child of its own or all in this process.
TEST_F(BatteryCompleteStore, EachFaultFailsExactlyItsTestsWithTheirReasons) {
    for (const char* fork : {"no", "yes"}) {
        ScopedEnv mode("PR1_FORK", fork);
        for (const FaultCase& c : FAULT_CASES) {
            SCOPED_TRACE(std::string("PR1_FORK=") + fork + ", case " + std::to_string(c.id) + ": " +
                         completeStore_faultName(c.fault));
            completeStore_reset();
            completeStore_setFault(c.fault);

            BatteryRun run = runCapturing(dataFile);

            EXPECT_EQ(run.failed, codesOf(c.lines));
            EXPECT_EQ(run.errors, joined(c.lines));
            EXPECT_FALSE(run.result);
        }
    }
}

TEST_F(BatteryCompleteStore, ReasonsStayInTheSuiteAsChecks) {
    completeStore_setFault(STORE_FAULT_FIND_SIX_FIELDS);
    testing::internal::CaptureStderr();
    run_pr1(&suite, dataFile.c_str());
    testing::internal::GetCapturedStderr();

    const tTest* found = testSuite_getTest(&suite, "PR1", "PR1_EX3_1");
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->reason,
                 "api_findPerson(\"87654321K\") answered E_SUCCESS with 6 fields, expected 7");
    EXPECT_EQ(found->failure, TEST_FAILURE_CHECK);
    const tTest* passed = testSuite_getTest(&suite, "PR1", "PR1_EX3_2");
    EXPECT_EQ(passed->reason, nullptr);
    EXPECT_EQ(passed->failure, TEST_FAILURE_NONE);
}

// ---- Stores that take their process down ----

struct CrashCase {
    int id;
    tStoreFault fault;
    const char* timeout;  // PR1_TIMEOUT, or NULL for the default
    Lines lines;
    std::string output;  // what the store printed, before anything else
};

Lines endedAt(const std::string& code, const std::string& reason,
              const std::vector<std::string>& later) {
    return Lines{code + ": " + reason} +
           sameReason(later, "not run: " + code + " ended its process");
}

// What the store prints on every add of a whole run, in order.
std::string printedAdds() {
    const std::vector<std::string> load = {"PERSON",      "PERSON",      "GEOLOCATION",
                                           "GEOLOCATION", "GEOLOCATION", "GEOLOCATION"};
    std::vector<std::string> adds = load;
    // Exercise 2: tests 3 to 5 add once, 6 and 7 twice, 8 four times.
    for (const char* type :
         {"INVALID_TYPE", "PERSON", "GEOLOCATION", "PERSON", "PERSON", "GEOLOCATION", "GEOLOCATION",
          "PERSON", "GEOLOCATION", "PERSON", "GEOLOCATION"}) {
        adds.push_back(type);
    }
    // Exercise 3: its load, then test 1's add.
    adds.insert(adds.end(), load.begin(), load.end());
    adds.push_back("PERSON");
    std::string text;
    for (const std::string& type : adds) {
        text += "store: add " + type + "\n";
    }
    return text;
}

const std::vector<CrashCase> CRASH_CASES = {
    // The second add of fixture 4 is the first duplicate person; exercise 3's
    // first add of fixture 6 is another.
    {1, STORE_FAULT_CRASH_ON_DUPLICATE_PERSON, NULL,
     endedAt("PR1_EX2_6", "crashed with signal 11 (Segmentation fault)",
             {"PR1_EX2_7", "PR1_EX2_8"}) +
         endedAt("PR1_EX3_1", "crashed with signal 11 (Segmentation fault)", EX3_AFTER_1),
     ""},
    {2, STORE_FAULT_ABORT_IN_FIND, NULL,
     endedAt("PR1_EX3_1", "crashed with signal 6 (Aborted)", EX3_AFTER_1), ""},
    {3, STORE_FAULT_HANG_IN_GEOLOCATION, "1",
     endedAt("PR1_EX3_3", "did not finish within 1 s", {"PR1_EX3_4", "PR1_EX3_5", "PR1_EX3_6"}),
     ""},
    {4, STORE_FAULT_EXIT_ZERO_IN_REMOVE, NULL,
     endedAt("PR1_EX3_5", "the library ended the process with exit status 0", {"PR1_EX3_6"}), ""},
    {5, STORE_FAULT_EXIT_THREE_IN_REMOVE, NULL,
     endedAt("PR1_EX3_5", "the library ended the process with exit status 3", {"PR1_EX3_6"}), ""},
    // Exercise 3's set-up opens no test: its crash is charged to the first.
    {6, STORE_FAULT_RECURSE_IN_INIT, NULL,
     endedAt("PR1_EX2_1", "crashed with signal 11 (Segmentation fault)", EX2_AFTER_1) +
         endedAt("PR1_EX3_1", "crashed with signal 11 (Segmentation fault)", EX3_AFTER_1),
     ""},
    {7, STORE_FAULT_PRINT_THEN_CRASH, NULL,
     endedAt("PR1_EX3_1", "crashed with signal 11 (Segmentation fault)", EX3_AFTER_1),
     "store: looking for 87654321K\n"},
    {8, STORE_FAULT_PRINT_ON_ADD, NULL, {}, printedAdds()},
};

TEST_F(BatteryCompleteStore, CrashingStoresEndOneExerciseNeverTheRun) {
    ScopedEnv isolated("PR1_FORK", "yes");
    for (const CrashCase& c : CRASH_CASES) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + completeStore_faultName(c.fault));
        ScopedEnv timeout("PR1_TIMEOUT",
                          c.timeout != NULL ? std::optional<std::string>(c.timeout) : std::nullopt);
        completeStore_reset();
        completeStore_setFault(c.fault);
        tTestSuite run;
        testSuite_init(&run);

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool result = run_pr1(&run, dataFile.c_str());
        std::string errors = testing::internal::GetCapturedStderr();
        std::string output = testing::internal::GetCapturedStdout();

        EXPECT_EQ(battery::failedCodes(run), codesOf(c.lines));
        EXPECT_EQ(errors, joined(c.lines));
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(result, c.lines.empty());
        for (const std::string& code : codesOf(c.lines)) {
            const tTest* test = testSuite_getTest(&run, "PR1", code.c_str());
            EXPECT_EQ(test->failure, TEST_FAILURE_PROCESS) << code;
        }
        testSuite_free(&run);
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

        testing::internal::CaptureStderr();
        bool ex1 = run_pr1_ex1(section, dataFile.c_str());
        bool ex2 = run_pr1_ex2(section, dataFile.c_str());
        bool ex3 = run_pr1_ex3(section, dataFile.c_str());

        testing::internal::GetCapturedStderr();
        auto failsIn = [&](const std::string& prefix) {
            for (const std::string& code : codesOf(c.lines)) {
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
    const char* shown;  // as the reason line quotes it
};

TEST_F(BatteryCompleteStore, VersionMustMatchByteForByte) {
    const std::vector<VersionCase> cases = {
        {1, "ZAV KR 2021", "\"ZAV KR 2021\""},      // a prefix
        {2, "ZAV KR 20211 ", "\"ZAV KR 20211 \""},  // a trailing blank
        {3, "ZAV KR 20212", "\"ZAV KR 20212\""},    // the last byte
        {4, "zav kr 20211", "\"zav kr 20211\""},    // letter case
        {5, "ZAV  KR 20211", "\"ZAV  KR 20211\""},  // a doubled blank
        {6, "", "\"\""},
        // Unprintable bytes are escaped, so the line stays one line.
        {7, "ZAV KR\n20211\t\"\\\x01\xC3\xA9", "\"ZAV KR\\n20211\\t\\\"\\\\\\x01\\xC3\\xA9\""},
        {8, NULL, "NULL"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        completeStore_reset();
        completeStore_setFault(STORE_FAULT_WRONG_VERSION);
        completeStore_setWrongVersion(c.text);

        BatteryRun run = runCapturing(dataFile);

        EXPECT_EQ(run.failed, CodeSet{"PR1_EX1_1"});
        EXPECT_EQ(run.errors, std::string("PR1_EX1_1: api_version() answered ") + c.shown +
                                  ", expected \"ZAV KR 20211\"\n");
    }
}

// A version text of any length gives a line of bounded length that says how
// long the text was.
TEST_F(BatteryCompleteStore, LongVersionIsCutInItsReason) {
    const std::string longVersion(5000, 'V');
    completeStore_setFault(STORE_FAULT_WRONG_VERSION);
    completeStore_setWrongVersion(longVersion.c_str());

    BatteryRun run = runCapturing(dataFile);

    EXPECT_EQ(run.errors, "PR1_EX1_1: api_version() answered \"" + std::string(100, 'V') +
                              "\"... (5000 bytes), expected \"ZAV KR 20211\"\n");
}

// ---- Data files ----

struct DataFileCase {
    int id;
    const char* name;
    bool exists;
    std::string content;
    Lines lines;    // with PATH for the data file's name
    int freeCalls;  // test 8's api_freeData, once it gets that far, and each exercise's release
};

std::string withPath(std::string line, const std::string& path) {
    size_t at = line.find("PATH");
    if (at != std::string::npos) {
        line.replace(at, 4, path);
    }
    return line;
}

TEST_F(BatteryCompleteStore, DataFileDecidesTheLoadingTests) {
    const std::string firstAdd = "PR1_EX2_8: add 1 of 4 (before api_freeData): " + ADD_F6 +
                                 " answered E_SUCCESS, expected E_DUPLICATED_ENTRY";
    const std::vector<DataFileCase> cases = {
        // Without "87654321K", test 8's first add is welcome: it ends there.
        {1,
         "without the person",
         true,
         "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995\n"
         "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n"
         "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697\n",
         {firstAdd},
         2},
        {2, "missing", false, "",
         Lines{"PR1_EX2_2: api_loadData(\"PATH\") answered E_FILE_NOT_FOUND, expected E_SUCCESS",
               firstAdd} +
             sameReason(EX3_ALL,
                        "not run: the set-up's api_loadData(\"PATH\") answered E_FILE_NOT_FOUND"),
         2},
        {3, "empty", true, "", {firstAdd}, 2},
        // The load stops at the bad last line, but what came before stays:
        // exercise 2 goes on over it, exercise 3 stops.
        {4, "bad last line", true, std::string(battery::DEFAULT_DATA) + "PERSON;12345678Z;Short\n",
         Lines{"PR1_EX2_2: api_loadData(\"PATH\") answered E_INVALID_ENTRY_FORMAT, expected "
               "E_SUCCESS"} +
             sameReason(EX3_ALL,
                        "not run: the set-up's api_loadData(\"PATH\") answered "
                        "E_INVALID_ENTRY_FORMAT"),
         3},
    };
    for (const DataFileCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        completeStore_reset();
        std::string path = (directory.root() / ("case" + std::to_string(c.id) + ".csv")).string();
        if (c.exists) {
            writeFile(path, c.content);
        }
        callTrace_clear();

        BatteryRun run = runCapturing(path);

        Lines lines;
        for (const std::string& line : c.lines) {
            lines.push_back(withPath(line, path));
        }
        EXPECT_EQ(run.failed, codesOf(lines));
        EXPECT_EQ(run.errors, joined(lines));
        EXPECT_FALSE(run.result);
        EXPECT_EQ(callTrace_count("api_freeData"), c.freeCalls);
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
