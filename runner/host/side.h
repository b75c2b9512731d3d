#ifndef PR1_HOST_SIDE_H
#define PR1_HOST_SIDE_H

#include <functional>
#include <memory>

#include "host/host.h"
#include "host/library.h"
#include "settings.h"

// Which side of the library seam a run's sections call: the one choice,
// made from the run's settings, that the battery and the deep section
// share. This module, and the store host program's main, are all of the
// runner that is compiled with the library's headers (through
// host/linked.h).

// The sides that a section may call. Owns both.
struct tLibrarySide {
    std::unique_ptr<tLibrary> inProcess;     // the library in this process; never NULL
    std::unique_ptr<tHostedLibrary> hosted;  // store hosts, when the run asks for them; or NULL
};

// The library linked into this process, called directly.
std::unique_ptr<tLibrary> side_inProcess();

// The sides as `settings` ask: with PR1_FORK=yes, store hosts within
// PR1_TIMEOUT, each the PR1_STORE_HOST program or else this process forked,
// which first runs `releaseCopies` to release its copy of what this process
// holds (so that a leak checker there sees only the library's own) and then
// serves the library linked into it; with PR1_FORK=no, no hosts.
tLibrarySide side_forRun(const tRunSettings& settings, std::function<void()> releaseCopies);

#endif
