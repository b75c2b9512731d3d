#include "complete_store.h"

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <unistd.h>

// The store makes and releases its copies itself instead of calling csv_*:
// tests that trace the battery's calls to the csv module then see only the
// battery's and the loader's.

namespace {

const char* const PERSON_TYPE = "PERSON";
const char* const GEOLOCATION_TYPE = "GEOLOCATION";
const int PERSON_FIELDS = 7;
const int GEOLOCATION_FIELDS = 5;
const int DOCUMENT_FIELD = 0;  // both types carry the person's document number first

const char* const DEFAULT_WRONG_VERSION = "ZAV KR 2021";

struct Store {
    std::vector<tCSVEntry> persons;       // deep copies, in order of addition
    std::vector<tCSVEntry> geolocations;  // deep copies, in order of addition
    bool emptied = false;                 // api_freeData ran since the last api_initData
    // persons.size(), counted apart as a store of fixed records counts, so
    // that api_initData can fail to set it.
    int numPersons = 0;
};

void releaseStore(Store* store);

// A store that a test sets up and never frees is still held at exit; the
// table releases it then, and a leak checker sees only real leaks.
struct StoreTable : std::map<const tApiData*, Store> {
    StoreTable() = default;
    StoreTable(const StoreTable&) = delete;
    StoreTable& operator=(const StoreTable&) = delete;
    ~StoreTable() {
        for (auto& entry : *this) {
            releaseStore(&entry.second);
        }
    }
};

StoreTable stores;
tStoreFault fault = STORE_FAULT_NONE;
const char* wrongVersion = DEFAULT_WRONG_VERSION;

struct FaultName {
    tStoreFault fault;
    const char* id;           // the enumerator without STORE_FAULT_
    const char* description;  // for test output
};

const FaultName FAULT_NAMES[] = {
    {STORE_FAULT_NONE, "NONE", "none"},
    {STORE_FAULT_WRONG_VERSION, "WRONG_VERSION", "wrong version"},
    {STORE_FAULT_INIT_FAILS, "INIT_FAILS", "init fails"},
    {STORE_FAULT_REMOVE_NOT_FOUND, "REMOVE_NOT_FOUND", "remove answers not found"},
    {STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS, "REMOVE_KEEPS_GEOLOCATIONS",
     "remove keeps geolocations"},
    {STORE_FAULT_GEOLOCATION_DUPLICATES, "GEOLOCATION_DUPLICATES",
     "no geolocation duplicate check"},
    {STORE_FAULT_PERSON_DUPLICATES, "PERSON_DUPLICATES", "no person duplicate check"},
    {STORE_FAULT_FIND_SIX_FIELDS, "FIND_SIX_FIELDS", "find returns 6 fields"},
    {STORE_FAULT_SHORT_GEOLOCATION, "SHORT_GEOLOCATION", "6-field geolocation accepted"},
    {STORE_FAULT_FREE_KEEPS_DATA, "FREE_KEEPS_DATA", "free keeps data"},
    {STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS, "EMPTIED_REFUSES_GEOLOCATIONS",
     "emptied store refuses geolocations"},
    {STORE_FAULT_FIND_NOT_FOUND, "FIND_NOT_FOUND", "find answers not found"},
    {STORE_FAULT_CRASH_ON_DUPLICATE_PERSON, "CRASH_ON_DUPLICATE_PERSON",
     "null dereference on a duplicate person"},
    {STORE_FAULT_ABORT_IN_FIND, "ABORT_IN_FIND", "abort in find"},
    {STORE_FAULT_HANG_IN_GEOLOCATION, "HANG_IN_GEOLOCATION", "endless loop in the geolocations"},
    {STORE_FAULT_EXIT_ZERO_IN_REMOVE, "EXIT_ZERO_IN_REMOVE", "exit(0) in remove"},
    {STORE_FAULT_EXIT_THREE_IN_REMOVE, "EXIT_THREE_IN_REMOVE", "exit(3) in remove"},
    {STORE_FAULT_RECURSE_IN_INIT, "RECURSE_IN_INIT", "unbounded recursion in init"},
    {STORE_FAULT_PRINT_THEN_CRASH, "PRINT_THEN_CRASH", "prints, then crashes in find"},
    {STORE_FAULT_PRINT_ON_ADD, "PRINT_ON_ADD", "prints on every add"},
    {STORE_FAULT_UNDERSCORE_EXIT_IN_FIND, "UNDERSCORE_EXIT_IN_FIND", "_exit(4) in find"},
    {STORE_FAULT_QUICK_EXIT_IN_GEOLOCATION, "QUICK_EXIT_IN_GEOLOCATION",
     "quick_exit(0) in the geolocations"},
    {STORE_FAULT_EXIT_86_IN_INIT, "EXIT_86_IN_INIT", "exit(86) in init"},
    {STORE_FAULT_SLEEPER_THEN_CRASH, "SLEEPER_THEN_CRASH", "forks a sleeper, then crashes in find"},
    {STORE_FAULT_DETACHED_SLEEPER_THEN_CRASH, "DETACHED_SLEEPER_THEN_CRASH",
     "forks a sleeper in a session of its own, then crashes in find"},
    {STORE_FAULT_USE_AFTER_FREE_IN_FIND, "USE_AFTER_FREE_IN_FIND", "use after free in find"},
    {STORE_FAULT_LEAK_ON_ADD, "LEAK_ON_ADD", "leaks on every add"},
    {STORE_FAULT_USE_AFTER_FREE_IN_REMOVE, "USE_AFTER_FREE_IN_REMOVE", "use after free in remove"},
    {STORE_FAULT_DOUBLE_FREE_IN_FREE, "DOUBLE_FREE_IN_FREE", "double free in free"},
    {STORE_FAULT_LEAK_IN_REMOVE, "LEAK_IN_REMOVE", "remove leaks the person"},
    {STORE_FAULT_UNINITIALISED_COUNT_IN_INIT, "UNINITIALISED_COUNT_IN_INIT",
     "init leaves the person count unset"},
};

// ---- Ways to go down ----

// Not instrumented, so that the store really happens and faults, also in a
// sanitizer build.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void dereferenceNull() {
    signal(SIGSEGV, SIG_DFL);
    volatile int* volatile nowhere = NULL;
    // cppcheck-suppress nullPointer ; this dereference is the fault
    *nowhere = 1;
    abort();
}

// Each frame keeps a buffer that the call after it reads, so that the
// compiler can turn the recursion neither into a loop nor into nothing.
int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    volatile int next = depth + 1;
    if (next > 0) {
        return recurse(next) + frame[0];
    }
    return frame[0];
}

[[noreturn]] void overflowTheStack() {
    signal(SIGSEGV, SIG_DFL);
    recurse(0);
    abort();
}

// Reads a block after releasing it; what it read decides nothing.
void useAfterFree() {
    char* volatile block = static_cast<char*>(malloc(16));
    block[0] = 'x';
    free(block);
    // cppcheck-suppress deallocuse ; this read is the fault
    volatile char read = block[0];
    (void)read;
}

// Reads the first byte of a block that was released before; what it read
// decides nothing.
void readReleased(const char* block) {
    const char* volatile released = block;
    // cppcheck-suppress deallocuse ; this read is the fault
    volatile char read = released[0];
    (void)read;
}

// Releases a block, then releases it again. The volatile copy keeps the
// compiler from seeing that both calls release the same block.
void releaseTwice(void* block) {
    void* volatile again = block;
    free(block);
    // cppcheck-suppress doubleFree ; this second release is the fault
    free(again);
}

// Allocates a block and forgets it.
void leak() {
    void* volatile lost = malloc(24);
    (void)lost;
}

// A count that nothing set: the first bytes of a new block, read through a
// pointer that the compiler cannot follow, so that it can neither assume
// nor fold what they are.
int unsetCount() {
    int* volatile fresh = static_cast<int*>(malloc(sizeof(int)));
    assert(fresh != NULL);
    int count = *fresh;
    free(fresh);
    return count;
}

// A child that sleeps for a minute, holding whatever this process holds
// open, and says where it is before this process goes on.
void forkSleeper(bool detached) {
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    pid_t sleeper = fork();
    if (sleeper != 0) {
        close(ready[1]);
        char done;
        ssize_t ignored = read(ready[0], &done, 1);
        (void)ignored;
        close(ready[0]);
        return;
    }
    close(ready[0]);
    if (detached) {
        setsid();
    }
    const char* file = getenv("TEST_STORE_SLEEPER_FILE");
    if (file != NULL) {
        FILE* out = fopen(file, "w");
        if (out != NULL) {
            fprintf(out, "%d\n", static_cast<int>(getpid()));
            fclose(out);
        }
    }
    close(ready[1]);
    sleep(60);
    _exit(0);
}

[[noreturn]] void loopForEver() {
    volatile bool forever = true;
    while (forever) {
    }
    abort();
}

// Reads TEST_STORE_FAULT once, before any test.
struct FaultFromEnvironment {
    FaultFromEnvironment() {
        const char* id = getenv("TEST_STORE_FAULT");
        if (id != NULL && !completeStore_faultById(id, &fault)) {
            fprintf(stderr, "complete store: unknown TEST_STORE_FAULT '%s'\n", id);
            abort();
        }
    }
} faultFromEnvironment;

// ---- Copies ----

char* copyText(const char* text) {
    if (text == NULL) {
        return NULL;
    }
    size_t size = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(size));
    assert(copy != NULL);
    memcpy(copy, text, size);
    return copy;
}

// A copy of the type and of the first `numFields` fields, in the layout that
// csv_freeEntry releases.
tCSVEntry copyEntry(const tCSVEntry& entry, int numFields) {
    tCSVEntry copy;
    copy.type = copyText(entry.type);
    copy.numFields = numFields;
    copy.fields = NULL;
    if (numFields > 0) {
        copy.fields = static_cast<char**>(malloc(sizeof(char*) * numFields));
        assert(copy.fields != NULL);
        for (int i = 0; i < numFields; i++) {
            copy.fields[i] = copyText(entry.fields[i]);
        }
    }
    return copy;
}

void releaseEntry(tCSVEntry* entry) {
    for (int i = 0; i < entry->numFields; i++) {
        free(entry->fields[i]);
    }
    free(entry->fields);
    free(entry->type);
    entry->numFields = 0;
    entry->fields = NULL;
    entry->type = NULL;
}

void releaseAll(std::vector<tCSVEntry>* entries) {
    for (tCSVEntry& entry : *entries) {
        releaseEntry(&entry);
    }
    entries->clear();
}

void releaseStore(Store* store) {
    releaseAll(&store->persons);
    releaseAll(&store->geolocations);
    store->numPersons = 0;
}

// ---- Lookups ----

bool hasType(const tCSVEntry& entry, const char* type) {
    return entry.type != NULL && strcmp(entry.type, type) == 0;
}

bool belongsTo(const tCSVEntry& entry, const char* document) {
    return entry.numFields > DOCUMENT_FIELD && strcmp(entry.fields[DOCUMENT_FIELD], document) == 0;
}

bool sameFields(const tCSVEntry& left, const tCSVEntry& right) {
    if (left.numFields != right.numFields) {
        return false;
    }
    for (int i = 0; i < left.numFields; i++) {
        if (strcmp(left.fields[i], right.fields[i]) != 0) {
            return false;
        }
    }
    return true;
}

const tCSVEntry* findPersonEntry(const Store& store, const char* document) {
    for (const tCSVEntry& person : store.persons) {
        if (belongsTo(person, document)) {
            return &person;
        }
    }
    return NULL;
}

bool hasGeolocations(const Store& store, const char* document) {
    for (const tCSVEntry& geolocation : store.geolocations) {
        if (belongsTo(geolocation, document)) {
            return true;
        }
    }
    return false;
}

// Drops the entries of `document`, releasing them unless `release` is
// false; answers how many it dropped.
int eraseOf(std::vector<tCSVEntry>* entries, const char* document, bool release = true) {
    std::vector<tCSVEntry> kept;
    int dropped = 0;
    for (tCSVEntry& entry : *entries) {
        if (belongsTo(entry, document)) {
            if (release) {
                releaseEntry(&entry);
            }
            dropped++;
        } else {
            kept.push_back(entry);
        }
    }
    *entries = kept;
    return dropped;
}

// A store used before api_initData behaves as an empty one.
Store& storeAt(const tApiData* data) {
    return stores[data];
}

// ---- Adding ----

tApiError addPerson(Store* store, const tCSVEntry& entry) {
    if (entry.numFields != PERSON_FIELDS) {
        return E_INVALID_ENTRY_FORMAT;
    }
    if (fault != STORE_FAULT_PERSON_DUPLICATES &&
        findPersonEntry(*store, entry.fields[DOCUMENT_FIELD]) != NULL) {
        if (fault == STORE_FAULT_CRASH_ON_DUPLICATE_PERSON) {
            dereferenceNull();
        }
        return E_DUPLICATED_ENTRY;
    }
    store->persons.push_back(copyEntry(entry, entry.numFields));
    store->numPersons++;
    return E_SUCCESS;
}

tApiError addGeolocation(Store* store, const tCSVEntry& entry) {
    if (fault == STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS && store->emptied) {
        return E_INVALID_ENTRY_TYPE;
    }
    bool shortAccepted =
        fault == STORE_FAULT_SHORT_GEOLOCATION && entry.numFields == GEOLOCATION_FIELDS + 1;
    if (entry.numFields != GEOLOCATION_FIELDS && !shortAccepted) {
        return E_INVALID_ENTRY_FORMAT;
    }
    if (fault != STORE_FAULT_GEOLOCATION_DUPLICATES) {
        for (const tCSVEntry& stored : store->geolocations) {
            if (sameFields(stored, entry)) {
                return E_DUPLICATED_ENTRY;
            }
        }
    }
    store->geolocations.push_back(copyEntry(entry, entry.numFields));
    return E_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------

tApiError api_initData(tApiData* data) {
    assert(data != NULL);
    if (fault == STORE_FAULT_INIT_FAILS) {
        return E_NOT_IMPLEMENTED;
    }
    if (fault == STORE_FAULT_RECURSE_IN_INIT) {
        overflowTheStack();
    }
    if (fault == STORE_FAULT_EXIT_86_IN_INIT) {
        exit(86);
    }
    Store& store = storeAt(data);
    releaseStore(&store);
    if (fault == STORE_FAULT_UNINITIALISED_COUNT_IN_INIT) {
        store.numPersons = unsetCount();
    }
    store.emptied = false;
    return E_SUCCESS;
}

tApiError api_freeData(tApiData* data) {
    assert(data != NULL);
    if (fault == STORE_FAULT_FREE_KEEPS_DATA) {
        return E_SUCCESS;
    }
    if (fault == STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS) {
        Store& store = storeAt(data);
        releaseStore(&store);
        store.emptied = true;
        return E_SUCCESS;
    }
    auto found = stores.find(data);
    if (found != stores.end()) {
        std::vector<tCSVEntry>& persons = found->second.persons;
        if (fault == STORE_FAULT_DOUBLE_FREE_IN_FREE && !persons.empty()) {
            releaseTwice(persons.front().type);
            persons.front().type = NULL;
        }
        releaseStore(&found->second);
        stores.erase(found);
    }
    return E_SUCCESS;
}

// cppcheck-suppress passedByValue ; api.h passes entries by value: a store keeps to that
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry) {
    assert(data != NULL);
    if (fault == STORE_FAULT_PRINT_ON_ADD) {
        printf("store: add %s\n", entry.type != NULL ? entry.type : "(no type)");
    }
    if (fault == STORE_FAULT_LEAK_ON_ADD) {
        leak();
    }
    Store& store = storeAt(data);
    if (hasType(entry, PERSON_TYPE)) {
        return addPerson(&store, entry);
    }
    if (hasType(entry, GEOLOCATION_TYPE)) {
        return addGeolocation(&store, entry);
    }
    return E_INVALID_ENTRY_TYPE;
}

tApiError api_findPerson(tApiData* data, const char* document, tCSVEntry* person) {
    assert(data != NULL);
    assert(person != NULL);
    assert(person->numFields == 0 && person->fields == NULL && person->type == NULL);
    if (fault == STORE_FAULT_ABORT_IN_FIND) {
        abort();
    }
    if (fault == STORE_FAULT_PRINT_THEN_CRASH) {
        printf("store: looking for %s\n", document != NULL ? document : "(null)");
        dereferenceNull();
    }
    if (fault == STORE_FAULT_USE_AFTER_FREE_IN_FIND) {
        useAfterFree();
    }
    if (fault == STORE_FAULT_UNDERSCORE_EXIT_IN_FIND) {
        _exit(4);
    }
    if (fault == STORE_FAULT_SLEEPER_THEN_CRASH ||
        fault == STORE_FAULT_DETACHED_SLEEPER_THEN_CRASH) {
        forkSleeper(fault == STORE_FAULT_DETACHED_SLEEPER_THEN_CRASH);
        dereferenceNull();
    }
    const Store& store = storeAt(data);
    if (store.numPersons == 0) {
        return E_PERSON_NOT_FOUND;
    }
    const tCSVEntry* stored = document != NULL ? findPersonEntry(store, document) : NULL;
    if (stored == NULL || fault == STORE_FAULT_FIND_NOT_FOUND) {
        return E_PERSON_NOT_FOUND;
    }
    int numFields = fault == STORE_FAULT_FIND_SIX_FIELDS ? PERSON_FIELDS - 1 : stored->numFields;
    *person = copyEntry(*stored, numFields);
    return E_SUCCESS;
}

tApiError api_getPersonGeolocation(tApiData* data, const char* document, tCSVData* geoData) {
    assert(data != NULL);
    assert(geoData != NULL);
    assert(geoData->count == 0 && geoData->entries == NULL);
    if (fault == STORE_FAULT_HANG_IN_GEOLOCATION) {
        loopForEver();
    }
    if (fault == STORE_FAULT_QUICK_EXIT_IN_GEOLOCATION) {
        quick_exit(0);
    }
    if (document == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    const Store& store = storeAt(data);
    bool listed =
        findPersonEntry(store, document) != NULL ||
        (fault == STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS && hasGeolocations(store, document));
    if (!listed) {
        return E_PERSON_NOT_FOUND;
    }

    std::vector<const tCSVEntry*> own;
    for (const tCSVEntry& geolocation : store.geolocations) {
        if (belongsTo(geolocation, document)) {
            own.push_back(&geolocation);
        }
    }
    geoData->entries = NULL;
    if (!own.empty()) {
        geoData->entries = static_cast<tCSVEntry*>(malloc(sizeof(tCSVEntry) * own.size()));
        assert(geoData->entries != NULL);
        for (size_t i = 0; i < own.size(); i++) {
            geoData->entries[i] = copyEntry(*own[i], own[i]->numFields);
        }
    }
    geoData->count = static_cast<int>(own.size());
    geoData->isValid = true;
    return E_SUCCESS;
}

tApiError api_removePerson(tApiData* data, const char* document) {
    assert(data != NULL);
    if (fault == STORE_FAULT_EXIT_ZERO_IN_REMOVE || fault == STORE_FAULT_EXIT_THREE_IN_REMOVE) {
        exit(fault == STORE_FAULT_EXIT_ZERO_IN_REMOVE ? 0 : 3);
    }
    if (fault == STORE_FAULT_REMOVE_NOT_FOUND || document == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    Store& store = storeAt(data);
    const tCSVEntry* person = findPersonEntry(store, document);
    if (person == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    const char* removedDocument = person->fields[DOCUMENT_FIELD];
    // Without the duplicate check a document can be stored more than once;
    // removing them all keeps that fault from showing in the removal tests.
    store.numPersons -= eraseOf(&store.persons, document, fault != STORE_FAULT_LEAK_IN_REMOVE);
    if (fault == STORE_FAULT_USE_AFTER_FREE_IN_REMOVE) {
        readReleased(removedDocument);
    }
    if (fault != STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS) {
        eraseOf(&store.geolocations, document);
    }
    return E_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test controls
// ---------------------------------------------------------------------------

void completeStore_setFault(tStoreFault newFault) {
    fault = newFault;
}

tStoreFault completeStore_fault() {
    return fault;
}

const char* completeStore_faultName(tStoreFault value) {
    for (const FaultName& name : FAULT_NAMES) {
        if (name.fault == value) {
            return name.description;
        }
    }
    return "unknown";
}

const char* completeStore_faultId(tStoreFault value) {
    for (const FaultName& name : FAULT_NAMES) {
        if (name.fault == value) {
            return name.id;
        }
    }
    return "unknown";
}

bool completeStore_faultById(const char* id, tStoreFault* found) {
    for (const FaultName& name : FAULT_NAMES) {
        if (strcmp(name.id, id) == 0) {
            *found = name.fault;
            return true;
        }
    }
    return false;
}

void completeStore_setWrongVersion(const char* text) {
    wrongVersion = text;
}

const char* completeStore_wrongVersion() {
    return wrongVersion;
}

void completeStore_reset() {
    for (auto& entry : stores) {
        releaseStore(&entry.second);
    }
    stores.clear();
    fault = STORE_FAULT_NONE;
    wrongVersion = DEFAULT_WRONG_VERSION;
}

int completeStore_numStores() {
    return static_cast<int>(stores.size());
}

int completeStore_numPersons(const tApiData* data) {
    auto found = stores.find(data);
    return found == stores.end() ? 0 : static_cast<int>(found->second.persons.size());
}

int completeStore_numGeolocations(const tApiData* data) {
    auto found = stores.find(data);
    return found == stores.end() ? 0 : static_cast<int>(found->second.geolocations.size());
}
