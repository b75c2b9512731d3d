#include "test_serve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

bool writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t now = write(fd, bytes.data() + written, bytes.size() - written);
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

}  // namespace

bool serve_requests(int requests, int answers, tLibrary& library, bool sanitized) {
    // The greeting goes out with the first answer, in the same write.
    tAnswer hello;
    hello.kind = MESSAGE_HELLO;
    hello.status = PROTOCOL_VERSION;
    hello.sanitized = sanitized;
    std::string greeting = protocol_encodeAnswer(hello);

    std::string pending;
    char chunk[4096];
    for (;;) {
        tRequest request;
        size_t size = 0;
        std::string problem;
        tDecoded decoded = protocol_decodeRequest(pending, &request, &size, &problem);
        if (decoded == DECODED_BROKEN) {
            fprintf(stderr, "error: the store host got a request it cannot read (%s)\n",
                    problem.c_str());
            return false;
        }
        if (decoded == DECODED_MESSAGE) {
            pending.erase(0, size);
            std::string answer = protocol_encodeAnswer(library.call(request, ""));
            if (!greeting.empty()) {
                answer.insert(0, greeting);
                greeting.clear();
            }
            if (!writeAll(answers, answer)) {
                return false;
            }
            continue;
        }
        ssize_t received = read(requests, chunk, sizeof(chunk));
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0) {
            fprintf(stderr, "error: the store host cannot read the runner's requests: %s\n",
                    strerror(errno));
            return false;
        }
        if (received == 0) {
            if (!pending.empty()) {
                fprintf(stderr, "error: the runner's requests ended inside a request\n");
                return false;
            }
            return true;
        }
        pending.append(chunk, static_cast<size_t>(received));
    }
}
