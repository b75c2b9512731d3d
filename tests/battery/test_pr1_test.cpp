// The battery against the complete store of tests/support: it must pass a
// right store on the built-in data and catch each of the store's faults with
// exactly the tests that the battery's algorithm traces to that fault, each
// with its reason line. The battery runs in this process unless a test says
// otherwise; the fault tables run it in every way there is (in process, in
// a forked store host, in the scripted host started as a program), the
// stores that take their process down only in hosts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "battery_helpers.h"
#include "call_trace.h"
#include "complete_store.h"
#include "files.h"
#include "host/protocol.h"
#include "memory/sanitizer.h"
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

// A test failed by its store's process ending: the one that was running
// failed with the process, and each one after it in the exercise never ran.
void expectEndedWithItsProcess(const tTest* test) {
    bool notRun = std::string(test->reason).rfind("not run: ", 0) == 0;
    EXPECT_EQ(test->failure, notRun ? TEST_FAILURE_NOT_RUN : TEST_FAILURE_PROCESS) << test->code;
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

std::string withPath(std::string line, const std::string& path) {
    size_t at = line.find("PATH");
    if (at != std::string::npos) {
        line.replace(at, 4, path);
    }
    return line;
}

Lines operator+(Lines left, const Lines& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

const std::vector<std::string> EX2_AFTER_1 = {"PR1_EX2_2", "PR1_EX2_3", "PR1_EX2_4", "PR1_EX2_5",
                                              "PR1_EX2_6", "PR1_EX2_7", "PR1_EX2_8"};
const std::vector<std::string> EX2_AFTER_2 = {"PR1_EX2_3", "PR1_EX2_4", "PR1_EX2_5",
                                              "PR1_EX2_6", "PR1_EX2_7", "PR1_EX2_8"};
const std::vector<std::string> EX2_AFTER_3 = {"PR1_EX2_4", "PR1_EX2_5", "PR1_EX2_6", "PR1_EX2_7",
                                              "PR1_EX2_8"};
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

// The ways the library can be reached, each with a name for test output.
struct Way {
    const char* name;
    tRunSettings settings;
};

const std::vector<Way>& everyWay() {
    static const std::vector<Way> ways = {
        {"in process", battery::inProcess()},
        {"forked store host", battery::hosted()},
        {"store host program", battery::hosted(SCRIPTED_HOST_PATH)},
    };
    return ways;
}

// The fault selected in this process, and in a store host started as a
// program, which reads it from the environment.
class FaultEverywhere {
public:
    explicit FaultEverywhere(tStoreFault fault)
        : variable_("TEST_STORE_FAULT", std::string(completeStore_faultId(fault))) {
        completeStore_reset();
        completeStore_setFault(fault);
    }

private:
    ScopedEnv variable_;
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
    CodeSet runBattery(const std::string& input, bool* result = NULL,
                       const tRunSettings& settings = battery::inProcess()) {
        bool ok = run_pr1(&suite, input.c_str(), settings);
        if (result != NULL) {
            *result = ok;
        }
        return battery::failedCodes(suite);
    }

    // One whole run on a suite of its own, with its standard error.
    static BatteryRun runCapturing(const std::string& input,
                                   const tRunSettings& settings = battery::inProcess()) {
        tTestSuite run;
        testSuite_init(&run);
        testing::internal::CaptureStderr();
        bool result = run_pr1(&run, input.c_str(), settings);
        std::string errors = testing::internal::GetCapturedStderr();
        BatteryRun outcome{battery::failedCodes(run), errors, result};
        testSuite_free(&run);
        return outcome;
    }

    Calls describedCalls() const;

    TempDir directory;
    std::string dataFile;
    tTestSuite suite;
};

TEST_F(BatteryCompleteStore, PassesEveryTestOnTheBuiltInData) {
    for (const Way& way : everyWay()) {
        SCOPED_TRACE(way.name);
        BatteryRun run = runCapturing(dataFile, way.settings);
        EXPECT_EQ(run.failed, CodeSet{});
        EXPECT_EQ(run.errors, "");
        EXPECT_TRUE(run.result);
    }
}

// Wherever the library runs, it gets the same calls in the same order: the
// trace file collects those of every process.
TEST_F(BatteryCompleteStore, MakesTheDescribedCallsInOrder) {
    const std::string traceFile = (directory.root() / "calls").string();
    for (const Way& way : everyWay()) {
        SCOPED_TRACE(way.name);
        remove(traceFile.c_str());
        ScopedEnv programTrace("CALL_TRACE_FILE", traceFile);
        callTrace_toFile(traceFile);
        tTestSuite run;
        testSuite_init(&run);

        run_pr1(&run, dataFile.c_str(), way.settings);

        callTrace_toFile("");
        testSuite_free(&run);
        EXPECT_EQ(callTrace_fromFile(traceFile), describedCalls());
    }
}

TEST_F(BatteryCompleteStore, TracesTheCallsOfThisProcessInMemory) {
    run_pr1(&suite, dataFile.c_str(), battery::inProcess());

    EXPECT_EQ(callTrace_calls(), describedCalls());
}

// The calls of a run over the complete store and the built-in data.
Calls BatteryCompleteStore::describedCalls() const {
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
    return expected;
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

// The same tests fail with the same lines wherever the library runs.
TEST_F(BatteryCompleteStore, EachFaultFailsExactlyItsTestsWithTheirReasons) {
    for (const Way& way : everyWay()) {
        for (const FaultCase& c : FAULT_CASES) {
            // Only this process can give the store another version text.
            if (c.fault == STORE_FAULT_WRONG_VERSION && way.settings.store_host != NULL) {
                continue;
            }
            SCOPED_TRACE(std::string(way.name) + ", case " + std::to_string(c.id) + ": " +
                         completeStore_faultName(c.fault));
            FaultEverywhere fault(c.fault);

            BatteryRun run = runCapturing(dataFile, way.settings);

            EXPECT_EQ(run.failed, codesOf(c.lines));
            EXPECT_EQ(run.errors, joined(c.lines));
            EXPECT_FALSE(run.result);
        }
    }
}

TEST_F(BatteryCompleteStore, ReasonsStayInTheSuiteAsChecks) {
    completeStore_setFault(STORE_FAULT_FIND_SIX_FIELDS);
    testing::internal::CaptureStderr();
    run_pr1(&suite, dataFile.c_str(), battery::inProcess());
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
    std::string output;   // what the store printed, before anything else
    Lines warnings = {};  // below the lines: what the run adds of the store's end or output
};

// The warning of a crash that an earlier memory error may have caused.
std::string memoryHint(const std::string& crash) {
    return "warning: " + crash +
           " can come from an earlier memory error of the store's, which the C library found "
           "or its own code ran into; cmake --workflow --preset check shows where it happened";
}

// The warning of a store that printed `output`.
std::string printedWarning(const std::string& output) {
    return "warning: the store wrote " + std::to_string(output.size()) +
           " bytes to standard output; they stand above the report";
}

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

const std::string SEGV = "crashed with signal 11 (Segmentation fault)";
const std::string FIND = "api_findPerson(\"87654321K\")";
const std::string QUERY = "api_getPersonGeolocation(\"87654321K\")";

// What a store's exit(86) is: a sanitizer's stop only in a sanitizer build.
std::string exit86(const std::string& call) {
    return sanitizer_active() ? "a sanitizer stopped the process (exit status 86) during " + call +
                                    "; its report is above"
                              : "the library ended the process with exit status 86 during " + call;
}

const std::vector<CrashCase> CRASH_CASES = {
    // The second add of fixture 4 is the first duplicate person; exercise 3's
    // first add of fixture 6 is another.
    {1, STORE_FAULT_CRASH_ON_DUPLICATE_PERSON, NULL,
     endedAt("PR1_EX2_6",
             SEGV + " during api_addDataEntry(\"PERSON;68765432L;Jane;...\") the second time",
             {"PR1_EX2_7", "PR1_EX2_8"}) +
         endedAt("PR1_EX3_1", SEGV + " during " + ADD_F6, EX3_AFTER_1),
     ""},
    // The C library aborts where it finds its heap damaged: a hint says so.
    {2,
     STORE_FAULT_ABORT_IN_FIND,
     NULL,
     endedAt("PR1_EX3_1", "crashed with signal 6 (Aborted) during " + FIND, EX3_AFTER_1),
     "",
     {memoryHint("crashed with signal 6 (Aborted) during " + FIND)}},
    {3, STORE_FAULT_HANG_IN_GEOLOCATION, "1",
     endedAt("PR1_EX3_3", "did not finish within 1 s during " + QUERY,
             {"PR1_EX3_4", "PR1_EX3_5", "PR1_EX3_6"}),
     ""},
    {4, STORE_FAULT_EXIT_ZERO_IN_REMOVE, NULL,
     endedAt("PR1_EX3_5", "the library ended the process with exit status 0 during " + REMOVE,
             {"PR1_EX3_6"}),
     ""},
    {5, STORE_FAULT_EXIT_THREE_IN_REMOVE, NULL,
     endedAt("PR1_EX3_5", "the library ended the process with exit status 3 during " + REMOVE,
             {"PR1_EX3_6"}),
     ""},
    // Exercise 3's set-up opens no test: its crash is charged to the first.
    {6, STORE_FAULT_RECURSE_IN_INIT, NULL,
     endedAt("PR1_EX2_1", SEGV + " during api_initData", EX2_AFTER_1) +
         endedAt("PR1_EX3_1", SEGV + " during the set-up's api_initData", EX3_AFTER_1),
     ""},
    {7,
     STORE_FAULT_PRINT_THEN_CRASH,
     NULL,
     endedAt("PR1_EX3_1", SEGV + " during " + FIND, EX3_AFTER_1),
     "store: looking for 87654321K\n",
     {printedWarning("store: looking for 87654321K\n")}},
    {8, STORE_FAULT_PRINT_ON_ADD, NULL, {}, printedAdds(), {printedWarning(printedAdds())}},
    {9, STORE_FAULT_UNDERSCORE_EXIT_IN_FIND, NULL,
     endedAt("PR1_EX3_1", "the library ended the process with exit status 4 during " + FIND,
             EX3_AFTER_1),
     ""},
    {10, STORE_FAULT_QUICK_EXIT_IN_GEOLOCATION, NULL,
     endedAt("PR1_EX3_3", "the library ended the process with exit status 0 during " + QUERY,
             {"PR1_EX3_4", "PR1_EX3_5", "PR1_EX3_6"}),
     ""},
    {11, STORE_FAULT_EXIT_86_IN_INIT, NULL,
     endedAt("PR1_EX2_1", exit86("api_initData"), EX2_AFTER_1) +
         endedAt("PR1_EX3_1", exit86("the set-up's api_initData"), EX3_AFTER_1),
     ""},
    // The child it forks is killed with its host: nothing waits for it.
    {12, STORE_FAULT_SLEEPER_THEN_CRASH, NULL,
     endedAt("PR1_EX3_1", SEGV + " during " + FIND, EX3_AFTER_1), ""},
};

TEST_F(BatteryCompleteStore, CrashingStoresEndOneExerciseNeverTheRun) {
    for (const Way& way : everyWay()) {
        if (!way.settings.hosted) {
            continue;
        }
        for (const CrashCase& c : CRASH_CASES) {
            SCOPED_TRACE(std::string(way.name) + ", case " + std::to_string(c.id) + ": " +
                         completeStore_faultName(c.fault));
            FaultEverywhere fault(c.fault);
            tRunSettings settings = way.settings;
            if (c.timeout != NULL) {
                settings.timeout_seconds = std::stoi(c.timeout);
            }
            tTestSuite run;
            testSuite_init(&run);

            auto began = std::chrono::steady_clock::now();
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            bool result = run_pr1(&run, dataFile.c_str(), settings);
            std::string errors = testing::internal::GetCapturedStderr();
            std::string output = testing::internal::GetCapturedStdout();
            double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

            EXPECT_EQ(battery::failedCodes(run), codesOf(c.lines));
            EXPECT_EQ(errors, joined(c.lines + c.warnings));
            EXPECT_EQ(output, c.output);
            EXPECT_EQ(result, c.lines.empty());
            EXPECT_LT(took, 5);
            for (const std::string& code : codesOf(c.lines)) {
                expectEndedWithItsProcess(testSuite_getTest(&run, "PR1", code.c_str()));
            }
            testSuite_free(&run);
        }
    }
}

// A store host that misbehaves at the same request on every host it is:
// each exercise's store host fails that exercise at its own call, and
// nothing else; a wrong answer is no right one.
struct HostCase {
    int id;
    const char* name;
    std::string script;
    Lines lines;
};

TEST_F(BatteryCompleteStore, EachStoreHostIsJudgedOnlyByItsAnswers) {
    const std::string unreadable = "the store's process sent an answer that cannot be read (";
    const std::string initAnswer = "init 2 3\ni0;";
    std::string asHex;
    for (unsigned char byte : initAnswer) {
        char digits[3];
        snprintf(digits, sizeof(digits), "%02X", byte);
        asHex += digits;
    }
    // Each exercise has a host of its own, which numbers its requests from 1.
    const std::vector<HostCase> cases = {
        // Request 2 is exercise 1's version, exercise 2's api_initData (for
        // which the forged answer is the right one) and the first call of
        // exercise 3's set-up.
        {1, "an answer to api_initData, whatever was asked", "2 bytes " + asHex,
         Lines{"PR1_EX1_1: " + unreadable +
               "a 'init' answer to a 'version' request) during api_version()"} +
             endedAt("PR1_EX3_1",
                     unreadable + "a 'init' answer to a 'empty' request) during the set-up's "
                                  "csv_initEntry(&person)",
                     EX3_AFTER_1)},
        // Request 5 is exercise 2's first add and exercise 3's load; exercise
        // 1 asks only two.
        {2, "garbage for the fifth answer", "5 bytes 58",
         endedAt("PR1_EX2_3",
                 unreadable + "a header that is not KIND SEQUENCE SIZE) during "
                              "api_addDataEntry(\"INVALID_TYPE;68765432L;Jane;...\")",
                 EX2_AFTER_3) +
             endedAt("PR1_EX3_1",
                     unreadable + "a header that is not KIND SEQUENCE SIZE) during the set-up's "
                                  "api_loadData(\"PATH\")",
                     EX3_AFTER_1)},
        // Each host ends right after its second answer, before it reads
        // the next request: between two calls of an exercise, that fails
        // the test under way, or the next one, naming no call; after an
        // exercise's last answer (exercise 1's second), it fails nothing.
        {3, "an end after the second answer", "2 answer-exit 7",
         Lines{"warning: after its last test PR1_EX1_1, the process ended abnormally: the library "
               "ended the process with exit status 7; no result changes"} +
             endedAt("PR1_EX2_2", "the library ended the process with exit status 7", EX2_AFTER_2) +
             endedAt("PR1_EX3_1", "the library ended the process with exit status 7", EX3_AFTER_1)},
        // A release is the call of the test whose fixture it releases,
        // which waits for it before it closes: its crash fails that test.
        {5, "a crash in every release", "release signal 11",
         endedAt("PR1_EX2_3",
                 "crashed with signal 11 (Segmentation fault) during "
                 "csv_freeEntry(\"INVALID_TYPE;68765432L;Jane;...\")",
                 EX2_AFTER_3) +
             Lines{"warning: crashed with signal 11 (Segmentation fault) during "
                   "csv_freeEntry(\"INVALID_TYPE;68765432L;Jane;...\") can come from an earlier "
                   "memory error of the store's, which the C library found or its own code ran "
                   "into; cmake --workflow --preset check shows where it happened"} +
             endedAt("PR1_EX3_1",
                     "crashed with signal 11 (Segmentation fault) during "
                     "csv_freeEntry(\"PERSON;87654321K;Jane;...\")",
                     EX3_AFTER_1)},
        // After an exercise's last answer nothing can fail any more: one
        // warning for each exercise's host.
        {4,
         "an end after the last answer",
         "0 end-exit 3",
         {"warning: after its last test PR1_EX1_1, the process ended abnormally: the library "
          "ended the process with exit status 3; no result changes",
          "warning: after its last test PR1_EX2_8, the process ended abnormally: the library "
          "ended the process with exit status 3; no result changes",
          "warning: after its last test PR1_EX3_6, the process ended abnormally: the library "
          "ended the process with exit status 3; no result changes"}},
    };
    for (const HostCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv script("SCRIPTED_HOST", c.script);

        BatteryRun run = runCapturing(dataFile, battery::hosted(SCRIPTED_HOST_PATH));

        Lines lines;
        Lines failing;
        for (const std::string& line : c.lines) {
            lines.push_back(withPath(line, dataFile));
            if (line.compare(0, 8, "warning:") != 0) {
                failing.push_back(line);
            }
        }
        EXPECT_EQ(run.failed, codesOf(failing));
        EXPECT_EQ(run.errors, joined(lines));
    }
}

// A fault that damages the heap or leaves a global behind in exercise 2's
// last api_freeData, after its last test, stays in exercise 2: each exercise
// has a store host of its own, so exercise 3's verdicts are the complete
// store's, and an end after exercise 2's last test is named in a warning.
TEST_F(BatteryCompleteStore, AFaultAfterAnExercisesLastTestStaysInIt) {
    const std::string warning =
        "warning: after its last test PR1_EX2_8, the process ended abnormally: ";
    // What standard error ends with: these pieces, in this order, the last
    // one last. A sanitizer build stops at the second free (with the exit
    // status that the host's options give it), the C library aborts.
    const struct {
        tStoreFault fault;
        std::vector<std::string> ending;
    } cases[] = {
        {STORE_FAULT_THIRD_FREE_BREAKS_INIT, {}},
        {STORE_FAULT_THIRD_FREE_TWICE,
         sanitizer_active()
             ? std::vector<std::string>{warning, " during api_freeData", "; no result changes\n"}
             : std::vector<
                   std::string>{warning +
                                "crashed with signal 6 (Aborted) during api_freeData; no result "
                                "changes\n"
                                "warning: crashed with signal 6 (Aborted) during api_freeData can "
                                "come from "
                                "an earlier memory error of the store's, which the C library found "
                                "or its "
                                "own code ran into; cmake --workflow --preset check shows where it "
                                "happened\n"}},
    };
    for (const Way& way : everyWay()) {
        if (!way.settings.hosted) {
            continue;
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + completeStore_faultName(c.fault));
            FaultEverywhere fault(c.fault);
            BatteryRun run = runCapturing(dataFile, way.settings);
            EXPECT_EQ(run.failed, CodeSet{});
            // What the C library or the sanitizer says of the block comes
            // first, and no reason line follows.
            size_t at = c.ending.empty() ? run.errors.size() : 0;
            for (const std::string& piece : c.ending) {
                at = run.errors.find(piece, at);
                ASSERT_NE(at, std::string::npos) << piece << " in " << run.errors;
                at += piece.size();
            }
            EXPECT_EQ(at, run.errors.size()) << run.errors;
        }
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

    run_pr1(&suite, dataFile.c_str(), battery::inProcess());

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
        {8, NULL, "(null)"},  // no text at all, as no quoted text can read
        {9, "ZAV KR 20211\x7F", "\"ZAV KR 20211\\x7F\""},  // DEL is no printable byte
    };
    // The version wrap lives in this process: a forked host has it too.
    for (const tRunSettings& settings : {battery::inProcess(), battery::hosted()}) {
        for (const VersionCase& c : cases) {
            SCOPED_TRACE("case " + std::to_string(c.id) + (settings.hosted ? ", hosted" : ""));
            completeStore_reset();
            completeStore_setFault(STORE_FAULT_WRONG_VERSION);
            completeStore_setWrongVersion(c.text);

            BatteryRun run = runCapturing(dataFile, settings);

            EXPECT_EQ(run.failed, CodeSet{"PR1_EX1_1"});
            EXPECT_EQ(run.errors, std::string("PR1_EX1_1: api_version() answered ") + c.shown +
                                      ", expected \"ZAV KR 20211\"\n");
        }
    }
}

// A reason shows a text of up to 100 bytes whole, and cuts a longer one.
TEST_F(BatteryCompleteStore, VersionOfOneHundredBytesIsShownWhole) {
    const std::string hundred(100, 'V');
    const std::string longer(101, 'V');
    completeStore_setFault(STORE_FAULT_WRONG_VERSION);

    completeStore_setWrongVersion(hundred.c_str());
    EXPECT_EQ(runCapturing(dataFile).errors,
              "PR1_EX1_1: api_version() answered \"" + hundred + "\", expected \"ZAV KR 20211\"\n");
    completeStore_setWrongVersion(longer.c_str());
    EXPECT_EQ(runCapturing(dataFile).errors, "PR1_EX1_1: api_version() answered \"" + hundred +
                                                 "\"... (101 bytes), expected \"ZAV KR 20211\"\n");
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

    run_pr1(&suite, missing.c_str(), battery::inProcess());

    // Exercise 2's seven fixture lines and nothing of exercise 3.
    EXPECT_EQ(callTrace_count("csv_parseEntry"), 7);
    EXPECT_EQ(callTrace_count("api_findPerson"), 0);
    EXPECT_EQ(callTrace_count("api_loadData"), 2);
}

// ---- Memory checkers ----

// What a host's greeting says checks its memory, as scripted_host writes it.
std::string greetingAs(tMemoryChecker checker) {
    std::string hello = "hello 0 6\ni3;i" + std::to_string(static_cast<int>(checker)) + ";";
    std::string digits;
    for (unsigned char byte : hello) {
        char pair[3];
        snprintf(pair, sizeof(pair), "%02X", byte);
        digits += pair;
    }
    return "0 greet " + digits;
}

std::string leakWarning(int exercise, const std::string& what) {
    return "warning: exercise " + std::to_string(exercise) + " leaked " + what +
           "; the report above shows where they were allocated";
}

// What the last test of each exercise records, by code; every other test,
// and the last one of an exercise that no search followed, records -1.
using Leaks = std::map<std::string, std::pair<long long, long long>>;

void expectLeaks(tTestSuite& run, const Leaks& expected) {
    for (const battery::ExpectedTest& code : battery::PR1_TESTS) {
        const tTest* test = testSuite_getTest(&run, "PR1", code.code);
        ASSERT_NE(test, nullptr) << code.code;
        auto found = expected.find(code.code);
        std::pair<long long, long long> recorded =
            found != expected.end() ? found->second : std::pair<long long, long long>{-1, -1};
        EXPECT_EQ(test->leakedBytes, recorded.first) << code.code;
        EXPECT_EQ(test->leakedBlocks, recorded.second) << code.code;
    }
}

struct LeaksCase {
    int id;
    const char* name;
    std::string script;
    Lines lines;  // the warnings
    Leaks leaks;
};

// The same warning after each exercise.
Lines leakWarnings(const std::string& what) {
    return {leakWarning(1, what), leakWarning(2, what), leakWarning(3, what)};
}

// The same record on each exercise's last test.
Leaks leakedEverywhere(long long bytes, long long blocks) {
    return {{"PR1_EX1_1", {bytes, blocks}},
            {"PR1_EX2_8", {bytes, blocks}},
            {"PR1_EX3_6", {bytes, blocks}}};
}

// After each exercise a checked host served to its end, its answer to the
// search for leaks is recorded on the exercise's last test, and what leaked
// gets one warning, in the singular where a count is 1; no verdict changes.
// Each exercise has a host of its own, which is searched once, whatever
// checks it. A host that nothing checks is not asked.
TEST_F(BatteryCompleteStore, EachSearchForLeaksIsWarnedAndRecordedOnItsExercisesLastTest) {
    const std::string valgrind = greetingAs(CHECKER_VALGRIND);
    const std::vector<LeaksCase> cases = {
        {1, "the first search of each host, the one it makes", valgrind + ",leaks found 138/9:1/1",
         leakWarnings("138 bytes in 9 blocks"), leakedEverywhere(138, 9)},
        {2, "nothing leaked", valgrind + ",leaks found 0/0", {}, leakedEverywhere(0, 0)},
        {3, "one byte in one block", valgrind + ",leaks found 1/1",
         leakWarnings("1 byte in 1 block"), leakedEverywhere(1, 1)},
        {4, "bytes in one block", valgrind + ",leaks found 2/1", leakWarnings("2 bytes in 1 block"),
         leakedEverywhere(2, 1)},
        {5, "one byte in blocks", valgrind + ",leaks found 1/2", leakWarnings("1 byte in 2 blocks"),
         leakedEverywhere(1, 2)},
        {6, "no byte in a block", valgrind + ",leaks found 0/1", leakWarnings("0 bytes in 1 block"),
         leakedEverywhere(0, 1)},
        {7, "the largest counts an answer holds", valgrind + ",leaks found 2147483647/2147483647",
         leakWarnings("2147483647 bytes in 2147483647 blocks"),
         leakedEverywhere(INT32_MAX, INT32_MAX)},
        {8, "a sanitizer's hosts", greetingAs(CHECKER_SANITIZER) + ",leaks found 24/1:99/99",
         leakWarnings("24 bytes in 1 block"), leakedEverywhere(24, 1)},
        {9, "a host that nothing checks", greetingAs(CHECKER_NONE) + ",leaks found 24/1", {}, {}},
    };
    for (const LeaksCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv script("SCRIPTED_HOST", c.script);
        tTestSuite run;
        testSuite_init(&run);
        testing::internal::CaptureStderr();

        bool result = run_pr1(&run, dataFile.c_str(), battery::hosted(SCRIPTED_HOST_PATH));

        EXPECT_EQ(testing::internal::GetCapturedStderr(), joined(c.lines));
        EXPECT_TRUE(result);
        EXPECT_EQ(battery::failedCodes(run), CodeSet{});
        expectLeaks(run, c.leaks);
        testSuite_free(&run);
    }
}

struct MemoryCase {
    int id;
    const char* name;
    std::string script;
    Lines lines;
    Leaks leaks;
};

// A 'memory' answer is valgrind's word that the call made memory errors:
// from a host that greeted as valgrind it fails the test that waited,
// naming the call and the count, and the host is lost; from any other host
// it is an answer that cannot be read.
TEST_F(BatteryCompleteStore, AMemoryAnswerFailsItsCallOnlyFromAHostUnderValgrind) {
    const std::string valgrind = greetingAs(CHECKER_VALGRIND);
    const std::string unreadable =
        "the store's process sent an answer that cannot be read (a 'memory' answer to a 'find' "
        "request) during " +
        FIND;
    const Leaks beforeExerciseThree = {{"PR1_EX1_1", {0, 0}}, {"PR1_EX2_8", {0, 0}}};
    const std::vector<MemoryCase> cases = {
        {1, "one error in a find", valgrind + ",find memory 1",
         endedAt("PR1_EX3_1",
                 "valgrind found 1 memory error during " + FIND + "; its report is above",
                 EX3_AFTER_1),
         beforeExerciseThree},
        {2, "three errors in a removal", valgrind + ",remove memory 3",
         endedAt("PR1_EX3_5",
                 "valgrind found 3 memory errors during " + REMOVE + "; its report is above",
                 {"PR1_EX3_6"}),
         beforeExerciseThree},
        // Exercise 2's host is the one that stopped: exercise 3 has a new one.
        {3,
         "errors in the release after exercise 2's last test",
         valgrind + ",free memory 1",
         endedAt("PR1_EX2_8",
                 "valgrind found 1 memory error during api_freeData; its report is above", {}) +
             Lines{"warning: after its last test PR1_EX3_6, the process ended abnormally: "
                   "valgrind found 1 memory error during api_freeData; its report is above; no "
                   "result changes"},
         {{"PR1_EX1_1", {0, 0}}}},
        {4, "from a sanitizer's host", greetingAs(CHECKER_SANITIZER) + ",find memory 1",
         endedAt("PR1_EX3_1", unreadable, EX3_AFTER_1), beforeExerciseThree},
        {5,
         "from a host that nothing checks",
         greetingAs(CHECKER_NONE) + ",find memory 1",
         endedAt("PR1_EX3_1", unreadable, EX3_AFTER_1),
         {}},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv script("SCRIPTED_HOST", c.script);
        tTestSuite run;
        testSuite_init(&run);
        testing::internal::CaptureStderr();

        bool result = run_pr1(&run, dataFile.c_str(), battery::hosted(SCRIPTED_HOST_PATH));

        Lines failing;
        for (const std::string& line : c.lines) {
            if (line.compare(0, 8, "warning:") != 0) {
                failing.push_back(line);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), joined(c.lines));
        EXPECT_FALSE(result);
        EXPECT_EQ(battery::failedCodes(run), codesOf(failing));
        for (const std::string& code : codesOf(failing)) {
            expectEndedWithItsProcess(testSuite_getTest(&run, "PR1", code.c_str()));
        }
        expectLeaks(run, c.leaks);
        testSuite_free(&run);
    }
}

struct CountedCase {
    int id;
    const char* name;
    std::string script;
    Lines lines;
    std::map<std::string, int> errors;  // memoryErrors of each test that has some
};

// A run that counts memory errors judges each call by its answer alone: the
// errors that a host under valgrind tells of change no verdict, are counted
// on the test that waited for the call, one warning each, and the host goes
// on; errors after an exercise's last test get one warning and no count.
// Other hosts still cannot send them.
TEST_F(BatteryCompleteStore, CountedMemoryErrorsChangeNoVerdict) {
    const std::string valgrind = greetingAs(CHECKER_VALGRIND);
    auto found = [](const std::string& code, int count, const std::string& call) {
        return "warning: " + code + ": valgrind found " + std::to_string(count) +
               (count == 1 ? " memory error" : " memory errors") + " during " + call +
               "; its report is above; no result changes";
    };
    const std::vector<CountedCase> cases = {
        {1,
         "three errors in a removal",
         valgrind + ",remove memory 3",
         {found("PR1_EX3_5", 3, REMOVE)},
         {{"PR1_EX3_5", 3}}},
        // Exercise 2 releases a store in its last test and after it;
        // exercise 3 only after its last test.
        {2,
         "errors in each release",
         valgrind + ",free memory 1",
         {found("PR1_EX2_8", 1, "api_freeData"),
          "warning: after its last test PR1_EX2_8, valgrind found 1 memory error during "
          "api_freeData; its report is above; no result changes",
          "warning: after its last test PR1_EX3_6, valgrind found 1 memory error during "
          "api_freeData; its report is above; no result changes"},
         {{"PR1_EX2_8", 1}}},
        // Tests 3 to 5 add once, 6 and 7 twice, 8 four times: a test's
        // warning names its first call with errors and counts them all.
        {3,
         "errors in every add",
         valgrind + ",add memory 2",
         {found("PR1_EX2_3", 2, "api_addDataEntry(\"INVALID_TYPE;68765432L;Jane;...\")"),
          found("PR1_EX2_4", 2, "api_addDataEntry(\"PERSON;68765432L;Jane;...\")"),
          found("PR1_EX2_5", 2, "api_addDataEntry(\"GEOLOCATION;87654321K;15/10/2021;...\")"),
          found("PR1_EX2_6", 4, "api_addDataEntry(\"PERSON;68765432L;Jane;...\") the first time"),
          found("PR1_EX2_7", 4,
                "api_addDataEntry(\"GEOLOCATION;87654321K;15/10/2021;...\") the first time"),
          found("PR1_EX2_8", 8,
                "api_addDataEntry(\"PERSON;87654321K;Jane;...\") (add 1 of 4, before "
                "api_freeData)"),
          found("PR1_EX3_1", 2, "api_addDataEntry(\"PERSON;87654321K;Jane;...\")")},
         {{"PR1_EX2_3", 2},
          {"PR1_EX2_4", 2},
          {"PR1_EX2_5", 2},
          {"PR1_EX2_6", 4},
          {"PR1_EX2_7", 4},
          {"PR1_EX2_8", 8},
          {"PR1_EX3_1", 2}}},
        {4,
         "from a host that nothing checks",
         greetingAs(CHECKER_NONE) + ",remove memory 1",
         endedAt("PR1_EX3_5",
                 "the store's process sent an answer that cannot be read (a 'memory' answer to "
                 "a 'remove' request) during " +
                     REMOVE,
                 {"PR1_EX3_6"}),
         {}},
    };
    for (const CountedCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id) + ": " + c.name);
        ScopedEnv script("SCRIPTED_HOST", c.script);
        tTestSuite run;
        testSuite_init(&run);
        tRunSettings settings = battery::hosted(SCRIPTED_HOST_PATH);
        settings.count_memory_errors = true;
        testing::internal::CaptureStderr();

        bool result = run_pr1(&run, dataFile.c_str(), settings);

        Lines failing;
        for (const std::string& line : c.lines) {
            if (line.compare(0, 8, "warning:") != 0) {
                failing.push_back(line);
            }
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), joined(c.lines));
        EXPECT_EQ(result, failing.empty());
        EXPECT_EQ(battery::failedCodes(run), codesOf(failing));
        for (const battery::ExpectedTest& test : battery::PR1_TESTS) {
            auto counted = c.errors.find(test.code);
            EXPECT_EQ(testSuite_getTest(&run, "PR1", test.code)->memoryErrors,
                      counted == c.errors.end() ? 0 : counted->second)
                << test.code;
        }
        testSuite_free(&run);
    }
}

}  // namespace
