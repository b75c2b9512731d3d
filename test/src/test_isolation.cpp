#include "test_isolation.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int DEFAULT_TIMEOUT_SECONDS = 10;

// ---- Settings ----

// A whole number of seconds: decimal digits only, saturated at INT_MAX.
bool parseSeconds(const char* text, int* seconds) {
    long long value = 0;
    for (const char* digit = text; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        value = std::min<long long>(value * 10 + (*digit - '0'), INT_MAX);
    }
    *seconds = static_cast<int>(value);
    return true;
}

// ---- Reports from the child ----
//
// The child writes one message per event into a pipe: a header with the
// event's time, then `length` bytes of reason, in one write. It never waits
// for the parent, which reads the messages once the child is done or has
// ended, or when a time limit may have passed.

enum MessageKind : uint8_t {
    MESSAGE_OPENED = 1,
    MESSAGE_CLOSED = 2,
    MESSAGE_DONE = 3,  // the exercise returned: every test is closed
};

const uint32_t MESSAGE_MAGIC = 0x31525021;  // "!PR1" in memory order

struct MessageHeader {
    uint32_t magic;
    uint8_t kind;
    uint8_t passed;
    uint8_t failure;  // a tTestFailure
    uint8_t unused;
    int32_t test;
    uint32_t length;  // bytes of reason after the header
    double time;      // verdict_clock() at the event
};

// A reason that long is cut: the battery writes no longer ones.
const size_t MAX_REASON = 2048;
static_assert(sizeof(MessageHeader) + MAX_REASON <= PIPE_BUF);

// The child's side: each report becomes one message. A pipe that the
// library closed or broke cannot be mended from here: the parent then sees
// the child end without its reports.
class ChildEvents : public tExerciseEvents {
public:
    explicit ChildEvents(int reports) : reports_(reports) {}

    void opened(int test, double time) override {
        send(MESSAGE_OPENED, test, tVerdict{true, TEST_FAILURE_NONE, ""}, time);
    }
    void closed(int test, const tVerdict& verdict, double time) override {
        send(MESSAGE_CLOSED, test, verdict, time);
    }
    void done() { send(MESSAGE_DONE, -1, tVerdict{true, TEST_FAILURE_NONE, ""}, verdict_clock()); }

private:
    void send(MessageKind kind, int test, const tVerdict& verdict, double time) {
        std::string_view reason = std::string_view(verdict.reason).substr(0, MAX_REASON);
        MessageHeader header{MESSAGE_MAGIC,
                             kind,
                             static_cast<uint8_t>(verdict.passed),
                             static_cast<uint8_t>(verdict.failure),
                             0,
                             test,
                             static_cast<uint32_t>(reason.size()),
                             time};
        // A message fits in PIPE_BUF, so it goes into the pipe whole or not at all.
        iovec parts[2] = {{&header, sizeof(header)},
                          {const_cast<char*>(reason.data()), reason.size()}};
        while (writev(reports_, parts, 2) < 0 && errno == EINTR) {
        }
    }

    int reports_;
};

// The parent's side: checks each message against what may come next and
// replays it onto the events.
class Replay {
public:
    Replay(const tExercise& exercise, tExerciseEvents& events, double started)
        : exercise_(exercise), events_(events), lastEvent_(started) {}

    // Applies every whole message of `bytes` and of what came before.
    // Answers false at the first one that cannot be read.
    bool take(std::string_view bytes) {
        pending_.append(bytes);
        while (pending_.size() >= sizeof(MessageHeader)) {
            MessageHeader header;
            memcpy(&header, pending_.data(), sizeof(header));
            if (header.magic != MESSAGE_MAGIC || header.length > MAX_REASON) {
                return false;
            }
            size_t size = sizeof(header) + header.length;
            if (pending_.size() < size) {
                break;
            }
            std::string reason = pending_.substr(sizeof(header), header.length);
            pending_.erase(0, size);
            if (!apply(header, reason)) {
                return false;
            }
        }
        return true;
    }

    int open() const { return open_; }
    int closed() const { return closed_; }
    bool done() const { return done_; }
    // When the child last reported, or started: the time limit counts from there.
    double lastEvent() const { return lastEvent_; }

private:
    bool apply(const MessageHeader& header, const std::string& reason) {
        // No event lies before the one that preceded it, or in the future.
        if (done_ || !std::isfinite(header.time) || header.time < lastEvent_ ||
            header.time > verdict_clock()) {
            return false;
        }
        int next = exercise_.first + closed_;
        switch (header.kind) {
        case MESSAGE_OPENED:
            if (open_ >= 0 || header.test != next || closed_ == exercise_.count ||
                header.length != 0) {
                return false;
            }
            open_ = header.test;
            events_.opened(open_, header.time);
            break;
        case MESSAGE_CLOSED:
            if (open_ < 0 || header.test != open_ || !validVerdict(header, reason)) {
                return false;
            }
            events_.closed(
                open_,
                tVerdict{header.passed != 0, static_cast<tTestFailure>(header.failure), reason},
                header.time);
            open_ = -1;
            closed_++;
            break;
        case MESSAGE_DONE:
            if (open_ >= 0 || closed_ != exercise_.count || header.length != 0) {
                return false;
            }
            done_ = true;
            break;
        default:
            return false;
        }
        lastEvent_ = header.time;
        return true;
    }

    // A pass has no reason; a failure has a one-line reason and says that a
    // check failed: only the parent knows of abnormal ends.
    static bool validVerdict(const MessageHeader& header, const std::string& reason) {
        if (header.passed == 1) {
            return header.failure == TEST_FAILURE_NONE && reason.empty();
        }
        return header.passed == 0 && header.failure == TEST_FAILURE_CHECK && !reason.empty() &&
               reason.find_first_of(std::string_view("\n\r\0", 3)) == std::string::npos;
    }

    const tExercise& exercise_;
    tExerciseEvents& events_;
    std::string pending_;
    int open_ = -1;   // the test opened and not yet closed, or -1
    int closed_ = 0;  // tests closed so far, in order from `first`
    bool done_ = false;
    double lastEvent_;
};

// Takes what the pipe holds, without waiting (its read end does not block).
// Answers false at a message that cannot be read.
bool receive(int reports, Replay* replay) {
    char chunk[4096];
    for (;;) {
        ssize_t received = read(reports, chunk, sizeof(chunk));
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received <= 0) {
            return true;
        }
        if (!replay->take(std::string_view(chunk, static_cast<size_t>(received)))) {
            return false;
        }
    }
}

// ---- Watching the child ----

// Write end of the pipe through which SIGCHLD wakes the parent's poll.
int childEndedPipe = -1;

void noteChildEnded(int) {
    int saved = errno;
    ssize_t ignored = write(childEndedPipe, "!", 1);
    (void)ignored;
    errno = saved;
}

// While it lives, SIGCHLD makes its pipe readable, so that one poll waits
// for the child's end and the time limit together; a child that ends while
// something else holds its pipes is still seen at once.
class ChildEndedSignal {
public:
    ChildEndedSignal() {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        childEndedPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = noteChildEnded;
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigemptyset(&action.sa_mask);
        installed_ = sigaction(SIGCHLD, &action, &previous_) == 0;
    }
    ~ChildEndedSignal() { forget(); }
    ChildEndedSignal(const ChildEndedSignal&) = delete;
    ChildEndedSignal& operator=(const ChildEndedSignal&) = delete;

    bool ready() const { return installed_; }
    int fd() const { return fds_[0]; }

    void drain() const {
        char bytes[64];
        while (read(fds_[0], bytes, sizeof(bytes)) > 0) {
        }
    }

    // Puts SIGCHLD back as it was; in the child, at once.
    void forget() {
        if (installed_) {
            sigaction(SIGCHLD, &previous_, NULL);
            installed_ = false;
        }
        childEndedPipe = -1;
        for (int& fd : fds_) {
            if (fd >= 0) {
                close(fd);
                fd = -1;
            }
        }
    }

private:
    int fds_[2] = {-1, -1};
    bool installed_ = false;
    struct sigaction previous_ {};
};

// LeakSanitizer's check, present only in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer runtime's own name
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

bool sanitized() {
    return __lsan_do_recoverable_leak_check != NULL;
}

[[noreturn]] void runChild(const tExercise& exercise, int reports, int doneFd, pid_t parent) {
    // Die with the parent, so that a store that hangs cannot outlive a
    // runner that was interrupted.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(EXIT_FAILURE);
    }
    // What the library prints reaches the output at once, and so is not
    // lost when it crashes afterwards.
    setvbuf(stdout, NULL, _IONBF, 0);

    ChildEvents events(reports);
    exercise.run(events);
    exercise.releaseCopies();
    // Its _exit skips any check at exit.
    isolation_checkLeaks();
    events.done();
    // Tells the parent at once, before this process takes its time to end.
    close(doneFd);
    fflush(stdout);
    _exit(EXIT_SUCCESS);
}

pid_t waitFor(pid_t child, int* status, int options) {
    pid_t ended;
    do {
        ended = waitpid(child, status, options);
    } while (ended < 0 && errno == EINTR);
    return ended;
}

// A pipe whose ends close with it, or earlier.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeReadEnd();
        closeWriteEnd();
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
    void closeReadEnd() { closeEnd(&readEnd); }
    void closeWriteEnd() { closeEnd(&writeEnd); }

private:
    static void closeEnd(int* fd) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
};

// How the watch over a child ended.
struct End {
    bool done = false;  // the child reported its exercise done, and ends on its own
    bool timedOut = false;
    bool unreadable = false;
    int status = 0;  // its wait status, when it was reaped
};

// The parent's watch over one child. It sleeps until the child is done or
// ends, or the time limit may have passed; the reports read then say
// whether a test is still within its time.
class ChildWatch {
public:
    ChildWatch(pid_t child, const ChildEndedSignal& ended, int reports, int done,
               int timeoutSeconds)
        : child_(child),
          ended_(ended),
          reports_(reports),
          done_(done),
          timeoutSeconds_(timeoutSeconds) {}

    End wait(Replay* replay) {
        for (;;) {
            pollfd watched[2] = {{ended_.fd(), POLLIN, 0}, {done_, POLLIN, 0}};
            int ready = poll(watched, done_ >= 0 ? 2 : 1, millisecondsLeft(*replay));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            std::optional<End> end;
            if (ready > 0 && done_ >= 0 && watched[1].revents != 0) {
                end = onDoneClosed(replay);
            }
            if (!end && ready > 0 && watched[0].revents != 0) {
                end = onChildEnded(replay);
            }
            if (!end && ready <= 0) {
                end = onTimeUp(replay, ready < 0);
            }
            if (end) {
                return *end;
            }
        }
    }

private:
    // Until the time limit may have passed; -1 for none.
    int millisecondsLeft(const Replay& replay) const {
        if (timeoutSeconds_ <= 0) {
            return -1;
        }
        double left = replay.lastEvent() + timeoutSeconds_ - verdict_clock();
        return static_cast<int>(std::clamp(std::ceil(left * 1000), 0.0, double{INT_MAX}));
    }

    // Closed by a child that is done, or by its end.
    std::optional<End> onDoneClosed(Replay* replay) {
        done_ = -1;
        if (!receive(reports_, replay)) {
            return killed(End{false, false, true, 0});
        }
        if (replay->done()) {
            return End{true, false, false, 0};
        }
        return std::nullopt;
    }

    std::optional<End> onChildEnded(Replay* replay) {
        ended_.drain();
        End end;
        pid_t reaped = waitFor(child_, &end.status, WNOHANG);
        if (reaped != child_ && reaped >= 0) {
            return std::nullopt;
        }
        // Reports written just before the end are still in the pipe.
        end.unreadable = !receive(reports_, replay);
        return end;
    }

    std::optional<End> onTimeUp(Replay* replay, bool pollFailed) {
        End end;
        end.unreadable = !receive(reports_, replay);
        end.timedOut = !end.unreadable && replay->lastEvent() + timeoutSeconds_ <= verdict_clock();
        if (end.unreadable || end.timedOut || pollFailed) {
            return killed(end);
        }
        return std::nullopt;
    }

    End killed(End end) const {
        kill(child_, SIGKILL);
        waitFor(child_, &end.status, 0);
        return end;
    }

    pid_t child_;
    const ChildEndedSignal& ended_;
    int reports_;
    int done_;  // -1 once closed
    int timeoutSeconds_;
};

// ---- Abnormal ends ----

std::string format(const char* pattern, int value, const char* text = "") {
    char line[256];
    snprintf(line, sizeof(line), pattern, value, text);
    return line;
}

// What ended the child, in the words of the reason lines; empty for a child
// that reported its exercise done and then ended cleanly.
std::string abnormalEnd(const Replay& replay, int status, bool timedOut, bool unreadable,
                        int timeoutSeconds) {
    if (unreadable) {
        return "sent an unreadable result";
    }
    if (timedOut) {
        return format("did not finish within %d s", timeoutSeconds);
    }
    if (WIFSIGNALED(status)) {
        int signal = WTERMSIG(status);
        return format("crashed with signal %d (%s)", signal, strsignal(signal));
    }
    int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (replay.done()) {
        return exitStatus == 0 ? "" : format("ended with exit status %d", exitStatus);
    }
    if (sanitized() && exitStatus == SANITIZER_EXIT_STATUS) {
        return format("a sanitizer stopped the process (exit status %d); its report is above",
                      exitStatus);
    }
    return format("the library ended the process with exit status %d", exitStatus);
}

void warnAfterLastTest(const char* lastCode, const std::string& reason) {
    fprintf(stderr,
            "warning: after its last test %s, the process ended abnormally: %s; "
            "no result changes\n",
            lastCode, reason.c_str());
}

// Fails the test that was running, or the next one when none was, and every
// later test of the exercise.
void chargeAbnormalEnd(const tExercise& exercise, const Replay& replay, const std::string& reason,
                       tExerciseEvents& events) {
    int last = exercise.first + exercise.count - 1;
    if (replay.closed() == exercise.count) {
        warnAfterLastTest(exercise.code(last), reason);
        return;
    }
    double now = verdict_clock();
    int charged = replay.open() >= 0 ? replay.open() : exercise.first + replay.closed();
    std::string notRun = std::string("not run: ") + exercise.code(charged) + " ended its process";
    for (int test = charged; test <= last; test++) {
        if (test != replay.open()) {
            events.opened(test, now);
        }
        tVerdict verdict{false, TEST_FAILURE_PROCESS, test == charged ? reason : notRun};
        verdict_write(exercise.code(test), verdict);
        events.closed(test, verdict, now);
    }
}

}  // namespace

void isolation_checkLeaks() {
    if (sanitized()) {
        __lsan_do_recoverable_leak_check();
    }
}

bool isolation_readSettings(tIsolationSettings* settings) {
    settings->isolated = true;
    settings->timeout_seconds = DEFAULT_TIMEOUT_SECONDS;

    const char* timeout = getenv("PR1_TIMEOUT");
    if (timeout != NULL && *timeout != '\0' && !parseSeconds(timeout, &settings->timeout_seconds)) {
        fprintf(stderr, "error: PR1_TIMEOUT must be a whole number of seconds, not '%s'\n",
                timeout);
        settings->timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
        return false;
    }
    const char* fork = getenv("PR1_FORK");
    if (fork != NULL && *fork != '\0') {
        if (strcmp(fork, "no") == 0) {
            settings->isolated = false;
        } else if (strcmp(fork, "yes") != 0) {
            fprintf(stderr, "error: PR1_FORK must be yes or no, not '%s'\n", fork);
            return false;
        }
    }
    return true;
}

// The parent only waits while a child runs. Keeping it on the CPU it is on
// makes each child start there too, and spares a wake-up across CPUs at
// every start and end of a child: on a virtual machine, a third of what a
// child costs. The child gets every CPU back before the library runs.
tIsolation::tIsolation(int timeout_seconds) : timeout_seconds_(timeout_seconds), cpus_() {
    int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof(cpus_), &cpus_) != 0) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof(one), &one) == 0;
}

tIsolation::~tIsolation() {
    finish();
    if (pinned_) {
        sched_setaffinity(0, sizeof(cpus_), &cpus_);
    }
}

void tIsolation::finish() {
    if (pending_.pid > 0) {
        Done done = pending_;
        pending_ = Done{-1, NULL};
        reap(done);
    }
}

void tIsolation::reap(const Done& done) {
    int status = 0;
    waitFor(done.pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    std::string reason =
        WIFSIGNALED(status)
            ? format("crashed with signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)))
            : format("ended with exit status %d", WEXITSTATUS(status));
    warnAfterLastTest(done.lastCode, reason);
}

bool tIsolation::run(const tExercise& exercise, tExerciseEvents& events, std::string* why) {
    ChildEndedSignal childEnded;
    Pipe reports;
    Pipe done;
    if (!childEnded.ready() || !reports.open() || !done.open()) {
        *why = strerror(errno);
        return false;
    }
    fcntl(reports.readEnd, F_SETFL, O_NONBLOCK);

    // Whatever is buffered now would otherwise be written by both processes.
    fflush(stdout);
    fflush(stderr);
    pid_t parent = getpid();
    double started = verdict_clock();
    pid_t child = fork();
    if (child < 0) {
        *why = strerror(errno);
        return false;
    }
    if (child == 0) {
        if (pinned_) {
            sched_setaffinity(0, sizeof(cpus_), &cpus_);
        }
        childEnded.forget();
        reports.closeReadEnd();
        done.closeReadEnd();
        runChild(exercise, reports.writeEnd, done.writeEnd, parent);
    }
    reports.closeWriteEnd();
    done.closeWriteEnd();
    // The child before this one ended while this one was being started.
    finish();

    Replay replay(exercise, events, started);
    ChildWatch watch(child, childEnded, reports.readEnd, done.readEnd, timeout_seconds_);
    End end = watch.wait(&replay);
    if (end.done) {
        pending_ = Done{child, exercise.code(exercise.first + exercise.count - 1)};
        return true;
    }
    std::string reason =
        abnormalEnd(replay, end.status, end.timedOut, end.unreadable, timeout_seconds_);
    if (!reason.empty()) {
        chargeAbnormalEnd(exercise, replay, reason, events);
    }
    return true;
}
