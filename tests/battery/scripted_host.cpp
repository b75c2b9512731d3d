// A store host for the tests: the complete test store served as
// pr1_store_host serves a library, unless the variable SCRIPTED_HOST asks
// it to misbehave. SCRIPTED_HOST holds steps separated by commas, each
// "N ACTION [ARGUMENT]", where N is the request's number on this host (0
// for the greeting, which is not a request), or the word of a kind of
// request, such as "find", for every request of that kind that no step
// names by its number; HEX is hexadecimal digits, or "@PATH" for the bytes
// of a file:
//   bytes HEX         write these bytes in place of request N's answer, go on
//   bytes-hang HEX    write these bytes in place of its answer, then hang
//   answer-bytes HEX  answer request N and write these bytes after it
//   exit STATUS       _exit(STATUS) instead of answering request N
//   answer-exit STATUS  answer request N, then _exit(STATUS)
//   closed-answer-exit STATUS  close the requests, answer request N, then
//                     _exit(STATUS): the runner's next request finds no reader
//   signal NUMBER     end by this signal instead of answering request N
//   hang              hang instead of answering request N
//   slow MILLISECONDS take that long before answering request N
//   slow-exit MILLISECONDS  take that long, then _exit(3) instead of answering
//   chain COUNT       before answering request N, start a chain of COUNT
//                     processes in the host's group, each the parent of the
//                     next, that wait for ever; their numbers go to the file
//                     SCRIPTED_HOST_PIDS, one a line
//   chain-detached COUNT  the same, each process of the chain in a session of
//                     its own
//   leave-group       move to the process group of the host's parent, then hang
//   answer-flood-exit MILLISECONDS  answer request N, start four processes,
//                     each in a session of its own, that write 'x' to the
//                     answers without end, then _exit(0) that long after
//   answer-output-flood-exit MILLISECONDS  the same, the four writing 'o' to
//                     its standard output
//   answer-reader-exit STATUS  answer request N, start a process that reads
//                     the requests without end, then _exit(STATUS)
//   print COUNT       write COUNT bytes 'p' to standard output, then answer
//                     request N
//   print-both        write "out\n" to standard output and "err\n" to standard
//                     error, then answer request N
//   answer-print-exit COUNT  answer request N, make room in the pipe of its
//                     standard output for COUNT bytes 'p', write them at once,
//                     then _exit(0)
//   closed-output-slow MILLISECONDS  close standard output and error, take
//                     that long, then answer request N
//   memory ERRORS     tell that the call made ERRORS memory errors, then answer
//                     it and go on, as a host under valgrind does
//   found B/K[:B/K]...  (N leaks) answer each search for leaks, in turn, that B
//                     bytes in K blocks leaked; the last pair answers the rest
//   own-streams       make its standard output and error not blocking (where
//                     each is a pipe, of one page), write a line to each, then
//                     answer request N
//   greet HEX         (N 0) greet with these bytes (else, with a script, as a
//                     host that no tool checks)
//   answers-room BYTES  (N 0) make room for BYTES in the pipe of the answers
//   end-exit STATUS   (N 0) once the requests end, _exit(STATUS)
//   end-hang          (N 0) once the requests end, hang
// TEST_STORE_FAULT picks the store's fault, as in any process that links it.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "host/linked.h"
#include "host/protocol.h"
#include "host/serve.h"
#include "memory/check.h"

namespace {

struct Step {
    std::string at;  // a request's number, or a kind's word
    std::string action;
    std::string argument;
};

std::vector<Step> script() {
    std::vector<Step> steps;
    const char* text = getenv("SCRIPTED_HOST");
    std::stringstream all(text != NULL ? text : "");
    for (std::string one; std::getline(all, one, ',');) {
        std::stringstream words(one);
        Step step{"", "", ""};
        words >> step.at >> step.action >> step.argument;
        steps.push_back(step);
    }
    return steps;
}

const Step* stepAt(const std::vector<Step>& steps, const std::string& at,
                   const std::string& action = "") {
    for (const Step& step : steps) {
        if (step.at == at && (action.empty() || step.action == action)) {
            return &step;
        }
    }
    return NULL;
}

// The bytes an argument stands for: HEX digits, or "@PATH" for a file's
// bytes, too many for the environment.
std::string fromHex(const std::string& hex) {
    if (!hex.empty() && hex[0] == '@') {
        std::ifstream file(hex.substr(1), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), NULL, 16));
    }
    return bytes;
}

// The step for `request`: the one at its number, else the one for its kind.
const Step* stepFor(const std::vector<Step>& steps, const tRequest& request) {
    const Step* numbered = stepAt(steps, std::to_string(request.sequence));
    return numbered != NULL ? numbered : stepAt(steps, protocol_kindWord(request.kind));
}

// The answer to the `search`th search for leaks (from 0) of "B/K:B/K...".
tAnswer leaksFound(const tRequest& request, const std::string& counts, size_t search) {
    std::vector<std::string> pairs;
    std::stringstream all(counts);
    for (std::string pair; std::getline(all, pair, ':');) {
        pairs.push_back(pair);
    }
    const std::string& pair = pairs.at(std::min(search, pairs.size() - 1));
    tAnswer answer;
    answer.kind = MESSAGE_LEAKS;
    answer.sequence = request.sequence;
    answer.leakedBytes = std::stoi(pair.substr(0, pair.find('/')));
    answer.leakedBlocks = std::stoi(pair.substr(pair.find('/') + 1));
    return answer;
}

void writeAll(const std::string& bytes) {
    if (!serve_write(HOST_ANSWERS_FD, bytes)) {
        _exit(EXIT_FAILURE);
    }
}

[[noreturn]] void hang() {
    for (;;) {
        pause();
    }
}

// Each process of the chain reports its number through `report`, then starts
// the next one and waits; the host goes on once all COUNT have reported.
void startChain(int count, bool detached) {
    int report[2];
    if (pipe(report) != 0) {
        _exit(EXIT_FAILURE);
    }
    for (int level = 0; level < count; level++) {
        pid_t child = fork();
        if (child < 0) {
            _exit(EXIT_FAILURE);
        }
        if (child > 0) {
            if (level == 0) {
                break;
            }
            hang();
        }
        if (detached) {
            setsid();
        }
        pid_t self = getpid();
        if (write(report[1], &self, sizeof(self)) != static_cast<ssize_t>(sizeof(self))) {
            _exit(EXIT_FAILURE);
        }
        if (level == count - 1) {
            hang();
        }
    }
    close(report[1]);
    const char* file = getenv("SCRIPTED_HOST_PIDS");
    std::ofstream pids(file != NULL ? file : "/dev/null");
    for (int reported = 0; reported < count; reported++) {
        pid_t pid;
        if (read(report[0], &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) {
            _exit(EXIT_FAILURE);
        }
        pids << pid << "\n";
    }
    close(report[0]);
}

// Processes that outlive the host and write `byte` to `fd` without end, as
// fast as the pipe takes it.
void startFlood(int fd, char byte) {
    for (int flooder = 0; flooder < 4; flooder++) {
        pid_t child = fork();
        if (child < 0) {
            _exit(EXIT_FAILURE);
        }
        if (child > 0) {
            continue;
        }
        setsid();
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        const std::string garbage(1 << 20, byte);
        while (write(fd, garbage.data(), garbage.size()) > 0) {
        }
        _exit(EXIT_SUCCESS);
    }
}

// A process of the host's group that reads the requests, and drops them,
// until they end.
void startReader() {
    pid_t child = fork();
    if (child < 0) {
        _exit(EXIT_FAILURE);
    }
    if (child == 0) {
        char chunk[4096];
        while (read(HOST_REQUESTS_FD, chunk, sizeof(chunk)) > 0) {
        }
        _exit(EXIT_SUCCESS);
    }
}

// Writes all of `bytes` to `fd`, or ends the host.
void writeTo(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t now = write(fd, bytes.data() + written, bytes.size() - written);
        if (now <= 0) {
            _exit(EXIT_FAILURE);
        }
        written += static_cast<size_t>(now);
    }
}

}  // namespace

int main() {
    std::vector<Step> steps = script();
    tLinkedLibrary library;
    setvbuf(stdout, NULL, _IONBF, 0);

    if (const Step* room = stepAt(steps, "0", "answers-room")) {
        int bytes = std::stoi(room->argument);
        if (fcntl(HOST_ANSWERS_FD, F_SETPIPE_SZ, bytes) < bytes) {
            _exit(EXIT_FAILURE);
        }
    }
    const Step* greet = stepAt(steps, "0", "greet");
    // With a script, it greets as a host that nothing checks, whatever
    // build it is: a script counts the requests of a host that serves every
    // exercise. Without one it is the complete store's host, as checked as
    // its build is.
    writeAll(greet != NULL ? fromHex(greet->argument)
                           : serve_greeting(steps.empty() ? memory_checker() : CHECKER_NONE));

    tRequestReader reader(HOST_REQUESTS_FD);
    size_t searches = 0;  // the searches for leaks answered so far
    for (;;) {
        tRequest request;
        tServeRead read = reader.next(&request);
        if (read == SERVE_BROKEN) {
            _exit(EXIT_FAILURE);
        }
        if (read == SERVE_END) {
            if (const Step* end = stepAt(steps, "0", "end-exit")) {
                _exit(std::stoi(end->argument));
            }
            if (stepAt(steps, "0", "end-hang") != NULL) {
                hang();
            }
            _exit(EXIT_SUCCESS);
        }

        const Step* step = stepFor(steps, request);
        std::string action = step != NULL ? step->action : "";
        if (action == "slow") {
            usleep(static_cast<useconds_t>(std::stoi(step->argument)) * 1000);
        } else if (action == "slow-exit") {
            usleep(static_cast<useconds_t>(std::stoi(step->argument)) * 1000);
            _exit(3);
        } else if (action == "chain" || action == "chain-detached") {
            startChain(std::stoi(step->argument), action == "chain-detached");
        } else if (action == "leave-group") {
            setpgid(0, getpgid(getppid()));
            hang();
        } else if (action == "exit") {
            _exit(std::stoi(step->argument));
        } else if (action == "signal") {
            signal(std::stoi(step->argument), SIG_DFL);
            raise(std::stoi(step->argument));
        } else if (action == "hang") {
            hang();
        } else if (action == "bytes" || action == "bytes-hang") {
            writeAll(fromHex(step->argument));
            if (action == "bytes-hang") {
                hang();
            }
            continue;
        } else if (action == "memory") {
            tAnswer memory;
            memory.kind = MESSAGE_MEMORY;
            memory.sequence = request.sequence;
            memory.memoryErrors = std::stoi(step->argument);
            writeAll(protocol_encodeAnswer(memory) +
                     protocol_encodeAnswer(library.call(request, "")));
            continue;
        } else if (action == "print") {
            writeTo(STDOUT_FILENO, std::string(std::stoul(step->argument), 'p'));
        } else if (action == "print-both") {
            writeTo(STDOUT_FILENO, "out\n");
            writeTo(STDERR_FILENO, "err\n");
        } else if (action == "closed-output-slow") {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            usleep(static_cast<useconds_t>(std::stoi(step->argument)) * 1000);
        } else if (action == "own-streams") {
            for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
                fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) | O_NONBLOCK);
                fcntl(stream, F_SETPIPE_SZ, 4096);
            }
            const char output[] = "to standard output\n";
            const char error[] = "to standard error\n";
            // Each fits its pipe: neither can fail for want of room.
            ssize_t ignored = write(STDOUT_FILENO, output, sizeof output - 1);
            ignored = write(STDERR_FILENO, error, sizeof error - 1);
            (void)ignored;
        } else if (action == "found") {
            library.call(request, "");
            writeAll(protocol_encodeAnswer(leaksFound(request, step->argument, searches++)));
            continue;
        }
        // The answer and any bytes after it in one write, so that they
        // reach the runner together.
        std::string answer = protocol_encodeAnswer(library.call(request, ""));
        if (action == "answer-bytes") {
            answer += fromHex(step->argument);
        }
        if (action == "closed-answer-exit") {
            close(HOST_REQUESTS_FD);
        }
        writeAll(answer);
        if (action == "answer-exit" || action == "closed-answer-exit") {
            _exit(std::stoi(step->argument));
        }
        if (action == "answer-flood-exit" || action == "answer-output-flood-exit") {
            if (action == "answer-flood-exit") {
                startFlood(HOST_ANSWERS_FD, 'x');
            } else {
                startFlood(STDOUT_FILENO, 'o');
            }
            usleep(static_cast<useconds_t>(std::stoi(step->argument)) * 1000);
            _exit(EXIT_SUCCESS);
        }
        if (action == "answer-reader-exit") {
            startReader();
            _exit(std::stoi(step->argument));
        }
        if (action == "answer-print-exit") {
            size_t count = std::stoul(step->argument);
            if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(count)) <
                static_cast<int>(count)) {
                _exit(EXIT_FAILURE);
            }
            writeTo(STDOUT_FILENO, std::string(count, 'p'));
            _exit(EXIT_SUCCESS);
        }
    }
}
