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

// Reads `filename` line by line into the store: each line is cut at its
// first line feed or carriage return, parsed with no type and handed to
// api_addDataEntry. With `reset`, the store is freed and initialised first.
// Answers E_FILE_NOT_FOUND when the file cannot be opened or read, the first
// failing status of the store, or E_SUCCESS.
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
