#include "host/host.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/linked.h"
#include "host/serve.h"
#include "memory/check.h"
#include "memory/sanitizer.h"
#include "verdict.h"

namespace {

// Descriptors at or above this one are out of the way of 3 and 4 while a
// child moves its pipes there.
const int OUT_OF_THE_WAY = 10;

const int MAX_SWEEPS = 64;

// A pipe whose ends close with it, unless taken.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeEnd(&readEnd);
        closeEnd(&writeEnd);
    }

    bool open() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
        return true;
    }
    int takeReadEnd() { return std::exchange(readEnd, -1); }
    int takeWriteEnd() { return std::exchange(writeEnd, -1); }

    static void closeEnd(int* fd) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
};

// The write end of the pipe through which SIGCHLD wakes the poll of the
// library that hosts; -1 when none does. The flag says the same without a
// system call.
int childEndedPipe = -1;
volatile sig_atomic_t childEndedNoted = 0;

void noteChildEnded(int) {
    int saved = errno;
    childEndedNoted = 1;
    ssize_t ignored = write(childEndedPipe, "!", 1);
    (void)ignored;
    errno = saved;
}

pid_t waitFor(pid_t child, int* status) {
    pid_t ended;
    do {
        ended = waitpid(child, status, 0);
    } while (ended < 0 && errno == EINTR);
    return ended;
}

// The processes whose parent `process` is ("self" for this one), as /proc
// lists them for each of its threads, appended to `found`.
void childrenOf(const std::string& process, std::vector<pid_t>* found) {
    DIR* tasks = opendir(("/proc/" + process + "/task").c_str());
    if (tasks == NULL) {
        return;
    }
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        std::string path = "/proc/" + process + "/task/" + task->d_name + "/children";
        int list = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (list < 0) {
            continue;
        }
        std::string text;
        char chunk[512];
        ssize_t got;
        while ((got = read(list, chunk, sizeof(chunk))) > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        close(list);
        const char* at = text.c_str();
        char* end;
        for (long pid; (pid = strtol(at, &end, 10)), end != at; at = end) {
            found->push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(tasks);
}

// Every process below this one, each before its children.
std::vector<pid_t> descendants() {
    std::vector<pid_t> found;
    childrenOf("self", &found);
    for (size_t at = 0; at < found.size(); at++) {
        childrenOf(std::to_string(found[at]), &found);
    }
    return found;
}

// Kills and reaps every child left: with no host running, those are
// processes that a host started and this process adopted when their parent
// ended. Their own children are adopted in turn, so it goes round again.
void sweepOrphans() {
    for (int round = 0; round < MAX_SWEEPS; round++) {
        int status;
        pid_t reaped;
        do {
            reaped = waitpid(-1, &status, WNOHANG);
        } while (reaped > 0 || (reaped < 0 && errno == EINTR));
        // No child at all, the usual case, is known without reading /proc.
        if (reaped < 0) {
            return;
        }
        // Every generation at once, so that a chain deeper than the rounds,
        // each process in a session of its own, ends all the same.
        for (pid_t orphan : descendants()) {
            kill(orphan, SIGKILL);
        }
        std::vector<pid_t> adopted;
        childrenOf("self", &adopted);
        for (pid_t orphan : adopted) {
            waitFor(orphan, &status);
        }
    }
}

std::string timedOut(int seconds) {
    return "did not finish within " + std::to_string(seconds) + " s";
}

}  // namespace

// ---------------------------------------------------------------------------
// The process that hosts
// ---------------------------------------------------------------------------

// A runner and its host talk in turns: on one CPU, each turn is a switch
// between the two; on two, a wake-up across CPUs, which costs about ten
// times as much on a virtual machine. So this process stays on the CPU it is
// on while forked hosts run, and each of them starts there too. A host
// program is left to the scheduler: it is a grader's sandboxed learner
// code, whose processes, all kept on the CPU of one grading's runner, would
// take that CPU from every other grading whose runner is kept there.
tHostedLibrary::tHostedLibrary(tHostOptions options)
    : options_(std::move(options)), clockStart_(verdict_clock()), cpus_(), pipeAction_() {
    int cpu = options_.program == NULL ? sched_getcpu() : -1;
    if (cpu >= 0 && sched_getaffinity(0, sizeof(cpus_), &cpus_) == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    // A host that has ended makes a request fail with EPIPE, not this
    // process end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipeAction_);
    prctl(PR_GET_CHILD_SUBREAPER, &subreaper_);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (pipe2(childEnded_, O_CLOEXEC | O_NONBLOCK) == 0) {
        childEndedPipe = childEnded_[1];
        struct sigaction noted {};
        noted.sa_handler = noteChildEnded;
        noted.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&noted.sa_mask);
        sigaction(SIGCHLD, &noted, &childAction_);
    }
}

tHostedLibrary::~tHostedLibrary() {
    finish();
    if (childEnded_[0] >= 0) {
        sigaction(SIGCHLD, &childAction_, NULL);
        childEndedPipe = -1;
        close(childEnded_[0]);
        close(childEnded_[1]);
    }
    prctl(PR_SET_CHILD_SUBREAPER, subreaper_);
    sigaction(SIGPIPE, &pipeAction_, NULL);
    if (pinned_) {
        sched_setaffinity(0, sizeof(cpus_), &cpus_);
    }
}

bool tHostedLibrary::ready(std::string* why) {
    return host_ || start(why);
}

bool tHostedLibrary::start(std::string* why) {
    if (childEnded_[0] < 0) {
        *why = "no pipe for the ends of child processes";
        return false;
    }
    Pipe requests;
    Pipe answers;
    Pipe execFailure;
    if (!requests.open() || !answers.open() || (options_.program != NULL && !execFailure.open())) {
        *why = strerror(errno);
        return false;
    }
    // Whatever is buffered now would otherwise be written by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        *why = strerror(errno);
        return false;
    }
    if (child == 0) {
        setpgid(0, 0);
        // Die with the runner, so that a host that hangs cannot outlive a
        // runner that was interrupted.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(EXIT_FAILURE);
        }
        sigaction(SIGPIPE, &pipeAction_, NULL);
        sigaction(SIGCHLD, &childAction_, NULL);
        int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nothing >= 0) {
            dup2(nothing, STDIN_FILENO);
        }
        // Out of the way first, so that neither end lands on the other's place.
        int requestsEnd = fcntl(requests.readEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        int answersEnd = fcntl(answers.writeEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        int failureEnd = options_.program != NULL
                             ? fcntl(execFailure.writeEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY)
                             : -1;
        if (requestsEnd < 0 || answersEnd < 0 || dup2(requestsEnd, HOST_REQUESTS_FD) < 0 ||
            dup2(answersEnd, HOST_ANSWERS_FD) < 0) {
            _exit(EXIT_FAILURE);
        }
        if (options_.program == NULL) {
            close_range(HOST_ANSWERS_FD + 1, ~0U, 0);
            serveInChild(HOST_REQUESTS_FD, HOST_ANSWERS_FD);
        }
        // Nothing but the two pipes and the standard streams reaches the program.
        close_range(HOST_ANSWERS_FD + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        char* const argv[] = {const_cast<char*>(options_.program), NULL};
        execv(options_.program, argv);
        int error = errno;
        ssize_t ignored = write(failureEnd, &error, sizeof(error));
        (void)ignored;
        _exit(127);
    }
    // The child does the same; whichever comes first makes the group.
    setpgid(child, child);
    Host host;
    host.pid = child;
    if (options_.program != NULL) {
        Pipe::closeEnd(&execFailure.writeEnd);
        int error = 0;
        ssize_t got;
        do {
            got = read(execFailure.readEnd, &error, sizeof(error));
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof(error))) {
            *why = strerror(error);
            int status;
            waitFor(child, &status);
            return false;
        }
    } else {
        host.checker = memory_checker();
    }
    host.requests = requests.takeWriteEnd();
    host.answers = answers.takeReadEnd();
    fcntl(host.requests, F_SETFL, O_NONBLOCK);
    fcntl(host.answers, F_SETFL, O_NONBLOCK);
    host_ = std::move(host);
    return true;
}

// A forked host: this process's copy of the runner serves the library
// linked into it, and never returns to the runner's code.
void tHostedLibrary::serveInChild(int requests, int answers) {
    if (options_.releaseCopies) {
        options_.releaseCopies();
    }
    host_.reset();
    options_ = tHostOptions();
    linked_serve(requests, answers);
}

// ---------------------------------------------------------------------------
// Requests and answers
// ---------------------------------------------------------------------------

void tHostedLibrary::countTimeFrom(double start) {
    clockStart_ = start;
}

// Whether the host has ended, without reaping it: until it is reaped, its
// number names its process group and no other. Takes the notes of every
// child's end, which the caller then looks at.
bool tHostedLibrary::hostEnded() const {
    childEndedNoted = 0;
    char notes[64];
    while (read(childEnded_[0], notes, sizeof(notes)) > 0) {
    }
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(host_->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == host_->pid;
}

// Until the time limit has passed; -1 for no limit.
int tHostedLibrary::millisecondsLeft() const {
    if (options_.timeout_seconds <= 0) {
        return -1;
    }
    double left = clockStart_ + options_.timeout_seconds - verdict_clock();
    return static_cast<int>(std::clamp(std::ceil(left * 1000), 0.0, double{INT_MAX}));
}

// Takes what the answers pipe holds, without waiting: one read, or with
// `drain` every read until the pipe is empty. Answers false once the pipe
// has ended.
bool tHostedLibrary::readAnswers(bool drain) {
    Host& host = *host_;
    char chunk[1 << 16];
    for (;;) {
        ssize_t received = read(host.answers, chunk, sizeof(chunk));
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received == 0) {
            host.answersEnded = true;
            return false;
        }
        if (received < 0) {
            return true;
        }
        host.pending.append(chunk, static_cast<size_t>(received));
        // Enough for one message; the rest waits in the pipe, bounded.
        if (!drain || host.pending.size() > PROTOCOL_MAX_HEADER + PROTOCOL_MAX_BODY) {
            return true;
        }
    }
}

// The answer to the oldest request that waits, when the bytes read hold it
// whole. Anything else that can be read from them loses the host.
bool tHostedLibrary::takeAnswer(tAnswer* answer) {
    Host& host = *host_;
    for (;;) {
        size_t size = 0;
        std::string problem;
        switch (protocol_decodeAnswer(host.pending, answer, &size, &problem)) {
        case DECODED_INCOMPLETE:
            return false;
        case DECODED_BROKEN:
            lose("the store's process sent an answer that cannot be read (" + problem + ")");
        case DECODED_MESSAGE:
            break;
        }
        host.pending.erase(0, size);
        const Sent& waiting = host.unanswered.front();
        if (!host.greeted) {
            if (answer->kind != MESSAGE_HELLO || answer->sequence != 0) {
                problem = "an answer before its greeting";
            } else if (answer->status != PROTOCOL_VERSION) {
                problem = "a greeting for version " + std::to_string(answer->status) +
                          " of the messages, expected " + std::to_string(PROTOCOL_VERSION);
            } else {
                host.greeted = true;
                host.checker = answer->checker;
                continue;
            }
        } else if (answer->sequence != waiting.sequence) {
            problem = "an answer to request " + std::to_string(answer->sequence) +
                      " while request " + std::to_string(waiting.sequence) + " waits";
        } else if (answer->kind == MESSAGE_MEMORY && host.checker == CHECKER_VALGRIND) {
            // The host stops after the call that made the errors, as a
            // sanitizer build does at the first one.
            int32_t errors = answer->memoryErrors;
            lose("valgrind found " + std::to_string(errors) +
                     (errors == 1 ? " memory error" : " memory errors"),
                 "; its report is above");
        } else if (answer->kind != waiting.kind) {
            problem = std::string("a '") + protocol_kindWord(answer->kind) + "' answer to a '" +
                      protocol_kindWord(waiting.kind) + "' request";
        } else {
            return true;
        }
        lose("the store's process sent an answer that cannot be read (" + problem + ")");
    }
}

void tHostedLibrary::send(const tRequest& request, const std::string& what) {
    assert(host_);
    Host& host = *host_;

    // An end, or an answer, that came while nothing was asked: of the
    // answers, those read with the last one are known here.
    if (host.unanswered.empty()) {
        if (childEndedNoted != 0 && hostEnded()) {
            loseEnded();
        }
        if (host.greeted && !host.pending.empty()) {
            host.unanswered.push_back(Sent{host.sequence + 1, request.kind, what, 0});
            size_t extra = host.pending.size();
            lose("the store's process sent an answer that cannot be read (" +
                 std::to_string(extra) + (extra == 1 ? " byte" : " bytes") +
                 " that no request asked for)");
        }
    }

    tRequest numbered = request;
    numbered.sequence = ++host.sequence;
    std::string bytes = protocol_encodeRequest(numbered);
    host.unanswered.push_back(Sent{numbered.sequence, numbered.kind, what, 0});
    host.unanswered.back().bytes = writeRequest(bytes);
}

// Writes the request whole, within the time limit: a host that reads
// nothing fills its pipe. A host that has ended or closed its requests
// shows as such when the answer is awaited. Answers how much of it reached
// the pipe: none, when the host had ended before it was written.
size_t tHostedLibrary::writeRequest(const std::string& bytes) {
    Host& host = *host_;
    size_t written = 0;
    while (written < bytes.size() && !host.ended) {
        ssize_t now = write(host.requests, bytes.data() + written, bytes.size() - written);
        if (now > 0) {
            written += static_cast<size_t>(now);
            continue;
        }
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now < 0 && errno != EAGAIN) {
            return written;
        }
        pollfd watched[2] = {{host.requests, POLLOUT, 0}, {childEnded_[0], POLLIN, 0}};
        int ready = poll(watched, 2, millisecondsLeft());
        if (ready == 0) {
            lose(timedOut(options_.timeout_seconds));
        }
        // Its note taken, the end is kept for the wait for answers.
        if (ready > 0 && watched[1].revents != 0 && hostEnded()) {
            host.ended = true;
        }
    }
    return written;
}

// Takes the answers of the requests that wait, in order, up to the one
// numbered `sequence`, and answers that one.
tAnswer tHostedLibrary::awaitAnswer(uint32_t sequence) {
    Host& host = *host_;
    tAnswer answer;
    auto taken = [&] {
        while (takeAnswer(&answer)) {
            host.unanswered.pop_front();
            if (answer.sequence == sequence) {
                return true;
            }
        }
        return false;
    };
    for (;;) {
        if (taken()) {
            return answer;
        }
        if (host.ended || waitForAnswersOrEnd()) {
            // The host has ended, and all it wrote is in the pipe: answers
            // it wrote whole are still good, and its end then counts
            // against the next call.
            readAnswers(true);
            if (taken()) {
                return answer;
            }
            loseEnded();
        }
    }
}

// Sleeps until answers come, the host ends or the time limit passes (which
// loses the host). Answers true when the host has ended; false when there
// is more to read, or a signal or another child's end woke it.
bool tHostedLibrary::waitForAnswersOrEnd() {
    Host& host = *host_;
    pollfd watched[2] = {{host.answersEnded ? -1 : host.answers, POLLIN, 0},
                         {childEnded_[0], POLLIN, 0}};
    int ready = poll(watched, 2, millisecondsLeft());
    if (ready < 0 && errno == EINTR) {
        return false;
    }
    if (ready <= 0) {
        lose(timedOut(options_.timeout_seconds));
    }
    if (watched[0].revents != 0) {
        readAnswers(false);
        return false;
    }
    return hostEnded();
}

tAnswer tHostedLibrary::call(const tRequest& request, const std::string& what) {
    send(request, what);
    return awaitAnswer(host_->sequence);
}

void tHostedLibrary::post(const tRequest& request, const std::string& what) {
    send(request, what);
}

void tHostedLibrary::settle() {
    if (host_ && !host_->unanswered.empty()) {
        awaitAnswer(host_->unanswered.back().sequence);
    }
}

// ---------------------------------------------------------------------------
// Ends
// ---------------------------------------------------------------------------

// Kills the host's group and the host (should it have left the group), reaps
// it and whatever of it was adopted; answers how the host ended. Its end is
// known by now, or does not matter.
tHostedLibrary::HostEnd tHostedLibrary::endHost() {
    Host& host = *host_;
    // Killed before it is reaped: until then its number names no other group.
    kill(-host.pid, SIGKILL);
    kill(host.pid, SIGKILL);
    HostEnd end{0, host.checker};
    waitFor(host.pid, &end.status);
    for (int fd : {host.requests, host.answers}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    host_.reset();
    sweepOrphans();
    return end;
}

tLibraryLost tHostedLibrary::endedWith(const HostEnd& end) {
    tLibraryLost lost;
    int status = end.status;
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        lost.reason =
            "crashed with signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
        return lost;
    }
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (end.checker == CHECKER_SANITIZER && exitStatus == SANITIZER_EXIT_STATUS) {
        lost.reason =
            "a sanitizer stopped the process (exit status " + std::to_string(exitStatus) + ")";
        lost.after = "; its report is above";
        return lost;
    }
    lost.reason = "the library ended the process with exit status " + std::to_string(exitStatus);
    return lost;
}

void tHostedLibrary::lose(std::string reason, std::string after) {
    tLibraryLost lost;
    lost.reason = std::move(reason);
    lost.after = std::move(after);
    lost.beforeGreeting = !host_->greeted;
    if (!host_->unanswered.empty()) {
        lost.call = host_->unanswered.front().what;
    }
    endHost();
    throw lost;
}

void tHostedLibrary::loseEnded() {
    bool beforeGreeting = !host_->greeted;
    // A host that ended before it read the oldest request that waits, as
    // the bytes still in its pipe show, ended between calls.
    size_t sent = 0;
    for (const Sent& waiting : host_->unanswered) {
        sent += waiting.bytes;
    }
    int unread = 0;
    bool read =
        ioctl(host_->requests, FIONREAD, &unread) != 0 || static_cast<size_t>(unread) < sent;
    std::string call = host_->unanswered.empty() || !read ? "" : host_->unanswered.front().what;
    tLibraryLost lost = endedWith(endHost());
    lost.beforeGreeting = beforeGreeting;
    lost.call = std::move(call);
    throw lost;
}

std::optional<tLibraryLost> tHostedLibrary::endedSinceLastAnswer() {
    if (!host_) {
        return std::nullopt;
    }
    if (!hostEnded()) {
        return std::nullopt;
    }
    return endedWith(endHost());
}

std::optional<tLibraryLost> tHostedLibrary::finish() {
    if (!host_) {
        return std::nullopt;
    }
    Host& host = *host_;
    assert(host.unanswered.empty());
    close(host.requests);
    host.requests = -1;
    while (!hostEnded()) {
        pollfd ended = {childEnded_[0], POLLIN, 0};
        int ready = poll(&ended, 1, millisecondsLeft());
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            endHost();
            tLibraryLost lost;
            lost.reason = timedOut(options_.timeout_seconds);
            return lost;
        }
    }
    HostEnd end = endHost();
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) {
        return std::nullopt;
    }
    return endedWith(end);
}

tMemoryChecker tHostedLibrary::checker() const {
    return host_ ? host_->checker : CHECKER_NONE;
}

tHostOptions host_options(const tRunSettings& settings, std::function<void()> releaseCopies) {
    tHostOptions options;
    options.program = settings.store_host;
    options.timeout_seconds = settings.timeout_seconds;
    options.releaseCopies = std::move(releaseCopies);
    return options;
}
