#include "test_pr1.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "api.h"
#include "csv.h"
#include "test_isolation.h"
#include "test_verdict.h"

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

namespace {

const char* const SECTION_CODE = "PR1";
const char* const SECTION_TITLE = "Tests for PR1 exercices";

const char* const EXPECTED_VERSION = "ZAV KR 20211";

// The person of fixtures 1, 2 and 4 carries a document number that no data
// file of the runner holds; fixture 6 reuses the default data's first person.
// Their e-mail address differs from both addresses of the built-in data.
const char* const FIXTURE_1 = "68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";
const char* const FIXTURE_1_TYPE = "INVALID_TYPE";
const char* const FIXTURE_2 = "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500";
const char* const FIXTURE_3 = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment";
const char* const FIXTURE_4 =
    "PERSON;68765432L;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";
const char* const FIXTURE_5 = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698";
const char* const FIXTURE_6 =
    "PERSON;87654321K;Jane;Doe;jdoe@example.org;Her street, 15;08500;12/01/1995";

const char* const KNOWN_DOCUMENT = "87654321K";
const char* const UNKNOWN_DOCUMENT = "00000000L";
const int PERSON_FIELDS = 7;

// ---------------------------------------------------------------------------
// Reasons, in the battery's terms
// ---------------------------------------------------------------------------

std::string statusText(tApiError status) {
    const char* name = api_errorName(status);
    return name != NULL ? name : std::to_string(static_cast<int>(status));
}

// A text in double quotes with its unprintable bytes escaped, so that any
// text fits on one line; a long one is cut and says how long it was.
std::string quoted(std::string_view text) {
    const size_t shown = 100;
    std::string out = "\"";
    for (unsigned char byte : text.substr(0, shown)) {
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20 || byte >= 0x7F) {
                char escape[5];
                snprintf(escape, sizeof(escape), "\\x%02X", byte);
                out += escape;
            } else {
                out += static_cast<char>(byte);
            }
        }
    }
    out += "\"";
    if (text.size() > shown) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

// A call with the one argument that tells its case apart.
std::string call(const char* operation, std::string_view argument) {
    return std::string(operation) + "(" + quoted(argument) + ")";
}

// An add, with the entry as its type and first two fields: enough to tell
// the battery's fixture lines apart.
std::string addCall(const tCSVEntry& entry) {
    std::string text = entry.type != NULL ? entry.type : "";
    for (int i = 0; i < entry.numFields && i < 2; i++) {
        text += std::string(";") + entry.fields[i];
    }
    if (entry.numFields > 2) {
        text += ";...";
    }
    return call("api_addDataEntry", text);
}

// ---------------------------------------------------------------------------
// Running one exercise
// ---------------------------------------------------------------------------

// The first test of exercise `number` in the table.
int firstTestOf(int number) {
    int first = 0;
    while (PR1_TESTS[first].exercise != number) {
        first++;
    }
    return first;
}

// One exercise's tests, opened and closed one at a time in table order. The
// first failed check of a test gives its reason; once the exercise's set-up
// has failed, every later test fails without calling the library.
class ExerciseRun {
public:
    ExerciseRun(tExerciseEvents& events, int exercise)
        : events_(events), next_(firstTestOf(exercise)) {}
    ExerciseRun(const ExerciseRun&) = delete;
    ExerciseRun& operator=(const ExerciseRun&) = delete;

    // Opens the next test; answers whether it may call the library.
    bool open() {
        current_ = next_++;
        reason_.clear();
        skipped_ = !notRun_.empty();
        events_.opened(current_, verdict_clock());
        return !skipped_;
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
        fail(what + " answered " + statusText(status) + when + ", expected " +
             statusText(expected));
        return false;
    }

    // Every test opened from now on fails with "not run: " and `reason`.
    void stopAfter(const std::string& reason) { notRun_ = "not run: " + reason; }

    void close() {
        tVerdict verdict{true, TEST_FAILURE_NONE, ""};
        if (!reason_.empty()) {
            verdict = {false, TEST_FAILURE_CHECK, reason_};
        } else if (skipped_) {
            verdict = {false, TEST_FAILURE_CHECK, notRun_};
        }
        passed_ = passed_ && verdict.passed;
        // The line goes out from the process that ran the test, before the
        // library runs on and writes anything of its own.
        verdict_write(PR1_TESTS[current_].code, verdict);
        events_.closed(current_, verdict, verdict_clock());
    }

    // Whether every test closed so far passed.
    bool passed() const { return passed_; }

private:
    tExerciseEvents& events_;
    int next_;
    int current_ = -1;
    std::string reason_;  // the open test's first failed check
    bool skipped_ = false;
    std::string notRun_;  // once set-up failed: why the tests do not run
    bool passed_ = true;
};

// The tests in this process's suite, with their reasons and times.
class SectionEvents : public tExerciseEvents {
public:
    explicit SectionEvents(tTestSection* section) : section_(section) {}

    void opened(int test, double time) override {
        start_test(section_, PR1_TESTS[test].code, PR1_TESTS[test].description);
        started_ = time;
    }

    void closed(int test, const tVerdict& verdict, double time) override {
        const char* code = PR1_TESTS[test].code;
        if (verdict.passed) {
            end_test(section_, code, true);
        } else {
            fail_test(section_, code, verdict.failure, verdict.reason.c_str());
        }
        testSection_getTest(section_, code)->seconds = time - started_;
    }

private:
    tTestSection* section_;
    double started_ = 0;  // when the open test started
};

void parse(tCSVEntry* entry, const char* line, const char* type) {
    csv_initEntry(entry);
    csv_parseEntry(entry, line, type);
}

// ---------------------------------------------------------------------------
// Exercise 1: version
// ---------------------------------------------------------------------------

void exercise1(ExerciseRun& run) {
    run.open();
    const char* version = api_version();
    std::string expected = quoted(EXPECTED_VERSION);
    if (version == NULL) {
        run.fail("api_version() answered NULL, expected " + expected);
    } else if (strcmp(version, EXPECTED_VERSION) != 0) {
        run.fail("api_version() answered " + quoted(version) + ", expected " + expected);
    }
    run.close();
}

// ---------------------------------------------------------------------------
// Exercise 2: setting up, loading, refusing entries, emptying
// ---------------------------------------------------------------------------

void exercise2(ExerciseRun& run, const char* input) {
    tApiData data;
    tCSVEntry entry;
    tCSVEntry entry2;

    run.open();
    tApiError status = api_initData(&data);
    bool setUp = run.expect(status, E_SUCCESS, "api_initData");
    if (!setUp) {
        run.stopAfter("api_initData answered " + statusText(status) + " in PR1_EX2_1");
    }
    run.close();

    // A failed load stops nothing: later tests still judge the store.
    if (run.open()) {
        run.expect(api_loadData(&data, input, true), E_SUCCESS, call("api_loadData", input));
    }
    run.close();

    // Tests 3 to 7 add one fixture and judge the answer to the last add;
    // they parse it whether or not they may call the library. Tests 6 and 7
    // add it twice: only the second answer counts, since the loaded data may
    // already hold the first.
    auto addFixture = [&](const char* line, const char* type, tApiError expected, bool twice) {
        bool live = run.open();
        parse(&entry, line, type);
        if (live) {
            if (twice) {
                api_addDataEntry(&data, entry);
            }
            std::string what = addCall(entry);
            if (expected == E_INVALID_ENTRY_FORMAT) {
                what += " with " + std::to_string(entry.numFields) + " fields";
            }
            run.expect(api_addDataEntry(&data, entry), expected, what,
                       twice ? " the second time" : "");
        }
        run.close();
        csv_freeEntry(&entry);
    };
    addFixture(FIXTURE_1, FIXTURE_1_TYPE, E_INVALID_ENTRY_TYPE, false);
    addFixture(FIXTURE_2, NULL, E_INVALID_ENTRY_FORMAT, false);
    addFixture(FIXTURE_3, NULL, E_INVALID_ENTRY_FORMAT, false);
    addFixture(FIXTURE_4, NULL, E_DUPLICATED_ENTRY, true);
    addFixture(FIXTURE_5, NULL, E_DUPLICATED_ENTRY, true);

    // Both entries must be duplicates of the loaded data before the store is
    // emptied, and welcome after it; the first mismatch ends the sequence.
    bool live = run.open();
    parse(&entry, FIXTURE_6, NULL);
    parse(&entry2, FIXTURE_5, NULL);
    if (live) {
        auto add = [&](const tCSVEntry& added, tApiError expected, const char* step) {
            return run.expect(api_addDataEntry(&data, added), expected,
                              std::string(step) + addCall(added));
        };
        bool duplicates = add(entry, E_DUPLICATED_ENTRY, "add 1 of 4 (before api_freeData): ") &&
                          add(entry2, E_DUPLICATED_ENTRY, "add 2 of 4 (before api_freeData): ");
        if (duplicates) {
            api_freeData(&data);
            if (add(entry, E_SUCCESS, "add 3 of 4 (after api_freeData): ")) {
                add(entry2, E_SUCCESS, "add 4 of 4 (after api_freeData): ");
            }
        }
    }
    run.close();
    csv_freeEntry(&entry);
    csv_freeEntry(&entry2);

    // The store was set up, so it is released; no test hangs on the answer.
    if (setUp) {
        api_freeData(&data);
    }
}

// ---------------------------------------------------------------------------
// Exercise 3: queries and removal
// ---------------------------------------------------------------------------

// Exercise 3's set-up, which opens no test: the store set up and loaded.
// Unlike exercise 2's, a failed load stops every test. Answers whether
// api_initData succeeded, so that the store is to be released.
bool setUpLoaded(ExerciseRun& run, tApiData* data, const char* input) {
    tApiError status = api_initData(data);
    if (status != E_SUCCESS) {
        run.stopAfter("the set-up's api_initData answered " + statusText(status));
        return false;
    }
    status = api_loadData(data, input, true);
    if (status != E_SUCCESS) {
        run.stopAfter("the set-up's " + call("api_loadData", input) + " answered " +
                      statusText(status));
    }
    return true;
}

void exercise3(ExerciseRun& run, const char* input) {
    tApiData data;
    tCSVEntry entry;
    tCSVEntry person;
    tCSVData geoData;

    csv_initEntry(&person);
    csv_init(&geoData);
    bool setUp = setUpLoaded(run, &data, input);
    tApiError status = E_SUCCESS;

    // Fixture 6 is refused as a duplicate when the default data is loaded;
    // whatever person the store returns must carry all seven fields.
    if (run.open()) {
        parse(&entry, FIXTURE_6, NULL);
        api_addDataEntry(&data, entry);
        std::string find = call("api_findPerson", KNOWN_DOCUMENT);
        if (run.expect(api_findPerson(&data, KNOWN_DOCUMENT, &person), E_SUCCESS, find) &&
            csv_numFields(person) != PERSON_FIELDS) {
            run.fail(find + " answered E_SUCCESS with " + std::to_string(csv_numFields(person)) +
                     " fields, expected " + std::to_string(PERSON_FIELDS));
        }
        csv_freeEntry(&entry);
        csv_freeEntry(&person);
    }
    run.close();

    if (run.open()) {
        run.expect(api_findPerson(&data, UNKNOWN_DOCUMENT, &person), E_PERSON_NOT_FOUND,
                   call("api_findPerson", UNKNOWN_DOCUMENT));
    }
    run.close();

    if (run.open()) {
        status = api_getPersonGeolocation(&data, KNOWN_DOCUMENT, &geoData);
        csv_free(&geoData);
        run.expect(status, E_SUCCESS, call("api_getPersonGeolocation", KNOWN_DOCUMENT));
    }
    run.close();

    if (run.open()) {
        run.expect(api_getPersonGeolocation(&data, UNKNOWN_DOCUMENT, &geoData), E_PERSON_NOT_FOUND,
                   call("api_getPersonGeolocation", UNKNOWN_DOCUMENT));
    }
    run.close();

    // A removed person has no geolocations left to list. Test 6 judges the
    // status this test leaves, and names the call that answered it.
    std::string lastCall;
    if (run.open()) {
        lastCall = call("api_removePerson", KNOWN_DOCUMENT);
        status = api_removePerson(&data, KNOWN_DOCUMENT);
        if (run.expect(status, E_SUCCESS, lastCall)) {
            lastCall =
                "after " + lastCall + ", " + call("api_getPersonGeolocation", KNOWN_DOCUMENT);
            status = api_getPersonGeolocation(&data, KNOWN_DOCUMENT, &geoData);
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
    csv_freeEntry(&person);
    csv_free(&geoData);
    if (setUp) {
        api_freeData(&data);
    }
}

// Runs exercise `number` against `events`; answers whether all its tests passed.
bool runExercise(int number, const char* input, tExerciseEvents& events) {
    ExerciseRun run(events, number);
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
    return run.passed();
}

// Whether every test of exercise `number` passed in the section.
bool sectionPassed(tTestSection* section, int number) {
    for (const tPr1Test& test : PR1_TESTS) {
        if (test.exercise != number) {
            continue;
        }
        const tTest* recorded = testSection_getTest(section, test.code);
        if (recorded == NULL || recorded->result != TEST_PASSED) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------

bool run_pr1(tTestSuite* test_suite, const char* input) {
    assert(test_suite != NULL);

    testSuite_addSection(test_suite, SECTION_CODE, SECTION_TITLE);
    // No other section is added during the run, so this pointer stays valid.
    tTestSection* section = testSuite_getSection(test_suite, SECTION_CODE);
    assert(section != NULL);

    tIsolationSettings settings;
    if (!isolation_readSettings(&settings)) {
        settings = tIsolationSettings{true, 10};
    }
    SectionEvents events(section);
    bool isolated = settings.isolated;
    tIsolation isolation(settings.timeout_seconds);

    // Every exercise runs, whatever the earlier ones gave.
    bool ok = true;
    for (int number = 1; number <= 3; number++) {
        int first = firstTestOf(number);
        int count = 0;
        while (first + count < PR1_NUM_TESTS && PR1_TESTS[first + count].exercise == number) {
            count++;
        }
        tExercise exercise{first, count, [](int test) { return PR1_TESTS[test].code; },
                           [number, input](tExerciseEvents& childEvents) {
                               runExercise(number, input, childEvents);
                           },
                           // The child's copy of the suite, so that a leak checker in the
                           // child sees only what the library left behind.
                           [test_suite] { testSuite_free(test_suite); }};
        std::string why;
        if (isolated && !isolation.run(exercise, events, &why)) {
            fprintf(stderr,
                    "warning: cannot start a child process (%s): the battery runs in the "
                    "runner's own process\n",
                    why.c_str());
            isolated = false;
        }
        if (!isolated) {
            runExercise(number, input, events);
        }
        ok = sectionPassed(section, number) && ok;
    }
    isolation.finish();
    return ok;
}

bool run_pr1_ex1(tTestSection* test_section, const char* input) {
    SectionEvents events(test_section);
    return runExercise(1, input, events);
}

bool run_pr1_ex2(tTestSection* test_section, const char* input) {
    SectionEvents events(test_section);
    return runExercise(2, input, events);
}

bool run_pr1_ex3(tTestSection* test_section, const char* input) {
    SectionEvents events(test_section);
    return runExercise(3, input, events);
}
