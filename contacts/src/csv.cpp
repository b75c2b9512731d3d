#include "csv.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "array.h"

// Every scan below works on a view that knows its length, so a line or a text
// is walked once from front to back: the separators are found from the
// current position onwards and each part is copied once, by its known length.

/* ---------------------------------------------------------------------------
 * Private helpers
 * ------------------------------------------------------------------------ */

namespace {

// Shown in place of the type of an entry that has none: printf must never
// receive a null string.
const char* const NO_TYPE = "(none)";

// A zero-filled heap copy of `part` plus its terminator, or NULL when memory
// runs out; the caller asserts on the result so the message names the copy.
char* copyPart(std::string_view part) {
    char* copy = static_cast<char*>(calloc(part.size() + 1, 1));
    if (copy != NULL) {
        memcpy(copy, part.data(), part.size());
    }
    return copy;
}

// Grows the field array by exactly one slot and stores a copy of `part` there.
void appendField(tCSVEntry* entry, std::string_view part) {
    char** fields = array_growByOne(entry->fields, entry->numFields);
    assert(fields != NULL);
    entry->fields = fields;

    char* field = copyPart(part);
    assert(field != NULL);
    fields[entry->numFields++] = field;
}

// Stores `part` as the entry's type.
void setType(tCSVEntry* entry, std::string_view part) {
    entry->type = copyPart(part);
    assert(entry->type != NULL);
}

// Entry parsing proper, on a line whose length is already known.
void parseLine(tCSVEntry* entry, std::string_view line, const char* type) {
    bool typeRead = false;
    if (type != NULL) {
        setType(entry, type);
        typeRead = true;
    }

    size_t position = 0;
    for (;;) {
        size_t separator = line.find(';', position);
        // An empty part ends the splitting: the rest, separator included,
        // becomes the last field below.
        if (separator == std::string_view::npos || separator == position) {
            break;
        }
        std::string_view part = line.substr(position, separator - position);
        if (!typeRead) {
            setType(entry, part);
            typeRead = true;
        } else {
            appendField(entry, part);
        }
        position = separator + 1;
    }

    std::string_view rest = line.substr(position);
    if (rest.empty()) {
        return;
    }
    // A line that never offered a type part ("HELLO", ";a;b") keeps its text
    // as the type rather than losing it, so the store can still judge it.
    if (!typeRead) {
        setType(entry, rest);
    } else {
        appendField(entry, rest);
    }
}

// Grows the entry array by exactly one element and parses `line` into it.
void appendEntry(tCSVData* data, std::string_view line, const char* type) {
    tCSVEntry* entries = array_growByOne(data->entries, data->count);
    assert(entries != NULL);
    data->entries = entries;

    tCSVEntry* entry = &entries[data->count++];
    csv_initEntry(entry);
    parseLine(entry, line, type);
}

}  // namespace

/* ---------------------------------------------------------------------------
 * Records: set-up, parsing and release
 * ------------------------------------------------------------------------ */

void csv_init(tCSVData* data) {
    data->count = 0;
    data->isValid = false;
    data->entries = NULL;
}

void csv_initEntry(tCSVEntry* entry) {
    entry->numFields = 0;
    entry->fields = NULL;
    entry->type = NULL;
}

void csv_addStrEntry(tCSVData* data, const char* entry, const char* type) {
    assert(data != NULL);
    assert(entry != NULL);

    appendEntry(data, entry, type);
}

void csv_parse(tCSVData* data, const char* input, const char* type) {
    assert(data->count == 0);
    assert(data->entries == NULL);
    assert(!data->isValid);

    // Each line is parsed straight from the text through its view; a
    // terminated copy per line would give the same entries at the cost of one
    // more allocation and pass per line.
    std::string_view text(input);
    size_t position = 0;
    for (;;) {
        size_t lineFeed = text.find('\n', position);
        if (lineFeed == std::string_view::npos || lineFeed == position) {
            break;
        }
        appendEntry(data, text.substr(position, lineFeed - position), type);
        position = lineFeed + 1;
    }

    // After an empty line the whole remainder, line feeds and all, is one
    // last entry.
    std::string_view rest = text.substr(position);
    if (!rest.empty()) {
        appendEntry(data, rest, type);
    }

    data->isValid = true;
}

void csv_parseEntry(tCSVEntry* entry, const char* input, const char* type) {
    assert(entry->numFields == 0);
    assert(entry->fields == NULL);

    parseLine(entry, input, type);
}

void csv_free(tCSVData* data) {
    for (int i = 0; i < data->count; i++) {
        csv_freeEntry(&data->entries[i]);
    }
    free(data->entries);
    csv_init(data);
}

void csv_freeEntry(tCSVEntry* entry) {
    if (entry->fields != NULL) {
        for (int i = 0; i < entry->numFields; i++) {
            free(entry->fields[i]);
        }
        free(entry->fields);
    }
    free(entry->type);
    csv_initEntry(entry);
}

/* ---------------------------------------------------------------------------
 * Dumps
 * ------------------------------------------------------------------------ */

void csv_print(tCSVData data) {
    for (int i = 0; i < csv_numEntries(data); i++) {
        tCSVEntry* entry = csv_getEntry(data, i);
        const char* type = entry->type != NULL ? entry->type : NO_TYPE;
        printf("===============\n");
        printf("Entry %d: %s\n", i, type);
        printf("===============\n");
        csv_printEntry(*entry);
        printf("===============\n");
    }
}

void csv_printEntry(tCSVEntry entry) {
    char buffer[512];

    printf("\tNum Fields: %d\n", entry.numFields);
    for (int i = 0; i < entry.numFields; i++) {
        csv_getAsString(entry, i, buffer, sizeof(buffer));
        printf("\tField %d: %s\n", i, buffer);
    }
}

/* ---------------------------------------------------------------------------
 * Readers
 * ------------------------------------------------------------------------ */

bool csv_isValid(tCSVData data) {
    return data.isValid;
}

int csv_numEntries(tCSVData data) {
    return data.count;
}

char* csv_getType(tCSVEntry* entry) {
    return entry->type;
}

tCSVEntry* csv_getEntry(tCSVData data, int position) {
    assert(position >= 0);
    assert(position < data.count);

    return data.entries + position;
}

int csv_numFields(tCSVEntry entry) {
    return entry.numFields;
}

int csv_getAsInteger(tCSVEntry entry, int position) {
    assert(position >= 0);
    assert(position < entry.numFields);

    // Read as long and clamped, so that a number too large for int gives the
    // nearest int instead of undefined behaviour.
    long value = strtol(entry.fields[position], NULL, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

void csv_getAsString(tCSVEntry entry, int position, char* buffer, int length) {
    assert(position >= 0);
    assert(position < entry.numFields);
    assert(length >= 1);

    memset(buffer, 0, length);
    const char* field = entry.fields[position];
    // Measured only as far as the buffer's room, so a long field is not
    // walked to its end.
    size_t size = strnlen(field, static_cast<size_t>(length) - 1);
    memcpy(buffer, field, size);
}

float csv_getAsReal(tCSVEntry entry, int position) {
    assert(position >= 0);
    assert(position < entry.numFields);

    return static_cast<float>(strtod(entry.fields[position], NULL));
}
