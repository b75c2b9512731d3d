/*
 * Checks the wire format that protocol_encodeAnswer and protocol_encodeRequest write and their
 * decoders read: a header line of kind word, sequence and body size, then a body of numbers
 * ("i5;"), texts ("s3:abc") and absent texts ("n"). Small builders make messages, wire() and its
 * helpers make bytes by hand, and tables pair the two. Answers and Requests bundle a writer, a
 * reader and their tables, so that a typed test runs once for each direction. Bytes reach a reader
 * through readMessage, and refusals are checked by expectRefused against the exact problem text,
 * so rewording a problem in a reader means changing the tables here.
 */
#include "host/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

using namespace std::string_literals;

// Failures show a message as its bytes on the wire.
void PrintTo(const tAnswer& answer, std::ostream* os) {
    *os << ::testing::PrintToString(protocol_encodeAnswer(answer));
}

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stay outside the
// unnamed namespace below, beside the message types. Moved inside it, they would no longer be
// found and a failure would show raw object bytes.
void PrintTo(const tRequest& request, std::ostream* os) {
    *os << ::testing::PrintToString(protocol_encodeRequest(request));
}

namespace {

/* ---------------------------------------------------------------------------
 * Reading and writing by hand
 * ------------------------------------------------------------------------ */

// What one call of a reader gave back. `size` starts at UNSET, so that a
// reader that sets it without a message shows.
const size_t UNSET = SIZE_MAX;

// Holds all that a reader hands back, so a test can check the outputs that must stay untouched as
// well as those that are set. The message means something only when the result is DECODED_MESSAGE.
template <typename Message>
struct Decoded {
    tDecoded result = DECODED_INCOMPLETE;
    Message message;
    // SIZE_MAX cannot be the size of a real message, while 0 could be mistaken for a value the
    // reader had set.
    size_t size = UNSET;
    std::string problem;
};

// One call of the reader of a direction (Answers or Requests, below).
template <typename Direction>
Decoded<typename Direction::Message> readMessage(std::string_view bytes) {
    // A new Decoded for every call keeps the size or problem of an earlier read from passing for
    // one of this read.
    Decoded<typename Direction::Message> decoded;
    decoded.result = Direction::decode(bytes, &decoded.message, &decoded.size, &decoded.problem);
    return decoded;
}

// A message written by hand from its kind word and its body, so that the
// readers are held to the format and not only to the writers.
std::string wire(std::string_view kind, uint32_t sequence, std::string_view body) {
    // The size in the header is counted from the body, so the two agree: wire("init", 1, "i0;")
    // gives "init 1 3\ni0;". A test that needs a header at odds with its body has to spell the
    // whole message out, as "init 5 2\ni0;" does.
    return std::string(kind) + " " + std::to_string(sequence) + " " + std::to_string(body.size()) +
           "\n" + std::string(body);
}

// The length counts bytes and nothing is escaped: "A;b" becomes "s3:A;b". A text may therefore
// hold the marks the format uses itself, such as ';', ':' or a line feed.
std::string wireText(std::string_view bytes) {
    return "s" + std::to_string(bytes.size()) + ":" + std::string(bytes);
}

// The sign goes between the 'i' and the digits, so -1 becomes "i-1;". The closing ';' is part of
// the value and counts towards the body size.
std::string wireInteger(int64_t value) {
    return "i" + std::to_string(value) + ";";
}

// Builds long runs of fields or entries, as in repeated("ni0;", 2), which gives "ni0;ni0;". Zero
// times gives an empty string.
std::string repeated(std::string_view piece, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; i++) {
        all += piece;
    }
    return all;
}

// Bytes 0x01 to 0xFF, each once: everything a text may hold.
std::string everyByteButNul() {
    std::string bytes;
    // The counter is an int because a one-byte counter could not pass 0xFF and the loop would not
    // end. The result is 255 bytes long, and many of them are not valid UTF-8, which shows that
    // texts travel as plain bytes.
    for (int byte = 0x01; byte <= 0xFF; byte++) {
        bytes += static_cast<char>(byte);
    }
    return bytes;
}

// Builds an entry whose count matches its fields. std::nullopt stands for an absent text, which
// the format writes as "n", and differs from an empty one, written "s0:".
tReturnedEntry entryOf(std::optional<std::string> type,
                       std::vector<std::optional<std::string>> fields) {
    tReturnedEntry entry;
    entry.type = std::move(type);
    // The count is taken before the fields are moved on the next line; after the move the size of
    // the source vector can no longer be relied on.
    entry.numFields = static_cast<int32_t>(fields.size());
    entry.fields = std::move(fields);
    return entry;
}

// An entry whose count carries no fields: zero or negative.
tReturnedEntry entryCounting(std::optional<std::string> type, int32_t numFields) {
    // The fields stay empty, so a count above zero given here would make an entry that disagrees
    // with itself.
    tReturnedEntry entry;
    entry.type = std::move(type);
    entry.numFields = numFields;
    return entry;
}

// Answers and requests with the members their kind sends; the others keep
// their defaults.
tAnswer answerOf(tMessageKind kind, uint32_t sequence, int32_t status = E_SUCCESS) {
    // Members not set here keep the defaults of tAnswer. That matters to the round trips, which
    // compare the whole message read with the one written.
    tAnswer answer;
    answer.kind = kind;
    answer.sequence = sequence;
    answer.status = status;
    return answer;
}

// The version travels in the status member, and the sequence is 0 because a greeting answers no
// request. With version 3 and CHECKER_SANITIZER the body is "i3;i1;".
tAnswer helloAnswer(int32_t version, tMemoryChecker checker) {
    tAnswer answer = answerOf(MESSAGE_HELLO, 0, version);
    answer.checker = checker;
    return answer;
}

// The status is set to 0 but is not sent: the body holds just the two numbers, as "i138;i9;" for
// 138 bytes in 9 blocks.
tAnswer leaksAnswer(uint32_t sequence, int32_t bytes, int32_t blocks) {
    tAnswer answer = answerOf(MESSAGE_LEAKS, sequence, 0);
    answer.leakedBytes = bytes;
    answer.leakedBlocks = blocks;
    return answer;
}

// As with leaks, the status stays off the wire, and the body is the count alone, "i1;" for one
// error.
tAnswer memoryAnswer(uint32_t sequence, int32_t errors) {
    tAnswer answer = answerOf(MESSAGE_MEMORY, sequence, 0);
    answer.memoryErrors = errors;
    return answer;
}

// An absent version and an empty one are different answers: std::nullopt is written "n" and "" is
// written "s0:".
tAnswer versionAnswer(uint32_t sequence, std::optional<std::string> version) {
    tAnswer answer = answerOf(MESSAGE_VERSION, sequence);
    answer.version = std::move(version);
    return answer;
}

// The person is left out for a find that failed, since the format sends one only after E_SUCCESS.
// It may still be given together with a failing status, to show that the writer drops it.
tAnswer findAnswer(uint32_t sequence, int32_t status, tReturnedEntry person = {}) {
    tAnswer answer = answerOf(MESSAGE_FIND, sequence, status);
    answer.person = std::move(person);
    return answer;
}

// A list as the store counted it; a count of zero or less carries no entries.
tAnswer geolocationsCounting(uint32_t sequence, int32_t status, int32_t count,
                             std::vector<tReturnedEntry> entries = {}) {
    // The count and the entries are set apart from each other, so a test can build a negative
    // count, or a failed answer that still holds entries the writer must leave out.
    tAnswer answer = answerOf(MESSAGE_GEOLOCATIONS, sequence, status);
    answer.count = count;
    answer.entries = std::move(entries);
    return answer;
}

tAnswer geolocationsAnswer(uint32_t sequence, std::vector<tReturnedEntry> entries) {
    // The count is read in a statement of its own. Function arguments have no fixed order of
    // evaluation, so entries.size() written beside std::move(entries) in one call could see a
    // vector already emptied.
    int32_t count = static_cast<int32_t>(entries.size());
    return geolocationsCounting(sequence, E_SUCCESS, count, std::move(entries));
}

// One number member serves several kinds: the exercise for MESSAGE_EXERCISE, and the slot for
// parse, add, release and empty. For the other kinds it stays 0 and is not sent.
tRequest requestOf(tMessageKind kind, uint32_t sequence, int32_t number = 0) {
    tRequest request;
    request.kind = kind;
    request.sequence = sequence;
    request.number = number;
    return request;
}

tRequest textRequest(tMessageKind kind, uint32_t sequence, std::string text) {
    tRequest request = requestOf(kind, sequence);
    request.text = std::move(text);
    return request;
}

// The file comes first on the wire and the flag after it, as a number: "d.csv" with reset is
// "s5:d.csvi1;".
tRequest loadRequest(uint32_t sequence, std::string file, bool reset) {
    tRequest request = textRequest(MESSAGE_LOAD, sequence, std::move(file));
    request.reset = reset;
    return request;
}

// The slot goes into the number member and the line into text. The type is the one text of a
// request that may be absent, so std::nullopt and "" both need to reach the wire as different
// bytes, "n" and "s0:".
tRequest parseRequest(uint32_t sequence, int32_t slot, std::string line,
                      std::optional<std::string> type) {
    tRequest request = requestOf(MESSAGE_PARSE, sequence, slot);
    request.text = std::move(line);
    request.type = std::move(type);
    return request;
}

/* ---------------------------------------------------------------------------
 * Sample messages: every kind, with the values at their edges
 * ------------------------------------------------------------------------ */

// One message of a table of samples.
template <typename Message>
struct Sample {
    // A label that SCOPED_TRACE prints when a check fails. It has to be unique within its table
    // only, and it is not a position: the answers go from 3 to 40 and later back to 4.
    int id;
    Message message;
};

// A message and the bytes the format asks for it.
template <typename Message>
struct Written {
    // Here too the id is just a label; the bytes are the whole message, header line included, and
    // are compared byte for byte.
    int id;
    Message message;
    std::string bytes;
};

// Every case of a table of refusals: the bytes, and the problem they get.
struct Refusal {
    int id;
    std::string bytes;
    // Compared as a whole string and not as a part of one, so every number, quote and plural in it
    // counts.
    std::string problem;
};

// Messages with texts of PROTOCOL_MAX_TEXT bytes, which are taken, and with
// one of a byte more, which are refused.
template <typename Message>
struct TextBound {
    // The taken messages come with hand-made bytes, so the reader is tested at the bound without
    // going through the writer.
    std::vector<Written<Message>> taken;
    std::vector<Refusal> refused;
};

// Each sample sets just the members its kind sends, because the round trip compares the message
// read with the one written and an unsent value would be lost. Keep the samples small, as one test
// reads every prefix of each. The table also needs at least fourteen of them:
// ReadsMessagesBackToBackOneAtATime takes samples[13].
std::vector<Sample<tAnswer>> sampleAnswers() {
    const tReturnedEntry person = entryOf(
        "PERSON", {"87654321K", "Jane", "Learner", "jane@example.com", "Street 1", "08001"});
    const tReturnedEntry geolocation =
        entryOf("GEOLOCATION", {"87654321K", "15/10/2021", "13:41", "41.3870", "2.1698"});
    // Put into a version, a field and a type below, so each place that takes a text is tried with
    // the bytes that mean something to the format, such as ';', ':' and the line feed.
    const std::string all = everyByteButNul();
    return {
        {1, helloAnswer(PROTOCOL_VERSION, CHECKER_NONE)},
        {2, helloAnswer(PROTOCOL_VERSION, CHECKER_SANITIZER)},
        // The reader does not judge the version: the runner names it.
        {3, helloAnswer(-7, CHECKER_NONE)},
        {40, helloAnswer(PROTOCOL_VERSION, CHECKER_VALGRIND)},
        {41, leaksAnswer(5, 0, 0)},
        {42, leaksAnswer(6, INT32_MAX, 9)},
        {43, memoryAnswer(7, 1)},
        {44, memoryAnswer(8, INT32_MAX)},
        {4, versionAnswer(1, "UOC PP 20212")},
        {5, versionAnswer(2, std::nullopt)},
        {6, versionAnswer(3, "")},
        {7, versionAnswer(4, all)},
        {8, answerOf(MESSAGE_INIT, 5, E_SUCCESS)},
        {9, answerOf(MESSAGE_INIT, 6, INT32_MAX)},
        {10, answerOf(MESSAGE_LOAD, 7, E_FILE_NOT_FOUND)},
        {11, answerOf(MESSAGE_ADD, UINT32_MAX, E_DUPLICATED_ENTRY)},
        {12, answerOf(MESSAGE_FREE, 9, E_NOT_IMPLEMENTED)},
        {13, answerOf(MESSAGE_REMOVE, 10, INT32_MIN)},
        {14, findAnswer(11, E_SUCCESS, person)},
        {15, findAnswer(12, E_SUCCESS,
                        entryOf(std::nullopt, {std::nullopt, "", all, "a;b\nc", std::nullopt}))},
        {16, findAnswer(13, E_SUCCESS, entryOf("", {}))},
        {17, findAnswer(14, E_SUCCESS, entryCounting("PERSON", -1))},
        {18, findAnswer(15, E_SUCCESS, entryCounting(std::nullopt, INT32_MIN))},
        // A status other than E_SUCCESS carries no person, of either sign.
        {19, findAnswer(16, E_PERSON_NOT_FOUND)},
        {20, findAnswer(17, 1)},
        {21, geolocationsAnswer(18, {geolocation, geolocation})},
        {22, geolocationsAnswer(19, {})},
        {23, geolocationsAnswer(20, {entryCounting(std::nullopt, -3), entryOf(all, {all}),
                                     entryOf(std::nullopt, {})})},
        {24, geolocationsCounting(21, E_SUCCESS, -1)},
        {25, geolocationsCounting(22, E_SUCCESS, INT32_MIN)},
        {26, geolocationsCounting(23, E_PERSON_NOT_FOUND, 0)},
        {27, geolocationsCounting(24, E_NOT_IMPLEMENTED, 0)},
        // The kinds whose answers are empty.
        {28, answerOf(MESSAGE_EXERCISE, 25)},
        {29, answerOf(MESSAGE_PARSE, 26)},
        {30, answerOf(MESSAGE_RELEASE, 27)},
        {31, answerOf(MESSAGE_EMPTY, 28)},
        {32, answerOf(MESSAGE_EMPTY_LIST, 29)},
        {33, answerOf(MESSAGE_RELEASE_LIST, 30)},
    };
}

// The sizes in the headers are counted by hand. For case 5 the values "i0;", "s6:PERSON", "i3;",
// "s1:a", "n" and "s0:" take 3 + 9 + 3 + 4 + 1 + 3 = 23 bytes. The "i3;" of the hello cases is
// PROTOCOL_VERSION spelled out, so a new version needs new bytes here. Case 10 gives a status of 5
// to a kind with an empty body, and the 5 must not appear.
std::vector<Written<tAnswer>> writtenAnswers() {
    return {
        {1, helloAnswer(PROTOCOL_VERSION, CHECKER_SANITIZER), "hello 0 6\ni3;i1;"},
        {40, helloAnswer(PROTOCOL_VERSION, CHECKER_VALGRIND), "hello 0 6\ni3;i2;"},
        {41, leaksAnswer(5, 138, 9), "leaks 5 8\ni138;i9;"},
        {42, memoryAnswer(7, 1), "memory 7 3\ni1;"},
        {2, versionAnswer(1, "1.0"), "version 1 6\ns3:1.0"},
        {3, versionAnswer(2, std::nullopt), "version 2 1\nn"},
        {4, answerOf(MESSAGE_INIT, 3, E_NOT_IMPLEMENTED), "init 3 4\ni-1;"},
        {5, findAnswer(4, E_SUCCESS, entryOf("PERSON", {"a", std::nullopt, ""})),
         "find 4 23\ni0;s6:PERSONi3;s1:ans0:"},
        // The person of a failed find is not sent, whatever the record holds.
        {6, findAnswer(5, E_PERSON_NOT_FOUND, entryOf("PERSON", {"a"})), "find 5 4\ni-3;"},
        {7, geolocationsAnswer(6, {entryCounting(std::nullopt, -2), entryOf("G", {"x"})}),
         "geolocations 6 22\ni0;i2;ni-2;s1:Gi1;s1:x"},
        {8, geolocationsCounting(7, E_PERSON_NOT_FOUND, 1, {entryOf("G", {})}),
         "geolocations 7 4\ni-3;"},
        {9, answerOf(MESSAGE_REMOVE, UINT32_MAX, INT32_MIN), "remove 4294967295 13\ni-2147483648;"},
        {10, answerOf(MESSAGE_EMPTY_LIST, 8, 5), "emptylist 8 0\n"},
        {11, answerOf(MESSAGE_RELEASE_LIST, 9), "releaselist 9 0\n"},
    };
}

TextBound<tAnswer> answerTextBound() {
    // The parentheses matter: they choose the constructor that repeats 'x', where braces would
    // choose a list of characters.
    const std::string longest(PROTOCOL_MAX_TEXT, 'x');
    const std::string tooLong(PROTOCOL_MAX_TEXT + 1, 'x');
    // The numbers are written out and not built from PROTOCOL_MAX_TEXT, so a change of that bound
    // must be made here and in requestTextBound as well.
    const std::string problem = "a text of 65537 bytes, at most 65536";
    // The refusals put the long text in turn where a version, a person's type, a second field and
    // a field of a second entry stand, so the bound is checked on each of these paths. The length
    // 4294967296 is 2 to the power of 32: kept in 32 bits it would become 0 and pass as an empty
    // text, so the problem must name it in full.
    return {
        {
            {1, versionAnswer(1, longest), wire("version", 1, wireText(longest))},
            {2, findAnswer(2, E_SUCCESS, entryOf(longest, {longest})),
             wire("find", 2, "i0;" + wireText(longest) + "i1;" + wireText(longest))},
        },
        {
            {1, wire("version", 1, wireText(tooLong)), problem},
            {2, wire("find", 2, "i0;" + wireText(tooLong) + "i0;"), problem},
            {3, wire("find", 2, "i0;ni2;n" + wireText(tooLong)), problem},
            {4, wire("geolocations", 3, "i0;i2;ni0;ni1;" + wireText(tooLong)), problem},
            // Refused from its length: the text's bytes need not be there.
            {5, wire("version", 1, "s65537:"), problem},
            {6, wire("version", 1, "s4294967296:"), "a text of 4294967296 bytes, at most 65536"},
        },
    };
}

// As with the answers, unsent members keep their defaults and the back-to-back test needs at least
// fourteen samples. The table covers each slot, both values of the reset flag, and a type that is
// absent, empty and full of odd bytes.
std::vector<Sample<tRequest>> sampleRequests() {
    const std::string all = everyByteButNul();
    return {
        {1, requestOf(MESSAGE_EXERCISE, 1, 1)},
        {2, requestOf(MESSAGE_EXERCISE, 2, INT32_MIN)},
        {3, requestOf(MESSAGE_VERSION, 3)},
        {4, requestOf(MESSAGE_INIT, 4)},
        {5, loadRequest(5, "data.csv", true)},
        {6, loadRequest(6, "", false)},
        {7, loadRequest(7, all, true)},
        {8, parseRequest(8, SLOT_ENTRY, "PERSON;87654321K;Jane", std::nullopt)},
        {9, parseRequest(9, SLOT_PERSON, "87654321K;15/10/2021", "GEOLOCATION")},
        {10, parseRequest(10, SLOT_ENTRY2, "", "")},
        {11, parseRequest(11, SLOT_ENTRY, all, all)},
        {12, requestOf(MESSAGE_ADD, 12, SLOT_ENTRY2)},
        {13, requestOf(MESSAGE_RELEASE, 13, SLOT_PERSON)},
        {14, requestOf(MESSAGE_EMPTY, 14, SLOT_ENTRY)},
        {15, requestOf(MESSAGE_FREE, 15)},
        {16, textRequest(MESSAGE_FIND, 16, "87654321K")},
        {17, textRequest(MESSAGE_FIND, 17, "")},
        {18, textRequest(MESSAGE_GEOLOCATIONS, 18, all)},
        {19, requestOf(MESSAGE_EMPTY_LIST, 19)},
        {20, requestOf(MESSAGE_RELEASE_LIST, 20)},
        {21, textRequest(MESSAGE_REMOVE, UINT32_MAX, "12345678Z")},
    };
}

std::vector<Written<tRequest>> writtenRequests() {
    // A version request has an empty body. This one has its text, number and type filled in, and
    // its expected bytes are still "version 12 0\n", which shows that the writer goes by the kind
    // and not by what the members hold.
    tRequest versionWithUnsentMembers = textRequest(MESSAGE_VERSION, 12, "unsent");
    versionWithUnsentMembers.number = 3;
    versionWithUnsentMembers.type = "unsent";
    // Case 4 shows why a text carries its length: in "i1;s3:A;bn" the ';' inside "A;b" ends
    // nothing, and the "n" after the three bytes is the absent type. The size is 3 + 6 + 1 = 10.
    return {
        {1, requestOf(MESSAGE_EXERCISE, 1, 2), "exercise 1 3\ni2;"},
        {2, loadRequest(2, "d.csv", true), "load 2 11\ns5:d.csvi1;"},
        {3, loadRequest(3, "", false), "load 3 6\ns0:i0;"},
        {4, parseRequest(4, 1, "A;b", std::nullopt), "parse 4 10\ni1;s3:A;bn"},
        {5, parseRequest(5, 2, "", ""), "parse 5 9\ni2;s0:s0:"},
        {6, requestOf(MESSAGE_ADD, 6, 0), "add 6 3\ni0;"},
        {7, requestOf(MESSAGE_RELEASE, 7, 1), "release 7 3\ni1;"},
        {8, requestOf(MESSAGE_EMPTY, 8, 2), "empty 8 3\ni2;"},
        {9, textRequest(MESSAGE_FIND, 9, "12345678X"), "find 9 12\ns9:12345678X"},
        {10, textRequest(MESSAGE_GEOLOCATIONS, 10, "a"), "geolocations 10 4\ns1:a"},
        {11, textRequest(MESSAGE_REMOVE, 11, "b"), "remove 11 4\ns1:b"},
        {12, versionWithUnsentMembers, "version 12 0\n"},
        {13, requestOf(MESSAGE_INIT, 13), "init 13 0\n"},
        {14, requestOf(MESSAGE_FREE, 14), "free 14 0\n"},
        {15, requestOf(MESSAGE_EMPTY_LIST, 15), "emptylist 15 0\n"},
        {16, requestOf(MESSAGE_RELEASE_LIST, 16), "releaselist 16 0\n"},
    };
}

// Covers the file of a load, the line and the type of a parse, and the texts of find and remove.
// The values after the long text are well formed, so the length is the one thing wrong.
TextBound<tRequest> requestTextBound() {
    const std::string longest(PROTOCOL_MAX_TEXT, 'x');
    const std::string tooLong(PROTOCOL_MAX_TEXT + 1, 'x');
    const std::string problem = "a text of 65537 bytes, at most 65536";
    return {
        {
            {1, loadRequest(1, longest, true), wire("load", 1, wireText(longest) + "i1;")},
        },
        {
            {1, wire("load", 1, wireText(tooLong) + "i1;"), problem},
            {2, wire("parse", 2, "i0;" + wireText(tooLong) + "n"), problem},
            {3, wire("parse", 3, "i0;s0:" + wireText(tooLong)), problem},
            {4, wire("find", 4, wireText(tooLong)), problem},
            {5, wire("remove", 5, wireText(tooLong)), problem},
        },
    };
}

// The two directions, for the tests that serve both: the message, its writer
// and its reader, and its tables.
struct Answers {
    using Message = tAnswer;
    // Becomes the last part of the test's name, so it must be made of characters GoogleTest allows
    // there: letters, digits and underscores.
    static constexpr const char* name = "Answer";
    static constexpr auto encode = protocol_encodeAnswer;
    static constexpr auto decode = protocol_decodeAnswer;
    // A pointer to the function and not a finished table, so each test that calls samples() builds
    // a table of its own and cannot disturb another's.
    static constexpr auto samples = sampleAnswers;
    static constexpr auto written = writtenAnswers;
    static constexpr auto textBound = answerTextBound;
};

// Must offer the same member names as Answers, because the typed tests reach them through
// TypeParam; a name missing here stops those tests from compiling for this direction.
struct Requests {
    using Message = tRequest;
    static constexpr const char* name = "Request";
    static constexpr auto encode = protocol_encodeRequest;
    static constexpr auto decode = protocol_decodeRequest;
    static constexpr auto samples = sampleRequests;
    static constexpr auto written = writtenRequests;
    static constexpr auto textBound = requestTextBound;
};

// Each typed test runs once per direction, as ProtocolMessage/Answer and
// ProtocolMessage/Request.
template <typename Direction>
class ProtocolMessage : public ::testing::Test {};

// GoogleTest asks this class for the name of each type in the list. Without it the suites would be
// named by position, ProtocolMessage/0 and ProtocolMessage/1.
struct DirectionName {
    template <typename Direction>
    static std::string GetName(int) {
        return Direction::name;
    }
};

using Directions = ::testing::Types<Answers, Requests>;
// Has to stand before the first TYPED_TEST of the suite, which uses the list of types registered
// here.
TYPED_TEST_SUITE(ProtocolMessage, Directions, DirectionName);

// The reader of one direction, for the tests of that direction alone.
Decoded<tAnswer> readAnswer(std::string_view bytes) {
    return readMessage<Answers>(bytes);
}

Decoded<tRequest> readRequest(std::string_view bytes) {
    return readMessage<Requests>(bytes);
}

// Checks three things for each case: the result is DECODED_BROKEN, the problem is the exact text,
// and the size was left alone. The checks are EXPECTs, so one wrong case does not hide those after
// it.
template <typename Direction>
void expectRefused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        // Adds the id to any failure in this round of the loop. Traces nest, so a caller that has
        // set its own is shown as well.
        SCOPED_TRACE("case " + std::to_string(c.id));
        auto decoded = readMessage<Direction>(c.bytes);
        EXPECT_EQ(decoded.result, DECODED_BROKEN);
        EXPECT_EQ(decoded.problem, c.problem);
        // A size set along with a refusal would suggest that the stream could be read on from
        // there, so it must still be UNSET.
        EXPECT_EQ(decoded.size, UNSET);
    }
}

void expectAnswersRefused(const std::vector<Refusal>& cases) {
    expectRefused<Answers>(cases);
}

void expectRequestsRefused(const std::vector<Refusal>& cases) {
    expectRefused<Requests>(cases);
}

// A find answer whose body is exactly `bodySize` bytes: a person of 257
// fields with five-digit lengths, which share what the body has left.
tAnswer findAnswerWithBodyOf(size_t bodySize) {
    // With this many fields a body of PROTOCOL_MAX_BODY bytes needs texts of about 65270 bytes,
    // which stays below PROTOCOL_MAX_TEXT. Far fewer fields would push the texts over that bound,
    // and the reader would refuse the message for the wrong reason.
    const int32_t numFields = 257;
    // The part of the body that is not fields: the status, the absent type and the count, 9 bytes.
    // It repeats the 257 above and must change with it.
    const size_t fixed = std::string("i0;ni257;").size();
    const size_t share = (bodySize - fixed) / numFields;  // bytes of one field, "sNNNNN:" included
    // The division seldom comes out even, so this many fields get one byte more. For 16777216
    // bytes, 16777207 are left to share: 65280 for each field and 247 over, and 247 * 65281 + 10 *
    // 65280 is 16777207 again.
    const size_t longer = (bodySize - fixed) % numFields;
    tAnswer answer = findAnswer(1, E_SUCCESS);
    answer.person.numFields = numFields;
    for (int32_t i = 0; i < numFields; i++) {
        // Takes off the 7 bytes of "sNNNNN:", which is right only while the length has five
        // digits. For the largest body the lengths are 65274 and 65273. A bodySize that gives
        // shorter texts would miss its target, and a very small one would wrap below zero.
        size_t length = share + (static_cast<size_t>(i) < longer ? 1 : 0) - 7;
        answer.person.fields.push_back(std::string(length, 'x'));
    }
    return answer;
}

/* ---------------------------------------------------------------------------
 * Round trips and the wire format
 * ------------------------------------------------------------------------ */

TYPED_TEST(ProtocolMessage, ReadsBackEveryKindAsWritten) {
    // The chain is message, bytes, message: what the writer makes must come back equal, with the
    // size covering all the bytes and no problem set.
    for (const auto& c : TypeParam::samples()) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        std::string bytes = TypeParam::encode(c.message);
        auto decoded = readMessage<TypeParam>(bytes);
        // An ASSERT, which leaves the whole test, because the message holds nothing worth
        // comparing when the read failed. The problem is printed to say why it did.
        ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
        EXPECT_EQ(decoded.size, bytes.size());
        EXPECT_EQ(decoded.message, c.message);
        EXPECT_EQ(decoded.problem, "");
    }
}

// A round trip holds for a writer and a reader that are wrong the same way:
// these are the bytes the format asks for.
TYPED_TEST(ProtocolMessage, WritesTheBytesOfTheFormat) {
    for (const auto& c : TypeParam::written()) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // Only the writer runs here, and the expected side is a literal, so this test pins the
        // format even if writer and reader change together.
        EXPECT_EQ(TypeParam::encode(c.message), c.bytes);
    }
}

// Uses init because the body of its answer is a single number, which arrives in status. The cases
// include both ends of int32_t and numbers of ten digits, the most that 32 bits need.
TEST(ProtocolAnswer, ReadsNumbersToTheEdgesOf32Bits) {
    struct Case {
        int id;
        std::string number;
        int32_t value;
    };
    const Case cases[] = {
        {1, "0", 0},
        {2, "7", 7},
        {3, "-1", -1},
        {4, "10", 10},
        {5, "1000000000", 1000000000},
        {6, "-1000000000", -1000000000},
        {7, "2147483647", INT32_MAX},
        {8, "-2147483648", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // The number is spelled as a string, so the digits on the wire are those of the table:
        // "-1" gives "init 1 3\ni-1;".
        Decoded<tAnswer> decoded = readAnswer(wire("init", 1, "i" + c.number + ";"));
        ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
        EXPECT_EQ(decoded.message.status, c.value);
    }
}

/* ---------------------------------------------------------------------------
 * Messages in pieces and back to back
 * ------------------------------------------------------------------------ */

TYPED_TEST(ProtocolMessage, WaitsForMoreOnEveryProperPrefix) {
    for (const auto& c : TypeParam::samples()) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        std::string bytes = TypeParam::encode(c.message);
        // Runs from no bytes at all to all but the last one, so an empty input must also mean
        // "wait" and not "broken". A cut may fall in the kind word, the header's numbers, a text
        // or just before a closing ';'.
        for (size_t length = 0; length < bytes.size(); length++) {
            auto decoded = readMessage<TypeParam>(std::string_view(bytes).substr(0, length));
            ASSERT_EQ(decoded.result, DECODED_INCOMPLETE)
                << "after " << length << " bytes: " << decoded.problem;
            // A caller drops as many bytes as the size says, so a size set on an incomplete read
            // could make it drop bytes it still needs.
            ASSERT_EQ(decoded.size, UNSET);
        }
    }
}

// Every kind word, with any sequence, is a header still being written.
TEST(ProtocolAnswer, WaitsForMoreAfterEveryKindWord) {
    for (const Sample<tAnswer>& c : sampleAnswers()) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        std::string word = protocol_kindWord(c.message.kind);
        // The three starts stop inside the header, where both readers must still wait. 4294967295
        // is the largest sequence, and a space may yet follow it. This holds for "hello" sent to
        // the request reader too: that greeting is refused only once its header is whole.
        for (const std::string& start : {word, word + " ", word + " 4294967295"}) {
            EXPECT_EQ(readAnswer(start).result, DECODED_INCOMPLETE) << start;
            EXPECT_EQ(readRequest(start).result, DECODED_INCOMPLETE) << start;
        }
    }
}

TYPED_TEST(ProtocolMessage, ReadsMessagesBackToBackOneAtATime) {
    const auto samples = TypeParam::samples();
    // All the samples joined with nothing between them, so the size in each header is all that
    // tells where the next message starts.
    std::string stream;
    for (const auto& c : samples) {
        stream += TypeParam::encode(c.message);
    }
    // The stream ends with its last message, or goes on with the start of one
    // more, which must wait for the rest.
    const std::string last = TypeParam::encode(samples[13].message);
    // Cutting one byte from a whole message leaves something that can still become one. For the
    // answers samples[13] is an init with INT32_MAX, which loses its closing ';'.
    const std::string start = last.substr(0, last.size() - 1);
    for (const std::string& after : {std::string(), start}) {
        SCOPED_TRACE(after.empty() ? "nothing after them" : "the start of one more after them");
        const std::string bytes = stream + after;
        // A view into bytes that shrinks from the front; bytes is not changed while the loop runs,
        // so the view stays valid.
        std::string_view rest = bytes;
        for (const auto& c : samples) {
            SCOPED_TRACE("case " + std::to_string(c.id));
            auto decoded = readMessage<TypeParam>(rest);
            ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
            // An ASSERT, since the size moves the view on below. A wrong one would put every later
            // read out of step, and one beyond the end would make remove_prefix undefined.
            ASSERT_EQ(decoded.size, TypeParam::encode(c.message).size());
            EXPECT_EQ(decoded.message, c.message);
            rest.remove_prefix(decoded.size);
        }
        // Exactly the tail must be left: a byte too many or too few taken along the way would show
        // here.
        EXPECT_EQ(rest, after);
        // Both tails mean "wait": nothing at all in the first round, and a message short of its
        // last byte in the second.
        EXPECT_EQ(readMessage<TypeParam>(rest).result, DECODED_INCOMPLETE);
    }
}

// A message is read up to its size: what follows it, garbage included, is
// left to the next read.
TEST(ProtocolAnswer, LeavesWhatFollowsAMessageUnread) {
    const std::string first = wire("init", 1, "i0;");
    // The s suffix makes a std::string that keeps the two NUL bytes; as a plain C string the
    // literal would end before the first of them and add nothing.
    Decoded<tAnswer> decoded = readAnswer(first + "\0\0garbage"s);
    ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
    EXPECT_EQ(decoded.size, first.size());
    EXPECT_EQ(decoded.message.status, E_SUCCESS);
    // The same bytes at the front are refused at once, so they were a real trap for the read above
    // and not something the reader would have accepted.
    EXPECT_EQ(readAnswer("\0\0garbage"s).result, DECODED_BROKEN);
}

/* ---------------------------------------------------------------------------
 * Bounds, each at the bound and one past it
 * ------------------------------------------------------------------------ */

TYPED_TEST(ProtocolMessage, TakesATextAtItsBoundAndRefusesOneMore) {
    const auto bound = TypeParam::textBound();
    // The expected message was built apart from the bytes, so the comparison also shows that none
    // of the 65536 bytes were cut off.
    for (const auto& c : bound.taken) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        auto decoded = readMessage<TypeParam>(c.bytes);
        ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
        EXPECT_EQ(decoded.size, c.bytes.size());
        EXPECT_EQ(decoded.message, c.message);
    }
    expectRefused<TypeParam>(bound.refused);
}

TEST(ProtocolAnswer, TakesAnEntryOfMaxFieldsAndRefusesOneMore) {
    // The 1024 in the bytes is written out while the number of fields comes from
    // PROTOCOL_MAX_FIELDS. If that constant changes, this literal and the problems below must
    // follow, or the count will disagree with what comes after it.
    Decoded<tAnswer> atBound =
        readAnswer(wire("find", 1, "i0;ni1024;" + repeated("s1:f", PROTOCOL_MAX_FIELDS)));
    ASSERT_EQ(atBound.result, DECODED_MESSAGE) << atBound.problem;
    EXPECT_EQ(atBound.message.person.numFields, PROTOCOL_MAX_FIELDS);
    EXPECT_EQ(atBound.message.person.fields.size(), static_cast<size_t>(PROTOCOL_MAX_FIELDS));

    // The same bound inside a list, this time with absent fields, which count as fields although
    // each takes one byte.
    Decoded<tAnswer> listed =
        readAnswer(wire("geolocations", 2, "i0;i1;ni1024;" + repeated("n", PROTOCOL_MAX_FIELDS)));
    ASSERT_EQ(listed.result, DECODED_MESSAGE) << listed.problem;
    // at() throws on an empty list, which GoogleTest reports as a failure, where [] would be
    // undefined.
    EXPECT_EQ(listed.message.entries.at(0).fields.size(), static_cast<size_t>(PROTOCOL_MAX_FIELDS));

    // Refused from the count, before any of the fields.
    expectAnswersRefused({
        {1, wire("find", 1, "i0;ni1025;" + repeated("n", 1025)),
         "an entry of 1025 fields, at most 1024"},
        {2, wire("find", 1, "i0;ni1025;"), "an entry of 1025 fields, at most 1024"},
        {3, wire("find", 1, "i0;ni2147483647;"), "an entry of 2147483647 fields, at most 1024"},
        {4, wire("geolocations", 2, "i0;i2;ni0;ni1025;" + repeated("n", 1025)),
         "an entry of 1025 fields, at most 1024"},
    });
}

TEST(ProtocolAnswer, TakesAListOfMaxEntriesAndRefusesOneMore) {
    // The entries have no type and no fields, four bytes each, so the body is about 262 thousand
    // bytes. That keeps clear of the bounds on the body and on the fields of an answer, and tests
    // the number of entries alone.
    Decoded<tAnswer> atBound =
        readAnswer(wire("geolocations", 1, "i0;i65536;" + repeated("ni0;", PROTOCOL_MAX_ENTRIES)));
    ASSERT_EQ(atBound.result, DECODED_MESSAGE) << atBound.problem;
    EXPECT_EQ(atBound.message.count, PROTOCOL_MAX_ENTRIES);
    EXPECT_EQ(atBound.message.entries.size(), static_cast<size_t>(PROTOCOL_MAX_ENTRIES));

    // The second and third cases have no entries after the count. The problem is still the size of
    // the list and not a body that ends early, so the count has to be judged before any entry is
    // read.
    expectAnswersRefused({
        {1, wire("geolocations", 1, "i0;i65537;" + repeated("ni0;", PROTOCOL_MAX_ENTRIES + 1)),
         "a list of 65537 entries, at most 65536"},
        {2, wire("geolocations", 1, "i0;i65537;"), "a list of 65537 entries, at most 65536"},
        {3, wire("geolocations", 1, "i0;i2147483647;"),
         "a list of 2147483647 entries, at most 65536"},
    });
}

// A body of "n"s is small on the wire and large in memory: one answer holds
// at most PROTOCOL_MAX_ANSWER_FIELDS fields, in however many entries.
TEST(ProtocolAnswer, TakesAnAnswerOfMaxFieldsInAllAndRefusesOneMore) {
    // An entry at its own bound, 7 + 1024 = 1031 bytes on the wire.
    const std::string fullEntry = "ni1024;" + repeated("n", PROTOCOL_MAX_FIELDS);
    // 1024 entries of 1024 fields make 1048576, exactly the bound for one answer. The body is
    // about one million bytes, far from the largest body, so no other bound gets in the way.
    Decoded<tAnswer> atBound =
        readAnswer(wire("geolocations", 1, "i0;i1024;" + repeated(fullEntry, 1024)));
    ASSERT_EQ(atBound.result, DECODED_MESSAGE) << atBound.problem;
    ASSERT_EQ(atBound.message.entries.size(), 1024u);
    EXPECT_EQ(atBound.message.entries.back().fields.size(),
              static_cast<size_t>(PROTOCOL_MAX_FIELDS));

    const std::string tooMany = "more than 1048576 fields in one answer";
    // Every entry here is within the bound for one entry and the lists are within theirs, so just
    // the total over the whole answer can refuse them. The second case passes it by a single
    // field.
    expectAnswersRefused({
        {1, wire("geolocations", 1, "i0;i1025;" + repeated(fullEntry, 1025)), tooMany},
        {2, wire("geolocations", 1, "i0;i1025;" + repeated(fullEntry, 1024) + "ni1;n"), tooMany},
        // Refused at the count that passes the bound, before its fields come.
        {3, wire("geolocations", 1, "i0;i1025;" + repeated(fullEntry, 1024) + "ni1;"), tooMany},
        // An entry that counts fewer than none buys no room for the others.
        {4,
         wire("geolocations", 1, "i0;i1026;ni-2147483648;" + repeated(fullEntry, 1024) + "ni1;n"),
         tooMany},
        {5, wire("geolocations", 1, "i0;i1026;" + repeated(fullEntry, 1024) + "ni-5;ni1;n"),
         tooMany},
    });
}

TEST(ProtocolAnswer, TakesABodyAtItsBoundAndRefusesOneMoreFromTheHeader) {
    tAnswer largest = findAnswerWithBodyOf(PROTOCOL_MAX_BODY);
    std::string bytes = protocol_encodeAnswer(largest);
    // Written out by hand, so the next two checks prove that findAnswerWithBodyOf met the bound
    // exactly. Were it a byte short, the rest of the test would say nothing about the bound.
    const std::string header = "find 1 16777216\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    ASSERT_EQ(bytes.size(), header.size() + PROTOCOL_MAX_BODY);

    Decoded<tAnswer> whole = readAnswer(bytes);
    ASSERT_EQ(whole.result, DECODED_MESSAGE) << whole.problem;
    EXPECT_EQ(whole.size, bytes.size());
    // EXPECT_TRUE on purpose: EXPECT_EQ would print both messages through PrintTo on a failure,
    // some sixteen million bytes each.
    EXPECT_TRUE(whole.message == largest);
    // At the bound the header is accepted and the reader waits for the body, while one byte more,
    // below, is refused with just as little to go on.
    EXPECT_EQ(readAnswer(header).result, DECODED_INCOMPLETE);
    EXPECT_EQ(readAnswer(std::string_view(bytes).substr(0, bytes.size() - 1)).result,
              DECODED_INCOMPLETE);

    // One more byte is refused by the header alone, with no body byte there.
    expectAnswersRefused({
        {1, "find 1 16777217\n", "a body of 16777217 bytes, at most 16777216"},
        {2, "version 1 20000000\n", "a body of 20000000 bytes, at most 16777216"},
    });
    // The body bound belongs to the header, so requests are held to it as well, although none of
    // their kinds can fill it with texts of at most 65536 bytes.
    expectRequestsRefused({
        {1, "load 1 16777217\n", "a body of 16777217 bytes, at most 16777216"},
    });
}

TEST(ProtocolAnswer, RefusesAHeaderPastItsBound) {
    // The longest header the grammar allows stays within the bound.
    const std::string longest = "geolocations 4294967295 16777216\n";
    // The longest kind word, the largest sequence and the largest body take 12 + 1 + 10 + 1 + 8
    // bytes and a line feed, 33 in all. A longer kind word or a larger body bound may call for a
    // larger PROTOCOL_MAX_HEADER, and this check tells.
    ASSERT_LE(longest.size(), PROTOCOL_MAX_HEADER);
    EXPECT_EQ(readAnswer(longest).result, DECODED_INCOMPLETE);
    // The sequence at its largest must also be taken in a whole message and arrive unchanged, not
    // just be waited on.
    Decoded<tAnswer> lastSequence = readAnswer("geolocations 4294967295 4\ni-1;");
    ASSERT_EQ(lastSequence.result, DECODED_MESSAGE) << lastSequence.problem;
    EXPECT_EQ(lastSequence.message.sequence, UINT32_MAX);

    // However a header goes on, it is refused before it passes its bound:
    // the reader never waits for more header than that.
    struct Case {
        int id;
        std::string bytes;
    };
    // The header overruns in each of its three parts in turn: the kind, the sequence and the size.
    // The last case does end with a line feed, but too late to count.
    const Case overlong[] = {
        {1, std::string(PROTOCOL_MAX_HEADER + 1, 'f')},
        {2, "find " + std::string(PROTOCOL_MAX_HEADER, '1')},
        {3, "find 1 " + std::string(PROTOCOL_MAX_HEADER, '1')},
        {4, "geolocations 4294967295 " + std::string(PROTOCOL_MAX_HEADER, '9')},
        {5, "find 1 " + std::string(PROTOCOL_MAX_HEADER, '1') + "\n"},
    };
    for (const Case& c : overlong) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // Cut to exactly the bound, the bytes must already be broken, so the reader cannot ask for
        // one more byte to make up its mind. The uncut bytes are then tried too, since a caller
        // may hand over more at once.
        std::string_view bound = std::string_view(c.bytes).substr(0, PROTOCOL_MAX_HEADER);
        EXPECT_EQ(readAnswer(bound).result, DECODED_BROKEN);
        EXPECT_EQ(readRequest(bound).result, DECODED_BROKEN);
        EXPECT_EQ(readAnswer(c.bytes).result, DECODED_BROKEN);
    }

    const std::string notAHeader = "a header that is not KIND SEQUENCE SIZE";
    // Ten digits are the most a sequence can have. With ten, the value decides, so 4294967296 is
    // "beyond 32 bits"; an eleventh digit breaks the form of the header itself and gets the other
    // problem.
    expectAnswersRefused({
        {1, std::string(PROTOCOL_MAX_HEADER, 'f'), "an unknown kind 'ffffffffffffffff'"},
        {2, "find " + std::string(PROTOCOL_MAX_HEADER - 5, '1'), notAHeader},
        // Eleven digits are refused as the eleventh arrives.
        {3, "find 12345678901", notAHeader},
        {4, "find 4294967296 0\n", "a sequence number beyond 32 bits"},
        {5, "find 9999999999 0\n", "a sequence number beyond 32 bits"},
    });
    // The partner of the eleven digits above: ten digits within 32 bits may still be followed by a
    // space, so the reader waits.
    EXPECT_EQ(readAnswer("find 1234567890").result, DECODED_INCOMPLETE);
}

/* ---------------------------------------------------------------------------
 * Well formed answers with wrong values
 * ------------------------------------------------------------------------ */

TEST(ProtocolAnswer, RefusesANulInsideAText) {
    const std::string problem = "a NUL byte inside a text";
    // The s suffix keeps the NUL and what follows it, and wire() counts those bytes, so the sizes
    // are right and the NUL is the sole fault. It is tried at the front, in the middle and at the
    // end of a text.
    expectAnswersRefused({
        {1, wire("version", 1, "s3:a\0b"s), problem},
        {2, wire("version", 1, "s1:\0"s), problem},
        {3, wire("find", 2, "i0;s2:P\0i0;"s), problem},
        {4, wire("find", 2, "i0;ni2;ns2:\0\0"s), problem},
        {5, wire("geolocations", 3, "i0;i1;ni2;ns3:ab\0"s), problem},
    });
    // The last text is put together from two pieces because an octal escape takes up to three
    // digits: in one literal "\05678" would start with the byte 056, a full stop, and there would
    // be no NUL.
    expectRequestsRefused({
        {1, wire("load", 1, "s2:\0ai0;"s), problem},
        {2, wire("parse", 2, "i0;s1:\0n"s), problem},
        {3, wire("parse", 2, "i0;s0:s1:\0"s), problem},
        {4, wire("remove", 3, "s9:1234\0"s + "5678"), problem},
    });
}

// The header bounds what may be read: a value that needs more than the body holds is refused, and
// so are bytes left over after the last value. It is not a reason to wait, because the body is
// complete by its own size. Case 10 shows the difference: "init 5 2\ni0;" has its ';' in the input
// but outside the two bytes of its body. In case 13 the failed find carries no person, so the 12
// bytes of "s6:PERSONi0;" are too many.
TEST(ProtocolAnswer, RefusesACountThatDisagreesWithWhatFollows) {
    expectAnswersRefused({
        // Fewer fields or entries than announced: the body ends early.
        {1, wire("find", 1, "i0;ni3;s1:as1:b"), "the body ends where a text was expected"},
        {2, wire("find", 1, "i0;ni1;"), "the body ends where a text was expected"},
        {3, wire("geolocations", 2, "i0;i2;ni0;"), "the body ends where a text was expected"},
        {4, wire("geolocations", 2, "i0;i1;"), "the body ends where a text was expected"},
        {5, wire("geolocations", 2, "i0;"), "the body ends where a number was expected"},
        {6, wire("hello", 0, "i1;"), "the body ends where a number was expected"},
        {7, wire("init", 3, ""), "the body ends where a number was expected"},
        {8, wire("version", 4, ""), "the body ends where a text was expected"},
        {9, wire("version", 4, "s5:abc"), "the body ends inside a text"},
        // One byte past the body's end is past it: no text is cut short.
        {22, wire("version", 4, "s4:abc"), "the body ends inside a text"},
        {23, wire("find", 4, "i0;s1:Pi1;s3:ab"), "the body ends inside a text"},
        {10, "init 5 2\ni0;", "the body ends where the end of a number was expected"},
        // More bytes than the values take.
        {11, wire("find", 6, "i0;ni0;s1:a"), "4 bytes after the body's last value"},
        {12, wire("find", 6, "i0;ni-1;n"), "1 byte after the body's last value"},
        {13, wire("find", 6, "i-3;s6:PERSONi0;"), "12 bytes after the body's last value"},
        {14, wire("geolocations", 7, "i0;i0;ni0;"), "4 bytes after the body's last value"},
        {15, wire("geolocations", 7, "i0;i-1;ni0;"), "4 bytes after the body's last value"},
        {16, wire("geolocations", 7, "i-3;i0;"), "3 bytes after the body's last value"},
        {17, wire("init", 8, "i0;i0;"), "3 bytes after the body's last value"},
        {18, wire("version", 9, "ni0;"), "3 bytes after the body's last value"},
        {19, wire("hello", 0, "i2;i0;\n"), "1 byte after the body's last value"},
        {20, wire("releaselist", 10, "i0;"), "3 bytes after the body's last value"},
        {21, wire("exercise", 11, "i1;"), "3 bytes after the body's last value"},
    });
    // The same rule for requests, where what may follow depends on the kind: version has an empty
    // body, so a lone "n" is one byte too many, while load and parse miss their last value.
    expectRequestsRefused({
        {1, wire("version", 1, "n"), "1 byte after the body's last value"},
        {2, wire("add", 2, "i0;i1;"), "3 bytes after the body's last value"},
        {3, wire("load", 3, "s1:a"), "the body ends where a number was expected"},
        {4, wire("parse", 4, "i0;s1:a"), "the body ends where a text was expected"},
    });
}

// Each value has one spelling, so leading zeros, a plus sign, "-0" and a lack of digits are
// refused, for numbers and for text lengths alike.
TEST(ProtocolAnswer, RefusesANumberNotWrittenCanonically) {
    const std::string notANumber = "a number that is not written as one";
    const std::string tooLarge = "a number that does not fit 32 bits";
    const std::string notALength = "a text length that is not written as a number";
    // Which problem is given depends on where reading stops. "i 1;" has no digit after the 'i', so
    // it is no number; "i1 ;" has a good number, and the space is then wrong where ';' belongs.
    // 2147483648 and -2147483649 lie one step outside int32_t, and 4294967296 would become 0 if it
    // were cut to 32 bits.
    expectAnswersRefused({
        {1, wire("init", 1, "i01;"), notANumber},
        {2, wire("init", 1, "i00;"), notANumber},
        {3, wire("init", 1, "i-0;"), notANumber},
        {4, wire("init", 1, "i-01;"), notANumber},
        {5, wire("init", 1, "i+1;"), notANumber},
        {6, wire("init", 1, "i;"), notANumber},
        {7, wire("init", 1, "i-;"), notANumber},
        {8, wire("init", 1, "i 1;"), notANumber},
        {9, wire("init", 1, "i--1;"), notANumber},
        {10, wire("init", 1, "i0000000000;"), notANumber},
        {11, wire("init", 1, "i12345678901;"), tooLarge},
        {12, wire("init", 1, "i2147483648;"), tooLarge},
        {13, wire("init", 1, "i-2147483649;"), tooLarge},
        {14, wire("init", 1, "i4294967296;"), tooLarge},
        {15, wire("init", 1, "i9999999999;"), tooLarge},
        {16, wire("init", 1, "i-9999999999;"), tooLarge},
        {17, wire("init", 1, "i1 ;"), "' ' where the end of a number was expected"},
        {18, wire("init", 1, "i1.5;"), "'.' where the end of a number was expected"},
        {19, wire("init", 1, "i1:"), "':' where the end of a number was expected"},
        {20, wire("init", 1, "i1"), "the body ends where the end of a number was expected"},
        {21, wire("find", 2, "i0;ni01;n"), notANumber},
        {22, wire("geolocations", 3, "i0;i-0;"), notANumber},
        {23, wire("version", 4, "s01:a"), notALength},
        {24, wire("version", 4, "s:"), notALength},
        {25, wire("version", 4, "s-1:a"), notALength},
        {26, wire("version", 4, "s+1:a"), notALength},
        {27, wire("version", 4, "s 1:a"), notALength},
        {28, wire("version", 4, "s00:"), notALength},
        {29, wire("version", 4, "s1a"), "'a' where the end of a text's length was expected"},
        {30, wire("version", 4, "s1"),
         "the body ends where the end of a text's length was expected"},
        {31, wire("version", 4, "s99999999999:"), "a text longer than its body"},
    });
}

// Values carry no names, so the first byte of each is checked against what the kind expects at
// that place. An absent text "n" counts as a text where one may be missing, but not as a number.
TEST(ProtocolAnswer, RefusesAValueOfTheWrongType) {
    // In case 4 the status is good and the second "i0;" stands where the person's type belongs. In
    // case 9 the capital 'I' shows that the marks are case-sensitive. The single quote is shown as
    // \x27 because the problem puts the byte between such quotes.
    expectAnswersRefused({
        {1, wire("version", 1, "i1;"), "'i' where a text was expected"},
        {2, wire("init", 2, "s1:0"), "'s' where a number was expected"},
        {3, wire("init", 2, "n"), "'n' where a number was expected"},
        {4, wire("find", 3, "i0;i0;i0;"), "'i' where a text was expected"},
        {5, wire("find", 3, "i0;ns1:a"), "'s' where a number was expected"},
        {6, wire("find", 3, "i0;ni1;i0;"), "'i' where a text was expected"},
        {7, wire("geolocations", 4, "i0;n"), "'n' where a number was expected"},
        {8, wire("hello", 0, "i1;n"), "'n' where a number was expected"},
        {9, wire("remove", 5, "I0;"), "'I' where a number was expected"},
        // A byte that is not printable ASCII, or the quote, is shown by its code.
        {10, wire("init", 6, "\0"s), "'\\x00' where a number was expected"},
        {11, wire("init", 6, "\x01"), "'\\x01' where a number was expected"},
        {12, wire("init", 6, "'"), "'\\x27' where a number was expected"},
        {13, wire("init", 6, "\x7F"), "'\\x7F' where a number was expected"},
        {14, wire("init", 6, "\xFF"), "'\\xFF' where a number was expected"},
        {15, wire("init", 6, "~"), "'~' where a number was expected"},
    });
    // The texts of find, load and parse's line cannot be absent, so the "n" that an answer's
    // version may hold is refused here. Only the type of a parse accepts it.
    expectRequestsRefused({
        {1, wire("find", 1, "n"), "'n' where a text was expected"},
        {2, wire("load", 2, "ni0;"), "'n' where a text was expected"},
        {3, wire("parse", 3, "i0;ns0:"), "'n' where a text was expected"},
        {4, wire("exercise", 4, "s1:1"), "'s' where a number was expected"},
        {5, wire("geolocations", 5, "i0;"), "'i' where a text was expected"},
    });
}

TEST(ProtocolAnswer, RefusesAnUnknownKind) {
    // "fin" and "geolocation" are beginnings of real kinds and would be waited on by themselves;
    // the space after them ends the word and makes them unknown. The twenty letters of the last
    // case are cut to sixteen in the problem.
    expectAnswersRefused({
        {1, "hallo 0 0\n", "an unknown kind 'hallo'"},
        {2, "findx 1 0\n", "an unknown kind 'findx'"},
        {3, "fin 1 0\n", "an unknown kind 'fin'"},
        {4, "geolocation 1 0\n", "an unknown kind 'geolocation'"},
        {5, "releaselists 1 0\n", "an unknown kind 'releaselists'"},
        {6, "unknown 1 0\n", "an unknown kind 'unknown'"},
        // The problem names no more than a kind's longest word could be.
        {7, "abcdefghijklmnop 1 0\n", "an unknown kind 'abcdefghijklmnop'"},
        {8, "findfindfindfindfind 1 0\n", "an unknown kind 'findfindfindfind'"},
    });
    // "list" ends two real kinds, emptylist and releaselist, but a word is matched from its start.
    expectRequestsRefused({
        {1, "hallo 1 0\n", "an unknown kind 'hallo'"},
        {2, "list 1 0\n", "an unknown kind 'list'"},
    });
}

TEST(ProtocolAnswer, RefusesAMemoryCheckerOtherThanTheThree) {
    // CHECKER_SANITIZER is 1 and CHECKER_VALGRIND is 2 on the wire, so 3 is the first number past
    // them. The version in these greetings is 2, not the 3 of PROTOCOL_VERSION, and draws no
    // problem, as the reader leaves it to others to judge.
    expectAnswersRefused({
        {1, wire("hello", 0, "i2;i3;"), "a memory checker of 3"},
        {2, wire("hello", 0, "i2;i-1;"), "a memory checker of -1"},
        {3, wire("hello", 0, "i2;i2147483647;"), "a memory checker of 2147483647"},
    });
}

// The least values differ: a leak of 0 bytes in 0 blocks is a valid answer, as sample 41 shows,
// but a memory answer must report at least one error.
TEST(ProtocolAnswer, RefusesLeaksOrErrorsBelowTheirLeast) {
    expectAnswersRefused({
        {1, wire("leaks", 4, "i-1;i0;"), "a leak of bytes of -1"},
        {2, wire("leaks", 4, "i1;i-1;"), "a leak of blocks of -1"},
        {3, wire("leaks", 4, "i1;"), "the body ends where a number was expected"},
        {4, wire("memory", 4, "i0;"), "a count of errors of 0"},
        {5, wire("memory", 4, "i-5;"), "a count of errors of -5"},
    });
}

TEST(ProtocolRequest, RefusesAResetFlagOtherThanZeroOrOne) {
    // The flag travels as a number, and a value other than 0 and 1 is refused instead of being
    // read as true.
    expectRequestsRefused({
        {1, wire("load", 1, "s1:ai2;"), "a reset flag of 2"},
        {2, wire("load", 1, "s1:ai-1;"), "a reset flag of -1"},
        {3, wire("load", 1, "s0:i-2147483648;"), "a reset flag of -2147483648"},
    });
}

// A slot is a number from 0 to PROTOCOL_SLOTS - 1, and the four kinds that name one must all check
// it. A new kind with a slot belongs in this table too.
TEST(ProtocolRequest, TakesTheThreeSlotsAndRefusesOthers) {
    struct Case {
        int id;
        const char* kind;
        const char* rest;  // what follows the slot in the body
    };
    // parse needs its line and type after the slot, here an empty text and an absent one; the
    // others end with the slot. For slot 0 that gives "parse 1 7\ni0;s0:n" and "add 1 3\ni0;".
    const Case kinds[] = {
        {1, "parse", "s0:n"},
        {2, "add", ""},
        {3, "release", ""},
        {4, "empty", ""},
    };
    for (const Case& c : kinds) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        for (int32_t slot = 0; slot < PROTOCOL_SLOTS; slot++) {
            Decoded<tRequest> decoded = readRequest(wire(c.kind, 1, wireInteger(slot) + c.rest));
            ASSERT_EQ(decoded.result, DECODED_MESSAGE) << decoded.problem;
            EXPECT_EQ(decoded.message.number, slot);
        }
        // The rest of the body stays well formed, so the slot alone is wrong. The 3 is the first
        // number past the three slots and is written out, so a change of PROTOCOL_SLOTS has to be
        // followed here.
        expectRequestsRefused({
            {1, wire(c.kind, 1, wireInteger(3) + c.rest), "a slot of 3"},
            {2, wire(c.kind, 1, wireInteger(-1) + c.rest), "a slot of -1"},
            {3, wire(c.kind, 1, wireInteger(INT32_MIN) + c.rest), "a slot of -2147483648"},
        });
    }
}

/* ---------------------------------------------------------------------------
 * Garbage
 * ------------------------------------------------------------------------ */

// Each case breaks the grammar at its last byte: every shorter start waits
// for more, and the byte that breaks it is refused without waiting.
TEST(ProtocolAnswer, RefusesGarbageAsSoonAsItBreaksTheHeader) {
    const std::string notAHeader = "a header that is not KIND SEQUENCE SIZE";
    struct Case {
        int id;
        std::string bytes;  // ends with the byte that breaks the grammar
    };
    // Each string ends at the first byte that no header could have there. "find 0" may still
    // become a header with sequence 0, but "find 01" may not, since a number has no leading zero.
    // "find 1 0\r" shows that the header ends with a bare line feed, and "fiN" that kind words are
    // in small letters.
    const Case garbage[] = {
        {1, "\0"s},
        {2, "F"},
        {3, "fiN"},
        {4, " "},
        {5, "\n"},
        {6, "find\n"},
        {7, "find\t"},
        {8, "find  "},
        {9, "find -"},
        {10, "find 01"},
        {11, "find 1\n"},
        {12, "find 1  "},
        {13, "find 1 00"},
        {14, "find 1 0 "},
        {15, "find 1 0\r"},
        {16, "find 1 +"},
        {17, "find 1 0x"},
        {18, "geolocations 12 3;"},
        {19, "releaselist\xC3"},
    };
    for (const Case& c : garbage) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // Checks every start that lacks the last byte, the empty one included. If a shorter start
        // were already refused, the case would be testing some other byte than the one it is meant
        // for.
        for (size_t length = 0; length < c.bytes.size(); length++) {
            std::string_view start = std::string_view(c.bytes).substr(0, length);
            EXPECT_EQ(readAnswer(start).result, DECODED_INCOMPLETE) << length << " bytes";
        }
        Decoded<tAnswer> answer = readAnswer(c.bytes);
        EXPECT_EQ(answer.result, DECODED_BROKEN);
        EXPECT_EQ(answer.problem, notAHeader);
        // The request reader must say the same, as both directions share one form of header.
        Decoded<tRequest> request = readRequest(c.bytes);
        EXPECT_EQ(request.result, DECODED_BROKEN);
        EXPECT_EQ(request.problem, notAHeader);
    }

    // A long run of garbage is no less broken.
    expectAnswersRefused({
        {1, std::string(40, '\0'), notAHeader},
        {2, "Find 1 0\n", notAHeader},
        {3, "find  1 0\n", notAHeader},
        {4, "find 1  0\n", notAHeader},
        {5, "FIND 1 3\ni0;", notAHeader},
        {6, "\xEF\xBB\xBF" + wire("init", 1, "i0;"), notAHeader},
    });
}

// A word that no kind starts with is garbage at the letter that leaves every
// kind behind; the problem names the letters there are, up to sixteen.
TEST(ProtocolAnswer, RefusesAWordThatNoKindStartsWith) {
    struct Case {
        int id;
        std::string bytes;  // ends with the letter that leaves every kind
        std::string problem;
    };
    // A word is refused at the first letter that fits no kind. "h" may still become hello, but
    // "ha" may not. "empty" is a kind of its own and also the start of emptylist, so the reader
    // waits after it and refuses at the 'x'.
    const Case cases[] = {
        {1, "x", "an unknown kind 'x'"},
        {2, "ha", "an unknown kind 'ha'"},
        {3, "findx", "an unknown kind 'findx'"},
        {4, "emptyx", "an unknown kind 'emptyx'"},
        {5, "emptylistx", "an unknown kind 'emptylistx'"},
        {6, "geolocationsx", "an unknown kind 'geolocationsx'"},
        {7, "releaselistx", "an unknown kind 'releaselistx'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // Shows that the reader waits at each letter before the last, so the refusal comes from
        // that letter and not earlier.
        for (size_t length = 0; length < c.bytes.size(); length++) {
            std::string_view start = std::string_view(c.bytes).substr(0, length);
            EXPECT_EQ(readAnswer(start).result, DECODED_INCOMPLETE) << length << " bytes";
        }
        Decoded<tAnswer> answer = readAnswer(c.bytes);
        EXPECT_EQ(answer.result, DECODED_BROKEN);
        EXPECT_EQ(answer.problem, c.problem);
        Decoded<tRequest> request = readRequest(c.bytes);
        EXPECT_EQ(request.result, DECODED_BROKEN);
        EXPECT_EQ(request.problem, c.problem);
    }
    // Given more letters at once, the problem names more of them: "xxxx" is shown whole although
    // its first letter already settles it. The same garbage can therefore be reported differently,
    // depending on how much had arrived. Forty letters are cut to sixteen.
    expectAnswersRefused({
        {1, "xxxx", "an unknown kind 'xxxx'"},
        {2, "hallo", "an unknown kind 'hallo'"},
        {3, "geolocationsxxxx", "an unknown kind 'geolocationsxxxx'"},
        {4, std::string(40, 'x'), "an unknown kind 'xxxxxxxxxxxxxxxx'"},
    });
}

/* ---------------------------------------------------------------------------
 * Faults of the reader, kept off until it is mended (see each test)
 * ------------------------------------------------------------------------ */

// A header number past its bound can never become a message, however it
// goes on: "incomplete" tells the runner to wait for a line feed that only
// confirms it.
TEST(ProtocolAnswer, RefusesAHeaderNumberPastItsBoundBeforeItsEnd) {
    // These headers stop right after the number, with no space or line feed, and more digits could
    // only make the number larger.
    expectAnswersRefused({
        {1, "find 1 16777217", "a body of 16777217 bytes, at most 16777216"},
        {2, "find 1 99999999", "a body of 99999999 bytes, at most 16777216"},
        {3, "find 4294967296", "a sequence number beyond 32 bits"},
    });
    // The bounds themselves, each one less than a number refused above, must still wait for the
    // byte that ends them.
    EXPECT_EQ(readAnswer("find 1 16777216").result, DECODED_INCOMPLETE);
    EXPECT_EQ(readAnswer("find 4294967295").result, DECODED_INCOMPLETE);
}

// A run of zeros is a number not written canonically, however long it is;
// past ten digits the reader calls it too large instead.
TEST(ProtocolAnswer, NamesLeadingZerosWhateverTheirNumber) {
    // Eleven digits or more that begin with a zero are expected to be refused for their form,
    // where 12345678901, in RefusesANumberNotWrittenCanonically, is refused for its size. The same
    // goes for a text's length.
    expectAnswersRefused({
        {1, wire("init", 1, "i00000000000;"), "a number that is not written as one"},
        {2, wire("init", 1, "i-000000000001;"), "a number that is not written as one"},
        {3, wire("version", 2, "s00000000000:"), "a text length that is not written as a number"},
    });
}

// The greeting is the host's and answers no request: a request named
// "hello" breaks the grammar, and the host has no library call for it.
TEST(ProtocolRequest, RefusesAGreetingAsARequest) {
    // The header is whole and its body is empty, so there is nothing left to wait for and the kind
    // alone is wrong. The problem is one of its own and not "an unknown kind", because the word is
    // known in the other direction.
    Decoded<tRequest> decoded = readRequest("hello 0 0\n");
    EXPECT_EQ(decoded.result, DECODED_BROKEN);
    EXPECT_EQ(decoded.problem, "a 'hello' request");
}

}  // namespace
