#include "api.h"

#include <sys/types.h>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

const char* api_version() {
    return "ZAV KR 20211";
}

const char* api_errorName(tApiError error) {
    switch (error) {
    case E_SUCCESS:
        return "E_SUCCESS";
    case E_NOT_IMPLEMENTED:
        return "E_NOT_IMPLEMENTED";
    case E_FILE_NOT_FOUND:
        return "E_FILE_NOT_FOUND";
    case E_PERSON_NOT_FOUND:
        return "E_PERSON_NOT_FOUND";
    case E_INVALID_ENTRY_TYPE:
        return "E_INVALID_ENTRY_TYPE";
    case E_INVALID_ENTRY_FORMAT:
        return "E_INVALID_ENTRY_FORMAT";
    case E_DUPLICATED_ENTRY:
        return "E_DUPLICATED_ENTRY";
    default:
        return NULL;
    }
}

/* ---------------------------------------------------------------------------
 * Loader
 * ------------------------------------------------------------------------ */

namespace {

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// The line buffer that getline grows; released whichever way the load ends.
struct LineBuffer {
    char* text = NULL;
    size_t capacity = 0;

    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { free(text); }
};

}  // namespace

tApiError api_loadData(tApiData* data, const char* filename, bool reset) {
    assert(data != NULL);
    assert(filename != NULL);

    if (reset) {
        tApiError error = api_freeData(data);
        if (error != E_SUCCESS) {
            return error;
        }
        error = api_initData(data);
        if (error != E_SUCCESS) {
            return error;
        }
    }

    std::unique_ptr<FILE, FileCloser> file(fopen(filename, "r"));
    if (!file) {
        return E_FILE_NOT_FOUND;
    }

    // getline reads each line whole, however long: a fixed buffer would hand
    // the store the pieces of a long line as separate records.
    LineBuffer line;
    ssize_t read;
    while ((read = getline(&line.text, &line.capacity, file.get())) != -1) {
        // getline stops after the first line feed, so only the last byte can
        // be one; a carriage return anywhere before it cuts the line too.
        size_t length = static_cast<size_t>(read);
        if (length > 0 && line.text[length - 1] == '\n') {
            length--;
        }
        const void* carriageReturn = memchr(line.text, '\r', length);
        if (carriageReturn != NULL) {
            length = static_cast<size_t>(static_cast<const char*>(carriageReturn) - line.text);
        }
        line.text[length] = '\0';

        tCSVEntry entry;
        csv_initEntry(&entry);
        csv_parseEntry(&entry, line.text, NULL);
        tApiError error = api_addDataEntry(data, entry);
        csv_freeEntry(&entry);
        if (error != E_SUCCESS) {
            return error;
        }
    }

    // getline answers -1 at the end and on a read error alike (a directory
    // opens fine and fails on the first read); only the latter is a failure.
    bool failed = ferror(file.get()) != 0;
    file.reset();
    return failed ? E_FILE_NOT_FOUND : E_SUCCESS;
}
