// The judge over answers that no right store gives: the whole battery and
// the whole deep section (on fewer sequences) run on a scripted library, the complete store in
// this process, whose answers the input replaces where it says. Every
// forged answer is one that the messages between runner and host can carry
// (it is encoded and read back as a host's would be, within every bound),
// or the library is lost as a host that crashed, hung or broke the format
// is. Whatever the answers, the run must end with all 21 tests closed, a
// report and an export, and every line on standard error must be one line
// of printable ASCII; nothing may throw out of the judge.
//
// The input is a list of directives, each consumed when its call comes:
//   KIND SKIP ACTION ...
// KIND (a byte, modulo the number of kinds) picks the kind of request, SKIP
// how many of its calls pass honestly first; ACTION 0 loses the library
// (then: a byte of how), anything else answers instead of the store:
//   STATUS [VERSION | ENTRY | COUNT ENTRY...]
// STATUS is a byte (0 to 6 the statuses of error.h, 7 is 777, 8 and 9 the
// ends of 32 bits, 10 is 1, anything else four more bytes of a number); a
// VERSION or a text is a byte (0 none, 1 the longest text, else that many
// less two bytes that follow); an ENTRY is its type (a text), a byte for its
// number of fields and then as many fields (texts); a COUNT is a byte. Once
// the input runs out, every call is answered by the store.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "complete_store.h"
#include "deep/check.h"
#include "fuzz_support.h"
#include "host/protocol.h"
#include "host/side.h"
#include "results/junit.h"
#include "test.h"
#include "test_pr1.h"
#include "test_suite.h"

namespace {

// ---------------------------------------------------------------------------
// Reading the input
// ---------------------------------------------------------------------------

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }

    // The next byte, or 0 once the input has run out.
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    int32_t number() {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            value = value << 8 | byte();
        }
        return static_cast<int32_t>(value);
    }

    // A text as the protocol carries it: no NUL byte in it.
    std::optional<std::string> text() {
        uint8_t length = byte();
        if (length == 0) {
            return std::nullopt;
        }
        if (length == 1) {
            return std::string(PROTOCOL_MAX_TEXT, static_cast<char>('A' + byte() % 26));
        }
        std::string made;
        for (int i = 2; i < length && !empty(); i++) {
            uint8_t next = byte();
            made += static_cast<char>(next == 0 ? 0x01 : next);
        }
        return made;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Every property, its judging, shrinking and statements, on fewer sequences
// than a run draws: an input's answers reach the first ones.
const tDeepBounds DEEP_BOUNDS{3, 40, 5};

const int32_t STATUSES[] = {0, -1, -2, -3, -4, -5, -6, 777, INT32_MIN, INT32_MAX, 1};
const int32_t FIELD_COUNTS[] = {0, 1, 5, 6, 7, 8, -1, INT32_MIN, PROTOCOL_MAX_FIELDS, 3};
const int32_t ENTRY_COUNTS[] = {0, 1, 2, 3, 4, -1, -5, INT32_MIN, PROTOCOL_MAX_ENTRIES, 12};

int32_t status(Input& input) {
    uint8_t chosen = input.byte();
    return chosen < std::size(STATUSES) ? STATUSES[chosen] : input.number();
}

tReturnedEntry entry(Input& input) {
    tReturnedEntry made;
    made.type = input.text();
    made.numFields = FIELD_COUNTS[input.byte() % std::size(FIELD_COUNTS)];
    for (int32_t i = 0; i < made.numFields; i++) {
        // Past the input's end, every field is the same short text.
        made.fields.push_back(input.empty() ? std::optional<std::string>("f") : input.text());
    }
    return made;
}

// The fields of every entry of an answer, as a reader counts them.
int64_t fieldsOf(const tAnswer& answer) {
    int64_t fields = std::max(answer.person.numFields, 0);
    for (const tReturnedEntry& listed : answer.entries) {
        fields += std::max(listed.numFields, 0);
    }
    return fields;
}

// At least the bytes of the answer's texts: what its body must hold.
size_t textBytesOf(const tReturnedEntry& entry) {
    size_t bytes = entry.type ? entry.type->size() : 0;
    for (const std::optional<std::string>& field : entry.fields) {
        bytes += field ? field->size() : 0;
    }
    return bytes;
}

// Whether no bound of the messages keeps an answer like this one from
// being read, as far as its fields and texts show it.
bool withinBounds(const tAnswer& answer) {
    size_t bytes = textBytesOf(answer.person);
    for (const tReturnedEntry& listed : answer.entries) {
        bytes += textBytesOf(listed);
    }
    return fieldsOf(answer) <= PROTOCOL_MAX_ANSWER_FIELDS && bytes <= PROTOCOL_MAX_BODY;
}

// ---------------------------------------------------------------------------
// The scripted library
// ---------------------------------------------------------------------------

// The library in this process, the complete store, with answers that the
// input forges in place of the store's.
class ScriptedLibrary final : public tLibrary {
public:
    explicit ScriptedLibrary(Input& input) : input_(input) {}

    tAnswer call(const tRequest& request, const std::string& what) override {
        tAnswer honest = side_inProcess().call(request, what);
        noteRecords(request);
        if (input_.empty()) {
            return honest;
        }
        if (!pending_) {
            pending_ = Directive{static_cast<tMessageKind>(input_.byte() % (MESSAGE_MEMORY + 1)),
                                 input_.byte()};
        }
        if (pending_->kind != request.kind) {
            return honest;
        }
        if (pending_->skip > 0) {
            pending_->skip--;
            return honest;
        }
        pending_.reset();
        if (input_.byte() == 0) {
            lose(what);
        }
        return forged(honest);
    }

private:
    struct Directive {
        tMessageKind kind;
        uint8_t skip;
    };

    [[noreturn]] void lose(const std::string& what) {
        static const char* const REASONS[] = {
            "crashed with signal 11 (Segmentation fault)",
            "did not finish within 10 s",
            "the store's process sent an answer that cannot be read (a NUL byte inside a text)",
            "valgrind found 2 memory errors",
            "the library ended the process with exit status 3",
        };
        uint8_t how = input_.byte();
        tLibraryLost lost;
        lost.reason = REASONS[how % std::size(REASONS)];
        lost.beforeGreeting = (how & 0x08) != 0;
        lost.call = (how & 0x10) != 0 ? what : "";
        lost.after = (how & 0x20) != 0 ? "; its report is above" : "";
        lost.memoryErrors = (how & 0x40) != 0 ? input_.byte() : 0;
        // A lost host's memory goes with its process: the records that the
        // judge no longer releases are released here.
        for (int32_t slot = 0; slot < PROTOCOL_SLOTS; slot++) {
            if (entryReady_[slot]) {
                side_inProcess().call(
                    protocol_slotRequest(MESSAGE_RELEASE, static_cast<tEntrySlot>(slot)), "");
            }
        }
        if (listReady_) {
            side_inProcess().call(protocol_request(MESSAGE_RELEASE_LIST), "");
        }
        throw lost;
    }

    // Which records of the exercise hold what csv_freeEntry and csv_free
    // may release: those made empty or parsed since it began.
    void noteRecords(const tRequest& request) {
        switch (request.kind) {
        case MESSAGE_EXERCISE:
            std::fill(std::begin(entryReady_), std::end(entryReady_), false);
            listReady_ = false;
            break;
        case MESSAGE_PARSE:
        case MESSAGE_EMPTY:
            entryReady_[request.number] = true;
            break;
        case MESSAGE_EMPTY_LIST:
            listReady_ = true;
            break;
        default:
            break;
        }
    }

    // The answer the input makes of `honest`, if the messages can carry it;
    // the store's own otherwise.
    tAnswer forged(const tAnswer& honest) {
        tAnswer made;
        made.kind = honest.kind;
        made.sequence = honest.sequence;
        made.status = status(input_);
        if (made.kind == MESSAGE_VERSION) {
            made.version = input_.text();
            made.status = 0;
        } else if (made.kind == MESSAGE_FIND && made.status == 0) {
            made.person = entry(input_);
        } else if (made.kind == MESSAGE_GEOLOCATIONS && made.status == 0) {
            made.count = ENTRY_COUNTS[input_.byte() % std::size(ENTRY_COUNTS)];
            // The longest lists are many entries alike, the input's first.
            tReturnedEntry first = made.count > 0 ? entry(input_) : tReturnedEntry();
            int64_t fields = 0;
            size_t bytes = 0;
            for (int32_t i = 0; i < made.count; i++) {
                made.entries.push_back(i == 0 || input_.empty() ? first : entry(input_));
                fields += std::max(made.entries.back().numFields, 0);
                bytes += textBytesOf(made.entries.back());
                if (fields > PROTOCOL_MAX_ANSWER_FIELDS || bytes > PROTOCOL_MAX_BODY) {
                    return honest;
                }
            }
        } else if (made.kind != MESSAGE_INIT && made.kind != MESSAGE_LOAD &&
                   made.kind != MESSAGE_ADD && made.kind != MESSAGE_FREE &&
                   made.kind != MESSAGE_REMOVE && made.kind != MESSAGE_FIND &&
                   made.kind != MESSAGE_GEOLOCATIONS) {
            return honest;  // an answer that holds nothing
        }
        if (!withinBounds(made)) {
            return honest;
        }
        // What a host's answer would be read as, or none.
        std::string bytes = protocol_encodeAnswer(made);
        tAnswer read;
        size_t size = 0;
        std::string problem;
        if (protocol_decodeAnswer(bytes, &read, &size, &problem) != DECODED_MESSAGE) {
            return honest;
        }
        return read;
    }

    Input& input_;
    std::optional<Directive> pending_;
    bool entryReady_[PROTOCOL_SLOTS] = {};
    bool listReady_ = false;
};

// ---------------------------------------------------------------------------
// The run and its checks
// ---------------------------------------------------------------------------

struct Workspace {
    std::string folder = fuzz_makeTempDir();
    std::string data = folder + "/data.csv";
    std::string exported = folder + "/results.json";
    std::string junit = folder + "/junit.xml";
};

const Workspace& workspace() {
    static const Workspace made = [] {
        Workspace fresh;
        fuzz_writeFile(fresh.data, test_data_str);
        fuzz_discardStdout();
        return fresh;
    }();
    return made;
}

bool printable(std::string_view text) {
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

// Standard error while the judge runs, kept in memory for the checks; the
// sanitizers' and libFuzzer's own reports come after it, on the real one.
class CapturedErrors {
public:
    CapturedErrors()
        : file_(memfd_create("judge-errors", MFD_CLOEXEC)), saved_(dup(STDERR_FILENO)) {
        FUZZ_CHECK(file_ >= 0 && saved_ >= 0);
        fflush(stderr);
        FUZZ_CHECK(dup2(file_, STDERR_FILENO) == STDERR_FILENO);
    }
    CapturedErrors(const CapturedErrors&) = delete;
    CapturedErrors& operator=(const CapturedErrors&) = delete;
    ~CapturedErrors() { restore(); }

    // Gives standard error back and answers what was written to it.
    std::string take() {
        restore();
        std::string text;
        char chunk[1 << 16];
        lseek(file_, 0, SEEK_SET);
        for (ssize_t got; (got = read(file_, chunk, sizeof chunk)) > 0;) {
            text.append(chunk, static_cast<size_t>(got));
        }
        return text;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    int file_;
    int saved_;
};

void checkSection(const tTestSuite& suite, int index, const char* code, int tests) {
    FUZZ_CHECK(index < suite.numSections);
    const tTestSection& section = suite.sections[index];
    FUZZ_CHECK(strcmp(section.code, code) == 0);
    FUZZ_CHECK(section.numTests == tests);
    for (int i = 0; i < section.numTests; i++) {
        const tTest& test = section.tests[i];
        FUZZ_CHECK(test.result == TEST_PASSED || test.result == TEST_FAILED);
        if (test.result == TEST_FAILED) {
            FUZZ_CHECK(test.reason != NULL && test.reason[0] != '\0');
            FUZZ_CHECK(printable(test.reason));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Workspace& work = workspace();
    completeStore_reset();
    Input input(data, size);
    ScriptedLibrary scripted(input);
    tLibrarySide side(scripted);

    tTestSuite suite;
    testSuite_init(&suite);
    std::string errors;
    {
        CapturedErrors captured;
        run_pr1_on(&suite, work.data.c_str(), side);
        run_deep_on(&suite, 1, side, DEEP_BOUNDS);
        errors = captured.take();
    }

    FUZZ_CHECK(suite.numSections == 2);
    checkSection(suite, 0, "PR1", PR1_NUM_TESTS);
    checkSection(suite, 1, "DEEP", DEEP_NUM_PROPERTIES);
    FUZZ_CHECK(errors.empty() || errors.back() == '\n');
    for (size_t start = 0, end; (end = errors.find('\n', start)) != std::string::npos;
         start = end + 1) {
        FUZZ_CHECK(printable(std::string_view(errors).substr(start, end - start)));
    }
    testSuite_print(&suite);
    FUZZ_CHECK(testSuite_export(&suite, work.exported.c_str()));
    FUZZ_CHECK(junit_write(&suite, work.junit.c_str(), tRunTimes{0, 0}));
    testSuite_free(&suite);
    return 0;
}
