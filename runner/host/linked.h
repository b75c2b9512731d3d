#ifndef PR1_HOST_LINKED_H
#define PR1_HOST_LINKED_H

#include "host/adapted.h"
#include "host/adapter.h"
#include "host/records.h"

// The library linked into this process, as the battery's in-process side
// and a forked store host serve it: the adapted library over the records of
// the headers this is compiled with (host/records.h).

class tLinkedLibrary final : public tAdaptedLibrary {
public:
    tLinkedLibrary() : tAdaptedLibrary(records_adapter()) {}
};

// A forked store host's whole life over the library linked here, as
// adapter_serve says.
[[noreturn]] inline void linked_serve(int requests, int answers) {
    adapter_serve(records_adapter(), requests, answers);
}

#endif
