#include "test.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "test_pr1.h"

// The battery relies on this content and its order: line 1 is the person it
// finds and removes, line 3 equals one of its fixtures, and lines 3, 4 and 6
// are that person's geolocations.
const char* test_data_str =
    "PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980\n"
    "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995\n"
    "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n"
    "GEOLOCATION;87654321K;15/10/2021;13:45;41.3870;2.1695\n"
    "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697\n"
    "GEOLOCATION;87654321K;15/10/2021;13:50;41.3871;2.1697\n";

namespace {

const char* const LEARNER_FILE = "../README.txt";
const char* const DEFAULT_DATA_FILE = "default_data.csv";

// Writes the built-in data to `name`, replacing what was there. A stream that
// cannot be opened, written or closed would leave the battery a wrong file,
// so it is reported on standard error with the system's reason.
bool writeDefaultData(const char* name) {
    FILE* out = fopen(name, "w");
    if (out == NULL) {
        fprintf(stderr, "error: cannot write '%s': %s\n", name, strerror(errno));
        return false;
    }
    size_t length = strlen(test_data_str);
    bool written = fwrite(test_data_str, length, 1, out) == 1;
    int reason = errno;
    // The close flushes, so it can be the first call to see a full disk.
    if (fclose(out) != 0 && written) {
        written = false;
        reason = errno;
    }
    if (!written) {
        fprintf(stderr, "error: cannot write '%s': %s\n", name, strerror(reason));
    }
    return written;
}

}  // namespace

bool testSuite_run(tTestSuite* test_suite, const char* input) {
    assert(test_suite != NULL);

    // Without a learner file the report says so; it is no reason to stop.
    testSuite_load_learner(test_suite, LEARNER_FILE);

    const char* data_file = input;
    if (input == NULL) {
        if (!writeDefaultData(DEFAULT_DATA_FILE)) {
            return false;
        }
        data_file = DEFAULT_DATA_FILE;
    }

    // The outcome of the battery lives in the suite; only a run that could
    // not start is a failure of the driver.
    run_pr1(test_suite, data_file);
    return true;
}
