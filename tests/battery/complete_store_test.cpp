// The complete store that proves the battery: it has to be right itself, or
// the battery's passes over it mean nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "complete_store.h"
#include "csv.h"

namespace {

// These lines have the form that fieldsOf rebuilds, so the same text serves as input and as
// expected value.
const char* const JOHN =
    "PERSON;87654321K;John;Smith;john.smith@example.com;My street, 25;08001;30/12/1980";
const char* const JOHN_GEO_1 = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698";
const char* const JOHN_GEO_2 = "GEOLOCATION;87654321K;15/10/2021;13:45;41.3870;2.1695";
const char* const JANE =
    "PERSON;98765432J;Jane;Doe;jane.doe@example.com;Her street, 5;08500;12/01/1995";
const char* const JANE_GEO = "GEOLOCATION;98765432J;15/10/2021;13:50;41.3871;2.1697";

// Adds one line, parsed with no type unless one is given, as the battery does.
tApiError addLine(tApiData* data, const char* line, const char* type = NULL) {
    // The entry is freed right after the add, whatever the status, so a later lookup can succeed
    // only from what the store kept for itself.
    tCSVEntry entry;
    csv_initEntry(&entry);
    csv_parseEntry(&entry, line, type);
    tApiError status = api_addDataEntry(data, entry);
    csv_freeEntry(&entry);
    return status;
}

std::string fieldsOf(const tCSVEntry& entry) {
    std::string text = entry.type != NULL ? entry.type : "(no type)";
    for (int i = 0; i < entry.numFields; i++) {
        text += ";";
        text += entry.fields[i];
    }
    return text;
}

// A store holding John with two geolocations, Jane with one.
class CompleteStore : public testing::Test {
protected:
    // The store's state outlives a single record, so it is reset before the first init. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        completeStore_reset();
        ASSERT_EQ(api_initData(&data), E_SUCCESS);
        // Jane's person line stands between John's two geolocations, so listing John's has to
        // select by document and still keep the order of addition.
        for (const char* line : {JOHN, JOHN_GEO_1, JANE, JOHN_GEO_2, JANE_GEO}) {
            ASSERT_EQ(addLine(&data, line), E_SUCCESS) << line;
        }
    }
    void TearDown() override {
        api_freeData(&data);
        completeStore_reset();
    }

    tApiData data;
};

struct AddCase {
    int id;
    const char* line;
    const char* type;  // type argument of the parse; NULL reads it from the line
    tApiError expected;
};

// The cases share one store and run in order, so an accepted entry stays for the later ones. A
// person takes 7 fields (case 2 has 6, case 3 has 8) and a geolocation 5 (case 8 has 4, case 9 has
// 6). Persons are duplicates by document alone, geolocations by all their fields: case 7 differs
// from John's first one just in the last digit and is accepted.
TEST_F(CompleteStore, JudgesEachEntryByTypeFieldsAndDuplicates) {
    const std::vector<AddCase> cases = {
        {1, "PERSON;11111111A;Ann;Lee;ann@example.com;Street, 1;08001;01/01/2000", NULL, E_SUCCESS},
        {2, "PERSON;22222222B;Ann;Lee;ann@example.com;Street, 1;08001", NULL,
         E_INVALID_ENTRY_FORMAT},
        {3, "PERSON;33333333C;Ann;Lee;ann@example.com;Street, 1;08001;01/01/2000;x", NULL,
         E_INVALID_ENTRY_FORMAT},
        // Same document number, every other field different.
        {4, "PERSON;87654321K;Jane;Doe;other@example.com;Other, 2;08500;12/01/1995", NULL,
         E_DUPLICATED_ENTRY},
        {5, "GEOLOCATION;87654321K;16/10/2021;09:00;41.0000;2.0000", NULL, E_SUCCESS},
        {6, JOHN_GEO_1, NULL, E_DUPLICATED_ENTRY},
        {7, "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1699", NULL, E_SUCCESS},
        {8, "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870", NULL, E_INVALID_ENTRY_FORMAT},
        {9, "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698;Extra comment", NULL,
         E_INVALID_ENTRY_FORMAT},
        // A geolocation of a person not stored is still welcome.
        {10, "GEOLOCATION;55555555E;15/10/2021;13:41;41.3870;2.1698", NULL, E_SUCCESS},
        {11, "87654321K;Jane;Doe;a@example.com;Street, 1;08001;01/01/2000", "INVALID_TYPE",
         E_INVALID_ENTRY_TYPE},
        {12, "person;44444444D;Ann;Lee;ann@example.com;Street, 1;08001;01/01/2000", NULL,
         E_INVALID_ENTRY_TYPE},
        {13, "", NULL, E_INVALID_ENTRY_TYPE},
    };
    for (const AddCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // EXPECT lets the remaining cases run after a mismatch; the trace above names the case by
        // its id.
        EXPECT_EQ(addLine(&data, c.line, c.type), c.expected);
    }
}

TEST_F(CompleteStore, FindsADeepCopyOfThePerson) {
    tCSVEntry person;
    // The record is set up before each lookup, as the operation fills a record that the caller
    // owns and frees.
    csv_initEntry(&person);

    ASSERT_EQ(api_findPerson(&data, "87654321K", &person), E_SUCCESS);

    EXPECT_EQ(fieldsOf(person), JOHN);
    csv_freeEntry(&person);
    // The caller's copy is gone; the store's is not.
    csv_initEntry(&person);
    ASSERT_EQ(api_findPerson(&data, "87654321K", &person), E_SUCCESS);
    EXPECT_EQ(fieldsOf(person), JOHN);
    csv_freeEntry(&person);
}

TEST_F(CompleteStore, LeavesTheRecordsEmptyWhenThePersonIsMissing) {
    tCSVEntry person;
    csv_initEntry(&person);
    tCSVData geoData;
    csv_init(&geoData);

    EXPECT_EQ(api_findPerson(&data, "00000000L", &person), E_PERSON_NOT_FOUND);
    EXPECT_EQ(api_getPersonGeolocation(&data, "00000000L", &geoData), E_PERSON_NOT_FOUND);
    // Geolocations alone do not make a person.
    ASSERT_EQ(addLine(&data, "GEOLOCATION;55555555E;15/10/2021;13:41;41.3870;2.1698"), E_SUCCESS);
    EXPECT_EQ(api_getPersonGeolocation(&data, "55555555E", &geoData), E_PERSON_NOT_FOUND);

    // None of the failed queries may have written to the caller's records, which is also why
    // nothing is freed here.
    EXPECT_EQ(person.type, nullptr);
    EXPECT_EQ(person.numFields, 0);
    EXPECT_EQ(geoData.entries, nullptr);
    EXPECT_EQ(geoData.count, 0);
}

TEST_F(CompleteStore, ListsOnlyThePersonsGeolocationsInOrder) {
    tCSVData geoData;
    csv_init(&geoData);

    ASSERT_EQ(api_getPersonGeolocation(&data, "87654321K", &geoData), E_SUCCESS);

    // An ASSERT, because the lines below index two entries and would read past a shorter list.
    ASSERT_EQ(geoData.count, 2);
    EXPECT_EQ(fieldsOf(geoData.entries[0]), JOHN_GEO_1);
    EXPECT_EQ(fieldsOf(geoData.entries[1]), JOHN_GEO_2);
    csv_free(&geoData);
}

TEST_F(CompleteStore, RemovesThePersonWithTheirGeolocations) {
    ASSERT_EQ(api_removePerson(&data, "87654321K"), E_SUCCESS);

    // Of two persons and three geolocations, Jane and her one geolocation remain.
    EXPECT_EQ(completeStore_numPersons(&data), 1);
    EXPECT_EQ(completeStore_numGeolocations(&data), 1);
    EXPECT_EQ(api_removePerson(&data, "87654321K"), E_PERSON_NOT_FOUND);
    // The person may come back, without the old geolocations.
    ASSERT_EQ(addLine(&data, JOHN), E_SUCCESS);
    tCSVData geoData;
    csv_init(&geoData);
    ASSERT_EQ(api_getPersonGeolocation(&data, "87654321K", &geoData), E_SUCCESS);
    // A stored person without geolocations gives success and an empty list, unlike an unknown
    // person.
    EXPECT_EQ(geoData.count, 0);
    csv_free(&geoData);
}

TEST_F(CompleteStore, FreeEmptiesAndInitStartsAfresh) {
    EXPECT_EQ(api_freeData(&data), E_SUCCESS);
    EXPECT_EQ(completeStore_numStores(), 0);
    // Adding to a freed record works without a new init. Success also shows that the old John is
    // gone, since he would have made this a duplicate.
    EXPECT_EQ(addLine(&data, JOHN), E_SUCCESS);

    // A record at a reused address starts empty after its init.
    ASSERT_EQ(api_initData(&data), E_SUCCESS);
    // John was added again just above, so a count of 0 shows that init discards what the record
    // held.
    EXPECT_EQ(completeStore_numPersons(&data), 0);
    EXPECT_EQ(addLine(&data, JOHN), E_SUCCESS);
}

TEST_F(CompleteStore, KeepsStoresOfDifferentRecordsApart) {
    tApiData other;
    ASSERT_EQ(api_initData(&other), E_SUCCESS);

    // John is already stored under the fixture's record, so success here means that duplicates are
    // judged within one record.
    EXPECT_EQ(addLine(&other, JOHN), E_SUCCESS);
    EXPECT_EQ(completeStore_numPersons(&data), 2);
    EXPECT_EQ(completeStore_numPersons(&other), 1);
    // The fixture calls api_freeData for its own record, so this one is freed here.
    api_freeData(&other);
}

}  // namespace
