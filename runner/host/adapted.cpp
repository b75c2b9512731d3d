/*
 * Answers protocol requests by calling `store_` directly. `call` echoes the request's kind and
 * sequence number, passes the rest to the store and copies what comes back into an answer that
 * owns its strings. Calls on the store's data work on `records_`: an exercise request replaces
 * them, and a leak request or the destructor frees them, so an exercise has to come before the
 * other requests, version and leaks apart.
 */
#include "host/adapted.h"

#include <cassert>

// Slot numbers pass from request to store unchanged, so both sides must agree on the range and on
// the person's slot.
static_assert(ADAPTER_SLOTS == PROTOCOL_SLOTS);
static_assert(ADAPTER_PERSON_SLOT == SLOT_PERSON);

namespace {

// What a store filled in, as far as an answer can carry it.
tReturnedEntry copied(const tFilledEntry& entry) {
    tReturnedEntry copy;
    if (entry.type != NULL) {
        copy.type = entry.type;
    }
    // The count stays as the store gave it, even when negative or above PROTOCOL_MAX_FIELDS, while
    // the copied fields stop at that limit.
    copy.numFields = entry.numFields;
    for (int i = 0; i < entry.numFields && i < PROTOCOL_MAX_FIELDS; i++) {
        // A NULL field becomes an empty one, which keeps later fields at their index.
        copy.fields.emplace_back();
        if (entry.fields[i] != NULL) {
            copy.fields.back() = entry.fields[i];
        }
    }
    return copy;
}

}  // namespace

tAdaptedLibrary::~tAdaptedLibrary() {
    dropRecords();
}

void tAdaptedLibrary::dropRecords() {
    if (records_ != NULL) {
        store_.freeRecords(records_);
        // Makes a second call do nothing, such as the destructor's after a leak request.
        records_ = NULL;
    }
}

tAnswer tAdaptedLibrary::call(const tRequest& request, const std::string& what) {
    (void)what;
    tAnswer answer;
    answer.kind = request.kind;
    answer.sequence = request.sequence;
    if (request.kind == MESSAGE_EXERCISE) {
        dropRecords();
        records_ = store_.newRecords();
        return answer;
    }
    if (request.kind == MESSAGE_LEAKS) {
        // What the exercise's records still point to is what its store
        // kept after it was released: a search must not count it as held.
        dropRecords();
        return answer;
    }
    if (request.kind == MESSAGE_VERSION) {
        const char* version = store_.version();
        if (version != NULL) {
            answer.version = version;
        }
        return answer;
    }
    // After a leak request there are none until the next exercise.
    assert(records_ != NULL);
    void* records = records_;
    int slot = request.number;
    bool inSlot = slot >= 0 && slot < PROTOCOL_SLOTS;
    switch (request.kind) {
    case MESSAGE_INIT:
        answer.status = store_.initData(records);
        break;
    case MESSAGE_LOAD:
        answer.status = store_.loadData(records, request.text.c_str(), request.reset);
        break;
    case MESSAGE_PARSE:
        assert(inSlot);
        store_.parseEntry(records, slot, request.text.c_str(),
                          request.type ? request.type->c_str() : NULL);
        break;
    case MESSAGE_ADD:
        assert(inSlot);
        answer.status = store_.addDataEntry(records, slot);
        break;
    case MESSAGE_RELEASE:
        assert(inSlot);
        store_.freeEntry(records, slot);
        break;
    case MESSAGE_EMPTY:
        assert(inSlot);
        store_.emptyEntry(records, slot);
        break;
    case MESSAGE_FREE:
        answer.status = store_.freeData(records);
        break;
    case MESSAGE_FIND:
        find(request.text.c_str(), &answer);
        break;
    case MESSAGE_GEOLOCATIONS:
        listGeolocations(request.text.c_str(), &answer);
        break;
    case MESSAGE_EMPTY_LIST:
        store_.emptyList(records);
        break;
    case MESSAGE_RELEASE_LIST:
        store_.releaseList(records);
        break;
    case MESSAGE_REMOVE:
        answer.status = store_.removePerson(records, request.text.c_str());
        break;
    default:
        break;
    }
    return answer;
}

void tAdaptedLibrary::find(const char* document, tAnswer* answer) {
    bool found = false;
    tFilledEntry person{};
    // `found` stays false unless the store sets it, and the answer's `person` then keeps its
    // default.
    answer->status = store_.findPerson(records_, document, &found, &person);
    if (found) {
        answer->person = copied(person);
    }
}

void tAdaptedLibrary::listGeolocations(const char* document, tAnswer* answer) {
    bool found = false;
    int count = 0;
    answer->status = store_.getPersonGeolocation(records_, document, &found, &count);
    if (found) {
        // The store's own number: the entries below stop at PROTOCOL_MAX_ENTRIES, so there may be
        // fewer of them.
        answer->count = count;
        for (int i = 0; i < count && i < PROTOCOL_MAX_ENTRIES; i++) {
            answer->entries.push_back(copied(store_.geolocation(records_, i)));
        }
    }
}
