/*
 * Reads the PR1_* variables into a tRunSettings and stops at the first one it refuses.
 * settings_read starts from the defaults and overwrites only what a set, valid variable asks;
 * every refusal restores the defaults, so the caller never gets a half-filled struct. PR1_FORK has
 * to be read before PR1_STORE_HOST, whose check depends on `hosted`. Stored texts are getenv's own
 * pointers, so they hold only while the environment stays unchanged.
 */
#include "settings.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The variable's value; NULL when it is unset or empty.
const char* valueOf(const char* variable) {
    const char* value = getenv(variable);
    return value != NULL && *value != '\0' ? value : NULL;
}

// A whole number, such as seconds: decimal digits only, saturated at INT_MAX.
bool parseSeconds(const char* text, int* seconds) {
    long long value = 0;
    // An empty text would give 0 here, but settings_read passes only what valueOf returned, which
    // is never empty.
    for (const char* digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        // Clamping at each digit keeps the next step in range: the value is at most INT_MAX before
        // it is multiplied by 10, which a long long holds. So 99999999999 ends at INT_MAX instead
        // of overflowing.
        value = std::min<long long>(value * 10 + (*digit - '0'), INT_MAX);
    }
    *seconds = static_cast<int>(value);
    return true;
}

// A seed: decimal digits only, at most 2^64 - 1.
bool parseSeed(const char* text, uint64_t* seed) {
    if (*text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* at = text; *at != '\0'; at++) {
        if (*at < '0' || *at > '9') {
            return false;
        }
        unsigned digit = static_cast<unsigned>(*at - '0');
        // Tested before multiplying, since a wrapped value could not be recognised afterwards.
        // With 1844674407370955161 read so far, a digit 5 passes and gives 2^64 - 1, while a digit
        // 6 lowers the limit to ...160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *seed = value;
    return true;
}

// Why `program` cannot be started as a store host; NULL when it can.
const char* whyNotAProgram(const char* program) {
    struct stat info;
    if (stat(program, &info) != 0) {
        return strerror(errno);
    }
    // A directory can carry execute permission too, so the access check alone would let one
    // through.
    if (!S_ISREG(info.st_mode)) {
        return "not a regular file";
    }
    if (access(program, X_OK) != 0) {
        return strerror(errno);
    }
    return NULL;
}

// Always answers false, so that a caller can report, reset and leave in one return statement.
bool refuse(tRunSettings* settings, const char* variable, const char* expected, const char* value) {
    fprintf(stderr, "error: %s must be %s, not '%s'\n", variable, expected, value);
    *settings = tRunSettings();
    return false;
}

}  // namespace

bool settings_read(tRunSettings* settings) {
    *settings = tRunSettings();

    const char* timeout = valueOf("PR1_TIMEOUT");
    if (timeout != NULL && !parseSeconds(timeout, &settings->timeout_seconds)) {
        return refuse(settings, "PR1_TIMEOUT", "a whole number of seconds", timeout);
    }
    const char* fork = valueOf("PR1_FORK");
    if (fork != NULL) {
        // "yes" needs no assignment, because `hosted` is already true by default.
        if (strcmp(fork, "no") == 0) {
            settings->hosted = false;
        } else if (strcmp(fork, "yes") != 0) {
            return refuse(settings, "PR1_FORK", "yes or no", fork);
        }
    }
    const char* storeHost = valueOf("PR1_STORE_HOST");
    if (storeHost != NULL) {
        const char* why = whyNotAProgram(storeHost);
        if (why != NULL) {
            fprintf(stderr,
                    "error: PR1_STORE_HOST must name a program that can be run, not '%s' (%s)\n",
                    storeHost, why);
            *settings = tRunSettings();
            return false;
        }
        // Comes after the program check, so a name that cannot be run is reported first even when
        // PR1_FORK is "no".
        if (!settings->hosted) {
            fprintf(stderr,
                    "error: PR1_STORE_HOST needs PR1_FORK=yes: with PR1_FORK=no the store runs "
                    "in the runner's own process\n");
            *settings = tRunSettings();
            return false;
        }
        settings->store_host = storeHost;
    }
    const char* deep = valueOf("PR1_DEEP");
    if (deep != NULL && strcmp(deep, "no") != 0) {
        // "yes" skips parseSeed and keeps this default. "0" is a seed like any other and turns the
        // section on; only "no" or an unset variable leaves it out.
        uint64_t seed = DEEP_DEFAULT_SEED;
        if (strcmp(deep, "yes") != 0 && !parseSeed(deep, &seed)) {
            return refuse(settings, "PR1_DEEP", "yes, no or a seed (a whole number)", deep);
        }
        settings->deep_seed = seed;
    }
    const char* failStatus = valueOf("PR1_FAIL_STATUS");
    if (failStatus != NULL) {
        int status = 0;
        // A number too large for an int arrives as INT_MAX and so fails the upper bound.
        if (!parseSeconds(failStatus, &status) || status < FAIL_STATUS_LOWEST ||
            status > FAIL_STATUS_HIGHEST) {
            return refuse(settings, "PR1_FAIL_STATUS", "a whole number from 3 to 125", failStatus);
        }
        settings->fail_status = status;
    }
    const char* memoryErrors = valueOf("PR1_MEMORY_ERRORS");
    if (memoryErrors != NULL) {
        if (strcmp(memoryErrors, "count") == 0) {
            settings->count_memory_errors = true;
        } else if (strcmp(memoryErrors, "fail") != 0) {
            return refuse(settings, "PR1_MEMORY_ERRORS", "fail or count", memoryErrors);
        }
    }
    settings->junit_file = valueOf("PR1_JUNIT");
    settings->gradescope_file = valueOf("PR1_GRADESCOPE");
    return true;
}
