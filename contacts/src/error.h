#ifndef CONTACTS_ERROR_H
#define CONTACTS_ERROR_H

#include <cstdint>

// Status codes of the contacts API. Callers compare them by value, so the
// numbers are fixed: success is 0 and every failure is negative.
typedef enum : int32_t {
    E_SUCCESS = 0,
    E_NOT_IMPLEMENTED = -1,
    E_FILE_NOT_FOUND = -2,
    E_PERSON_NOT_FOUND = -3,
    E_INVALID_ENTRY_TYPE = -4,
    E_INVALID_ENTRY_FORMAT = -5,
    E_DUPLICATED_ENTRY = -6
} tApiError;

#endif
