/*
 * Sets up where library calls run: in this process, through one linked library shared by all
 * callers, and also in a host when the settings ask for it.
 */
#include "host/side.h"

#include "host/linked.h"

tLibrary& side_inProcess() {
    static tLinkedLibrary linked;
    return linked;
}

tLibrarySide::tLibrarySide(tLibrary& inProcess) : inProcess(inProcess) {}

tLibrarySide::tLibrarySide(const tRunSettings& settings, tTestSuite* copies)
    : inProcess(side_inProcess()) {
    if (!settings.hosted) {
        return;
    }
    tHostOptions options;
    options.program = settings.store_host;
    options.timeout_seconds = settings.timeout_seconds;
    options.countMemoryErrors = settings.count_memory_errors;
    if (options.program == NULL) {
        // One pointer: the function keeps it without a block of its own.
        options.serve = [copies](int requests, int answers) {
            // The suite must stay valid until serving starts; it is freed here, before the first
            // request is read.
            if (copies != NULL) {
                testSuite_free(copies);
            }
            linked_serve(requests, answers);
        };
    }
    hosted.emplace(std::move(options));
}
