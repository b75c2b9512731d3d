#include "test_pr1.h"

#include <cassert>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "host/host.h"
#include "host/library.h"
#include "host/side.h"
#include "verdict.h"

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

namespace {

const char* const SECTION_CODE = "PR1";
const char* const SECTION_TITLE = "Tests for PR1 exercices";

const char* const EXPECTED_VERSION = "ZAV KR 20211";

// A fixture line and the type argument it is parsed with (NULL: the line's
// first part is the type).
struct Fixture {
    const char* line;
    const char* type;
};

// The person of fixtures 1, 2 and 4 carries a document number that no data
// file of the runner holds; fixture 6 reuses the default data's first person.
// Their e-mail address differs from both addresses of the built-in data.
const Fixture FIXTURE_1 = {"68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995",
                           "INVALID_TYPE"};
const Fixture FIXTURE_2 = {"PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500", NULL};
const Fixture FIXTURE_3 = {"GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment",
                           NULL};
const Fixture FIXTURE_4 = {
    "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995", NULL};
const Fixture FIXTURE_5 = {"GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698", NULL};
const Fixture FIXTURE_6 = {
    "PERSON;87654321K;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995", NULL};

const char* const KNOWN_DOCUMENT = "87654321K";
const char* const UNKNOWN_DOCUMENT = "00000000L";
const int PERSON_FIELDS = 7;

// ---------------------------------------------------------------------------
// Reasons, in the battery's terms
// ---------------------------------------------------------------------------

// The parts of a fixture line; the fixtures hold no empty part.
std::vector<std::string_view> partsOf(std::string_view line) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t end; (end = line.find(';', start)) != std::string_view::npos; start = end + 1) {
        parts.push_back(line.substr(start, end - start));
    }
    parts.push_back(line.substr(start));
    return parts;
}

// The fixture's entry as its type and fields, as the record format makes them.
std::vector<std::string_view> entryOf(const Fixture& fixture) {
    std::vector<std::string_view> entry = partsOf(fixture.line);
    if (fixture.type != NULL) {
        entry.insert(entry.begin(), fixture.type);
    }
    return entry;
}

// The fixture's entry as its type and first two fields: enough to tell the
// battery's fixture lines apart.
std::string entryText(const Fixture& fixture) {
    std::vector<std::string_view> entry = entryOf(fixture);
    std::string text;
    for (size_t i = 0; i < entry.size() && i < 3; i++) {
        if (i > 0) {
            text += ';';
        }
        text += entry[i];
    }
    if (entry.size() > 3) {
        text += ";...";
    }
    return text;
}

int fieldsOf(const Fixture& fixture) {
    return static_cast<int>(entryOf(fixture).size()) - 1;
}

std::string addCall(const Fixture& fixture) {
    return verdict_call("api_addDataEntry", entryText(fixture));
}

std::string parseCall(const Fixture& fixture) {
    std::string text = "csv_parseEntry(" + verdict_quoted(fixture.line);
    if (fixture.type != NULL) {
        text += ", " + verdict_quoted(fixture.type);
    }
    return text + ")";
}

// ---------------------------------------------------------------------------
// Running one exercise
// ---------------------------------------------------------------------------

// The first test of exercise `number` in the table, and how many it has.
int firstTestOf(int number) {
    int first = 0;
    while (PR1_TESTS[first].exercise != number) {
        first++;
    }
    return first;
}

int testsOf(int number) {
    int count = 0;
    for (const tPr1Test& test : PR1_TESTS) {
        count += test.exercise == number ? 1 : 0;
    }
    return count;
}

void warnAfterLastTest(const char* lastCode, const std::string& reason) {
    fprintf(stderr,
            "warning: after its last test %s, the process ended abnormally: %s; "
            "no result changes\n",
            lastCode, reason.c_str());
}

std::string counted(long long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What memcheck found during calls that the run went on after, as a
// warning says it.
std::string memoryErrorsFound(const tMemoryErrors& found) {
    return "valgrind found " + counted(found.count, "memory error", "memory errors") + " during " +
           found.call + "; its report is above";
}

// One exercise's tests, opened and closed one at a time in table order, and
// its calls to the library. The first failed check of a test gives its
// reason; once the exercise's set-up has failed, every later test fails
// without calling the library; once the library is lost, the test that
// waited fails naming the call, and every later one is not run.
class ExerciseRun {
public:
    ExerciseRun(tTestSection* section, tLibrary& library, int exercise)
        : section_(section),
          library_(library),
          exercise_(exercise),
          first_(firstTestOf(exercise)),
          next_(first_) {}
    ExerciseRun(const ExerciseRun&) = delete;
    ExerciseRun& operator=(const ExerciseRun&) = delete;

    // Starts the exercise's own records on the library's side, and waits
    // for that: a store host that ended since its last answer shows here,
    // before any test opens.
    void begin() {
        library_.countTimeFrom(verdict_clock());
        tRequest start = protocol_request(MESSAGE_EXERCISE);
        start.number = exercise_;
        ask("the start of the exercise", start);
    }

    // Waits until the library is done with every call asked of it, so that
    // the exercise's own calls cannot fail the next one.
    void end() { library_.settle(); }

    // Opens the next test; answers whether it may call the library.
    bool open() {
        current_ = next_++;
        reason_.clear();
        skipped_ = !notRun_.empty();
        started_ = verdict_clock();
        library_.countTimeFrom(started_);
        start_test(section_, PR1_TESTS[current_].code, PR1_TESTS[current_].description);
        return !skipped_;
    }

    // Asks the library for one call and its answer; `what` names the call
    // should the library be lost while it is under way.
    tAnswer ask(const std::string& what, const tRequest& asked) {
        return library_.call(asked, what);
    }

    tApiError status(const std::string& what, const tRequest& asked) {
        return static_cast<tApiError>(ask(what, asked).status);
    }

    // A call whose answer says nothing: it need not be waited for.
    void post(const std::string& what, const tRequest& asked) { library_.post(asked, what); }

    void parse(tEntrySlot slot, const Fixture& fixture) {
        tRequest asked = protocol_slotRequest(MESSAGE_PARSE, slot);
        asked.text = fixture.line;
        if (fixture.type != NULL) {
            asked.type = fixture.type;
        }
        post(parseCall(fixture), asked);
    }

    void release(tEntrySlot slot, const Fixture& fixture) {
        post(verdict_call("csv_freeEntry", entryText(fixture)),
             protocol_slotRequest(MESSAGE_RELEASE, slot));
    }

    // A failed check of the open test.
    void fail(const std::string& reason) {
        if (reason_.empty()) {
            reason_ = reason;
        }
    }

    // Whether `status` is `expected`; if not, the open test fails with
    // "CALL answered STATUS, expected STATUS" (`when` after the answer).
    bool expect(tApiError status, tApiError expected, const std::string& what,
                const char* when = "") {
        if (status == expected) {
            return true;
        }
        fail(what + " answered " + verdict_statusName(status) + when + ", expected " +
             verdict_statusName(expected));
        return false;
    }

    // Every test opened from now on fails with "not run: " and `reason`.
    void stopAfter(const std::string& reason) { notRun_ = "not run: " + reason; }

    // Closes the open test once the calls it posted are done: a store lost
    // during one of them fails this test, not the next.
    void close() {
        library_.settle();
        tVerdict verdict = verdict_passed();
        if (!reason_.empty()) {
            verdict = verdict_failed(TEST_FAILURE_CHECK, reason_);
        } else if (skipped_) {
            verdict = verdict_failed(TEST_FAILURE_NOT_RUN, notRun_);
        }
        closeWith(verdict);
    }

    // The library was lost: the test that waited fails naming the call, or,
    // when none was open, the next one; every later test is not run. After
    // the exercise's last test nothing changes but a warning.
    void lost(const tLibraryLost& lost) {
        lostWith_ = lost;
        std::string reason = verdict_lost(lost);
        int end = first_ + testsOf(exercise_);
        if (current_ < 0 && next_ == end) {
            warnAfterLastTest(PR1_TESTS[end - 1].code, reason);
            return;
        }
        if (current_ < 0) {
            openUnchecked();
        }
        int charged = current_;
        tVerdict ended = verdict_failed(TEST_FAILURE_PROCESS, reason);
        ended.memoryErrors = lost.memoryErrors;
        closeWith(ended);
        std::string notRun =
            std::string("not run: ") + PR1_TESTS[charged].code + " ended its process";
        while (next_ < end) {
            openUnchecked();
            closeWith(verdict_failed(TEST_FAILURE_NOT_RUN, notRun));
        }
    }

    // Memory errors that the run counts, found after the exercise's last
    // test closed (in the releases that follow it): no test counts them,
    // and one warning tells of them.
    void warnOfLateMemoryErrors() {
        tMemoryErrors found = library_.takeMemoryErrors();
        if (found.count > 0) {
            fprintf(stderr, "warning: after its last test %s, %s; no result changes\n",
                    PR1_TESTS[first_ + testsOf(exercise_) - 1].code,
                    memoryErrorsFound(found).c_str());
        }
    }

    // Whether every test closed so far passed.
    bool passed() const { return passed_; }

    // What lost the library during the exercise, if anything did.
    const std::optional<tLibraryLost>& lostWith() const { return lostWith_; }

private:
    void openUnchecked() {
        current_ = next_++;
        started_ = verdict_clock();
        start_test(section_, PR1_TESTS[current_].code, PR1_TESTS[current_].description);
    }

    void closeWith(tVerdict verdict) {
        const char* code = PR1_TESTS[current_].code;
        // Memory errors that the run counts are the test's data, beside a
        // verdict that only its answers make.
        tMemoryErrors found = library_.takeMemoryErrors();
        if (found.count > 0) {
            verdict.memoryErrors = static_cast<int>(std::min<long long>(
                static_cast<long long>(verdict.memoryErrors) + found.count, INT32_MAX));
            fprintf(stderr, "warning: %s: %s; no result changes\n", code,
                    memoryErrorsFound(found).c_str());
        }
        passed_ = passed_ && verdict.passed;
        double closed = verdict_close(section_, code, verdict, started_);
        current_ = -1;
        library_.countTimeFrom(closed);
    }

    tTestSection* section_;
    tLibrary& library_;
    int exercise_;
    int first_;
    int next_;
    int current_ = -1;  // the open test, or -1
    double started_ = 0;
    std::string reason_;  // the open test's first failed check
    bool skipped_ = false;
    std::string notRun_;  // once set-up failed: why the tests do not run
    bool passed_ = true;
    std::optional<tLibraryLost> lostWith_;
};

// ---------------------------------------------------------------------------
// Exercise 1: version
// ---------------------------------------------------------------------------

void exercise1(ExerciseRun& run) {
    run.open();
    tAnswer answer = run.ask("api_version()", protocol_request(MESSAGE_VERSION));
    if (answer.version != EXPECTED_VERSION) {
        run.fail("api_version() answered " + verdict_quotedNullable(answer.version) +
                 ", expected " + verdict_quoted(EXPECTED_VERSION));
    }
    run.close();
}

// ---------------------------------------------------------------------------
// Exercise 2: setting up, loading, refusing entries, emptying
// ---------------------------------------------------------------------------

void exercise2(ExerciseRun& run, const char* input) {
    run.open();
    tApiError status = run.status("api_initData", protocol_request(MESSAGE_INIT));
    bool setUp = run.expect(status, E_SUCCESS, "api_initData");
    if (!setUp) {
        run.stopAfter("api_initData answered " + verdict_statusName(status) + " in PR1_EX2_1");
    }
    run.close();

    // A failed load stops nothing: later tests still judge the store.
    if (run.open()) {
        std::string load = verdict_call("api_loadData", input);
        tRequest asked = protocol_request(MESSAGE_LOAD, input);
        asked.reset = true;
        run.expect(run.status(load, asked), E_SUCCESS, load);
    }
    run.close();

    // Tests 3 to 7 add one fixture and judge the answer to the last add;
    // they parse it whether or not they may call the library. Tests 6 and 7
    // add it twice: only the second answer counts, since the loaded data may
    // already hold the first.
    const tRequest add = protocol_slotRequest(MESSAGE_ADD, SLOT_ENTRY);
    auto addFixture = [&](const Fixture& fixture, tApiError expected, bool twice) {
        bool live = run.open();
        run.parse(SLOT_ENTRY, fixture);
        if (live) {
            std::string what = addCall(fixture);
            if (twice) {
                run.status(what + " the first time", add);
            }
            const char* when = twice ? " the second time" : "";
            status = run.status(what + when, add);
            if (expected == E_INVALID_ENTRY_FORMAT) {
                what += " with " + std::to_string(fieldsOf(fixture)) + " fields";
            }
            run.expect(status, expected, what, when);
        }
        // The release of the test's fixture is the test's own call.
        run.release(SLOT_ENTRY, fixture);
        run.close();
    };
    addFixture(FIXTURE_1, E_INVALID_ENTRY_TYPE, false);
    addFixture(FIXTURE_2, E_INVALID_ENTRY_FORMAT, false);
    addFixture(FIXTURE_3, E_INVALID_ENTRY_FORMAT, false);
    addFixture(FIXTURE_4, E_DUPLICATED_ENTRY, true);
    addFixture(FIXTURE_5, E_DUPLICATED_ENTRY, true);

    // Both entries must be duplicates of the loaded data before the store is
    // emptied, and welcome after it; the first mismatch ends the sequence.
    bool live = run.open();
    run.parse(SLOT_ENTRY, FIXTURE_6);
    run.parse(SLOT_ENTRY2, FIXTURE_5);
    if (live) {
        auto addStep = [&](tEntrySlot slot, const Fixture& fixture, tApiError expected, int step) {
            const char* when = step <= 2 ? "before api_freeData" : "after api_freeData";
            std::string what = addCall(fixture);
            tApiError answered =
                run.status(what + " (add " + std::to_string(step) + " of 4, " + when + ")",
                           protocol_slotRequest(MESSAGE_ADD, slot));
            return run.expect(answered, expected,
                              "add " + std::to_string(step) + " of 4 (" + when + "): " + what);
        };
        bool duplicates = addStep(SLOT_ENTRY, FIXTURE_6, E_DUPLICATED_ENTRY, 1) &&
                          addStep(SLOT_ENTRY2, FIXTURE_5, E_DUPLICATED_ENTRY, 2);
        if (duplicates) {
            run.status("api_freeData", protocol_request(MESSAGE_FREE));
            if (addStep(SLOT_ENTRY, FIXTURE_6, E_SUCCESS, 3)) {
                addStep(SLOT_ENTRY2, FIXTURE_5, E_SUCCESS, 4);
            }
        }
    }
    run.release(SLOT_ENTRY, FIXTURE_6);
    run.release(SLOT_ENTRY2, FIXTURE_5);
    run.close();

    // The store was set up, so it is released; no test hangs on the answer.
    if (setUp) {
        run.status("api_freeData", protocol_request(MESSAGE_FREE));
    }
}

// ---------------------------------------------------------------------------
// Exercise 3: queries and removal
// ---------------------------------------------------------------------------

// Exercise 3's set-up, which opens no test: the store set up and loaded.
// Unlike exercise 2's, a failed load stops every test. Answers whether
// api_initData succeeded, so that the store is to be released.
bool setUpLoaded(ExerciseRun& run, const char* input) {
    tApiError status = run.status("the set-up's api_initData", protocol_request(MESSAGE_INIT));
    if (status != E_SUCCESS) {
        run.stopAfter("the set-up's api_initData answered " + verdict_statusName(status));
        return false;
    }
    std::string load = "the set-up's " + verdict_call("api_loadData", input);
    tRequest asked = protocol_request(MESSAGE_LOAD, input);
    asked.reset = true;
    status = run.status(load, asked);
    if (status != E_SUCCESS) {
        run.stopAfter(load + " answered " + verdict_statusName(status));
    }
    return true;
}

void exercise3(ExerciseRun& run, const char* input) {
    const tRequest releasePerson = protocol_slotRequest(MESSAGE_RELEASE, SLOT_PERSON);
    const tRequest releaseList = protocol_request(MESSAGE_RELEASE_LIST);
    run.ask("the set-up's csv_initEntry(&person)",
            protocol_slotRequest(MESSAGE_EMPTY, SLOT_PERSON));
    run.ask("the set-up's csv_init(&geoData)", protocol_request(MESSAGE_EMPTY_LIST));
    bool setUp = setUpLoaded(run, input);
    tApiError status = E_SUCCESS;

    // Fixture 6 is refused as a duplicate when the default data is loaded;
    // whatever person the store returns must carry all seven fields.
    if (run.open()) {
        run.parse(SLOT_ENTRY, FIXTURE_6);
        run.status(addCall(FIXTURE_6), protocol_slotRequest(MESSAGE_ADD, SLOT_ENTRY));
        std::string find = verdict_call("api_findPerson", KNOWN_DOCUMENT);
        tAnswer found = run.ask(find, protocol_request(MESSAGE_FIND, KNOWN_DOCUMENT));
        if (run.expect(static_cast<tApiError>(found.status), E_SUCCESS, find) &&
            found.person.numFields != PERSON_FIELDS) {
            run.fail(find + " answered E_SUCCESS with " + std::to_string(found.person.numFields) +
                     " fields, expected " + std::to_string(PERSON_FIELDS));
        }
        run.release(SLOT_ENTRY, FIXTURE_6);
        run.post("csv_freeEntry(&person)", releasePerson);
    }
    run.close();

    if (run.open()) {
        std::string find = verdict_call("api_findPerson", UNKNOWN_DOCUMENT);
        run.expect(run.status(find, protocol_request(MESSAGE_FIND, UNKNOWN_DOCUMENT)),
                   E_PERSON_NOT_FOUND, find);
    }
    run.close();

    if (run.open()) {
        std::string query = verdict_call("api_getPersonGeolocation", KNOWN_DOCUMENT);
        status = run.status(query, protocol_request(MESSAGE_GEOLOCATIONS, KNOWN_DOCUMENT));
        run.post("csv_free(&geoData)", releaseList);
        run.expect(status, E_SUCCESS, query);
    }
    run.close();

    if (run.open()) {
        std::string query = verdict_call("api_getPersonGeolocation", UNKNOWN_DOCUMENT);
        run.expect(run.status(query, protocol_request(MESSAGE_GEOLOCATIONS, UNKNOWN_DOCUMENT)),
                   E_PERSON_NOT_FOUND, query);
    }
    run.close();

    // A removed person has no geolocations left to list. Test 6 judges the
    // status this test leaves, and names the call that answered it.
    std::string lastCall;
    if (run.open()) {
        std::string remove = verdict_call("api_removePerson", KNOWN_DOCUMENT);
        lastCall = remove;
        status = run.status(remove, protocol_request(MESSAGE_REMOVE, KNOWN_DOCUMENT));
        if (run.expect(status, E_SUCCESS, lastCall)) {
            std::string query = verdict_call("api_getPersonGeolocation", KNOWN_DOCUMENT);
            lastCall = "after " + remove + ", " + query;
            status = run.status(query + " after " + remove,
                                protocol_request(MESSAGE_GEOLOCATIONS, KNOWN_DOCUMENT));
            run.expect(status, E_PERSON_NOT_FOUND, lastCall);
        }
    }
    run.close();

    // A removal that answered "not found", or the query after a real removal.
    if (run.open()) {
        run.expect(status, E_PERSON_NOT_FOUND,
                   "judges the status that PR1_EX3_5 left: " + lastCall);
    }
    run.close();

    // A store that answers a query it should have refused (test 5's, after a
    // removal that kept the geolocations) fills a record that no test
    // releases; both are empty otherwise, and releasing them is harmless.
    run.post("csv_freeEntry(&person)", releasePerson);
    run.post("csv_free(&geoData)", releaseList);
    if (setUp) {
        run.status("api_freeData", protocol_request(MESSAGE_FREE));
    }
}

// How one exercise went: whether all its tests passed, and what lost its
// library, if anything did.
struct ExerciseOutcome {
    bool passed;
    std::optional<tLibraryLost> lost;
};

// Runs exercise `number` on `library`, a store host that has served no
// other exercise or the library in this process.
ExerciseOutcome runExercise(int number, const char* input, tTestSection* section,
                            tLibrary& library) {
    ExerciseRun run(section, library, number);
    try {
        run.begin();
        switch (number) {
        case 1:
            exercise1(run);
            break;
        case 2:
            exercise2(run, input);
            break;
        default:
            exercise3(run, input);
            break;
        }
        run.end();
    } catch (const tLibraryLost& lost) {
        run.lost(lost);
    }
    run.warnOfLateMemoryErrors();
    return ExerciseOutcome{run.passed(), run.lostWith()};
}

// Every test of exercise `number` fails without a call: no store host could
// be started for it.
void failUnstarted(tTestSection* section, int number, const std::string& why) {
    int first = firstTestOf(number);
    tVerdict verdict = verdict_failed(TEST_FAILURE_NOT_RUN,
                                      "not run: the store host cannot be started (" + why + ")");
    for (int test = first; test < first + testsOf(number); test++) {
        const char* code = PR1_TESTS[test].code;
        start_test(section, code, PR1_TESTS[test].description);
        verdict_close(section, code, verdict, verdict_clock());
    }
}

// A new store host ready to serve exercise `number`, in `*library`. When the
// runner cannot be forked, one warning says so and the library in this
// process serves from now on; when the PR1_STORE_HOST program cannot be
// started, the exercise's tests fail and this answers false.
bool hostFor(tTestSection* section, int number, tLibrarySide& side, tLibrary** library) {
    std::string why;
    if (side.hosted->ready(&why)) {
        *library = &*side.hosted;
        return true;
    }
    if (side.hosted->startsPrograms()) {
        failUnstarted(section, number, why);
        return false;
    }
    fprintf(stderr,
            "warning: cannot start a child process (%s): the battery runs in the runner's own "
            "process\n",
            why.c_str());
    side.hosted.reset();
    return true;
}

// After an exercise that its host served to the end, the tool that checks
// the host's memory searches for what the exercise's store leaked, the
// battery having released the store. What leaked gets one warning, below
// the tool's report, and is recorded on the exercise's last test; no verdict
// changes. Each exercise has a host of its own, so each search finds only
// what that exercise leaked, whatever the tool. Answers what lost the host
// during the search, if anything did.
std::optional<tLibraryLost> searchLeaks(tTestSection* section, int number, tHostedLibrary& hosted) {
    if (hosted.checker() == CHECKER_NONE) {
        return std::nullopt;
    }
    const char* last = PR1_TESTS[firstTestOf(number) + testsOf(number) - 1].code;
    tRequest search;
    search.kind = MESSAGE_LEAKS;
    hosted.countTimeFrom(verdict_clock());
    try {
        tAnswer found =
            hosted.call(search, "the search for leaks after exercise " + std::to_string(number));
        test_setLeaked(testSection_getTest(section, last), found.leakedBytes, found.leakedBlocks);
        if (found.leakedBytes > 0 || found.leakedBlocks > 0) {
            fprintf(stderr,
                    "warning: exercise %d leaked %s in %s; the report above shows where they "
                    "were allocated\n",
                    number, counted(found.leakedBytes, "byte", "bytes").c_str(),
                    counted(found.leakedBlocks, "block", "blocks").c_str());
        }
    } catch (const tLibraryLost& lost) {
        warnAfterLastTest(last, verdict_lost(lost));
        return lost;
    }
    return std::nullopt;
}

// A store host's end after the exercise it served: its search for leaks,
// then its end, which, if abnormal, gets a warning. Answers what ended it
// abnormally, if anything did.
std::optional<tLibraryLost> endExercise(tTestSection* section, int number, tHostedLibrary& hosted) {
    if (std::optional<tLibraryLost> lost = searchLeaks(section, number, hosted)) {
        return lost;
    }
    std::optional<tLibraryLost> ended = hosted.finish();
    if (ended) {
        warnAfterLastTest(PR1_TESTS[firstTestOf(number) + testsOf(number) - 1].code,
                          verdict_lost(*ended));
    }
    return ended;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

bool run_pr1(tTestSuite* test_suite, const char* input, const tRunSettings& settings) {
    assert(test_suite != NULL);
    // The forked host's copy of the suite goes, so that a leak checker there
    // sees only what the library left behind.
    tLibrarySide side(settings, test_suite);
    return run_pr1_on(test_suite, input, side);
}

bool run_pr1_on(tTestSuite* test_suite, const char* input, tLibrarySide& side) {
    assert(test_suite != NULL);

    testSuite_addSection(test_suite, SECTION_CODE, SECTION_TITLE);
    // No other section is added during the run, so this pointer stays valid.
    tTestSection* section = testSuite_getSection(test_suite, SECTION_CODE);
    assert(section != NULL);

    // Every exercise runs, whatever the earlier ones gave, each in a store
    // host of its own: no fault of one (a damaged heap, a global left
    // behind, a crash in its last api_freeData) changes a verdict of another.
    if (side.hosted) {
        side.hosted->setOutput(HOST_OUTPUT_FORWARDED);
    }
    bool ok = true;
    bool hinted = false;
    for (int number = 1; number <= 3; number++) {
        tLibrary* library = &side.inProcess;
        if (side.hosted && !hostFor(section, number, side, &library)) {
            ok = false;
            continue;
        }
        ExerciseOutcome outcome = runExercise(number, input, section, *library);
        ok = outcome.passed && ok;
        std::optional<tLibraryLost> lost = outcome.lost;
        // A host that was lost is gone; one that served to the end ends now.
        if (!lost && side.hosted && library == &*side.hosted) {
            lost = endExercise(section, number, *side.hosted);
        }
        if (std::optional<std::string> hint = lost ? verdict_memoryHint(*lost) : std::nullopt;
            hint && !hinted) {
            fprintf(stderr, "%s\n", hint->c_str());
            hinted = true;
        }
    }
    if (side.hosted && side.hosted->forwardedBytes() > 0) {
        fprintf(stderr,
                "warning: the store wrote %lld bytes to standard output; they stand above the "
                "report\n",
                side.hosted->forwardedBytes());
    }
    return ok;
}

bool run_pr1_ex1(tTestSection* test_section, const char* input) {
    return runExercise(1, input, test_section, side_inProcess()).passed;
}

bool run_pr1_ex2(tTestSection* test_section, const char* input) {
    return runExercise(2, input, test_section, side_inProcess()).passed;
}

bool run_pr1_ex3(tTestSection* test_section, const char* input) {
    return runExercise(3, input, test_section, side_inProcess()).passed;
}
