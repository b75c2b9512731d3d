#include "api.h"

// The store operations as shipped: placeholders, each answering
// E_NOT_IMPLEMENTED for any arguments, null ones included, reading and
// changing nothing. A learner replaces them with a store of their own (api.h
// says what the battery expects of each); tests and benchmarks link another
// store in place of this file.

tApiError api_addDataEntry(tApiData*, tCSVEntry) {
    return E_NOT_IMPLEMENTED;
}

tApiError api_freeData(tApiData*) {
    return E_NOT_IMPLEMENTED;
}

tApiError api_initData(tApiData*) {
    return E_NOT_IMPLEMENTED;
}

tApiError api_findPerson(tApiData*, const char*, tCSVEntry*) {
    return E_NOT_IMPLEMENTED;
}

tApiError api_getPersonGeolocation(tApiData*, const char*, tCSVData*) {
    return E_NOT_IMPLEMENTED;
}

tApiError api_removePerson(tApiData*, const char*) {
    return E_NOT_IMPLEMENTED;
}
