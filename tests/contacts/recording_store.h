#ifndef TESTS_CONTACTS_RECORDING_STORE_H
#define TESTS_CONTACTS_RECORDING_STORE_H

#include <string>
#include <vector>

#include "api.h"

// A store double that links in place of the placeholder store: every
// operation is logged by name, and every entry handed to api_addDataEntry is
// kept as a deep copy together with the addresses it arrived with, so a test
// can see what reached the store and check that the caller released it.

struct RecordedEntry {
    bool hasType = false;               // false when the entry's type was NULL
    std::string type;                   // meaningful only when hasType
    std::vector<std::string> fields;    // numFields copies, in order
    const void* typeAddress = nullptr;  // the caller's pointers, never dereferenced later
    const void* fieldsAddress = nullptr;
    std::vector<const void*> fieldAddresses;
};

struct RecordingStore {
    std::vector<std::string> calls;      // "freeData", "initData", "addDataEntry", ...
    std::vector<RecordedEntry> entries;  // one per api_addDataEntry, in call order

    tApiError freeAnswer = E_SUCCESS;
    tApiError initAnswer = E_SUCCESS;
    tApiError addAnswer = E_SUCCESS;  // answered from the addAnswerFrom-th add on
    int addAnswerFrom = 1;            // 1-based; earlier adds answer E_SUCCESS
};

// The one store every api_* call of the double works on.
RecordingStore& recordingStore();

// Forgets every call and entry and answers E_SUCCESS to everything again.
void recordingStore_reset();

#endif
