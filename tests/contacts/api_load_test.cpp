/*
 * Drives api_loadData with files written to a temporary directory, while a recording store stands
 * behind the library and notes each call and entry it is given. A test sets the store's answers,
 * runs the loader, then compares the returned status with the recorded calls and entries. The
 * recording store is shared by all tests, so it is reset before each test and again before each
 * case of a loop. A wrapper around free logs released addresses, which one test matches against
 * the memory handed to the store.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "assert_text.h"
#include "recording_store.h"
#include "temp_dir.h"

/* ---------------------------------------------------------------------------
 * Release log
 *
 * This executable is linked with --wrap=free, so the library's calls to free
 * land here. While logging is on, each released address is noted in a fixed
 * array (no allocation inside free).
 * ------------------------------------------------------------------------ */

namespace {

// Only the first count addresses belong to the current log, so setting count to 0 is enough to
// start a new one.
struct {
    bool logging = false;
    const void* addresses[4096];
    size_t count = 0;
} released;

}  // namespace

extern "C" {
// The linker binds this name to the real free. Calling free by its own name from the wrapper would
// come straight back to the wrapper.
void __real_free(void* pointer);

void __wrap_free(void* pointer) {
    // NULL is left out because releasing it does nothing. Once the array is full, further
    // addresses are still released but no longer noted.
    if (released.logging && pointer != NULL && released.count < std::size(released.addresses)) {
        released.addresses[released.count++] = pointer;
    }
    __real_free(pointer);
}
}

/* ---------------------------------------------------------------------------
 * Fixture
 * ------------------------------------------------------------------------ */

namespace {

struct ExpectedEntry {
    const char* type;  // NULL: the entry has no type
    std::vector<std::string> fields;
};

// The size check must come first: it leaves this helper on a mismatch, so the loop never indexes
// past the end of expected. The calling test carries on after it.
void expectEntries(const std::vector<RecordedEntry>& actual,
                   const std::vector<ExpectedEntry>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Having no type is checked apart from the text, so an entry without a type cannot pass
        // for one whose type is empty.
        EXPECT_EQ(actual[i].hasType, expected[i].type != NULL);
        if (expected[i].type != NULL) {
            EXPECT_EQ(actual[i].type, expected[i].type);
        }
        EXPECT_EQ(actual[i].fields, expected[i].fields);
    }
}

// Open descriptors of this process; the iteration's own descriptor is
// counted every time, so two counts compare fairly.
size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        count++;
    }
    return count;
}

// GoogleTest builds a new fixture object for each test, so dir and data start fresh. The recording
// store lives outside the object and needs the explicit reset in SetUp.
class ApiLoadData : public testing::Test {
protected:
    void SetUp() override { recordingStore_reset(); }

    // A read-only view for checks. Tests that set answers go through recordingStore() instead.
    static const RecordingStore& store() { return recordingStore(); }

    TempDir dir;
    tApiData data;
};

}  // namespace

/* ---------------------------------------------------------------------------
 * Reset step
 * ------------------------------------------------------------------------ */

TEST_F(ApiLoadData, ResetFreesThenInitialisesBeforeReading) {
    std::string file = dir.write("data.csv", "A;1\n");

    EXPECT_EQ(api_loadData(&data, file.c_str(), true), E_SUCCESS);
    // Comparing the whole list fixes the order as well as the number of calls: the one line of the
    // file is added after both reset steps.
    EXPECT_EQ(store().calls, (std::vector<std::string>{"freeData", "initData", "addDataEntry"}));
}

TEST_F(ApiLoadData, WithoutResetOnlyAddsEntries) {
    std::string file = dir.write("data.csv", "A;1\nB;2\n");

    EXPECT_EQ(api_loadData(&data, file.c_str(), false), E_SUCCESS);
    EXPECT_EQ(store().calls, (std::vector<std::string>{"addDataEntry", "addDataEntry"}));
}

TEST_F(ApiLoadData, AnswersAFailingResetStepBeforeOpeningTheFile) {
    // The calls member tells how far the loader came before it stopped, which the status alone
    // would not show.
    struct Case {
        int id;
        tApiError freeAnswer;
        tApiError initAnswer;
        bool fileExists;
        tApiError expected;
        std::vector<std::string> calls;
    };
    // Cases 1 and 3 combine a failing reset step with a missing file: the step's answer wins, so
    // the reset runs before the file is opened. In case 5 both steps would fail, but initData is
    // never reached.
    const Case cases[] = {
        {1, E_NOT_IMPLEMENTED, E_SUCCESS, false, E_NOT_IMPLEMENTED, {"freeData"}},
        {2, E_NOT_IMPLEMENTED, E_SUCCESS, true, E_NOT_IMPLEMENTED, {"freeData"}},
        {3, E_SUCCESS, E_PERSON_NOT_FOUND, false, E_PERSON_NOT_FOUND, {"freeData", "initData"}},
        {4, E_SUCCESS, E_NOT_IMPLEMENTED, true, E_NOT_IMPLEMENTED, {"freeData", "initData"}},
        {5, E_NOT_IMPLEMENTED, E_NOT_IMPLEMENTED, true, E_NOT_IMPLEMENTED, {"freeData"}},
        // With the reset done, a missing file is only noticed afterwards.
        {6, E_SUCCESS, E_SUCCESS, false, E_FILE_NOT_FOUND, {"freeData", "initData"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        recordingStore_reset();
        recordingStore().freeAnswer = c.freeAnswer;
        recordingStore().initAnswer = c.initAnswer;
        // The missing file has a name of its own, since data.csv may still be there from an
        // earlier case.
        std::string file = c.fileExists ? dir.write("data.csv", "A;1\n") : dir.path("missing.csv");

        EXPECT_EQ(api_loadData(&data, file.c_str(), true), c.expected);
        EXPECT_EQ(store().calls, c.calls);
    }
}

/* ---------------------------------------------------------------------------
 * Files that give no entry
 * ------------------------------------------------------------------------ */

TEST_F(ApiLoadData, AnswersFileNotFoundForAMissingFile) {
    EXPECT_EQ(api_loadData(&data, dir.path("missing.csv").c_str(), false), E_FILE_NOT_FOUND);
    EXPECT_EQ(api_loadData(&data, "", false), E_FILE_NOT_FOUND);
    // Without a reset, a file that cannot be opened leaves the store untouched.
    EXPECT_TRUE(store().calls.empty());
}

TEST_F(ApiLoadData, AnswersSuccessForAnEmptyFileWithoutAdding) {
    std::string file = dir.write("empty.csv", "");

    // Reaching the end without reading a line counts as success. A file holding just a line end is
    // different: it hands on one entry without a type.
    EXPECT_EQ(api_loadData(&data, file.c_str(), false), E_SUCCESS);
    EXPECT_TRUE(store().calls.empty());
}

TEST_F(ApiLoadData, AnswersFileNotFoundWhenReadingFailsAndClosesTheFile) {
    // A directory opens for reading and then fails on the first read.
    size_t before = openDescriptors();

    // A failed read must not be taken for the end of the file, which would be answered with
    // E_SUCCESS.
    EXPECT_EQ(api_loadData(&data, dir.root().c_str(), false), E_FILE_NOT_FOUND);
    EXPECT_TRUE(store().calls.empty());
    // An equal count shows that the file is closed on the error path too.
    EXPECT_EQ(openDescriptors(), before);
}

/* ---------------------------------------------------------------------------
 * Lines handed on
 * ------------------------------------------------------------------------ */

TEST_F(ApiLoadData, HandsEachLineOnCutAtItsFirstLineEnd) {
    struct Case {
        int id;
        std::string content;
        std::vector<ExpectedEntry> expected;
    };
    // Only \n ends a line, but the line is then cut at its first \r. In case 4 the whole file is
    // therefore one line, and C;3 after the \r is lost. In case 11 an empty field makes the rest,
    // ";x;y", one last field. Case 12 needs its length of 15 because of the zero byte: "hidden" is
    // dropped, yet B;2 is still read.
    const Case cases[] = {
        {1,
         "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698\n",
         {{"GEOLOCATION", {"87654321K", "15/10/2021", "13:41", "41.3870", "2.1698"}}}},
        {2, "A;1\nB;2", {{"A", {"1"}}, {"B", {"2"}}}},
        {3, "A;1\r\nB;2\r\n", {{"A", {"1"}}, {"B", {"2"}}}},
        {4, "A;1;2\rC;3\n", {{"A", {"1", "2"}}}},
        {5, "A;1\r", {{"A", {"1"}}}},
        {6, "A;1\r\rB;2\r\n", {{"A", {"1"}}}},
        {7, "\n", {{NULL, {}}}},
        {8, "\r\n", {{NULL, {}}}},
        {9, "A;1\n\nB;2\n", {{"A", {"1"}}, {NULL, {}}, {"B", {"2"}}}},
        {10, "HELLO\n;a;b\n", {{"HELLO", {}}, {";a;b", {}}}},
        {11, "A;1;;x;y\n", {{"A", {"1", ";x;y"}}}},
        {12, std::string("A;1\0hidden\nB;2\n", 15), {{"A", {"1"}}, {"B", {"2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        recordingStore_reset();
        std::string file = dir.write("data.csv", c.content);

        EXPECT_EQ(api_loadData(&data, file.c_str(), false), E_SUCCESS);
        expectEntries(store().entries, c.expected);
    }
}

TEST_F(ApiLoadData, HandsLongLinesOnWhole) {
    struct Case {
        int id;
        // The line is two bytes longer than the field because of "T;", so 2044 gives a line of
        // 2046 bytes and 2045 one of 2047.
        size_t fieldLength;
    };
    // 2046 and 2047 bytes sat on either side of the old buffer's limit; the
    // longer ones would have reached the store in pieces.
    const Case cases[] = {{1, 2044}, {2, 2045}, {3, 4998}, {4, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        recordingStore_reset();
        std::string field(c.fieldLength, 'x');
        // The short second line shows that reading continues at the right place after the long
        // one.
        std::string file = dir.write("long.csv", "T;" + field + "\nB;2\n");

        EXPECT_EQ(api_loadData(&data, file.c_str(), false), E_SUCCESS);
        expectEntries(store().entries, {{"T", {field}}, {"B", {"2"}}});
    }
}

/* ---------------------------------------------------------------------------
 * The store's answers and the entries' release
 * ------------------------------------------------------------------------ */

TEST_F(ApiLoadData, ReturnsTheFirstFailingAnswerWithTheFileClosed) {
    // The store gives answer from its add number from onwards, counting from 1. The refused entry
    // is recorded as well, so from 2 leads to adds 2.
    struct Case {
        int id;
        tApiError answer;
        int from;
        size_t adds;
    };
    const Case cases[] = {
        {1, E_NOT_IMPLEMENTED, 1, 1},
        {2, E_INVALID_ENTRY_TYPE, 1, 1},
        {3, E_DUPLICATED_ENTRY, 2, 2},
        {4, E_INVALID_ENTRY_FORMAT, 3, 3},
    };
    // Four lines are more than any case should hand on, so a loader that went on after a failure
    // would record too many entries.
    std::string file = dir.write("data.csv", "A;1\nB;2\nC;3\nD;4\n");
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        recordingStore_reset();
        recordingStore().addAnswer = c.answer;
        recordingStore().addAnswerFrom = c.from;
        // Counted right before the call, so that a difference can only come from the loader.
        size_t before = openDescriptors();

        EXPECT_EQ(api_loadData(&data, file.c_str(), false), c.answer);
        EXPECT_EQ(store().entries.size(), c.adds);
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(ApiLoadData, ReleasesEveryEntryWhateverTheAnswer) {
    struct Case {
        int id;
        tApiError answer;
    };
    const Case cases[] = {{1, E_SUCCESS}, {2, E_NOT_IMPLEMENTED}, {3, E_DUPLICATED_ENTRY}};
    // The lines cover entries with fields, one with neither type nor fields, and one with a type
    // alone.
    std::string file = dir.write("data.csv", "PERSON;1;a\nPERSON;2;b\n\nHELLO\n");
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        recordingStore_reset();
        recordingStore().addAnswer = c.answer;
        released.count = 0;
        // Logging is on for the loader call only. Blocks released later by the checks could have
        // the same addresses and hide a missing release.
        released.logging = true;
        tApiError result = api_loadData(&data, file.c_str(), false);
        released.logging = false;

        EXPECT_EQ(result, c.answer);
        // An address may be reused by a later line, so each address must be
        // released at least as often as it was handed to the store.
        std::vector<const void*> handed;
        // The addresses are compared but never followed, because the memory behind them should be
        // gone by now.
        for (const RecordedEntry& entry : store().entries) {
            for (const void* field : entry.fieldAddresses) {
                handed.push_back(field);
            }
            // An entry without fields has no array, and the log never holds NULL, so searching for
            // it would fail.
            if (entry.fieldsAddress != nullptr) {
                handed.push_back(entry.fieldsAddress);
            }
            if (entry.typeAddress != nullptr) {
                handed.push_back(entry.typeAddress);
            }
        }
        // With nothing handed over, the loop below would pass without checking anything.
        ASSERT_FALSE(handed.empty());
        std::vector<const void*> log(released.addresses, released.addresses + released.count);
        for (const void* address : handed) {
            auto found = std::find(log.begin(), log.end(), address);
            EXPECT_NE(found, log.end()) << "not released: " << address;
            if (found != log.end()) {
                // Each release accounts for one hand-over. If an address was handed over twice but
                // released once, the second search finds nothing and the test fails.
                log.erase(found);
            }
        }
    }
}

/* ---------------------------------------------------------------------------
 * Stops
 * ------------------------------------------------------------------------ */

TEST(ApiLoadDataDeathTest, StopsOnBrokenPreconditionsInOrder) {
    tApiData data;
    // EXPECT_DEATH runs the call in a child process, so the failed assertion does not end the test
    // program.
    EXPECT_DEATH(api_loadData(NULL, "data.csv", false), assertionFailed("data != NULL"));
    // With both pointers NULL the message names data, which shows that data is checked first.
    EXPECT_DEATH(api_loadData(NULL, NULL, true), assertionFailed("data != NULL"));
    EXPECT_DEATH(api_loadData(&data, NULL, false), assertionFailed("filename != NULL"));
    EXPECT_DEATH(api_loadData(&data, NULL, true), assertionFailed("filename != NULL"));
}
