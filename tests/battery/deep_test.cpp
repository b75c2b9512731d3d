// The deep section: the model of the store's contract, the sequences drawn
// from a seed, the shrinker, and the section over the complete store and
// its faults.

#include "deep/check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "battery_helpers.h"
#include "complete_store.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_pr1.h"

namespace {

using battery::CodeSet;

tDeepCall add(const std::string& line) {
    return {tDeepCall::ADD, line, ""};
}

tDeepCall find(const std::string& document) {
    return {tDeepCall::FIND, "", document};
}

tDeepCall list(const std::string& document) {
    return {tDeepCall::LIST, "", document};
}

tDeepCall remove(const std::string& document) {
    return {tDeepCall::REMOVE, "", document};
}

const tDeepCall FREE = {tDeepCall::FREE, "", ""};
const std::string PERSON_A = "PERSON;1A;n;s;e;a;p;b";
const std::string PERSON_A_AGAIN = "PERSON;1A;x;x;x;x;x;x";
const std::string PERSON_B = "PERSON;2B;n;s;e;a;p;b";
const std::string GEO_A = "GEOLOCATION;1A;01/01/2020;10:00;1.0;2.0";
const std::string GEO_A2 = "GEOLOCATION;1A;02/01/2020;10:00;1.0;2.0";

// What the model says of each call in turn: its status, or "open" for a
// call that the contract leaves to the implementer.
TEST(DeepModel, JudgesEachCallAsTheContractSays) {
    struct Step {
        tDeepCall call;
        std::string answer;  // a status name, or "open"
    };
    const std::vector<Step> steps = {
        {add(GEO_A), "open"},  // its person is not stored
        {add(PERSON_A), "E_SUCCESS"},
        {add(PERSON_A_AGAIN), "E_DUPLICATED_ENTRY"},
        {add("PERSON;3C;n;s;e;a;p"), "E_INVALID_ENTRY_FORMAT"},
        {add("INVALID_TYPE;1A;n"), "E_INVALID_ENTRY_TYPE"},
        {add(";1A;n"), "open"},  // no type
        {list("1A"), "E_SUCCESS"},
        {add(GEO_A), "E_SUCCESS"},
        {add(GEO_A), "E_DUPLICATED_ENTRY"},
        {add("GEOLOCATION;1A;01/01/2020;10:00;1.0"), "E_INVALID_ENTRY_FORMAT"},
        {find("1A"), "E_SUCCESS"},
        {find("2B"), "E_PERSON_NOT_FOUND"},
        {remove("2B"), "E_PERSON_NOT_FOUND"},
        {remove("1A"), "E_SUCCESS"},
        {list("1A"), "E_PERSON_NOT_FOUND"},
        {add(PERSON_A), "E_SUCCESS"},
        // One that went with its removed person: open until the store is emptied.
        {add(GEO_A), "open"},
        {add(GEO_A2), "E_SUCCESS"},
        {FREE, "E_SUCCESS"},
        {find("1A"), "E_PERSON_NOT_FOUND"},
        {add(PERSON_A), "E_SUCCESS"},
        {add(GEO_A), "E_SUCCESS"},
    };
    tStoreModel model;
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        std::optional<tDeepExpected> expected = model.apply(steps[i].call);
        EXPECT_EQ(expected ? api_errorName(expected->status) : "open", steps[i].answer);
    }
}

TEST(DeepModel, AFoundPersonAndAListHoldWhatWasAdded) {
    tStoreModel model;
    model.apply(add(PERSON_A));
    model.apply(add(PERSON_B));
    model.apply(add(GEO_A));
    model.apply(add(GEO_A2));

    EXPECT_EQ(model.apply(find("1A"))->person,
              (std::vector<std::string>{"1A", "n", "s", "e", "a", "p", "b"}));
    std::optional<tDeepExpected> listed = model.apply(list("1A"));
    EXPECT_EQ(listed->geolocations.size(), 2u);
    EXPECT_FALSE(listed->emptyListOpen);
    // A stored person without geolocations: any answer, but no list.
    EXPECT_TRUE(model.apply(list("2B"))->emptyListOpen);
    // What the battery never looks at is not judged.
    EXPECT_FALSE(model.apply(FREE)->statusJudged);
}

// The same seed gives the same sequences, and every call of every sequence
// is one the contract judges.
TEST(DeepSequences, AreTheSeedsOwnAndAlwaysJudged) {
    for (int property = 0; property < DEEP_NUM_PROPERTIES; property++) {
        SCOPED_TRACE(DEEP_PROPERTIES[property].code);
        bool differ = false;
        for (int index = 0; index < 20; index++) {
            std::vector<tDeepCall> calls = deep_generate(property, 7, index);
            EXPECT_EQ(calls, deep_generate(property, 7, index));
            differ = differ || calls != deep_generate(property, 8, index);
            EXPECT_FALSE(calls.empty());
            tStoreModel model;
            for (const tDeepCall& call : calls) {
                EXPECT_TRUE(model.apply(call)) << call.line << call.document;
            }
        }
        EXPECT_TRUE(differ);
    }
}

// The values drawn from a seed are the same whatever compiled the runner:
// one line pinned.
TEST(DeepSequences, DrawTheSameValuesWhateverTheCompiler) {
    for (const tDeepCall& call : deep_generate(1, 1, 0)) {
        if (call.kind == tDeepCall::ADD && call.line.rfind("GEOLOCATION", 0) == 0) {
            EXPECT_EQ(call.line, "GEOLOCATION;00000002W;03/10/2024;04:59;-11.5771;-77.1629");
            return;
        }
    }
    FAIL() << "no geolocation drawn";
}

// A fault planted at call 37 of 200, which needs call 5 before it: the
// shrinker keeps those two calls and no other, within its bound on runs.
TEST(DeepShrinker, KeepsOnlyTheCallsThatMatter) {
    std::vector<tDeepCall> calls;
    calls.reserve(200);
    for (int i = 0; i < 200; i++) {
        calls.push_back(add("PERSON;" + std::to_string(i) + "X;a;b;c;d;e;f"));
    }
    auto has = [](const std::vector<tDeepCall>& candidate, const tDeepCall& call) {
        return std::find(candidate.begin(), candidate.end(), call) != candidate.end();
    };
    const tDeepCall fifth = calls[4];
    const tDeepCall thirtySeventh = calls[36];
    auto run = [&](const std::vector<tDeepCall>& candidate) {
        tDeepOutcome outcome;
        outcome.failed = has(candidate, fifth) && has(candidate, thirtySeventh);
        return outcome;
    };
    int runs = 0;

    std::vector<tDeepCall> shortest = deep_shrink(calls, run, 1000, 60, &runs);

    ASSERT_EQ(shortest.size(), 2u);
    EXPECT_EQ(shortest[0].kind, tDeepCall::ADD);
    EXPECT_EQ(deep_fields(shortest[0].line)[0], "4X");
    EXPECT_EQ(deep_fields(shortest[1].line)[0], "36X");
    EXPECT_LE(runs, 1000);
}

TEST(DeepShrinker, StopsAtItsBoundOnRunsAndOnTime) {
    std::vector<tDeepCall> calls;
    calls.reserve(50);
    for (int i = 0; i < 50; i++) {
        calls.push_back(add("PERSON;" + std::to_string(i) + "X;a;b;c;d;e;f"));
    }
    int made = 0;
    auto alwaysFails = [&](const std::vector<tDeepCall>&) {
        made++;
        tDeepOutcome outcome;
        outcome.failed = true;
        return outcome;
    };
    int runs = 0;
    // Halves, then quarters of what is left: two runs drop 37 of the calls.
    std::vector<tDeepCall> shrunk = deep_shrink(calls, alwaysFails, 2, 60, &runs);
    EXPECT_EQ(std::make_pair(runs, made), std::make_pair(2, 2));
    EXPECT_EQ(shrunk.size(), 13u);

    made = 0;
    EXPECT_EQ(deep_shrink(calls, alwaysFails, 1000, 0, &runs), calls);
    EXPECT_EQ(std::make_pair(runs, made), std::make_pair(0, 0));
}

struct DeepRun {
    CodeSet failed;
    std::string errors;
};

DeepRun runDeep(uint64_t seed, const tRunSettings& settings) {
    tTestSuite suite;
    testSuite_init(&suite);
    testing::internal::CaptureStderr();
    run_deep(&suite, seed, settings);
    DeepRun run{CodeSet(), testing::internal::GetCapturedStderr()};
    tTestSection* section = testSuite_getSection(&suite, DEEP_SECTION_CODE);
    EXPECT_EQ(section->numTests, DEEP_NUM_PROPERTIES);
    for (int i = 0; i < section->numTests; i++) {
        if (section->tests[i].result != TEST_PASSED) {
            run.failed.insert(section->tests[i].code);
        }
    }
    testSuite_free(&suite);
    return run;
}

class DeepSection : public testing::Test {
protected:
    void SetUp() override { completeStore_reset(); }
    void TearDown() override { completeStore_reset(); }
};

TEST_F(DeepSection, TheCompleteStoreHoldsEveryPropertyAtEverySeed) {
    for (uint64_t seed : {1, 2, 3, 1234, 99999}) {
        SCOPED_TRACE(seed);
        DeepRun run = runDeep(seed, battery::inProcess());
        EXPECT_EQ(run.failed, CodeSet{});
        EXPECT_EQ(run.errors, "");
    }
}

// Stores that the battery's fifteen tests cannot tell from the complete one
// (or can only in part), each caught with its shortest sequence.
TEST_F(DeepSection, EachFaultFailsItsPropertyWithTheShortestSequence) {
    const struct {
        tStoreFault fault;
        const char* code;
        std::string line;
    } cases[] = {
        {STORE_FAULT_FIND_SIX_FIELDS, "DEEP_FIND",
         "DEEP_FIND: after 2 calls: api_findPerson(\"00000004G\") answered E_SUCCESS with 6 "
         "fields \"00000004G;a;t;a;a;a\", expected 7 fields \"00000004G;a;t;a;a;a;a\"; seed 1\n"},
        {STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS, "DEEP_REMOVE",
         "DEEP_REMOVE: after 4 calls: api_getPersonGeolocation(\"00000002W\") answered "
         "E_SUCCESS, expected E_PERSON_NOT_FOUND; seed 1\n"},
        {STORE_FAULT_FREE_KEEPS_DATA, "DEEP_FREE",
         "DEEP_FREE: after 3 calls: api_getPersonGeolocation(\"00000001R\") answered E_SUCCESS, "
         "expected E_PERSON_NOT_FOUND; seed 1\n"},
        // Two geolocations of one person, then its list.
        {STORE_FAULT_DROPS_LAST_GEOLOCATION, "DEEP_GEOLOCATIONS",
         "DEEP_GEOLOCATIONS: after 4 calls: api_getPersonGeolocation(\"00000003A\") answered "
         "E_SUCCESS with 1 geolocation, expected 2: \"00000003A;a;a;a;-131.8384\" is missing; "
         "seed 1\n"},
        // A person with a geolocation, removed, added again without one, listed.
        {STORE_FAULT_LISTS_AFTER_REMOVAL, "DEEP_REMOVE",
         "DEEP_REMOVE: after 5 calls: api_getPersonGeolocation(\"00000003A\") answered E_SUCCESS "
         "with 1 geolocation, expected none; seed 1\n"},
        // Two persons, then the second one found.
        {STORE_FAULT_FIND_ANSWERS_FIRST_PERSON, "DEEP_FIND",
         "DEEP_FIND: after 3 calls: api_findPerson(\"00000004G\") answered E_SUCCESS with 7 "
         "fields \"00000003A;a;a;a;a;a;a\", expected 7 fields \"00000004G;a;t;a;a;a;a\"; seed "
         "1\n"},
        // Three persons, then the third one looked for.
        {STORE_FAULT_KEEPS_TWO_PERSONS, "DEEP_FIND",
         "DEEP_FIND: after 4 calls: api_findPerson(\"00000004G\") answered E_PERSON_NOT_FOUND, "
         "expected E_SUCCESS; seed 1\n"},
        // A person with a geolocation, the store emptied, the person added
        // again without one, listed.
        {STORE_FAULT_FREE_FORGETS_GEOLOCATIONS, "DEEP_FREE",
         "DEEP_FREE: after 5 calls: api_getPersonGeolocation(\"00000001R\") answered E_SUCCESS "
         "with 1 geolocation, expected none; seed 1\n"},
        // Any line that is not the battery's is welcome, and any person not
        // of its data is unknown.
        {STORE_FAULT_FIXTURE_TABLE, "DEEP_REFUSE",
         "DEEP_REFUSE: after 1 call: api_addDataEntry(\"INVALID_TYPE;00000001R;a\") answered "
         "E_SUCCESS, expected E_INVALID_ENTRY_TYPE; seed 1\n"},
        {STORE_FAULT_FIXTURE_TABLE, "DEEP_GEOLOCATIONS",
         "DEEP_GEOLOCATIONS: after 3 calls: api_getPersonGeolocation(\"00000003A\") answered "
         "E_PERSON_NOT_FOUND, expected E_SUCCESS; seed 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(completeStore_faultName(c.fault));
        ScopedEnv variable("TEST_STORE_FAULT", std::string(completeStore_faultId(c.fault)));
        completeStore_reset();
        completeStore_setFault(c.fault);

        DeepRun run = runDeep(1, battery::inProcess());

        EXPECT_TRUE(run.failed.count(c.code));
        EXPECT_NE(run.errors.find(c.line), std::string::npos) << run.errors;
        // The program that repeats it below it, as a learner saves it.
        EXPECT_NE(run.errors.find(c.line + "    // " + c.code +
                                  ", seed 1: the calls that failed, each answer checked.\n"),
                  std::string::npos);
    }
}

// What the deep section catches above is what these stores keep from the
// battery: on the built-in data four pass all fifteen tests, and the two
// whose fault shows in a duplicate check fail that test alone.
TEST_F(DeepSection, TheBatteryPassesTheFaultsThatOnlyTheDeepSectionCatches) {
    TempDir directory;
    const std::string dataFile = directory.write("data.csv", battery::DEFAULT_DATA);
    const struct {
        tStoreFault fault;
        CodeSet failed;
        std::string errors;  // their reason lines
    } cases[] = {
        {STORE_FAULT_DROPS_LAST_GEOLOCATION, {}, ""},
        {STORE_FAULT_LISTS_AFTER_REMOVAL, {}, ""},
        {STORE_FAULT_FIND_ANSWERS_FIRST_PERSON, {}, ""},
        // It refuses the persons it dropped as duplicates, as it must for
        // the battery's duplicate of its third person.
        {STORE_FAULT_KEEPS_TWO_PERSONS, {}, ""},
        // The geolocations it kept are past its duplicate check.
        {STORE_FAULT_FREE_FORGETS_GEOLOCATIONS, {}, ""},
        {STORE_FAULT_FIXTURE_TABLE, {}, ""},
    };
    const struct {
        const char* name;
        tRunSettings settings;
    } ways[] = {{"in process", battery::inProcess()}, {"forked host", battery::hosted()}};
    for (const auto& way : ways) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + completeStore_faultName(c.fault));
            completeStore_reset();
            completeStore_setFault(c.fault);
            tTestSuite suite;
            testSuite_init(&suite);
            testing::internal::CaptureStderr();
            bool passed = run_pr1(&suite, dataFile.c_str(), way.settings);
            std::string errors = testing::internal::GetCapturedStderr();
            CodeSet failed = battery::failedCodes(suite);
            testSuite_free(&suite);

            EXPECT_EQ(failed, c.failed);
            EXPECT_EQ(errors, c.errors);
            EXPECT_EQ(passed, c.failed.empty());
        }
    }
}

// What the contract leaves open is never judged: a store whose api_freeData
// answers a status of no meaning, or an error, holds every property.
TEST_F(DeepSection, TheAnswerOfFreeIsNeverJudged) {
    for (tStoreFault fault : {STORE_FAULT_UNKNOWN_STATUS_IN_FREE}) {
        SCOPED_TRACE(completeStore_faultName(fault));
        completeStore_reset();
        completeStore_setFault(fault);
        DeepRun run = runDeep(1, battery::inProcess());
        EXPECT_EQ(run.failed, CodeSet{});
        EXPECT_EQ(run.errors, "");
    }
}

// Every property begins with api_initData, which must answer E_SUCCESS: a
// store whose set-up fails fails each property naming it, in process and in
// store hosts alike.
TEST_F(DeepSection, AFailedSetUpFailsEveryPropertyNamingIt) {
    ScopedEnv variable("TEST_STORE_FAULT",
                       std::string(completeStore_faultId(STORE_FAULT_INIT_FAILS)));
    completeStore_setFault(STORE_FAULT_INIT_FAILS);
    for (const tRunSettings& settings :
         {battery::inProcess(), battery::hosted(SCRIPTED_HOST_PATH)}) {
        DeepRun run = runDeep(1, settings);
        EXPECT_EQ(run.failed.size(), static_cast<size_t>(DEEP_NUM_PROPERTIES));
        for (const tDeepProperty& property : DEEP_PROPERTIES) {
            EXPECT_NE(run.errors.find(std::string(property.code) +
                                      ": after 0 calls: api_initData answered E_NOT_IMPLEMENTED, "
                                      "expected E_SUCCESS; seed 1\n    // " +
                                      property.code),
                      std::string::npos)
                << run.errors;
        }
    }
}

// A store host that ends abnormally once its sequence is done fails the
// property, though every answer was right: as a store host of the battery
// does, it ended with a fault of its own.
TEST_F(DeepSection, AHostThatEndsAbnormallyAfterItsLastAnswerFailsTheProperty) {
    ScopedEnv script("SCRIPTED_HOST", "0 end-exit 3");
    DeepRun run = runDeep(1, battery::hosted(SCRIPTED_HOST_PATH));
    EXPECT_EQ(run.failed.size(), static_cast<size_t>(DEEP_NUM_PROPERTIES));
    for (const tDeepProperty& property : DEEP_PROPERTIES) {
        EXPECT_NE(run.errors.find(std::string(property.code) + ": after "), std::string::npos);
    }
    EXPECT_NE(run.errors.find(": the library ended the process with "
                              "exit status 3 after the last answer; seed 1\n"),
              std::string::npos)
        << run.errors;
}

// The whole program below one failed property: the calls of its shortest
// sequence, each judged answer checked as the section checked it, and the
// store released at the end, as the section releases it.
TEST_F(DeepSection, TheProgramBelowAFailureRepeatsAndChecksItsCalls) {
    completeStore_setFault(STORE_FAULT_FIND_SIX_FIELDS);
    tTestSuite suite;
    testSuite_init(&suite);
    testing::internal::CaptureStderr();
    run_deep(&suite, 1, battery::inProcess());
    std::string errors = testing::internal::GetCapturedStderr();
    const tTest* test = testSuite_getTest(&suite, DEEP_SECTION_CODE, "DEEP_FIND");
    ASSERT_NE(test, nullptr);
    ASSERT_NE(test->details, nullptr);
    const std::string expected =
        "    // DEEP_FIND, seed 1: the calls that failed, each answer checked.\n"
        "    // Save it as deep_find.cpp in the repository's root; build and run it there:\n"
        "    //   c++ -std=c++20 -I contacts/src -o deep_find deep_find.cpp contacts/src/*.cpp && "
        "./deep_find\n"
        "    #include <cstdio>\n"
        "    #include <cstring>\n"
        "    #include <vector>\n"
        "\n"
        "    #include \"api.h\"\n"
        "\n"
        "    // A status by its name, or by its number where error.h declares none.\n"
        "    static void printStatus(tApiError status) {\n"
        "        const char* name = api_errorName(status);\n"
        "        if (name != NULL) {\n"
        "            printf(\"%s\", name);\n"
        "        } else {\n"
        "            printf(\"%d\", static_cast<int>(status));\n"
        "        }\n"
        "    }\n"
        "\n"
        "    // Whether the call answered `expected`; if not, what it answered.\n"
        "    static bool answered(const char* call, tApiError status, tApiError expected) {\n"
        "        if (status == expected) {\n"
        "            return true;\n"
        "        }\n"
        "        printf(\"%s answered \", call);\n"
        "        printStatus(status);\n"
        "        printf(\", expected \");\n"
        "        printStatus(expected);\n"
        "        printf(\"\\n\");\n"
        "        return false;\n"
        "    }\n"
        "\n"
        "    // Whether `entry` holds exactly `fields`, in their order.\n"
        "    static bool holds(const tCSVEntry& entry, const std::vector<const char*>& fields) "
        "{\n"
        "        if (entry.numFields != static_cast<int>(fields.size()) ||\n"
        "            (entry.numFields > 0 && entry.fields == NULL)) {\n"
        "            return false;\n"
        "        }\n"
        "        for (size_t i = 0; i < fields.size(); i++) {\n"
        "            if (entry.fields[i] == NULL || strcmp(entry.fields[i], fields[i]) != 0) {\n"
        "                return false;\n"
        "            }\n"
        "        }\n"
        "        return true;\n"
        "    }\n"
        "\n"
        "    // Whether the call found the person with exactly `fields`.\n"
        "    static bool found(const char* call, tApiError status, const tCSVEntry& person,\n"
        "                      const std::vector<const char*>& fields) {\n"
        "        if (!answered(call, status, E_SUCCESS)) {\n"
        "            return false;\n"
        "        }\n"
        "        if (holds(person, fields)) {\n"
        "            return true;\n"
        "        }\n"
        "        printf(\"%s answered E_SUCCESS with %d fields \\\"\", call, person.numFields);\n"
        "        for (int i = 0; person.fields != NULL && i < person.numFields; i++) {\n"
        "            const char* field = person.fields[i] != NULL ? person.fields[i] : "
        "\"(null)\";\n"
        "            printf(\"%s%s\", i > 0 ? \";\" : \"\", field);\n"
        "        }\n"
        "        printf(\"\\\", expected %zu fields \\\"\", fields.size());\n"
        "        for (size_t i = 0; i < fields.size(); i++) {\n"
        "            printf(\"%s%s\", i > 0 ? \";\" : \"\", fields[i]);\n"
        "        }\n"
        "        printf(\"\\\"\\n\");\n"
        "        return false;\n"
        "    }\n"
        "\n"
        "    int main() {\n"
        "        tApiData data;\n"
        "        tCSVEntry entry;\n"
        "        tCSVEntry person;\n"
        "        if (!answered(\"api_initData\", api_initData(&data), E_SUCCESS)) return 1;\n"
        "        csv_initEntry(&entry);\n"
        "        csv_parseEntry(&entry, \"PERSON;00000004G;a;t;a;a;a;a\", NULL);\n"
        "        if (!answered(\"api_addDataEntry(\\\"PERSON;00000004G;a;t;a;a;a;a\\\")\", "
        "api_addDataEntry(&data, entry), E_SUCCESS)) return 1;\n"
        "        csv_freeEntry(&entry);\n"
        "        csv_initEntry(&person);\n"
        "        if (!found(\"api_findPerson(\\\"00000004G\\\")\", api_findPerson(&data, "
        "\"00000004G\", &person), person, {\"00000004G\", \"a\", \"t\", \"a\", \"a\", \"a\", "
        "\"a\"})) return 1;\n"
        "        csv_freeEntry(&person);\n"
        "        api_freeData(&data);\n"
        "        printf(\"every answer is as expected\\n\");\n"
        "        return 0;\n"
        "    }\n";
    EXPECT_EQ(test->details, expected);
    // Below its reason line on standard error too.
    EXPECT_NE(errors.find(std::string("DEEP_FIND: ") + test->reason + "\n" + expected),
              std::string::npos);
    testSuite_free(&suite);
}

// A store whose fault comes and goes is not reported as one that fails this
// way every time: the shortest sequence is run once more, and a reason says
// when it did not fail the same way; no reason is ever empty.
TEST_F(DeepSection, AFailureThatDoesNotRepeatSaysSo) {
    ScopedEnv variable("TEST_STORE_FAULT",
                       std::string(completeStore_faultId(STORE_FAULT_FIND_SOMETIMES_NOT_FOUND)));
    completeStore_setFault(STORE_FAULT_FIND_SOMETIMES_NOT_FOUND);
    int notRepeated = 0;
    for (int run = 0; run < 20; run++) {
        tTestSuite suite;
        testSuite_init(&suite);
        testing::internal::CaptureStderr();
        run_deep(&suite, 1, battery::hosted());
        testing::internal::GetCapturedStderr();
        const tTestSection* section = testSuite_getSection(&suite, DEEP_SECTION_CODE);
        for (int i = 0; i < section->numTests; i++) {
            const tTest& test = section->tests[i];
            if (test.result != TEST_FAILED) {
                continue;
            }
            std::string reason = test.reason;
            SCOPED_TRACE(std::string(test.code) + ": " + reason);
            EXPECT_EQ(reason.find(": ;"), std::string::npos);
            EXPECT_NE(reason.find(" answered E_PERSON_NOT_FOUND, expected E_SUCCESS; seed 1"),
                      std::string::npos);
            if (reason.find("; did not fail the same way when run again (every answer was "
                            "right), as a memory error can make a store do: cmake --workflow "
                            "--preset check shows where") != std::string::npos) {
                notRepeated++;
            }
        }
        testSuite_free(&suite);
    }
    EXPECT_GT(notRepeated, 0);
}

// "after N calls" counts the calls that the program below repeats: those
// after the one that failed are no part of the failure.
TEST(DeepShrinker, AnswersTheOutcomeOfTheSequenceItKeeps) {
    std::vector<tDeepCall> calls;
    calls.reserve(20);
    for (int i = 0; i < 20; i++) {
        calls.push_back(add("PERSON;" + std::to_string(i) + "X;long;b;c;d;e;f"));
    }
    auto run = [](const std::vector<tDeepCall>& candidate) {
        tDeepOutcome outcome;
        outcome.calls = 0;
        for (const tDeepCall& call : candidate) {
            outcome.calls++;
            if (deep_fields(call.line)[0] == "7X") {
                outcome.failed = true;
                outcome.reason = "call " + std::to_string(outcome.calls);
                return outcome;
            }
        }
        return outcome;
    };
    tDeepOutcome failure = run(calls);
    ASSERT_EQ(failure.reason, "call 8");
    int runs = 0;
    std::vector<tDeepCall> shortest = deep_shrink(calls, run, 300, 60, &runs, &failure);
    EXPECT_EQ(shortest, std::vector<tDeepCall>{add("PERSON;7X;a;b;c;d;e;f")});
    EXPECT_EQ(failure.reason, "call 1");
    EXPECT_EQ(failure.calls, 1u);
}

// A store that crashes costs only its own sequence: the crash is shrunk in
// store hosts of their own, as any other failure.
TEST_F(DeepSection, ACrashShrinksInStoreHostsOfItsOwn) {
    ScopedEnv variable("TEST_STORE_FAULT",
                       std::string(completeStore_faultId(STORE_FAULT_CRASH_ON_DUPLICATE_PERSON)));
    completeStore_setFault(STORE_FAULT_CRASH_ON_DUPLICATE_PERSON);

    DeepRun run = runDeep(1, battery::hosted());

    EXPECT_TRUE(run.failed.count("DEEP_FIND"));
    EXPECT_NE(run.errors.find("DEEP_FIND: after 2 calls: crashed with signal 11 (Segmentation "
                              "fault) during api_addDataEntry(\"PERSON;00000008P;a;a;a;a;a;a\"); "
                              "seed 1\n"),
              std::string::npos)
        << run.errors;
}

}  // namespace
