#ifndef CONTACTS_DATE_H
#define CONTACTS_DATE_H

// A date and a time as written in the data: "15/10/2021" and "13:41".
// The members hold what the texts say: no range check, no normalisation.
typedef struct {
    int day;      // first number of the date text
    int month;    // second number of the date text
    int year;     // third number of the date text, as written (four digits in the data)
    int hour;     // first number of the time text
    int minutes;  // second number of the time text
} tDateTime;

// Fills `dateTime` from a ten-byte date "dd/mm/yyyy" and a five-byte time
// "hh:mm", read as "%d/%d/%d" and "%d:%d". Reading stops at the first byte
// that does not fit; members whose number is not read keep their earlier
// values, and the time is read even when the date is not. Asserts, in order,
// dateTime != NULL, date != NULL, strlen(date) == 10, time != NULL and
// strlen(time) == 5.
void dateTime_parse(tDateTime* dateTime, const char* date, const char* time);

// True when the two values are equal in all five members; an equality test,
// not an ordering.
bool dateTime_cmp(tDateTime dateTime1, tDateTime dateTime2);

#endif
