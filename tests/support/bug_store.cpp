#include "bug_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The store as a learner writes it in C, compiled as C++ (hence the casts on
// malloc): two arrays that grow by doubling, each entry a copy made with
// malloc and strcpy, released field by field. Each bug is a branch on
// buggy(STORE_BUG_...) at the place where the mistake is made; the branch not
// taken is the correct code. What a bug does in a plain run often depends on
// what the heap happens to hold where it reads or writes: the comments say
// where, and tests/e2e/store_bugs_test.py pins what each run shows.

namespace {

const char* const PERSON_TYPE = "PERSON";
const char* const GEOLOCATION_TYPE = "GEOLOCATION";
const int PERSON_FIELDS = 7;
const int GEOLOCATION_FIELDS = 5;
const int INITIAL_ROOM = 2;      // entries that api_initData makes room for
const int MAX_RECORDS = 64;      // records that can have a store at once
const int DOCUMENT_BUFFER = 32;  // STORE_BUG_STACK_BUFFER_RETURNED's buffer

// What a learner puts in tApiData.
struct Store {
    int numPersons;
    int maxPersons;  // room in `persons`
    tCSVEntry* persons;
    int numGeolocations;
    int maxGeolocations;  // room in `geolocations`
    tCSVEntry* geolocations;
};

struct BugName {
    tStoreBug bug;
    const char* id;  // the enumerator without STORE_BUG_
};

const BugName BUG_NAMES[] = {
    {STORE_BUG_NONE, "NONE"},
    {STORE_BUG_SEGFAULT_ON_DUPLICATE_PERSON, "SEGFAULT_ON_DUPLICATE_PERSON"},
    {STORE_BUG_ENDLESS_LOOP_IN_FIND, "ENDLESS_LOOP_IN_FIND"},
    {STORE_BUG_UNBOUNDED_RECURSION, "UNBOUNDED_RECURSION"},
    {STORE_BUG_EXIT_IN_FIND, "EXIT_IN_FIND"},
    {STORE_BUG_NULL_TYPE_UNCHECKED, "NULL_TYPE_UNCHECKED"},
    {STORE_BUG_FORGOTTEN_GROW, "FORGOTTEN_GROW"},
    {STORE_BUG_LOST_REALLOC_RESULT, "LOST_REALLOC_RESULT"},
    {STORE_BUG_USE_AFTER_FREE_IN_REMOVE, "USE_AFTER_FREE_IN_REMOVE"},
    {STORE_BUG_DOUBLE_FREE_IN_REMOVE, "DOUBLE_FREE_IN_REMOVE"},
    {STORE_BUG_LEAK_IN_FREE, "LEAK_IN_FREE"},
    {STORE_BUG_UNINITIALISED_COUNT, "UNINITIALISED_COUNT"},
    {STORE_BUG_STRINGS_NOT_COPIED, "STRINGS_NOT_COPIED"},
    {STORE_BUG_NO_TERMINATOR, "NO_TERMINATOR"},
    {STORE_BUG_SIZEOF_POINTER, "SIZEOF_POINTER"},
    {STORE_BUG_FIELDS_WITHOUT_SIZEOF, "FIELDS_WITHOUT_SIZEOF"},
    {STORE_BUG_SEARCH_ONE_PAST_THE_END, "SEARCH_ONE_PAST_THE_END"},
    {STORE_BUG_FREES_CALLERS_ENTRY, "FREES_CALLERS_ENTRY"},
    {STORE_BUG_FIND_NOT_COPIED, "FIND_NOT_COPIED"},
    {STORE_BUG_STACK_BUFFER_RETURNED, "STACK_BUFFER_RETURNED"},
    {STORE_BUG_UNSET_STATUS_IN_REMOVE, "UNSET_STATUS_IN_REMOVE"},
    {STORE_BUG_STRCMP_AS_BOOLEAN, "STRCMP_AS_BOOLEAN"},
    {STORE_BUG_FIELD_COUNT_UNCHECKED, "FIELD_COUNT_UNCHECKED"},
    {STORE_BUG_GEOLOCATION_DUPLICATE_BY_DOCUMENT, "GEOLOCATION_DUPLICATE_BY_DOCUMENT"},
    {STORE_BUG_WRONG_PERSON_REMOVED, "WRONG_PERSON_REMOVED"},
    {STORE_BUG_FIND_ANSWERS_FIRST_PERSON, "FIND_ANSWERS_FIRST_PERSON"},
    {STORE_BUG_LIST_MISSES_LAST_GEOLOCATION, "LIST_MISSES_LAST_GEOLOCATION"},
    {STORE_BUG_GEOLOCATIONS_KEPT_AFTER_REMOVAL, "GEOLOCATIONS_KEPT_AFTER_REMOVAL"},
    {STORE_BUG_COUNTS_NOT_RESET_BY_FREE, "COUNTS_NOT_RESET_BY_FREE"},
    {STORE_BUG_DEBUG_PRINTF, "DEBUG_PRINTF"},
};

tStoreBug chosen = STORE_BUG_NONE;

// Reads TEST_STORE_BUG once, before any test.
struct BugFromEnvironment {
    BugFromEnvironment() {
        const char* id = getenv("TEST_STORE_BUG");
        if (id == NULL) {
            return;
        }
        for (const BugName& name : BUG_NAMES) {
            if (strcmp(name.id, id) == 0) {
                chosen = name.bug;
                return;
            }
        }
        fprintf(stderr, "bug store: unknown TEST_STORE_BUG '%s'\n", id);
        abort();
    }
} bugFromEnvironment;

bool buggy(tStoreBug bug) {
    return chosen == bug;
}

// ---- Each record's store ----

// tApiData has no members: the store of each record lives in a block of its
// own, found by the record's address. The table keeps the blocks reachable,
// as a record keeps its members: a leak checker sees only what the store
// itself loses.
struct Slot {
    const tApiData* data;
    Store* store;
};

Slot slots[MAX_RECORDS];

Store* storeOf(const tApiData* data) {
    for (const Slot& slot : slots) {
        if (slot.data == data) {
            return slot.store;
        }
    }
    fprintf(stderr, "bug store: a store operation before api_initData\n");
    abort();
}

// Gives the record a new store block. The one it had goes, without a look at
// what it holds: api_initData reads none of the record's members, and the
// record was emptied by api_freeData, if ever it held anything.
void setStore(const tApiData* data, Store* store) {
    Slot* unused = NULL;
    for (Slot& slot : slots) {
        if (slot.data == data) {
            free(slot.store);
            slot.store = store;
            return;
        }
        if (slot.data == NULL && unused == NULL) {
            unused = &slot;
        }
    }
    if (unused == NULL) {
        fprintf(stderr, "bug store: more than %d records\n", MAX_RECORDS);
        abort();
    }
    unused->data = data;
    unused->store = store;
}

// ---- Copies ----

char* copyText(const char* text) {
    char* copy;
    if (buggy(STORE_BUG_NO_TERMINATOR)) {
        // strcpy writes the '\0' one byte past the block. malloc rounds each
        // block up, so in a plain run the byte mostly lands in the block's
        // own slack and nothing shows.
        copy = (char*)malloc(strlen(text));
    } else if (buggy(STORE_BUG_SIZEOF_POINTER)) {
        // The size of the pointer: 8 bytes. malloc's smallest block holds 24,
        // so a plain run overwrites the next block only with a longer text,
        // which the battery's data never has.
        copy = (char*)malloc(sizeof(text));
    } else {
        copy = (char*)malloc(strlen(text) + 1);
    }
    strcpy(copy, text);
    return copy;
}

tCSVEntry copyEntry(tCSVEntry entry) {
    tCSVEntry copy;
    copy.numFields = entry.numFields;
    copy.type = copyText(entry.type);
    if (buggy(STORE_BUG_FIELDS_WITHOUT_SIZEOF)) {
        // numFields bytes for numFields pointers: the copies of the fields
        // are written over the blocks that follow it.
        copy.fields = (char**)malloc(entry.numFields);
    } else {
        copy.fields = (char**)malloc(entry.numFields * sizeof(char*));
    }
    for (int i = 0; i < entry.numFields; i++) {
        copy.fields[i] = copyText(entry.fields[i]);
    }
    return copy;
}

void releaseEntry(tCSVEntry* entry) {
    for (int i = 0; i < entry->numFields; i++) {
        free(entry->fields[i]);
    }
    free(entry->fields);
    free(entry->type);
}

// Makes room for one more entry in `array`, which holds `count` of `*room`.
void makeRoom(tCSVEntry** array, int count, int* room) {
    if (buggy(STORE_BUG_FORGOTTEN_GROW)) {
        // Makes sure that there is an array, not that it has room: from the
        // third entry on, the copies are written past its end.
        if (*array == NULL) {
            *array = (tCSVEntry*)malloc(INITIAL_ROOM * sizeof(tCSVEntry));
            *room = INITIAL_ROOM;
        }
        return;
    }
    if (count < *room) {
        return;
    }
    int bigger = *room == 0 ? INITIAL_ROOM : *room * 2;
    tCSVEntry* grown = (tCSVEntry*)realloc(*array, bigger * sizeof(tCSVEntry));
    if (grown == NULL) {
        fprintf(stderr, "bug store: out of memory\n");
        abort();
    }
    if (!buggy(STORE_BUG_LOST_REALLOC_RESULT)) {
        *array = grown;
    }
    // Under STORE_BUG_LOST_REALLOC_RESULT the store goes on with the old
    // block. Where realloc could grow it in place that is still right; where
    // it moved the entries, the old block is free and the store writes into
    // it, which in a plain run may or may not break the heap. After
    // api_freeData the old pointer is NULL, and the next add writes through
    // it.
    *room = bigger;
    // cppcheck-suppress memleak ; STORE_BUG_LOST_REALLOC_RESULT loses `grown`
}

// ---- Lookups ----

bool sameDocument(const char* stored, const char* document) {
    if (buggy(STORE_BUG_STRCMP_AS_BOOLEAN)) {
        bool same = false;
        // strcmp answers 0 for equal texts: this is true when they differ.
        // NOLINTNEXTLINE(bugprone-suspicious-string-compare,readability-implicit-bool-conversion)
        if (strcmp(stored, document)) {
            same = true;
        }
        return same;
    }
    return strcmp(stored, document) == 0;
}

// The position of the person with that document, or -1.
int indexOfPerson(const Store* store, const char* document) {
    int end = store->numPersons;
    if (buggy(STORE_BUG_SEARCH_ONE_PAST_THE_END)) {
        // for (i = 0; i <= numPersons; i++): the entry past the last one is
        // whatever the array's room holds, or past the array's end. In a
        // plain run, its field pointer is whatever the heap held there.
        end = store->numPersons + 1;
    }
    for (int i = 0; i < end; i++) {
        if (sameDocument(store->persons[i].fields[0], document)) {
            return i;
        }
    }
    return -1;
}

bool sameGeolocation(const tCSVEntry* stored, tCSVEntry entry) {
    if (buggy(STORE_BUG_GEOLOCATION_DUPLICATE_BY_DOCUMENT)) {
        return sameDocument(stored->fields[0], entry.fields[0]);
    }
    if (stored->numFields != entry.numFields) {
        return false;
    }
    for (int i = 0; i < entry.numFields; i++) {
        if (strcmp(stored->fields[i], entry.fields[i]) != 0) {
            return false;
        }
    }
    return true;
}

// How many of the geolocations from `from` on are the person's.
int countGeolocations(const Store* store, const char* document, int from) {
    if (from >= store->numGeolocations) {
        return 0;
    }
    int here = sameDocument(store->geolocations[from].fields[0], document) ? 1 : 0;
    if (buggy(STORE_BUG_UNBOUNDED_RECURSION)) {
        // The same position again: the calls never reach the end.
        return here + countGeolocations(store, document, from);
    }
    return here + countGeolocations(store, document, from + 1);
}

void removeGeolocationsOf(Store* store, const char* document) {
    int kept = 0;
    for (int i = 0; i < store->numGeolocations; i++) {
        if (sameDocument(store->geolocations[i].fields[0], document)) {
            releaseEntry(&store->geolocations[i]);
        } else {
            store->geolocations[kept] = store->geolocations[i];
            kept++;
        }
    }
    store->numGeolocations = kept;
}

// ---- Adding ----

tApiError addPerson(Store* store, tCSVEntry entry) {
    if (entry.numFields != PERSON_FIELDS && !buggy(STORE_BUG_FIELD_COUNT_UNCHECKED)) {
        return E_INVALID_ENTRY_FORMAT;
    }
    int index = indexOfPerson(store, entry.fields[0]);
    if (index >= 0) {
        if (buggy(STORE_BUG_SEGFAULT_ON_DUPLICATE_PERSON)) {
            // Meant to point at the stored person, to note that it was
            // offered again; it is never set.
            tCSVEntry* stored = NULL;
            // cppcheck-suppress nullPointer ; this write is the bug
            stored->numFields = store->persons[index].numFields;
        }
        return E_DUPLICATED_ENTRY;
    }
    makeRoom(&store->persons, store->numPersons, &store->maxPersons);
    if (buggy(STORE_BUG_STRINGS_NOT_COPIED)) {
        // The caller's own strings, which it releases right after the call.
        store->persons[store->numPersons] = entry;
    } else {
        store->persons[store->numPersons] = copyEntry(entry);
    }
    store->numPersons++;
    return E_SUCCESS;
}

tApiError addGeolocation(Store* store, tCSVEntry entry) {
    if (entry.numFields != GEOLOCATION_FIELDS && !buggy(STORE_BUG_FIELD_COUNT_UNCHECKED)) {
        return E_INVALID_ENTRY_FORMAT;
    }
    for (int i = 0; i < store->numGeolocations; i++) {
        if (sameGeolocation(&store->geolocations[i], entry)) {
            return E_DUPLICATED_ENTRY;
        }
    }
    makeRoom(&store->geolocations, store->numGeolocations, &store->maxGeolocations);
    if (buggy(STORE_BUG_STRINGS_NOT_COPIED)) {
        store->geolocations[store->numGeolocations] = entry;
    } else {
        store->geolocations[store->numGeolocations] = copyEntry(entry);
    }
    store->numGeolocations++;
    return E_SUCCESS;
}

// ---- Finding ----

// The search of api_findPerson, written out again there.
int searchForFind(const Store* store, const char* document) {
    if (!buggy(STORE_BUG_ENDLESS_LOOP_IN_FIND)) {
        return indexOfPerson(store, document);
    }
    int i = 0;
    while (i < store->numPersons) {
        if (strcmp(store->persons[i].fields[0], document) == 0) {
            return i;
        }
        // The i++ is missing: unless the first person matches, this never
        // ends.
    }
    return -1;
}

// Points the found person's document at a copy in this call's own frame,
// which is gone once api_findPerson returns; the caller later reads it and
// releases it as a heap block.
void documentFromStack(tCSVEntry* person, char* buffer, int size) {
    snprintf(buffer, size, "%s", person->fields[0]);
    free(person->fields[0]);
    person->fields[0] = buffer;
}

// Removes the person at `index` and the person's geolocations; says
// E_SUCCESS in *status.
void removeAt(Store* store, int index, const char* document, tApiError* status) {
    if (buggy(STORE_BUG_WRONG_PERSON_REMOVED)) {
        // Removes as a stack pops: the last person, whoever was found.
        index = store->numPersons - 1;
    }
    tCSVEntry removed = store->persons[index];
    for (int i = index; i < store->numPersons - 1; i++) {
        store->persons[i] = store->persons[i + 1];
    }
    store->numPersons--;
    if (buggy(STORE_BUG_USE_AFTER_FREE_IN_REMOVE)) {
        // Drops the geolocations by the document it had stored, after
        // releasing it. In a plain run the released text is whatever the
        // heap wrote over it, mostly no document: the geolocations stay
        // (unlisted, since their person is gone) and every test passes.
        const char* storedDocument = removed.fields[0];
        releaseEntry(&removed);
        removeGeolocationsOf(store, storedDocument);
        *status = E_SUCCESS;
        return;
    }
    if (!buggy(STORE_BUG_GEOLOCATIONS_KEPT_AFTER_REMOVAL)) {
        removeGeolocationsOf(store, document);
    }
    if (buggy(STORE_BUG_DOUBLE_FREE_IN_REMOVE)) {
        // The document first, then the whole person, the document with it.
        free(removed.fields[0]);
    }
    releaseEntry(&removed);
    if (!buggy(STORE_BUG_UNSET_STATUS_IN_REMOVE)) {
        *status = E_SUCCESS;
    }
    // Under STORE_BUG_UNSET_STATUS_IN_REMOVE the caller answers what its
    // variable held before: whatever earlier calls left in that stack slot
    // or register.
}

}  // namespace

// ---------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------

tApiError api_initData(tApiData* data) {
    Store* store = (Store*)malloc(sizeof(Store));
    if (store == NULL) {
        return E_NOT_IMPLEMENTED;
    }
    if (!buggy(STORE_BUG_UNINITIALISED_COUNT)) {
        store->numPersons = 0;
    }
    // Under STORE_BUG_UNINITIALISED_COUNT the count is what the new block
    // held: in a plain run, 0 in memory fresh from the system, anything in a
    // block that was used before. AddressSanitizer fills new blocks with
    // bytes 0xbe, a negative count.
    store->persons = (tCSVEntry*)malloc(INITIAL_ROOM * sizeof(tCSVEntry));
    store->maxPersons = INITIAL_ROOM;
    store->numGeolocations = 0;
    store->geolocations = (tCSVEntry*)malloc(INITIAL_ROOM * sizeof(tCSVEntry));
    store->maxGeolocations = INITIAL_ROOM;
    setStore(data, store);
    return E_SUCCESS;
}

tApiError api_freeData(tApiData* data) {
    Store* store = storeOf(data);
    if (!buggy(STORE_BUG_LEAK_IN_FREE)) {
        for (int i = 0; i < store->numPersons; i++) {
            releaseEntry(&store->persons[i]);
        }
        for (int i = 0; i < store->numGeolocations; i++) {
            releaseEntry(&store->geolocations[i]);
        }
    }
    free(store->persons);
    store->persons = NULL;
    store->maxPersons = 0;
    free(store->geolocations);
    store->geolocations = NULL;
    store->maxGeolocations = 0;
    if (!buggy(STORE_BUG_COUNTS_NOT_RESET_BY_FREE)) {
        store->numPersons = 0;
        store->numGeolocations = 0;
    }
    return E_SUCCESS;
}

// cppcheck-suppress passedByValue ; api.h passes entries by value: a store keeps to that
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry) {
    Store* store = storeOf(data);
    if (buggy(STORE_BUG_DEBUG_PRINTF)) {
        printf("adding %s\n", entry.type != NULL ? entry.type : "(no type)");
    }
    if (entry.type == NULL && !buggy(STORE_BUG_NULL_TYPE_UNCHECKED)) {
        return E_INVALID_ENTRY_TYPE;
    }
    // Under STORE_BUG_NULL_TYPE_UNCHECKED an entry without a type (the empty
    // line of a file) reaches strcmp with NULL.
    tApiError result = E_INVALID_ENTRY_TYPE;
    if (strcmp(entry.type, PERSON_TYPE) == 0) {
        result = addPerson(store, entry);
    } else if (strcmp(entry.type, GEOLOCATION_TYPE) == 0) {
        result = addGeolocation(store, entry);
    }
    if (buggy(STORE_BUG_FREES_CALLERS_ENTRY)) {
        // The entry's strings are the caller's, who releases them again.
        csv_freeEntry(&entry);
    }
    return result;
}

tApiError api_findPerson(tApiData* data, const char* document, tCSVEntry* person) {
    Store* store = storeOf(data);
    int index = searchForFind(store, document);
    if (index < 0) {
        if (buggy(STORE_BUG_EXIT_IN_FIND)) {
            printf("Person %s not found\n", document);
            exit(0);
        }
        return E_PERSON_NOT_FOUND;
    }
    if (buggy(STORE_BUG_FIND_ANSWERS_FIRST_PERSON)) {
        index = 0;
    }
    if (buggy(STORE_BUG_FIND_NOT_COPIED)) {
        // The caller releases the store's own strings.
        *person = store->persons[index];
        return E_SUCCESS;
    }
    *person = copyEntry(store->persons[index]);
    if (buggy(STORE_BUG_STACK_BUFFER_RETURNED)) {
        char buffer[DOCUMENT_BUFFER];
        documentFromStack(person, buffer, DOCUMENT_BUFFER);
    }
    return E_SUCCESS;
}

tApiError api_getPersonGeolocation(tApiData* data, const char* document, tCSVData* geoData) {
    Store* store = storeOf(data);
    if (indexOfPerson(store, document) < 0) {
        return E_PERSON_NOT_FOUND;
    }
    int count = countGeolocations(store, document, 0);
    geoData->entries = NULL;
    if (count > 0) {
        geoData->entries = (tCSVEntry*)malloc(count * sizeof(tCSVEntry));
    }
    int end = store->numGeolocations;
    if (buggy(STORE_BUG_LIST_MISSES_LAST_GEOLOCATION)) {
        end = store->numGeolocations - 1;  // for (i = 0; i < numGeolocations - 1; i++)
    }
    int filled = 0;
    for (int i = 0; i < end; i++) {
        if (sameDocument(store->geolocations[i].fields[0], document)) {
            geoData->entries[filled] = copyEntry(store->geolocations[i]);
            filled++;
        }
    }
    geoData->count = filled;
    return E_SUCCESS;
}

tApiError api_removePerson(tApiData* data, const char* document) {
    Store* store = storeOf(data);
    tApiError status;
    int index = indexOfPerson(store, document);
    if (index < 0) {
        status = E_PERSON_NOT_FOUND;
    } else {
        removeAt(store, index, document, &status);
    }
    // cppcheck-suppress uninitvar ; STORE_BUG_UNSET_STATUS_IN_REMOVE leaves it unset
    return status;
}

// ---------------------------------------------------------------------------
// Test controls
// ---------------------------------------------------------------------------

tStoreBug bugStore_bug() {
    return chosen;
}

const char* bugStore_bugId(tStoreBug bug) {
    for (const BugName& name : BUG_NAMES) {
        if (name.bug == bug) {
            return name.id;
        }
    }
    return "unknown";
}
