// The floors of the runner's default run: what any design that keeps the
// library in processes of its own must pay. It prints a line as the
// hello-world does, then, for each of the three exercises, starts the
// smallest store host there is, makes the default run's requests to it,
// waiting where that run waits, and waits for its end. Nothing else of the
// runner: no battery, no report, no data file.
//
//   pr1_floor_run fork         the host is this process forked, on one CPU
//                              with it, as the runner's forked hosts are
//   pr1_floor_run spawn HOST   the host is the program HOST (floor_host.cpp,
//                              static), started by posix_spawn, as a store
//                              host program is

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// The default run's requests to each exercise's host over the placeholder
// store, in order: 'c' a call, whose answer it waits for; 'p' a request
// posted without waiting. 24 requests, 10 of them waited for.
const char* const EXERCISES[] = {
    "cc",                // exercise 1: the exercise, then api_version
    "ccpppppppppppppc",  // exercise 2: the exercise, api_initData, then parses and releases
    "ccccpc",            // exercise 3: the exercise, the empty records, api_initData, releases
};

bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t now = write(fd, bytes, size);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return false;
        }
        bytes += now;
        size -= static_cast<size_t>(now);
    }
    return true;
}

// Reads until `lines` more line feeds came.
bool awaitLines(int fd, int lines) {
    char chunk[256];
    while (lines > 0) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        for (ssize_t i = 0; i < got; i++) {
            lines -= chunk[i] == '\n' ? 1 : 0;
        }
    }
    return true;
}

// The host's side: answers each line with one, until the lines end.
[[noreturn]] void serve(int requests, int answers) {
    char chunk[4096];
    for (;;) {
        ssize_t got = read(requests, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            _exit(got == 0 ? 0 : 1);
        }
        for (ssize_t i = 0; i < got; i++) {
            if (chunk[i] == '\n' && !writeAll(answers, "ok\n", 3)) {
                _exit(1);
            }
        }
    }
}

// Starts a host on the pipes `requests` and `answers`: this process forked
// when `program` is NULL, else `program`. Answers its pid, or -1.
pid_t startHost(const char* program, const int requests[2], const int answers[2]) {
    if (program == nullptr) {
        pid_t child = fork();
        if (child == 0) {
            // This side's ends, which would keep the requests from ending.
            close(requests[1]);
            close(answers[0]);
            serve(requests[0], answers[1]);
        }
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, requests[0], 3);
    posix_spawn_file_actions_adddup2(&actions, answers[1], 4);
    char* const argv[] = {const_cast<char*>(program), nullptr};
    char* const env[] = {nullptr};
    pid_t child;
    int failed = posix_spawn(&child, program, &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? child : -1;
}

bool serveExercise(const char* program, const char* pattern) {
    int requests[2];
    int answers[2];
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t child = startHost(program, requests, answers);
    close(requests[0]);
    close(answers[1]);
    bool ok = child > 0;
    int unanswered = 0;
    for (const char* step = pattern; ok && *step != '\0'; step++) {
        ok = writeAll(requests[1], "request\n", 8);
        unanswered++;
        if (ok && *step == 'c') {
            ok = awaitLines(answers[0], unanswered);
            unanswered = 0;
        }
    }
    close(requests[1]);
    close(answers[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool forked = argc == 2 && strcmp(argv[1], "fork") == 0;
    if (!forked && !(argc == 3 && strcmp(argv[1], "spawn") == 0)) {
        fprintf(stderr, "usage: pr1_floor_run fork | pr1_floor_run spawn HOST\n");
        return 2;
    }
    std::cout << "Hello, world!\n" << std::flush;
    if (forked) {
        // As the runner does with its forked hosts: one CPU for both ends.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    for (const char* pattern : EXERCISES) {
        if (!serveExercise(forked ? nullptr : argv[2], pattern)) {
            fprintf(stderr, "error: the floor's host failed: %s\n", strerror(errno));
            return 1;
        }
    }
    return 0;
}
