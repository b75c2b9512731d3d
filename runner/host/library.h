#ifndef PR1_HOST_LIBRARY_H
#define PR1_HOST_LIBRARY_H

#include <string>

#include "host/protocol.h"

// The contacts library as the battery reaches it: one interface with two
// sides.
// - In process (tLinkedLibrary, host/linked.h), the library linked into the
//   runner is called directly.
// - In a store host (tHostedLibrary, host/host.h), another process makes the
//   calls and answers each one over a pipe; the battery's process never calls
//   the library, and never touches memory that the library has touched.
// Each request names one library call (host/protocol.h). The records it acts
// on (an exercise's store, its fixture entries, the person and the
// geolocations that the queries fill) live on the library's side, one set per
// exercise; what a query filled comes back as copies.

// Why a side that runs the library in another process lost it: that process
// ended, did not answer within the time limit, or sent an answer that cannot
// be read. The process is gone by the time this is thrown.
struct tLibraryLost {
    std::string reason;  // such as "crashed with signal 11 (Segmentation fault)"
    std::string after;   // what a reason line puts after the call, such as "; its report is above"
    std::string call;    // the call under way, as its `what` named it; empty when none was
    bool beforeGreeting = false;  // the process ended before it served any call
    int memoryErrors = 0;   // what valgrind found during the call, when that ended the process
    int signal = 0;         // the signal that ended the process, or 0
    bool timedOut = false;  // the call did not finish within the time limit
};

// What valgrind's memcheck found during calls of a side that went on after
// them (the run counts memory errors rather than failing on them): their
// count and the first call that made some, as its `what` named it.
struct tMemoryErrors {
    int count = 0;
    std::string call;
};

class tLibrary {
public:
    // Makes the call that `request` asks for and answers what it gave. The
    // first request is MESSAGE_EXERCISE, and each one after it starts a new
    // set of records. `what` names the call, as a reason line shows it, should
    // the library be lost while the call is under way: a side that runs the
    // library elsewhere then throws tLibraryLost.
    virtual tAnswer call(const tRequest& request, const std::string& what) = 0;

    // Asks for a call whose answer holds nothing the caller looks at (such as
    // a parse or a release): the side may go on before it is done. Should
    // the library be lost while it is under way, a later call or settle()
    // throws, naming it.
    virtual void post(const tRequest& request, const std::string& what) { call(request, what); }

    // Waits until every posted call is done.
    virtual void settle() {}

    // The calls from now on must be done within the side's time limit,
    // counted from `start` (verdict_clock()). A side without one ignores it.
    virtual void countTimeFrom(double start) { (void)start; }

    // The memory errors found during the calls answered since the last time
    // this was asked, which are then forgotten. A side that nothing checks
    // has none.
    virtual tMemoryErrors takeMemoryErrors() { return tMemoryErrors(); }

    virtual ~tLibrary() = default;
};

#endif
