// Theory of operation
//
// Who starts what. The runner (this process) keeps at most one store host
// at a time and starts one when ready() finds none: it forks, and the child
// becomes the host by one of two strategies, chosen by the options. A forked
// host runs the function it was given (the library linked into the runner);
// a host program is executed (PR1_STORE_HOST). First the child puts itself
// in a process group of its own, asks to be killed with the runner, restores
// the runner's signal actions, takes /dev/null as its standard input and
// moves its pipes into place. Each step is a checked call: the first that
// fails writes "CALL: REASON" to a report pipe and ends the child. The
// runner reads that pipe to its end, which the child closes just before it
// serves (a forked host) or which closes on exec (a program), so a host that
// could not be set up never serves, and ready() says why.
//
// Which descriptors pass. A host has /dev/null as its standard input, its
// requests on HOST_REQUESTS_FD and its answers on HOST_ANSWERS_FD, and as
// its standard output and error, as the options ask, the runner's own or
// pipes of its own that the runner reads (forwarded: one for each, which
// the runner copies to its own; dropped: one for both). A host whose streams
// are pipes shares no open file with the runner: what it does to them (such
// as O_NONBLOCK, which belongs to an open file and not to a descriptor)
// cannot change the runner's. Every other descriptor is closed before it
// serves, or on exec. The runner keeps the write end of the
// requests and the read end of the answers, both not blocking, and a pipe
// that its SIGCHLD handler writes to, so that one poll waits for an answer,
// a host's end and the time limit together.
//
// How a host ends. finish() closes the requests, and a host that reads
// their end exits. A host that crashes or exits, sends what cannot be read
// or does not answer within the time limit is lost: the call that waited
// throws tLibraryLost. Either way the runner kills the host's group and the
// host itself (should it have left its group) and reaps it. Its answers
// pipe is read once more, within a bound, for answers that it wrote whole
// before it ended.
//
// How orphans are found. While it hosts, the runner is a child subreaper,
// so whatever a host started and left behind is adopted by the runner. Once
// a host has ended, the runner reaps what has ended and kills every process
// below itself (as /proc lists the children of each), round after round,
// until it has no child left: nothing that the library started outlives its
// host or holds the runner's output open.
//
// Every system call here is checked through checked() (or, in the child
// before it serves, childChecked()), which names the call on failure; the
// few whose failure changes nothing say why where they are made.

#include "host/host.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "memory/check.h"
#include "memory/sanitizer.h"
#include "verdict.h"

namespace {

// ---------------------------------------------------------------------------
// Checked calls
// ---------------------------------------------------------------------------

// Whether a system call succeeded: `result` is what it returned, negative on
// failure with errno set. On failure `*why` is "CALL: REASON".
bool checked(long result, const char* call, std::string* why) {
    if (result >= 0) {
        return true;
    }
    *why = std::string(call) + ": " + strerror(errno);
    return false;
}

// The same in a child that is not a host yet: the failure goes to the
// runner through `report`, and the child ends.
void childChecked(long result, const char* call, int report) {
    std::string why;
    if (checked(result, call, &why)) {
        return;
    }
    ssize_t ignored = write(report, why.data(), why.size());
    (void)ignored;  // the child ends either way; the runner then sees an empty report
    _exit(127);
}

// A warning about this process's own state, which no verdict depends on.
void warnUnrestored(const std::string& why) {
    fprintf(stderr, "warning: after hosting, %s\n", why.c_str());
}

// Descriptors at or above this one are out of the way of the host's pipes
// while a child moves them into place; its report goes just after them.
const int OUT_OF_THE_WAY = 10;
const int REPORT_FD = HOST_ANSWERS_FD + 1;
static_assert(HOST_REQUESTS_FD < REPORT_FD && REPORT_FD < OUT_OF_THE_WAY);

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

    bool open(std::string* why) {
        int ends[2];
        if (!checked(pipe2(ends, O_CLOEXEC), "pipe2", why)) {
            return false;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
        return true;
    }
    int takeReadEnd() { return std::exchange(readEnd, -1); }
    int takeWriteEnd() { return std::exchange(writeEnd, -1); }

    // A failed close leaves nothing to do: the descriptor is gone either way.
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
    // A full pipe already holds a note; the flag holds one too.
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

// Kills `process` with SIGKILL; answers whether it is dying or already gone,
// and so may be waited for.
bool killed(pid_t process) {
    return kill(process, SIGKILL) == 0 || errno == ESRCH;
}

// The processes whose parent `process` is ("self" for this one), as /proc
// lists them for each of its threads, appended to `found`. A process that
// ended meanwhile has no list to read, and no children to find.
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
// ended. Their own children are adopted in turn, so it goes round again. A
// process that cannot be killed is not waited for.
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
        std::vector<pid_t> dying;
        for (pid_t orphan : descendants()) {
            if (killed(orphan)) {
                dying.push_back(orphan);
            }
        }
        std::vector<pid_t> adopted;
        childrenOf("self", &adopted);
        for (pid_t orphan : adopted) {
            if (std::find(dying.begin(), dying.end(), orphan) != dying.end()) {
                waitFor(orphan, &status);
            }
        }
    }
}

// What one read of a host's output takes, and the most that is taken of it
// once the host has ended: what its children write after that is dropped.
const size_t OUTPUT_CHUNK = 1 << 16;
const size_t OUTPUT_DRAIN = 16 << 20;

// Writes all of `bytes` to `fd`; a failing descriptor takes nothing more,
// and the report's own write will say so.
void writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t now = write(fd, bytes, size);
        if (now < 0 && errno == EINTR) {
            continue;
        }
        if (now <= 0) {
            return;
        }
        bytes += now;
        size -= static_cast<size_t>(now);
    }
}

// Makes each of `fds` (-1: none) not blocking. Answers false, `*why`
// naming the call, when one cannot be.
bool notBlocking(std::initializer_list<int> fds, std::string* why) {
    for (int fd : fds) {
        if (fd >= 0 && !checked(fcntl(fd, F_SETFL, O_NONBLOCK), "fcntl", why)) {
            return false;
        }
    }
    return true;
}

// In a child that becomes a host: /dev/null as its standard input and,
// unless `output` is -1 (they are this process's own), `output` as its
// standard output and `errors` as its standard error.
void takeStandardStreams(int output, int errors, int report) {
    int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    childChecked(nothing, "open(/dev/null)", report);
    childChecked(dup2(nothing, STDIN_FILENO), "dup2", report);
    if (output >= 0) {
        childChecked(dup2(output, STDOUT_FILENO), "dup2", report);
        childChecked(dup2(errors, STDERR_FILENO), "dup2", report);
    }
}

// Takes what the pipe `*fd` of a host's output holds, not waiting: one read,
// or with `drain` every read until none is left or OUTPUT_DRAIN bytes were
// taken; writes it to `destination` (-1: nowhere) at once and counts it in
// `*count` (NULL: not counted). Closes the pipe, and sets `*fd` to -1, once
// every writer is gone.
void takeStream(int* fd, int destination, long long* count, bool drain) {
    char chunk[OUTPUT_CHUNK];
    size_t taken = 0;
    while (*fd >= 0) {
        ssize_t received = read(*fd, chunk, sizeof chunk);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (received <= 0) {
            close(*fd);  // every writer is gone, or its end cannot be read
            *fd = -1;
            return;
        }
        if (destination >= 0) {
            writeAll(destination, chunk, static_cast<size_t>(received));
        }
        if (count != NULL) {
            *count += received;
        }
        taken += static_cast<size_t>(received);
        if (!drain || taken >= OUTPUT_DRAIN) {
            return;
        }
    }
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
// Pinning is only ever a matter of speed: where it fails, nothing is pinned.
tHostedLibrary::tHostedLibrary(tHostOptions options)
    : options_(std::move(options)), clockStart_(verdict_clock()), cpus_(), pipeAction_() {
    assert(options_.program != NULL || options_.serve);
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
    struct sigaction noted {};
    noted.sa_handler = noteChildEnded;
    noted.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&noted.sa_mask);
    if (!checked(sigaction(SIGPIPE, &ignore, &pipeAction_), "sigaction(SIGPIPE)", &unready_)) {
        return;
    }
    pipeActionSet_ = true;
    if (!checked(prctl(PR_GET_CHILD_SUBREAPER, &subreaper_), "prctl(PR_GET_CHILD_SUBREAPER)",
                 &unready_) ||
        !checked(prctl(PR_SET_CHILD_SUBREAPER, 1), "prctl(PR_SET_CHILD_SUBREAPER)", &unready_)) {
        return;
    }
    subreaperSet_ = true;
    if (!checked(pipe2(childEnded_, O_CLOEXEC | O_NONBLOCK), "pipe2", &unready_)) {
        return;
    }
    childEndedPipe = childEnded_[1];
    childActionSet_ =
        checked(sigaction(SIGCHLD, &noted, &childAction_), "sigaction(SIGCHLD)", &unready_);
}

tHostedLibrary::~tHostedLibrary() {
    finish();
    std::string why;
    if (childActionSet_ && !checked(sigaction(SIGCHLD, &childAction_, NULL), "sigaction", &why)) {
        warnUnrestored("SIGCHLD keeps the runner's handler (" + why + ")");
    }
    childEndedPipe = -1;
    for (int end : childEnded_) {
        if (end >= 0) {
            close(end);
        }
    }
    if (subreaperSet_ && !checked(prctl(PR_SET_CHILD_SUBREAPER, subreaper_),
                                  "prctl(PR_SET_CHILD_SUBREAPER)", &why)) {
        warnUnrestored("the runner still reaps orphans (" + why + ")");
    }
    if (pipeActionSet_ && !checked(sigaction(SIGPIPE, &pipeAction_, NULL), "sigaction", &why)) {
        warnUnrestored("SIGPIPE stays ignored (" + why + ")");
    }
    if (pinned_ &&
        !checked(sched_setaffinity(0, sizeof(cpus_), &cpus_), "sched_setaffinity", &why)) {
        warnUnrestored("the runner stays on one CPU (" + why + ")");
    }
}

bool tHostedLibrary::ready(std::string* why) {
    if (!unready_.empty()) {
        *why = unready_;
        return false;
    }
    return host_ || start(why);
}

bool tHostedLibrary::startsPrograms() const {
    return options_.program != NULL;
}

bool tHostedLibrary::start(std::string* why) {
    Pipe requests;
    Pipe answers;
    Pipe report;
    Pipe output;
    Pipe errors;
    tHostOutput mode = options_.output;
    if (!requests.open(why) || !answers.open(why) || !report.open(why) ||
        (mode != HOST_OUTPUT_SHARED && !output.open(why)) ||
        (mode == HOST_OUTPUT_FORWARDED && !errors.open(why))) {
        return false;
    }
    // Whatever is buffered now would otherwise be written by both processes.
    // A stream that cannot be flushed keeps its error for the report's end.
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (!checked(child, "fork", why)) {
        return false;
    }
    if (child == 0) {
        int reportEnd = report.takeWriteEnd();
        childChecked(setpgid(0, 0), "setpgid", reportEnd);
        // Die with the runner, so that a host that hangs cannot outlive a
        // runner that was interrupted.
        childChecked(prctl(PR_SET_PDEATHSIG, SIGKILL), "prctl(PR_SET_PDEATHSIG)", reportEnd);
        if (getppid() != parent) {
            _exit(EXIT_FAILURE);  // the runner is gone: no one to serve or to tell
        }
        if (pipeActionSet_) {
            childChecked(sigaction(SIGPIPE, &pipeAction_, NULL), "sigaction(SIGPIPE)", reportEnd);
        }
        if (childActionSet_) {
            childChecked(sigaction(SIGCHLD, &childAction_, NULL), "sigaction(SIGCHLD)", reportEnd);
        }
        // The runner ignores SIGXFSZ for its own files; the store's process
        // meets a file-size limit as a program of its own would.
        struct sigaction fileSize {};
        fileSize.sa_handler = SIG_DFL;
        sigemptyset(&fileSize.sa_mask);
        childChecked(sigaction(SIGXFSZ, &fileSize, NULL), "sigaction(SIGXFSZ)", reportEnd);
        takeStandardStreams(mode == HOST_OUTPUT_SHARED ? -1 : output.writeEnd,
                            mode == HOST_OUTPUT_FORWARDED ? errors.writeEnd : output.writeEnd,
                            reportEnd);
        // Out of the way first, so that neither end lands on the other's place.
        int requestsEnd = fcntl(requests.readEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        childChecked(requestsEnd, "fcntl(F_DUPFD_CLOEXEC)", reportEnd);
        int answersEnd = fcntl(answers.writeEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        childChecked(answersEnd, "fcntl(F_DUPFD_CLOEXEC)", reportEnd);
        int reportCopy = fcntl(reportEnd, F_DUPFD_CLOEXEC, OUT_OF_THE_WAY);
        childChecked(reportCopy, "fcntl(F_DUPFD_CLOEXEC)", reportEnd);
        childChecked(dup2(requestsEnd, HOST_REQUESTS_FD), "dup2", reportCopy);
        childChecked(dup2(answersEnd, HOST_ANSWERS_FD), "dup2", reportCopy);
        childChecked(dup3(reportCopy, REPORT_FD, O_CLOEXEC), "dup3", reportCopy);
        becomeHost(HOST_REQUESTS_FD, HOST_ANSWERS_FD, REPORT_FD);
    }
    Pipe::closeEnd(&report.writeEnd);
    // The host alone writes its output: its end reads as ended once it is gone.
    Pipe::closeEnd(&output.writeEnd);
    Pipe::closeEnd(&errors.writeEnd);
    // The child's report, read to its end: empty once it serves or has
    // executed the program.
    std::string failure;
    char chunk[256];
    ssize_t got;
    while ((got = read(report.readEnd, chunk, sizeof(chunk))) != 0) {
        if (got > 0) {
            failure.append(chunk, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            checked(got, "read", &failure);
            break;
        }
    }
    Host host;
    host.pid = child;
    host.requests = requests.takeWriteEnd();
    host.answers = answers.takeReadEnd();
    host.mode = mode;
    host.output = output.takeReadEnd();
    host.errors = errors.takeReadEnd();
    if (failure.empty() &&
        !notBlocking({host.requests, host.answers, host.output, host.errors}, &failure)) {
        failure = "the runner's " + failure;
    }
    host_ = std::move(host);
    if (!failure.empty()) {
        *why = failure;
        endHost();
        return false;
    }
    if (options_.program == NULL) {
        // A forked host is this build: it tells the same as its greeting will.
        host_->checker = memory_checker();
    }
    return true;
}

// The two ways a child becomes a host, its pipes in place. Neither returns.
void tHostedLibrary::becomeHost(int requests, int answers, int report) {
    if (options_.program == NULL) {
        // This process's copy of the runner serves the function it was
        // given, and never returns to the runner's code: nothing of the
        // runner's side is kept but that function, and no descriptor but
        // the pipes and the standard streams.
        std::function<void(int, int)> serve = std::move(options_.serve);
        host_.reset();
        options_ = tHostOptions();
        childChecked(close_range(report + 1, ~0U, 0), "close_range", report);
        close(report);  // the runner reads the report's end: this host serves
        // An exception out of the store ends this process through
        // std::terminate, as it would end a program of its own, and never
        // unwinds into the runner's main.
        [&]() noexcept { serve(requests, answers); }();
        _exit(EXIT_FAILURE);  // a serving function that returns broke its promise
    }
    // Nothing but the two pipes and the standard streams reaches the program;
    // the report closes on exec.
    childChecked(close_range(report + 1, ~0U, CLOSE_RANGE_CLOEXEC), "close_range", report);
    char* const argv[] = {const_cast<char*>(options_.program), NULL};
    execv(options_.program, argv);
    childChecked(-1, "execv", report);
    _exit(127);
}

// ---------------------------------------------------------------------------
// Requests and answers
// ---------------------------------------------------------------------------

void tHostedLibrary::countTimeFrom(double start) {
    clockStart_ = start;
}

tMemoryErrors tHostedLibrary::takeMemoryErrors() {
    return std::exchange(noted_, tMemoryErrors());
}

// Whether the host has ended, without reaping it: until it is reaped, its
// number names its process group and no other. Takes the notes of every
// child's end, which the caller then looks at. A host that is no child of
// this process any more (ECHILD) has ended as far as it can tell.
bool tHostedLibrary::hostEnded() const {
    childEndedNoted = 0;
    char notes[64];
    while (read(childEnded_[0], notes, sizeof(notes)) > 0) {
    }
    siginfo_t info{};
    int found;
    do {
        found = waitid(P_PID, static_cast<id_t>(host_->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (found < 0 && errno == EINTR);
    if (found < 0) {
        return errno == ECHILD;
    }
    return info.si_pid == host_->pid;
}

void tHostedLibrary::limitCallsTo(double seconds) {
    callLimit_ = seconds;
}

// What each call may take; 0 for no limit.
double tHostedLibrary::limitSeconds() const {
    double limit = options_.timeout_seconds;
    if (callLimit_ > 0 && (limit <= 0 || callLimit_ < limit)) {
        limit = callLimit_;
    }
    return limit;
}

std::string tHostedLibrary::timedOut() const {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3g", limitSeconds());
    return std::string("did not finish within ") + seconds + " s";
}

// Until the time limit has passed; -1 for no limit.
int tHostedLibrary::millisecondsLeft() const {
    double limit = limitSeconds();
    if (limit <= 0) {
        return -1;
    }
    double left = clockStart_ + limit - verdict_clock();
    return static_cast<int>(std::clamp(std::ceil(left * 1000), 0.0, double{INT_MAX}));
}

// Polls `watched` within the time limit, and the host's output and error
// with them, which are taken as they come. Answers how many of `watched`
// are ready (0 when only output came, or a signal woke it), -1 once the time
// limit has passed, or -2 when the poll failed, `*why` saying why.
int tHostedLibrary::pollWithOutput(pollfd* watched, nfds_t count, std::string* why) {
    pollfd all[4];
    assert(count + 2 <= std::size(all));
    std::copy(watched, watched + count, all);
    all[count] = {host_ ? host_->output : -1, POLLIN, 0};
    all[count + 1] = {host_ ? host_->errors : -1, POLLIN, 0};
    int ready = poll(all, count + 2, millisecondsLeft());
    if (ready < 0 && errno == EINTR) {
        return 0;
    }
    if (!checked(ready, "poll", why)) {
        return -2;
    }
    if (ready == 0) {
        return -1;
    }
    std::copy(all, all + count, watched);
    for (const pollfd& stream : {all[count], all[count + 1]}) {
        if (stream.revents != 0) {
            ready--;
        }
    }
    if (all[count].revents != 0 || all[count + 1].revents != 0) {
        takeOutput(false);
    }
    return ready;
}

// pollWithOutput, where the time limit passing loses the host, and so does a
// poll that fails.
int tHostedLibrary::pollOrLose(pollfd* watched, nfds_t count) {
    std::string why;
    int ready = pollWithOutput(watched, count, &why);
    if (ready == -2) {
        lose("the runner cannot wait for the store's process (" + why + ")");
    }
    if (ready == -1) {
        lose(timedOut(), "", 0, true);
    }
    return ready;
}

// Takes what the host wrote to its output and its error: one read of each,
// or with `drain` every read until none is left or OUTPUT_DRAIN bytes were
// taken of each. Forwarded output and error go to this process's own at
// once, each in the order it came; only the output is counted.
void tHostedLibrary::takeOutput(bool drain) {
    Host& host = *host_;
    bool forwarded = host.mode == HOST_OUTPUT_FORWARDED;
    takeStream(&host.output, forwarded ? STDOUT_FILENO : -1, forwarded ? &forwarded_ : &dropped_,
               drain);
    takeStream(&host.errors, STDERR_FILENO, NULL, drain);
}

void tHostedLibrary::setOutput(tHostOutput output) {
    options_.output = output;
}

long long tHostedLibrary::forwardedBytes() const {
    return forwarded_;
}

long long tHostedLibrary::droppedBytes() const {
    return dropped_;
}

// Takes what the answers pipe holds, without waiting: one read, or with
// `drain` every read until the pipe is empty or holds more than one message
// can be. Answers false once the pipe has ended; a read that fails but for
// want of bytes ends it too.
bool tHostedLibrary::readAnswers(bool drain) {
    Host& host = *host_;
    char chunk[1 << 16];
    for (;;) {
        ssize_t received = read(host.answers, chunk, sizeof(chunk));
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (received <= 0) {
            host.answersEnded = true;
            return false;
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
                checkedMemory_ = checkedMemory_ || host.checker != CHECKER_NONE;
                continue;
            }
        } else if (answer->sequence != waiting.sequence) {
            problem = "an answer to request " + std::to_string(answer->sequence) +
                      " while request " + std::to_string(waiting.sequence) + " waits";
        } else if (answer->kind == MESSAGE_MEMORY && host.checker == CHECKER_VALGRIND) {
            noteMemoryErrors(answer->memoryErrors, waiting.what);
            continue;
        } else if (answer->kind != waiting.kind) {
            problem = std::string("a '") + protocol_kindWord(answer->kind) + "' answer to a '" +
                      protocol_kindWord(waiting.kind) + "' request";
        } else {
            return true;
        }
        lose("the store's process sent an answer that cannot be read (" + problem + ")");
    }
}

// A host under valgrind told that the call `what` made `errors` memory
// errors, before its answer: the host is lost there, or, where the options
// count memory errors, they are noted and its answer is awaited.
void tHostedLibrary::noteMemoryErrors(int32_t errors, const std::string& what) {
    if (!options_.countMemoryErrors) {
        // The host is lost at the call that made the errors, as a sanitizer
        // build stops at the first one.
        lose("valgrind found " + std::to_string(errors) +
                 (errors == 1 ? " memory error" : " memory errors"),
             "; its report is above", errors);
    }
    noted_.count = static_cast<int>(
        std::min<long long>(static_cast<long long>(noted_.count) + errors, INT32_MAX));
    if (noted_.call.empty()) {
        noted_.call = what;
    }
    // memcheck's report came before the note: it stands above whatever is
    // written of the errors.
    takeStream(&host_->errors, STDERR_FILENO, NULL, true);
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
// (EPIPE, or any other failure of the write) shows as such when the answer
// is awaited. Answers how much of it reached the pipe: none, when the host
// had ended before it was written.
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
        // Its note taken, the end is kept for the wait for answers.
        if (pollOrLose(watched, 2) > 0 && watched[1].revents != 0 && hostEnded()) {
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
                // What the host wrote to its standard error before it
                // answered is in its pipe by now: it comes before anything
                // that the battery writes of the answer.
                takeStream(&host.errors, STDERR_FILENO, NULL, true);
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
    if (pollOrLose(watched, 2) == 0) {
        return false;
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
// known by now, or does not matter. A host that cannot be killed (it became
// another user's) is not waited for: it gets one warning line, and its
// status reads as a kill.
tHostedLibrary::HostEnd tHostedLibrary::endHost() {
    Host& host = *host_;
    // Killed before it is reaped: until then its number names no other group.
    // A group that has gone already leaves the host alone to kill.
    kill(-host.pid, SIGKILL);
    HostEnd end{0, host.checker};
    if (killed(host.pid)) {
        waitFor(host.pid, &end.status);
    } else {
        fprintf(stderr, "warning: cannot end the store's process %d: kill: %s\n",
                static_cast<int>(host.pid), strerror(errno));
        end.status = SIGKILL;
    }
    // What it wrote before it ended comes before whatever follows its end.
    takeOutput(true);
    for (int fd : {host.requests, host.answers, host.output, host.errors}) {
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
        lost.signal = WTERMSIG(status);
        lost.reason = "crashed with signal " + std::to_string(lost.signal) + " (" +
                      strsignal(lost.signal) + ")";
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

void tHostedLibrary::lose(std::string reason, std::string after, int memoryErrors, bool timedOut) {
    tLibraryLost lost;
    lost.reason = std::move(reason);
    lost.after = std::move(after);
    lost.memoryErrors = memoryErrors;
    lost.timedOut = timedOut;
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
    // the bytes still in its pipe show, ended between calls. Where the pipe
    // cannot tell, the call is named.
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
        std::string why;
        int ready = pollWithOutput(&ended, 1, &why);
        if (ready < 0) {
            tLibraryLost lost;
            lost.timedOut = ready == -1;
            lost.reason = lost.timedOut
                              ? timedOut()
                              : "the runner cannot wait for the store's process (" + why + ")";
            endHost();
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
