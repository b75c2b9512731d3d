#ifndef PR1_TESTS_COMPLETE_STORE_H
#define PR1_TESTS_COMPLETE_STORE_H

#include "api.h"

// A complete contacts store for tests: it defines the six store operations of
// api.h, so an executable links it with contacts_core in place of the
// placeholders of the contacts library.
//
// What it accepts:
// - "PERSON" with exactly 7 fields; a person whose document number (field 0)
//   is already stored is E_DUPLICATED_ENTRY;
// - "GEOLOCATION" with exactly 5 fields; one equal in every field to a stored
//   one is E_DUPLICATED_ENTRY; its person need not be stored;
// - any other type, or none, is E_INVALID_ENTRY_TYPE; a known type with
//   another field count is E_INVALID_ENTRY_FORMAT.
// Stored entries are deep copies. api_findPerson fills the caller's entry with
// a copy of the person (type included) and api_getPersonGeolocation fills the
// caller's record with copies of the person's geolocations, in the order they
// were added; both leave the record alone unless they answer E_SUCCESS, and
// both answer E_PERSON_NOT_FOUND when no person has the document number.
// api_removePerson drops the person and their geolocations.
//
// tApiData has no members, so each store lives in a side table keyed by the
// record's address. api_initData on an address releases whatever was stored
// there before: a stack record whose frame is reused starts empty and nothing
// leaks. Copies handed to the caller are malloc'd in the layout of csv.h and
// are released with csv_freeEntry / csv_free.

// The store's deliberate mistakes, for proving that the battery notices them.
// One is active at a time; STORE_FAULT_NONE is the complete store.
typedef enum {
    STORE_FAULT_NONE = 0,
    STORE_FAULT_WRONG_VERSION,     // api_version answers the text of completeStore_setWrongVersion;
                                   // only where the version wrap is linked
    STORE_FAULT_INIT_FAILS,        // api_initData answers E_NOT_IMPLEMENTED
    STORE_FAULT_REMOVE_NOT_FOUND,  // api_removePerson answers E_PERSON_NOT_FOUND, removes nothing
    STORE_FAULT_REMOVE_KEEPS_GEOLOCATIONS,  // removal drops the person only; the geolocation
                                            // query still lists what is left for the document
    STORE_FAULT_GEOLOCATION_DUPLICATES,     // equal geolocations are all accepted
    STORE_FAULT_PERSON_DUPLICATES,          // persons with a stored document number are accepted
    STORE_FAULT_FIND_SIX_FIELDS,            // api_findPerson copies only the first 6 fields
    STORE_FAULT_SHORT_GEOLOCATION,          // a 6-field geolocation is accepted like a 5-field one
    STORE_FAULT_FREE_KEEPS_DATA,            // api_freeData answers E_SUCCESS and releases nothing
    STORE_FAULT_EMPTIED_REFUSES_GEOLOCATIONS,  // after api_freeData, and until the next
                                               // api_initData, every geolocation is
                                               // E_INVALID_ENTRY_TYPE
    STORE_FAULT_FIND_NOT_FOUND,                // api_findPerson answers E_PERSON_NOT_FOUND
                                               // for every document
    // Stores that the battery's fifteen tests cannot tell from the complete
    // one, or only in part, for proving the deep section.
    STORE_FAULT_DROPS_LAST_GEOLOCATION,     // a list of two or more geolocations leaves out
                                            // the person's last one added
    STORE_FAULT_LISTS_AFTER_REMOVAL,        // removal keeps the person's geolocations, unlisted
                                            // until a person with that document is added again
    STORE_FAULT_FIND_ANSWERS_FIRST_PERSON,  // api_findPerson answers the first person stored
                                            // when one with the document is stored
    STORE_FAULT_KEEPS_TWO_PERSONS,          // from the third person since the store was set
                                            // up or emptied, a new person answers E_SUCCESS
                                            // and is dropped
    STORE_FAULT_FREE_FORGETS_GEOLOCATIONS,  // api_freeData releases the persons only: the
                                            // geolocations stay, listed again with their person
    // Knows nothing but the battery's fixture lines and built-in data: an add
    // answers what the battery expects of its line there, a line of the data
    // E_SUCCESS the first time since the store was set up or emptied, any
    // other line E_SUCCESS; finds, lists and removals answer from the data's
    // persons, whatever was added, a removed one being not found until the
    // next api_initData.
    STORE_FAULT_FIXTURE_TABLE,
    // Stores that take their process down, for proving that the battery
    // survives them. A null dereference restores SIGSEGV's default action
    // first, so that the signal, not a sanitizer's handler, ends the process.
    STORE_FAULT_CRASH_ON_DUPLICATE_PERSON,  // null dereference when a duplicate person is added
    STORE_FAULT_ABORT_IN_FIND,              // api_findPerson calls abort()
    STORE_FAULT_HANG_IN_GEOLOCATION,        // api_getPersonGeolocation loops for ever
    STORE_FAULT_EXIT_ZERO_IN_REMOVE,        // api_removePerson calls exit(0)
    STORE_FAULT_EXIT_THREE_IN_REMOVE,       // api_removePerson calls exit(3)
    STORE_FAULT_RECURSE_IN_INIT,            // api_initData recurses until the stack overflows
    STORE_FAULT_PRINT_THEN_CRASH,           // api_findPerson prints a line, then dereferences null
    STORE_FAULT_PRINT_ON_ADD,               // api_addDataEntry prints a line, then works
    STORE_FAULT_UNDERSCORE_EXIT_IN_FIND,    // api_findPerson calls _exit(4)
    STORE_FAULT_QUICK_EXIT_IN_GEOLOCATION,  // api_getPersonGeolocation calls quick_exit(0)
    STORE_FAULT_EXIT_86_IN_INIT,            // api_initData calls exit(86), a sanitizer's status
    // api_findPerson forks a child that sleeps for a minute holding the
    // process's output, then dereferences null; the DETACHED one's child
    // first leaves the process group in a session of its own. Either child
    // writes its pid to the file TEST_STORE_SLEEPER_FILE names, if set.
    STORE_FAULT_SLEEPER_THEN_CRASH,
    STORE_FAULT_DETACHED_SLEEPER_THEN_CRASH,
    // Memory errors that only a memory checker sees: a plain run passes every
    // test, unless a fault says otherwise.
    STORE_FAULT_USE_AFTER_FREE_IN_FIND,  // api_findPerson reads a block it has just freed
    STORE_FAULT_LEAK_ON_ADD,             // api_addDataEntry loses a block on every add, then works
    STORE_FAULT_USE_AFTER_FREE_IN_REMOVE,  // api_removePerson reads the removed person's
                                           // document number after releasing it
    STORE_FAULT_DOUBLE_FREE_IN_FREE,       // api_freeData releases the first person's type twice;
                                           // the C library's own check aborts a plain run there
    STORE_FAULT_LEAK_IN_REMOVE,            // api_removePerson drops the person without releasing it
    // api_initData takes the person count from a block that nothing wrote,
    // as a store that forgets to set it does; api_findPerson, which answers
    // E_PERSON_NOT_FOUND at once when the count is 0, is the first to branch
    // on it. Only valgrind sees it: AddressSanitizer fills each new block
    // with bytes 0xbe, so the count is never 0 there and every test passes;
    // in a plain run it is whatever the block held.
    STORE_FAULT_UNINITIALISED_COUNT_IN_INIT,
    // Answers that no right store gives and a judge must still judge: the
    // operation answers 777, a value outside tApiError, as an uninitialised
    // return does, and changes nothing (find and the list fill nothing);
    // api_freeData alone releases the store as it should before it answers.
    STORE_FAULT_UNKNOWN_STATUS_IN_INIT,
    STORE_FAULT_UNKNOWN_STATUS_IN_ADD,
    STORE_FAULT_UNKNOWN_STATUS_IN_FREE,
    STORE_FAULT_UNKNOWN_STATUS_IN_FIND,
    STORE_FAULT_UNKNOWN_STATUS_IN_GEOLOCATION,
    STORE_FAULT_UNKNOWN_STATUS_IN_REMOVE,
    // api_findPerson answers E_SUCCESS with all 7 fields, of which the second
    // holds a line feed, the third an escape sequence that recolours a
    // terminal, the fourth a control byte and the fifth no text at all.
    STORE_FAULT_FIND_UNPRINTABLE_FIELDS,
    // api_findPerson loops for ever once a person is stored, as a walk over
    // a list that never ends would.
    STORE_FAULT_HANG_IN_FIND,
    // api_findPerson answers E_PERSON_NOT_FOUND for a stored person half the
    // time, at random: a store whose fault does not repeat.
    STORE_FAULT_FIND_SOMETIMES_NOT_FOUND,
    // Faults of a process's third api_freeData, which in a host that serves
    // exercise 2 is the release after its last test (the load's reset and
    // test 8 come first): one leaves a global behind that makes every later
    // api_initData of the process answer E_NOT_IMPLEMENTED, the other frees
    // a block twice, which the C library notices and aborts.
    STORE_FAULT_THIRD_FREE_BREAKS_INIT,
    STORE_FAULT_THIRD_FREE_TWICE
} tStoreFault;

// Selects the fault every store shows from now on.
void completeStore_setFault(tStoreFault fault);

// The fault in effect.
tStoreFault completeStore_fault();

// Name of a fault, for test output; "unknown" outside the enumeration.
const char* completeStore_faultName(tStoreFault value);

// The enumerator of a fault without its STORE_FAULT_ prefix, as
// TEST_STORE_FAULT names it; "unknown" outside the enumeration.
const char* completeStore_faultId(tStoreFault value);

// The fault whose enumerator, without its STORE_FAULT_ prefix, is `id`
// ("PRINT_ON_ADD"). Answers false for any other text. A process that links
// the store starts with the fault that the environment variable
// TEST_STORE_FAULT names this way, and stops at once on an unknown name.
bool completeStore_faultById(const char* id, tStoreFault* found);

// Borrowed: the text that api_version answers under STORE_FAULT_WRONG_VERSION.
// The caller keeps `text` alive while the fault is in effect.
void completeStore_setWrongVersion(const char* text);
const char* completeStore_wrongVersion();

// Releases every store of every address and selects STORE_FAULT_NONE again.
void completeStore_reset();

// Number of addresses that hold a store; entries of the store at `data`
// (0 when it holds none).
int completeStore_numStores();
int completeStore_numPersons(const tApiData* data);
int completeStore_numGeolocations(const tApiData* data);

#endif
