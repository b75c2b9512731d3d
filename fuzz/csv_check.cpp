/*
 * Rebuilds the line from the parsed entry and compares the two, then holds what the field readers
 * return against the entry's own strings.
 */
#include "csv_check.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_support.h"

void csvCheck_entry(const tCSVEntry* entry, std::string_view line, const char* type) {
    FUZZ_CHECK(entry->numFields >= 0);
    FUZZ_CHECK((entry->numFields == 0) == (entry->fields == NULL));

    std::string joined;
    if (type != NULL) {
        FUZZ_CHECK(entry->type != NULL && strcmp(entry->type, type) == 0);
    } else if (line.empty()) {
        FUZZ_CHECK(entry->type == NULL);
        FUZZ_CHECK(entry->numFields == 0);
        return;
    } else {
        FUZZ_CHECK(entry->type != NULL && entry->type[0] != '\0');
        joined = entry->type;
    }
    // An empty part needs no special case: "A;;b" read without a type is stored as "A" and ";b",
    // which join to "A;;b" again.
    for (int i = 0; i < entry->numFields; i++) {
        const char* field = entry->fields[i];
        FUZZ_CHECK(field != NULL && field[0] != '\0');
        // A given type is not in the line, so no semicolon precedes the first field then.
        if (i > 0 || type == NULL) {
            joined += ';';
        }
        joined += field;
    }
    FUZZ_CHECK(joined == line || joined + ';' == line);
}

void csvCheck_readFields(tCSVEntry entry) {
    const int LENGTHS[] = {1, 2, 9, 512};
    const char GUARD = '\x5a';
    // One byte beyond the largest length, so the guard at buffer[512] exists.
    char buffer[513];

    for (int i = 0; i < csv_numFields(entry); i++) {
        (void)csv_getAsInteger(entry, i);
        (void)csv_getAsReal(entry, i);

        std::string_view field = entry.fields[i];
        for (int length : LENGTHS) {
            memset(buffer, GUARD, sizeof(buffer));
            csv_getAsString(entry, i, buffer, length);
            // With length 9, "87654321K" gives 8 copied bytes, a zero at 8 and the guard at 9.
            size_t copied = std::min(field.size(), static_cast<size_t>(length) - 1);
            FUZZ_CHECK(std::string_view(buffer, copied) == field.substr(0, copied));
            for (int j = static_cast<int>(copied); j < length; j++) {
                FUZZ_CHECK(buffer[j] == '\0');
            }
            FUZZ_CHECK(buffer[length] == GUARD);
        }
    }
}
