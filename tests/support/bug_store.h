#ifndef PR1_TESTS_BUG_STORE_H
#define PR1_TESTS_BUG_STORE_H

#include "api.h"

// A contacts store written the way a learner writes one: growable arrays of
// persons and geolocations kept with malloc, realloc and free, copies made
// with malloc and strcpy. It defines the six store operations of api.h, so an
// executable links it with contacts_core in place of the placeholders.
//
// It is correct unless the environment variable TEST_STORE_BUG names one of
// the bugs below (the enumerator without its STORE_BUG_ prefix, such as
// "DOUBLE_FREE_IN_REMOVE"); a process that links it reads the variable once,
// before any test, and stops at once on an unknown name. Each bug is one
// mistake that learners make, in the place where they make it; the table of
// what each run finds of it is tests/e2e/store_bugs_test.py.
//
// tApiData has no members, so each record's store is a block of its own that
// api_initData allocates, found through a table keyed by the record's address.
typedef enum {
    STORE_BUG_NONE = 0,
    // Crashes and ends of the process.
    STORE_BUG_SEGFAULT_ON_DUPLICATE_PERSON,  // writes through a null pointer when a person's
                                             // document is already stored
    STORE_BUG_ENDLESS_LOOP_IN_FIND,          // find's search forgets its i++: it never ends once
                                             // a person is stored, unless the first one matches
    STORE_BUG_UNBOUNDED_RECURSION,           // the recursive count of a person's geolocations
                                             // calls itself with the same position
    STORE_BUG_EXIT_IN_FIND,                  // find prints a message and calls exit(0) for an
                                             // unknown document
    STORE_BUG_NULL_TYPE_UNCHECKED,           // strcmp on the type of an entry without one (an
                                             // empty line of a file)
    // Memory errors.
    STORE_BUG_FORGOTTEN_GROW,            // the arrays keep api_initData's room for 2 and are
                                         // written past their end from the third entry on
    STORE_BUG_LOST_REALLOC_RESULT,       // realloc's result is dropped, the old pointer kept
    STORE_BUG_USE_AFTER_FREE_IN_REMOVE,  // remove reads the person's document after releasing
                                         // it, to drop the person's geolocations
    STORE_BUG_DOUBLE_FREE_IN_REMOVE,     // remove releases the document, then the person with it
    STORE_BUG_LEAK_IN_FREE,              // api_freeData releases the arrays, not the entries
    STORE_BUG_UNINITIALISED_COUNT,       // api_initData never sets the person count
    STORE_BUG_STRINGS_NOT_COPIED,        // an added entry keeps the caller's pointers, which
                                         // the caller releases right after the call
    STORE_BUG_NO_TERMINATOR,             // a copy is malloc(strlen(s)): no room for the '\0'
    STORE_BUG_SIZEOF_POINTER,            // a copy is malloc(sizeof(s)): 8 bytes, whatever s
    STORE_BUG_FIELDS_WITHOUT_SIZEOF,     // a copy's field array is malloc(numFields) bytes
    STORE_BUG_SEARCH_ONE_PAST_THE_END,   // the person search runs while i <= count
    STORE_BUG_FREES_CALLERS_ENTRY,       // an add releases the entry it was given, which is the
                                         // caller's to release
    STORE_BUG_FIND_NOT_COPIED,           // find hands out the stored person's own pointers
    STORE_BUG_STACK_BUFFER_RETURNED,     // a found person's document points into find's frame
    STORE_BUG_UNSET_STATUS_IN_REMOVE,    // remove answers a status it never set when it
                                         // removed the person
    // Wrong answers.
    STORE_BUG_STRCMP_AS_BOOLEAN,      // if (strcmp(a, b)) meant as "a equals b"
    STORE_BUG_FIELD_COUNT_UNCHECKED,  // entries of either type are taken with any field count
    STORE_BUG_GEOLOCATION_DUPLICATE_BY_DOCUMENT,  // a geolocation of a person who has one is a
                                                  // duplicate
    STORE_BUG_WRONG_PERSON_REMOVED,       // remove drops the last person stored, not the found one
    STORE_BUG_FIND_ANSWERS_FIRST_PERSON,  // find answers the first person stored
    STORE_BUG_LIST_MISSES_LAST_GEOLOCATION,     // the list's loop stops before the store's last
                                                // geolocation
    STORE_BUG_GEOLOCATIONS_KEPT_AFTER_REMOVAL,  // remove drops the person, not its geolocations
    STORE_BUG_COUNTS_NOT_RESET_BY_FREE,         // api_freeData releases everything, but leaves the
                                                // counts as they were
    STORE_BUG_DEBUG_PRINTF                      // every add prints a line on standard output
} tStoreBug;

// The bug that the store shows, as TEST_STORE_BUG chose it.
tStoreBug bugStore_bug();

// The enumerator of a bug without its STORE_BUG_ prefix; "unknown" outside
// the enumeration.
const char* bugStore_bugId(tStoreBug bug);

#endif
