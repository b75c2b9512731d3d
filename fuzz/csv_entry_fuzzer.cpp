// The record parser: one line parsed without a type and with one, every field
// read back through every reader, then released. The input is the line; a NUL
// byte, if any, ends it, and what follows up to the next NUL is the type given
// to the second parse (GEOLOCATION when there is no NUL).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "csv.h"
#include "csv_check.h"
#include "fuzz_support.h"

namespace {

void parseCheckRelease(std::string_view line, const char* type) {
    std::string text(line);
    tCSVEntry entry;
    csv_initEntry(&entry);
    csv_parseEntry(&entry, text.c_str(), type);
    csvCheck_entry(&entry, line, type);
    csvCheck_readFields(entry);
    FUZZ_CHECK(csv_getType(&entry) == entry.type);

    csv_freeEntry(&entry);
    FUZZ_CHECK(entry.numFields == 0 && entry.fields == NULL && entry.type == NULL);
    csv_freeEntry(&entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string_view line = input.substr(0, nul);
    std::string type = "GEOLOCATION";
    if (nul != std::string_view::npos) {
        std::string_view rest = input.substr(nul + 1);
        type = std::string(rest.substr(0, rest.find('\0')));
    }

    parseCheckRelease(line, NULL);
    parseCheckRelease(line, type.c_str());

    // The same line appended to a text record, both ways, gives the same entries.
    std::string text(line);
    tCSVData record;
    csv_init(&record);
    csv_addStrEntry(&record, text.c_str(), NULL);
    csv_addStrEntry(&record, text.c_str(), type.c_str());
    FUZZ_CHECK(csv_numEntries(record) == 2 && !csv_isValid(record));
    csvCheck_entry(csv_getEntry(record, 0), line, NULL);
    csvCheck_entry(csv_getEntry(record, 1), line, type.c_str());
    csv_free(&record);
    FUZZ_CHECK(record.count == 0 && record.entries == NULL && !record.isValid);
    return 0;
}
