/*
 * Implements the store operations without storing anything. Adds update two process-wide totals,
 * whichever tApiData they name; initializing and freeing succeed without effect, and lookups and
 * removals report an unknown person.
 */
#include "counting_store.h"

#include "api.h"

namespace {

tCountingStoreTotals totals = {0, 0};

}  // namespace

void countingStore_reset() {
    totals = {0, 0};
}

tCountingStoreTotals countingStore_totals() {
    return totals;
}

// Summing the fields reads the entry the loader built, so the work that went
// into it cannot be skipped.
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry) {
    (void)data;
    ++totals.entries;
    // numFields leaves out the type, so a typical person line adds 7. The entry is neither kept
    // nor freed here.
    totals.fields += entry.numFields;
    return E_SUCCESS;
}

tApiError api_freeData(tApiData* data) {
    (void)data;
    return E_SUCCESS;
}

tApiError api_initData(tApiData* data) {
    (void)data;
    return E_SUCCESS;
}

tApiError api_findPerson(tApiData* data, const char* document, tCSVEntry* person) {
    (void)data;
    (void)document;
    (void)person;
    return E_PERSON_NOT_FOUND;
}

tApiError api_getPersonGeolocation(tApiData* data, const char* document, tCSVData* geoData) {
    (void)data;
    (void)document;
    (void)geoData;
    return E_PERSON_NOT_FOUND;
}

tApiError api_removePerson(tApiData* data, const char* document) {
    (void)data;
    (void)document;
    return E_PERSON_NOT_FOUND;
}
