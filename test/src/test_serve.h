#ifndef PR1_TEST_SERVE_H
#define PR1_TEST_SERVE_H

#include "test_library.h"

// Where a store host that is a program of its own (PR1_STORE_HOST) finds
// the runner's pipes: it reads the requests from one and writes the answers
// to the other.
inline constexpr int HOST_REQUESTS_FD = 3;
inline constexpr int HOST_ANSWERS_FD = 4;

// A store host's side of the pipes: it reads one request at a time from
// `requests`, has `library` make the call and writes the answer to
// `answers`, the first one after the greeting, until the runner closes the
// requests. Answers true
// then; false, after one "error: ..." line on standard error, when a request
// cannot be read or an answer cannot be written. `sanitized` tells the runner
// whether this process is a sanitizer build, which ends with status 86 after
// a report.
bool serve_requests(int requests, int answers, tLibrary& library, bool sanitized);

#endif
