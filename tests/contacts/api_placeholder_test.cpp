// The library's own placeholder store, as shipped; these tests fail once a
// learner links a store of their own (CTest label "placeholders").

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api.h"
#include "temp_dir.h"

// The NULL calls show that the placeholders answer without needing a valid pointer.
TEST(ApiStore, AnswersNotImplementedForAnyArguments) {
    tApiData data;
    tCSVEntry entry;
    // csv_parseEntry stops on an entry that is not empty, so a fresh record has to be initialised
    // first.
    csv_initEntry(&entry);
    csv_parseEntry(&entry, "PERSON;87654321K;John;Smith", NULL);
    tCSVData geoData;
    csv_init(&geoData);

    EXPECT_EQ(api_initData(&data), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_initData(NULL), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_addDataEntry(&data, entry), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_addDataEntry(NULL, entry), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_findPerson(&data, "87654321K", &entry), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_findPerson(NULL, NULL, NULL), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_getPersonGeolocation(&data, "87654321K", &geoData), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_getPersonGeolocation(NULL, NULL, NULL), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_removePerson(&data, "87654321K"), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_removePerson(NULL, NULL), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_freeData(&data), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_freeData(NULL), E_NOT_IMPLEMENTED);

    // The test still owns the entry's memory after passing it to api_addDataEntry, and releases it
    // once. geoData was never filled, so it holds nothing to release.
    csv_freeEntry(&entry);
}

// Addresses and texts are both compared: equal addresses show that nothing was replaced, equal
// texts that nothing was overwritten in place.
TEST(ApiStore, LeavesTheResultRecordsAsTheyWere) {
    tApiData data;

    // Filled records show that nothing was cleared or replaced.
    tCSVEntry person;
    csv_initEntry(&person);
    csv_parseEntry(&person, "PERSON;87654321K;John", NULL);
    // This copies the pointers, not the texts behind them. It serves for comparison only and must
    // not be freed, or the same memory would be released twice.
    tCSVEntry personBefore = person;
    // Kept separately because personBefore.fields is the same array: a swapped element would
    // change in both records and go unnoticed.
    char* firstField = person.fields[0];

    tCSVData geoData;
    csv_init(&geoData);
    csv_parse(&geoData, "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n", NULL);
    tCSVData geoBefore = geoData;

    EXPECT_EQ(api_findPerson(&data, "87654321K", &person), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_getPersonGeolocation(&data, "87654321K", &geoData), E_NOT_IMPLEMENTED);

    EXPECT_EQ(person.numFields, personBefore.numFields);
    EXPECT_EQ(person.type, personBefore.type);
    EXPECT_EQ(person.fields, personBefore.fields);
    EXPECT_EQ(person.fields[0], firstField);
    EXPECT_STREQ(person.type, "PERSON");
    EXPECT_STREQ(person.fields[0], "87654321K");
    EXPECT_EQ(geoData.entries, geoBefore.entries);
    EXPECT_EQ(geoData.count, 1);
    EXPECT_TRUE(geoData.isValid);
    EXPECT_STREQ(geoData.entries[0].type, "GEOLOCATION");

    // The callers' usual way: empty records stay empty.
    tCSVEntry emptyPerson;
    csv_initEntry(&emptyPerson);
    tCSVData emptyGeo;
    csv_init(&emptyGeo);
    // Empty records hold no memory, so unlike the filled ones they are not freed at the end.
    EXPECT_EQ(api_findPerson(&data, "87654321K", &emptyPerson), E_NOT_IMPLEMENTED);
    EXPECT_EQ(api_getPersonGeolocation(&data, "87654321K", &emptyGeo), E_NOT_IMPLEMENTED);
    EXPECT_EQ(emptyPerson.numFields, 0);
    EXPECT_EQ(emptyPerson.type, nullptr);
    EXPECT_EQ(emptyPerson.fields, nullptr);
    EXPECT_EQ(emptyGeo.entries, nullptr);
    EXPECT_EQ(emptyGeo.count, 0);
    EXPECT_FALSE(emptyGeo.isValid);

    csv_freeEntry(&person);
    csv_free(&geoData);
}

TEST(ApiLoadDataPlaceholders, AnswersWhatThePlaceholderStoreGives) {
    enum class File { Missing, Empty, OneLine, EmptyLine, Directory };
    struct Case {
        int id;
        bool reset;
        File file;
        tApiError expected;
    };
    // Cases 6 and 8 differ by a single line end. The empty file has no line, so the store is never
    // asked and loading succeeds, while the blank line is an entry and brings back the store's
    // answer.
    const Case cases[] = {
        // The reset step fails first, so whether the file exists never matters.
        {1, true, File::Missing, E_NOT_IMPLEMENTED},
        {2, true, File::OneLine, E_NOT_IMPLEMENTED},
        {3, true, File::Empty, E_NOT_IMPLEMENTED},
        {4, false, File::Missing, E_FILE_NOT_FOUND},
        {5, false, File::Directory, E_FILE_NOT_FOUND},
        {6, false, File::Empty, E_SUCCESS},
        {7, false, File::OneLine, E_NOT_IMPLEMENTED},
        {8, false, File::EmptyLine, E_NOT_IMPLEMENTED},
    };
    // One directory serves all cases. Each kind of file has its own name, so missing.csv never
    // comes into being.
    TempDir dir;
    tApiData data;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        std::string file;
        switch (c.file) {
        case File::Missing:
            file = dir.path("missing.csv");
            break;
        case File::Empty:
            file = dir.write("empty.csv", "");
            break;
        case File::OneLine:
            file = dir.write("one.csv", "PERSON;87654321K;John\n");
            break;
        case File::EmptyLine:
            file = dir.write("blank.csv", "\n");
            break;
        case File::Directory:
            // The directory can be opened but not read, which the loader answers like a missing
            // file.
            file = dir.root();
            break;
        }
        EXPECT_EQ(api_loadData(&data, file.c_str(), c.reset), c.expected);
    }
}
