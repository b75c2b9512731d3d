#ifndef CONTACTS_DATE_H
#define CONTACTS_DATE_H

// A date and a time as written in the data: "15/10/2021" and "13:41".
// The members hold what the texts say: no range check, no normalisation.
typedef struct {
    int day;
    int month;
    int year;     // as written, four digits in the data
    int hour;
    int minutes;
} tDateTime;

// Fills `dateTime` from a ten-byte date "dd/mm/yyyy" and a five-byte time
// "hh:mm". Members whose number cannot be read keep their earlier values.
void dateTime_parse(tDateTime* dateTime, const char* date, const char* time);

// True when the two values are equal in all five members.
bool dateTime_cmp(tDateTime dateTime1, tDateTime dateTime2);

#endif
