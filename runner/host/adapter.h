#ifndef PR1_HOST_ADAPTER_H
#define PR1_HOST_ADAPTER_H

// The seam between the library's records and the rest of a store host. The
// one part compiled with the library's headers (host/records.h) fills a
// tStoreAdapter: one function per call that a request names, made on one
// exercise's records. Everything else (reading requests, the calls' order,
// copying what a query filled into an answer, the memory checks) is compiled
// once, without those headers, and reaches the records only through it.
//
// This header includes nothing, so that a translation unit built against a
// learner's headers parses only those headers and this one.

// What a query filled, borrowed from the records of the exercise under way
// until the next call: copied at once.
struct tFilledEntry {
    const char* type;     // NULL when the entry has none
    int numFields;        // as the library counts it, even when negative
    char* const* fields;  // numFields of them when numFields > 0; any may be NULL
};

// The entry slots of an exercise's records: the battery's two fixture
// entries and the person that a find fills, numbered as the protocol's.
inline constexpr int ADAPTER_SLOTS = 3;
inline constexpr int ADAPTER_PERSON_SLOT = 2;

// One exercise's records (an opaque block that the adapter makes) and the
// library calls on them. `slot` is always below ADAPTER_SLOTS; texts are
// never NULL unless said.
struct tStoreAdapter {
    // A new exercise's records, left uninitialised as a record in the
    // exercise's frame would be; released with freeRecords alone.
    void* (*newRecords)();
    void (*freeRecords)(void* records);

    const char* (*version)();  // api_version()
    int (*initData)(void* records);
    int (*loadData)(void* records, const char* file, bool reset);
    // csv_initEntry, then csv_parseEntry; `type` may be NULL.
    void (*parseEntry)(void* records, int slot, const char* line, const char* type);
    int (*addDataEntry)(void* records, int slot);
    void (*freeEntry)(void* records, int slot);   // csv_freeEntry
    void (*emptyEntry)(void* records, int slot);  // csv_initEntry
    int (*freeData)(void* records);
    // api_findPerson into the person slot. On E_SUCCESS, `*found` is true
    // and `*person` the person, its field count by csv_numFields.
    int (*findPerson)(void* records, const char* document, bool* found, tFilledEntry* person);
    // api_getPersonGeolocation into the list. On E_SUCCESS, `*found` is
    // true and `*count` the list's count; geolocation(records, i) is then its
    // entry i, for i below the count.
    int (*getPersonGeolocation)(void* records, const char* document, bool* found, int* count);
    tFilledEntry (*geolocation)(void* records, int index);
    void (*emptyList)(void* records);    // csv_init
    void (*releaseList)(void* records);  // csv_free
    int (*removePerson)(void* records, const char* document);
};

// A store host's whole life: serves `store` on the pipes `requests` and
// `answers` until the runner closes the requests, then ends the process,
// with status 0 when the requests ended well. What the library prints
// reaches the output at once, and so is not lost when it crashes afterwards.
// What checks its memory searches for leaks when the runner asks, and once
// more at the end for calls that no search followed; _exit skips the search
// at exit, and so do the library's exit handlers, which have nothing left to
// do.
[[noreturn]] void adapter_serve(const tStoreAdapter& store, int requests, int answers);

// The main of a store host program (PR1_STORE_HOST): serves `store` on
// HOST_REQUESTS_FD and HOST_ANSWERS_FD, as adapter_serve does. Run without
// them, it says what it is for and answers 2.
int adapter_hostMain(const tStoreAdapter& store);

#endif
