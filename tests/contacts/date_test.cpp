/*
 * Runs dateTime_parse and dateTime_cmp over tables of numbered cases. Parsing starts from a record
 * preset to UNTOUCHED, so the expected values also show which members a text failed to reach.
 * Comparison is tried on equal records and on records one member apart, and the death cases pin
 * down which precondition stops the program first.
 */
#include "date.h"

#include <gtest/gtest.h>

#include <string>

#include "assert_text.h"

namespace {

// Members preset to values no case reads, so a member left alone shows.
const tDateTime UNTOUCHED = {-7, -7, -7, -7, -7};

// Compares member by member instead of through dateTime_cmp, so a fault there cannot hide a
// parsing error, and a failure names the member that differs.
void expectDateTime(const tDateTime& actual, const tDateTime& expected) {
    EXPECT_EQ(actual.day, expected.day);
    EXPECT_EQ(actual.month, expected.month);
    EXPECT_EQ(actual.year, expected.year);
    EXPECT_EQ(actual.hour, expected.hour);
    EXPECT_EQ(actual.minutes, expected.minutes);
}

}  // namespace

TEST(DateTimeParse, ReadsWhatTheTextsSay) {
    struct Case {
        int id;
        const char* date;
        const char* time;
        tDateTime expected;
    };
    // Date and time are read independently: in case 7 the day is read as 15, the first '-' ends
    // the date with month and year still -7, yet the time gives 13 and 41.
    const Case cases[] = {
        {1, "15/10/2021", "13:41", {15, 10, 2021, 13, 41}},
        {2, "30/12/1980", "00:00", {30, 12, 1980, 0, 0}},
        // Year first goes unnoticed: no range check.
        {3, "2021/10/15", "13:41", {2021, 10, 15, 13, 41}},
        {4, "99/99/9999", "99:99", {99, 99, 9999, 99, 99}},
        {5, " 5/ 6/2021", " 7: 8", {5, 6, 2021, 7, 8}},
        {6, "-1/+2/2021", "-3:+4", {-1, 2, 2021, -3, 4}},
        // A mismatch keeps every member after it as it was.
        {7, "15-10-2021", "13:41", {15, -7, -7, 13, 41}},
        {8, "15/10-2021", "13:41", {15, 10, -7, 13, 41}},
        {9, "aa/bb/cccc", "13:41", {-7, -7, -7, 13, 41}},
        {10, "15/10/2021", "13.41", {15, 10, 2021, 13, -7}},
        {11, "15/10/2021", "hh:mm", {15, 10, 2021, -7, -7}},
        {12, "          ", "     ", {-7, -7, -7, -7, -7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        // A fresh record for each case keeps values parsed by an earlier one from passing as
        // untouched members.
        tDateTime value = UNTOUCHED;
        dateTime_parse(&value, c.date, c.time);
        expectDateTime(value, c.expected);
    }
}

TEST(DateTimeCmp, IsTrueOnlyWhenAllFiveMembersMatch) {
    tDateTime first = UNTOUCHED;
    tDateTime second = UNTOUCHED;
    dateTime_parse(&first, "15/10/2021", "13:41");
    dateTime_parse(&second, "15/10/2021", "13:41");
    EXPECT_TRUE(dateTime_cmp(first, second));
    EXPECT_TRUE(dateTime_cmp(first, first));

    struct Case {
        int id;
        // A pointer to member lets one loop alter each member in turn.
        int tDateTime::*member;
    };
    const Case cases[] = {
        {1, &tDateTime::day},  {2, &tDateTime::month},   {3, &tDateTime::year},
        {4, &tDateTime::hour}, {5, &tDateTime::minutes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        tDateTime other = first;
        // Only one member differs, as in case 3, where the year becomes 2022; both argument orders
        // must then answer false.
        other.*c.member += 1;
        EXPECT_FALSE(dateTime_cmp(first, other));
        EXPECT_FALSE(dateTime_cmp(other, first));
    }
}

TEST(DateTimeDeathTest, StopsOnBrokenPreconditionsInOrder) {
    struct Case {
        int id;
        bool withRecord;
        const char* date;
        const char* time;
        const char* expression;
    };
    // Rows that break several preconditions fix the order of the checks: case 7 has an empty date
    // and a NULL time, and must stop at the date's length.
    const Case cases[] = {
        {1, false, "15/10/2021", "13:41", "dateTime != NULL"},
        {2, false, NULL, NULL, "dateTime != NULL"},
        {3, true, NULL, "13:41", "date != NULL"},
        {4, true, NULL, NULL, "date != NULL"},
        {5, true, "1/1/2021", "13:41", "strlen(date) == 10"},
        {6, true, "15/10/20211", "13:41", "strlen(date) == 10"},
        {7, true, "", NULL, "strlen(date) == 10"},
        {8, true, "15/10/2021", NULL, "time != NULL"},
        {9, true, "15/10/2021", "1:41", "strlen(time) == 5"},
        {10, true, "15/10/2021", "13:41:00", "strlen(time) == 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        tDateTime value = UNTOUCHED;
        tDateTime* record = c.withRecord ? &value : NULL;
        // The call dies in a child process, so the loop goes on to the next case.
        EXPECT_DEATH(dateTime_parse(record, c.date, c.time), assertionFailed(c.expression));
    }
}
