#include "complete_store.h"

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/random.h>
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
    int personsTaken = 0;  // persons accepted since the store was set up or emptied
    // STORE_FAULT_KEEPS_TWO_PERSONS: the documents of the persons it accepted
    // without keeping them, which it still refuses as duplicates.
    std::set<std::string> dropped;
    // STORE_FAULT_FREE_FORGETS_GEOLOCATIONS: how many of `geolocations` the
    // last api_freeData left behind; its duplicate check looks past them.
    size_t forgotten = 0;
    // STORE_FAULT_FIXTURE_TABLE: the lines of the data added since the
    // store was set up or emptied, and the data's persons removed since it
    // was set up.
    std::set<std::string> tableSeen;
    std::set<std::string> tableRemoved;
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

// What the UNKNOWN_STATUS faults answer: no status of error.h.
const tApiError UNKNOWN_STATUS = static_cast<tApiError>(777);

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
    {STORE_FAULT_DROPS_LAST_GEOLOCATION, "DROPS_LAST_GEOLOCATION",
     "a list leaves out the last geolocation"},
    {STORE_FAULT_LISTS_AFTER_REMOVAL, "LISTS_AFTER_REMOVAL",
     "geolocations of a removed person come back with it"},
    {STORE_FAULT_FIND_ANSWERS_FIRST_PERSON, "FIND_ANSWERS_FIRST_PERSON",
     "find answers the first person"},
    {STORE_FAULT_KEEPS_TWO_PERSONS, "KEEPS_TWO_PERSONS", "keeps only two persons"},
    {STORE_FAULT_FREE_FORGETS_GEOLOCATIONS, "FREE_FORGETS_GEOLOCATIONS",
     "free keeps the geolocations"},
    {STORE_FAULT_FIXTURE_TABLE, "FIXTURE_TABLE", "answers from a table of the battery's lines"},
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
    {STORE_FAULT_UNKNOWN_STATUS_IN_INIT, "UNKNOWN_STATUS_IN_INIT", "init answers 777"},
    {STORE_FAULT_UNKNOWN_STATUS_IN_ADD, "UNKNOWN_STATUS_IN_ADD", "add answers 777"},
    {STORE_FAULT_UNKNOWN_STATUS_IN_FREE, "UNKNOWN_STATUS_IN_FREE", "free answers 777"},
    {STORE_FAULT_UNKNOWN_STATUS_IN_FIND, "UNKNOWN_STATUS_IN_FIND", "find answers 777"},
    {STORE_FAULT_UNKNOWN_STATUS_IN_GEOLOCATION, "UNKNOWN_STATUS_IN_GEOLOCATION",
     "the geolocations answer 777"},
    {STORE_FAULT_UNKNOWN_STATUS_IN_REMOVE, "UNKNOWN_STATUS_IN_REMOVE", "remove answers 777"},
    {STORE_FAULT_FIND_UNPRINTABLE_FIELDS, "FIND_UNPRINTABLE_FIELDS",
     "find answers unprintable fields and a null one"},
    {STORE_FAULT_HANG_IN_FIND, "HANG_IN_FIND", "endless loop in find"},
    {STORE_FAULT_FIND_SOMETIMES_NOT_FOUND, "FIND_SOMETIMES_NOT_FOUND",
     "find loses a stored person half the time, at random"},
    {STORE_FAULT_THIRD_FREE_BREAKS_INIT, "THIRD_FREE_BREAKS_INIT",
     "the third free of a process breaks every later init"},
    {STORE_FAULT_THIRD_FREE_TWICE, "THIRD_FREE_TWICE",
     "the third free of a process frees a block twice"},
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
    store->personsTaken = 0;
    store->tableSeen.clear();
    store->tableRemoved.clear();
    store->dropped.clear();
    store->forgotten = 0;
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
    if (fault == STORE_FAULT_KEEPS_TWO_PERSONS) {
        std::string document = entry.fields[DOCUMENT_FIELD];
        if (store->dropped.contains(document)) {
            return E_DUPLICATED_ENTRY;
        }
        if (store->personsTaken >= 2) {
            store->dropped.insert(document);
            return E_SUCCESS;
        }
    }
    store->persons.push_back(copyEntry(entry, entry.numFields));
    store->numPersons++;
    store->personsTaken++;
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
        for (size_t i = store->forgotten; i < store->geolocations.size(); i++) {
            if (sameFields(store->geolocations[i], entry)) {
                return E_DUPLICATED_ENTRY;
            }
        }
    }
    store->geolocations.push_back(copyEntry(entry, entry.numFields));
    return E_SUCCESS;
}

// ---- A store that knows only the battery's lines ----

// The battery's built-in data, in its order.
const char* const TABLE_DATA[] = {
    "PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980",
    "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995",
    "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698",
    "GEOLOCATION;87654321K;15/10/2021;13:45;41.3870;2.1695",
    "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697",
    "GEOLOCATION;87654321K;15/10/2021;13:50;41.3871;2.1697",
};

// The battery's fixtures that are no line of the data, as the store gets
// them (the first one is parsed with the type INVALID_TYPE), and what the
// battery expects of each, before and after api_freeData.
struct TableFixture {
    const char* line;
    tApiError answer;
    tApiError onceEmptied;
};

const TableFixture TABLE_FIXTURES[] = {
    {"INVALID_TYPE;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995",
     E_INVALID_ENTRY_TYPE, E_INVALID_ENTRY_TYPE},
    {"PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500", E_INVALID_ENTRY_FORMAT,
     E_INVALID_ENTRY_FORMAT},
    {"GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment", E_INVALID_ENTRY_FORMAT,
     E_INVALID_ENTRY_FORMAT},
    {"PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995",
     E_DUPLICATED_ENTRY, E_DUPLICATED_ENTRY},
    {"PERSON;87654321K;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995",
     E_DUPLICATED_ENTRY, E_SUCCESS},
};

// The entry as one line: its type, then its fields, each after a ';'.
std::string lineOf(const tCSVEntry& entry) {
    std::string line = entry.type != NULL ? entry.type : "";
    for (int i = 0; i < entry.numFields; i++) {
        line += ";";
        line += entry.fields[i];
    }
    return line;
}

// A heap entry from one of the table's lines, which hold no empty part.
tCSVEntry entryOfLine(const char* line) {
    std::vector<std::string> parts;
    for (const char* at = line;; at++) {
        const char* end = strchr(at, ';');
        parts.emplace_back(at, end != NULL ? end : at + strlen(at));
        if (end == NULL) {
            break;
        }
        at = end;
    }
    tCSVEntry entry;
    entry.type = copyText(parts[0].c_str());
    entry.numFields = static_cast<int>(parts.size()) - 1;
    entry.fields = static_cast<char**>(malloc(sizeof(char*) * entry.numFields));
    assert(entry.fields != NULL);
    for (int i = 0; i < entry.numFields; i++) {
        entry.fields[i] = copyText(parts[i + 1].c_str());
    }
    return entry;
}

// Whether the table's `line` has type `type` and document number `document`.
bool tableLineOf(const char* line, const char* type, const char* document) {
    size_t typeLength = strlen(type);
    size_t documentLength = strlen(document);
    return strncmp(line, type, typeLength) == 0 && line[typeLength] == ';' &&
           strncmp(line + typeLength + 1, document, documentLength) == 0 &&
           line[typeLength + 1 + documentLength] == ';';
}

// The data's person with that document number, unless it was removed.
const char* tablePerson(const Store& store, const char* document) {
    if (document == NULL || store.tableRemoved.contains(document)) {
        return NULL;
    }
    for (const char* line : TABLE_DATA) {
        if (tableLineOf(line, PERSON_TYPE, document)) {
            return line;
        }
    }
    return NULL;
}

tApiError tableAdd(Store* store, const tCSVEntry& entry) {
    std::string line = lineOf(entry);
    for (const char* known : TABLE_DATA) {
        if (line == known) {
            return store->tableSeen.insert(line).second ? E_SUCCESS : E_DUPLICATED_ENTRY;
        }
    }
    for (const TableFixture& fixture : TABLE_FIXTURES) {
        if (line == fixture.line) {
            return store->emptied ? fixture.onceEmptied : fixture.answer;
        }
    }
    return E_SUCCESS;
}

tApiError tableFind(const Store& store, const char* document, tCSVEntry* person) {
    const char* line = tablePerson(store, document);
    if (line == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    *person = entryOfLine(line);
    return E_SUCCESS;
}

tApiError tableList(const Store& store, const char* document, tCSVData* geoData) {
    if (tablePerson(store, document) == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    std::vector<const char*> own;
    for (const char* line : TABLE_DATA) {
        if (tableLineOf(line, GEOLOCATION_TYPE, document)) {
            own.push_back(line);
        }
    }
    geoData->entries = NULL;
    if (!own.empty()) {
        geoData->entries = static_cast<tCSVEntry*>(malloc(sizeof(tCSVEntry) * own.size()));
        assert(geoData->entries != NULL);
        for (size_t i = 0; i < own.size(); i++) {
            geoData->entries[i] = entryOfLine(own[i]);
        }
    }
    geoData->count = static_cast<int>(own.size());
    geoData->isValid = true;
    return E_SUCCESS;
}

tApiError tableRemove(Store* store, const char* document) {
    if (tablePerson(*store, document) == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    store->tableRemoved.insert(document);
    return E_SUCCESS;
}

// STORE_FAULT_THIRD_FREE_*: the calls of api_freeData since the process
// began (or the store was reset), and the global that the third one leaves
// behind.
int freesInProcess = 0;
bool initBroken = false;

}  // namespace

// ---------------------------------------------------------------------------
// Store operations
// ---------------------------------------------------------------------------

tApiError api_initData(tApiData* data) {
    assert(data != NULL);
    if (initBroken) {
        return E_NOT_IMPLEMENTED;
    }
    if (fault == STORE_FAULT_UNKNOWN_STATUS_IN_INIT) {
        return UNKNOWN_STATUS;
    }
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
    if (++freesInProcess == 3) {
        if (fault == STORE_FAULT_THIRD_FREE_BREAKS_INIT) {
            initBroken = true;
        } else if (fault == STORE_FAULT_THIRD_FREE_TWICE) {
            releaseTwice(copyText("freed twice"));
        }
    }
    if (fault == STORE_FAULT_FREE_KEEPS_DATA) {
        return E_SUCCESS;
    }
    if (fault == STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS) {
        Store& store = storeAt(data);
        releaseStore(&store);
        store.emptied = true;
        return E_SUCCESS;
    }
    if (fault == STORE_FAULT_FREE_FORGETS_GEOLOCATIONS) {
        // The persons go; the geolocations stay, listed again with their
        // person, though the duplicate check no longer sees them.
        Store& store = storeAt(data);
        releaseAll(&store.persons);
        store.numPersons = 0;
        store.personsTaken = 0;
        store.dropped.clear();
        store.forgotten = store.geolocations.size();
        return E_SUCCESS;
    }
    if (fault == STORE_FAULT_FIXTURE_TABLE) {
        // What it forgets is only which of the data's lines it has seen.
        Store& store = storeAt(data);
        store.tableSeen.clear();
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
    return fault == STORE_FAULT_UNKNOWN_STATUS_IN_FREE ? UNKNOWN_STATUS : E_SUCCESS;
}

// cppcheck-suppress passedByValue ; api.h passes entries by value: a store keeps to that
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry) {
    assert(data != NULL);
    if (fault == STORE_FAULT_UNKNOWN_STATUS_IN_ADD) {
        return UNKNOWN_STATUS;
    }
    if (fault == STORE_FAULT_PRINT_ON_ADD) {
        printf("store: add %s\n", entry.type != NULL ? entry.type : "(no type)");
    }
    if (fault == STORE_FAULT_LEAK_ON_ADD) {
        leak();
    }
    Store& store = storeAt(data);
    if (fault == STORE_FAULT_FIXTURE_TABLE) {
        return tableAdd(&store, entry);
    }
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
    if (fault == STORE_FAULT_UNKNOWN_STATUS_IN_FIND) {
        return UNKNOWN_STATUS;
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
    if (fault == STORE_FAULT_FIXTURE_TABLE) {
        return tableFind(store, document, person);
    }
    if (store.numPersons == 0) {
        return E_PERSON_NOT_FOUND;
    }
    if (fault == STORE_FAULT_HANG_IN_FIND) {
        loopForEver();
    }
    const tCSVEntry* stored = document != NULL ? findPersonEntry(store, document) : NULL;
    if (stored == NULL || fault == STORE_FAULT_FIND_NOT_FOUND) {
        return E_PERSON_NOT_FOUND;
    }
    unsigned char coin = 0;
    if (fault == STORE_FAULT_FIND_SOMETIMES_NOT_FOUND &&
        getrandom(&coin, sizeof coin, 0) == sizeof coin && coin % 2 == 0) {
        return E_PERSON_NOT_FOUND;
    }
    if (fault == STORE_FAULT_FIND_ANSWERS_FIRST_PERSON) {
        stored = &store.persons.front();
    }
    int numFields = fault == STORE_FAULT_FIND_SIX_FIELDS ? PERSON_FIELDS - 1 : stored->numFields;
    *person = copyEntry(*stored, numFields);
    if (fault == STORE_FAULT_FIND_UNPRINTABLE_FIELDS && person->numFields >= 5) {
        const char* const unprintable[] = {"Jo\nhn", "\x1b[31mSmith\x1b[0m", "a\001b"};
        for (int i = 0; i < 3; i++) {
            free(person->fields[i + 1]);
            person->fields[i + 1] = copyText(unprintable[i]);
        }
        free(person->fields[4]);
        person->fields[4] = NULL;
    }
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
    if (fault == STORE_FAULT_UNKNOWN_STATUS_IN_GEOLOCATION) {
        return UNKNOWN_STATUS;
    }
    if (document == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    const Store& store = storeAt(data);
    if (fault == STORE_FAULT_FIXTURE_TABLE) {
        return tableList(store, document, geoData);
    }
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
    if (fault == STORE_FAULT_DROPS_LAST_GEOLOCATION && own.size() >= 2) {
        own.pop_back();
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
    if (fault == STORE_FAULT_UNKNOWN_STATUS_IN_REMOVE) {
        return UNKNOWN_STATUS;
    }
    if (fault == STORE_FAULT_REMOVE_NOT_FOUND || document == NULL) {
        return E_PERSON_NOT_FOUND;
    }
    Store& store = storeAt(data);
    if (fault == STORE_FAULT_FIXTURE_TABLE) {
        return tableRemove(&store, document);
    }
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
    if (fault != STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS &&
        fault != STORE_FAULT_LISTS_AFTER_REMOVAL) {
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
    freesInProcess = 0;
    initBroken = false;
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
