#ifndef PR1_VERDICT_H
#define PR1_VERDICT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/library.h"
#include "test_suite.h"

// The words in which the battery and the deep section judge a store, kept
// once for both: how a learner's text, a status and a lost store host read
// in a reason, and how a test closes with its reason line. Whatever a store
// answers, a reason made of these words is one line of printable ASCII.

// How one test closed.
struct tVerdict {
    bool passed;
    tTestFailure failure;  // TEST_FAILURE_NONE when passed
    std::string reason;    // one line, without the code; empty when passed
    std::string details;   // lines below the reason, each ending in a line feed; or empty
    int memoryErrors = 0;  // what a memory checker found during the test's calls
};

// A passed test's verdict.
tVerdict verdict_passed();

// A failed test's verdict: how it failed (not TEST_FAILURE_NONE) and why.
tVerdict verdict_failed(tTestFailure failure, std::string reason);

// A text that a store gave, or that a call was given, in double quotes, with
// every byte that is not printable ASCII escaped (\n, \r, \t, \xHH) and a
// quote or backslash escaped too, so that any text fits on one line; a text
// of more than 100 bytes is cut there and says how long it was, as in
// "aaa..." (2000 bytes).
std::string verdict_quoted(std::string_view text);

// The same, and (null), unquoted, for no text at all.
std::string verdict_quotedNullable(const std::optional<std::string>& text);

// Fields as one quoted text, joined by ';' as the record format writes
// them: "a;b;c". A field that is no text stands between its neighbours as
// (null), outside their quotes: "a";(null);"c". No field at all is "".
std::string verdict_quotedFields(const std::vector<std::optional<std::string>>& fields);

// A call with the one argument that tells its case apart, such as
// api_findPerson("87654321K").
std::string verdict_call(std::string_view operation, std::string_view argument);

// The name of a status as error.h declares it, such as E_DUPLICATED_ENTRY;
// the number, such as 777, for a value outside the enumeration.
std::string verdict_statusName(int32_t status);

// Why a store host was lost, as a reason line says it: what ended it, then
// where (" before the store's process served any call", or " during " and
// the call that waited), then what it adds ("; its report is above").
std::string verdict_lost(const tLibraryLost& lost);

// The warning line for a store host that a crash ended where an earlier
// memory error of the store's may be the cause: SIGABRT during any call (the
// C library aborts when it finds its heap damaged) or SIGSEGV during one of
// the library's own csv_* calls; none for any other end.
std::optional<std::string> verdict_memoryHint(const tLibraryLost& lost);

// Closes the test `code` of `section`, opened at `started` (verdict_clock()),
// with `verdict`: records its result, reason, details, memory errors and
// time, and, for a failed test, writes "CODE: REASON" and the details below
// it to standard error in one write, so that they stay whole among what
// else the process writes there. A byte of the reason that is not printable
// ASCII is written escaped, as verdict_quoted does, so that the line stays
// one line whatever made it. Answers the time of the close.
double verdict_close(tTestSection* section, const char* code, const tVerdict& verdict,
                     double started);

// Seconds on the monotonic clock, which every process of a run shares: the
// time of a test's start and close.
double verdict_clock();

#endif
