#include "test.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "deep/check.h"
#include "host/side.h"
#include "memory/sanitizer.h"
#include "results/output.h"
#include "test_pr1.h"

// The battery relies on this content and its order: line 1 is the person it
// finds, lists the geolocations of and removes, line 3 equals one of its
// fixtures, and no line holds the document number it expects to be unknown.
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

}  // namespace

bool testSuite_run(tTestSuite* test_suite, const char* input, const tRunSettings& settings) {
    assert(test_suite != NULL);

    // Without a learner file the report says so; it is no reason to stop.
    testSuite_load_learner(test_suite, LEARNER_FILE);

    const char* data_file = input;
    if (input == NULL) {
        // A file the battery cannot rely on would fail its tests for no fault
        // of the store, so a failed write stops the run here.
        bool written = output_writeFile(DEFAULT_DATA_FILE, [](FILE* out) {
            fwrite(test_data_str, strlen(test_data_str), 1, out);
        });
        if (!written) {
            return false;
        }
        data_file = DEFAULT_DATA_FILE;
    }

    // The outcome of the battery lives in the suite; only a run that could
    // not start is a failure of the driver.
    // The forked hosts' copies of the suite go, so that a leak checker there
    // sees only what the library left behind.
    tLibrarySide side(settings, test_suite);
    bool passed = run_pr1_on(test_suite, data_file, side);
    if (settings.deep_seed) {
        run_deep(test_suite, *settings.deep_seed, settings);
    } else if (passed) {
        // What to try next, where the learner reads it and no results file
        // or report holds it. A run whose memory was checked is the check.
        bool checked = sanitizer_active() || (side.hosted && side.hosted->checkedMemory());
        fputs(checked ? "note: all 15 tests passed; PR1_DEEP=yes checks the store further\n"
                      : "note: all 15 tests passed; PR1_DEEP=yes checks the store further, and "
                        "cmake --workflow --preset check checks its memory\n",
              stderr);
    }
    return true;
}
