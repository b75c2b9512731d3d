/*
 * Implements the api_* functions on one shared RecordingStore. Each call logs its name first, then
 * gives an answer that the test can set or a fixed E_NOT_IMPLEMENTED. Since the record outlives a
 * single test, it needs a reset between tests.
 */
#include "recording_store.h"

RecordingStore& recordingStore() {
    static RecordingStore store;
    return store;
}

void recordingStore_reset() {
    recordingStore() = RecordingStore();
}

tApiError api_addDataEntry(tApiData*, tCSVEntry entry) {
    RecordingStore& store = recordingStore();
    store.calls.push_back("addDataEntry");

    RecordedEntry recorded;
    recorded.hasType = entry.type != NULL;
    // A std::string must not be built from NULL, so a missing type is kept as a flag.
    if (recorded.hasType) {
        recorded.type = entry.type;
    }
    recorded.typeAddress = entry.type;
    recorded.fieldsAddress = entry.fields;
    for (int i = 0; i < entry.numFields; i++) {
        recorded.fields.push_back(entry.fields[i]);
        recorded.fieldAddresses.push_back(entry.fields[i]);
    }
    store.entries.push_back(recorded);

    // Counted after the push, so the first add is 1: with addAnswerFrom 3, adds 1 and 2 succeed
    // and the third gets addAnswer, though its entry is recorded too.
    int call = static_cast<int>(store.entries.size());
    return call >= store.addAnswerFrom ? store.addAnswer : E_SUCCESS;
}

tApiError api_freeData(tApiData*) {
    recordingStore().calls.push_back("freeData");
    return recordingStore().freeAnswer;
}

tApiError api_initData(tApiData*) {
    recordingStore().calls.push_back("initData");
    return recordingStore().initAnswer;
}

tApiError api_findPerson(tApiData*, const char*, tCSVEntry*) {
    recordingStore().calls.push_back("findPerson");
    return E_NOT_IMPLEMENTED;
}

tApiError api_getPersonGeolocation(tApiData*, const char*, tCSVData*) {
    recordingStore().calls.push_back("getPersonGeolocation");
    return E_NOT_IMPLEMENTED;
}

tApiError api_removePerson(tApiData*, const char*) {
    recordingStore().calls.push_back("removePerson");
    return E_NOT_IMPLEMENTED;
}
