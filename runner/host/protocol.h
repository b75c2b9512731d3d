#ifndef PR1_HOST_PROTOCOL_H
#define PR1_HOST_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages between the runner and a store host: the runner asks for one
// library call (or a call and what it needs first) at a time, the host
// answers it. Neither side shares memory with the other, so the runner reads
// every answer as bytes from a process it does not trust: each message is
// checked against the grammar and the bounds below before any value of it is
// used.
//
// A message is a header line and a body:
//   KIND " " SEQUENCE " " SIZE "\n" BODY
// KIND names the request (an answer names the request it answers), SEQUENCE
// is the request's number on its host (1, 2, ...; the host's greeting is 0),
// SIZE the body's length in bytes. Numbers are decimal, without sign or
// leading zeros. The body is a sequence of values:
//   "i" INTEGER ";"        a 32-bit signed integer, "-" before a negative one
//   "s" LENGTH ":" BYTES   a text of LENGTH bytes, none of them NUL
//   "n"                    no text (a null pointer)
// Nothing may follow a body's last value.

// The bounds on what an answer may hold. A store whose honest answer is
// larger (a person with a field of more than 64 KiB, say) cannot be judged.
inline constexpr size_t PROTOCOL_MAX_HEADER = 64;          // bytes, the line feed included
inline constexpr size_t PROTOCOL_MAX_BODY = 16 << 20;      // bytes of one body
inline constexpr size_t PROTOCOL_MAX_TEXT = 64 << 10;      // bytes of one text
inline constexpr int32_t PROTOCOL_MAX_FIELDS = 1024;       // fields of one entry
inline constexpr int32_t PROTOCOL_MAX_ENTRIES = 64 << 10;  // entries of one list
// Fields of all the entries of one answer: what a body of "n"s could make
// the runner hold is bounded by this, not by the body's bytes alone.
inline constexpr int64_t PROTOCOL_MAX_ANSWER_FIELDS = 1 << 20;

// The greeting's number: a host that speaks another version is not heard.
inline constexpr int32_t PROTOCOL_VERSION = 3;

// What a message asks for or answers. Requests, with the library calls the
// host makes for them on the records of the exercise that it serves:
typedef enum : int {
    MESSAGE_HELLO,         // no request: the host's greeting, before its first answer
    MESSAGE_EXERCISE,      // i(number): a new exercise with records of its own, all garbage
    MESSAGE_VERSION,       // api_version()
    MESSAGE_INIT,          // api_initData(&data)
    MESSAGE_LOAD,          // s(file) i(reset): api_loadData(&data, file, reset)
    MESSAGE_PARSE,         // i(slot) s(line) s|n(type): csv_initEntry, then csv_parseEntry
    MESSAGE_ADD,           // i(slot): api_addDataEntry(&data, slot's entry)
    MESSAGE_RELEASE,       // i(slot): csv_freeEntry(&slot's entry)
    MESSAGE_EMPTY,         // i(slot): csv_initEntry(&slot's entry)
    MESSAGE_FREE,          // api_freeData(&data)
    MESSAGE_FIND,          // s(document): api_findPerson(&data, document, &person)
    MESSAGE_GEOLOCATIONS,  // s(document): api_getPersonGeolocation(&data, document, &list)
    MESSAGE_EMPTY_LIST,    // csv_init(&list)
    MESSAGE_RELEASE_LIST,  // csv_free(&list)
    MESSAGE_REMOVE,        // s(document): api_removePerson(&data, document)
    MESSAGE_LEAKS,         // the memory checker's search for what leaked since the last one
    MESSAGE_MEMORY,        // no request: a checked host's note, before its answer to a call,
                           // that the call made memory errors
} tMessageKind;

// What checks the memory of a host, as its greeting says. A sanitizer ends
// the host with status 86 after its report; valgrind's memcheck reports and
// the host sends MESSAGE_MEMORY just before its answer to the call that made
// the errors, then goes on serving.
typedef enum : int32_t {
    CHECKER_NONE = 0,
    CHECKER_SANITIZER = 1,
    CHECKER_VALGRIND = 2,
} tMemoryChecker;

// The entry records of an exercise, named by the slot numbers of requests:
// the battery's fixture entries and the person that api_findPerson fills.
typedef enum : int32_t {
    SLOT_ENTRY = 0,
    SLOT_ENTRY2 = 1,
    SLOT_PERSON = 2,
} tEntrySlot;
inline constexpr int32_t PROTOCOL_SLOTS = 3;

// One request. Only the members its kind names are sent.
struct tRequest {
    tMessageKind kind = MESSAGE_VERSION;
    uint32_t sequence = 0;
    int32_t number = 0;  // EXERCISE: the exercise; PARSE, ADD, RELEASE, EMPTY: the slot
    std::string text;    // LOAD: the file; PARSE: the line; FIND, GEOLOCATIONS,
                         // REMOVE: the document number
    std::optional<std::string> type;  // PARSE: the type argument, or none
    bool reset = false;               // LOAD

    bool operator==(const tRequest&) const = default;
};

// An entry as a store filled it, copied out of the host.
struct tReturnedEntry {
    std::optional<std::string> type;
    int32_t numFields = 0;                           // as the entry says, even when negative
    std::vector<std::optional<std::string>> fields;  // max(0, numFields) of them

    bool operator==(const tReturnedEntry&) const = default;
};

// One answer. Only the members its kind names are sent:
//   HELLO: i(PROTOCOL_VERSION) i(tMemoryChecker)
//   VERSION: s|n(text)
//   INIT, LOAD, ADD, FREE, REMOVE: i(status)
//   FIND: i(status), then when it is E_SUCCESS the person:
//         s|n(type) i(numFields) and max(0, numFields) times s|n(field)
//   GEOLOCATIONS: i(status), then when it is E_SUCCESS i(count) and
//         max(0, count) entries written as FIND writes its person
//   LEAKS: i(bytes) i(blocks) leaked since the last search, both at least 0
//   MEMORY: i(errors), at least 1, just before the answer to the call, with its number
//   the others: nothing
struct tAnswer {
    tMessageKind kind = MESSAGE_VERSION;
    uint32_t sequence = 0;
    int32_t status = 0;                     // the library's answer; HELLO: the protocol's version
    tMemoryChecker checker = CHECKER_NONE;  // HELLO: what checks the host's memory
    std::optional<std::string> version;     // VERSION
    tReturnedEntry person;                  // FIND, when status is E_SUCCESS
    int32_t count = 0;         // GEOLOCATIONS, when status is E_SUCCESS: as the list says
    int32_t leakedBytes = 0;   // LEAKS
    int32_t leakedBlocks = 0;  // LEAKS
    int32_t memoryErrors = 0;  // MEMORY
    std::vector<tReturnedEntry> entries;  // max(0, count) of them

    bool operator==(const tAnswer&) const = default;
};

// A request of `kind` with its text (LOAD: the file; FIND, GEOLOCATIONS,
// REMOVE: the document number), unnumbered: a library numbers what it sends.
tRequest protocol_request(tMessageKind kind, std::string text = "");

// A request of `kind` (PARSE, ADD, RELEASE, EMPTY) on the entry in `slot`.
tRequest protocol_slotRequest(tMessageKind kind, tEntrySlot slot);

// The word that names a kind on the wire, such as "find".
const char* protocol_kindWord(tMessageKind kind);

// The message's bytes.
std::string protocol_encodeRequest(const tRequest& request);
std::string protocol_encodeAnswer(const tAnswer& answer);

typedef enum {
    DECODED_INCOMPLETE,  // what is there may still become a message: read more
    DECODED_MESSAGE,     // one message, of *size bytes from the start
    DECODED_BROKEN,      // no message can start with these bytes; *problem says why
} tDecoded;

// Reads one message from the start of `bytes`. A header is refused as soon
// as its bytes break the grammar, so a stream of garbage is known broken
// without waiting for more of it. On DECODED_BROKEN `*problem` says what was
// wrong, in a few words such as "a text of 70000 bytes, at most 65536".
tDecoded protocol_decodeAnswer(std::string_view bytes, tAnswer* answer, size_t* size,
                               std::string* problem);
tDecoded protocol_decodeRequest(std::string_view bytes, tRequest* request, size_t* size,
                                std::string* problem);

#endif
