#ifndef CONTACTS_ERROR_H
#define CONTACTS_ERROR_H

#include <cstdint>

// Status codes of the contacts API. Callers compare them by value, so the
// numbers are fixed: success is 0 and every failure is negative.
typedef enum : int32_t {
    E_SUCCESS = 0,                // the operation succeeded
    E_NOT_IMPLEMENTED = -1,       // the operation is not provided (the placeholder store)
    E_FILE_NOT_FOUND = -2,        // api_loadData cannot open or read the file
    E_PERSON_NOT_FOUND = -3,      // no person with that identifier in the store
    E_INVALID_ENTRY_TYPE = -4,    // the store does not accept the entry's type
    E_INVALID_ENTRY_FORMAT = -5,  // the entry's fields do not fit its type
    E_DUPLICATED_ENTRY = -6       // the entry is already in the store
} tApiError;

#endif
