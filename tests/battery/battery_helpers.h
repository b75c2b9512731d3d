#ifndef PR1_TESTS_BATTERY_HELPERS_H
#define PR1_TESTS_BATTERY_HELPERS_H

// Shared by the battery's and the driver's tests: the battery's expected
// tests and the built-in data.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "settings.h"
#include "temp_dir.h"
#include "test_suite.h"

namespace battery {

struct ExpectedTest {
    const char* code;
    const char* description;
};

// The fifteen tests of the section "PR1", in order, typos included.
inline const std::vector<ExpectedTest> PR1_TESTS = {
    {"PR1_EX1_1", "Read version information."},
    {"PR1_EX2_1", "Initialize the API data structure"},
    {"PR1_EX2_2", "Load data from file"},
    {"PR1_EX2_3", "Add an entry with invalid type"},
    {"PR1_EX2_4", "Add a person entry with invalid format"},
    {"PR1_EX2_5", "Add a geoposition entry with invalid format"},
    {"PR1_EX2_6", "Add a duplicated person"},
    {"PR1_EX2_7", "Add a duplicated geoposition"},
    {"PR1_EX2_8", "Remove all data"},
    {"PR1_EX3_1", "Find an exixting person"},
    {"PR1_EX3_2", "Find a non exixting person"},
    {"PR1_EX3_3", "Get geoplocation from an exixting person"},
    {"PR1_EX3_4", "Get geoplocation from a non exixting person"},
    {"PR1_EX3_5", "Remove an exixting person"},
    {"PR1_EX3_6", "Remove a non exixting person"},
};

// The built-in data, written out independently of test_data_str.
inline const char* const DEFAULT_DATA =
    "PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980\n"
    "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995\n"
    "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n"
    "GEOLOCATION;87654321K;15/10/2021;13:45;41.3870;2.1695\n"
    "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697\n"
    "GEOLOCATION;87654321K;15/10/2021;13:50;41.3871;2.1697\n";

using CodeSet = std::set<std::string>;

// The battery in this process, where a call trace in memory sees it.
inline tRunSettings inProcess() {
    tRunSettings settings;
    settings.hosted = false;
    return settings;
}

// The battery with its library in a store host: this process forked, or
// the program `program`.
inline tRunSettings hosted(const char* program = NULL, int timeout = 10) {
    tRunSettings settings;
    settings.store_host = program;
    settings.timeout_seconds = timeout;
    return settings;
}

inline CodeSet allCodes() {
    CodeSet codes;
    for (const ExpectedTest& test : PR1_TESTS) {
        codes.insert(test.code);
    }
    return codes;
}

// Checks that the suite holds exactly the section "PR1" with the fifteen
// tests in order, each closed, and answers the codes of the failed ones.
inline CodeSet failedCodes(const tTestSuite& suite) {
    CodeSet failed;
    EXPECT_EQ(suite.numSections, 1);
    if (suite.numSections != 1) {
        return failed;
    }
    const tTestSection& section = suite.sections[0];
    EXPECT_STREQ(section.code, "PR1");
    EXPECT_STREQ(section.title, "Tests for PR1 exercices");
    EXPECT_EQ(section.numTests, static_cast<int>(PR1_TESTS.size()));
    for (int i = 0; i < section.numTests && i < static_cast<int>(PR1_TESTS.size()); i++) {
        const tTest& test = section.tests[i];
        EXPECT_STREQ(test.code, PR1_TESTS[i].code);
        EXPECT_STREQ(test.description, PR1_TESTS[i].description);
        EXPECT_TRUE(test.result == TEST_PASSED || test.result == TEST_FAILED) << test.code;
        if (test.result != TEST_PASSED) {
            failed.insert(test.code);
        }
    }
    return failed;
}

}  // namespace battery

#endif
