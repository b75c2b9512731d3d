#include "date.h"

#include <cassert>
#include <cstdio>
#include <cstring>

void dateTime_parse(tDateTime* dateTime, const char* date, const char* time) {
    assert(dateTime != NULL);
    assert(date != NULL);
    assert(strlen(date) == 10);
    assert(time != NULL);
    assert(strlen(time) == 5);

    // sscanf stores each number as it reads it and stops at the first
    // mismatch, which is what leaves the unread members as they were. The two
    // texts are read apart so a bad date does not cost the time.
    (void)sscanf(date, "%d/%d/%d", &dateTime->day, &dateTime->month, &dateTime->year);
    (void)sscanf(time, "%d:%d", &dateTime->hour, &dateTime->minutes);
}

bool dateTime_cmp(tDateTime dateTime1, tDateTime dateTime2) {
    return dateTime1.day == dateTime2.day && dateTime1.month == dateTime2.month &&
           dateTime1.year == dateTime2.year && dateTime1.hour == dateTime2.hour &&
           dateTime1.minutes == dateTime2.minutes;
}
