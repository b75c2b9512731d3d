/*
 * Turns requests and answers into byte messages and back. A message is a header line, "KIND
 * SEQUENCE SIZE" and a newline, then SIZE bytes of body, whose values are numbers ("i-5;"), texts
 * ("s3:abc") and absent texts ("n"). The encoders gather the values first, since the header needs
 * their size. The decoders read the header, wait until the whole body is there, and then read the
 * values that the kind calls for. They keep nothing between calls, so after DECODED_INCOMPLETE the
 * caller comes back with the same bytes and more. For each kind, the encoding and reading switches
 * must agree on the values and their order.
 */
#include "host/protocol.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

struct KindWord {
    tMessageKind kind;
    const char* word;
};

// Both directions look kinds up here. A kind without a row would be sent as "unknown", which
// readHeader refuses. A word may hold only the letters a to z and at most MAX_KIND_WORD of them,
// because readHeader scans no further than that.
const KindWord KIND_WORDS[] = {
    {MESSAGE_HELLO, "hello"},
    {MESSAGE_EXERCISE, "exercise"},
    {MESSAGE_VERSION, "version"},
    {MESSAGE_INIT, "init"},
    {MESSAGE_LOAD, "load"},
    {MESSAGE_PARSE, "parse"},
    {MESSAGE_ADD, "add"},
    {MESSAGE_RELEASE, "release"},
    {MESSAGE_EMPTY, "empty"},
    {MESSAGE_FREE, "free"},
    {MESSAGE_FIND, "find"},
    {MESSAGE_GEOLOCATIONS, "geolocations"},
    {MESSAGE_EMPTY_LIST, "emptylist"},
    {MESSAGE_RELEASE_LIST, "releaselist"},
    {MESSAGE_REMOVE, "remove"},
    {MESSAGE_LEAKS, "leaks"},
    {MESSAGE_MEMORY, "memory"},
};

// The longest word now, "geolocations", has 12 letters. The bound also limits how much of a stray
// run of letters a problem can quote.
const size_t MAX_KIND_WORD = 16;
// The largest, 4294967295, has exactly ten. Ten digits stay below 10^10, so the 64-bit sums that
// the readers build cannot overflow before they are compared with their bounds.
const int MAX_DIGITS = 10;  // enough for any 32-bit number

bool kindOfWord(std::string_view word, tMessageKind* kind) {
    for (const KindWord& known : KIND_WORDS) {
        if (word == known.word) {
            *kind = known.kind;
            return true;
        }
    }
    return false;
}

// A byte as a problem names it: printable ASCII as itself, else \xHH.
std::string shownByte(unsigned char byte) {
    // The longest form, such as '\x0A' with its quotes, takes six characters and the closing NUL.
    char shown[8];
    // A quote is shown in hexadecimal too, since it would be confusing between the quotes put
    // around the byte.
    if (byte >= 0x20 && byte < 0x7F && byte != '\'') {
        snprintf(shown, sizeof(shown), "'%c'", byte);
    } else {
        snprintf(shown, sizeof(shown), "'\\x%02X'", byte);
    }
    return shown;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

class Body {
public:
    void integer(int64_t value) {
        text_ += 'i';
        text_ += std::to_string(value);
        text_ += ';';
    }
    // The length counts bytes and comes first, so a text may hold ';', ':' or digits without any
    // escaping. The reader takes at most PROTOCOL_MAX_TEXT bytes and no NUL among them.
    void text(std::string_view value) {
        text_ += 's';
        text_ += std::to_string(value.size());
        text_ += ':';
        text_ += value;
    }
    // Keeps no text apart from an empty one: the first is "n", the second "s0:".
    void nullable(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            text_ += "n";
        }
    }
    // The reader takes as many fields as `numFields` says, or none when it is negative, so
    // `fields` must hold just that many for the rest of the body to be read in step.
    void entry(const tReturnedEntry& entry) {
        nullable(entry.type);
        integer(entry.numFields);
        for (const std::optional<std::string>& field : entry.fields) {
            nullable(field);
        }
    }

    // With kind MESSAGE_FIND, sequence 7 and the one text "Bob", the body is the 6 bytes "s3:Bob"
    // and the message is "find 7 6", a newline and "s3:Bob".
    std::string message(tMessageKind kind, uint32_t sequence) const {
        return std::string(protocol_kindWord(kind)) + " " + std::to_string(sequence) + " " +
               std::to_string(text_.size()) + "\n" + text_;
    }

private:
    std::string text_;
};

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct Header {
    tMessageKind kind;
    uint32_t sequence;
    // Bytes of the body alone, without the header line.
    size_t size;
};

// A decimal number without sign or leading zeros at `*at`, ended by `end`.
// A number past `max` is refused as soon as its digits show it, since no
// byte after them can bring it back: `tooLarge` names the digits so far.
template <typename TooLarge>
tDecoded headerNumber(std::string_view bytes, size_t* at, char end, uint64_t max, TooLarge tooLarge,
                      uint64_t* value, std::string* problem) {
    *value = 0;
    size_t first = *at;
    for (;; (*at)++) {
        // Digits that run to the end of the bytes prove nothing yet: "12" may still become "123".
        if (*at == bytes.size()) {
            return DECODED_INCOMPLETE;
        }
        unsigned char byte = static_cast<unsigned char>(bytes[*at]);
        // A zero may stand only alone: "0" followed by `end` is taken by the test below, while
        // "07" is refused at the 7.
        bool leadingZero = *at == first + 1 && bytes[first] == '0';
        // Without a digit before it, `end` falls through to the next test and is refused as no
        // digit.
        if (byte == static_cast<unsigned char>(end) && *at > first) {
            (*at)++;
            return DECODED_MESSAGE;
        }
        // The last condition refuses an eleventh digit.
        if (byte < '0' || byte > '9' || leadingZero || *at - first == MAX_DIGITS) {
            *problem = "a header that is not KIND SEQUENCE SIZE";
            return DECODED_BROKEN;
        }
        *value = *value * 10 + (byte - '0');
        // Checked after each digit: with a `max` of 4294967295, the number 4294967296 is refused
        // at its last digit, without waiting for the byte that ends it.
        if (*value > max) {
            *problem = tooLarge(*value);
            return DECODED_BROKEN;
        }
    }
}

// Whether some kind's word starts with `letters`.
bool startsAKind(std::string_view letters) {
    for (const KindWord& known : KIND_WORDS) {
        // Empty `letters` match every word, so a header of which nothing has come is not yet
        // wrong. Letters longer than a word never match it, since substr stops at the word's end.
        if (std::string_view(known.word).substr(0, letters.size()) == letters) {
            return true;
        }
    }
    return false;
}

// Refuses a header as soon as its bytes show that it cannot become a good one, so that the caller
// does not wait for more of it. `*size` gets the header's length, newline included, and is set
// only with DECODED_MESSAGE.
tDecoded readHeader(std::string_view bytes, Header* header, size_t* size, std::string* problem) {
    size_t at = 0;
    while (at < bytes.size() && bytes[at] >= 'a' && bytes[at] <= 'z' && at < MAX_KIND_WORD) {
        at++;
    }
    // Tested before asking for more bytes: "fin" may still become "find", but "fix" is refused at
    // once.
    if (!startsAKind(bytes.substr(0, at))) {
        *problem = "an unknown kind '" + std::string(bytes.substr(0, at)) + "'";
        return DECODED_BROKEN;
    }
    // The word may go on in bytes that have not come, even when it is already a whole kind:
    // "release" may become "releaselist".
    if (at == bytes.size()) {
        return DECODED_INCOMPLETE;
    }
    // A first byte that is no lowercase letter leaves `at` at 0 and gets past the prefix test
    // above, so it is refused here.
    if (at == 0 || bytes[at] != ' ') {
        *problem = "a header that is not KIND SEQUENCE SIZE";
        return DECODED_BROKEN;
    }
    std::string_view word = bytes.substr(0, at);
    // A prefix is not enough now that a space has ended the word: "rel " passes startsAKind and
    // fails here.
    if (!kindOfWord(word, &header->kind)) {
        *problem = "an unknown kind '" + std::string(word) + "'";
        return DECODED_BROKEN;
    }
    at++;
    uint64_t sequence;
    tDecoded read = headerNumber(
        bytes, &at, ' ', UINT32_MAX,
        [](uint64_t) { return std::string("a sequence number beyond 32 bits"); }, &sequence,
        problem);
    if (read != DECODED_MESSAGE) {
        return read;
    }
    uint64_t bodySize;
    read = headerNumber(
        bytes, &at, '\n', PROTOCOL_MAX_BODY,
        [](uint64_t size) {
            return "a body of " + std::to_string(size) + " bytes, at most " +
                   std::to_string(PROTOCOL_MAX_BODY);
        },
        &bodySize, problem);
    // Passes on both a number that has not all come and one that is broken, for which `*problem`
    // is set already.
    if (read != DECODED_MESSAGE) {
        return read;
    }
    // Loses nothing, as headerNumber refused all above UINT32_MAX.
    header->sequence = static_cast<uint32_t>(sequence);
    header->size = static_cast<size_t>(bodySize);
    *size = at;
    return DECODED_MESSAGE;
}

// The values of a body that is there whole. The first value that breaks the
// grammar or a bound stops the reading and is the problem.
class BodyReader {
public:
    // Keeps a view of the body and the pointer, so both must outlive the reader. After a failed
    // read the position stays where it stopped, and nothing more should be read.
    BodyReader(std::string_view body, std::string* problem) : body_(body), problem_(problem) {}

    // Gathers the digits without their sign in 64 bits and checks the range only once the sign is
    // applied. So "i-2147483648;" is read, though 2147483648 without the sign does not fit.
    bool integer(int32_t* value) {
        if (!expect('i', "a number")) {
            return false;
        }
        bool negative = at_ < body_.size() && body_[at_] == '-';
        if (negative) {
            at_++;
        }
        size_t first = at_;
        int64_t magnitude = 0;
        while (at_ < body_.size() && body_[at_] >= '0' && body_[at_] <= '9') {
            if (at_ > first && body_[first] == '0') {
                return fail("a number that is not written as one");
            }
            if (at_ - first == MAX_DIGITS) {
                return fail("a number that does not fit 32 bits");
            }
            magnitude = magnitude * 10 + (body_[at_] - '0');
            at_++;
        }
        size_t digits = at_ - first;
        // Refuses "i;", "i-;" and "i-0;", which leaves each value a single spelling.
        if (digits == 0 || (digits > 1 && body_[first] == '0') || (negative && magnitude == 0)) {
            return fail("a number that is not written as one");
        }
        int64_t signedValue = negative ? -magnitude : magnitude;
        if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
            return fail("a number that does not fit 32 bits");
        }
        if (!expect(';', "the end of a number")) {
            return false;
        }
        *value = static_cast<int32_t>(signedValue);
        return true;
    }

    // A text, or with `nullable` also no text ("n").
    bool text(std::optional<std::string>* value, bool nullable) {
        // Where a text is required, an "n" is not looked for and is refused below as a byte that
        // is not 's'.
        if (nullable && at_ < body_.size() && body_[at_] == 'n') {
            at_++;
            value->reset();
            return true;
        }
        if (!expect('s', "a text")) {
            return false;
        }
        size_t first = at_;
        uint64_t length = 0;
        while (at_ < body_.size() && body_[at_] >= '0' && body_[at_] <= '9') {
            if (at_ > first && body_[first] == '0') {
                return fail("a text length that is not written as a number");
            }
            if (at_ - first == MAX_DIGITS) {
                return fail("a text longer than its body");
            }
            length = length * 10 + static_cast<uint64_t>(body_[at_] - '0');
            at_++;
        }
        size_t digits = at_ - first;
        if (digits == 0 || (digits > 1 && body_[first] == '0')) {
            return fail("a text length that is not written as a number");
        }
        // Refused by the length alone, before looking at whether the body holds that many bytes.
        if (length > PROTOCOL_MAX_TEXT) {
            return fail("a text of " + std::to_string(length) + " bytes, at most " +
                        std::to_string(PROTOCOL_MAX_TEXT));
        }
        if (!expect(':', "the end of a text's length")) {
            return false;
        }
        // Compares with what is left instead of adding to `at_`. The subtraction cannot wrap,
        // since `at_` never passes the body's end.
        if (length > body_.size() - at_) {
            return fail("the body ends inside a text");
        }
        std::string_view bytes = body_.substr(at_, static_cast<size_t>(length));
        // A C string ends at its first NUL, so a text with one inside would be cut short wherever
        // it is used as such.
        if (bytes.find('\0') != std::string_view::npos) {
            return fail("a NUL byte inside a text");
        }
        *value = std::string(bytes);
        at_ += bytes.size();
        return true;
    }

    // A required text: when the read succeeds with `nullable` false, the optional holds a value,
    // so it is taken out below without a test.
    bool text(std::string* value) {
        std::optional<std::string> read;
        if (!text(&read, false)) {
            return false;
        }
        *value = std::move(*read);
        return true;
    }

    bool entry(tReturnedEntry* entry) {
        if (!text(&entry->type, true) || !integer(&entry->numFields)) {
            return false;
        }
        // Only the upper bound is checked. A negative count is kept in the entry as it was sent
        // and brings no fields.
        if (entry->numFields > PROTOCOL_MAX_FIELDS) {
            return fail("an entry of " + std::to_string(entry->numFields) + " fields, at most " +
                        std::to_string(PROTOCOL_MAX_FIELDS));
        }
        // Each field costs the reader more than the one byte of an "n": the
        // count of them all bounds what a body can make it hold.
        fields_ += std::max(entry->numFields, 0);
        if (fields_ > PROTOCOL_MAX_ANSWER_FIELDS) {
            return fail("more than " + std::to_string(PROTOCOL_MAX_ANSWER_FIELDS) +
                        " fields in one answer");
        }
        entry->fields.clear();
        for (int32_t i = 0; i < entry->numFields; i++) {
            // Grows by one field at a time, so a large count in a short body costs no more than
            // the fields that are really there, plus one.
            entry->fields.emplace_back();
            if (!text(&entry->fields.back(), true)) {
                return false;
            }
        }
        return true;
    }

    // A count, then max(0, count) entries.
    bool list(int32_t* count, std::vector<tReturnedEntry>* entries) {
        if (!integer(count)) {
            return false;
        }
        // As with fields, a negative count is let through as sent and gives an empty list.
        if (*count > PROTOCOL_MAX_ENTRIES) {
            return fail("a list of " + std::to_string(*count) + " entries, at most " +
                        std::to_string(PROTOCOL_MAX_ENTRIES));
        }
        entries->clear();
        for (int32_t i = 0; i < *count; i++) {
            entries->emplace_back();
            if (!entry(&entries->back())) {
                return false;
            }
        }
        return true;
    }

    // A number that must lie in first .. last, named `what` in the problem.
    bool numberIn(int32_t* value, int32_t first, int32_t last, const char* what) {
        if (!integer(value)) {
            return false;
        }
        // `*value` already holds the number when it is refused, so callers must go by the answer
        // and not by the value.
        if (*value < first || *value > last) {
            return fail(std::string(what) + " of " + std::to_string(*value));
        }
        return true;
    }

    // Takes 0 and 1 alone; a 2 is refused and not read as true.
    bool flag(bool* value, const char* what) {
        int32_t number;
        if (!numberIn(&number, 0, 1, what)) {
            return false;
        }
        *value = number == 1;
        return true;
    }

    // Refuses the body whatever it holds.
    bool refuse(const std::string& problem) { return fail(problem); }

    // Must follow the last value of each body: it is what catches a sender that writes more values
    // than the kind has here.
    bool end() {
        if (at_ < body_.size()) {
            size_t left = body_.size() - at_;
            return fail(std::to_string(left) + (left == 1 ? " byte" : " bytes") +
                        " after the body's last value");
        }
        return true;
    }

private:
    // Moves past the byte only if it is the one expected. The end of the body has its own problem
    // text, as there is no byte to show.
    bool expect(char byte, const char* what) {
        if (at_ == body_.size()) {
            return fail("the body ends where " + std::string(what) + " was expected");
        }
        if (body_[at_] != byte) {
            return fail(shownByte(static_cast<unsigned char>(body_[at_])) + " where " + what +
                        " was expected");
        }
        at_++;
        return true;
    }

    // Answers false so that a reading method can note the problem and give up in one statement.
    bool fail(const std::string& problem) {
        *problem_ = problem;
        return false;
    }

    std::string_view body_;
    // The next byte to read; at most the body's size, which means that all of it was read.
    size_t at_ = 0;
    int64_t fields_ = 0;  // of every entry read so far
    std::string* problem_;
};

// Goes by `answer->kind`, which decode has set from the header. The values must be read in the
// order protocol_encodeAnswer writes them.
bool readAnswerBody(BodyReader& body, tAnswer* answer) {
    switch (answer->kind) {
    case MESSAGE_HELLO: {
        int32_t checker;
        // The checker is read as a plain number and checked before the cast, so that an unknown
        // number never becomes a tMemoryChecker.
        if (!body.integer(&answer->status) ||
            !body.numberIn(&checker, CHECKER_NONE, CHECKER_VALGRIND, "a memory checker")) {
            return false;
        }
        answer->checker = static_cast<tMemoryChecker>(checker);
        return true;
    }
    case MESSAGE_LEAKS:
        return body.numberIn(&answer->leakedBytes, 0, INT32_MAX, "a leak of bytes") &&
               body.numberIn(&answer->leakedBlocks, 0, INT32_MAX, "a leak of blocks");
    case MESSAGE_MEMORY:
        // Starts at 1: a message of this kind that counts no errors is refused.
        return body.numberIn(&answer->memoryErrors, 1, INT32_MAX, "a count of errors");
    case MESSAGE_VERSION:
        return body.text(&answer->version, true);
    case MESSAGE_INIT:
    case MESSAGE_LOAD:
    case MESSAGE_ADD:
    case MESSAGE_FREE:
    case MESSAGE_REMOVE:
        return body.integer(&answer->status);
    case MESSAGE_FIND:
        // The person follows only a status of 0. With any other status the body ends there and
        // `person` stays as a new tAnswer has it.
        return body.integer(&answer->status) &&
               (answer->status != 0 || body.entry(&answer->person));
    case MESSAGE_GEOLOCATIONS:
        if (!body.integer(&answer->status)) {
            return false;
        }
        if (answer->status != 0) {
            return true;
        }
        return body.list(&answer->count, &answer->entries);
    // The other kinds carry no values. Any byte in their body is then refused by the end() that
    // decode calls.
    default:
        return true;
    }
}

// The counterpart of protocol_encodeRequest, value for value. Slots are checked here, so a decoded
// request never names one outside 0 .. PROTOCOL_SLOTS - 1.
bool readRequestBody(BodyReader& body, tRequest* request) {
    switch (request->kind) {
    case MESSAGE_HELLO:
        // The kind is in the table, so its header reads well; as a request it is refused here,
        // even with an empty body.
        return body.refuse("a 'hello' request");
    case MESSAGE_MEMORY:
        return body.refuse("a 'memory' request");
    case MESSAGE_EXERCISE:
        return body.integer(&request->number);
    case MESSAGE_LOAD:
        return body.text(&request->text) && body.flag(&request->reset, "a reset flag");
    case MESSAGE_PARSE:
        return body.numberIn(&request->number, 0, PROTOCOL_SLOTS - 1, "a slot") &&
               body.text(&request->text) && body.text(&request->type, true);
    case MESSAGE_ADD:
    case MESSAGE_RELEASE:
    case MESSAGE_EMPTY:
        return body.numberIn(&request->number, 0, PROTOCOL_SLOTS - 1, "a slot");
    case MESSAGE_FIND:
    case MESSAGE_GEOLOCATIONS:
    case MESSAGE_REMOVE:
        return body.text(&request->text);
    default:
        return true;
    }
}

// One message of either direction: the header, the whole body, then its
// values as `readBody` reads them.
template <typename Message, typename ReadBody>
tDecoded decode(std::string_view bytes, Message* message, size_t* size, std::string* problem,
                ReadBody readBody) {
    Header header;
    size_t headerSize;
    tDecoded read = readHeader(bytes, &header, &headerSize, problem);
    if (read != DECODED_MESSAGE) {
        return read;
    }
    // Once this has passed, a value that runs past the end of the body is broken for good, since
    // no later byte belongs to this body.
    if (bytes.size() - headerSize < header.size) {
        return DECODED_INCOMPLETE;
    }
    *message = Message();
    // The message was made anew just above, so fields that its kind does not carry hold their
    // defaults and nothing of an earlier message decoded into the same object.
    message->kind = header.kind;
    message->sequence = header.sequence;
    BodyReader body(bytes.substr(headerSize, header.size), problem);
    // After a failure here the message may be partly filled and `*size` is not set; only
    // DECODED_MESSAGE makes either usable.
    if (!readBody(body, message) || !body.end()) {
        return DECODED_BROKEN;
    }
    *size = headerSize + header.size;
    return DECODED_MESSAGE;
}

}  // namespace

// Fields other than the kind and the text keep the defaults of tRequest, the sequence number among
// them.
tRequest protocol_request(tMessageKind kind, std::string text) {
    tRequest made;
    made.kind = kind;
    made.text = std::move(text);
    return made;
}

// The slot travels in `number`, the field that an exercise's number uses too.
tRequest protocol_slotRequest(tMessageKind kind, tEntrySlot slot) {
    tRequest made = protocol_request(kind);
    made.number = slot;
    return made;
}

const char* protocol_kindWord(tMessageKind kind) {
    for (const KindWord& known : KIND_WORDS) {
        if (known.kind == kind) {
            return known.word;
        }
    }
    return "unknown";
}

// Writes what readRequestBody reads. Kinds without a case get an empty body, so a version request
// with sequence 3 is "version 3 0" and a newline.
std::string protocol_encodeRequest(const tRequest& request) {
    Body body;
    switch (request.kind) {
    case MESSAGE_EXERCISE:
    case MESSAGE_ADD:
    case MESSAGE_RELEASE:
    case MESSAGE_EMPTY:
        body.integer(request.number);
        break;
    case MESSAGE_LOAD:
        body.text(request.text);
        // Sent as 0 or 1, the only numbers that the reader's flag() takes.
        body.integer(request.reset ? 1 : 0);
        break;
    case MESSAGE_PARSE:
        body.integer(request.number);
        body.text(request.text);
        body.nullable(request.type);
        break;
    case MESSAGE_FIND:
    case MESSAGE_GEOLOCATIONS:
    case MESSAGE_REMOVE:
        body.text(request.text);
        break;
    default:
        break;
    }
    return body.message(request.kind, request.sequence);
}

std::string protocol_encodeAnswer(const tAnswer& answer) {
    Body body;
    switch (answer.kind) {
    case MESSAGE_HELLO:
        body.integer(answer.status);
        body.integer(answer.checker);
        break;
    case MESSAGE_LEAKS:
        body.integer(answer.leakedBytes);
        body.integer(answer.leakedBlocks);
        break;
    case MESSAGE_MEMORY:
        body.integer(answer.memoryErrors);
        break;
    case MESSAGE_VERSION:
        body.nullable(answer.version);
        break;
    case MESSAGE_INIT:
    case MESSAGE_LOAD:
    case MESSAGE_ADD:
    case MESSAGE_FREE:
    case MESSAGE_REMOVE:
        body.integer(answer.status);
        break;
    case MESSAGE_FIND:
        body.integer(answer.status);
        // The person is left out with any other status, just as the reader expects none then.
        if (answer.status == 0) {
            body.entry(answer.person);
        }
        break;
    case MESSAGE_GEOLOCATIONS:
        body.integer(answer.status);
        if (answer.status == 0) {
            // The reader takes as many entries as this count says, so `entries` must hold that
            // many, or none when the count is negative.
            body.integer(answer.count);
            for (const tReturnedEntry& entry : answer.entries) {
                body.entry(entry);
            }
        }
        break;
    default:
        break;
    }
    return body.message(answer.kind, answer.sequence);
}

// `bytes` may hold more than one message: with DECODED_MESSAGE, `*size` says how many bytes from
// the front the first one took, and the next starts there. With DECODED_BROKEN, `*problem` says
// what was wrong.
tDecoded protocol_decodeAnswer(std::string_view bytes, tAnswer* answer, size_t* size,
                               std::string* problem) {
    return decode(bytes, answer, size, problem, readAnswerBody);
}

// Works as protocol_decodeAnswer does, with the values of requests. The same kind has other values
// in each direction, so the caller must know which side the bytes came from.
tDecoded protocol_decodeRequest(std::string_view bytes, tRequest* request, size_t* size,
                                std::string* problem) {
    return decode(bytes, request, size, problem, readRequestBody);
}
