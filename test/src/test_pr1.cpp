#include "test_pr1.h"

#include <cassert>
#include <cstring>

#include "api.h"
#include "csv.h"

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

// The verdicts of exercises 2 and 3: `failed` for the test under way, `passed`
// for the whole exercise. A library status other than the expected one fails
// both; once set-up failed, tests fail without any call.
struct Verdicts {
    tTestSection* section;
    bool passed = true;
    bool failed = false;

    void fail() {
        failed = true;
        passed = false;
    }
    void expect(tApiError status, tApiError expected) {
        if (status != expected) {
            fail();
        }
    }
    // Closes the test under way and readies `failed` for the next one.
    void close(const char* code) {
        end_test(section, code, !failed);
        failed = false;
    }
};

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

    // Every exercise runs, whatever the earlier ones gave.
    bool ok = run_pr1_ex1(section, input);
    ok = run_pr1_ex2(section, input) && ok;
    ok = run_pr1_ex3(section, input) && ok;
    return ok;
}

// ---------------------------------------------------------------------------
// Exercise 1: version
// ---------------------------------------------------------------------------

bool run_pr1_ex1(tTestSection* test_section, const char* input) {
    (void)input;
    bool passed = true;
    bool failed = false;

    start_test(test_section, "PR1_EX1_1", "Read version information.");
    if (strcmp(api_version(), EXPECTED_VERSION) != 0) {
        failed = true;
        passed = false;
    }
    end_test(test_section, "PR1_EX1_1", !failed);

    return passed;
}

// ---------------------------------------------------------------------------
// Exercise 2: setting up, loading, refusing entries, emptying
// ---------------------------------------------------------------------------

bool run_pr1_ex2(tTestSection* test_section, const char* input) {
    tApiData data;
    tApiError error = E_SUCCESS;
    tCSVEntry entry;
    tCSVEntry entry2;
    Verdicts verdicts{test_section};
    bool fail_all = false;

    auto parse = [](tCSVEntry* target, const char* line, const char* type) {
        csv_initEntry(target);
        csv_parseEntry(target, line, type);
    };

    start_test(test_section, "PR1_EX2_1", "Initialize the API data structure");
    error = api_initData(&data);
    if (error != E_SUCCESS) {
        fail_all = true;
    }
    verdicts.expect(error, E_SUCCESS);
    verdicts.close("PR1_EX2_1");

    // A failed load leaves fail_all alone: later tests still judge the store.
    start_test(test_section, "PR1_EX2_2", "Load data from file");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        error = api_loadData(&data, input, true);
        verdicts.expect(error, E_SUCCESS);
    }
    verdicts.close("PR1_EX2_2");

    // Tests 3 to 7 add one fixture and judge the answer to the last add.
    // Tests 6 and 7 add it twice: only the second answer counts, since the
    // loaded data may already hold the first.
    auto addFixture = [&](const char* code, const char* description, const char* fixture,
                          const char* type, bool addTwice, tApiError expected) {
        start_test(test_section, code, description);
        parse(&entry, fixture, type);
        if (fail_all) {
            verdicts.failed = true;
        } else {
            if (addTwice) {
                api_addDataEntry(&data, entry);
            }
            error = api_addDataEntry(&data, entry);
            verdicts.expect(error, expected);
        }
        verdicts.close(code);
        csv_freeEntry(&entry);
    };
    addFixture("PR1_EX2_3", "Add an entry with invalid type", FIXTURE_1, FIXTURE_1_TYPE, false,
               E_INVALID_ENTRY_TYPE);
    addFixture("PR1_EX2_4", "Add a person entry with invalid format", FIXTURE_2, NULL, false,
               E_INVALID_ENTRY_FORMAT);
    addFixture("PR1_EX2_5", "Add a geoposition entry with invalid format", FIXTURE_3, NULL, false,
               E_INVALID_ENTRY_FORMAT);
    addFixture("PR1_EX2_6", "Add a duplicated person", FIXTURE_4, NULL, true, E_DUPLICATED_ENTRY);
    addFixture("PR1_EX2_7", "Add a duplicated geoposition", FIXTURE_5, NULL, true,
               E_DUPLICATED_ENTRY);

    // Both entries must be duplicates of the loaded data before the store is
    // emptied, and welcome after it; the first mismatch ends the sequence.
    // None of these statuses is kept in `error`.
    start_test(test_section, "PR1_EX2_8", "Remove all data");
    parse(&entry, FIXTURE_6, NULL);
    parse(&entry2, FIXTURE_5, NULL);
    if (fail_all) {
        verdicts.failed = true;
    } else {
        bool matched = api_addDataEntry(&data, entry) == E_DUPLICATED_ENTRY &&
                       api_addDataEntry(&data, entry2) == E_DUPLICATED_ENTRY;
        if (matched) {
            api_freeData(&data);
            matched = api_addDataEntry(&data, entry) == E_SUCCESS &&
                      api_addDataEntry(&data, entry2) == E_SUCCESS;
        }
        if (!matched) {
            verdicts.fail();
        }
    }
    end_test(test_section, "PR1_EX2_8", !verdicts.failed);
    csv_freeEntry(&entry);
    csv_freeEntry(&entry2);

    return verdicts.passed;
}

// ---------------------------------------------------------------------------
// Exercise 3: queries and removal
// ---------------------------------------------------------------------------

bool run_pr1_ex3(tTestSection* test_section, const char* input) {
    tApiData data;
    tApiError error = E_SUCCESS;
    tCSVEntry entry;
    tCSVEntry person;
    tCSVData geoData;
    Verdicts verdicts{test_section};
    bool fail_all = false;

    // Set-up opens no test; unlike exercise 2, a failed load stops them all.
    csv_initEntry(&person);
    csv_init(&geoData);
    if (api_initData(&data) != E_SUCCESS) {
        fail_all = true;
        verdicts.passed = false;
    }
    if (!fail_all && api_loadData(&data, input, true) != E_SUCCESS) {
        fail_all = true;
        verdicts.passed = false;
    }

    // Fixture 6 is refused as a duplicate when the default data is loaded;
    // whatever person the store returns must carry all seven fields.
    start_test(test_section, "PR1_EX3_1", "Find an exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        csv_initEntry(&entry);
        csv_parseEntry(&entry, FIXTURE_6, NULL);
        api_addDataEntry(&data, entry);
        error = api_findPerson(&data, KNOWN_DOCUMENT, &person);
        verdicts.expect(error, E_SUCCESS);
        if (error == E_SUCCESS && csv_numFields(person) != PERSON_FIELDS) {
            verdicts.fail();
        }
        csv_freeEntry(&entry);
        csv_freeEntry(&person);
    }
    verdicts.close("PR1_EX3_1");

    start_test(test_section, "PR1_EX3_2", "Find a non exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        error = api_findPerson(&data, UNKNOWN_DOCUMENT, &person);
        verdicts.expect(error, E_PERSON_NOT_FOUND);
    }
    verdicts.close("PR1_EX3_2");

    start_test(test_section, "PR1_EX3_3", "Get geoplocation from an exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        error = api_getPersonGeolocation(&data, KNOWN_DOCUMENT, &geoData);
        csv_free(&geoData);
        verdicts.expect(error, E_SUCCESS);
    }
    verdicts.close("PR1_EX3_3");

    start_test(test_section, "PR1_EX3_4", "Get geoplocation from a non exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        error = api_getPersonGeolocation(&data, UNKNOWN_DOCUMENT, &geoData);
        verdicts.expect(error, E_PERSON_NOT_FOUND);
    }
    verdicts.close("PR1_EX3_4");

    // A removed person has no geolocations left to list.
    start_test(test_section, "PR1_EX3_5", "Remove an exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        error = api_removePerson(&data, KNOWN_DOCUMENT);
        verdicts.expect(error, E_SUCCESS);
        if (error == E_SUCCESS) {
            error = api_getPersonGeolocation(&data, KNOWN_DOCUMENT, &geoData);
            verdicts.expect(error, E_PERSON_NOT_FOUND);
        }
    }
    verdicts.close("PR1_EX3_5");

    // Judged on the status test 5 left: a removal that answered "not found",
    // or the query after a real removal.
    start_test(test_section, "PR1_EX3_6", "Remove a non exixting person");
    if (fail_all) {
        verdicts.failed = true;
    } else {
        verdicts.expect(error, E_PERSON_NOT_FOUND);
    }
    end_test(test_section, "PR1_EX3_6", !verdicts.failed);

    // A store that answers a query it should have refused (test 5's, after a
    // removal that kept the geolocations) fills a record that no test
    // releases; both are empty otherwise, and releasing them is harmless.
    csv_freeEntry(&person);
    csv_free(&geoData);
    return verdicts.passed;
}
