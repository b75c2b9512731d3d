// The verdict vocabulary that the battery and the deep section share: every
// text it makes is one line of printable ASCII, whatever a store gave.

#include "verdict.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace {

bool printableLine(const std::string& text) {
    for (unsigned char byte : text) {
        if (byte < 0x20 || byte >= 0x7F) {
            return false;
        }
    }
    return true;
}

struct QuoteCase {
    int id;
    std::string text;
    std::string quoted;
};

TEST(VerdictQuoted, EscapesEveryByteThatIsNotPrintableAndCutsALongText) {
    const std::vector<QuoteCase> cases = {
        {1, "", "\"\""},
        {2, "ZAV KR 20211", "\"ZAV KR 20211\""},
        {3, "a\"b\\c", "\"a\\\"b\\\\c\""},
        {4, "line\nfeed\rreturn\ttab", "\"line\\nfeed\\rreturn\\ttab\""},
        {5, "\x1b[31mred\x1b[0m", "\"\\x1B[31mred\\x1B[0m\""},
        {6, "\x01\x1f\x7f\x80\xff", "\"\\x01\\x1F\\x7F\\x80\\xFF\""},
        {7, "\xc3\xa9", "\"\\xC3\\xA9\""},  // UTF-8 too: a line is ASCII
        {8, std::string(100, 'v'), "\"" + std::string(100, 'v') + "\""},
        {9, std::string(101, 'v'), "\"" + std::string(100, 'v') + "\"... (101 bytes)"},
        {10, std::string(99, 'v') + "\n\n", "\"" + std::string(99, 'v') + "\\n\"... (101 bytes)"},
    };
    for (const QuoteCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        EXPECT_EQ(verdict_quoted(c.text), c.quoted);
        EXPECT_EQ(verdict_quotedNullable(c.text), c.quoted);
    }
    EXPECT_EQ(verdict_quotedNullable(std::nullopt), "(null)");
    // Every byte but NUL, which no text of an answer holds.
    std::string every;
    for (int byte = 1; byte < 256; byte++) {
        every += static_cast<char>(byte);
    }
    for (size_t at = 0; at < every.size(); at += 90) {
        EXPECT_TRUE(printableLine(verdict_quoted(every.substr(at, 90))));
    }
}

struct FieldsCase {
    int id;
    std::vector<std::optional<std::string>> fields;
    std::string shown;
};

TEST(VerdictQuoted, FieldsAreOneTextWithNoTextStandingApart) {
    const std::optional<std::string> none;
    const std::vector<FieldsCase> cases = {
        {1, {}, "\"\""},
        {2, {"a"}, "\"a\""},
        {3, {"a", "b", "c"}, "\"a;b;c\""},
        {4, {"a", none, "c"}, "\"a\";(null);\"c\""},
        {5, {none, "b"}, "(null);\"b\""},
        {6, {"a", none}, "\"a\";(null)"},
        {7, {none, none}, "(null);(null)"},
        {8, {""}, "\"\""},
        {9, {"", ""}, "\";\""},
        {10, {"x\ny", none}, "\"x\\ny\";(null)"},
    };
    for (const FieldsCase& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        EXPECT_EQ(verdict_quotedFields(c.fields), c.shown);
    }
}

TEST(VerdictStatusName, NamesEachStatusAndNumbersAnyOther) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {E_SUCCESS, "E_SUCCESS"},
        {E_NOT_IMPLEMENTED, "E_NOT_IMPLEMENTED"},
        {E_FILE_NOT_FOUND, "E_FILE_NOT_FOUND"},
        {E_PERSON_NOT_FOUND, "E_PERSON_NOT_FOUND"},
        {E_INVALID_ENTRY_TYPE, "E_INVALID_ENTRY_TYPE"},
        {E_INVALID_ENTRY_FORMAT, "E_INVALID_ENTRY_FORMAT"},
        {E_DUPLICATED_ENTRY, "E_DUPLICATED_ENTRY"},
        {777, "777"},
        {1, "1"},
        {-7, "-7"},
        {INT32_MIN, "-2147483648"},
        {INT32_MAX, "2147483647"},
    };
    for (const auto& [status, name] : cases) {
        EXPECT_EQ(verdict_statusName(status), name);
    }
}

TEST(VerdictLost, SaysWhatEndedTheHostThenWhereThenWhatItAdds) {
    tLibraryLost during;
    during.reason = "crashed with signal 11 (Segmentation fault)";
    during.call = "api_findPerson(\"87654321K\")";
    EXPECT_EQ(verdict_lost(during),
              "crashed with signal 11 (Segmentation fault) during api_findPerson(\"87654321K\")");

    tLibraryLost early = during;
    early.beforeGreeting = true;
    EXPECT_EQ(verdict_lost(early),
              "crashed with signal 11 (Segmentation fault) before the "
              "store's process served any call");

    tLibraryLost between;
    between.reason = "the library ended the process with exit status 3";
    EXPECT_EQ(verdict_lost(between), "the library ended the process with exit status 3");

    tLibraryLost checked;
    checked.reason = "valgrind found 2 memory errors";
    checked.call = "api_removePerson(\"87654321K\")";
    checked.after = "; its report is above";
    EXPECT_EQ(verdict_lost(checked),
              "valgrind found 2 memory errors during "
              "api_removePerson(\"87654321K\"); its report is above");
}

class VerdictClose : public testing::Test {
protected:
    void SetUp() override { testSection_init(&section, "S", "A section"); }
    void TearDown() override { testSection_free(&section); }

    // Closes `code` with `verdict`; answers what went to standard error.
    std::string close(const char* code, const tVerdict& verdict) {
        start_test(&section, code, "A test");
        testing::internal::CaptureStderr();
        verdict_close(&section, code, verdict, verdict_clock());
        return testing::internal::GetCapturedStderr();
    }

    tTestSection section;
};

TEST_F(VerdictClose, APassWritesNothingAndKeepsNoReason) {
    EXPECT_EQ(close("T1", verdict_passed()), "");
    const tTest* test = testSection_getTest(&section, "T1");
    EXPECT_EQ(test->result, TEST_PASSED);
    EXPECT_EQ(test->reason, nullptr);
    EXPECT_GE(test->seconds, 0.0);
}

TEST_F(VerdictClose, AFailureWritesItsLineAndDetailsAndKeepsThem) {
    tVerdict verdict = verdict_failed(TEST_FAILURE_PROCESS, "crashed during api_initData");
    verdict.details = "    api_initData(&data);\n";
    verdict.memoryErrors = 3;
    EXPECT_EQ(close("T1", verdict), "T1: crashed during api_initData\n    api_initData(&data);\n");
    const tTest* test = testSection_getTest(&section, "T1");
    EXPECT_EQ(test->result, TEST_FAILED);
    EXPECT_EQ(test->failure, TEST_FAILURE_PROCESS);
    EXPECT_STREQ(test->reason, "crashed during api_initData");
    EXPECT_STREQ(test->details, "    api_initData(&data);\n");
    EXPECT_EQ(test->memoryErrors, 3);
}

// A reason made of raw bytes, which no caller should pass, still stays one
// printable line, on standard error and in the record alike.
TEST_F(VerdictClose, ARawReasonStaysOnePrintableLine) {
    std::string written =
        close("T1", verdict_failed(TEST_FAILURE_CHECK, "two\nlines and \x1b[31mcolour\x01"));
    EXPECT_EQ(written, "T1: two\\nlines and \\x1B[31mcolour\\x01\n");
    EXPECT_STREQ(testSection_getTest(&section, "T1")->reason,
                 "two\\nlines and \\x1B[31mcolour\\x01");
}

}  // namespace
