#include "deep/check.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <optional>

#include "deep/program.h"
#include "host/host.h"
#include "host/side.h"
#include "verdict.h"

namespace {

// ---------------------------------------------------------------------------
// Values drawn from the seed
// ---------------------------------------------------------------------------

// splitmix64: the same numbers from the same seed on every machine, which
// the standard library's distributions do not promise.
class tDraw {
public:
    explicit tDraw(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // A number from `low` to `high`, both included.
    int in(int low, int high) {
        return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1));
    }

    bool chance(int percent) { return in(1, 100) <= percent; }

private:
    uint64_t state_;
};

const char* const LETTERS = "TRWAGMYFPDXBNJZSQVHLCKE";

std::string documentNumber(int number) {
    char text[16];
    snprintf(text, sizeof text, "%08d%c", number, LETTERS[number % 23]);
    return text;
}

std::string word(tDraw& draw) {
    // Now and then a long one: a store must keep a field whole.
    int length = draw.chance(5) ? draw.in(200, 2000) : draw.in(1, 12);
    std::string text;
    for (int i = 0; i < length; i++) {
        text += static_cast<char>('a' + draw.in(0, 25));
    }
    return text;
}

std::string personLine(tDraw& draw, const std::string& document, int fields = 7) {
    std::string line = "PERSON;" + document;
    for (int i = 1; i < fields; i++) {
        line += ";" + word(draw);
    }
    return line;
}

std::string geolocationLine(tDraw& draw, const std::string& document, int fields = 5) {
    // Drawn one at a time, in order: the order in which a call's arguments
    // are worked out is each compiler's own.
    const int ranges[][2] = {{1, 28},   {1, 12},   {2000, 2030}, {0, 23},  {0, 59},
                             {-89, 89}, {0, 9999}, {-179, 179},  {0, 9999}};
    int drawn[9];
    for (int i = 0; i < 9; i++) {
        drawn[i] = draw.in(ranges[i][0], ranges[i][1]);
    }
    char values[64];
    snprintf(values, sizeof values, "%02d/%02d/%04d;%02d:%02d;%d.%04d;%d.%04d", drawn[0], drawn[1],
             drawn[2], drawn[3], drawn[4], drawn[5], drawn[6], drawn[7], drawn[8]);
    std::vector<std::string> parts = deep_fields(std::string(";") + values);
    std::string line = "GEOLOCATION;" + document;
    for (int i = 1; i < fields; i++) {
        line += ";" + (i - 1 < static_cast<int>(parts.size()) ? parts[i - 1] : word(draw));
    }
    return line;
}

// ---------------------------------------------------------------------------
// Sequences
// ---------------------------------------------------------------------------

// Builds a sequence that a model keeps: a call that the contract leaves
// open is left out.
class tSequence {
public:
    explicit tSequence(tDraw& draw) : draw_(draw) {}

    void add(const std::string& line) { push({tDeepCall::ADD, line, ""}); }
    void find(const std::string& document) { push({tDeepCall::FIND, "", document}); }
    void list(const std::string& document) { push({tDeepCall::LIST, "", document}); }
    void remove(const std::string& document) { push({tDeepCall::REMOVE, "", document}); }
    void empty() { push({tDeepCall::FREE, "", ""}); }

    // A new person, stored; answers its document number.
    std::string newPerson() {
        std::string document = documentNumber(next_++);
        add(personLine(draw_, document));
        documents_.push_back(document);
        return document;
    }

    // One of the documents met so far, or one never stored.
    std::string someDocument() {
        if (documents_.empty() || draw_.chance(15)) {
            return documentNumber(90000000 + draw_.in(0, 99));
        }
        return documents_[static_cast<size_t>(
            draw_.in(0, static_cast<int>(documents_.size()) - 1))];
    }

    // A geolocation of a stored person, a new one or, now and then, one
    // added before (a duplicate).
    void geolocationOf(const std::string& document) {
        if (!geolocations_.empty() && draw_.chance(15)) {
            add(geolocations_[static_cast<size_t>(
                draw_.in(0, static_cast<int>(geolocations_.size()) - 1))]);
            return;
        }
        std::string line = geolocationLine(draw_, document);
        geolocations_.push_back(line);
        add(line);
    }

    bool stores(const std::string& document) const { return model_.stores(document); }
    const std::vector<std::string>& documents() const { return documents_; }
    std::vector<tDeepCall> calls() const { return calls_; }

private:
    void push(const tDeepCall& call) {
        if (model_.apply(call)) {
            calls_.push_back(call);
        }
    }

    tDraw& draw_;
    tStoreModel model_;
    std::vector<tDeepCall> calls_;
    std::vector<std::string> documents_;
    std::vector<std::string> geolocations_;
    int next_ = 1;
};

void findSome(tSequence& sequence, int count) {
    for (int i = 0; i < count; i++) {
        sequence.find(sequence.someDocument());
    }
}

void listSome(tSequence& sequence, int count) {
    for (int i = 0; i < count; i++) {
        sequence.list(sequence.someDocument());
    }
}

void personsWithGeolocations(tSequence& sequence, tDraw& draw, int persons, int most) {
    for (int i = 0; i < persons; i++) {
        std::string document = sequence.newPerson();
        int count = draw.in(0, most);
        for (int j = 0; j < count; j++) {
            sequence.geolocationOf(document);
        }
    }
}

void generateFind(tSequence& sequence, tDraw& draw) {
    int persons = draw.in(2, 8);
    for (int i = 0; i < persons; i++) {
        std::string document = sequence.newPerson();
        if (draw.chance(30)) {
            // The same document with other fields: a duplicate, refused.
            sequence.add(personLine(draw, document));
        }
    }
    findSome(sequence, draw.in(4, 12));
}

void generateGeolocations(tSequence& sequence, tDraw& draw) {
    personsWithGeolocations(sequence, draw, draw.in(1, 4), 12);
    listSome(sequence, draw.in(3, 8));
}

void generateRemove(tSequence& sequence, tDraw& draw) {
    personsWithGeolocations(sequence, draw, draw.in(2, 6), 4);
    std::vector<std::string> documents = sequence.documents();
    for (const std::string& document : documents) {
        if (draw.chance(50)) {
            sequence.remove(document);
        }
    }
    // One person, with a geolocation, removed and added again: what went
    // with it must not be listed under the new one.
    std::string again = sequence.newPerson();
    sequence.geolocationOf(again);
    sequence.remove(again);
    sequence.add(personLine(draw, again));
    sequence.list(again);
    int steps = draw.in(2, 6);
    for (int i = 0; i < steps; i++) {
        std::string document = sequence.someDocument();
        switch (draw.in(0, 3)) {
        case 0:
            sequence.find(document);
            break;
        case 1:
            sequence.list(document);
            break;
        case 2:
            sequence.remove(document);
            break;
        default:
            // Added again after its removal, with new geolocations.
            if (!sequence.stores(document)) {
                sequence.add(personLine(draw, document));
                sequence.geolocationOf(document);
            }
            sequence.list(document);
            break;
        }
    }
    listSome(sequence, 3);
}

void generateFree(tSequence& sequence, tDraw& draw) {
    personsWithGeolocations(sequence, draw, draw.in(1, 4), 4);
    std::vector<tDeepCall> before = sequence.calls();
    sequence.empty();
    findSome(sequence, 2);
    listSome(sequence, 2);
    // Every entry is welcome again.
    for (const tDeepCall& call : before) {
        if (call.kind == tDeepCall::ADD && draw.chance(70)) {
            sequence.add(call.line);
        }
    }
    findSome(sequence, 3);
    listSome(sequence, 3);
}

void generateRefuse(tSequence& sequence, tDraw& draw) {
    int steps = draw.in(6, 16);
    for (int i = 0; i < steps; i++) {
        std::string document = sequence.someDocument();
        switch (draw.in(0, 5)) {
        case 0:
            sequence.newPerson();
            break;
        case 1:
            sequence.add(personLine(draw, document, draw.chance(50) ? 6 : 8));
            break;
        case 2:
            if (sequence.stores(document)) {
                sequence.add(geolocationLine(draw, document, draw.chance(50) ? 4 : 6));
            }
            break;
        case 3:
            sequence.add("INVALID_TYPE;" + document + ";" + word(draw));
            break;
        case 4:
            if (sequence.stores(document)) {
                sequence.geolocationOf(document);
            }
            break;
        default:
            sequence.find(document);
            sequence.list(document);
            break;
        }
    }
    listSome(sequence, 2);
}

void generateRandom(tSequence& sequence, tDraw& draw) {
    int steps = draw.in(10, 40);
    for (int i = 0; i < steps; i++) {
        std::string document = sequence.someDocument();
        int choice = draw.in(0, 99);
        if (choice < 25) {
            sequence.newPerson();
        } else if (choice < 45) {
            if (sequence.stores(document)) {
                sequence.geolocationOf(document);
            }
        } else if (choice < 60) {
            sequence.find(document);
        } else if (choice < 75) {
            sequence.list(document);
        } else if (choice < 85) {
            sequence.remove(document);
        } else if (choice < 90) {
            sequence.add(personLine(draw, document, 6));
        } else if (choice < 93) {
            sequence.empty();
        } else {
            sequence.add(personLine(draw, document));
        }
    }
}

// ---------------------------------------------------------------------------
// Judging a sequence
// ---------------------------------------------------------------------------

// A record's fields as an answer carries them: a field may be no text.
using tFields = std::vector<std::optional<std::string>>;

tFields asFields(const std::vector<std::string>& texts) {
    return tFields(texts.begin(), texts.end());
}

std::string callText(const tDeepCall& call) {
    switch (call.kind) {
    case tDeepCall::ADD:
        return verdict_call("api_addDataEntry", call.line);
    case tDeepCall::FIND:
        return verdict_call("api_findPerson", call.document);
    case tDeepCall::LIST:
        return verdict_call("api_getPersonGeolocation", call.document);
    case tDeepCall::REMOVE:
        return verdict_call("api_removePerson", call.document);
    case tDeepCall::FREE:
        return "api_freeData";
    }
    return "";
}

std::string countedFields(const tReturnedEntry& entry) {
    return std::to_string(entry.numFields) + (entry.numFields == 1 ? " field" : " fields");
}

std::string countedGeolocations(long long count) {
    return std::to_string(count) + (count == 1 ? " geolocation" : " geolocations");
}

// Why a found person is not the one added, or "".
std::string misfound(const std::string& answered, const tAnswer& answer,
                     const tDeepExpected& expected) {
    tFields wanted = asFields(expected.person);
    if (answer.person.numFields == static_cast<int32_t>(wanted.size()) &&
        answer.person.fields == wanted) {
        return "";
    }
    return answered + " with " + countedFields(answer.person) + " " +
           verdict_quotedFields(answer.person.fields) + ", expected " +
           std::to_string(wanted.size()) + " fields " + verdict_quotedFields(wanted);
}

// Why a list is not the multiset of geolocations added, or "": the first
// one missing, else the first one never added.
std::string mislisted(const std::string& answered, const tAnswer& answer,
                      const tDeepExpected& expected) {
    std::vector<tFields> listed;
    listed.reserve(answer.entries.size());
    for (const tReturnedEntry& entry : answer.entries) {
        listed.push_back(entry.fields);
    }
    std::vector<tFields> wanted;
    wanted.reserve(expected.geolocations.size());
    for (const std::vector<std::string>& geolocation : expected.geolocations) {
        wanted.push_back(asFields(geolocation));
    }
    std::sort(listed.begin(), listed.end());
    std::sort(wanted.begin(), wanted.end());
    if (answer.count == static_cast<int32_t>(wanted.size()) && listed == wanted) {
        return "";
    }
    std::string text = answered + " with " + countedGeolocations(answer.count) + ", expected " +
                       std::to_string(wanted.size());
    for (const tFields& geolocation : wanted) {
        if (!std::binary_search(listed.begin(), listed.end(), geolocation)) {
            return text + ": " + verdict_quotedFields(geolocation) + " is missing";
        }
    }
    for (const tFields& geolocation : listed) {
        if (!std::binary_search(wanted.begin(), wanted.end(), geolocation)) {
            return text + ": " + verdict_quotedFields(geolocation) + " was never added";
        }
    }
    return text;
}

// Why `answer` is not what `expected` says, or "".
std::string misjudged(const tDeepCall& call, const tAnswer& answer, const tDeepExpected& expected) {
    std::string answered = " answered " + verdict_statusName(answer.status);
    if (call.kind == tDeepCall::LIST && expected.emptyListOpen) {
        if (answer.status == E_SUCCESS && answer.count != 0) {
            return answered + " with " + countedGeolocations(answer.count) + ", expected none";
        }
        return "";
    }
    if (expected.statusJudged && answer.status != expected.status) {
        return answered + ", expected " + verdict_statusName(expected.status);
    }
    if (answer.status != E_SUCCESS) {
        return "";
    }
    if (call.kind == tDeepCall::FIND) {
        return misfound(answered, answer, expected);
    }
    if (call.kind == tDeepCall::LIST) {
        return mislisted(answered, answer, expected);
    }
    return "";
}

// Makes one call of a sequence with what it needs around it, as the
// battery does; answers the call's own answer.
tAnswer make(tLibrary& library, const tDeepCall& call, const std::string& what) {
    switch (call.kind) {
    case tDeepCall::ADD: {
        tRequest parse = protocol_slotRequest(MESSAGE_PARSE, SLOT_ENTRY);
        parse.text = call.line;
        library.post(parse, "csv_parseEntry(&entry, " + verdict_quoted(call.line) + ", NULL)");
        tAnswer answer = library.call(protocol_slotRequest(MESSAGE_ADD, SLOT_ENTRY), what);
        library.post(protocol_slotRequest(MESSAGE_RELEASE, SLOT_ENTRY), "csv_freeEntry(&entry)");
        return answer;
    }
    case tDeepCall::FIND: {
        library.post(protocol_slotRequest(MESSAGE_EMPTY, SLOT_PERSON), "csv_initEntry(&person)");
        tAnswer answer = library.call(protocol_request(MESSAGE_FIND, call.document), what);
        library.post(protocol_slotRequest(MESSAGE_RELEASE, SLOT_PERSON), "csv_freeEntry(&person)");
        return answer;
    }
    case tDeepCall::LIST: {
        library.post(protocol_request(MESSAGE_EMPTY_LIST), "csv_init(&geoData)");
        tAnswer answer = library.call(protocol_request(MESSAGE_GEOLOCATIONS, call.document), what);
        library.post(protocol_request(MESSAGE_RELEASE_LIST), "csv_free(&geoData)");
        return answer;
    }
    case tDeepCall::REMOVE:
        return library.call(protocol_request(MESSAGE_REMOVE, call.document), what);
    case tDeepCall::FREE:
        return library.call(protocol_request(MESSAGE_FREE), what);
    }
    return tAnswer();
}

bool validSequence(const std::vector<tDeepCall>& calls) {
    tStoreModel model;
    for (const tDeepCall& call : calls) {
        if (!model.apply(call)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Shrinking
// ---------------------------------------------------------------------------

std::string joined(const std::vector<std::string>& fields) {
    std::string text;
    for (size_t i = 0; i < fields.size(); i++) {
        text += (i == 0 ? "" : ";") + fields[i];
    }
    return text;
}

// What a value may be made simpler to: a field of one letter.
std::string simplerLine(const std::string& line, size_t field) {
    std::vector<std::string> fields = deep_fields(line);
    std::string type = line.substr(0, line.find(';'));
    if (field >= fields.size() || fields[field].size() <= 1) {
        return line;
    }
    fields[field] = "a";
    return type + ";" + joined(fields);
}

}  // namespace

std::vector<tDeepCall> deep_generate(int property, uint64_t seed, int index) {
    assert(property >= 0 && property < DEEP_NUM_PROPERTIES);
    tDraw draw(seed * 1000003ULL + static_cast<uint64_t>(property) * 7919ULL +
               static_cast<uint64_t>(index));
    tSequence sequence(draw);
    switch (property) {
    case 0:
        generateFind(sequence, draw);
        break;
    case 1:
        generateGeolocations(sequence, draw);
        break;
    case 2:
        generateRemove(sequence, draw);
        break;
    case 3:
        generateFree(sequence, draw);
        break;
    case 4:
        generateRefuse(sequence, draw);
        break;
    default:
        generateRandom(sequence, draw);
        break;
    }
    return sequence.calls();
}

tDeepOutcome deep_run(tLibrary& library, const std::vector<tDeepCall>& calls) {
    tDeepOutcome outcome;
    if (!validSequence(calls)) {
        outcome.invalid = true;
        return outcome;
    }
    tStoreModel model;
    // Each call's time, the host's start among them, as its answer came.
    double began = verdict_clock();
    auto timed = [&] {
        double now = verdict_clock();
        outcome.slowestCall = std::max(outcome.slowestCall, now - began);
        began = now;
    };
    try {
        library.countTimeFrom(began);
        tRequest start = protocol_request(MESSAGE_EXERCISE);
        start.number = 4;
        library.call(start, "the start of the sequence");
        timed();
        tAnswer init = library.call(protocol_request(MESSAGE_INIT), "api_initData");
        timed();
        if (init.status != E_SUCCESS) {
            outcome.failed = true;
            outcome.reason =
                "api_initData answered " + verdict_statusName(init.status) + ", expected E_SUCCESS";
            return outcome;
        }
        for (const tDeepCall& call : calls) {
            outcome.calls++;
            std::optional<tDeepExpected> expected = model.apply(call);
            began = verdict_clock();
            library.countTimeFrom(began);
            tAnswer answer = make(library, call, callText(call));
            timed();
            std::string why = misjudged(call, answer, *expected);
            if (!why.empty()) {
                outcome.failed = true;
                outcome.reason = callText(call) + why;
                library.settle();
                return outcome;
            }
        }
        library.settle();
    } catch (const tLibraryLost& lost) {
        outcome.failed = true;
        outcome.reason = verdict_lost(lost);
        outcome.memoryErrors = lost.memoryErrors;
        outcome.lost = lost;
    }
    return outcome;
}

namespace {

using tFails = std::function<bool(const std::vector<tDeepCall>&)>;

// `best` with chunks of halving sizes dropped, as long as it still fails.
void dropCalls(std::vector<tDeepCall>* best, const tFails& fails) {
    for (size_t chunk = std::max<size_t>(best->size() / 2, 1); chunk >= 1; chunk /= 2) {
        bool dropped = true;
        while (dropped) {
            dropped = false;
            for (size_t start = 0; start < best->size() && !dropped; start += chunk) {
                std::vector<tDeepCall> candidate = *best;
                candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(start),
                                candidate.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min(start + chunk, best->size())));
                dropped = !candidate.empty() && fails(candidate);
                if (dropped) {
                    *best = candidate;
                }
            }
        }
        if (chunk == 1) {
            return;
        }
    }
}

// `call` with every field after the document made one letter.
tDeepCall simplerCall(tDeepCall call) {
    if (call.kind == tDeepCall::ADD) {
        for (size_t field = 1; field < deep_fields(call.line).size(); field++) {
            call.line = simplerLine(call.line, field);
        }
    }
    return call;
}

// `best` with simpler values, as long as it still fails: every field of
// every added line made one letter, in one run, so that a shrinking cut
// short leaves no long one; then, where not all could be, one at a time.
void simplifyValues(std::vector<tDeepCall>* best, const tFails& fails) {
    std::vector<tDeepCall> simpler;
    simpler.reserve(best->size());
    for (const tDeepCall& call : *best) {
        simpler.push_back(simplerCall(call));
    }
    if (simpler != *best && fails(simpler)) {
        *best = simpler;
        return;
    }
    for (size_t at = 0; at < best->size(); at++) {
        size_t fields =
            (*best)[at].kind == tDeepCall::ADD ? deep_fields((*best)[at].line).size() : 0;
        for (size_t field = 1; field < fields; field++) {
            std::vector<tDeepCall> candidate = *best;
            candidate[at].line = simplerLine((*best)[at].line, field);
            if (candidate[at].line != (*best)[at].line && fails(candidate)) {
                *best = candidate;
            }
        }
    }
}

}  // namespace

std::vector<tDeepCall> deep_shrink(
    const std::vector<tDeepCall>& calls,
    const std::function<tDeepOutcome(const std::vector<tDeepCall>&)>& run, int maxRuns,
    double seconds, int* runs, tDeepOutcome* failure) {
    double until = verdict_clock() + seconds;
    *runs = 0;
    tFails fails = [&](const std::vector<tDeepCall>& candidate) {
        if (*runs >= maxRuns || verdict_clock() > until || !validSequence(candidate)) {
            return false;
        }
        (*runs)++;
        tDeepOutcome outcome = run(candidate);
        if (outcome.failed && failure != NULL) {
            *failure = outcome;
        }
        return outcome.failed;
    };
    std::vector<tDeepCall> best = calls;
    dropCalls(&best, fails);
    simplifyValues(&best, fails);
    return best;
}

void run_deep(tTestSuite* suite, uint64_t seed, const tRunSettings& settings) {
    assert(suite != NULL);
    tLibrarySide side(settings, suite);
    run_deep_on(suite, seed, side);
}

namespace {

// What a store that hangs may cost the section: its first time-out takes
// the run's whole limit; from then on each call may take ten times the
// slowest that answered (at least a tenth of a second, never more than the
// run's limit), and once the time-outs after the first have cost twice the
// run's limit, nothing more is shrunk.
class tHangBudget {
public:
    explicit tHangBudget(double limit) : limit_(limit) {}

    // What each call of the next run may take; 0 for the run's own limit.
    double callLimit() const {
        return timedOut_ ? std::min(limit_, std::max(0.1, 10 * slowest_)) : 0;
    }

    // Whether shrinking may go on.
    bool left() const { return !timedOut_ || spent_ < 2 * limit_; }

    void note(const tDeepOutcome& outcome, double callLimit) {
        slowest_ = std::max(slowest_, outcome.slowestCall);
        if (outcome.lost && outcome.lost->timedOut) {
            spent_ += timedOut_ ? callLimit : 0;
            timedOut_ = true;
        }
    }

private:
    double limit_;
    double slowest_ = 0;
    bool timedOut_ = false;
    double spent_ = 0;
};

std::string counted(long long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What the section's hosts wrote: the output of the runs that confirm a
// failure passed through, the rest dropped; one warning says how much.
void warnOfOutput(const tHostedLibrary& hosted) {
    std::string said;
    if (hosted.forwardedBytes() > 0) {
        said = counted(hosted.forwardedBytes(), "byte", "bytes") +
               " to standard output, which stand above the report";
    }
    if (hosted.droppedBytes() > 0) {
        said += std::string(said.empty() ? "" : ", and ") +
                counted(hosted.droppedBytes(), "byte", "bytes") +
                " while its sequences were drawn and shrunk, which are not shown";
    }
    if (!said.empty()) {
        fprintf(stderr, "warning: in the deep section the store wrote %s\n", said.c_str());
    }
}

// One run of the deep section against one store: each property's
// sequences drawn until one fails, that one shrunk, run once more and
// judged.
class tDeepSection {
public:
    tDeepSection(tTestSection* section, uint64_t seed, tLibrarySide& side,
                 const tDeepBounds& bounds)
        : section_(section),
          seed_(seed),
          side_(side),
          bounds_(bounds),
          hangs_(side.hosted ? side.hosted->timeoutSeconds() : 0) {}

    void check(int number) {
        const tDeepProperty& property = DEEP_PROPERTIES[number];
        start_test(section_, property.code, property.description);
        double started = verdict_clock();
        tDeepOutcome failure;
        std::optional<std::vector<tDeepCall>> failing = firstFailing(number, &failure);
        if (!failing) {
            verdict_close(section_, property.code, verdict_passed(), started);
            return;
        }
        int runs = 0;
        std::vector<tDeepCall> shortest = deep_shrink(
            *failing,
            [this](const std::vector<tDeepCall>& calls) {
                return hangs_.left() ? runOnce(calls, HOST_OUTPUT_DROPPED) : tDeepOutcome();
            },
            bounds_.shrinkRuns, bounds_.shrinkSeconds, &runs, &failure);
        // The calls after the one that failed have no part in its failure.
        if (failure.calls < shortest.size()) {
            shortest.resize(failure.calls);
        }
        judgeFailure(property, shortest, failure, started);
    }

    void finish() {
        if (side_.hosted) {
            side_.hosted->limitCallsTo(0);
            warnOfOutput(*side_.hosted);
        }
    }

private:
    // Each sequence has a store host of its own: what one left behind
    // cannot make another fail. Only a run that confirms a failure shows
    // what the store wrote.
    tDeepOutcome runOnce(const std::vector<tDeepCall>& calls, tHostOutput output) {
        if (!side_.hosted) {
            return deep_run(side_.inProcess, calls);
        }
        double callLimit = hangs_.callLimit();
        side_.hosted->limitCallsTo(callLimit);
        side_.hosted->setOutput(output);
        std::string why;
        if (!side_.hosted->ready(&why)) {
            tDeepOutcome outcome;
            outcome.failed = true;
            outcome.reason = "the store host cannot be started (" + why + ")";
            return outcome;
        }
        tDeepOutcome outcome = deep_run(*side_.hosted, calls);
        if (std::optional<tLibraryLost> ended = side_.hosted->finish(); ended && !outcome.failed) {
            outcome.failed = true;
            outcome.reason = verdict_lost(*ended) + " after the last answer";
            outcome.lost = ended;
        }
        hangs_.note(outcome, callLimit);
        return outcome;
    }

    std::optional<std::vector<tDeepCall>> firstFailing(int number, tDeepOutcome* failure) {
        for (int index = 0; index < bounds_.sequences; index++) {
            std::vector<tDeepCall> calls = deep_generate(number, seed_, index);
            *failure = runOnce(calls, HOST_OUTPUT_DROPPED);
            if (failure->failed) {
                return calls;
            }
        }
        return std::nullopt;
    }

    // Once more, its output shown: a store that fails only now and then
    // does not pass for one that fails this way every time.
    void judgeFailure(const tDeepProperty& property, const std::vector<tDeepCall>& shortest,
                      const tDeepOutcome& failure, double started) {
        tDeepOutcome again = runOnce(shortest, HOST_OUTPUT_FORWARDED);
        std::string reason = "after " +
                             counted(static_cast<long long>(failure.calls), "call", "calls") +
                             ": " + failure.reason + "; seed " + std::to_string(seed_);
        if (!again.failed || again.reason != failure.reason) {
            reason += "; did not fail the same way when run again (" +
                      (again.failed ? again.reason : std::string("every answer was right")) +
                      "), as a memory error can make a store do: cmake --workflow --preset check "
                      "shows where";
        }
        tVerdict verdict = verdict_failed(TEST_FAILURE_CHECK, reason);
        verdict.memoryErrors = failure.memoryErrors;
        // The program that repeats it stands below the reason line, and in
        // the results files that can hold more than one line.
        for (const std::string& line : deep_program(property.code, seed_, shortest)) {
            verdict.details += (line.empty() ? "" : "    " + line) + "\n";
        }
        verdict_close(section_, property.code, verdict, started);
        std::optional<std::string> hint =
            again.lost ? verdict_memoryHint(*again.lost) : std::nullopt;
        if (hint && !hinted_) {
            fprintf(stderr, "%s\n", hint->c_str());
            hinted_ = true;
        }
    }

    tTestSection* section_;
    uint64_t seed_;
    tLibrarySide& side_;
    const tDeepBounds& bounds_;
    tHangBudget hangs_;
    bool hinted_ = false;
};

}  // namespace

void run_deep_on(tTestSuite* suite, uint64_t seed, tLibrarySide& side, const tDeepBounds& bounds) {
    assert(suite != NULL);
    testSuite_addSection(suite, DEEP_SECTION_CODE, "Deep checks");
    tDeepSection deep(testSuite_getSection(suite, DEEP_SECTION_CODE), seed, side, bounds);
    for (int number = 0; number < DEEP_NUM_PROPERTIES; number++) {
        deep.check(number);
    }
    deep.finish();
}
