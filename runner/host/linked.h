#ifndef PR1_HOST_LINKED_H
#define PR1_HOST_LINKED_H

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "api.h"
#include "csv.h"
#include "host/library.h"
#include "host/serve.h"
#include "memory/check.h"

// The in-process side of the library seam: each request becomes the library
// calls it names, on the records of the exercise under way.
//
// Header only, on purpose: it declares the library's own records, whose
// layout the library's author chooses (tApiData above all), so it must be
// compiled with that library's headers. The runner compiles it with the
// repository's, the store host's main with a learner's own.
class tLinkedLibrary final : public tLibrary {
public:
    tAnswer call(const tRequest& request, const std::string& what) override {
        (void)what;
        tAnswer answer;
        answer.kind = request.kind;
        answer.sequence = request.sequence;
        if (request.kind == MESSAGE_EXERCISE) {
            // Left uninitialised, as a record in the exercise's frame would
            // be: the store sees garbage until api_initData.
            records_.reset(new Records);  // NOLINT(modernize-make-unique): make_unique zeroes it
            return answer;
        }
        if (request.kind == MESSAGE_LEAKS) {
            // What the exercise's records still point to is what its store
            // kept after it was released: a search must not count it as held.
            records_.reset();
            return answer;
        }
        if (request.kind == MESSAGE_VERSION) {
            const char* version = api_version();
            if (version != NULL) {
                answer.version = version;
            }
            return answer;
        }
        assert(records_ != NULL);
        Records& records = *records_;
        tCSVEntry* entry = request.number >= 0 && request.number < PROTOCOL_SLOTS
                               ? &records.entries[request.number]
                               : NULL;
        switch (request.kind) {
        case MESSAGE_INIT:
            answer.status = api_initData(&records.data);
            break;
        case MESSAGE_LOAD:
            answer.status = api_loadData(&records.data, request.text.c_str(), request.reset);
            break;
        case MESSAGE_PARSE:
            assert(entry != NULL);
            csv_initEntry(entry);
            csv_parseEntry(entry, request.text.c_str(),
                           request.type ? request.type->c_str() : NULL);
            break;
        case MESSAGE_ADD:
            assert(entry != NULL);
            answer.status = api_addDataEntry(&records.data, *entry);
            break;
        case MESSAGE_RELEASE:
            assert(entry != NULL);
            csv_freeEntry(entry);
            break;
        case MESSAGE_EMPTY:
            assert(entry != NULL);
            csv_initEntry(entry);
            break;
        case MESSAGE_FREE:
            answer.status = api_freeData(&records.data);
            break;
        case MESSAGE_FIND:
            find(request.text.c_str(), &answer);
            break;
        case MESSAGE_GEOLOCATIONS:
            listGeolocations(request.text.c_str(), &answer);
            break;
        case MESSAGE_EMPTY_LIST:
            csv_init(&records.list);
            break;
        case MESSAGE_RELEASE_LIST:
            csv_free(&records.list);
            break;
        case MESSAGE_REMOVE:
            answer.status = api_removePerson(&records.data, request.text.c_str());
            break;
        default:
            break;
        }
        return answer;
    }

private:
    // One exercise's records, as the battery names them.
    struct Records {
        tApiData data;
        tCSVEntry entries[PROTOCOL_SLOTS];  // entry, entry2 and person, by tEntrySlot
        tCSVData list;                      // geoData
    };

    void find(const char* document, tAnswer* answer) {
        tCSVEntry& person = records_->entries[SLOT_PERSON];
        answer->status = api_findPerson(&records_->data, document, &person);
        if (answer->status == E_SUCCESS) {
            answer->person = copied(person, csv_numFields(person));
        }
    }

    void listGeolocations(const char* document, tAnswer* answer) {
        tCSVData& list = records_->list;
        answer->status = api_getPersonGeolocation(&records_->data, document, &list);
        if (answer->status == E_SUCCESS) {
            answer->count = list.count;
            for (int i = 0; i < answer->count && i < PROTOCOL_MAX_ENTRIES; i++) {
                answer->entries.push_back(copied(list.entries[i], list.entries[i].numFields));
            }
        }
    }

    // What a store filled in, as far as an answer can carry it.
    static tReturnedEntry copied(const tCSVEntry& entry, int numFields) {
        tReturnedEntry copy;
        if (entry.type != NULL) {
            copy.type = entry.type;
        }
        copy.numFields = numFields;
        for (int i = 0; i < numFields && i < PROTOCOL_MAX_FIELDS; i++) {
            copy.fields.emplace_back();
            if (entry.fields[i] != NULL) {
                copy.fields.back() = entry.fields[i];
            }
        }
        return copy;
    }

    std::unique_ptr<Records> records_;
};

// A store host's whole life: serves the library linked here on the pipes
// `requests` and `answers` until the runner closes the requests, then ends
// the process, with status 0 when the requests ended well. What the library
// prints reaches the output at once, and so is not lost when it crashes
// afterwards. What checks its memory searches for leaks when the runner
// asks, and once more at the end for calls that no search followed; _exit
// skips the search at exit, and so do the library's exit handlers, which
// have nothing left to do.
[[noreturn]] inline void linked_serve(int requests, int answers) {
    setvbuf(stdout, NULL, _IONBF, 0);
    bool served;
    {
        tLinkedLibrary library;
        served = serve_requests(requests, answers, library, memory_checker());
    }
    fflush(stdout);
    _exit(served ? EXIT_SUCCESS : EXIT_FAILURE);
}

#endif
