#ifndef PR1_HOST_SIDE_H
#define PR1_HOST_SIDE_H

#include <optional>

#include "host/host.h"
#include "host/library.h"
#include "settings.h"
#include "test_suite.h"

// Which side of the library seam a run's sections call: the one choice,
// made from the run's settings, that the battery and the deep section
// share. This module, and the store host program's main, are all of the
// runner that is compiled with the library's headers (through
// host/records.h, which host/linked.h includes).

// The library linked into this process, called directly: one for the whole
// process, each exercise or sequence starting its own records.
tLibrary& side_inProcess();

// The sides that a section may call. A forked host holds a copy of this
// record: nothing of it is on the heap, so that a leak checker in the host
// finds only what the library leaves behind.
class tLibrarySide {
public:
    // As `settings` ask: with PR1_FORK=yes, store hosts within PR1_TIMEOUT,
    // each the PR1_STORE_HOST program or else this process forked, which
    // first releases its copy of `copies` (testSuite_free) and then serves
    // the library linked into it; with PR1_FORK=no, no hosts.
    tLibrarySide(const tRunSettings& settings, tTestSuite* copies);

    // The library `inProcess` alone, which the record borrows: no hosts.
    explicit tLibrarySide(tLibrary& inProcess);

    tLibrarySide(const tLibrarySide&) = delete;
    tLibrarySide& operator=(const tLibrarySide&) = delete;

    tLibrary& inProcess;                   // borrowed
    std::optional<tHostedLibrary> hosted;  // store hosts while the run has them
};

#endif
