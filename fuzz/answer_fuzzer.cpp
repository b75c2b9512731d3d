// The messages between the runner and a store host: the input is read as an
// answer, the bytes a store's process sends the runner, and as a request.
// What is read whole must be what the writer makes of it (each message has
// one way to be written), hold only texts, entries and lists within their
// bounds and carry only the members its kind sends; its proper prefixes must
// wait for more. What is refused names a problem fit for a reason line, and
// stays refused whatever follows. Last, the input cut at its NUL bytes goes
// out as the texts of messages, which must come back as they were.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "fuzz_support.h"
#include "host/protocol.h"

namespace {

// A problem ends up in a reason line: a few printable ASCII words.
const size_t MAX_PROBLEM = 100;

/* ---------------------------------------------------------------------------
 * What a decoded message may hold
 * ------------------------------------------------------------------------ */

void checkText(const std::string& text) {
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(text.size() <= PROTOCOL_MAX_TEXT);
}

void checkText(const std::optional<std::string>& text) {
    if (text) {
        checkText(*text);
    }
}

size_t carried(int32_t count) {
    return static_cast<size_t>(std::max(0, count));
}

void checkEntry(const tReturnedEntry& entry) {
    checkText(entry.type);
    FUZZ_CHECK(entry.numFields <= PROTOCOL_MAX_FIELDS);
    FUZZ_CHECK(entry.fields.size() == carried(entry.numFields));
    for (const std::optional<std::string>& field : entry.fields) {
        checkText(field);
    }
}

void checkValues(const tAnswer& answer) {
    checkText(answer.version);
    checkEntry(answer.person);
    FUZZ_CHECK(answer.count <= PROTOCOL_MAX_ENTRIES);
    FUZZ_CHECK(answer.entries.size() == carried(answer.count));
    for (const tReturnedEntry& entry : answer.entries) {
        checkEntry(entry);
    }
    // Only the members the kind sends are set.
    bool found = answer.status == E_SUCCESS;
    if (answer.kind != MESSAGE_FIND || !found) {
        FUZZ_CHECK(answer.person == tReturnedEntry());
    }
    if (answer.kind != MESSAGE_GEOLOCATIONS || !found) {
        FUZZ_CHECK(answer.count == 0 && answer.entries.empty());
    }
    if (answer.kind != MESSAGE_VERSION) {
        FUZZ_CHECK(!answer.version);
    }
    if (answer.kind != MESSAGE_HELLO) {
        FUZZ_CHECK(answer.checker == CHECKER_NONE);
    }
    if (answer.kind != MESSAGE_LEAKS) {
        FUZZ_CHECK(answer.leakedBytes == 0 && answer.leakedBlocks == 0);
    }
    if (answer.kind != MESSAGE_MEMORY) {
        FUZZ_CHECK(answer.memoryErrors == 0);
    }
}

void checkValues(const tRequest& request) {
    checkText(request.text);
    checkText(request.type);
    switch (request.kind) {
    case MESSAGE_PARSE:
    case MESSAGE_ADD:
    case MESSAGE_RELEASE:
    case MESSAGE_EMPTY:
        FUZZ_CHECK(request.number >= 0 && request.number < PROTOCOL_SLOTS);
        break;
    case MESSAGE_EXERCISE:
        break;
    default:
        FUZZ_CHECK(request.number == 0);
        break;
    }
    switch (request.kind) {
    case MESSAGE_LOAD:
    case MESSAGE_PARSE:
    case MESSAGE_FIND:
    case MESSAGE_GEOLOCATIONS:
    case MESSAGE_REMOVE:
        break;
    default:
        FUZZ_CHECK(request.text.empty());
        break;
    }
    if (request.kind != MESSAGE_PARSE) {
        FUZZ_CHECK(!request.type);
    }
    if (request.kind != MESSAGE_LOAD) {
        FUZZ_CHECK(!request.reset);
    }
}

void checkProblem(const std::string& problem) {
    FUZZ_CHECK(!problem.empty() && problem.size() <= MAX_PROBLEM);
    for (char byte : problem) {
        FUZZ_CHECK(byte >= 0x20 && byte < 0x7F);
    }
}

/* ---------------------------------------------------------------------------
 * One reader over the input
 * ------------------------------------------------------------------------ */

tDecoded decode(std::string_view bytes, tAnswer* answer, size_t* size, std::string* problem) {
    return protocol_decodeAnswer(bytes, answer, size, problem);
}

tDecoded decode(std::string_view bytes, tRequest* request, size_t* size, std::string* problem) {
    return protocol_decodeRequest(bytes, request, size, problem);
}

std::string encode(const tAnswer& answer) {
    return protocol_encodeAnswer(answer);
}

std::string encode(const tRequest& request) {
    return protocol_encodeRequest(request);
}

template <typename Message>
tDecoded decodeOnly(std::string_view bytes) {
    Message message;
    size_t size = 0;
    std::string problem;
    return decode(bytes, &message, &size, &problem);
}

// Whether a header could still be on its way: it is at most
// PROTOCOL_MAX_HEADER bytes, its line feed included.
bool headerMayFollow(std::string_view bytes) {
    return bytes.size() < PROTOCOL_MAX_HEADER ||
           bytes.substr(0, PROTOCOL_MAX_HEADER).find('\n') != std::string_view::npos;
}

// What starts an incomplete message cannot be more than incomplete, and a
// header is never awaited past its bound.
template <typename Message>
void checkIncomplete(std::string_view input) {
    FUZZ_CHECK(headerMayFollow(input));
    FUZZ_CHECK(decodeOnly<Message>(input.substr(0, input.size() / 2)) == DECODED_INCOMPLETE);
}

// No message starts with refused bytes, whatever comes next.
template <typename Message>
void checkBroken(std::string_view input, const std::string& problem) {
    checkProblem(problem);
    std::string longer(input);
    longer += "\n0 i0;";
    FUZZ_CHECK(decodeOnly<Message>(longer) == DECODED_BROKEN);
    longer += input;
    FUZZ_CHECK(decodeOnly<Message>(longer) == DECODED_BROKEN);
}

// A message is its writer's bytes, read alone as with what follows, and its
// proper prefixes (the header's end among them) wait for more.
template <typename Message>
void checkMessage(std::string_view input, const Message& message, size_t size) {
    FUZZ_CHECK(size > 0 && size <= input.size());
    std::string_view bytes = input.substr(0, size);
    FUZZ_CHECK(encode(message) == bytes);
    checkValues(message);

    Message alone;
    size_t aloneSize = SIZE_MAX;
    std::string problem;
    FUZZ_CHECK(decode(bytes, &alone, &aloneSize, &problem) == DECODED_MESSAGE);
    FUZZ_CHECK(aloneSize == size && alone == message);

    size_t header = bytes.find('\n') + 1;
    for (size_t length : {size_t{0}, size_t{1}, header - 1, header, size / 2, size - 1}) {
        if (length < size) {
            FUZZ_CHECK(decodeOnly<Message>(bytes.substr(0, length)) == DECODED_INCOMPLETE);
        }
    }
}

template <typename Message>
void checkReading(std::string_view input) {
    Message message;
    size_t size = SIZE_MAX;
    std::string problem;
    switch (decode(input, &message, &size, &problem)) {
    case DECODED_INCOMPLETE:
        FUZZ_CHECK(size == SIZE_MAX && problem.empty());
        checkIncomplete<Message>(input);
        break;
    case DECODED_BROKEN:
        FUZZ_CHECK(size == SIZE_MAX);
        checkBroken<Message>(input, problem);
        break;
    case DECODED_MESSAGE:
        FUZZ_CHECK(problem.empty());
        checkMessage(input, message, size);
        break;
    default:
        fuzz_fail("a result that tDecoded does not name", __FILE__, __LINE__);
    }
}

/* ---------------------------------------------------------------------------
 * The input as the texts of messages
 * ------------------------------------------------------------------------ */

// The input cut at its NUL bytes, as many pieces as an entry may carry, each
// within a text's bound.
std::vector<std::string> pieces(std::string_view input) {
    std::vector<std::string> all;
    size_t start = 0;
    while (all.size() < static_cast<size_t>(PROTOCOL_MAX_FIELDS)) {
        size_t nul = input.find('\0', start);
        std::string_view piece = input.substr(start, nul - start);
        all.emplace_back(piece.substr(0, PROTOCOL_MAX_TEXT));
        if (nul == std::string_view::npos) {
            break;
        }
        start = nul + 1;
    }
    return all;
}

// `sent` goes out and comes back as `received`: itself, less the members
// its kind and status do not send.
template <typename Message>
void checkRoundTrip(const Message& sent, const Message& received) {
    std::string bytes = encode(sent);
    Message decoded;
    size_t size = SIZE_MAX;
    std::string problem;
    FUZZ_CHECK(decode(bytes, &decoded, &size, &problem) == DECODED_MESSAGE);
    FUZZ_CHECK(size == bytes.size() && decoded == received);
    checkReading<Message>(bytes);
}

template <typename Message>
void checkRoundTrip(const Message& message) {
    checkRoundTrip(message, message);
}

// A status from the input's first byte: E_SUCCESS about half the time, else
// a failure or a positive number, which carry no entry either.
int32_t statusOf(std::string_view input) {
    if (input.empty() || (input[0] & 1) == 0) {
        return E_SUCCESS;
    }
    return static_cast<signed char>(input[0]) / 2;
}

void checkTexts(std::string_view input) {
    // The texts go out twice in a list: keep its body within the bound.
    if (input.size() > PROTOCOL_MAX_BODY / 4) {
        return;
    }
    std::vector<std::string> texts = pieces(input);
    uint32_t sequence = static_cast<uint32_t>(input.size());
    int32_t status = statusOf(input);

    tAnswer version;
    version.kind = MESSAGE_VERSION;
    version.sequence = sequence;
    version.version = texts.front();
    checkRoundTrip(version);

    // The first piece is the type, the others the fields; an empty piece is
    // a null field, so that both kinds of field are sent.
    tAnswer find;
    find.kind = MESSAGE_FIND;
    find.sequence = sequence;
    find.status = status;
    find.person.type = texts.front();
    for (size_t i = 1; i < texts.size(); i++) {
        find.person.fields.push_back(texts[i].empty() ? std::nullopt
                                                      : std::optional<std::string>(texts[i]));
    }
    find.person.numFields = static_cast<int32_t>(find.person.fields.size());
    tAnswer found = find;
    if (status != E_SUCCESS) {
        found.person = tReturnedEntry();
    }
    checkRoundTrip(find, found);

    tAnswer list;
    list.kind = MESSAGE_GEOLOCATIONS;
    list.sequence = sequence;
    list.status = status;
    list.entries.push_back(find.person);
    list.entries.push_back(tReturnedEntry());
    list.count = static_cast<int32_t>(list.entries.size());
    tAnswer listed = list;
    if (status != E_SUCCESS) {
        listed.count = 0;
        listed.entries.clear();
    }
    checkRoundTrip(list, listed);

    tRequest parse;
    parse.kind = MESSAGE_PARSE;
    parse.sequence = sequence;
    parse.number = static_cast<int32_t>(input.size() % PROTOCOL_SLOTS);
    parse.text = texts.front();
    if (texts.size() > 1) {
        parse.type = texts[1];
    }
    checkRoundTrip(parse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    checkReading<tAnswer>(input);
    checkReading<tRequest>(input);
    checkTexts(input);
    return 0;
}
