#ifndef PR1_TEST_PR1_H
#define PR1_TEST_PR1_H

#include <iterator>

#include "host/side.h"
#include "settings.h"
#include "test_suite.h"

// One test of the battery.
typedef struct {
    const char* code;         // such as "PR1_EX2_6"
    const char* description;  // as the report shows it, typos included
    int exercise;             // 1, 2 or 3
} tPr1Test;

// The fifteen tests of the section "PR1", in the order they run; the
// exercises take their codes and descriptions from here.
inline constexpr tPr1Test PR1_TESTS[] = {
    {"PR1_EX1_1", "Read version information.", 1},
    {"PR1_EX2_1", "Initialize the API data structure", 2},
    {"PR1_EX2_2", "Load data from file", 2},
    {"PR1_EX2_3", "Add an entry with invalid type", 2},
    {"PR1_EX2_4", "Add a person entry with invalid format", 2},
    {"PR1_EX2_5", "Add a geoposition entry with invalid format", 2},
    {"PR1_EX2_6", "Add a duplicated person", 2},
    {"PR1_EX2_7", "Add a duplicated geoposition", 2},
    {"PR1_EX2_8", "Remove all data", 2},
    {"PR1_EX3_1", "Find an exixting person", 3},
    {"PR1_EX3_2", "Find a non exixting person", 3},
    {"PR1_EX3_3", "Get geoplocation from an exixting person", 3},
    {"PR1_EX3_4", "Get geoplocation from a non exixting person", 3},
    {"PR1_EX3_5", "Remove an exixting person", 3},
    {"PR1_EX3_6", "Remove a non exixting person", 3},
};
inline constexpr int PR1_NUM_TESTS = static_cast<int>(std::size(PR1_TESTS));

// Adds the section "PR1" to the suite and runs its three exercises, always
// all three and in order, against the contacts library, loading the data file
// `input`. As `settings` ask, the library runs in store hosts (host/host.h),
// a new one for each exercise, or in this process. Every comparison, verdict
// and reason is made here: a store host only answers calls. When no store
// host can be forked, one warning line says so and the rest of the battery
// runs in this process. Every failed test gets one line "CODE: REASON" on
// standard error as it closes, and keeps its reason in the suite. Answers
// true only when every test passed. `test_suite` is asserted non-NULL.
bool run_pr1(tTestSuite* test_suite, const char* input,
             const tRunSettings& settings = tRunSettings());

// run_pr1 on the library sides that `side` offers, once they are chosen:
// its store hosts while it has them, else the library in process.
bool run_pr1_on(tTestSuite* test_suite, const char* input, tLibrarySide& side);

// The exercises, with the library in this process: each appends its tests to
// the section and answers true when all of them passed. Exercises 2 and 3
// each set up, load, use and release a store of their own; exercise 1 does
// not look at `input`.
bool run_pr1_ex1(tTestSection* test_section, const char* input);
bool run_pr1_ex2(tTestSection* test_section, const char* input);
bool run_pr1_ex3(tTestSection* test_section, const char* input);

#endif
