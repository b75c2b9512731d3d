#include "host/side.h"

#include <utility>

#include "host/linked.h"

std::unique_ptr<tLibrary> side_inProcess() {
    return std::make_unique<tLinkedLibrary>();
}

tLibrarySide side_forRun(const tRunSettings& settings, std::function<void()> releaseCopies) {
    tLibrarySide side;
    side.inProcess = side_inProcess();
    if (!settings.hosted) {
        return side;
    }
    tHostOptions options;
    options.program = settings.store_host;
    options.timeout_seconds = settings.timeout_seconds;
    if (options.program == NULL) {
        options.serve = [releaseCopies = std::move(releaseCopies)](int requests, int answers) {
            if (releaseCopies) {
                releaseCopies();
            }
            linked_serve(requests, answers);
        };
    }
    side.hosted = std::make_unique<tHostedLibrary>(std::move(options));
    return side;
}
