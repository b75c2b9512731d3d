/*
 * Puts a recording layer between callers and the api and csv operations. Each wrapper turns its
 * arguments into a text and passes it, with a lambda that calls the original, to one template,
 * which notes the text, runs the lambda and hands back its answer. The text is stored before the
 * original runs, so a call that ends the process is still in the trace file. The list, the nesting
 * depth and the file path are plain globals without a lock, so traced calls have to come from one
 * thread at a time.
 */
#include "call_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "api.h"
#include "csv.h"

// The wrapped symbols are the C++ mangled names of the operations in api.h
// and csv.h; the linker sends every call from another object file to the
// __wrap_ function and __real_ reaches the original.

namespace {

// Each process has its own copy: what a forked child records here does not reach the parent, which
// has to read it from the trace file.
std::vector<std::string> calls;
// Traced calls now running; 0 means that the next one is outermost and is recorded.
int depth = 0;
// A process started anew (a store host that is a program of its own) finds
// the file in CALL_TRACE_FILE.
std::string traceFile = getenv("CALL_TRACE_FILE") != NULL ? getenv("CALL_TRACE_FILE") : "";

// Type "PERSON" with fields "1A" and "n" gives "PERSON;1A;n". A missing type is spelled out, but
// the fields themselves must not be NULL, since they are appended as C strings.
std::string entryText(const tCSVEntry& entry) {
    std::string text = entry.type != NULL ? entry.type : "(no type)";
    for (int i = 0; i < entry.numFields; i++) {
        text += ";";
        text += entry.fields[i];
    }
    return text;
}

// Building a std::string from NULL is undefined, so a word takes its place.
std::string orNull(const char* text) {
    return text != NULL ? text : "null";
}

// Records the call when it is not nested in another traced call, and keeps
// nested ones out of the trace while the original runs.
template <typename Call>
auto traced(const std::string& text, Call call) {
    // While api_loadData runs, depth is 1, so a wrapped operation reached from inside it skips
    // this block and goes straight to its original.
    if (depth == 0) {
        calls.push_back(text);
        if (!traceFile.empty()) {
            // One write in append mode: the lines of two processes never mix.
            std::string line = text + "\n";
            // Opening the file for each call lets a new path take effect at the next call and
            // leaves no descriptor open in between. A failed open loses the line in the file,
            // while the list in memory and the call itself go on.
            int file = open(traceFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (file >= 0) {
                ssize_t ignored = write(file, line.data(), line.size());
                (void)ignored;
                close(file);
            }
        }
    }
    depth++;
    // The destructor lowers the depth after the result has been produced, and also when the
    // original throws. Without it, one exception would leave the depth above 0 and stop all later
    // recording.
    struct Leave {
        ~Leave() { depth--; }
    } leave;
    // Returning the call's expression is valid for void too, so one template serves operations
    // with and without a result.
    return call();
}

}  // namespace

// Leaves the trace file and the nesting depth as they are.
void callTrace_clear() {
    calls.clear();
}

void callTrace_toFile(const std::string& path) {
    traceFile = path;
}

// A file that cannot be opened gives an empty list. A recorded argument that holds a line feed
// comes back as more than one element.
std::vector<std::string> callTrace_fromFile(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

const std::vector<std::string>& callTrace_calls() {
    return calls;
}

std::vector<std::string> callTrace_callsStartingWith(const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& call : calls) {
        if (call.compare(0, prefix.size(), prefix) == 0) {
            matching.push_back(call);
        }
    }
    return matching;
}

int callTrace_count(const std::string& name) {
    int count = 0;
    for (const std::string& call : calls) {
        // The parenthesis ends the name: "csv_init" compares 9 characters and matches
        // "csv_init()", but not "csv_initEntry()".
        if (call.compare(0, name.size() + 1, name + "(") == 0) {
            count++;
        }
    }
    return count;
}

extern "C" {

// ---- api ----

tApiError __real__Z12api_loadDataP8tApiDataPKcb(tApiData*, const char*, bool);
// The symbol encodes the name's length, the name and the parameter types (here 12, then a pointer
// to tApiData, const char* and bool), and extern "C" keeps it from being mangled again. A changed
// parameter list therefore needs new __real_ and __wrap_ names and a new linker option. The return
// type is not encoded, so the linker cannot notice a mismatch there.
tApiError __wrap__Z12api_loadDataP8tApiDataPKcb(tApiData* data, const char* filename, bool reset) {
    return traced("api_loadData(" + orNull(filename) + (reset ? ", true)" : ", false)"),
                  [&] { return __real__Z12api_loadDataP8tApiDataPKcb(data, filename, reset); });
}

tApiError __real__Z16api_addDataEntryP8tApiData9tCSVEntry(tApiData*, tCSVEntry);
// The text is built before the original receives the entry, so it shows the fields as the caller
// passed them.
tApiError __wrap__Z16api_addDataEntryP8tApiData9tCSVEntry(tApiData* data, tCSVEntry entry) {
    return traced("api_addDataEntry(" + entryText(entry) + ")",
                  [&] { return __real__Z16api_addDataEntryP8tApiData9tCSVEntry(data, entry); });
}

tApiError __real__Z12api_freeDataP8tApiData(tApiData*);
tApiError __wrap__Z12api_freeDataP8tApiData(tApiData* data) {
    return traced("api_freeData()", [&] { return __real__Z12api_freeDataP8tApiData(data); });
}

tApiError __real__Z12api_initDataP8tApiData(tApiData*);
tApiError __wrap__Z12api_initDataP8tApiData(tApiData* data) {
    return traced("api_initData()", [&] { return __real__Z12api_initDataP8tApiData(data); });
}

tApiError __real__Z14api_findPersonP8tApiDataPKcP9tCSVEntry(tApiData*, const char*, tCSVEntry*);
tApiError __wrap__Z14api_findPersonP8tApiDataPKcP9tCSVEntry(tApiData* data, const char* document,
                                                            tCSVEntry* person) {
    return traced("api_findPerson(" + orNull(document) + ")", [&] {
        return __real__Z14api_findPersonP8tApiDataPKcP9tCSVEntry(data, document, person);
    });
}

tApiError __real__Z24api_getPersonGeolocationP8tApiDataPKcP8tCSVData(tApiData*, const char*,
                                                                     tCSVData*);
tApiError __wrap__Z24api_getPersonGeolocationP8tApiDataPKcP8tCSVData(tApiData* data,
                                                                     const char* document,
                                                                     tCSVData* geoData) {
    return traced("api_getPersonGeolocation(" + orNull(document) + ")", [&] {
        return __real__Z24api_getPersonGeolocationP8tApiDataPKcP8tCSVData(data, document, geoData);
    });
}

tApiError __real__Z16api_removePersonP8tApiDataPKc(tApiData*, const char*);
tApiError __wrap__Z16api_removePersonP8tApiDataPKc(tApiData* data, const char* document) {
    return traced("api_removePerson(" + orNull(document) + ")",
                  [&] { return __real__Z16api_removePersonP8tApiDataPKc(data, document); });
}

// ---- csv ----

void __real__Z13csv_initEntryP9tCSVEntry(tCSVEntry*);
void __wrap__Z13csv_initEntryP9tCSVEntry(tCSVEntry* entry) {
    traced("csv_initEntry()", [&] { __real__Z13csv_initEntryP9tCSVEntry(entry); });
}

void __real__Z14csv_parseEntryP9tCSVEntryPKcS2_(tCSVEntry*, const char*, const char*);
void __wrap__Z14csv_parseEntryP9tCSVEntryPKcS2_(tCSVEntry* entry, const char* input,
                                                const char* type) {
    traced("csv_parseEntry(" + orNull(input) + ", " + orNull(type) + ")",
           [&] { __real__Z14csv_parseEntryP9tCSVEntryPKcS2_(entry, input, type); });
}

void __real__Z13csv_freeEntryP9tCSVEntry(tCSVEntry*);
void __wrap__Z13csv_freeEntryP9tCSVEntry(tCSVEntry* entry) {
    traced("csv_freeEntry()", [&] { __real__Z13csv_freeEntryP9tCSVEntry(entry); });
}

void __real__Z8csv_initP8tCSVData(tCSVData*);
void __wrap__Z8csv_initP8tCSVData(tCSVData* data) {
    traced("csv_init()", [&] { __real__Z8csv_initP8tCSVData(data); });
}

void __real__Z8csv_freeP8tCSVData(tCSVData*);
void __wrap__Z8csv_freeP8tCSVData(tCSVData* data) {
    traced("csv_free()", [&] { __real__Z8csv_freeP8tCSVData(data); });
}

int __real__Z13csv_numFields9tCSVEntry(tCSVEntry);
int __wrap__Z13csv_numFields9tCSVEntry(tCSVEntry entry) {
    return traced("csv_numFields()", [&] { return __real__Z13csv_numFields9tCSVEntry(entry); });
}

}  // extern "C"
