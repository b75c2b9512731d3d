/*
 * Turns a stream of request bytes into library calls and sends back one encoded answer for each,
 * in the order they came. serve_requests drives the loop: the reader cuts a whole request out of
 * its buffered bytes, the library makes the call, and the answer is written out before the next
 * request is decoded. Bytes past a request stay in the reader, so one reader has to serve the
 * whole stream.
 */
#include "test_serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

tServeRead tRequestReader::next(tRequest* request) {
    char chunk[4096];
    for (;;) {
        size_t size = 0;
        std::string problem;
        // Decoding comes before reading: one read may bring several requests, and reading again
        // could block while a whole one is already waiting.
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

std::string serve_greeting(bool sanitized) {
    tAnswer hello;
    hello.kind = MESSAGE_HELLO;
    hello.status = PROTOCOL_VERSION;
    hello.sanitized = sanitized;
    return protocol_encodeAnswer(hello);
}

bool serve_write(int answers, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes: if 4 of 10 go out, the next turn sends 6 from
        // offset 4.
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

bool serve_requests(int requests, int answers, tLibrary& library, bool sanitized) {
    // The greeting goes out with the first answer, in the same write.
    std::string greeting = serve_greeting(sanitized);
    tRequestReader reader(requests);
    tRequest request;
    tServeRead read;
    while ((read = reader.next(&request)) == SERVE_REQUEST) {
        std::string answer = protocol_encodeAnswer(library.call(request, ""));
        if (!greeting.empty()) {
            answer.insert(0, greeting);
            // Empty marks the greeting as sent; if no request ever comes, it is never written.
            greeting.clear();
        }
        if (!serve_write(answers, answer)) {
            return false;
        }
    }
    return read == SERVE_END;
}
