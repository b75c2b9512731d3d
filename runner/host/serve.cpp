/*
 * Turns a stream of request bytes into library calls and a stream of answer bytes, until the
 * requests end or one side of the pipes fails. serve_requests drives the loop: the reader cuts one
 * request from the stream, the library answers it, and the encoded bytes are written out before
 * the next request is read. Under valgrind the error count is compared across a call, and leak
 * searches follow the library's release of its records.
 */
#include "host/serve.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "memory/check.h"

tServeRead tRequestReader::next(tRequest* request) {
    char chunk[4096];
    for (;;) {
        size_t size = 0;
        std::string problem;
        // Bytes already held are tried before the descriptor is read, because one read can bring
        // more than one request: if two arrive together, the second is returned by the next call
        // without waiting.
        tDecoded decoded = protocol_decodeRequest(pending_, request, &size, &problem);
        if (decoded == DECODED_BROKEN) {
            fprintf(stderr, "error: the store host got a request it cannot read (%s)\n",
                    problem.c_str());
            return SERVE_BROKEN;
        }
        if (decoded == DECODED_MESSAGE) {
            pending_.erase(0, size);
            return SERVE_REQUEST;
        }
        ssize_t received = read(requests_, chunk, sizeof(chunk));
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0) {
            fprintf(stderr, "error: the store host cannot read the runner's requests: %s\n",
                    strerror(errno));
            return SERVE_BROKEN;
        }
        // End of input is orderly only between requests; bytes still pending are the start of one
        // that can no longer be completed.
        if (received == 0) {
            if (!pending_.empty()) {
                fprintf(stderr, "error: the runner's requests ended inside a request\n");
                return SERVE_BROKEN;
            }
            return SERVE_END;
        }
        pending_.append(chunk, static_cast<size_t>(received));
    }
}

std::string serve_greeting(tMemoryChecker checker) {
    tAnswer hello;
    hello.kind = MESSAGE_HELLO;
    hello.status = PROTOCOL_VERSION;
    hello.checker = checker;
    return protocol_encodeAnswer(hello);
}

namespace {

tAnswer leaksAnswer(const tRequest& request, tMemoryChecker checker) {
    tAnswer answer;
    answer.kind = MESSAGE_LEAKS;
    answer.sequence = request.sequence;
    // Without a checker no search is made and both counts stay 0.
    if (checker != CHECKER_NONE) {
        memory_findLeaks(&answer.leakedBytes, &answer.leakedBlocks);
    }
    return answer;
}

}  // namespace

bool serve_write(int answers, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        // A pipe may take fewer bytes than offered: if 4 of 10 go out, the next turn offers the
        // remaining 6 from offset 4.
        ssize_t now = write(answers, bytes.data() + written, bytes.size() - written);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            fprintf(stderr, "error: the store host cannot answer the runner: %s\n",
                    strerror(errno));
            return false;
        }
        written += static_cast<size_t>(now);
    }
    return true;
}

bool serve_requests(int requests, int answers, tLibrary& library, tMemoryChecker checker) {
    // The greeting goes out with the first answer, in the same write.
    std::string greeting = serve_greeting(checker);
    tRequestReader reader(requests);
    tRequest request;
    tServeRead read;
    // True at the start, so a host that served no call skips the final search.
    bool searchedSinceLastCall = true;
    while ((read = reader.next(&request)) == SERVE_REQUEST) {
        std::string bytes;
        if (request.kind == MESSAGE_LEAKS) {
            // The library lets go of the exercise's records first.
            library.call(request, "");
            bytes = protocol_encodeAnswer(leaksAnswer(request, checker));
            searchedSinceLastCall = true;
        } else {
            // Errors are counted as a difference: 5 before the call and 7 after the checks below
            // make a MEMORY message of 2.
            unsigned errorsBefore = checker == CHECKER_VALGRIND ? memory_errorCount() : 0;
            tAnswer answer = library.call(request, "");
            searchedSinceLastCall = false;
            // A status that the store left unset counts against its call,
            // once, and so does a text byte that it left so: each is checked
            // here, before the host uses it (valgrind alone finds them).
            memory_checkDefined(&answer.status, sizeof answer.status);
            std::string answered = protocol_encodeAnswer(answer);
            memory_checkDefined(answered.data(), answered.size());
            // The count of the call's memory errors goes just before its
            // answer, and the host serves on.
            if (checker == CHECKER_VALGRIND && memory_errorCount() > errorsBefore) {
                tAnswer memory;
                memory.kind = MESSAGE_MEMORY;
                memory.sequence = request.sequence;
                memory.memoryErrors = static_cast<int32_t>(
                    std::min<unsigned>(memory_errorCount() - errorsBefore, INT32_MAX));
                bytes = protocol_encodeAnswer(memory);
            }
            bytes += answered;
        }
        // Inserted at the front, the greeting also precedes a MEMORY message. Clearing it keeps it
        // out of later writes.
        if (!greeting.empty()) {
            bytes.insert(0, greeting);
            greeting.clear();
        }
        if (!serve_write(answers, bytes)) {
            return false;
        }
    }
    // The requests are closed, so this answer is dropped and the search is run for the checker's
    // own report. A broken stream gets no such search.
    if (read == SERVE_END && checker != CHECKER_NONE && !searchedSinceLastCall) {
        tRequest last;
        last.kind = MESSAGE_LEAKS;
        library.call(last, "");
        leaksAnswer(last, checker);
    }
    return read == SERVE_END;
}
