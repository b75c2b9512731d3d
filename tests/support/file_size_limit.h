#ifndef PR1_TESTS_FILE_SIZE_LIMIT_H
#define PR1_TESTS_FILE_SIZE_LIMIT_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

// A write that fails on a file of the test's own: a forked child whose files
// may not grow past a limit (RLIMIT_FSIZE), with SIGXFSZ ignored so that a
// write past the limit fails with EFBIG, "File too large", instead of ending
// the child. With a limit of 0 every write to a file fails, as every write
// to a full device does, without a device in sight.

// What the child handed back.
struct LimitedRun {
    std::string answer;  // what the call returned
    std::string errors;  // everything the child wrote on its standard error
};

namespace file_size_limit_detail {

// Reads both pipes to their ends together, so that neither can fill up and
// stall the child.
inline void drain(int answerFd, int errorsFd, LimitedRun& run) {
    pollfd fds[2] = {{answerFd, POLLIN, 0}, {errorsFd, POLLIN, 0}};
    std::string* sinks[2] = {&run.answer, &run.errors};
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char chunk[4096];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
}

// Writes all of `text` to `fd`; answers whether it did.
inline bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace file_size_limit_detail

// Runs `call` in a forked child whose files may not grow past `limit` bytes
// and whose standard error is a pipe (pipes know no size limit). The call
// must not use gtest's assertions: whatever it needs checked goes into the
// string it returns, which the parent checks. A child that does not end
// normally fails the test.
inline LimitedRun runWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& call) {
    LimitedRun run;
    int answerPipe[2];
    int errorsPipe[2];
    if (pipe(answerPipe) != 0 || pipe(errorsPipe) != 0) {
        ADD_FAILURE() << "cannot make the child's pipes";
        return run;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(answerPipe[0]);
        close(errorsPipe[0]);
        dup2(errorsPipe[1], STDERR_FILENO);
        close(errorsPipe[1]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit bound{limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &bound) != 0) {
            _exit(3);
        }
        std::string answer = call();
        fflush(stderr);
        _exit(file_size_limit_detail::writeAll(answerPipe[1], answer) ? 0 : 4);
    }
    close(answerPipe[1]);
    close(errorsPipe[1]);
    if (child < 0) {
        close(answerPipe[0]);
        close(errorsPipe[0]);
        ADD_FAILURE() << "cannot fork";
        return run;
    }
    file_size_limit_detail::drain(answerPipe[0], errorsPipe[0], run);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the size-limited child ended with status " << status;
    return run;
}

#endif
