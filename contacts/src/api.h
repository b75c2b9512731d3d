#ifndef CONTACTS_API_H
#define CONTACTS_API_H

#include "csv.h"
#include "error.h"

// The contacts store. Declared by the caller and passed by address to every
// data operation; it has no members: a store implementation keeps its own.
typedef struct {
} tApiData;

// The library's version text, of static lifetime; never released.
const char* api_version();

// The name of a status code as declared in error.h, such as
// "E_DUPLICATED_ENTRY", of static lifetime; NULL for a value outside the
// enumeration, which a caller then shows as its number.
const char* api_errorName(tApiError error);

// Reads `filename` line by line into the store: each line, however long, is
// read whole, cut at its first line feed or carriage return, parsed with no
// type and handed to api_addDataEntry, then released whatever the answer. An
// empty line is handed on as an empty entry.
// With `reset`, api_freeData and then api_initData run before the file is
// opened; the first of them that fails is answered at once.
// Answers E_FILE_NOT_FOUND when the file cannot be opened or a read fails
// part-way (entries added before stay in the store), the store's first
// failing answer (the rest of the file unread), or E_SUCCESS. The file is
// closed in every case. Asserts data != NULL, then filename != NULL.
tApiError api_loadData(tApiData* data, const char* filename, bool reset);

// The six store operations. Entries arrive by value: the caller keeps and
// releases their strings, so a store that retains one copies it. A record
// handed in to receive a result belongs to the caller, who makes it empty
// before the call and releases it after, whatever the answer.
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry);
tApiError api_freeData(tApiData* data);
tApiError api_initData(tApiData* data);
tApiError api_findPerson(tApiData* data, const char* document, tCSVEntry* person);
tApiError api_getPersonGeolocation(tApiData* data, const char* document, tCSVData* geoData);
tApiError api_removePerson(tApiData* data, const char* document);

#endif
