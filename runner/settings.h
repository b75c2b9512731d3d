#ifndef PR1_SETTINGS_H
#define PR1_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>

// How a run goes, beyond its command line: what the PR1_* environment
// variables ask. The member initialisers are the defaults, here and nowhere
// else. The texts point into the environment: nothing is copied.
struct tRunSettings {
    bool hosted = true;                  // PR1_FORK: the store runs in a store host (yes), or in
                                         // the runner's own process (no)
    int timeout_seconds = 10;            // PR1_TIMEOUT: what each test may take; 0 for no limit
    const char* store_host = NULL;       // PR1_STORE_HOST: the program started as each store host;
                                         // NULL forks the runner itself
    const char* junit_file = NULL;       // PR1_JUNIT: JUnit XML results, or NULL for none
    const char* gradescope_file = NULL;  // PR1_GRADESCOPE: Gradescope results, or NULL for none
    // PR1_DEEP: the seed of the deep section after the battery, or none for
    // no such section ("yes" gives DEEP_DEFAULT_SEED).
    std::optional<uint64_t> deep_seed;
    // PR1_FAIL_STATUS: the exit status of a complete run in which a test
    // failed, or none for 0 whatever the tests gave.
    std::optional<int> fail_status;
    // PR1_MEMORY_ERRORS: what a call during which valgrind's memcheck found
    // memory errors in a store host does: fail its test and end the host
    // (fail, false), or count them on the test while its answer is judged
    // as any other and the host goes on (count, true).
    bool count_memory_errors = false;
};

// The statuses PR1_FAIL_STATUS may choose: above those that already mean
// something (1 a refused run, 2 a file not written), and below the shell's
// own (126 and up).
inline constexpr int FAIL_STATUS_LOWEST = 3;
inline constexpr int FAIL_STATUS_HIGHEST = 125;

// The seed of PR1_DEEP=yes: fixed, so that a learner's runs repeat.
inline constexpr uint64_t DEEP_DEFAULT_SEED = 1;

// Fills `settings` from the environment; an empty variable counts as unset.
// PR1_TIMEOUT is whole seconds (decimal digits only; a number beyond an int
// counts as the largest int), PR1_FORK "yes" or "no", PR1_STORE_HOST a
// program that this process may execute, and only with PR1_FORK yes;
// PR1_DEEP "yes", "no" or a seed (decimal digits, at most 2^64 - 1);
// PR1_FAIL_STATUS a whole number from FAIL_STATUS_LOWEST to
// FAIL_STATUS_HIGHEST; PR1_MEMORY_ERRORS "fail" or "count"; the results
// files are any names. Answers false,
// after one "error: ..." line on standard error for the first variable it
// refuses; `settings` then holds the defaults.
bool settings_read(tRunSettings* settings);

#endif
