#ifndef PR1_HOST_SERVE_H
#define PR1_HOST_SERVE_H

#include <string>

#include "host/library.h"

// A store host's side of the pipes.

// Where a store host that is a program of its own (PR1_STORE_HOST) finds
// the runner's pipes: it reads the requests from one and writes the answers
// to the other.
inline constexpr int HOST_REQUESTS_FD = 3;
inline constexpr int HOST_ANSWERS_FD = 4;

// Reads one request at a time from `requests`, has `library` make the call
// and writes the answer to `answers`, the first one after the greeting,
// until the runner closes the requests. Answers true then; false, after one
// "error: ..." line on standard error, when a request cannot be read or an
// answer cannot be written.
//
// `checker` is what checks this process's memory (memory_checker()), as the
// greeting tells the runner. With one, a LEAKS request, which `library`
// takes first to let go of the exercise's records, is answered here with
// what leaked since the last search; when the requests end after calls that
// no search followed, one more search reports what they leaked. Under
// valgrind, the answer to a call during which memcheck found errors comes
// right after a MEMORY message that counts them, and serving goes on: the
// runner chooses what the errors cost.
bool serve_requests(int requests, int answers, tLibrary& library, tMemoryChecker checker);

typedef enum {
    SERVE_REQUEST,  // a request was read
    SERVE_END,      // the runner closed the requests, between two of them
    SERVE_BROKEN,   // the requests cannot be read; one "error: ..." line said why
} tServeRead;

// The runner's requests on one descriptor, read one at a time.
class tRequestReader {
public:
    explicit tRequestReader(int requests) : requests_(requests) {}

    // Reads the next request into `*request`, waiting for it.
    tServeRead next(tRequest* request);

private:
    int requests_;
    std::string pending_;  // bytes read and not yet taken
};

// The greeting that a host sends before its first answer.
std::string serve_greeting(tMemoryChecker checker);

// Writes all of `bytes` to `answers`. Answers false, after one "error: ..."
// line on standard error, when they cannot be written.
bool serve_write(int answers, const std::string& bytes);

#endif
