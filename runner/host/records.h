#ifndef PR1_HOST_RECORDS_H
#define PR1_HOST_RECORDS_H

#include "api.h"
#include "csv.h"
#include "host/adapter.h"

// The library's records adapted to the rest of a store host: all of the
// host that is compiled with the library's headers, since the records'
// layout is the library author's (tApiData above all). The runner compiles
// it with the repository's headers, the store host's main with a learner's
// own. Header only, and it includes nothing of the standard library, so that
// such a build parses the library's headers and little else.

// One exercise's records, as the battery names them.
struct tAdaptedRecords {
    tApiData data;
    tCSVEntry entries[ADAPTER_SLOTS];  // entry, entry2 and person, by the protocol's slots
    tCSVData list;                     // geoData
};

inline tAdaptedRecords& records_of(void* records) {
    return *static_cast<tAdaptedRecords*>(records);
}

inline tFilledEntry records_filled(const tCSVEntry& entry, int numFields) {
    return tFilledEntry{entry.type, numFields, entry.fields};
}

inline const tStoreAdapter& records_adapter() {
    static const tStoreAdapter adapter = {
        // Left uninitialised, as a record in the exercise's frame would be:
        // the store sees garbage until api_initData.
        []() -> void* { return new tAdaptedRecords; },
        [](void* records) { delete static_cast<tAdaptedRecords*>(records); },
        []() { return api_version(); },
        [](void* records) -> int { return api_initData(&records_of(records).data); },
        [](void* records, const char* file, bool reset) -> int {
            return api_loadData(&records_of(records).data, file, reset);
        },
        [](void* records, int slot, const char* line, const char* type) {
            tCSVEntry* entry = &records_of(records).entries[slot];
            csv_initEntry(entry);
            csv_parseEntry(entry, line, type);
        },
        [](void* records, int slot) -> int {
            tAdaptedRecords& held = records_of(records);
            return api_addDataEntry(&held.data, held.entries[slot]);
        },
        [](void* records, int slot) { csv_freeEntry(&records_of(records).entries[slot]); },
        [](void* records, int slot) { csv_initEntry(&records_of(records).entries[slot]); },
        [](void* records) -> int { return api_freeData(&records_of(records).data); },
        [](void* records, const char* document, bool* found, tFilledEntry* person) -> int {
            tAdaptedRecords& held = records_of(records);
            tCSVEntry& filled = held.entries[ADAPTER_PERSON_SLOT];
            tApiError status = api_findPerson(&held.data, document, &filled);
            *found = status == E_SUCCESS;
            if (*found) {
                *person = records_filled(filled, csv_numFields(filled));
            }
            return status;
        },
        [](void* records, const char* document, bool* found, int* count) -> int {
            tAdaptedRecords& held = records_of(records);
            tApiError status = api_getPersonGeolocation(&held.data, document, &held.list);
            *found = status == E_SUCCESS;
            if (*found) {
                *count = held.list.count;
            }
            return status;
        },
        [](void* records, int index) {
            const tCSVEntry& entry = records_of(records).list.entries[index];
            return records_filled(entry, entry.numFields);
        },
        [](void* records) { csv_init(&records_of(records).list); },
        [](void* records) { csv_free(&records_of(records).list); },
        [](void* records, const char* document) -> int {
            return api_removePerson(&records_of(records).data, document);
        },
    };
    return adapter;
}

#endif
