#ifndef CONTACTS_CSV_H
#define CONTACTS_CSV_H

// Records in the semicolon-separated format: one line is a type followed by
// fields, "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698".
//
// Memory: every string a record points to is a private malloc'd copy owned by
// the record; csv_freeEntry / csv_free release it all and leave the record
// empty. Operations taking a record by value get a shallow copy: they read the
// caller's strings and neither release nor keep them. A failed allocation
// stops the program with an assertion naming what was being allocated.
//
// The parser reports nothing: a line that does not suit its type is stored as
// read, for the caller to judge. Parsing is linear in the input.

// One parsed line. Owns `type`, the `fields` array and each field string.
// Empty: numFields 0, type NULL, fields NULL.
typedef struct {
    int numFields;  // fields in `fields`; the type is not counted
    char* type;     // NULL when the entry has no type
    char** fields;  // numFields strings in line order; NULL when numFields is 0
} tCSVEntry;

// One parsed text. Owns the `entries` array and every entry in it.
// Empty: entries NULL, count 0, isValid false.
typedef struct {
    tCSVEntry* entries;  // count entries in line order; NULL when count is 0
    int count;           // entries in `entries`
    bool isValid;        // true once csv_parse has run; false after init and free
} tCSVData;

// Makes the text record empty; releases nothing.
void csv_init(tCSVData* data);

// Makes the entry empty; releases nothing.
void csv_initEntry(tCSVEntry* entry);

// Appends one entry parsed from `entry` (one line, no line feed) with the
// given type, or reading the type from the line when `type` is NULL, as
// csv_parseEntry does. Leaves isValid as it was. Grows the array by exactly
// one element (realloc: earlier csv_getEntry pointers are no longer valid).
// Asserts data != NULL, then entry != NULL.
void csv_addStrEntry(tCSVData* data, const char* entry, const char* type);

// Parses every line of `input` into an entry, then sets isValid, also for an
// empty text. The record must be empty and not valid (asserted). A line feed
// ends a line and nothing else is removed, so a carriage return stays at the
// end of the line's last field; a final line feed adds no entry. An empty line
// ends the splitting: everything after it, line feeds included, becomes one
// last entry.
void csv_parse(tCSVData* data, const char* input, const char* type);

// Dumps every entry to standard output, each framed by lines of 15 '=' with
// "Entry %d: %s" naming its type, "(none)" for an entry without one.
void csv_print(tCSVData data);

// Dumps one entry's field count and fields to standard output, a field cut
// to its first 511 bytes.
void csv_printEntry(tCSVEntry entry);

// Fills an empty entry (asserted) from `input` (one line, no line feed). With
// `type` given, every part of the line is a field; with NULL, the first part
// is the type. A final semicolon adds no field. An empty part ends the
// splitting: the rest, from that semicolon on, becomes one last field.
// Without a given type, a line that offers no type part ("HELLO", ";a;b")
// becomes the type as a whole, with no fields; an empty line leaves the entry
// empty.
void csv_parseEntry(tCSVEntry* entry, const char* input, const char* type);

// Answers the record's isValid.
bool csv_isValid(tCSVData data);

// Releases every entry and the array, then leaves the record empty.
void csv_free(tCSVData* data);

// Releases the fields, the array and the type, then leaves the entry empty.
// Freeing an empty entry is harmless.
void csv_freeEntry(tCSVEntry* entry);

// Answers the record's count.
int csv_numEntries(tCSVData data);

// Borrowed pointer to the entry's own type (NULL when it has none); the
// caller must not release it.
char* csv_getType(tCSVEntry* entry);

// Borrowed pointer to the entry at `position` inside the record's array,
// valid until the record grows or is released. The position must lie in
// 0 .. count - 1 (asserted).
tCSVEntry* csv_getEntry(tCSVData data, int position);

// Answers the entry's numFields.
int csv_numFields(tCSVEntry entry);

// The field readers below assert that `position` lies in 0 .. numFields - 1.

// The field at `position` read as a leading decimal integer, as strtol reads
// it (0 without one); a number beyond int is clamped to INT_MIN or INT_MAX.
int csv_getAsInteger(tCSVEntry entry, int position);

// Copies the field at `position` into `buffer` of `length` bytes (at least 1,
// asserted): zero-filled first, at most length - 1 bytes copied, always
// terminated.
void csv_getAsString(tCSVEntry entry, int position, char* buffer, int length);

// The field at `position` read as a real number, narrowed to float
// (0 when the field does not begin with a number).
float csv_getAsReal(tCSVEntry entry, int position);

#endif
