/*
 * Tests the CSV library from single lines up to whole texts: parsing, growth, release,
 * conversions, printing and the assertions that stop on misuse. Records follow a fixed cycle of
 * init, parse and free, and two small owner classes keep to it for most tests. Wrappers around
 * malloc, calloc and realloc pass calls through, but can log the sizes asked of realloc or make
 * one chosen allocation fail. Misuse and failed allocations are run as death tests, which expect
 * the text of the assertion that fired.
 */
#include "csv.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "assert_text.h"

/* ---------------------------------------------------------------------------
 * Allocation failure injection
 *
 * This executable is linked with --wrap for malloc, calloc and realloc, so the
 * library's calls land here. Nothing changes until a death test arms a
 * failure: then the n-th allocation from then on, of whichever kind, answers
 * NULL.
 * ------------------------------------------------------------------------ */

namespace {

struct {
    bool armed = false;
    int callsLeft = 0;
} failure;

// The sizes asked of realloc while recording: the arrays grow through it.
// Fixed storage, since the wrappers must not allocate themselves.
struct {
    bool recording = false;
    size_t sizes[64];
    int count = 0;
} reallocs;

// Counts from 1, so failAllocation(1) makes the very next allocation fail. The death cases call it
// inside the child process, so the test program itself is never armed.
void failAllocation(int nth) {
    failure.armed = true;
    failure.callsLeft = nth;
}

bool shouldFail() {
    // The countdown moves only while armed. With nth 3 it goes to 2 and 1, letting two allocations
    // through, and reaches 0 on the third, which fails.
    if (!failure.armed || --failure.callsLeft > 0) {
        return false;
    }
    // Disarming limits the failure to one allocation; whatever is allocated afterwards succeeds
    // again.
    failure.armed = false;
    return true;
}

}  // namespace

extern "C" {
// The linker binds the __real_ names to the original functions. Calling malloc by its own name
// from the wrapper would lead back into the wrapper.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);

void* __wrap_malloc(size_t size) {
    return shouldFail() ? NULL : __real_malloc(size);
}

void* __wrap_calloc(size_t count, size_t size) {
    return shouldFail() ? NULL : __real_calloc(count, size);
}

void* __wrap_realloc(void* pointer, size_t size) {
    // The size is noted before the outcome is known, so a request that is made to fail is logged
    // too. Requests beyond the 64th are served but not logged.
    if (reallocs.recording && reallocs.count < 64) {
        reallocs.sizes[reallocs.count++] = size;
    }
    return shouldFail() ? NULL : __real_realloc(pointer, size);
}
}

/* ---------------------------------------------------------------------------
 * Fixtures
 * ------------------------------------------------------------------------ */

namespace {

// What an entry must hold; a null type means the entry has none.
struct ExpectedEntry {
    const char* type;
    std::vector<std::string> fields;
};

// A failed ASSERT leaves only this helper. The count is compared before the loop, so
// expected.fields is never read past its end.
void expectEntry(const tCSVEntry& entry, const ExpectedEntry& expected) {
    if (expected.type == NULL) {
        EXPECT_EQ(entry.type, nullptr);
    } else {
        ASSERT_NE(entry.type, nullptr);
        EXPECT_STREQ(entry.type, expected.type);
    }
    ASSERT_EQ(entry.numFields, static_cast<int>(expected.fields.size()));
    if (expected.fields.empty()) {
        // An entry without fields must have no array at all, rather than an allocated one of
        // length zero.
        EXPECT_EQ(entry.fields, nullptr);
    }
    for (int i = 0; i < entry.numFields; i++) {
        ASSERT_NE(entry.fields[i], nullptr) << "field " << i;
        EXPECT_EQ(std::string(entry.fields[i]), expected.fields[i]) << "field " << i;
    }
}

// An entry parsed from one line and released at the end of the test.
class ParsedEntry {
public:
    // Without a type, the first part of the line becomes the type. With one, the whole line is
    // split into fields.
    ParsedEntry(const char* line, const char* type = NULL) {
        csv_initEntry(&entry);
        csv_parseEntry(&entry, line, type);
    }
    ~ParsedEntry() { csv_freeEntry(&entry); }
    // A copy would share the same pointers, and both destructors would release them.
    ParsedEntry(const ParsedEntry&) = delete;
    ParsedEntry& operator=(const ParsedEntry&) = delete;

    tCSVEntry entry;
};

// A text record, empty at the start and released at the end of the test.
class TextRecord {
public:
    // A fresh record is not valid yet; csv_parse is what sets the flag.
    TextRecord() { csv_init(&data); }
    ~TextRecord() { csv_free(&data); }
    // Not copyable for the same reason as ParsedEntry: the entries would be released twice.
    TextRecord(const TextRecord&) = delete;
    TextRecord& operator=(const TextRecord&) = delete;

    tCSVData data;
};

// Five fields follow the type, so the positions run from 0 to 4 and the last number is at position
// 4.
const char* const GEOLOCATION = "GEOLOCATION;87654321K;15/10/2021;13:41;41.3870;2.1698";

}  // namespace

/* ---------------------------------------------------------------------------
 * Entry parsing
 * ------------------------------------------------------------------------ */

TEST(CsvParseEntry, SplitsLinesAsTheRecordFormatSays) {
    struct Case {
        int id;
        const char* line;
        const char* type;
        ExpectedEntry expected;
    };
    // A separator at the start of the remaining text makes all of it one last part. In case 5,
    // ";b;c" is left after "a" and stays whole; in case 10 even the type is ";a;b". A single
    // separator at the end adds no empty field, as case 4 shows. Line ends, spaces and quotes are
    // ordinary characters here, so case 18 splits inside the quotes.
    const Case cases[] = {
        {1,
         GEOLOCATION,
         NULL,
         {"GEOLOCATION", {"87654321K", "15/10/2021", "13:41", "41.3870", "2.1698"}}},
        {2,
         "87654321K;15/10/2021;13:41;41.3870;2.1698;x;y",
         "INVALID_TYPE",
         {"INVALID_TYPE", {"87654321K", "15/10/2021", "13:41", "41.3870", "2.1698", "x", "y"}}},
        {3, "PERSON;", NULL, {"PERSON", {}}},
        {4, "PERSON;a;", NULL, {"PERSON", {"a"}}},
        {5, "PERSON;a;;b;c", NULL, {"PERSON", {"a", ";b;c"}}},
        {6, "", NULL, {NULL, {}}},
        {7, "", "T", {"T", {}}},
        {8, ";a;b", "T", {"T", {";a;b"}}},
        {9, "HELLO", NULL, {"HELLO", {}}},
        {10, ";a;b", NULL, {";a;b", {}}},
        {11, ";", NULL, {";", {}}},
        {12, "A;;", NULL, {"A", {";"}}},
        {13, "A;b", "T", {"T", {"A", "b"}}},
        {14, "A", "T", {"T", {"A"}}},
        {15, "A;b;c;", "T", {"T", {"A", "b", "c"}}},
        {16, "A;b;c\r", NULL, {"A", {"b", "c\r"}}},
        {17, " A ; b c ;\td\t", NULL, {" A ", {" b c ", "\td\t"}}},
        {18, "A;\"b;c\"", NULL, {"A", {"\"b", "c\""}}},
        {19, "A;b", "", {"", {"A", "b"}}},
        {20, "A;b\nC;d", NULL, {"A", {"b\nC", "d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        ParsedEntry parsed(c.line, c.type);
        expectEntry(parsed.entry, c.expected);
    }
}

TEST(CsvParseEntry, KeepsPrivateCopiesOfTypeAndFields) {
    char line[] = "A;b;c";
    char type[] = "T";
    ParsedEntry parsed(line, type);

    // Index 2 is the "b". An entry that pointed into the caller's texts would now show X, Y and Z
    // instead of the parsed values.
    line[0] = 'X';
    line[2] = 'Y';
    type[0] = 'Z';

    EXPECT_NE(parsed.entry.type, type);
    expectEntry(parsed.entry, {"T", {"A", "b", "c"}});
}

TEST(CsvParseEntry, ParsesAgainAfterFree) {
    tCSVEntry entry;
    csv_initEntry(&entry);
    csv_parseEntry(&entry, "A;b", NULL);
    csv_freeEntry(&entry);
    // No second init is needed: csv_freeEntry leaves the entry in the empty state that
    // csv_parseEntry requires.
    csv_parseEntry(&entry, "C;d;e", NULL);
    expectEntry(entry, {"C", {"d", "e"}});
    csv_freeEntry(&entry);
}

TEST(CsvParseEntry, KeepsAFieldLongerThanAnyBufferWhole) {
    std::string field(100000, 'x');
    // The field after the long one shows that splitting goes on correctly behind it.
    std::string line = "T;" + field + ";end";
    ParsedEntry parsed(line.c_str());
    expectEntry(parsed.entry, {"T", {field, "end"}});
}

/* ---------------------------------------------------------------------------
 * Text parsing and growth
 * ------------------------------------------------------------------------ */

TEST(CsvParse, SplitsTextsIntoEntries) {
    struct Case {
        int id;
        const char* text;
        const char* type;
        std::vector<ExpectedEntry> expected;
    };
    // Texts are split at \n only, so in case 2 the \r stays in the field. A line end at the start
    // of the remaining text works like a leading separator in a line: the rest becomes one entry.
    // In case 5, "\nB;2\nC;3\n" is left after the first line and is split at its semicolons alone,
    // giving the type "\nB" and the fields "2\nC" and "3\n".
    const Case cases[] = {
        {1, "A;1\nB;2\n", NULL, {{"A", {"1"}}, {"B", {"2"}}}},
        {2, "A;1\r\nB;2\r\n", NULL, {{"A", {"1\r"}}, {"B", {"2\r"}}}},
        {3, "A;1\nB;2", NULL, {{"A", {"1"}}, {"B", {"2"}}}},
        {4, "A;1\n\nB;2", NULL, {{"A", {"1"}}, {"\nB", {"2"}}}},
        {5, "A;1\n\nB;2\nC;3\n", NULL, {{"A", {"1"}}, {"\nB", {"2\nC", "3\n"}}}},
        {6, "", NULL, {}},
        {7, "\n", NULL, {{"\n", {}}}},
        {8, "\nA;1", NULL, {{"\nA", {"1"}}}},
        {9, "A;1\n\n", NULL, {{"A", {"1"}}, {"\n", {}}}},
        {10, "a;b\nc\n", "T", {{"T", {"a", "b"}}, {"T", {"c"}}}},
        {11, "a\n\n", "T", {{"T", {"a"}}, {"T", {"\n"}}}},
        {12, "HELLO\nA;1;2;3", NULL, {{"HELLO", {}}, {"A", {"1", "2", "3"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        TextRecord record;
        csv_parse(&record.data, c.text, c.type);

        // Valid means that a text was parsed, not that it had entries, so this also holds for the
        // case without any.
        EXPECT_TRUE(record.data.isValid);
        ASSERT_EQ(record.data.count, static_cast<int>(c.expected.size()));
        if (c.expected.empty()) {
            EXPECT_EQ(record.data.entries, nullptr);
        }
        for (int i = 0; i < record.data.count; i++) {
            SCOPED_TRACE("entry " + std::to_string(i));
            expectEntry(record.data.entries[i], c.expected[i]);
        }
    }
}

TEST(CsvParse, ParsesAgainAfterFree) {
    TextRecord record;
    csv_parse(&record.data, "A;1\nB;2\n", NULL);
    // csv_free has to clear the count, the entries and the valid flag, because csv_parse stops if
    // any of them is still set.
    csv_free(&record.data);
    csv_parse(&record.data, "C;3", NULL);

    EXPECT_TRUE(record.data.isValid);
    ASSERT_EQ(record.data.count, 1);
    expectEntry(record.data.entries[0], {"C", {"3"}});
}

TEST(CsvParse, HandlesManyLinesOfAText) {
    std::string text;
    for (int i = 0; i < 10000; i++) {
        text += "PERSON;" + std::to_string(i) + ";x\n";
    }
    TextRecord record;
    csv_parse(&record.data, text.c_str(), NULL);

    ASSERT_EQ(record.data.count, 10000);
    // The array grows 10000 times, so the first entry shows that early elements survive the moves
    // and the last that growth reached the end.
    expectEntry(record.data.entries[0], {"PERSON", {"0", "x"}});
    expectEntry(record.data.entries[9999], {"PERSON", {"9999", "x"}});
}

// The arrays hold exactly their elements: every addition asks for one
// element more, never a reserve.
TEST(CsvGrowth, ArraysGrowByExactlyOneElement) {
    std::vector<size_t> sizes;
    // Runs one call and keeps the sizes it asked of realloc. They are copied only after recording
    // is off, so the copying cannot add to the log.
    auto record = [&](auto call) {
        reallocs.count = 0;
        reallocs.recording = true;
        call();
        reallocs.recording = false;
        sizes.assign(reallocs.sizes, reallocs.sizes + reallocs.count);
    };

    tCSVEntry entry;
    csv_initEntry(&entry);
    record([&] { csv_parseEntry(&entry, "T;a;b;c", NULL); });
    // Three fields mean three requests, for one, two and three pointers: 8, 16 and 24 bytes where
    // a pointer takes 8.
    EXPECT_EQ(sizes, (std::vector<size_t>{sizeof(char*), 2 * sizeof(char*), 3 * sizeof(char*)}));
    ASSERT_EQ(entry.numFields, 3);
    EXPECT_STREQ(entry.fields[2], "c");
    csv_freeEntry(&entry);

    // Each line's entry has one field and no further reallocation of its own.
    tCSVData data;
    csv_init(&data);
    record([&] { csv_parse(&data, "A;1\nB;2\nC;3\n", NULL); });
    const size_t entrySize = sizeof(tCSVEntry);
    const size_t fieldSize = sizeof(char*);
    // The order shows that room for an entry is made before its line is parsed: the entry array
    // grows first, then that entry's own field array.
    EXPECT_EQ(sizes, (std::vector<size_t>{entrySize, fieldSize, 2 * entrySize, fieldSize,
                                          3 * entrySize, fieldSize}));
    ASSERT_EQ(data.count, 3);
    EXPECT_STREQ(data.entries[2].type, "C");
    csv_free(&data);
}

TEST(CsvAddStrEntry, AppendsWithoutChangingValidity) {
    TextRecord record;
    // Appending works on a record that was never parsed, but does not make it valid.
    csv_addStrEntry(&record.data, "A;1", NULL);
    EXPECT_FALSE(record.data.isValid);
    csv_addStrEntry(&record.data, "x;y", "T");
    EXPECT_FALSE(record.data.isValid);

    ASSERT_EQ(record.data.count, 2);
    expectEntry(record.data.entries[0], {"A", {"1"}});
    expectEntry(record.data.entries[1], {"T", {"x", "y"}});

    TextRecord parsed;
    csv_parse(&parsed.data, "A;1", NULL);
    // On a parsed record the flag stays true. A text without content still appends an entry here,
    // whereas csv_parse makes none from it.
    csv_addStrEntry(&parsed.data, "", NULL);
    EXPECT_TRUE(parsed.data.isValid);
    ASSERT_EQ(parsed.data.count, 2);
    expectEntry(parsed.data.entries[1], {NULL, {}});
}

/* ---------------------------------------------------------------------------
 * Init, free and readers
 * ------------------------------------------------------------------------ */

TEST(CsvInit, MakesRecordsEmpty) {
    tCSVData data;
    // Filling the record with non-zero bytes exposes any member that csv_init does not set; fresh
    // stack memory might be zero by chance.
    memset(&data, 0xAB, sizeof(data));
    csv_init(&data);
    EXPECT_EQ(data.entries, nullptr);
    EXPECT_EQ(data.count, 0);
    EXPECT_FALSE(data.isValid);

    tCSVEntry entry;
    memset(&entry, 0xAB, sizeof(entry));
    csv_initEntry(&entry);
    expectEntry(entry, {NULL, {}});
}

TEST(CsvFree, LeavesRecordsEmptyAndIsHarmlessTwice) {
    tCSVEntry entry;
    csv_initEntry(&entry);
    // Freeing an entry that was initialised but never filled is allowed.
    csv_freeEntry(&entry);
    expectEntry(entry, {NULL, {}});

    csv_parseEntry(&entry, GEOLOCATION, NULL);
    csv_freeEntry(&entry);
    expectEntry(entry, {NULL, {}});
    // The second call works only because the first one reset the pointers and the count; otherwise
    // the same memory would be released again.
    csv_freeEntry(&entry);
    expectEntry(entry, {NULL, {}});

    tCSVData data;
    csv_init(&data);
    csv_free(&data);
    EXPECT_EQ(data.entries, nullptr);
    EXPECT_EQ(data.count, 0);
    EXPECT_FALSE(data.isValid);

    // The freed record is used again without another csv_init.
    csv_parse(&data, "A;1\nB;2", NULL);
    csv_free(&data);
    EXPECT_EQ(data.entries, nullptr);
    EXPECT_EQ(data.count, 0);
    EXPECT_FALSE(data.isValid);
    csv_free(&data);
    EXPECT_FALSE(data.isValid);
}

TEST(CsvFree, ReleasesAnEntryWithATypeButNoFields) {
    tCSVEntry entry;
    csv_initEntry(&entry);
    // With a given type and nothing to split, the type is set while the field array stays NULL,
    // and csv_freeEntry has to cope with that mix.
    csv_parseEntry(&entry, "", "T");
    csv_freeEntry(&entry);
    expectEntry(entry, {NULL, {}});
}

TEST(CsvReaders, AnswerTheRecordsOwnMembers) {
    TextRecord record;
    EXPECT_FALSE(csv_isValid(record.data));
    EXPECT_EQ(csv_numEntries(record.data), 0);

    csv_parse(&record.data, "A;1;2\nB\n", NULL);
    EXPECT_TRUE(csv_isValid(record.data));
    EXPECT_EQ(csv_numEntries(record.data), 2);

    // The result points into the record's own array. It belongs to the record, and adding an entry
    // may move the array and leave the pointer dangling.
    tCSVEntry* first = csv_getEntry(record.data, 0);
    tCSVEntry* second = csv_getEntry(record.data, 1);
    EXPECT_EQ(first, &record.data.entries[0]);
    EXPECT_EQ(second, &record.data.entries[1]);
    // The same address, not a copy, so the caller must not free it.
    EXPECT_EQ(csv_getType(first), first->type);
    EXPECT_STREQ(csv_getType(first), "A");
    EXPECT_EQ(csv_numFields(*first), 2);
    EXPECT_EQ(csv_numFields(*second), 0);

    ParsedEntry untyped("");
    EXPECT_EQ(csv_getType(&untyped.entry), nullptr);
}

/* ---------------------------------------------------------------------------
 * Conversions
 * ------------------------------------------------------------------------ */

TEST(CsvGetAsInteger, ReadsTheLeadingDecimalInteger) {
    struct Case {
        int id;
        const char* field;
        int expected;
    };
    // Reading stops at the first character that does not fit, so "13:41" gives 13. The base is
    // always ten: "08001" is not octal, and "0x1F" ends after its 0. Text without digits gives 0,
    // just as a real zero would. Values beyond the int range are held at its limits, as in cases
    // 10 and 11.
    const Case cases[] = {
        {1, "08001", 8001},
        {2, "13:41", 13},
        {3, "John", 0},
        {4, "-", 0},
        {5, "  -42x", -42},
        {6, "+7", 7},
        {7, "15/10/2021", 15},
        {8, "0x1F", 0},
        {9, "2147483647", INT_MAX},
        {10, "99999999999", INT_MAX},
        {11, "-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // Giving the type "T" makes the whole text field 0.
        ParsedEntry parsed(c.field, "T");
        EXPECT_EQ(csv_getAsInteger(parsed.entry, 0), c.expected);
    }
}

TEST(CsvGetAsInteger, ReadsTheFieldAtThePosition) {
    ParsedEntry parsed("PERSON;12;34;56");
    // Positions count the fields without the type, so 0 is "12" and not "PERSON".
    EXPECT_EQ(csv_getAsInteger(parsed.entry, 0), 12);
    EXPECT_EQ(csv_getAsInteger(parsed.entry, 2), 56);
}

TEST(CsvGetAsReal, ReadsTheFieldNarrowedToFloat) {
    struct Case {
        int id;
        const char* field;
        float expected;
    };
    // The expected values are doubles narrowed to float, like the results, so they can be compared
    // exactly. Exponents are read, as in case 3, and text without a number gives 0.
    const Case cases[] = {
        {1, "41.3870", static_cast<float>(41.387)},
        {2, "2.1698", static_cast<float>(2.1698)},
        {3, "-3.5e2", -350.0f},
        {4, "13:41", 13.0f},
        {5, "John", 0.0f},
        {6, ".", 0.0f},
        {7, " 7", 7.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        ParsedEntry parsed(c.field, "T");
        EXPECT_EQ(csv_getAsReal(parsed.entry, 0), c.expected);
    }
    ParsedEntry geolocation(GEOLOCATION);
    EXPECT_EQ(csv_getAsReal(geolocation.entry, 4), static_cast<float>(2.1698));
}

TEST(CsvGetAsString, ZeroFillsTheBufferAndCutsToFit) {
    struct Case {
        int id;
        // The length counts the closing zero byte, so at most length - 1 characters of the field
        // are copied.
        int length;
        std::string expected;  // all `length` bytes
    };
    // The nine characters of "87654321K" need a length of 10. With 9 the K is cut off, with 4 only
    // "876" is left, and with 14 the last five bytes are zero. The explicit sizes keep the zero
    // bytes in the expected strings.
    const Case cases[] = {
        {1, 4, std::string("876\0", 4)},
        {2, 1, std::string("\0", 1)},
        {3, 9, std::string("87654321\0", 9)},
        {4, 10, std::string("87654321K\0", 10)},
        {5, 14, std::string("87654321K\0\0\0\0\0", 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        ParsedEntry parsed("PERSON;87654321K");
        char buffer[32];
        // The buffer is larger than any length used. Its x filling shows both a byte that should
        // have been zeroed and one written past the end.
        memset(buffer, 'x', sizeof(buffer));
        csv_getAsString(parsed.entry, 0, buffer, c.length);

        EXPECT_EQ(std::string(buffer, c.length), c.expected);
        EXPECT_EQ(buffer[c.length], 'x') << "wrote past the given length";
    }
}

/* ---------------------------------------------------------------------------
 * Dumps
 * ------------------------------------------------------------------------ */

TEST(CsvPrint, DumpsEveryEntryInTheFixedLayout) {
    TextRecord record;
    csv_parse(&record.data, "A;1;two\nB\n", NULL);
    // Adds an entry without a type, for which the dump prints "(none)".
    csv_addStrEntry(&record.data, "", NULL);

    // Each capture has to be ended by GetCapturedStdout before another one starts.
    testing::internal::CaptureStdout();
    csv_print(record.data);
    std::string output = testing::internal::GetCapturedStdout();

    // Every entry ends with a rule and starts with one, so two rules meet between neighbours.
    // Entries and fields are numbered from 0.
    EXPECT_EQ(output,
              "===============\n"
              "Entry 0: A\n"
              "===============\n"
              "\tNum Fields: 2\n"
              "\tField 0: 1\n"
              "\tField 1: two\n"
              "===============\n"
              "===============\n"
              "Entry 1: B\n"
              "===============\n"
              "\tNum Fields: 0\n"
              "===============\n"
              "===============\n"
              "Entry 2: (none)\n"
              "===============\n"
              "\tNum Fields: 0\n"
              "===============\n");
}

TEST(CsvPrint, PrintsNothingForAnEmptyRecord) {
    TextRecord record;
    testing::internal::CaptureStdout();
    csv_print(record.data);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(CsvPrintEntry, CutsLongFieldsTo511Bytes) {
    // Of the 600 bytes 511 are printed and 89 dropped, and the next field still starts on its own
    // line.
    std::string longField(600, 'y');
    std::string line = "T;" + longField + ";z";
    ParsedEntry parsed(line.c_str());

    testing::internal::CaptureStdout();
    // Called directly, this prints neither the rules nor the entry heading, which csv_print adds
    // around it.
    csv_printEntry(parsed.entry);
    std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(output,
              "\tNum Fields: 2\n"
              "\tField 0: " +
                  std::string(511, 'y') +
                  "\n"
                  "\tField 1: z\n");
}

/* ---------------------------------------------------------------------------
 * Stops
 * ------------------------------------------------------------------------ */

namespace {

struct DeathCase {
    int id;
    std::function<void()> call;
    // The assertion's condition exactly as written in the library, so renaming a variable there
    // means changing the text here.
    const char* expression;
};

void expectDeaths(const std::vector<DeathCase>& cases) {
    for (const DeathCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // The call runs in a child process. Its changes to records, and an armed allocation
        // failure, are lost with that process and cannot affect later cases.
        EXPECT_DEATH(c.call(), assertionFailed(c.expression));
    }
}

}  // namespace

TEST(CsvDeathTest, StopsOnBrokenPreconditions) {
    // Several cases break more than one condition, to fix the order of the checks. In case 2 both
    // pointers are NULL and data is named; in case 5 the record is filled and valid, but the count
    // is checked first.
    expectDeaths({
        {1, [] { csv_addStrEntry(NULL, "A;1", NULL); }, "data != NULL"},
        {2, [] { csv_addStrEntry(NULL, NULL, NULL); }, "data != NULL"},
        {3,
         [] {
             tCSVData data;
             csv_init(&data);
             csv_addStrEntry(&data, NULL, "T");
         },
         "entry != NULL"},
        {4,
         [] {
             tCSVData data;
             csv_init(&data);
             // Appending raises the count but leaves the record not valid, so the count is what
             // stops the parse.
             csv_addStrEntry(&data, "A;1", NULL);
             csv_parse(&data, "B;2", NULL);
         },
         "data->count == 0"},
        {5,
         [] {
             tCSVData data;
             csv_init(&data);
             csv_parse(&data, "A;1", NULL);
             csv_parse(&data, "B;2", NULL);
         },
         "data->count == 0"},
        {6,
         [] {
             static tCSVEntry stray;
             tCSVData data;
             csv_init(&data);
             // The count is still 0 while the other two members are set, which shows that entries
             // is checked before isValid.
             data.entries = &stray;
             data.isValid = true;
             csv_parse(&data, "B;2", NULL);
         },
         "data->entries == NULL"},
        {7,
         [] {
             tCSVData data;
             csv_init(&data);
             // Parsing a text without entries leaves the count at 0 and the array NULL, so only
             // the valid flag can stop the second parse.
             csv_parse(&data, "", NULL);
             csv_parse(&data, "B;2", NULL);
         },
         "!data->isValid"},
        {8,
         [] {
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "A;1", NULL);
             csv_parseEntry(&entry, "B;2", NULL);
         },
         "entry->numFields == 0"},
        {9,
         [] {
             static char* stray[1];
             tCSVEntry entry;
             csv_initEntry(&entry);
             // The count stays 0, so the first check passes and the one on the array has to stop
             // the call.
             entry.fields = stray;
             csv_parseEntry(&entry, "B;2", NULL);
         },
         "entry->fields == NULL"},
    });
}

TEST(CsvDeathTest, StopsOnAPositionOutsideTheRecord) {
    // Static, so that the lambdas can use it without capturing it.
    static tCSVEntry entry;
    csv_initEntry(&entry);
    csv_parseEntry(&entry, "T;a;b", NULL);
    static tCSVData data;
    csv_init(&data);
    csv_parse(&data, "A;1\nB;2", NULL);

    char buffer[8];
    // The entry has two fields and the text two entries, so 2 is the first position past the end
    // in both. A length has to leave room for at least the closing zero byte.
    expectDeaths({
        {1, [] { csv_getAsInteger(entry, -1); }, "position >= 0"},
        {2, [] { csv_getAsInteger(entry, 2); }, "position < entry.numFields"},
        {3, [] { csv_getAsReal(entry, -1); }, "position >= 0"},
        {4, [] { csv_getAsReal(entry, 2); }, "position < entry.numFields"},
        {5, [&] { csv_getAsString(entry, -1, buffer, 8); }, "position >= 0"},
        {6, [&] { csv_getAsString(entry, 2, buffer, 8); }, "position < entry.numFields"},
        {7, [&] { csv_getAsString(entry, 0, buffer, 0); }, "length >= 1"},
        {8, [&] { csv_getAsString(entry, 0, buffer, -5); }, "length >= 1"},
        {9, [] { csv_getEntry(data, -1); }, "position >= 0"},
        {10, [] { csv_getEntry(data, 2); }, "position < data.count"},
        {11,
         [] {
             tCSVData empty;
             csv_init(&empty);
             csv_getEntry(empty, 0);
         },
         "position < data.count"},
        {12,
         [] {
             tCSVEntry none;
             csv_initEntry(&none);
             csv_getAsInteger(none, 0);
         },
         "position < entry.numFields"},
    });

    // The calls that died did so in child processes, so these records are still intact here and
    // have to be released.
    csv_freeEntry(&entry);
    csv_free(&data);
}

TEST(CsvDeathTest, StopsNamingWhatCouldNotBeAllocated) {
    // "T;a;b" without a given type allocates, in order: the type, the field
    // array, "a", the grown field array, "b". A text first allocates its
    // entry array, then the first entry's parts, then the grown array.
    expectDeaths({
        {1,
         [] {
             failAllocation(1);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "T;a;b", NULL);
         },
         "entry->type != NULL"},
        {2,
         [] {
             // A given type is copied as well, so it is again the first allocation.
             failAllocation(1);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "a", "T");
         },
         "entry->type != NULL"},
        {3,
         [] {
             // The second allocation is the field array for "a".
             failAllocation(2);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "T;a;b", NULL);
         },
         "fields != NULL"},
        {4,
         [] {
             // The fourth allocation enlarges the field array for "b", after "a" has been stored.
             failAllocation(4);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "T;a;b", NULL);
         },
         "fields != NULL"},
        {5,
         [] {
             // The third allocation is the copy of "a", so the message names the single field, not
             // the array.
             failAllocation(3);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "T;a;b", NULL);
         },
         "field != NULL"},
        {6,
         [] {
             // The fifth allocation is the copy of "b", the last one for this line.
             failAllocation(5);
             tCSVEntry entry;
             csv_initEntry(&entry);
             csv_parseEntry(&entry, "T;a;b", NULL);
         },
         "field != NULL"},
        {7,
         [] {
             failAllocation(1);
             tCSVData data;
             csv_init(&data);
             csv_addStrEntry(&data, "", NULL);
         },
         "entries != NULL"},
        {8,
         [] {
             // Neither line has fields, so the order is the entry array, the type "A", then the
             // array grown for "B", which is the third.
             failAllocation(3);
             tCSVData data;
             csv_init(&data);
             csv_parse(&data, "A\nB\n", NULL);
         },
         "entries != NULL"},
    });
}
