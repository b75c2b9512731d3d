#ifndef CONTACTS_API_H
#define CONTACTS_API_H

#include "csv.h"
#include "error.h"

// The contacts store. Implementing the store means adding its members here
// and writing the six store operations below (in api_store.cpp, where they
// are placeholders that answer E_NOT_IMPLEMENTED). The caller declares the
// record, usually as a local variable, and passes it by address to every
// data operation and to the loader; it holds garbage until api_initData, and
// is never copied. The battery uses one record per exercise.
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
// empty line (a blank one, or one that a carriage return begins) is handed on
// as an empty entry: no type, no fields. The line feed that ends the file
// makes no empty line.
// With `reset`, api_freeData and then api_initData run on the record before
// the file is opened; the first of them that fails is answered at once. The
// record must therefore have been set up by api_initData before it is loaded,
// with reset or without: api_freeData gets it as it is.
// Answers E_FILE_NOT_FOUND when the file cannot be opened or a read fails
// part-way (entries added before stay in the store); the first answer of
// api_addDataEntry other than E_SUCCESS, at once, the rest of the file unread
// and the entries added before kept; or E_SUCCESS. The file is closed in
// every case. Asserts data != NULL, then filename != NULL.
tApiError api_loadData(tApiData* data, const char* filename, bool reset);

// ---- The store ----
//
// What the runner's battery expects of the six operations, with the data it
// loads (two persons, "87654321K" with three geolocations and "98765432J"
// with one). Everything not said here is the implementer's choice.
//
// Entries arrive by value: the caller keeps its strings and releases them
// with csv_freeEntry right after the call, whatever the answer, so a store
// that keeps an entry copies its type and fields. csv.h has no function that
// copies an entry: csv_initEntry the copy, then give it malloc'd copies of
// the type, of the `fields` array and of each field, the layout that
// csv_freeEntry releases (and csv_free, for a tCSVData whose `entries` array
// the store grows with such copies). Records handed in to receive a result
// belong to the caller, who makes them empty before the call (csv_initEntry,
// csv_init) and releases them afterwards (csv_freeEntry, csv_free), whatever
// the answer: fill them with heap copies in the layout of csv.h, and only
// when answering E_SUCCESS. The store's own memory is released by
// api_freeData. A person's document number is the first field after the
// type, as in "PERSON;87654321K;John;...".

// The deep section (PR1_DEEP) holds a store to more than the battery does,
// only where a working store plainly must: a found person holds exactly the
// fields added for that document; a person's geolocations are exactly those
// added for it that were not duplicates, in any order; a removed person is
// not found and lists no geolocation, and every other person keeps theirs;
// after api_freeData nothing is found and every entry is welcome again;
// duplicates and invalid entries are refused as below and change nothing.
// It never adds a geolocation whose person is not stored, nor an entry
// without a type, nor one equal to a geolocation that went with its removed
// person, and never judges the order of a list or isValid.
//
// What the battery and the deep section judge, and what neither does:
// - The types are "PERSON" and "GEOLOCATION" exactly as written: the deep
//   model compares them byte for byte, and an entry of any other type
//   ("INVALID_TYPE") must be refused. Neither ever adds one in other letters
//   ("person"), so how a store takes such a type is its own choice.
// - A document number is compared whole and byte for byte: a person is
//   found, listed or removed only by the very text it was added with, and a
//   number that differs in any byte ("00000000L" against "87654321K") is
//   another person's. Neither ever passes one in other letters or with
//   blanks around it.
// - A found person's fields are judged (all 7 by the battery, each of them
//   by the deep section), its type is not: neither looks at it. Copy it all
//   the same: the caller's csv_freeEntry releases it.
// - Neither ever passes a NULL record, entry or document number: what a
//   store does with one (an assert, a status) is its own choice.

// Adds one entry:
// - "PERSON" with 7 fields (document, name, surname, e-mail, street address,
//   postal code, birth date): E_SUCCESS, or E_DUPLICATED_ENTRY when a person
//   with that document number is stored, whatever the other fields say;
// - "GEOLOCATION" with 5 fields (document, date, time, latitude, longitude):
//   E_SUCCESS, or E_DUPLICATED_ENTRY when one equal in every field is stored;
//   a person may have many, so the document alone makes no duplicate;
// - either type with another number of fields (the battery tries 6):
//   E_INVALID_ENTRY_FORMAT, also when the fields it has match a stored entry;
// - any other type (the battery tries "INVALID_TYPE"): E_INVALID_ENTRY_TYPE.
// Whether a geolocation needs its person stored first, and what an entry
// without a type (an empty line of a file) gets, are the implementer's
// choice; a store that refuses an empty entry stops api_loadData at a
// file's first empty line: the loader answers the refusal and reads no line
// after it (the battery's built-in data has no empty line).
tApiError api_addDataEntry(tApiData* data, tCSVEntry entry);

// Removes everything from the store and releases what it holds; afterwards
// the store takes entries again, with no api_initData in between (the
// battery adds the same person and geolocation again and expects E_SUCCESS).
// The loader calls it before api_initData when asked to reset, and stops
// unless it answers E_SUCCESS; the battery also calls it at the end of each
// exercise, and never looks at that answer. In both cases the record has
// been set up: the battery loads and releases a store only after its
// api_initData answered E_SUCCESS.
tApiError api_freeData(tApiData* data);

// Readies a record that holds garbage, or one that api_freeData emptied: read
// none of its members first. The battery expects E_SUCCESS; any other answer
// fails the exercise's set-up, and with it every test that depends on it.
tApiError api_initData(tApiData* data);

// Finds the person with that document number: E_SUCCESS with `person` filled
// with the stored person's entry, which must have all 7 fields; or
// E_PERSON_NOT_FOUND, leaving `person` empty. The battery first tries to add
// another person with the same document number, which must not replace the
// stored one.
tApiError api_findPerson(tApiData* data, const char* document, tCSVEntry* person);

// Lists the geolocations of the person with that document number: E_SUCCESS
// with `geoData` filled with copies of them (what it holds, and whether a
// person without any gets E_SUCCESS, is the implementer's choice); or
// E_PERSON_NOT_FOUND when no such person is stored, leaving `geoData` empty.
// The battery never looks at `geoData`'s isValid: a store leaves it as the
// csv functions it fills the list with leave it (csv_init makes it false,
// csv_addStrEntry keeps it, csv_parse sets it).
tApiError api_getPersonGeolocation(tApiData* data, const char* document, tCSVData* geoData);

// Removes the person with that document number: E_SUCCESS, after which
// api_getPersonGeolocation for that document answers E_PERSON_NOT_FOUND (so
// the person's geolocations go as well, or at least are no longer listed);
// or E_PERSON_NOT_FOUND when no such person is stored.
tApiError api_removePerson(tApiData* data, const char* document);

#endif
