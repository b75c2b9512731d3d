#include "complete_store.h"

// Linked only into executables built with the linker option
// --wrap=_Z11api_versionv, the mangled name of api_version(): every call to
// api_version from another object file then lands here, so the version text
// can be faulted although it lives in contacts_core.

extern "C" const char* __real__Z11api_versionv();

extern "C" const char* __wrap__Z11api_versionv() {
    if (completeStore_fault() == STORE_FAULT_WRONG_VERSION) {
        return completeStore_wrongVersion();
    }
    return __real__Z11api_versionv();
}
